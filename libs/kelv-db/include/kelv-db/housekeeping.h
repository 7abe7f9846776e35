// The statements of the runtime's housekeeping on the platform databases: the live trigger
// synchronisation's read, the purge of deleted applications, the node record and its
// keep-alive, the billing-limit check and monthly reset, and the retention of logs and metrics.
//
// Every operation takes its client from `get_db()` / `get_node_db()` (DatabaseIsNotIntialized
// before the databases are open). Outside values are bound as parameters; the only texts pasted
// into statements are numbers and the retention literal, which start-up has checked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "docdb/value.h"
#include "kelv-db/app_db.h"
#include "kelv-db/error.h"
#include "kelv-db/records.h"

namespace kelv::db {

// ---- live trigger synchronisation ----

// One changed application region, with the update time that tells a row already handled from a
// newer write of the same build.
struct TriggerChange {
  NewTriggers row;
  docdb::Datetime updated;
};

// The application regions of the region and WASI target with HTTP triggers, updated strictly
// after `fetch_from`. A failed request is QueryFailed (and a line on standard error).
Result<std::vector<TriggerChange>> fetch_trigger_changes(std::string_view region, std::string_view target_wasi_version,
                                                         docdb::Datetime fetch_from);

// A mark of what the application database's `tables` hold (docdb::Client::tables_mark): a poller
// whose statements read only these tables, and that finds the mark as it was before its last
// whole pass, can skip them, whatever was written to other tables meanwhile (the nodes'
// keep-alives). None when the store cannot tell; QueryFailed when it cannot be read.
using StoreMark = docdb::kv::RangesMark;
Result<std::optional<StoreMark>> app_db_mark(std::span<const std::string_view> tables);

// The tables each poller's statements read: the trigger synchronisation's walk from the region,
// the claim stages (the rows and the application regions they belong to), the release passes
// (the same and the nodes holding claims), the billing-limit checks.
inline constexpr std::array<std::string_view, 2> kTriggerChangeTables{"application_region", "region_has_applications"};
inline constexpr std::array<std::string_view, 4> kClaimTables{"cronjob", "job", "long_running", "application_region"};
inline constexpr std::array<std::string_view, 5> kReleaseTables{"cronjob", "job", "long_running", "application_region",
                                                                "node"};
inline constexpr std::array<std::string_view, 5> kBillingLimitTables{
    "application", "application_counter", "application_job_counter", "organization", "billing_package"};

// ---- removal of deleted applications ----

// What a purge pass saw before it last ran whole: the mark of the table it selects from
// (kPurgeTables), and whether it left no deleted application waiting for its age.
inline constexpr std::array<std::string_view, 1> kPurgeTables{"application"};
struct PurgeSeen {
  std::optional<StoreMark> mark;
  bool none_waiting = false;
};

// Removes every application flagged deleted whose last update is at least `age_seconds` old
// (never less than 60 seconds, so other nodes' synchronisation sees the deletion first), with
// its whole graph, in one transaction.
// With `seen`: while the application table's mark is `seen->mark` and the last pass left no
// deleted application, none can have become removable, and the pass reads nothing more; after a
// pass that ran whole `*seen` holds the mark read before it and whether a deleted one is left.
Result<void> purge_deleted_applications(std::uint64_t age_seconds, PurgeSeen* seen = nullptr);
std::string purge_deleted_applications_text(std::uint64_t age_seconds);

// ---- node record ----

// Inserts the node's record under `node:⟨node id text⟩` (refused when it exists:
// FailedToSaveNodeInformation).
Result<void> register_node(const Node& node);
// Sets the record's status to 'Active' (renewing its update time); a missing record is inserted
// again from `node`. FailedToUpdateNodeKeepAlive on failure.
Result<void> refresh_node(const Node& node);
// Active records not written for more than 60 s become 'Inactive'.
Result<void> deactivate_old_nodes();
// Inactive records not written for more than 10 days are deleted.
Result<void> delete_old_nodes();

// ---- billing limits ----

// Disables active applications whose current-month counter reached a request or bandwidth limit.
Result<void> disable_applications_over_limits();
// The same for the job-execution limit.
Result<void> disable_applications_over_job_limits();
// Re-enables every disabled application.
Result<void> reset_monthly_application_status();
// Re-enables applications disabled before `month_start` (a node that was down at the start of
// the month would otherwise leave them off for a month).
Result<void> reenable_applications_disabled_before(docdb::Datetime month_start);

// ---- retention ----

// `retention` is a duration literal (e.g. "30d"), checked at start-up.
Result<void> delete_old_logs(std::string_view retention);
Result<void> delete_old_metrics(std::string_view retention);

}  // namespace kelv::db
