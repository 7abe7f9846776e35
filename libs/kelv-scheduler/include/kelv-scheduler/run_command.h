// One run of a process trigger (a cron job, a job or a long-running application) as a WASI
// command: module from the cache, store, instantiation, the command raced against its time-out,
// measurements, and the run's records (counter and state messages, meter).
//
// The run blocks its thread for as long as the guest runs; the scheduler gives every run a
// thread of its own. A `RunControl` lets the time-out and the shutdown interrupt the guest.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docdb/value.h"
#include "kelv-db/error.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-scheduler/error.h"
#include "support/error.h"

namespace wasm {
class Store;
}
namespace kelv::module_host {
class LayeredCache;
}  // namespace kelv::module_host
namespace kelv::db {
class WasmSqlPool;
}

namespace kelv::runtime::process_runtime {

using kelv::runtime_conf::AppId;
using u128 = unsigned __int128;

// The organisation whose applications (the platform's own) are not counted.
inline constexpr std::string_view kReservedOrganization = "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64";

// The kind of one execution; process runs are LongRunning, Cronjob and Job.
struct ApplicationType {
  enum class Kind : std::uint8_t { GraphQl, Http, LongRunning, Cronjob, Job };
  Kind kind = Kind::LongRunning;
  std::vector<std::string> arguments;  // Job
  std::uint64_t timeout = 0;           // Cronjob and Job, seconds; 0: none

  static ApplicationType long_running() { return {Kind::LongRunning, {}, 0}; }
  static ApplicationType cronjob(std::uint64_t timeout) { return {Kind::Cronjob, {}, timeout}; }
  static ApplicationType job(std::vector<std::string> arguments, std::uint64_t timeout) {
    return {Kind::Job, std::move(arguments), timeout};
  }
  // "GraphQl", "Http", "LongRunning", "Cronjob", "Job" (the meter attribute).
  std::string_view text() const noexcept;
  // The variant with its values, e.g. Cronjob(10) or Job(["a"], 5) (the span field).
  std::string debug() const;
  // The time-out of the run: none for long-running applications and for a timeout of 0.
  std::optional<std::chrono::seconds> time_limit() const noexcept;
};

struct CommandResult {
  u128 load_duration_ns = 0;
  u128 execution_duration_ns = 0;
  std::uint64_t request_id = 0;
  std::uint64_t fuel_usage = 0;
  std::uint64_t memory_usage = 0;
  std::int32_t exit_code = 0;
};

// The time-out's exit code.
inline constexpr std::int32_t kTimedOutExitCode = 299;

// The measurements handed to the meter.
struct ExecutionMetrics {
  std::uint64_t execution_time = 0;
  std::uint64_t load_time = 0;
  std::uint64_t fuel_usage = 0;
  std::uint64_t memory_usage = 0;
};

// Where a run's records go: the runtime pool's counter and state messages and the application
// meter. Sends may wait while the pool's channel is full; they are called from run threads.
class RunRecorder {
 public:
  virtual ~RunRecorder() = default;
  // The monthly counter of one execution (not called for the reserved organisation).
  virtual kelv::db::Result<void> send_application_execution(const AppId& app_id, const ApplicationType& type) = 0;
  // The application's last-execution state on this node.
  virtual kelv::db::Result<void> send_execution_stats(const AppId& app_id, bool success, docdb::Datetime started,
                                                      u128 load_duration_ns, u128 execution_duration_ns) = 0;
  virtual void record_execution_result(const AppId& app_id, std::string_view node_id, bool success,
                                       const ApplicationType& type) = 0;
  virtual void record_execution_metrics(const AppId& app_id, std::string_view node_id, std::string_view layer,
                                        const ExecutionMetrics& metrics, const ApplicationType& type) = 0;
};

// What runs need of the runtime: the module cache and engine, the server options they read, the
// SQL service handed to every store, and the recorder.
struct ProcessServices {
  std::shared_ptr<const kelv::module_host::LayeredCache> cache;  // with the engine every store uses
  std::string region;
  std::string runtime_version;
  std::string target_triple;
  bool allow_wasi_sockets = false;
  std::shared_ptr<kelv::db::WasmSqlPool> sql_pool;
  std::shared_ptr<RunRecorder> recorder;
  // Where the runs' output streams are flushed every 3 seconds, so a run's lines reach the log
  // while it runs (none: only at the guest's flushes and at the run's end).
  std::optional<boost::asio::any_io_executor> flusher_executor;
};

// The outside's handle on one run: the time-out and the shutdown interrupt its guest. Safe to use
// from any thread.
class RunControl {
 public:
  // The guest's store while it runs; a store attached after `abandon`/`time_out` is interrupted
  // at once.
  void attach(wasm::Store* store);
  void detach();
  // Shutdown: interrupt the guest; the run records nothing.
  void abandon();
  // Time-out: interrupt the guest; the run ends with exit code 299.
  void time_out();
  bool abandoned() const;
  bool timed_out() const;
  // Requested by `abandon`: the run's database requests give up at once (the process is
  // stopping and the run records nothing).
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  mutable std::mutex mutex_;
  wasm::Store* store_ = nullptr;  // guarded by mutex_
  bool abandoned_ = false;        // guarded by mutex_
  bool timed_out_ = false;        // guarded by mutex_
};

// Runs the application once. Errors end the run before anything is recorded, except a failed
// final fuel reading (the counter message is already sent). An abandoned run records nothing.
std::expected<CommandResult, RunError> run_command(const AppId& app_id, std::string_view node_id,
                                                   const ProcessServices& services, const ApplicationType& type,
                                                   RunControl& control);

}  // namespace kelv::runtime::process_runtime
