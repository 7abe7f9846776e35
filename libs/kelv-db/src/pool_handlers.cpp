// What the runtime pool writes for runs of applications: the monthly counters and the
// last-execution state of each application version on this node.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "kelv-db/app_db.h"
#include "kelv-db/db.h"
#include "kelv-db/pool.h"
#include "node_db/support.h"
#include "telemetry/log.h"

namespace kelv::db::pool::runtime {

namespace {

constexpr std::string_view kStateTarget = "kelv_db::app_db::app::state";

std::string_view counter_table(ExecutionKind kind) {
  switch (kind) {
    case ExecutionKind::Http: return "application_counter";
    case ExecutionKind::CronJob: return "application_cronjob_counter";
    case ExecutionKind::Job: return "application_job_counter";
    case ExecutionKind::LongRunning: break;
  }
  return {};
}

// The failed statement that undid the transaction, rather than the statements it skipped.
std::optional<docdb::DbError> failure_of(const std::expected<docdb::Response, docdb::DbError>& response) {
  return node_db::request_failure(response);
}

ApplicationState state_of(const ExecutionStats& stats, const NodeId& node_id) {
  return ApplicationState{stats.success ? ExecutionStatus::Success : ExecutionStatus::Failed,
                          stats.started,
                          stats.load_duration_ns,
                          stats.execution_duration_ns,
                          stats.app_id,
                          node_id};
}

std::string state_statements(const ExecutionStats& stats, const NodeId& node_id) {
  const auto state = state_of(stats, node_id);
  return fmt::format("\n                {}\n{}", upsert_state_query(state), relate_region_state_query(state));
}

// A duration as the state statement's text gives it: an Int; nothing for one past the Int range
// (the text form fails to parse then, and the message is left to the single write).
std::optional<docdb::Value> duration_value(unsigned __int128 v) {
  if (v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return docdb::Value(static_cast<std::int64_t>(v));
}

// What `upsert_state_query` and `relate_region_state_query` write, as bound values: the state's
// record id, its fields, and the region record it is related to.
Result<docdb::Value> state_row(const ExecutionStats& stats, const NodeId& node_id) {
  const auto state = state_of(stats, node_id);
  auto not_grouped = [] {
    return std::unexpected(Error::text(ErrorCode::QueryFailed, "a state the grouped write does not take"));
  };
  auto deployment = state.app_id.deployment_key();
  if (!deployment) return not_grouped();
  const auto load = duration_value(state.load_duration), execution = duration_value(state.execution_duration);
  if (!load || !execution) return not_grouped();
  const std::string node = state.node_id.to_string();
  docdb::Value last_execution = docdb::Object{
      {"status", docdb::Value(state.status == ExecutionStatus::Success ? "Success" : "Failed")},
      {"details", docdb::Value(docdb::Object{{"started", docdb::Value(state.time)},
                                             {"load_duration", *load},
                                             {"execution_duration", *execution}})}};
  return docdb::Value(docdb::Object{
      {"id", docdb::Value(docdb::RecordId{"application_state",
                                          docdb::Array{docdb::Value(state.app_id.release_key()), docdb::Value(node)}})},
      {"app_id", docdb::Value(state.app_id.text())},
      {"node_id", docdb::Value(node)},
      {"last_execution", std::move(last_execution)},
      {"region", docdb::Value(docdb::make_record_id("application_region", *deployment))}});
}

}  // namespace

std::string counter_upsert_query(const ApplicationExecution& execution, std::int64_t egress_bytes) {
  const std::string_view table = counter_table(execution.kind);
  if (table.empty()) return {};
  std::string text = fmt::format("UPSERT {}:[type::thing('application', '{}'), '{}']", table, execution.short_app_id,
                                 execution.year_month);
  if (execution.kind == ExecutionKind::Http)
    text += fmt::format("\n                SET egress_b += {},\n                    invocations += 1;", egress_bytes);
  else
    text += "\n                SET invocations += 1;";
  return text;
}

Result<void> increment_application_counter(const ApplicationExecution& execution, std::int64_t egress_bytes) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto response = db->query("BEGIN;\n" + counter_upsert_query(execution, egress_bytes) + "\nCOMMIT;");
  if (!response) return std::unexpected(Error::engine(ErrorCode::QueryFailed, response.error()));
  if (auto error = failure_of(response)) {
    telemetry::error(kStateTarget, "Error while saving increment application egress and counter: " + error->display());
    return std::unexpected(Error::engine(ErrorCode::QueryFailed, *error));
  }
  return {};
}

Result<void> save_application_state(const ExecutionStats& stats, const NodeId& node_id) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  return save_application_state_with(stats, node_id, [&db](const std::string& text) { return db->query(text); });
}

