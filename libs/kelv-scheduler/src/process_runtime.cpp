#include "kelv-scheduler/process_runtime.h"

#include <fmt/format.h>

#include <cstdio>

#include "docdb/kv.h"
#include "kelv-db/housekeeping.h"
#include "kelv-db/store_stop.h"
#include "kelv-db/trigger_rows.h"
#include "kelv-scheduler/runs.h"
#include "support/term.h"
#include "telemetry/log.h"

namespace kelv::runtime::process_runtime {

namespace {

constexpr std::string_view kTarget = "Process runtime";
// How long the shutdown gives the database to take the queued jobs back.
constexpr auto kReturnJobsBound = std::chrono::seconds(2);

std::vector<docdb::RecordId> ids_of(const std::vector<Job>& jobs) {
  std::vector<docdb::RecordId> ids;
  ids.reserve(jobs.size());
  for (const auto& j : jobs) ids.push_back(j.id);
  return ids;
}

}  // namespace

void report_claim_failure(std::string_view what, const kelv::db::Error& error) {
  // Nodes sharing one store claim the same due rows at the same moment; the one whose commit
  // lands first takes them and the others' commits conflict. That is the claim working, not a
  // fault: this pass claimed nothing and the next one looks again.
  if (kelv::db::is_claim_conflict(error)) {
    telemetry::debug(kTarget, fmt::format("No {} claimed this pass: another node claimed them first (`{}`)", what,
                                          error.display()));
    return;
  }
  telemetry::error(kTarget, fmt::format("Failure to retrieve {}. Error `{}`", what, error.display()));
}

namespace {

void cron_stage(const std::shared_ptr<ProcessRuntimeContext>& shared, std::optional<kelv::db::StoreMark> mark) {
  auto& c = *shared;
  auto& limits = *c.limits;
  const auto running = limits.running_cronjobs.load();
  if (running >= limits.max_active_cronjobs) return;
  if (!c.gates.cronjobs.should_run(mark, ClaimGate::Clock::now())) return;
  const std::uint64_t asked = limits.max_active_cronjobs - running;
  auto claimed = kelv::db::claim_due_cronjobs(c.options.region, c.options.node_id, asked, c.options.target_wasi_version);
  if (!claimed) {
    c.gates.cronjobs.open();
    if (!c.shutdown.cancelled()) report_claim_failure("cronjobs", claimed.error());
    return;
  }
  if (claimed->size() < asked) {
    // Every due row was taken: until a write or the next row's time, a query finds nothing.
    auto next = kelv::db::next_cronjob_due(c.options.region, c.options.target_wasi_version);
    if (next) {
      std::optional<ClaimGate::Clock::time_point> due;
      if (*next) {
        due = ClaimGate::Clock::time_point(
            std::chrono::duration_cast<ClaimGate::Clock::duration>(std::chrono::nanoseconds((*next)->nanos)));
      }
      // A row with no time waits for a write alone.
      c.gates.cronjobs.ran(mark, true, due);
    } else {
      c.gates.cronjobs.open();
    }
  } else {
    c.gates.cronjobs.open();
  }
  for (auto& cron : *claimed) {
    limits.running_cronjobs.fetch_add(1);
    if (!c.task_tracker->spawn([shared, cron = std::move(cron)](RunControl& control) mutable {
          run_cronjob(*shared, std::move(cron), control);
        }))
      limits.running_cronjobs.fetch_sub(1);
  }
}

void long_running_stage(const std::shared_ptr<ProcessRuntimeContext>& shared, std::optional<kelv::db::StoreMark> mark) {
  auto& c = *shared;
  auto& limits = *c.limits;
  const auto running = limits.running_long_running.load();
  if (running >= limits.max_active_long_running) return;
  if (!c.gates.long_running.should_run(mark, ClaimGate::Clock::now())) return;
  const std::uint64_t asked = limits.max_active_long_running - running;
  auto claimed =
      kelv::db::claim_due_long_running(c.options.region, c.options.node_id, asked, c.options.target_wasi_version);
  if (!claimed) {
    c.gates.long_running.open();
    if (!c.shutdown.cancelled()) report_claim_failure("long-running jobs", claimed.error());
    return;
  }
  // Pending rows do not wait for a time: only a write can bring one.
  c.gates.long_running.ran(mark, claimed->size() < asked);
  for (auto& row : *claimed) {
    limits.running_long_running.fetch_add(1);
    if (!c.task_tracker->spawn([shared, row = std::move(row)](RunControl& control) mutable {
          run_long_running(*shared, std::move(row), control);
        }))
      limits.running_long_running.fetch_sub(1);
  }
}

void job_stage(const std::shared_ptr<ProcessRuntimeContext>& shared, std::optional<kelv::db::StoreMark> mark) {
  auto& c = *shared;
  auto& limits = *c.limits;
  if (limits.max_active_jobs == 0) return;
  const auto running = limits.running_jobs.load();
  const std::uint64_t spare = running >= limits.max_active_jobs ? 0 : limits.max_active_jobs - running;
  // With an empty local queue and nothing held there is nothing to hand back: the claim is
  // needed only when a write may have queued a job.
  if (c.job_queue->len() == 0 && c.held_jobs.empty() && !c.gates.jobs.should_run(mark, ClaimGate::Clock::now()))
    return;
  auto drained = c.job_queue->drain_all();
  if (!drained) {
    telemetry::error(kTarget,
                     fmt::format("Failure to drain jobs from JobQueue. Error `{}`", drained.error().display()));
    return;
  }
  // The drained jobs are no longer queued here: until a hand-back lands they are held.
  for (const auto& job : *drained) c.held_jobs.push_back(job.id);
  const bool hands_back = !c.held_jobs.empty();
  kelv::db::JobClaimSettings settings;
  settings.max_jobs_limit = 10 * spare;
  auto claimed =
      kelv::db::claim_jobs(c.options.region, c.options.node_id, c.options.target_wasi_version, c.held_jobs, settings);
  // Handing jobs back is a write of its own: only a pass that handed none back and took fewer
  // than it could saw every queued job as of `mark`.
  if (claimed && !hands_back) c.gates.jobs.ran(mark, claimed->size() < settings.max_jobs_limit);
  else c.gates.jobs.open();
  if (!claimed) {
    // What the claim could not hand back stays in `held_jobs` for the next pass or the shutdown:
    // none of it runs here, so no job runs twice whatever became of the failed commits.
    if (!c.shutdown.cancelled())
      telemetry::error(kTarget, fmt::format("Failure to retrieve jobs. Error `{}`", claimed.error().pretty_debug_form()));
    return;
  }
  const auto claimed_ids = ids_of(*claimed);
  if (auto extended = c.job_queue->extend(std::move(*claimed)); !extended) {
    telemetry::error(kTarget, fmt::format("Failure to extend jobs Queue. Error `{}`", extended.error().display()));
    if (!kelv::db::return_jobs(claimed_ids, c.options.node_id))
      c.held_jobs.insert(c.held_jobs.end(), claimed_ids.begin(), claimed_ids.end());
  }
  while (c.job_queue->len() > 0 && spare > 0 && limits.running_jobs.load() < limits.max_active_jobs) {
    auto job = c.job_queue->next_startable();
    if (!job) break;
    limits.running_jobs.fetch_add(1);
    if (!c.task_tracker->spawn([shared, job = std::move(*job)](RunControl& control) mutable {
          run_job(*shared, std::move(job), control);
        })) {
      limits.running_jobs.fetch_sub(1);
      break;
    }
  }
}

std::string start_line(const SchedulerOptions& o) {
  using support::term::paint;
  const auto style = support::term::bold(support::term::Color::Cyan);
  return fmt::format("Start process-runtime with Max-active-cronjobs: {}, Max-active-long-running: {}, "
                     "Max-active-jobs: {}",
                     paint(std::to_string(o.max_active_cronjobs), style),
                     paint(std::to_string(o.max_active_long_running), style),
                     paint(std::to_string(o.max_active_jobs), style));
}

}  // namespace

bool sleep_or_cancel(const net::CancelToken& token, std::chrono::steady_clock::duration duration) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
  };
  auto w = std::make_shared<Waiter>();
  auto registration = token.on_cancel([w] {
    std::lock_guard lock(w->mutex);
    w->fired = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mutex);
  return !w->cv.wait_for(lock, duration, [&] { return w->fired; });
}

