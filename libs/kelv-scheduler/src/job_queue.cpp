/*
 * Holds claimed jobs in a deque and, per application, a count of runs in progress, both behind one
 * mutex. Jobs enter at the back through extend and leave either one at a time through
 * next_startable, which raises the count that mark_finished later lowers, or all at once through
 * drain_all. The mutex is not recursive, so no public method may call another while holding it.
 */
#include "kelv-scheduler/job_queue.h"

#include <algorithm>
#include <iterator>

namespace kelv::runtime::process_runtime {

namespace {

RunError lock_failure(std::string_view operation) {
  return RunError(RunErrorCode::QueuePoisoned,
                  std::string(operation) + "PoisonError {\n    data: JobQueue { .. },\n    poisoned: true,\n}");
}

}  // namespace

// Runs `f` under the lock; an exception leaving `f` poisons the lock and is passed on.
template <class F>
auto JobQueue::locked(F&& f) const -> decltype(f()) {
  // Takes no lock itself: the caller must already hold mutex_, since poisoned_ is written here.
  try {
    return f();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::expected<void, RunError> JobQueue::extend(std::vector<Job> jobs) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(lock_failure("Mutex-guard error in JobQueue extend "));
  try {
    locked([&] { std::move(jobs.begin(), jobs.end(), std::back_inserter(jobs_)); });
  } catch (...) {
    return std::unexpected(lock_failure("Mutex-guard error in JobQueue extend "));
  }
  return {};
}

std::expected<std::vector<Job>, RunError> JobQueue::drain_all() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(lock_failure("Mutex-guard error in JobQueue drain-all "));
  std::vector<Job> out;
  try {
    locked([&] {
      // Reserving first makes an allocation failure throw before any job has left jobs_.
      out.reserve(jobs_.size());
      std::move(jobs_.begin(), jobs_.end(), std::back_inserter(out));
      jobs_.clear();
    });
  } catch (...) {
    return std::unexpected(lock_failure("Mutex-guard error in JobQueue drain-all "));
  }
  return out;
}

std::size_t JobQueue::len() const {
  std::lock_guard lock(mutex_);
  return poisoned_ ? 0 : jobs_.size();
}

std::optional<Job> JobQueue::next_startable() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  try {
    return locked([&]() -> std::optional<Job> {
      // With A, A, B waiting, none parallel, and A running, this picks B; both A jobs keep their
      // places at the front.
      auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& job) {
        if (job.allow_parallel) return true;
        auto r = running_.find(job.app_id);
        return r == running_.end() || r->second == 0;
      });
      if (it == jobs_.end()) return std::nullopt;
      // Must precede the move, which may empty app_id. Parallel jobs are counted too, so they hold
      // back later non-parallel jobs of the same application.
      ++running_[it->app_id];
      Job job = std::move(*it);
      jobs_.erase(it);
      return job;
    });
  } catch (...) {
    return std::nullopt;
  }
}

std::expected<void, RunError> JobQueue::mark_finished(const std::string& app_id) {
  std::lock_guard lock(mutex_);
  // The same text as the drain's: operators search logs for one message per lock failure.
  if (poisoned_) return std::unexpected(lock_failure("Mutex-guard error in JobQueue drain-all "));
  // A count that reaches 0 stays in the map; next_startable treats it like a missing entry.
  if (auto it = running_.find(app_id); it != running_.end() && it->second > 0) --it->second;
  return {};
}

void JobQueue::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

bool JobQueue::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

}  // namespace kelv::runtime::process_runtime
