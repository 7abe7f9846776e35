// The queries of the deploy path, the application states, the trigger bookkeeping and the node
// record, on the application database.
//
// Values that come from outside (organisation ids, regions, file hashes, domains, schedules) are
// bound as query parameters; where a query text must carry an identifier part it is a part that
// the application identifier's constructor has cleaned to [A-Za-z0-9_.-], and regions are refused
// before any text is built unless they are made of those characters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cron/schedule.h"
#include "docdb/client.h"
#include "kelv-db/error.h"
#include "kelv-db/records.h"
#include "kelv-file/records.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/config.h"

namespace kelv::db {

using kelv::runtime_conf::AppId;
using NodeUuid = kelv::runtime_conf::Uuid;

// ---- organisation limits and deploy admission ----

enum class AppType : std::uint8_t { Http, LongRunning, CronJob, Job };
std::string_view app_type_name(AppType type) noexcept;
// The kind of a deploy from its first application's triggers (Job before CronJob before
// LongRunning; otherwise Http).
AppType app_type_from_metadata(const std::vector<kelv::file::KelvApplicationMetadata>& metadata);

struct OrgApplication {
  std::string project_id;
  std::string name;
  AppType app_type = AppType::Http;
};

struct ApplicationsForOrganization {
  std::string organization_id;
  std::uint16_t max_number_of_applications = 0;
  std::uint16_t number_of_applications = 0;
  std::uint16_t max_number_of_cronjobs = 0;
  std::uint16_t number_of_cronjobs = 0;
  std::uint16_t max_number_of_jobs = 0;
  std::uint16_t number_of_jobs = 0;
  std::uint16_t max_number_of_long_runnings = 0;
  std::uint16_t number_of_long_runnings = 0;
  std::vector<OrgApplication> applications;
  std::int64_t max_cron_job_timeout_seconds = 0;
  std::int64_t min_cron_job_delay_seconds = 0;
  std::int64_t max_job_timeout_seconds = 0;

