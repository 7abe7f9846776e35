// The process runtime: the scheduler of cron jobs, jobs and long-running applications.
//
// Two loops run until the shutdown token fires: the claim loop (`load_background_work` every
// `load-background-work-every-x-second`, the sleep being what the pass left of the interval) and
// the clean-up loop
// (`clean_up_background_work`, skipped while the mark of the tables it reads is what it was
// before the last whole pass, then a sleep of `clean-up-background-work-every-x-second`). Each
// claimed row gets a run (runs.h) on a thread of its own, counted by the task tracker: database
// requests and guest code block their thread, so runs and loops never share an event loop with
// other tasks. A loop's sleep ends at once when the token fires, and a database request under
// way is abandoned at its current wait.
//
// Shutdown: the loops end, jobs still waiting in the local queue go back to 'Queued', the runs
// get 5 seconds to end (they write their history and records), and the runs still going then are
// interrupted and record nothing: their rows stay 'Claimed' until another node's release pass
// puts them back, and no guest runs while the process exits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelv-db/error.h"
#include "kelv-runtime-conf/config.h"
#include "kelv-scheduler/claim_gate.h"
#include "kelv-scheduler/job_queue.h"
#include "kelv-scheduler/run_command.h"
#include "net/cancel.h"

namespace kelv::runtime::process_runtime {

// The node's run counters and maxima, shared by the claim pass and every run.
struct ProcessLimits {
  std::atomic<std::uint64_t> running_cronjobs{0};
  std::atomic<std::uint64_t> running_long_running{0};
  std::atomic<std::uint64_t> running_jobs{0};
  std::uint64_t max_active_cronjobs = 0;
  std::uint64_t max_active_long_running = 0;
  std::uint64_t max_active_jobs = 0;
};

// Counts the live run threads; closing it refuses new ones; waiting completes once it is closed
// and none is alive. Every run has a control through which the drain's end interrupts it.
class TaskTracker : public std::enable_shared_from_this<TaskTracker> {
 public:
  // Starts `body` on a thread of its own; false (nothing started) once closed.
  bool spawn(std::function<void(RunControl&)> body);
  void close();
  // True when every tracked run ended within `timeout`.
  bool wait_for(std::chrono::steady_clock::duration timeout);
  // Interrupts every live run (it then records nothing).
  void abandon_all();
  std::size_t live() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool closed_ = false;                                  // guarded by mutex_
  std::vector<std::shared_ptr<RunControl>> controls_;    // guarded by mutex_
};

// The options the process runtime reads once, when it starts.
struct SchedulerOptions {
  bool verbose = false;
  std::string region;
  std::string target_wasi_version;
  std::string node_id;  // hyphenated lower-case text of the node's UUID
  std::uint64_t max_active_cronjobs = 3;
  std::uint64_t max_active_long_running = 3;
  std::uint64_t max_active_jobs = 3;
  std::chrono::milliseconds load_every{10'000};
  std::chrono::milliseconds clean_up_every{60'000};
  std::chrono::milliseconds drain{5'000};
  // Back-off of a finish that cannot reach the database (doubling up to the ceiling).
  std::chrono::milliseconds finish_retry_first{1'000};
  std::chrono::milliseconds finish_retry_ceiling{30'000};
  // Whether this node's record exists; the claim pass claims nothing before (none: always).
  bool (*ready)() = nullptr;

  static SchedulerOptions from_config(const kelv::runtime_conf::TrackedRuntimeConfig& config);
};

// Shared by the claim loop and every job run.
struct ProcessRuntimeContext {
  std::shared_ptr<ProcessLimits> limits;
  ProcessServices runtime;
  std::shared_ptr<JobQueue> job_queue;
  net::CancelToken shutdown;
  std::shared_ptr<TaskTracker> task_tracker;
  SchedulerOptions options;
  // What the claim loop's last passes saw (claim_gate.h); used by the claim loop only.
  ClaimGates gates;
  // Jobs this node may still hold in the database but neither queues nor runs: a hand-back that
  // failed, or a claim that failed after selecting them. The next job claim hands them back
  // first, and the shutdown with the waiting jobs. Used by the claim loop, and by the shutdown
  // once that loop ended.
  std::vector<docdb::RecordId> held_jobs;
};

// One claim pass (without its sleep): cron jobs, jobs, long-running rows. A stage whose gate
// (claim_gate.h) says nothing new can be found sends no query.
void load_background_work(const std::shared_ptr<ProcessRuntimeContext>& context);
// Logs a failed cron-job or long-running claim of `what` ("cronjobs", "long-running jobs"): a
// claim that lost its commit to another node's claim of the same rows is at DEBUG (nothing was
// claimed this pass), every other failure at ERROR.
void report_claim_failure(std::string_view what, const kelv::db::Error& error);
// One release pass (without its sleep). Once `stop` fires its database requests are abandoned
// and no further step begins; what was abandoned is not reported.
// True when all three releases ran.
bool clean_up_background_work(std::string_view target_wasi_version, const net::CancelToken& stop = {});

class ProcessRuntime {
 public:
  // Writes the start line and starts both loops.
  static std::unique_ptr<ProcessRuntime> start(SchedulerOptions options, ProcessServices services,
                                               net::CancelToken shutdown);
  ~ProcessRuntime();
  // Call once the shutdown token fired: ends the loops, hands waiting jobs back, drains the
  // runs for `drain`, interrupts what is left and waits for those threads to end.
  void shutdown();

  ProcessRuntimeContext& context() noexcept { return *context_; }

 private:
  explicit ProcessRuntime(std::shared_ptr<ProcessRuntimeContext> context) : context_(std::move(context)) {}
  // Shared with the loops and every run, which may outlive this object by a moment.
  std::shared_ptr<ProcessRuntimeContext> context_;
  std::thread claim_loop_;
  std::thread clean_up_loop_;
  bool shut_down_ = false;
};

// Sleeps for `duration`; false when `token` fired first (at once when it already has).
bool sleep_or_cancel(const net::CancelToken& token, std::chrono::steady_clock::duration duration);

}  // namespace kelv::runtime::process_runtime
