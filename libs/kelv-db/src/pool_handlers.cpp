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

namespace {

// One transaction for a run of counter and state messages: the increments of one counter record
// added up, of several states of one application build only the last (each overwrites the one
// before), in the order the messages came.
Result<void> write_counters_and_states(const std::vector<const RuntimeQuery*>& group, const NodeId& node_id) {
  struct Counter {
    ApplicationExecution execution;
    std::int64_t egress = 0;
    std::int64_t invocations = 0;
  };
  std::vector<Counter> counters;
  std::map<std::tuple<ExecutionKind, std::string, std::string>, std::size_t> counter_index;
  std::vector<const ExecutionStats*> states;
  std::set<std::string> seen_states;
  for (auto it = group.rbegin(); it != group.rend(); ++it) {
    if (auto* s = std::get_if<RuntimeQuery::ExecutionStats>(&(*it)->value))
      if (seen_states.insert(s->app_id.text()).second) states.push_back(s);
  }
  std::reverse(states.begin(), states.end());
  for (const RuntimeQuery* q : group) {
    auto* a = std::get_if<RuntimeQuery::ApplicationExecution>(&q->value);
    if (!a || counter_table(a->execution.kind).empty()) continue;
    auto key = std::make_tuple(a->execution.kind, a->execution.short_app_id, a->execution.year_month);
    auto [pos, fresh] = counter_index.try_emplace(key, counters.size());
    if (fresh) counters.push_back(Counter{a->execution, 0, 0});
    counters[pos->second].egress += a->egress_bytes;
    counters[pos->second].invocations += 1;
  }
  std::string text = "BEGIN;";
  for (const auto& c : counters) {
    text += fmt::format("\nUPSERT {}:[type::thing('application', '{}'), '{}']", counter_table(c.execution.kind),
                        c.execution.short_app_id, c.execution.year_month);
    if (c.execution.kind == ExecutionKind::Http)
      text += fmt::format(" SET egress_b += {}, invocations += {};", c.egress, c.invocations);
    else
      text += fmt::format(" SET invocations += {};", c.invocations);
  }
  for (const auto* s : states) text += state_statements(*s, node_id);
  text += "\nCOMMIT;";
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto response = db->query(text);
  if (auto error = failure_of(response)) return std::unexpected(Error::engine(ErrorCode::QueryFailed, *error));
  return {};
}

}  // namespace

PoolHandlers default_handlers() {
  PoolHandlers h;
  h.write_group = write_counters_and_states;
  return h;
}

}  // namespace kelv::db::pool::runtime