Result<void> save_application_state_with(const ExecutionStats& stats, const NodeId& node_id, const StateRequest& send) {
  const std::string text = "BEGIN;" + state_statements(stats, node_id) + "\nCOMMIT;";
  auto response = send(text);
  if (!response) return std::unexpected(Error::engine(ErrorCode::QueryFailed, response.error()));
  auto error = failure_of(response);
  if (!error) return {};
  if (error->display().find("This transaction can be retried") == std::string::npos) {
    telemetry::error(kStateTarget, "Error while saving application state to the database: " + error->display());
    return std::unexpected(Error::engine(ErrorCode::QueryFailed, *error));
  }
  auto again = send(text);
  if (!again) return std::unexpected(Error::engine(ErrorCode::QueryFailed, again.error()));
  if (auto retry_error = failure_of(again)) {
    telemetry::error(kStateTarget, "Error while retrying saving application state to the database: " + retry_error->display());
    return std::unexpected(Error::engine(ErrorCode::QueryFailed, *retry_error));
  }
  return {};
}

bool flush_worth_repeating(const Error& error) {
  if (lost_to_a_concurrent_commit(error)) return true;
  const auto& engine = error.engine_error();
  if (!engine) return false;
  switch (engine->code()) {
    case docdb::DbErrorCode::Connect:
    case docdb::DbErrorCode::Storage:
    case docdb::DbErrorCode::Conflict: return true;
    default: return false;
  }
}

Result<void> write_flush(const Flush& flush, const NodeId& node_id) {
  // The values are bound, not written into the text: the text is the same for every flush (parsed
  // once), and no value can change what the statements do.
  docdb::Array http_counters, other_counters, state_rows;
  for (const auto& c : flush.counters) {
    docdb::RecordId id{std::string(counter_table(c.execution.kind)),
                       docdb::Array{docdb::Value(docdb::make_record_id("application", c.execution.short_app_id)),
                                    docdb::Value(c.execution.year_month)}};
    if (c.execution.kind == ExecutionKind::Http)
      http_counters.emplace_back(docdb::Object{{"id", docdb::Value(std::move(id))},
                                               {"egress", docdb::Value(c.egress_bytes)},
                                               {"invocations", docdb::Value(c.invocations)}});
    else
      other_counters.emplace_back(
          docdb::Object{{"id", docdb::Value(std::move(id))}, {"invocations", docdb::Value(c.invocations)}});
  }
  for (const auto& s : flush.states) {
    auto row = state_row(s, node_id);
    if (!row) {
      // A state the bound form cannot carry goes through its statement text, alone.
      if (flush.counters.empty() && flush.states.size() == 1) return save_application_state(s, node_id);
      return std::unexpected(row.error());
    }
    state_rows.push_back(std::move(*row));
  }
  // The counters are added only when this node's last landed flush is not this one, and the
  // flush's id becomes the last in the same transaction: a flush sent again after an unknown
  // outcome adds nothing when the first one landed. The node sends a flush only once the one
  // before it has landed, so the stored id is this flush's or the one before; comparing for
  // equality, not order, keeps a node whose clock went back from taking its flushes for old ones.
  // States overwrite, so they need no such check.
  static const std::string text =
      "BEGIN;\n"
      "LET $last = (SELECT VALUE last FROM $flush_record)[0];\n"
      "IF $last != $flush_id {\n"
      "    FOR $c IN $http_counters { UPSERT $c.id SET egress_b += $c.egress, invocations += $c.invocations; };\n"
      "    FOR $c IN $other_counters { UPSERT $c.id SET invocations += $c.invocations; };\n"
      "    UPSERT $flush_record SET last = $flush_id;\n"
      "};\n"
      "FOR $s IN $states {\n"
      "    UPSERT $s.id SET app_id = $s.app_id, node_id = $s.node_id, last_execution = $s.last_execution;\n"
      "    LET $region = $s.region;\n"
      "    LET $state = $s.id;\n"
      "    LET $exist_region_app_state = (SELECT * FROM application_region_has_states WHERE in = $region AND out = "
      "$state);\n"
      "    IF $exist_region_app_state = [] THEN RELATE $region->application_region_has_states->$state END;\n"
      "};\n"
      "COMMIT;";
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  docdb::Params params;  // built in place: a braced list would copy every value once more
  params.reserve(5);
  params.emplace_back("flush_record",
                      docdb::Value(docdb::make_record_id(std::string(kCounterFlushTable), node_id.to_string())));
  params.emplace_back("flush_id", docdb::Value(static_cast<std::int64_t>(flush.id)));
  params.emplace_back("http_counters", docdb::Value(std::move(http_counters)));
  params.emplace_back("other_counters", docdb::Value(std::move(other_counters)));
  params.emplace_back("states", docdb::Value(std::move(state_rows)));
  auto response = db->query(text, params);
  if (auto error = failure_of(response)) return std::unexpected(Error::engine(ErrorCode::QueryFailed, *error));
  return {};
}

PoolHandlers default_handlers() {
  PoolHandlers h;
  h.write_flush = runtime::write_flush;
  return h;
}

}  // namespace kelv::db::pool::runtime
