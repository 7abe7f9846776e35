#include "net/cancel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

namespace asio = boost::asio;

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancelToken::cancel() const {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.cancelled.exchange(true, std::memory_order_acq_rel)) return;
  // One at a time, outside the lock (a callback may register or cancel again), with the running
  // one recorded: its owner may be tearing down what it captured (an executor, a timer) and must
  // wait until it has returned.
  s.runner = std::this_thread::get_id();
  while (!s.callbacks.empty()) {
    auto node = s.callbacks.extract(s.callbacks.begin());
    s.running = node.key();
    lock.unlock();
    node.mapped()();
    lock.lock();
    s.running = 0;
    s.finished.notify_all();
  }
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> callback) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelToken::Registration::~Registration() { reset(); }

void CancelToken::Registration::reset() noexcept {
  if (auto s = state_.lock(); s && id_ != 0) {
    std::unique_lock lock(s->mutex);
    if (s->callbacks.erase(id_) == 0 && s->running == id_ && s->runner != std::this_thread::get_id())
      s->finished.wait(lock, [&] { return s->running != id_; });
  }
  state_.reset();
  id_ = 0;
}

asio::awaitable<void> CancelToken::wait_on(CancelToken token) {
  if (token.cancelled()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The callback may run on any thread: hand the wake-up to the timer's own executor.
  auto reg = token.on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  while (!token.cancelled()) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    // Woken without the token: this wait itself was cancelled (e.g. it lost an operator|| race).
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    timer->expires_at(asio::steady_timer::time_point::max());
  }
}

}  // namespace net
