/*
 * Carries a claimed cron job, long-running row or job through its run and writes the row back.
 * `run` executes the application through `run_command`, `fill` copies the outcome into a result
 * record for cron jobs and jobs, and `finish` stores it, retrying while the database fails. Each
 * run has its own `HeldRecorder`, whose held records are sent only after `finish` took the row. A
 * failed run is finished like a successful one, while an abandoned run leaves its row untouched.
 * The spawner has already raised the matching running counter; each entry point lowers it as its
 * last step.
 */
#include "kelv-scheduler/runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "kelv-db/trigger_rows.h"
#include "telemetry/log.h"
#include "telemetry/span.h"

namespace kelv::runtime::process_runtime {

namespace {

constexpr std::string_view kTarget = "Process runtime";
constexpr std::string_view kSpanTarget = "Kelv::Process::Runtime";

using kelv::db::FinishOutcome;

std::string record_text(const docdb::RecordId& id) { return docdb::Value(id).render(); }

void fatal(const RunError& error, std::string_view app_id) {
  telemetry::error(kTarget, fmt::format("Fatal error while executing application:\nError: {}", error.full_display()),
                   {{"app_id", app_id}, {"is_fatal", "true"}});
}

// A run's writes to the shared store, its monthly execution counter and its application state,
// wait for its finish: a run whose claim was released meanwhile (this node was paused past its
// keep-alive) runs again elsewhere, and counting it here as well would count one tick twice.
// The meter records are this node's own and pass at once. One per run, used by its thread only.
class HeldRecorder final : public RunRecorder {
 public:
  explicit HeldRecorder(std::shared_ptr<RunRecorder> inner) : inner_(std::move(inner)) {}

  // Reports success because nothing has been sent yet. A real failure shows up in `send_held`,
  // which logs it in place of `run_command`.
  kelv::db::Result<void> send_application_execution(const AppId& app_id, const ApplicationType& type) override {
    execution_.emplace_back(app_id, type);
    return {};
  }
  kelv::db::Result<void> send_execution_stats(const AppId& app_id, bool success, docdb::Datetime started,
                                              u128 load_duration_ns, u128 execution_duration_ns) override {
    stats_.push_back(Stats{app_id, success, started, load_duration_ns, execution_duration_ns});
    return {};
  }
  void record_execution_result(const AppId& app_id, std::string_view node_id, bool success,
                               const ApplicationType& type) override {
    inner_->record_execution_result(app_id, node_id, success, type);
  }
  void record_execution_metrics(const AppId& app_id, std::string_view node_id, std::string_view layer,
                                const ExecutionMetrics& metrics, const ApplicationType& type) override {
    inner_->record_execution_metrics(app_id, node_id, layer, metrics, type);
  }

  // Sends what was held (the finish took the row), each failure logged as the run would have.
  void send_held() {
    for (const auto& [app_id, type] : execution_)
      if (auto sent = inner_->send_application_execution(app_id, type); !sent)
        telemetry::error(kTarget, "RuntimeQuery::ApplicationExecution error: " + sent.error().display());
    for (const auto& s : stats_)
      if (auto sent = inner_->send_execution_stats(s.app_id, s.success, s.started, s.load, s.execution); !sent)
        telemetry::error(
            kTarget, fmt::format("Error when writing execution stats to the database `{}`", sent.error().debug_form()),
            {{"app_id", s.app_id.text()}});
    execution_.clear();
    stats_.clear();
  }