  bool can_deploy(std::string_view project_id, std::string_view name, AppType type) const;
};

// The organisation's record as one statement that walks every application's graph (the id bound
// as $organization_id). applications_for_organization reads the same counts from the counts the
// database keeps (organization.cpp), whose cost does not grow with the applications; its tests
// hold the two equal.
std::string_view applications_for_organization_query();
// The organisation's limits, its counts of applications with an active region (not deleted) per
// kind, and those of the applications of `project_id` named in `names` that exist, with their
// kinds (what `can_deploy` looks up for a deploy of those names).
Result<ApplicationsForOrganization> applications_for_organization(std::string_view organization_id,
                                                                  std::string_view project_id,
                                                                  std::span<const std::string> names);
// The statements of that read, for `names` names.
std::string applications_for_organization_reads(std::string_view organization_id, std::size_t names);
// Makes the database keep the organisations' counts (a function, events on `application_region`
// and `application`) and builds the counts of what the store holds, once: a store that has them
// (its marker record) is left as it is. Retried when it loses its commit to another node's.
Result<void> build_organization_counts();
std::string organization_counts_build_text();

// ---- status and deployment numbers ----

Result<KelvStatus> get_application_status(const AppId& app_id);
// (region, file hash) of every region of every application being deployed.
using RegionHashPairs = std::vector<std::pair<std::string, std::string>>;
Result<std::optional<std::int64_t>> current_deployment_number(docdb::Client& db, const AppId& app_id,
                                                              const RegionHashPairs& pairs,
                                                              std::string_view target_triple);
// Allocates the next number of the release (the counter's read and write are one transaction; a
// transaction that loses a write conflict to a concurrent deploy is run again).
Result<std::int64_t> next_deployment_number(docdb::Client& db, const AppId& app_id);
Result<bool> active_application_regions(const AppId& app_id, std::string_view target_triple);
Result<std::vector<ApplicationRegion>> resolve_deployment_number(
    std::string_view organization_id, std::string_view project_id, std::string_view host,
    const std::vector<kelv::file::KelvApplicationMetadata>& applications);

// ---- saving a deploy ----

struct ReplacedApplication {
  std::string name;
  std::string project_id;
  std::string organization_id;
  std::string file_hash;
  std::string app_id;
};

std::string replaced_application_query(const AppId& app_id);
Result<std::string> create_region_query(const ApplicationRegion& region, std::size_t index);
Result<std::string> upsert_region_query(const std::vector<ApplicationRegion>& regions, const NodeUuid& node_id);
Result<std::string> relate_region_query(const std::vector<ApplicationRegion>& regions);
Result<std::string> remove_inactive_edges_query(const std::vector<ApplicationRegion>& regions);
Result<std::optional<ReplacedApplication>> save_application(const std::vector<ApplicationRegion>& regions,
                                                            const NodeUuid& node_id);

// ---- installed applications (the packages that come with a runtime in its KELV_HOME) ----

// Whether a build of the release is active in the identifier's region with its file hash (and the
// node's target triple, or none).
Result<bool> installed_build_active(const AppId& app_id, std::string_view target_triple);
// The region row of an installed build: this node's region only, numbered `deployment_number`.
Result<ApplicationRegion> installed_region_record(const kelv::file::KelvApplication& package, const AppId& app_id,
                                                  std::string_view file_hash, std::string_view domain,
                                                  std::int64_t deployment_number, const KelvStatus& status);
// Records an installed build in one transaction: application and version records when missing,
// the region row with its trigger rows and relations. Earlier builds of the application are set
// inactive in this region only. A build already active under the current number writes nothing
// ("No new application to deploy"). Returns the application the build replaces, if any.
Result<std::optional<ReplacedApplication>> save_installed_application(const kelv::file::KelvApplication& package,
                                                                      const AppId& app_id, std::string_view file_hash,
                                                                      std::string_view domain,
                                                                      const NodeUuid& node_id);

// ---- application state ----

enum class ExecutionStatus : std::uint8_t { NotCalled, Success, Failed, Running };
struct ApplicationState {
  ExecutionStatus status = ExecutionStatus::NotCalled;
  docdb::Datetime time;
  unsigned __int128 load_duration = 0;
  unsigned __int128 execution_duration = 0;
  AppId app_id = AppId::placeholder();
  NodeUuid node_id;
};
std::string upsert_state_query(const ApplicationState& state);
std::string relate_region_state_query(const ApplicationState& state);

// ---- trigger run bookkeeping ----

struct JobResult {
  std::string node_id;
  docdb::Datetime executed;
  docdb::Datetime finished;
  std::int32_t exit_code = 0;
  std::uint64_t fuel_usage = 0;
  std::uint64_t memory_usage = 0;
  std::uint64_t load_duration = 0;
  std::uint64_t execution_duration = 0;
  docdb::RecordId triggered_by;
  std::uint64_t request_id = 0;
  bool success = false;
};
struct CronjobResult {
  std::string node_id;
  docdb::Datetime executed;
  docdb::Datetime finished;
  std::int32_t exit_code = 0;
  std::uint64_t fuel_usage = 0;
  std::uint64_t memory_usage = 0;
  std::uint64_t load_duration = 0;
  std::uint64_t execution_duration = 0;
  std::uint64_t request_id = 0;
  bool success = false;
};

// True when the transaction committed, false when a statement failed (rolled back).
Result<bool> release_long_running(const docdb::RecordId& long_running_id);
Result<bool> finish_job(const docdb::RecordId& job_id, const JobResult& result);
// A finish that fails is logged and the row's claim is released, so another pass can run it.
Result<bool> finish_cronjob(const Cronjob& cronjob, const CronjobResult& result);
// finish_cronjob with the finishing time given (tests).
Result<bool> finish_cronjob_at(const Cronjob& cronjob, const CronjobResult& result, docdb::Datetime now);

// The first time of a cron schedule (cron/schedule.h) strictly after `after`; nothing when the
// schedule has no later time that a datetime can hold.
std::optional<docdb::Datetime> next_execution_after(const cron::Schedule& schedule, docdb::Datetime after);

// ---- node record ----

enum class NodeStatus : std::uint8_t { Active, Inactive };
struct IpAddrSet {
  std::string name;
  std::string addr;
};
struct Node {
  docdb::RecordId id;
  std::string node_version;
  std::string region;
  std::string node_id;
  NodeStatus status = NodeStatus::Active;
  nlohmann::ordered_json configuration;
  std::optional<std::string> ip_addr;
  std::vector<IpAddrSet> ip_addresses;
  std::optional<Time> time;

  static Node create(const NodeUuid& node_id, std::string_view node_version, std::string_view region,
                     const kelv::runtime_conf::TrackedRuntimeConfig& configuration, std::optional<std::string> ip_addr,
                     std::vector<IpAddrSet> ip_addresses);
  // The stored form (engine value, fields in declaration order).
  docdb::Value to_value() const;
};

}  // namespace kelv::db
