// The statements of the trigger scheduler on the application database: claiming due cron jobs,
// queued jobs and long-running rows for one node, handing them back, finishing runs and
// releasing the claims of nodes that stopped refreshing their record.
//
// Claim protocol between nodes sharing one database: a row is taken by setting `status`
// 'Claimed', `claimed_by` (the node's record `node:⟨node id text⟩`) and `claimed_at`. Two rules
// keep a tick from running twice:
//   - a claim counts only when its transaction committed: every result of the request is checked,
//     and a lost commit (the engine's retryable conflict) is the claim's failure, never a list of
//     rows (the variables of a rolled-back transaction still hold what it read);
//   - finishing, releasing and handing back touch a row only while this node holds its claim; a
//     node that was paused past its keep-alive finds its rows taken over and writes nothing
//     (`FinishOutcome::NotClaimed`).
//
// Every operation takes its client from `get_db()` and returns DatabaseIsNotIntialized before the
// databases are open; a request that cannot run is QueryFailed carrying the engine's error.
// Thread safety: every function may be called from any thread (the client is shared).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "docdb/value.h"
#include "kelv-db/app_db.h"
#include "kelv-db/error.h"
#include "kelv-db/records.h"

namespace kelv::db {

// ---- claims ----

// Claims at most `max_jobs` due cron jobs of the region and WASI target for the node, earliest
// `next_execution` first. Nothing is sent when `max_jobs` is 0.
Result<std::vector<Cronjob>> claim_due_cronjobs(std::string_view region, std::string_view node_id,
                                                std::uint64_t max_jobs, std::string_view runtime_wasi_version);
// When the earliest pending cron job that `claim_due_cronjobs` of the region and target could
// take falls due (its `next_execution`); none when no such row is pending.
Result<std::optional<docdb::Datetime>> next_cronjob_due(std::string_view region, std::string_view runtime_wasi_version);
// The same for pending long-running rows, least recently updated first.
Result<std::vector<LongRunning>> claim_due_long_running(std::string_view region, std::string_view node_id,
                                                        std::uint64_t max_jobs, std::string_view runtime_wasi_version);

// The knobs of `claim_jobs`; the sleep is a seam for tests.
struct JobClaimSettings {
  std::uint64_t max_jobs_per_app_id = 5;
  std::uint64_t max_jobs_limit = 0;
  int max_retries = 5;
  std::chrono::milliseconds retry_step{50};
  std::function<void(std::chrono::milliseconds)> sleep;  // none: this thread sleeps
};

// Hands `held` back (only rows this node still holds), picks up to `max_jobs_per_app_id` oldest
// queued jobs of every application of the region, shuffles the pool, keeps `max_jobs_limit` of
// them and claims those still 'Queued'. A try that fails with a retryable conflict or a closed
// connection is repeated (sleeping retry × `retry_step`) up to `max_retries` times.
// `held` is emptied once handed back. After a failure it holds what this node may still hold and
// does not run: the ids a failed hand-back kept, or those a failed claim had selected (its commit
// may have landed unanswered). Pass it again to the next claim; the hand-back is guarded by this
// node's claim, so a row already back, or taken by another node since, is left alone.
Result<std::vector<Job>> claim_jobs(std::string_view region, std::string_view node_id,
                                    std::string_view runtime_wasi_version, std::vector<docdb::RecordId>& held,
                                    const JobClaimSettings& settings);
// The retry rule of `claim_jobs` around one try (tests give their own try).
Result<std::vector<Job>> retry_job_claim(const std::function<Result<std::vector<Job>>()>& attempt,
                                         const JobClaimSettings& settings);
// True when the claim's transaction lost to another writer of the same rows (the engine's
// retryable conflict): on a store shared by several nodes, another node claimed them first.
bool is_claim_conflict(const Error& error);
// True for failures a job claim retries: the engine's retryable conflict, or a closed connection.
bool is_retryable_claim_error(const Error& error);

// Puts jobs this node holds back to 'Queued' (jobs drained from the local queue and not handed
// back by a claim, jobs the local queue refused, jobs still waiting at shutdown).
Result<void> return_jobs(const std::vector<docdb::RecordId>& ids, std::string_view node_id);

// ---- finishing runs ----

enum class FinishOutcome : std::uint8_t {
  Finished,                // row updated and history written
  FinishedWithoutHistory,  // the history could not be written (its key exists): row updated alone
  NotClaimed,              // the row is no longer claimed by this node: nothing written
};

// Puts the cron job back to 'Pending' with the first schedule time after `now` and writes its
// history row keyed by [cron job, planned execution], only while `node_id` holds the claim. When
// the history transaction fails the row is still moved to its next execution, so the tick is not
// run again. A schedule without a next time is QueryFailed and writes nothing.
Result<FinishOutcome> finish_claimed_cronjob(const Cronjob& cronjob, const CronjobResult& result,
                                             std::string_view node_id, docdb::Datetime now);
// Marks the job 'Finished' with its history row keyed by [job, node id, request id].
Result<FinishOutcome> finish_claimed_job(const Job& job, const JobResult& result, std::string_view node_id);
// Puts the long-running row back to 'Pending' with its claim cleared.
Result<FinishOutcome> release_claimed_long_running(const docdb::RecordId& id, std::string_view node_id);

// ---- releasing stale claims ----

// Claims held by a node whose record is missing or not 'Active', for rows of this WASI target in
// every region: cron jobs and long-running rows go back to 'Pending', jobs to 'Queued'.
Result<void> release_stale_cronjobs(std::string_view runtime_wasi_version);
Result<void> release_stale_long_running(std::string_view runtime_wasi_version);
Result<void> release_stale_jobs(std::string_view runtime_wasi_version);

// The node's record id, `node:⟨node id text⟩`.
docdb::RecordId node_record_id(std::string_view node_id);

}  // namespace kelv::db
