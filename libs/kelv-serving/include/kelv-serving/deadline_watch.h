// Deadlines kept by one thread of their own: `arm` registers a callback to run at a time point,
// `disarm` takes it back. Meant for time-outs that must fire while the thread that armed them is
// busy (a guest spinning on a request worker), and that are nearly always taken back before
// they are due: arming and disarming only take a lock, and the watching thread is woken only
// when a new deadline comes before the one it sleeps for (never, for deadlines of one length
// armed in time order).
//
//   DeadlineWatch watch;
//   auto d = watch.arm(std::chrono::steady_clock::now() + 30s, [store] { store->interrupt(); });
//   ...                    // the work
//   watch.disarm(d);       // the callback will not run (or has run already)
//
// A callback runs on the watching thread, without the lock held; it must not block for long.
// Destroying the watch drops the callbacks that have not run and joins the thread.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kelv::runtime {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  DeadlineWatch();
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  Key arm(Clock::time_point at, std::move_only_function<void()> callback);
  // True when the callback was taken back before it ran.
  bool disarm(const Key& key);
  // The deadlines not yet due nor taken back.
  std::size_t armed() const;

  // The process's watch for request time-outs (started on first use, never destroyed: requests
  // may still end while the process exits).
  static DeadlineWatch& requests();

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, std::move_only_function<void()>> pending_;  // guarded by mutex_
  std::uint64_t next_id_ = 0;                                 // guarded by mutex_
  Clock::time_point sleeping_until_ = Clock::time_point::max();  // guarded by mutex_
  bool stop_ = false;                                         // guarded by mutex_
  std::thread thread_;
};

}  // namespace kelv::runtime
