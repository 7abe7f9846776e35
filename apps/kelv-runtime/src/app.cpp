#include "kelv-runtime/app.h"

#include <csignal>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "docdb/kv.h"
#include "kelv-runtime/notify.h"
#include "kelv-serving/pool_link.h"
#include "net/signals.h"
#include "support/term.h"
#include "telemetry/console.h"

namespace kelv::runtime {

namespace asio = boost::asio;
namespace term = support::term;

namespace {

// How long the application database's requests may still take once the stop has begun.
constexpr auto kStoreCallsAfterStop = std::chrono::seconds(10);

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("JoinError::Panic(\"") + ex.what() + "\")";
  } catch (...) {
    return "JoinError::Panic";
  }
}

std::string pretty(const TaskError& e) {
  std::string out = "TaskFailed {\n    message: \"" + e.display() + "\",\n";
  for (const auto& c : e.cause_chain()) out += "    caused_by: \"" + c + "\",\n";
  return out + "}";
}

// Waits for a task without holding up the event loop's other work for long: the wait itself
// blocks this thread, which the main runtime can spare while it shuts down.
struct Outcome {
  bool ok = true;
  std::string display, pretty;
};
Outcome wait_task(TaskHandle& handle) {
  try {
    TaskResult r = handle.get();
    if (r) return {};
    return {false, r.error().display(), pretty(r.error())};
  } catch (...) {
    const std::string t = exception_text(std::current_exception());
    return {false, t, t};
  }
}

}  // namespace

asio::awaitable<void> wait_for_shutdown_signal(net::CancelToken token, std::shared_ptr<net::TerminationSignals> signals) {
  const int sig = co_await net::wait_for_termination_signal(std::move(signals));
  const std::string name = sig == SIGINT ? "CTRL-C" : "CTRL-Shutdown";
  // The requests' lines logged before the signal come before its line.
  telemetry::set_console_batching(false);
  std::printf("Received %s, starting shutdown...\n", term::paint(name, term::bold(term::Color::Red)).c_str());
  std::fflush(stdout);
  notify_service_manager("STOPPING=1");
  token.cancel();
}

asio::awaitable<void> shutdown_runtime_app(std::unique_ptr<RuntimeApp> app, std::FILE* err,
                                           std::chrono::milliseconds telemetry_pause) {
  // Whatever the application database does, the stop ends: the tasks abandon their passes at
  // the token, and what is still written after it (finished runs, the runtime pool's last
  // counters) gets as long as the background tasks' bound, then fails.
  docdb::kv::end_all_calls_by(std::chrono::steady_clock::now() + kStoreCallsAfterStop);
  app->shutdown_token.cancel();
  app->token4.cancel();
  app->token2.cancel();
  if (app->trigger_sync) {
    auto& h = *app->trigger_sync;
    if (h.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      auto o = wait_task(h);
      if (!o.ok) std::fprintf(err, "Failed to shutdown database live-query: %s\n", o.display.c_str());
    }
    app->trigger_sync.reset();
  }
  for (auto* slot : {&app->node_tasks, &app->process_runtime}) {
    if (!*slot) continue;
    auto o = wait_task(**slot);
    if (!o.ok && app->verbose) std::fprintf(err, "Failure to shutdown background handlers: %s\n", o.pretty.c_str());
    slot->reset();
  }
  auto logger = std::move(app->logger);
  auto tracer = std::move(app->tracer);
  auto meter = std::move(app->meter);
  if (logger && tracer && meter) {
    kelv::runtime::shutdown_telemetry(logger, tracer, meter);
    asio::steady_timer pause(co_await asio::this_coro::executor, telemetry_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  logger.reset();
  tracer.reset();
  meter.reset();
  app->token3.cancel();
  if (app->collector) {
    auto o = wait_task(*app->collector);
    if (!o.ok && app->verbose) std::fprintf(err, "Failure to Telemetry background handlers: %s\n", o.pretty.c_str());
    app->collector.reset();
  }
  if (app->runtime_pool) co_await shutdown_runtime_pool(std::move(app->runtime_pool), app->verbose);
  for (auto* pool : {&app->process_pool, &app->request_pool, &app->shutdown_pool, &app->server_background_pool,
                     &app->utility_pool, &app->telemetry_pool}) {
    if (*pool) (*pool)->shutdown();
  }
  app->sql_service.reset();
  std::fflush(err);
}

}  // namespace kelv::runtime
