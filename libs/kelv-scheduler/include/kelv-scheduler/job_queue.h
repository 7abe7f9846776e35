// The node's local waiting room for claimed jobs.
//
// The claim pass claims up to ten times as many jobs as it has spare job slots and puts them
// here; a job starts when a slot is free and, unless it allows parallel runs, when no other job
// of its application runs on this node. Beside the waiting jobs the queue counts, per
// application, the job runs in progress on this node.
//
// Thread safety: every operation takes the queue's one lock for its own duration only. When an
// operation fails while holding the lock (an allocation failure while the queue is being
// changed), the lock is marked poisoned: from then on `len` answers 0, `next_startable` nothing,
// and `extend`, `drain_all` and `mark_finished` QueuePoisoned with their error texts.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelv-db/records.h"
#include "kelv-scheduler/error.h"

namespace kelv::runtime::process_runtime {

using kelv::db::Job;

class JobQueue {
 public:
  JobQueue() = default;

  // Appends the jobs at the back, in order.
  std::expected<void, RunError> extend(std::vector<Job> jobs);
  // Removes and returns every waiting job, front first; the running counts do not change.
  std::expected<std::vector<Job>, RunError> drain_all();
  std::size_t len() const;
  // Removes and returns the first job whose application has no run on this node or that allows
  // parallel runs, and counts it as running for its application.
  std::optional<Job> next_startable();
  // Lowers the application's running count (never below 0).
  std::expected<void, RunError> mark_finished(const std::string& app_id);

  // What a holder failing under the lock leaves behind (tests).
  void poison();
  bool poisoned() const;

 private:
  template <class F>
  auto locked(F&& f) const -> decltype(f());

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;       // guarded by mutex_
  std::deque<Job> jobs_;                // guarded by mutex_
  std::unordered_map<std::string, std::size_t> running_;  // guarded by mutex_
};

}  // namespace kelv::runtime::process_runtime
