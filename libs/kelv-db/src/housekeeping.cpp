// The housekeeping statements (see housekeeping.h).
#include "kelv-db/housekeeping.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "kelv-db/db.h"
#include "kelv-db/trigger_rows.h"

namespace kelv::db {

namespace {

Error query_failed(docdb::DbError e) { return Error::engine(ErrorCode::QueryFailed, std::move(e)); }

// Runs the text; a failed request or statement is `code` carrying the engine's error.
Result<docdb::Response> run_on(Result<docdb::Client> db, std::string_view text, const docdb::Params& params,
                               ErrorCode code) {
  if (!db) return std::unexpected(db.error());
  auto response = db->query(text, params);
  if (!response) return std::unexpected(Error::engine(code, response.error()));
  if (auto c = response->check(); !c) return std::unexpected(Error::engine(code, c.error()));
  return std::move(*response);
}

Result<void> run_void(Result<docdb::Client> db, std::string_view text, ErrorCode code) {
  auto r = run_on(std::move(db), text, {}, code);
  if (!r) return std::unexpected(r.error());
  return {};
}

constexpr std::string_view kRegionPath =
    "$_application_id->application_has_versions->application_version->application_version_has_regions->application_"
    "region";

// A row without its time counts as written now: `time::now() - time.updated ?? 0s` would subtract
// nothing and compare a date with a duration (`??` binds tighter than `-`), deleting the row.

}  // namespace

// ---- live trigger synchronisation ----

Result<std::optional<StoreMark>> app_db_mark(std::span<const std::string_view> tables) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto r = db->tables_mark(tables);
  if (!r) return std::unexpected(Error::engine(ErrorCode::QueryFailed, r.error()));
  return *r;
}

Result<std::vector<TriggerChange>> fetch_trigger_changes(std::string_view region, std::string_view target_wasi_version,
                                                         docdb::Datetime fetch_from) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  // `time.updated` is read beside the usual columns: the caller skips rows it handled. The
  // filtered trigger list is named explicitly: the engine names an unaliased filtered path by
  // its whole text, and the reader expects `triggers`.
  static const std::string kText = fmt::format(
      "LET $_fetched_from  = time::now(); // This is used to guarantee we don't miss any single updated trigger.\n"
      "BEGIN;\n"
      "SELECT\n"
      "app_id, triggers[Where ty = 'Http'] as triggers, active, is_suspended, kelv_status.is_active as kelv_is_active, "
      "$_fetched_from as fetched, time.updated as updated,\n"
      "IF is_deleted THEN {{ 'Deleted' }} ELSE IF time::unix(time.created) != time::unix(time.updated) THEN "
      "{{'Updated'}} ELSE {{ 'Created' }} END as status\n"
      "FROM type::thing('{}',$region)->{}->{}\n"
      "WHERE\n"
      "<datetime>$fetch_from < time.updated --Order here is really important!!!!!\n"
      "AND target_wasi_version = $runtime_target_wasi_version\n"
      "AND triggers[WHERE ty = 'Http'];\n"
      "COMMIT;",
      "region", "region_has_applications", "application_region");
  auto response = db->query(kText, {{"region", docdb::Value(region)},
                                    {"runtime_target_wasi_version", docdb::Value(target_wasi_version)},
                                    {"fetch_from", docdb::Value(fetch_from)}});
  if (!response) {
    auto e = query_failed(response.error());
    std::fprintf(stderr, "Failed to retrieved trigger-changes %s\n", e.pretty_debug_form().c_str());
    return std::unexpected(e);
  }
  if (auto c = response->check(); !c) return std::unexpected(query_failed(c.error()));
  auto rows = response->take_list(response->size() - 1);
  if (!rows) return std::unexpected(query_failed(rows.error()));
  std::vector<TriggerChange> out;
  out.reserve(rows->size());
  for (const auto& v : *rows) {
    auto row = read_new_triggers(v);
    if (!row) return std::unexpected(std::move(row.error()));
    docdb::Datetime updated{};
    if (const auto* o = v.as_object())
      if (auto it = o->find("updated"); it != o->end() && it->second.as_datetime()) updated = *it->second.as_datetime();
    out.push_back({std::move(*row), updated});
  }
  return out;
}

