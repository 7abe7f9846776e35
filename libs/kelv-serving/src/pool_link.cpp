/*
 * Connects request serving to the runtime database pool: creates it, hands it execution records
 * and shuts it down. Both send functions do nothing unless the state has a pool and a runtime, and
 * they return without waiting for the write. A failed write therefore only reaches the log,
 * through the callback given with the record, and never the request it describes.
 */
#include "kelv-serving/pool_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kelv-db/pool.h"
#include "telemetry/log.h"

namespace kelv::runtime {

namespace asio = boost::asio;
namespace pool = kelv::db::pool::runtime;

namespace {

constexpr std::string_view kHandlerTarget = "kelv_runtime::services::handlers::wasm_component_handler";

}  // namespace

std::expected<std::shared_ptr<pool::RuntimePool>, TaskError> create_runtime_pool(std::uint64_t capacity,
                                                                                 const runtime_conf::Uuid& node_id,
                                                                                 std::function<void()> when_drained) {
  pool::PoolOptions options;
  options.when_drained = std::move(when_drained);
  auto p = pool::RuntimePool::create(static_cast<std::size_t>(capacity), node_id, std::move(options));
  // Keeps both the readable message and the original pool error in the task error.
  if (!p) return std::unexpected(TaskError(TaskErrorCode::TaskFailed, p.error().display(), p.error()));
  return *p;
}

void send_application_execution(const SharedState& state, const runtime_conf::AppId& app_id, std::uint64_t bytes) {
  if (!state.runtime_pool || !state.runtime) return;
  auto key = pool::ApplicationExecution::create(app_id, pool::ExecutionKind::Http);
  // Executions of a reserved organization are not recorded.
  if (key.is_reserved_organization) return;
  // Handed over from this thread: a hop to another event loop only to wait for room there would
  // wake that loop's thread for every request.
  pool::RuntimeQuery::ApplicationExecution query{static_cast<std::int64_t>(bytes), std::move(key)};
  state.runtime_pool->send_detached(std::move(query), [](kelv::db::Result<void> r) {
    if (!r) telemetry::error("Http runtime", "RuntimeQuery::ApplicationExecution error: " + r.error().display());
  });
}

void send_execution_stats(const SharedState& state, ExecutionOutcome outcome) {
  if (!state.runtime_pool || !state.runtime) return;
  // Must come before the send below, whose callback moves app_id out of outcome.
  pool::ExecutionStats stats{outcome.app_id, outcome.succeeded, outcome.started, outcome.load_duration_ns,
                            outcome.execution_duration_ns};
  state.runtime_pool->send_detached(std::move(stats), [app_id = std::move(outcome.app_id)](kelv::db::Result<void> r) {
    if (!r) {
      telemetry::error(kHandlerTarget,
                       "Error when writing execution stats to the database `" + r.error().pretty_debug_form() + "`",
                       {{"app_id", app_id.text()}});
    }
  });
}

// The pool is taken by value so that the coroutine holds its own reference while suspended in
// shutdown().
asio::awaitable<void> shutdown_runtime_pool(std::shared_ptr<pool::RuntimePool> runtime_pool, bool verbose) {
  auto r = co_await runtime_pool->shutdown();
  // A failed shutdown is not passed on to the caller; without verbose it leaves no trace here.
  if (!r && verbose) std::fprintf(stderr, "Failure in shutting down runtime pool: %s\n", r.error().pretty_debug_form().c_str());
}

}  // namespace kelv::runtime
