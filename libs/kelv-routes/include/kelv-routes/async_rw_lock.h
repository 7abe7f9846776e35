// An asynchronous readers-writer lock: any number of readers or one writer; a task that has to
// wait is suspended (its thread goes on with other work) and resumed on its own executor.
// Waiters are served in arrival order, so a waiting writer is not starved by later readers.
//
//   auto guard = co_await lock.lock_shared();   // released when `guard` goes
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelv::runtime {

class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* lock, bool writer) : lock_(lock), writer_(writer) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), writer_(o.writer_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
        writer_ = o.writer_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock(writer_);
    }

   private:
    AsyncRwLock* lock_ = nullptr;
    bool writer_ = false;
  };

  boost::asio::awaitable<Guard> lock_shared() { return acquire(false); }
  boost::asio::awaitable<Guard> lock() { return acquire(true); }
  // Without waiting: a guard, or an empty optional-like guard (check with `held`).
  bool try_lock_shared(Guard& out);

  std::size_t readers() const;

 private:
  boost::asio::awaitable<Guard> acquire(bool writer);
  bool can_take(bool writer) const { return writer ? (!writer_ && readers_ == 0) : !writer_; }
  void unlock(bool writer);

  struct Waiter {
    bool writer;
    boost::asio::any_io_executor executor;
    std::move_only_function<void()> resume;
  };
  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace kelv::runtime
