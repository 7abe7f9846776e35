// Handing claimed trigger rows back, and the cron schedules that decide their next run.
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "kelv-db/app_db.h"
#include "kelv-db/db.h"
#include "telemetry/log.h"

namespace kelv::db {

// ---- cron schedules ----

std::optional<docdb::Datetime> next_execution_after(const cron::Schedule& schedule, docdb::Datetime after) {
  using namespace std::chrono;
  // Returns the schedule's next run after the given time, or nothing when the schedule has none or
  // the run cannot be stored.
  auto next = schedule.next_after(sys_time<nanoseconds>{nanoseconds{after.nanos}});
  // A datetime holds nanoseconds in 64 bits: a run beyond the year 2262 cannot be stored.
  constexpr std::int64_t kLastStorableSecond = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // The limit works out at 9223372036 seconds. That many seconds still fit in 64 bits as
  // nanoseconds, while one more would overflow in the conversion below, so the check has to come
  // first.
  if (!next || next->time_since_epoch().count() > kLastStorableSecond) return std::nullopt;
  return docdb::Datetime{duration_cast<nanoseconds>(next->time_since_epoch()).count()};
}

// ---- bookkeeping ----

namespace {

// Runs the statements as one transaction, so a row and its history change together or not at all.
// There are three outcomes: an error when no database is open or the request could not run, false
// when a statement failed, and true when everything succeeded.
Result<bool> run_bookkeeping(const std::string& statements, const docdb::Params& params) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  // The statement texts are chained: the last one needs its separator before COMMIT.
  std::string text = "BEGIN;\n" + statements;
  if (!statements.ends_with(';')) text += ';';
  text += "\nCOMMIT;";
  auto response = db->query(text, params);
  if (!response) return std::unexpected(Error::engine(ErrorCode::QueryFailed, response.error()));
  // The statement's own error is dropped here; callers learn only that the transaction failed and
  // log or react themselves.
  return response->check().has_value();
}

// Adds the parameters that the job and cron job history rows have in common. The names must match
// the placeholders in both statement texts; triggered_by is left to the callers because its source
// differs.
void result_params(docdb::Params& p, const std::string& node_id, docdb::Datetime executed, docdb::Datetime finished,
                   std::int32_t exit_code, std::uint64_t fuel, std::uint64_t memory, std::uint64_t load,
                   std::uint64_t execution, std::uint64_t request_id, bool success) {
  p.emplace_back("node_id", docdb::Value(node_id));
  p.emplace_back("executed", docdb::Value(executed));
  p.emplace_back("finished", docdb::Value(finished));
  p.emplace_back("exit_code", docdb::Value(static_cast<std::int64_t>(exit_code)));
  p.emplace_back("fuel_usage", docdb::bind_u64(fuel));
  p.emplace_back("memory_usage", docdb::bind_u64(memory));
  p.emplace_back("load_duration", docdb::bind_u64(load));
  p.emplace_back("execution_duration", docdb::bind_u64(execution));
  p.emplace_back("request_id", docdb::bind_u64(request_id));
  p.emplace_back("success", docdb::Value(success));
}

constexpr std::string_view kRelease =
    "UPDATE $long_running_id SET claimed_at = None, claimed_by = None, status = 'Pending';";

}  // namespace

Result<bool> release_long_running(const docdb::RecordId& long_running_id) {
  auto r = run_bookkeeping(std::string(kRelease), {{"long_running_id", docdb::Value(long_running_id)}});
  // Only a failed statement is logged here. A request that could not run goes back to the caller
  // as an error.
  if (r && !*r)
    telemetry::error("kelv_db::app_db::app::long_running",
                     fmt::format("Failed to release the long-running row {}", docdb::Value(long_running_id).render()));
  return r;
}