// ---- TaskTracker ----

bool TaskTracker::spawn(std::function<void(RunControl&)> body) {
  auto control = std::make_shared<RunControl>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    controls_.push_back(control);
  }
  std::thread([self = shared_from_this(), control, body = std::move(body)] {
    {
      // An abandoned run's database requests give up at once: nothing it writes then counts.
      docdb::kv::ScopedCallLimits limits(control->stop_token());
      body(*control);
    }
    std::lock_guard lock(self->mutex_);
    std::erase(self->controls_, control);
    self->ended_.notify_all();
  }).detach();
  return true;
}

void TaskTracker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool TaskTracker::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [&] { return closed_ && controls_.empty(); });
}

void TaskTracker::abandon_all() {
  std::lock_guard lock(mutex_);
  for (const auto& c : controls_) c->abandon();
}

std::size_t TaskTracker::live() const {
  std::lock_guard lock(mutex_);
  return controls_.size();
}

// ---- options ----

SchedulerOptions SchedulerOptions::from_config(const kelv::runtime_conf::TrackedRuntimeConfig& config) {
  const auto& s = config.server;
  SchedulerOptions o;
  o.verbose = config.verbose.value;
  o.region = s.region.value;
  o.target_wasi_version = s.target_wasi_version.value;
  o.node_id = s.node_id.value.to_string();
  o.max_active_cronjobs = s.max_active_cronjobs.value;
  o.max_active_long_running = s.max_active_long_running.value;
  o.max_active_jobs = s.max_active_jobs.value;
  o.load_every = std::chrono::seconds(s.load_background_work_every_x_second.value);
  o.clean_up_every = std::chrono::seconds(s.clean_up_background_work_every_x_second.value);
  return o;
}

