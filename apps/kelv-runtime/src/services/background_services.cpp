// The three background tasks start-up runs: the scheduler, the live trigger synchronisation with
// the purge, and the node's registration with its housekeeping.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "kelv-db/pool.h"
#include "kelv-scheduler/process_runtime.h"
#include "kelv-runtime/services.h"
#include "kelv-routes/fetching_triggers_live.h"
#include "kelv-routes/off_loop.h"
#include "kelv-scheduler/server_background_task.h"
#include "kelv-runtime/startup_telemetry.h"
#include "net/channel.h"

namespace kelv::runtime {

namespace {

namespace pr = process_runtime;
namespace pool = kelv::db::pool::runtime;

// The runs' records: the runtime pool's counter and state messages and the application meter.
class PoolRecorder final : public pr::RunRecorder {
 public:
  explicit PoolRecorder(std::shared_ptr<pool::RuntimePool> pool) : pool_(std::move(pool)) {}

  kelv::db::Result<void> send_application_execution(const pr::AppId& app_id, const pr::ApplicationType& type) override {
    // A type that is neither Cronjob nor Job is counted as LongRunning, so a newly added kind
    // would land there as well unless it gets its own branch.
    auto kind = type.kind == pr::ApplicationType::Kind::Cronjob ? pool::ExecutionKind::CronJob
                : type.kind == pr::ApplicationType::Kind::Job   ? pool::ExecutionKind::Job
                                                                : pool::ExecutionKind::LongRunning;
    auto execution = pool::ApplicationExecution::create(app_id, kind);
    // An execution of the reserved organization is reported as success although nothing is sent,
    // so the scheduler does not see an error for it.
    if (execution.is_reserved_organization) return {};
    // The first field is the byte count. It is 0 for these runs, while the HTTP path in
    // pool_link.cpp passes the count its caller gives.
    return send(pool::RuntimeQuery::ApplicationExecution{0, std::move(execution)});
  }
  kelv::db::Result<void> send_execution_stats(const pr::AppId& app_id, bool success, docdb::Datetime started,
                                              pr::u128 load, pr::u128 execution) override {
    return send(pool::ExecutionStats{app_id, success, started, load, execution});
  }
  void record_execution_result(const pr::AppId& app_id, std::string_view node_id, bool success,
                               const pr::ApplicationType& type) override {
    kelv::runtime::record_execution_result(app_id, node_id, success, type.text());
  }
  void record_execution_metrics(const pr::AppId& app_id, std::string_view node_id, std::string_view layer,
                                const pr::ExecutionMetrics& m, const pr::ApplicationType& type) override {
    kelv::runtime::record_execution_metrics(
        app_id, node_id, layer, ExecutionMetrics{m.execution_time, m.load_time, m.fuel_usage, m.memory_usage},
        type.text());
  }

 private:
  // Common exit for counters and statistics. A recorder built with a null pool answers with an
  // error instead of dereferencing it, and the pool's own result goes back to the caller
  // unchanged.
  kelv::db::Result<void> send(pool::RuntimeQuery query) {
    if (!pool_)
      return std::unexpected(kelv::db::Error::text(kelv::db::ErrorCode::FailedToExecuteDbPoolCommand, "channel closed"));
    return pool_->send_blocking(std::move(query));
  }
  std::shared_ptr<pool::RuntimePool> pool_;
};

// Waits at most 5 seconds for an inner task of the trigger synchronisation.
boost::asio::awaitable<void> wait_inner(std::shared_ptr<net::OneShot<bool>::Receiver> ended) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
  // The operator finishes with whichever side completes first and cancels the other. The variant's
  // index tells them apart: 0 is the task's answer, 1 is the timer. A timeout ends this wait but
  // does not stop the inner task.
  auto r = co_await (ended->receive() || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 1) {
    std::fputs("Trigger-sync-task timed out during shutdown\n", stderr);
  } else if (auto done = std::get<0>(r); !done || !*done) {
    std::fputs("Trigger-sync-task failed during shutdown: the task panicked\n", stderr);
  }
}

// Starts the task on the executor at once and returns a receiver for its end, which wait_inner
// reads later. True means the task returned, false that it threw.
std::shared_ptr<net::OneShot<bool>::Receiver> spawn_inner(boost::asio::any_io_executor ex,
                                                          boost::asio::awaitable<void> task) {
  auto [sender, receiver] = net::OneShot<bool>::make(ex);
  auto s = std::make_shared<net::OneShot<bool>::Sender>(std::move(sender));
  // The exception pointer is null after a normal return, so !e gives true. An exception is reduced
  // to false here and its message is not kept. The captured pointer keeps the sender alive until
  // the task has ended.
  boost::asio::co_spawn(ex, std::move(task), [s](std::exception_ptr e) { s->send(!e); });
  return std::make_shared<net::OneShot<bool>::Receiver>(std::move(receiver));
}

}  // namespace