Result<bool> finish_job(const docdb::RecordId& job_id, const JobResult& result) {
  docdb::Params p{{"job_id", docdb::Value(job_id)}};
  result_params(p, result.node_id, result.executed, result.finished, result.exit_code, result.fuel_usage,
                result.memory_usage, result.load_duration, result.execution_duration, result.request_id,
                result.success);
  p.emplace_back("triggered_by", docdb::Value(result.triggered_by));
  // The id of the created history row is kept in a variable so that RELATE can link the job to it.
  // The key is made of job, node and request, so recording the same run twice fails on CREATE and
  // rolls the status change back as well, giving false.
  return run_bookkeeping(
      "UPDATE $job_id SET status = 'Finished'; LET $_batch_job_history_id = (CREATE "
      "job_history:[$job_id,$node_id,$request_id] CONTENT { node_id: $node_id, executed: <datetime>$executed, "
      "finished: "
      "<datetime>$finished, success: $success, request_id: $request_id, exit_code: $exit_code, fuel_usage: "
      "$fuel_usage, "
      "memory_usage: $memory_usage, load_duration: $load_duration, execution_duration: $execution_duration, "
      "triggered_by: $triggered_by }).id; RELATE $job_id->job_has_history->$_batch_job_history_id",
      p);
}

// Works out the next run before touching the database, so a schedule that does not parse or has no
// further run is an error that leaves the row and its claim unchanged.
Result<bool> finish_cronjob_at(const Cronjob& cronjob, const CronjobResult& result, docdb::Datetime now) {
  auto schedule = cron::Schedule::parse(cronjob.schedule);
  if (!schedule)
    return std::unexpected(Error::engine(
        ErrorCode::QueryFailed,
        docdb::DbError(docdb::DbErrorCode::InvalidArgument,
                       fmt::format("The schedule `{}` does not parse: {}", cronjob.schedule, schedule.error().display()))));
  // The next run is counted from now and not from the planned time, so ticks missed meanwhile are
  // skipped: a job planned every minute for 12:00 and finished at 12:05:30 is next due at 12:06.
  auto next = next_execution_after(*schedule, now);
  if (!next)
    return std::unexpected(
        Error::engine(ErrorCode::QueryFailed,
                      docdb::DbError(docdb::DbErrorCode::InvalidArgument,
                                     fmt::format("The schedule `{}` has no next execution time", cronjob.schedule))));
  // The planned time of this run becomes part of the history key, so each tick of a cron job can
  // have one history row.
  docdb::Params p{{"cronjob_id", docdb::Value(cronjob.id)},
                  {"previous_execution", docdb::Value(cronjob.next_execution)},
                  {"next_execution", docdb::Value(*next)},
                  {"triggered_by", docdb::Value("Schedule")}};
  result_params(p, result.node_id, result.executed, result.finished, result.exit_code, result.fuel_usage,
                result.memory_usage, result.load_duration, result.execution_duration, result.request_id,
                result.success);
  auto r = run_bookkeeping(
      "UPDATE $cronjob_id SET claimed_at = None, claimed_by = None, next_execution = <datetime>$next_execution, status "
      "= 'Pending'; LET $_cronjob_history_id = (CREATE cronjob_history:[$cronjob_id,<datetime>$previous_execution] "
      "CONTENT { node_id: $node_id, executed: <datetime>$executed, finished: <datetime>$finished, success: $success, "
      "request_id: $request_id, exit_code: $exit_code, fuel_usage: $fuel_usage, memory_usage: $memory_usage, "
      "load_duration: $load_duration, execution_duration: $execution_duration, triggered_by: $triggered_by }).id; "
      "RELATE $cronjob_id->cronjob_has_history->$_cronjob_history_id",
      p);
  if (r && !*r) {
    // The claim must not outlive a failed finish, or the row would never run again.
    telemetry::error(
        "kelv_db::app_db::app::cronjob",
        fmt::format("Failed to finish the cron job run {}; releasing its claim", docdb::Value(cronjob.id).render()));
    // This runs outside the rolled-back transaction and leaves next_execution as it was, so the
    // row is pending again for the same tick. Its own result is ignored, and the caller still
    // receives false for the failed finish.
    auto db = get_db();
    if (db)
      (void)db->query("UPDATE $cronjob_id SET claimed_at = None, claimed_by = None, status = 'Pending';",
                      {{"cronjob_id", docdb::Value(cronjob.id)}});
  }
  return r;
}

// Supplies the current time; finish_cronjob_at takes it as an argument so that the next run can be
// computed for a chosen moment.
Result<bool> finish_cronjob(const Cronjob& cronjob, const CronjobResult& result) {
  return finish_cronjob_at(cronjob, result, now_utc());
}

}  // namespace kelv::db