// ---- passes ----

void load_background_work(const std::shared_ptr<ProcessRuntimeContext>& context) {
  // Claims made before this node's record exists would be released by every other node.
  if (context->options.ready && !context->options.ready()) return;
  const auto& stop = context->shutdown;
  // Read before the stages: a write during the pass moves it, and the next pass looks again.
  std::optional<kelv::db::StoreMark> mark;
  if (auto r = kelv::db::app_db_mark(kelv::db::kClaimTables); r && *r) mark = **r;
  cron_stage(context, mark);
  if (stop.cancelled()) return;
  job_stage(context, mark);
  if (stop.cancelled()) return;
  long_running_stage(context, mark);
}

bool clean_up_background_work(std::string_view target_wasi_version, const net::CancelToken& stop) {
  bool whole = true;
  if (auto r = kelv::db::release_stale_cronjobs(target_wasi_version); !r) {
    whole = false;
    if (!stop.cancelled())
      telemetry::error(kTarget, fmt::format("Error during cronjob cleanup. {}", r.error().pretty_debug_form()));
  }
  if (stop.cancelled()) return false;
  if (auto r = kelv::db::release_stale_long_running(target_wasi_version); !r) {
    whole = false;
    if (!stop.cancelled())
      telemetry::error(kTarget, fmt::format("Error during long-running cleanup. {}", r.error().pretty_debug_form()));
  }
  if (stop.cancelled()) return false;
  if (auto r = kelv::db::release_stale_jobs(target_wasi_version); !r) {
    whole = false;
    if (!stop.cancelled())
      telemetry::error(kTarget, fmt::format("Error during trigger-job cleanup. {}", r.error().pretty_debug_form()));
  }
  return whole && !stop.cancelled();
}

// ---- ProcessRuntime ----