 private:
  struct Stats {
    // Held by value: the `AppId` that `run` parses is gone by the time `finish` sends the stats.
    AppId app_id;
    bool success;
    docdb::Datetime started;
    u128 load;
    u128 execution;
  };
  std::shared_ptr<RunRecorder> inner_;
  std::vector<std::pair<AppId, ApplicationType>> execution_;
  std::vector<Stats> stats_;
};

// Writes the row back; a finish that cannot reach the database is tried again with back-off
// until it succeeds or the shutdown token fires. The run's held records are sent once the
// finish took the row; a finish that found the claim released, or that the shutdown cut short
// (the row stays claimed and runs again elsewhere), drops them.
void finish(ProcessRuntimeContext& c, HeldRecorder& held, std::string_view update_failure, std::string_view row,
            const std::function<kelv::db::Result<FinishOutcome>()>& write) {
  // The wait doubles up to the ceiling: a first delay of 1 s and a ceiling of 5 s give 1, 2, 4, 5,
  // 5 and so on.
  auto delay = c.options.finish_retry_first;
  for (;;) {
    // Called before the shutdown token is looked at, so a run that ends during the shutdown still
    // gets one attempt to write its row. The callback is invoked anew on each attempt.
    auto r = write();
    if (r) {
      if (*r == FinishOutcome::NotClaimed) {
        telemetry::warn(kTarget, fmt::format("The run of {} ended after its claim was released; nothing was written "
                                             "(it runs again elsewhere)",
                                             row));
        return;
      }
      // The row itself was updated, so this counts as finished and the held records are sent all
      // the same.
      if (*r == FinishOutcome::FinishedWithoutHistory)
        telemetry::warn(kTarget, fmt::format("The history of {} could not be written; the row was updated without it",
                                             row));
      held.send_held();
      return;
    }
    // The closing backtick here pairs with the one that ends each caller's `update_failure` text.
    telemetry::error(kTarget, fmt::format("{}{}`", update_failure, r.error().display()));
    // False means the token fired during the wait; the held records are then never sent.
    if (!sleep_or_cancel(c.shutdown, delay)) return;
    delay = std::min(delay * 2, c.options.finish_retry_ceiling);
  }
}

// Runs the application with `held` as its recorder; nullopt when the run failed (already logged
// as fatal) or was abandoned (`abandoned` set).
std::optional<CommandResult> run(ProcessRuntimeContext& c, const std::string& app_id_text, const ApplicationType& type,
                                 RunControl& control, const std::shared_ptr<HeldRecorder>& held, bool& abandoned) {
  // An identifier that does not parse is a failed run, not an abandoned one: `abandoned` stays
  // false, so the caller still finishes the row and it does not stay claimed.
  auto app_id = AppId::from_text(app_id_text);
  if (!app_id) {
    fatal(RunError(RunErrorCode::InvalidAppId, fmt::format("The application identifier `{}` is not valid", app_id_text)),
          app_id_text);
    return std::nullopt;
  }
  // A copy, because the context is shared with other runs: setting the recorder on `c.runtime`
  // itself would redirect theirs as well.
  ProcessServices services = c.runtime;
  services.recorder = held;
  auto outcome = run_command(*app_id, c.options.node_id, services, type, control);
  if (outcome) return *outcome;
  // Not logged as fatal: the shutdown ended this run, and the flag tells the caller to skip
  // `finish`.
  if (outcome.error().code() == RunErrorCode::Abandoned) {
    abandoned = true;
    return std::nullopt;
  }
  fatal(outcome.error(), app_id_text);
  return std::nullopt;
}

// Serves both `JobResult` and `CronjobResult`. Without an outcome only the node and the two times
// are set, and the other fields keep the values `R` was constructed with. A timed-out run does
// have an outcome, so its exit code and usage are stored.
template <class R>
void fill(R& r, const std::string& node_id, docdb::Datetime executed, docdb::Datetime finished,
          const std::optional<CommandResult>& outcome) {
  r.node_id = node_id;
  r.executed = executed;
  r.finished = finished;
  if (outcome) {
    r.exit_code = outcome->exit_code;
    r.fuel_usage = outcome->fuel_usage;
    r.memory_usage = outcome->memory_usage;
    r.load_duration = static_cast<std::uint64_t>(outcome->load_duration_ns);
    r.execution_duration = static_cast<std::uint64_t>(outcome->execution_duration_ns);
    r.request_id = outcome->request_id;
    r.success = outcome->exit_code == 0;
  }
}

// One job of the job loop; false when it was abandoned at shutdown.
bool run_one_job(ProcessRuntimeContext& c, const kelv::db::Job& job, RunControl& control) {
  telemetry::Span span(telemetry::Level::Info, kSpanTarget, "job",
                       {{"job", fmt::format("Job {{ app_id: {:?}, id: {}, timeout: {} }}", job.app_id,
                                            record_text(job.id), job.timeout)},
                        {"node_id", c.options.node_id},
                        {"app_id", job.app_id},
                        {"job_id", record_text(job.id)}});
  auto entered = span.enter();
  const auto executed = kelv::db::now_utc();
  // A negative timeout would become a huge number when cast to unsigned. Clamped first, -5 turns
  // into 0, which `time_limit` reads as no limit.
  const auto type = ApplicationType::job(job.arguments, static_cast<std::uint64_t>(std::max<std::int64_t>(job.timeout, 0)));
  bool abandoned = false;
  auto held = std::make_shared<HeldRecorder>(c.runtime.recorder);
  auto outcome = run(c, job.app_id, type, control, held, abandoned);
  if (abandoned) return false;
  kelv::db::JobResult result;
  fill(result, c.options.node_id, executed, kelv::db::now_utc(), outcome);
  result.triggered_by = job.triggered_by;
  // The lambda captures locals by reference, which works because `finish` calls it on this thread
  // and returns before they go. The result is built once, so retries write the same finish time.
  finish(c, *held, "Failed to update job status. Error: `", record_text(job.id),
         [&] { return kelv::db::finish_claimed_job(job, result, c.options.node_id); });
  return true;
}

}  // namespace

// The inner block ends the span and releases the recorder before the counter drops. An abandoned
// run skips `finish` but still reaches the decrement.
void run_cronjob(ProcessRuntimeContext& c, kelv::db::Cronjob cron, RunControl& control) {
  {
    telemetry::Span span(telemetry::Level::Info, kSpanTarget, "cronjob",
                         {{"cronjob", fmt::format("Cronjob {{ app_id: {:?}, id: {}, timeout: {}, schedule: {:?} }}",
                                                  cron.app_id, record_text(cron.id), cron.timeout, cron.schedule)},
                          {"node_id", c.options.node_id},
                          {"app_id", cron.app_id},
                          {"cronjob_id", record_text(cron.id)},
                          {"execution", kelv::db::rfc3339(cron.next_execution)}});
    auto entered = span.enter();
    const auto executed = kelv::db::now_utc();
    const auto type = ApplicationType::cronjob(static_cast<std::uint64_t>(std::max<std::int64_t>(cron.timeout, 0)));
    bool abandoned = false;
    auto held = std::make_shared<HeldRecorder>(c.runtime.recorder);
    auto outcome = run(c, cron.app_id, type, control, held, abandoned);
    if (!abandoned) {
      kelv::db::CronjobResult result;
      fill(result, c.options.node_id, executed, kelv::db::now_utc(), outcome);
      finish(c, *held, "Failed to update cronjob status. Error: `", record_text(cron.id), [&] {
        // The last argument is evaluated on every attempt: after a long database outage the call
        // gets the current time, while `result` keeps the time the run ended.
        return kelv::db::finish_claimed_cronjob(cron, result, c.options.node_id, kelv::db::now_utc());
      });
    }
  }
  // Lowered after `finish` has returned, retries included. A run still trying to write its row
  // keeps its slot, and `cron_stage` does not claim another cron job in its place.
  c.limits->running_cronjobs.fetch_sub(1);
}

// The outcome is discarded: no result record is written for a long-running row, and finishing it
// only releases the claim. A failed run, already logged by `run`, releases it in the same way.
void run_long_running(ProcessRuntimeContext& c, kelv::db::LongRunning row, RunControl& control) {
  {
    telemetry::Span span(telemetry::Level::Info, kSpanTarget, "long_running",
                         {{"job", fmt::format("LongRunning {{ app_id: {:?}, id: {} }}", row.app_id, record_text(row.id))},
                          {"node_id", c.options.node_id},
                          {"app_id", row.app_id}});
    auto entered = span.enter();
    bool abandoned = false;
    auto held = std::make_shared<HeldRecorder>(c.runtime.recorder);
    (void)run(c, row.app_id, ApplicationType::long_running(), control, held, abandoned);
    if (!abandoned)
      finish(c, *held, "Failed to update long-running job status. Error: `", record_text(row.id),
             [&] { return kelv::db::release_claimed_long_running(row.id, c.options.node_id); });
  }
  c.limits->running_long_running.fetch_sub(1);
}

// One thread works through several jobs and holds a single slot of `running_jobs` throughout. With
// a limit of 4 and four threads busy, a thread whose job ends takes the next startable one itself,
// without waiting for the next claim pass.
void run_job(ProcessRuntimeContext& c, kelv::db::Job job, RunControl& control) {
  for (;;) {
    const bool completed = run_one_job(c, job, control);
    // Done for an abandoned job too, and before the queue is asked for another, so the queue knows
    // this application's job has ended. It must also come before `job` is overwritten below.
    if (auto marked = c.job_queue->mark_finished(job.app_id); !marked)
      telemetry::error(kTarget, fmt::format("Failure to mark job as finished. Error `{}`", marked.error().display()));
    // No new job starts after the shutdown began. Those still queued stay there for
    // `ProcessRuntime::shutdown` to drain and hand back.
    if (!completed || c.shutdown.cancelled()) break;
    auto next = c.job_queue->next_startable();
    if (!next) break;
    job = std::move(*next);
  }
  // Reached from every break of the loop, so the slot is given back once per thread, not once per
  // job.
  c.limits->running_jobs.fetch_sub(1);
}

}  // namespace kelv::runtime::process_runtime