// ---- purge ----

std::string purge_deleted_applications_text(std::uint64_t age_seconds) {
  const std::uint64_t age = std::max<std::uint64_t>(age_seconds, 60);
  const std::string_view p = kRegionPath;
  std::string text = "\nBEGIN;\n";
  text += fmt::format(
      "$_apps_to_remove = (SELECT VALUE id FROM application WHERE is_deleted = true AND time.updated < time::now() - "
      "{}s);\n",
      age);
  text += "FOR $_application_id IN $_apps_to_remove {\n";
  text += "DELETE $_application_id<-project_has_applications;\n";
  text += fmt::format("DELETE {}<-region_has_applications;\n", p);
  text += fmt::format("DELETE {}->application_region_has_states->application_state;\n", p);
  text += fmt::format("DELETE {}->application_region_has_states;\n", p);
  text += fmt::format("DELETE {}->application_region_has_cronjobs->cronjob->cronjob_has_history->cronjob_history;\n", p);
  text += fmt::format("DELETE {}->application_region_has_cronjobs->cronjob;\n", p);
  text += fmt::format("DELETE {}->application_region_has_cronjobs;\n", p);
  text += fmt::format("DELETE {}->application_region_has_long_running->long_running;\n", p);
  text += fmt::format("DELETE {}->application_region_has_long_running;\n", p);
  text += fmt::format("DELETE {}->application_region_has_jobs->job->job_has_history->job_history;\n", p);
  text += fmt::format("DELETE {}->application_region_has_jobs->job;\n", p);
  text += fmt::format("DELETE {}->application_region_has_jobs;\n", p);
  text += fmt::format("DELETE {};\n", p);
  text += "DELETE $_application_id->application_has_versions->application_version->application_version_has_regions;\n";
  text += "DELETE $_application_id->application_has_versions->application_version;\n";
  text += "DELETE $_application_id->application_has_versions;\n";
  text += "DELETE $_application_id;\n";
  text += "};\nCOMMIT;\n";
  return text;
}

Result<void> purge_deleted_applications(std::uint64_t age_seconds, PurgeSeen* seen) {
  std::optional<StoreMark> mark;
  if (seen != nullptr) {
    // A mark that cannot be read leaves the pass to run whole.
    if (auto m = app_db_mark(kPurgeTables); m) mark = *m;
    if (mark && mark == seen->mark && seen->none_waiting) return {};
  }
  if (auto r = run_void(get_db(), purge_deleted_applications_text(age_seconds), ErrorCode::QueryFailed); !r) return r;
  if (seen == nullptr) return {};
  // A deleted application too young to go now becomes removable without a write: until none is
  // left, every pass runs.
  auto left = run_on(get_db(), "SELECT VALUE id FROM application WHERE is_deleted = true LIMIT 1;", {},
                     ErrorCode::QueryFailed);
  if (!left) return std::unexpected(left.error());
  auto rows = left->take_list(0);
  if (!rows) return std::unexpected(Error::engine(ErrorCode::QueryFailed, rows.error()));
  *seen = PurgeSeen{mark, rows->empty()};
  return {};
}

// ---- node record ----

Result<void> register_node(const Node& node) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto r = db->insert(node_record_id(node.node_id), node.to_value());
  if (!r) return std::unexpected(Error::engine(ErrorCode::FailedToSaveNodeInformation, r.error()));
  return {};
}

Result<void> refresh_node(const Node& node) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  const auto id = node_record_id(node.node_id);
  auto r = db->patch_replace(id, "status", docdb::Value("Active"));
  if (r && !r->is_none()) return {};
  // The record is gone (deleted by another node after a long pause, or never registered): this
  // node claims nothing that others could not release until it exists again.
  auto inserted = db->insert(id, node.to_value());
  if (!inserted)
    return std::unexpected(Error::engine(ErrorCode::FailedToUpdateNodeKeepAlive, r ? inserted.error() : r.error()));
  return {};
}

