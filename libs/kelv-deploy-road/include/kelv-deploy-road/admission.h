// The per-application checks of a deploy that need nothing but the request and the node's
// settings: the node's trigger-kind switches, the authorised regions, the application's kind for
// the organisation's count, the deployment domain and the identifier the other checks use.
// The checks that ask the database or the route table run on the deploy road (road.h).
//
// Thread safety: stateless.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-file/records.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-deploy-road/records.h"
#include "kelv-deploy-road/refusal.h"

namespace kelv::runtime::deploy {

// How many applications of each background kind the node runs at most; 0 switches a kind off.
struct TriggerKindSwitches {
  std::uint64_t max_active_long_running = 0;
  std::uint64_t max_active_cronjobs = 0;
  std::uint64_t max_active_jobs = 0;
};

// The refusal of a trigger kind the node does not run, tested long-running first, then cron
// jobs, then jobs (500, the event and the entry are the body).
std::optional<Refusal> check_trigger_kinds(const std::vector<kelv::file::Trigger>& triggers,
                                           const TriggerKindSwitches& switches);

// Every region of the application must equal (byte for byte) one of the authorised project's;
// the first that does not is refused (406). No regions pass.
std::optional<Refusal> check_regions(Endpoint endpoint, const std::vector<std::string>& regions,
                                     const std::vector<std::string>& authorised);

// The kind an application counts as in its organisation's limits: Job when one trigger is a job,
// else CronJob, else LongRunning, else Http (also for no trigger or only GraphQL ones).
AppType application_kind(const std::vector<kelv::file::Trigger>& triggers);

// The name the organisation's application count knows an application by: the metadata name
// cleaned as the identifier cleans it, so that the count sees the name that is recorded.
std::string counted_name(std::string_view metadata_name);

// The domain a deploy's routes are recorded and looked up under: the authorised host domain,
// "127.0.0.1" for localhost in any letter case, the node's domain when there is none.
std::string deployment_domain(std::string_view authorised_domain, std::string_view node_domain);

// The identifier of an application being admitted: the node's region, the authorised
// organisation and project, the metadata's name, pipeline, version and file hash, and its target
// WASI text as the last part. Fails when the version is not a semantic version.
std::expected<kelv::runtime_conf::AppId, kelv::runtime_conf::RuntimeConfError> admission_identifier(
    std::string_view node_region, std::string_view organization_id, std::string_view project_id,
    const kelv::file::KelvApplicationMetadata& metadata);

}  // namespace kelv::runtime::deploy
