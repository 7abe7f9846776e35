// Claims, finishes and releases of cron jobs, jobs and long-running rows (see trigger_rows.h).
#include "kelv-db/trigger_rows.h"

#include <fmt/format.h>

#include <thread>

#include "cron/schedule.h"
#include "kelv-db/db.h"

namespace kelv::db {

namespace {

// Picks the rows with the oldest due time first, up to $max_jobs. $due_job holds the values read
// before the UPDATE, so a returned row carries the next_execution that made it due;
// finish_claimed_cronjob needs that value for its history key. When nothing is due, the UPDATE is
// skipped and $due_job is an empty list.
constexpr std::string_view kClaimCronjobs =
    "LET $due_job = (  SELECT  id,  belongs_to.app_id as app_id,  schedule,  timeout,  next_execution  FROM  cronjob  "
    "WHERE  belongs_to.active  AND belongs_to.is_deleted = false  AND belongs_to.is_suspended = false  AND "
    "belongs_to.region = $region  AND next_execution <= time::now()  AND status = 'Pending'  AND "
    "belongs_to.target_wasi_version = $runtime_wasi_version  ORDER BY next_execution ASC LIMIT $max_jobs  );  IF "
    "count($due_job) > 0 {  UPDATE $due_job SET  status = 'Claimed',  claimed_by = type::thing('node',$node_id),  "
    "claimed_at = time::now()  };";

// The rows kClaimCronjobs looks at, but due or not: the earliest one's next execution.
constexpr std::string_view kNextCronjobDue =
    "SELECT VALUE next_execution FROM cronjob WHERE belongs_to.active AND belongs_to.is_deleted = false AND "
    "belongs_to.is_suspended = false AND belongs_to.region = $region AND status = 'Pending' AND "
    "belongs_to.target_wasi_version = $runtime_wasi_version ORDER BY next_execution ASC LIMIT 1;";

// There is no due time here: any Pending row of a running application qualifies, and the one
// updated longest ago comes first.
constexpr std::string_view kClaimLongRunning =
    "LET $due_job = (  SELECT  id,  belongs_to.app_id as app_id,  domain,  time.updated as modified  FROM  long_running "
    " WHERE  belongs_to.active  AND belongs_to.is_deleted = false  AND belongs_to.is_suspended = false  AND "
    "belongs_to.region = $region  AND status = 'Pending'  AND belongs_to.target_wasi_version = $runtime_wasi_version  "
    "ORDER BY time.updated ASC LIMIT $max_jobs  );  IF count($due_job) > 0 {  UPDATE $due_job SET  status = 'Claimed', "
    " claimed_by = type::thing('node',$node_id),  claimed_at = time::now()  };";

// Only rows this node still holds go back: a row another node took over after a release pass
// must keep that node's claim.
constexpr std::string_view kReturnJobs =
    "UPDATE  job  SET  status = 'Queued',  claimed_by = NONE,  claimed_at = NONE  WHERE id IN $ids_to_return  AND "
    "status = 'Claimed'  AND claimed_by = type::thing('node', $node_id);";

// The applications are grouped by the projected name: the engine groups by output fields, and
// grouping by the source path would put every row into one group (one application starved).
constexpr std::string_view kFairSelection =
    "LET $active_apps = (  SELECT  belongs_to.app_id as app_id  FROM  job  WHERE  status = 'Queued'  AND "
    "belongs_to.region = $region  AND belongs_to.target_wasi_version = $runtime_wasi_version  AND belongs_to.active = "
    "true  AND belongs_to.is_deleted = false  AND belongs_to.is_suspended = false  GROUP BY app_id  );\n"
    "LET $fair_jobs_grouped = (  SELECT  (  SELECT id, time.created  FROM  job  WHERE  belongs_to.app_id = "
    "$parent.app_id  AND status = 'Queued'  ORDER BY time.created ASC  LIMIT $max_jobs_per_app_id  ).id as job_ids  "
    "FROM $active_apps  );\n"
    "SELECT VALUE id  FROM array::flatten($fair_jobs_grouped.job_ids)  ORDER BY rand()  LIMIT $max_jobs_limit;";

// The ids come from an earlier, separate request, so the status is tested again: a row another
// node claimed in between is no longer Queued and is passed over. Fewer jobs than ids may
// therefore come back, and only the returned ones belong to this node.
constexpr std::string_view kClaimJobs =
    "UPDATE job SET  status = 'Claimed',  claimed_by = type::thing('node', $node_id),  claimed_at = time::now()  WHERE "
    "id IN $ids AND status = 'Queued'  RETURN id, belongs_to.app_id AS app_id, arguments, triggered_by, timeout, "
    "time.created as created, allow_parallel;";

// Starts with blanks because release_stale appends it directly to the SET clause. Rows whose
// claiming node still has the status $node_status are left alone, as are rows for another WASI
// version.
constexpr std::string_view kReleaseWhere =
    "  WHERE  status = $status  AND (claimed_by.status == Null OR claimed_by.status != $node_status)  AND "
    "belongs_to.target_wasi_version = $runtime_wasi_version;";

Error query_failed(docdb::DbError e) { return Error::engine(ErrorCode::QueryFailed, std::move(e)); }

// Runs a request and fails when it, or any of its statements, failed.
Result<docdb::Response> run_checked(std::string_view text, const docdb::Params& params) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto response = db->query(text, params);
  if (!response) return std::unexpected(query_failed(response.error()));
  if (auto c = response->check(); !c) return std::unexpected(query_failed(c.error()));
  return std::move(*response);
}

// All or nothing: the first value the reader rejects fails the call, and the rows decoded before
// it are dropped. An empty list gives an empty vector, not an error.
template <class T>
Result<std::vector<T>> read_rows(docdb::Response& response, std::size_t index,
                                 ReadResult<T> (*reader)(const docdb::Value&)) {
  auto list = response.take_list(index);
  if (!list) return std::unexpected(query_failed(list.error()));
  std::vector<T> rows;
  rows.reserve(list->size());
  for (const auto& v : *list) {
    auto row = reader(v);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// The names must match the `$` names in kClaimCronjobs and kClaimLongRunning, which share this one
// set.
docdb::Params claim_params(std::string_view region, std::string_view node_id, std::uint64_t max_jobs,
                           std::string_view runtime_wasi_version) {
  return {{"region", docdb::Value(region)},
          {"node_id", docdb::Value(node_id)},
          {"max_jobs", docdb::bind_u64(max_jobs)},
          {"runtime_wasi_version", docdb::Value(runtime_wasi_version)}};
}

// BEGIN; <claim>; COMMIT; RETURN $due_job; — the rows are read only when every result of the
// transaction succeeded (see trigger_rows.h).
template <class T>
Result<std::vector<T>> claim_rows(std::string_view claim, docdb::Params params,
                                  ReadResult<T> (*reader)(const docdb::Value&)) {
  const std::string text = fmt::format("BEGIN;\n{}\nCOMMIT;\nRETURN $due_job;", claim);
  auto response = run_checked(text, params);
  if (!response) return std::unexpected(response.error());
  // The RETURN is the last statement, so its rows are found from the end, however many statements
  // the claim text holds.
  return read_rows(*response, response->size() - 1, reader);
}

docdb::Value id_list(const std::vector<docdb::RecordId>& ids) {
  docdb::Array a;
  a.reserve(ids.size());
  for (const auto& id : ids) a.emplace_back(id);
  return docdb::Value(std::move(a));
}

// Binds what kHistoryContent needs except triggered_by, which the callers add: a fixed word for
// cron jobs, the result's own value for jobs. node_id serves twice, in the history and in the
// claim guard of guarded_finish, so it is needed even when no history is written.
void result_params(docdb::Params& p, std::string_view node_id, docdb::Datetime executed, docdb::Datetime finished,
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

// Handed to fmt::format as an argument, not as the format string, so its braces stay single while
// those in guarded_finish are doubled.
constexpr std::string_view kHistoryContent =
    "CONTENT {  node_id: $node_id,  executed: <datetime>$executed,  finished: <datetime>$finished,  success: $success, "
    " request_id: $request_id,  exit_code: $exit_code,  fuel_usage: $fuel_usage,  memory_usage: $memory_usage,  "
    "load_duration: $load_duration,  execution_duration: $execution_duration,  triggered_by: $triggered_by  }";

// The row's update, guarded by this node's claim, its history when the update took the row, and
// the number of rows taken as the last result. `with_history` false leaves the history out.
std::string guarded_finish(std::string_view row_param, std::string_view set, std::string_view history_key,
                           std::string_view history, std::string_view relation, bool with_history) {
  // $_taken holds the row only if this node still has the claim; otherwise it is empty and nothing
  // is written. For a job the history part reads `CREATE
  // job_history:[$job_id,$node_id,$request_id] CONTENT ...` followed by `RELATE
  // $job_id->job_has_history->$_history_id`. Everything runs in one transaction, so a refused
  // history also undoes the row's update. The names and the key go into the text as they are; only
  // values travel as parameters.
  std::string text = fmt::format(
      "BEGIN;\nLET $_taken = (UPDATE ${} SET {} WHERE status = 'Claimed' AND claimed_by = type::thing('node', "
      "$node_id) RETURN id);\n",
      row_param, set);
  // Without the history, the key, table and relation are not used, which is why
  // release_claimed_long_running may pass them empty.
  if (with_history)
    text += fmt::format(
        "IF count($_taken) > 0 {{ LET $_history_id = (CREATE {}:{} {}).id; RELATE ${}->{}->$_history_id; }};\n", history,
        history_key, kHistoryContent, row_param, relation);
  // send_guarded reads the last result as this count, so no statement that yields a result of its
  // own may be added behind it.
  text += "RETURN count($_taken);\nCOMMIT;";
  return text;
}

// Sends a guarded finish; nullopt when the transaction was cancelled by a failed statement.
Result<std::optional<bool>> send_guarded(const std::string& text, const docdb::Params& params) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto response = db->query(text, params);
  if (!response) return std::unexpected(query_failed(response.error()));
  if (auto c = response->check(); !c) {
    // A lost commit is a failure to reach agreement, not a refused history: try again later.
    if (c.error().code() == docdb::DbErrorCode::Conflict) return std::unexpected(query_failed(c.error()));
    return std::optional<bool>();
  }
  auto taken = response->take(response->size() - 1);
  if (!taken) return std::unexpected(query_failed(taken.error()));
  const auto* n = taken->as_int();
  // False means that the guard matched no row: the claim was gone, or the row already had another
  // status. A last result that is not an integer counts as false too.
  return std::optional<bool>(n && *n > 0);
}

// The second text is sent only after the first was cancelled as a whole, so the row cannot be
// finished twice. If the CREATE is refused, for example, the first try yields nullopt, the second
// updates the row alone, and the outcome is FinishedWithoutHistory. An error or a lost claim in
// the first try ends the call at once, since leaving out the history would not help there.
Result<FinishOutcome> finish_with_fallback(const std::string& with_history, const std::string& without_history,
                                           const docdb::Params& params) {
  auto first = send_guarded(with_history, params);
  if (!first) return std::unexpected(first.error());
  if (*first) return **first ? FinishOutcome::Finished : FinishOutcome::NotClaimed;
  auto second = send_guarded(without_history, params);
  if (!second) return std::unexpected(second.error());
  if (!*second)
    return std::unexpected(query_failed(
        docdb::DbError(docdb::DbErrorCode::Statement, "The row could not be updated without its history either")));
  return **second ? FinishOutcome::FinishedWithoutHistory : FinishOutcome::NotClaimed;
}

// The table and the target status are written into the text rather than bound, so they must be
// fixed words, as in the three callers at the end. For jobs the text becomes `UPDATE job SET ...
// status = 'Queued' WHERE ...`.
Result<void> release_stale(std::string_view table, std::string_view back_to, std::string_view runtime_wasi_version) {
  const std::string text = fmt::format(
      "BEGIN;\nUPDATE  {}  SET  claimed_at = None,  claimed_by = None,  status = '{}'{}\nCOMMIT;", table, back_to,
      kReleaseWhere);
  auto r = run_checked(text, {{"status", docdb::Value("Claimed")},
                              {"node_status", docdb::Value("Active")},
                              {"runtime_wasi_version", docdb::Value(runtime_wasi_version)}});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Names the same record as `type::thing('node', $node_id)` in the query texts.
docdb::RecordId node_record_id(std::string_view node_id) { return docdb::RecordId{"node", std::string(node_id)}; }

Result<std::vector<Cronjob>> claim_due_cronjobs(std::string_view region, std::string_view node_id,
                                                std::uint64_t max_jobs, std::string_view runtime_wasi_version) {
  // A limit of zero answers without a request to the store.
  if (max_jobs == 0) return std::vector<Cronjob>{};
  return claim_rows(kClaimCronjobs, claim_params(region, node_id, max_jobs, runtime_wasi_version), read_cronjob);
}

// The time may lie in the past, when a row is due but not yet claimed. An empty optional means
// that no Pending row qualifies at all.
Result<std::optional<docdb::Datetime>> next_cronjob_due(std::string_view region, std::string_view runtime_wasi_version) {
  auto response = run_checked(kNextCronjobDue, {{"region", docdb::Value(region)},
                                                {"runtime_wasi_version", docdb::Value(runtime_wasi_version)}});
  if (!response) return std::unexpected(response.error());
  auto list = response->take_list(0);
  if (!list) return std::unexpected(query_failed(list.error()));
  if (list->empty()) return std::optional<docdb::Datetime>{};
  const auto* at = list->front().as_datetime();
  // A value of another type is reported as an error, so that it cannot pass for "nothing
  // scheduled".
  if (at == nullptr)
    return std::unexpected(query_failed(docdb::DbError(docdb::DbErrorCode::Decode, "next_execution is not a datetime")));
  return std::optional<docdb::Datetime>(*at);
}

Result<std::vector<LongRunning>> claim_due_long_running(std::string_view region, std::string_view node_id,
                                                        std::uint64_t max_jobs, std::string_view runtime_wasi_version) {
  if (max_jobs == 0) return std::vector<LongRunning>{};
  return claim_rows(kClaimLongRunning, claim_params(region, node_id, max_jobs, runtime_wasi_version),
                    read_long_running);
}

bool is_claim_conflict(const Error& error) { return lost_to_a_concurrent_commit(error); }

// The second test searches the error's debug text for `closed`, so a change in that wording
// changes what retry_job_claim repeats.
bool is_retryable_claim_error(const Error& error) {
  return is_claim_conflict(error) || error.debug_form().find("closed") != std::string::npos;
}

// May be repeated with the same ids: rows that are no longer Claimed by this node do not match and
// stay as they are. An empty list succeeds without a request.
Result<void> return_jobs(const std::vector<docdb::RecordId>& ids, std::string_view node_id) {
  if (ids.empty()) return {};
  auto r = run_checked(kReturnJobs, {{"ids_to_return", id_list(ids)}, {"node_id", docdb::Value(node_id)}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// `held` carries state from one call to the next. It lists rows this node may have claimed without
// knowing it, and each attempt hands them back before it selects anything new. After a failed call
// it can still hold ids, so the caller must pass the same vector again or return those rows
// itself.
Result<std::vector<Job>> claim_jobs(std::string_view region, std::string_view node_id,
                                    std::string_view runtime_wasi_version, std::vector<docdb::RecordId>& held,
                                    const JobClaimSettings& settings) {
  auto one_try = [&]() -> Result<std::vector<Job>> {
    // Rows still held go back first: a claim that ran after a failed hand-back would leave them
    // claimed by a live node that no longer queues them, and no release pass frees those.
    if (auto back = return_jobs(held, node_id); !back) return std::unexpected(back.error());
    // Reached only after a successful hand-back; if that failed, the ids stay for the next
    // attempt.
    held.clear();
    // The first limit applies to each application, the second to the whole draw. With 2 per
    // application and 3 in all, applications with 10, 1 and 5 queued jobs offer 2 + 1 + 2 = 5
    // candidates, of which 3 are drawn at random. Nothing is claimed yet, so an error up to here
    // leaves `held` empty.
    auto selection = run_checked(kFairSelection, {{"region", docdb::Value(region)},
                                                  {"runtime_wasi_version", docdb::Value(runtime_wasi_version)},
                                                  {"max_jobs_per_app_id", docdb::bind_u64(settings.max_jobs_per_app_id)},
                                                  {"max_jobs_limit", docdb::bind_u64(settings.max_jobs_limit)}});
    if (!selection) return std::unexpected(selection.error());
    auto ids = selection->take_list(selection->size() - 1);
    if (!ids) return std::unexpected(query_failed(ids.error()));
    if (ids->empty()) return std::vector<Job>{};
    // The selected ids are kept in a list of their own because a failed claim needs them again
    // below.
    docdb::Array selected(ids->begin(), ids->end());
    auto claimed = run_checked(kClaimJobs, {{"ids", docdb::Value(selected)}, {"node_id", docdb::Value(node_id)}});
    // A job that cannot be decoded fails the claim as well, although the rows are already marked,
    // so that case also takes the path through `held`.
    auto jobs = claimed ? read_rows(*claimed, claimed->size() - 1, read_job)
                        : Result<std::vector<Job>>(std::unexpected(claimed.error()));
    if (!jobs) {
      // The claim's commit may have landed without its answer: whatever it took is this node's
      // and must go back, and the guarded hand-back touches only those of the selected rows.
      for (const auto& v : selected)
        if (const auto* id = v.as_record()) held.push_back(*id);
    }
    return jobs;
  };
  return retry_job_claim(one_try, settings);
}

// Makes at most max_retries + 1 attempts and returns the last result, good or bad. Errors that
// is_retryable_claim_error does not accept end the loop at once.
Result<std::vector<Job>> retry_job_claim(const std::function<Result<std::vector<Job>>()>& attempt,
                                         const JobClaimSettings& settings) {
  for (int retry = 0;; ++retry) {
    auto r = attempt();
    if (r || retry >= settings.max_retries || !is_retryable_claim_error(r.error())) return r;
    // The wait grows by one step each time: with a step of 50 ms and 3 retries it is 50, 100 and
    // 150 ms.
    const auto delay = settings.retry_step * (retry + 1);
    // A sleep function in the settings takes the place of the real wait.
    if (settings.sleep)
      settings.sleep(delay);
    else
      std::this_thread::sleep_for(delay);
  }
}

// The schedule is parsed and the next time found before anything is sent, because the update needs
// that time. If either fails, the call returns an error and the row stays claimed by this node.
Result<FinishOutcome> finish_claimed_cronjob(const Cronjob& cronjob, const CronjobResult& result,
                                             std::string_view node_id, docdb::Datetime now) {
  auto schedule = cron::Schedule::parse(cronjob.schedule);
  if (!schedule)
    return std::unexpected(query_failed(docdb::DbError(
        docdb::DbErrorCode::InvalidArgument,
        fmt::format("The schedule `{}` does not parse: {}", cronjob.schedule, schedule.error().display()))));
  // Counted from `now`, not from the run just finished: an hourly job that was due at 10:00 and
  // ends at 12:30 goes on at 13:00, without making up for the runs in between.
  auto next = next_execution_after(*schedule, now);
  if (!next)
    return std::unexpected(query_failed(docdb::DbError(
        docdb::DbErrorCode::InvalidArgument, fmt::format("The schedule `{}` has no next execution time", cronjob.schedule))));
  // previous_execution is the due time from the claim. It enters the history key, while
  // next_execution replaces it in the row.
  docdb::Params p{{"cronjob_id", docdb::Value(cronjob.id)},
                  {"previous_execution", docdb::Value(cronjob.next_execution)},
                  {"next_execution", docdb::Value(*next)},
                  {"triggered_by", docdb::Value("Schedule")}};
  result_params(p, node_id, result.executed, result.finished, result.exit_code, result.fuel_usage, result.memory_usage,
                result.load_duration, result.execution_duration, result.request_id, result.success);
  constexpr std::string_view kSet =
      "claimed_at = None,  claimed_by = None,  next_execution = <datetime>$next_execution,  status = 'Pending'";
  // The cron job and its due time form the record id, so one due time has at most one history
  // record.
  const std::string key = "[$cronjob_id,<datetime>$previous_execution]";
  // Both texts run with the same parameters; the one without history leaves several of them
  // unused.
  return finish_with_fallback(guarded_finish("cronjob_id", kSet, key, "cronjob_history", "cronjob_has_history", true),
                              guarded_finish("cronjob_id", kSet, key, "cronjob_history", "cronjob_has_history", false), p);
}

Result<FinishOutcome> finish_claimed_job(const Job& job, const JobResult& result, std::string_view node_id) {
  docdb::Params p{{"job_id", docdb::Value(job.id)}};
  result_params(p, node_id, result.executed, result.finished, result.exit_code, result.fuel_usage, result.memory_usage,
                result.load_duration, result.execution_duration, result.request_id, result.success);
  p.emplace_back("triggered_by", docdb::Value(result.triggered_by));
  // The claim fields stay in place, so a finished job still shows which node ran it. A second
  // finish no longer finds the status Claimed and yields NotClaimed.
  constexpr std::string_view kSet = "status = 'Finished'";
  // Node and request are part of the record id, so a job that runs again under another request
  // gets a history record of its own.
  const std::string key = "[$job_id,$node_id,$request_id]";
  return finish_with_fallback(guarded_finish("job_id", kSet, key, "job_history", "job_has_history", true),
                              guarded_finish("job_id", kSet, key, "job_history", "job_has_history", false), p);
}

// Puts the row back to Pending, where it can be claimed again; Finished here means released. As no
// history is involved, there is no smaller text to fall back on, and a cancelled transaction
// becomes an error.
Result<FinishOutcome> release_claimed_long_running(const docdb::RecordId& id, std::string_view node_id) {
  const std::string text = guarded_finish(
      "long_running_id", "claimed_at = None,  claimed_by = None,  status = 'Pending'", "", "", "", false);
  auto r = send_guarded(text, {{"long_running_id", docdb::Value(id)}, {"node_id", docdb::Value(node_id)}});
  if (!r) return std::unexpected(r.error());
  if (!*r)
    return std::unexpected(
        query_failed(docdb::DbError(docdb::DbErrorCode::Statement, "The long-running row could not be released")));
  return **r ? FinishOutcome::Finished : FinishOutcome::NotClaimed;
}

// The status given must be the one the matching claim looks for: kClaimCronjobs and
// kClaimLongRunning select Pending rows.
Result<void> release_stale_cronjobs(std::string_view runtime_wasi_version) {
  return release_stale("cronjob", "Pending", runtime_wasi_version);
}
Result<void> release_stale_long_running(std::string_view runtime_wasi_version) {
  return release_stale("long_running", "Pending", runtime_wasi_version);
}
// Jobs wait as Queued, the status that kFairSelection and kClaimJobs test; a job set to Pending
// would not be picked up by either.
Result<void> release_stale_jobs(std::string_view runtime_wasi_version) {
  return release_stale("job", "Queued", runtime_wasi_version);
}

}  // namespace kelv::db
