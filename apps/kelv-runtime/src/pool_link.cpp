/*
 * Connects the runtime's shared state to the database's runtime pool. Request code calls plain
 * functions that build a message and spawn a detached coroutine on the state's executor; the
 * coroutine awaits the pool's answer and logs a failure. Callers therefore neither wait for the
 * write nor learn how it ended. Creation and shutdown of the pool are here too, and creation turns
 * the pool's error into a TaskError.
 */
#include "kelv-runtime/pool_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kelv-db/pool.h"
#include "telemetry/log.h"

namespace kelv::runtime {

namespace asio = boost::asio;
namespace pool = kelv::db::pool::runtime;

namespace {

// Coroutines with parameters, not capturing lambdas: the parameters live in the frame.
asio::awaitable<void> send_execution(std::shared_ptr<pool::RuntimePool> runtime_pool, pool::ApplicationExecution key,
                                     std::uint64_t bytes) {
  pool::RuntimeQuery::ApplicationExecution query{static_cast<std::int64_t>(bytes), std::move(key)};
  auto sending = runtime_pool->send(std::move(query));
  auto r = co_await std::move(sending);
  if (!r) telemetry::error("Http runtime", "RuntimeQuery::ApplicationExecution error: " + r.error().display());
}

asio::awaitable<void> send_stats(std::shared_ptr<pool::RuntimePool> runtime_pool, ExecutionOutcome o) {
  const std::string id = o.app_id.text();
  // Named: GCC 12 destroys a temporary of a co_await expression twice (here: the identifier's
  // shared text would lose a reference on every execution).
  pool::ExecutionStats stats{o.app_id, o.succeeded, o.started, o.load_duration_ns, o.execution_duration_ns};
  auto sending = runtime_pool->send(std::move(stats));
  auto r = co_await std::move(sending);
  if (!r) {
    telemetry::error("kelv_runtime::services::handlers::wasm_component_handler",
                     "Error when writing execution stats to the database `" + r.error().pretty_debug_form() + "`",
                     {{"app_id", id}});
  }
}

}  // namespace

std::expected<std::shared_ptr<pool::RuntimePool>, TaskError> create_runtime_pool(std::uint64_t capacity,
                                                                                 const runtime_conf::Uuid& node_id) {
  auto p = pool::RuntimePool::create(static_cast<std::size_t>(capacity), node_id);
  if (!p) return std::unexpected(TaskError(TaskErrorCode::TaskFailed, p.error().display(), p.error()));
  return *p;
}

void send_application_execution(const SharedState& state, const runtime_conf::AppId& app_id, std::uint64_t bytes) {
  // Without a pool or an executor the record is dropped silently, so callers need no check of
  // their own.
  if (!state.runtime_pool || !state.runtime) return;
  auto key = pool::ApplicationExecution::create(app_id, pool::ExecutionKind::Http);
  // Executions of the reserved organization are not counted; this returns before a coroutine is
  // spawned.
  if (key.is_reserved_organization) return;
  asio::co_spawn(state.runtime, send_execution(state.runtime_pool, std::move(key), bytes), asio::detached);
}

void send_execution_stats(const SharedState& state, ExecutionOutcome outcome) {
  if (!state.runtime_pool || !state.runtime) return;
  // The coroutine gets its own shared_ptr to the pool and takes over the outcome, so neither
  // depends on the caller's state once this returns.
  asio::co_spawn(state.runtime, send_stats(state.runtime_pool, std::move(outcome)), asio::detached);
}

// The caller gets no result: a failed shutdown is printed when verbose is set and otherwise passes
// unnoticed. The shared_ptr parameter keeps the pool alive in the frame until its shutdown has
// answered.
asio::awaitable<void> shutdown_runtime_pool(std::shared_ptr<pool::RuntimePool> runtime_pool, bool verbose) {
  auto r = co_await runtime_pool->shutdown();
  if (!r && verbose) std::fprintf(stderr, "Failure in shutting down runtime pool: %s\n", r.error().pretty_debug_form().c_str());
}

}  // namespace kelv::runtime