Result<void> deactivate_old_nodes() {
  return run_void(get_db(),
                  "UPDATE node SET status = 'Inactive' WHERE (time::now() - (time.updated ?? time::now())) > "
                  "60s AND status = 'Active';",
                  ErrorCode::FailedToDeactivateOldNodes);
}

Result<void> delete_old_nodes() {
  return run_void(get_db(),
                  "DELETE FROM node WHERE (time::now() - (time.updated ?? time::now())) > 10d AND status = "
                  "'Inactive';",
                  ErrorCode::FailedToDeactivateOldNodes);
}

// ---- billing ----

namespace {

// The month key "%Y%m" of the current UTC time. Bound as a parameter: the engine has no
// time::format.
docdb::Value current_month() {
  const auto ymd = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return docdb::Value(fmt::format("{:04}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())));
}

Result<void> run_with_month(std::string_view text) {
  auto r = run_on(get_db(), text, {{"month", current_month()}}, ErrorCode::QueryFailed);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// The applications over a limit are found from this month's counters alone and updated by id:
// updating every active application whose id is in the list read each of them, so a check
// cost a read of the whole table however few applications had traffic. The month is compared
// first: an older counter row then costs no look-up of its application and package.
Result<void> disable_applications_over_limits() {
  return run_with_month(
      "BEGIN;\nLET $_over = (SELECT VALUE id[0] FROM application_counter\n"
      "WHERE id[1] = $month\nAND id[0].kelv_status.is_active = true\n"
      "AND ((invocations >= id[0].organization.billing_package.max_incoming_requests) ||\n"
      "(egress_b >= id[0].organization.billing_package.max_outgoing_bandwidth_b)));\n"
      "UPDATE $_over SET kelv_status.is_active = false, kelv_status.disabled_at = time::now()\n"
      "WHERE kelv_status.is_active = true;\nCOMMIT;");
}

Result<void> disable_applications_over_job_limits() {
  return run_with_month(
      "BEGIN;\nLET $_over = (SELECT VALUE id[0] FROM application_job_counter\n"
      "WHERE id[1] = $month\nAND id[0].kelv_status.is_active = true\n"
      "AND (invocations >= id[0].organization.billing_package.max_job_executions));\n"
      "UPDATE $_over SET kelv_status.is_active = false, kelv_status.disabled_at = time::now()\n"
      "WHERE kelv_status.is_active = true;\nCOMMIT;");
}

Result<void> reset_monthly_application_status() {
  return run_void(get_db(),
                  "BEGIN;\nUPDATE application\nSET kelv_status.is_active = true, kelv_status.disabled_at = none\n"
                  "WHERE kelv_status.is_active = false;\nCOMMIT;",
                  ErrorCode::QueryFailed);
}

Result<void> reenable_applications_disabled_before(docdb::Datetime month_start) {
  auto r = run_on(get_db(),
                  "BEGIN;\nUPDATE application\nSET kelv_status.is_active = true, kelv_status.disabled_at = none\n"
                  "WHERE kelv_status.is_active = false AND kelv_status.disabled_at != NONE AND "
                  "kelv_status.disabled_at < <datetime>$month_start;\nCOMMIT;",
                  {{"month_start", docdb::Value(month_start)}}, ErrorCode::QueryFailed);
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---- retention ----

Result<void> delete_old_logs(std::string_view retention) {
  return run_void(
      get_node_db(),
      fmt::format("DELETE log WHERE (time::now() - (time.updated ?? time::now())) > {};", retention),
      ErrorCode::FailedToDeleteOldLogs);
}

Result<void> delete_old_metrics(std::string_view retention) {
  return run_void(
      get_node_db(),
      fmt::format("DELETE metric_histogram_value WHERE (time::now() - (timestamp ?? time::now())) > {};\n"
                  "DELETE metric_value WHERE (time::now() - (timestamp ?? time::now())) > {};\n"
                  "DELETE metric WHERE (time::now() - (time.updated ?? time::now())) > {};",
                  retention, retention, retention),
      ErrorCode::FailedToDeleteOldMetrics);
}

}  // namespace kelv::db
