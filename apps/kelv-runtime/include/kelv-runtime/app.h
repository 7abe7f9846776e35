// `RuntimeApp`: everything long-lived of one run (the six worker pools, four cancellation tokens,
// the handles of the four background tasks, the telemetry providers, the runtime pool and the SQL
// service), filled in start-up order and consumed by the orderly shutdown, which stops each task
// through its token before the pool it runs on.
#pragma once

#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kelv-routes/task.h"
#include "kelv-runtime/startup_telemetry.h"
#include "net/cancel.h"
#include "net/pool.h"
#include "net/signals.h"

namespace kelv::db {
class WasmSqlPool;
}
namespace kelv::db::pool::runtime {
class RuntimePool;
}

namespace kelv::runtime {

// A started task's result: its own TaskResult, or the exception that ended it (a join failure).
using TaskHandle = std::future<TaskResult>;

struct RuntimeApp {
  explicit RuntimeApp(bool verbose_) : verbose(verbose_) {}

  std::unique_ptr<net::WorkerPool> request_pool, shutdown_pool, utility_pool, telemetry_pool, process_pool,
      server_background_pool;
  net::CancelToken shutdown_token;  // 1: signal task, process runtime, HTTP server
  net::CancelToken token2;          // live trigger synchronisation
  net::CancelToken token3;          // local telemetry collector
  net::CancelToken token4;          // node registration and background tasks
  std::optional<TaskHandle> trigger_sync, node_tasks, process_runtime, collector;  // slots 1..4
  LoggerProviderPtr logger;
  TracerProviderPtr tracer;
  MeterProviderPtr meter;
  std::shared_ptr<kelv::db::pool::runtime::RuntimePool> runtime_pool;
  std::shared_ptr<kelv::db::WasmSqlPool> sql_service;
  bool verbose = false;
};

// The orderly shutdown; prints failures on `err`. Never fails.
boost::asio::awaitable<void> shutdown_runtime_app(std::unique_ptr<RuntimeApp> app, std::FILE* err = stderr,
                                                  std::chrono::milliseconds telemetry_pause = std::chrono::seconds(2));

// Waits for the first SIGTERM or SIGINT (handled from when `signals` were installed), prints "Received <name>, starting shutdown...", tells
// the service manager STOPPING=1 and cancels `token`.
boost::asio::awaitable<void> wait_for_shutdown_signal(net::CancelToken token,
                                                    std::shared_ptr<net::TerminationSignals> signals);

}  // namespace kelv::runtime
