// A cancellation token that every long-running loop watches.
//
// Copies share one state; `cancel()` is thread-safe, idempotent and wakes every waiter, on
// whatever executor it waits. Loops either poll `cancelled()` or race their work against
// `wait()`:
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   auto r = co_await (acceptor.async_accept(use_awaitable) || token.wait());
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace net {

namespace detail {
struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mutex
  // The callback `cancel()` is running now (0: none) and on which thread, so that removing its
  // registration waits for it to end (guarded by mutex).
  std::uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable finished;
};
}  // namespace detail

class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

  // Runs `callback` once when the token is cancelled (at once, on this thread, when it already
  // is). The returned registration removes the callback when destroyed before the cancellation;
  // destroyed while the callback runs on another thread, it waits for it to end, so nothing the
  // callback uses goes away under it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    void reset() noexcept;

   private:
    friend class CancelToken;
    std::weak_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  // Completes (on the awaiting coroutine's executor) when the token is cancelled. The awaitable
  // holds its own copy of the token, so it may outlive this object.
  boost::asio::awaitable<void> wait() const { return wait_on(*this); }

 private:
  static boost::asio::awaitable<void> wait_on(CancelToken token);
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace net