std::unique_ptr<ProcessRuntime> ProcessRuntime::start(SchedulerOptions options, ProcessServices services,
                                                      net::CancelToken shutdown) {
  const std::string line = start_line(options);
  if (!options.verbose) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  telemetry::info(kTarget, line);
  auto limits = std::make_shared<ProcessLimits>();
  limits->max_active_cronjobs = options.max_active_cronjobs;
  limits->max_active_long_running = options.max_active_long_running;
  limits->max_active_jobs = options.max_active_jobs;
  auto context = std::make_shared<ProcessRuntimeContext>(
      ProcessRuntimeContext{std::move(limits), std::move(services), std::make_shared<JobQueue>(), std::move(shutdown),
                            std::make_shared<TaskTracker>(), std::move(options)});
  std::unique_ptr<ProcessRuntime> runtime(new ProcessRuntime(context));
  runtime->clean_up_loop_ = std::thread([context] {
    auto& c = *context;
    // A pass waiting on the database is abandoned there when the token fires.
    kelv::db::StopStoreCallsOn stop(c.shutdown);
    // What a release frees (claims of nodes no longer active or gone) only ever follows a commit:
    // with the mark of the tables it reads (the nodes among them) as it was before the last pass
    // that ran whole, nothing is new.
    std::optional<kelv::db::StoreMark> read_at;
    while (!c.shutdown.cancelled()) {
      auto mark = kelv::db::app_db_mark(kelv::db::kReleaseTables);
      const std::optional<kelv::db::StoreMark> now = mark ? *mark : std::nullopt;
      if (!now || now != read_at) {
        if (clean_up_background_work(c.options.target_wasi_version, c.shutdown)) read_at = now;
      }
      if (!sleep_or_cancel(c.shutdown, c.options.clean_up_every)) break;
    }
  });
  runtime->claim_loop_ = std::thread([context] {
    auto& c = *context;
    // Passes start every `load_every`: the sleep is what the pass left of it, so a slow pass (a
    // loaded database) does not make every due tick later by its own length. A pass longer than
    // the interval is followed by the next at once.
    auto next = std::chrono::steady_clock::now();
    kelv::db::StopStoreCallsOn stop(c.shutdown);
    while (!c.shutdown.cancelled()) {
      load_background_work(context);
      next += c.options.load_every;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
      if (!sleep_or_cancel(c.shutdown, next - now)) break;
    }
  });
  return runtime;
}

void ProcessRuntime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  auto& c = *context_;
  c.shutdown.cancel();
  if (c.options.verbose) telemetry::info(kTarget, "Shutdown signal received, starting shutdown of Process-runtime.");
  if (claim_loop_.joinable()) claim_loop_.join();
  if (clean_up_loop_.joinable()) clean_up_loop_.join();
  // Jobs that never started go back to the shared queue at once, when the database takes them
  // soon (they are released by another node otherwise, once this one is no longer active).
  auto to_return = std::move(c.held_jobs);
  if (auto waiting = c.job_queue->drain_all(); waiting) {
    for (const auto& job : *waiting) to_return.push_back(job.id);
  }
  if (!to_return.empty()) {
    docdb::kv::ScopedCallLimits limits(std::stop_token{}, std::chrono::steady_clock::now() + kReturnJobsBound);
    (void)kelv::db::return_jobs(to_return, c.options.node_id);
  }
  c.task_tracker->close();
  if (c.task_tracker->wait_for(c.options.drain)) {
    if (c.options.verbose) telemetry::info(kTarget, "All processes finished successfully.");
    return;
  }
  telemetry::error(kTarget, "Timeout reached! Some processes did not finish in time.");
  // No guest may run while the process exits: the runs still going are interrupted and record
  // nothing; an interrupted guest stops at its next check, so this wait is short.
  c.task_tracker->abandon_all();
  c.task_tracker->wait_for(std::chrono::seconds(30));
}

ProcessRuntime::~ProcessRuntime() { shutdown(); }

}  // namespace kelv::runtime::process_runtime
