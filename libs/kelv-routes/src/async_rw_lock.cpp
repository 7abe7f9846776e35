/*
 * Lets coroutines wait for shared or exclusive access without blocking a thread. `mutex_` guards
 * the counters and the queue for short steps and is not held across a suspension. Releasing books
 * the lock for the waiters at the front and then posts their resumption.
 */
#include "kelv-routes/async_rw_lock.h"

#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace kelv::runtime {

namespace asio = boost::asio;

bool AsyncRwLock::try_lock_shared(Guard& out) {
  std::lock_guard g(mutex_);
  // A newcomer gives way to anyone queued, so a stream of readers cannot overtake a waiting
  // writer.
  if (!can_take(false) || !waiters_.empty()) return false;
  ++readers_;
  out = Guard(this, false);
  return true;
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard g(mutex_);
  return readers_;
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool writer) {
  {
    std::lock_guard g(mutex_);
    if (can_take(writer) && waiters_.empty()) {
      if (writer) writer_ = true;
      else ++readers_;
      co_return Guard(this, writer);
    }
  }
  // The lock is handed over by `unlock` before the waiter is resumed.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this, writer](auto handler) {
        std::unique_lock g(mutex_);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        // Asked again because the lock may have been released since the first check; queued then,
        // the waiter could miss its wake-up.
        if (can_take(writer) && waiters_.empty()) {
          if (writer) writer_ = true;
          else ++readers_;
          g.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.push_back(Waiter{writer, ex, [h = std::move(handler)]() mutable { std::move(h)(); }});
      },
      asio::use_awaitable);
  co_return Guard(this, writer);
}

void AsyncRwLock::unlock(bool writer) {
  std::vector<Waiter> wake;
  {
    std::lock_guard g(mutex_);
    if (writer) writer_ = false;
    else --readers_;
    // With reader, reader, writer queued, a leaving writer admits both readers and stops at the
    // writer.
    while (!waiters_.empty() && can_take(waiters_.front().writer)) {
      Waiter w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w.writer) writer_ = true;
      else ++readers_;
      const bool stop = w.writer;
      wake.push_back(std::move(w));
      if (stop) break;
    }
  }
  for (auto& w : wake) asio::post(w.executor, std::move(w.resume));
}

}  // namespace kelv::runtime