// Starts the live synchronisation and the purge side by side, sleeps until the token is cancelled,
// then waits for both to end. It returns success even if one of them threw or timed out; those
// cases show up on stderr only. background_standins.cpp defines the same three task functions, so
// a program can link just one of the two files.
boost::asio::awaitable<TaskResult> run_trigger_sync(net::CancelToken token, SharedStatePtr state, bool verbose) {
  // A reference into the configuration reached through state; the state parameter lives in this
  // coroutine's frame, which keeps it usable across the suspensions below.
  const auto& server = state->config->server;
  auto sync = std::make_shared<services::TriggerSync>(server.region.value, server.target_wasi_version.value,
                                                      state->triggers_fetched_at, services::state_actions(state));
  auto ex = co_await boost::asio::this_coro::executor;
  // Both inner tasks receive a copy of the token this coroutine waits on, so a single cancellation
  // reaches all three.
  auto live = spawn_inner(
      ex, services::sync_triggers_live(sync, std::chrono::seconds(server.trigger_refresh_every_x_seconds.value), token));
  auto purge = spawn_inner(
      ex, services::remove_deleted_applications(server.remove_deleted_applications_every_x_seconds.value, token));
  co_await token.wait();
  if (verbose) std::fputs("Shutdown signal received, trigger-sync-task is shutting down\n", stdout);
  // The waits run one after the other, and the second timer starts when the first wait is over. If
  // both tasks hang, this takes about 5 + 5 = 10 seconds.
  co_await wait_inner(live);
  co_await wait_inner(purge);
  if (verbose) std::fputs("Trigger-sync-task is shutdown\n", stdout);
  std::fflush(stdout);
  co_return TaskResult{};
}

boost::asio::awaitable<TaskResult> register_node_and_run_background_tasks(std::optional<std::string> private_address,
                                                                          net::CancelToken token, SharedStatePtr state,
                                                                          bool verbose) {
  co_await services::run_background_tasks(state->config, std::move(private_address), std::move(token), verbose);
  co_return TaskResult{};
}

// Collects what the scheduler needs from the configuration and the shared state, starts it, and
// holds it in this frame until the token is cancelled and the drain is over.
boost::asio::awaitable<TaskResult> start_process_runtime(runtime_conf::TrackedRuntimeConfig config,
                                                         SharedStatePtr state, net::CancelToken token) {
  pr::ProcessServices services;
  // Aliasing constructor: the pointer refers to the cache member but shares ownership of the whole
  // module_cache object, so that object lives as long as the scheduler's services hold this
  // pointer.
  services.cache = std::shared_ptr<const module_host::LayeredCache>(state->module_cache, &state->module_cache->cache);
  services.region = config.server.region.value;
  services.runtime_version = config.server.runtime_version.value;
  services.target_triple = config.server.target_triple.value;
  services.allow_wasi_sockets = config.server.allow_wasi_sockets.value;
  services.sql_pool = state->sql_service;
  services.recorder = std::make_shared<PoolRecorder>(state->runtime_pool);
  // The runs' periodic output flushers are tiny timers on this task's event loop.
  services.flusher_executor = co_await boost::asio::this_coro::executor;
  auto options = pr::SchedulerOptions::from_config(config);
  // Passes the function itself, not its current answer, so the scheduler can ask again later
  // whether the node is registered.
  options.ready = &services::node_registered;
  // The token is copied, not moved, because the next statement still waits on it.
  auto runtime = pr::ProcessRuntime::start(std::move(options), std::move(services), token);
  co_await token.wait();
  // The drain blocks for up to its 5 seconds: off the event loop. The runtime stays owned by this
  // frame; the thread only borrows it until it has answered.
  pr::ProcessRuntime* borrowed = runtime.get();
  const auto drain = [borrowed] { borrowed->shutdown(); };
  co_await services::off_loop(drain);
  co_return TaskResult{};
}

}  // namespace kelv::runtime
