/*
 * Runs callbacks at their deadlines on one background thread. arm() files a callback under its
 * time plus a serial number, run() sleeps until the earliest, and disarm() takes one back out. The
 * mutex guards the map, the stop flag and sleeping_until_, the time the thread next plans to wake.
 */
#include "kelv-serving/deadline_watch.h"

#include <pthread.h>

namespace kelv::runtime {

DeadlineWatch::DeadlineWatch() : thread_([this] { run(); }) {}

DeadlineWatch::~DeadlineWatch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  thread_.join();
}

DeadlineWatch::Key DeadlineWatch::arm(Clock::time_point at, std::move_only_function<void()> callback) {
  std::lock_guard lock(mutex_);
  Key key{at, next_id_++};
  pending_.emplace(key, std::move(callback));
  // Only a deadline earlier than the planned wake-up needs a notify: while the thread sleeps until
  // 10:00, arming 10:05 wakes nobody and arming 9:55 does.
  if (at < sleeping_until_) {
    sleeping_until_ = at;
    wake_.notify_one();
  }
  return key;
}

bool DeadlineWatch::disarm(const Key& key) {
  std::move_only_function<void()> dropped;  // its captures go after the lock is released
  std::lock_guard lock(mutex_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return false;
  dropped = std::move(it->second);
  pending_.erase(it);
  return true;
}

std::size_t DeadlineWatch::armed() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void DeadlineWatch::run() {
  pthread_setname_np(pthread_self(), "deadline-watch");
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (pending_.empty()) {
      sleeping_until_ = Clock::time_point::max();
      wake_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    if (first->first.first > Clock::now()) {
      sleeping_until_ = first->first.first;
      wake_.wait_until(lock, sleeping_until_);
      continue;
    }
    auto callback = std::move(first->second);
    pending_.erase(first);
    // The callback runs and is destroyed unlocked, so it may call arm() or disarm() itself;
    // disarm() on its own key now returns false.
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
  }
}

DeadlineWatch& DeadlineWatch::requests() {
  static DeadlineWatch* watch = new DeadlineWatch();
  return *watch;
}

}  // namespace kelv::runtime
