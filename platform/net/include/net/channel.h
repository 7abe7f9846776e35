// Typed channels and time helpers for tasks.
//
// `Channel<T>` is a multi-producer multi-consumer queue of T that tasks on any executor may
// use (Asio's concurrent channel); `OneShot<T>` carries at most one value and tells the receiver
// when the sender went away without sending.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/cancel.h"

namespace net {

namespace asio = boost::asio;

template <class T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

using Timer = asio::steady_timer;

// Sleeps for `duration`; returns false when `token` was cancelled first.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancelToken token);

// A one-shot hand-over: send() delivers at most one value; if the sender is destroyed without
// sending, receive() completes with no value ("channel closed").
template <class T>
class OneShot {
  struct State {
    explicit State(asio::any_io_executor ex) : channel(ex, 1) {}
    Channel<std::optional<T>> channel;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (state_) state_->channel.try_send(boost::system::error_code{}, std::nullopt);
    }
    // Returns false when a value was already sent.
    bool send(T value) {
      if (!state_) return false;
      bool ok = state_->channel.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
      state_.reset();
      return ok;
    }

   private:
    std::shared_ptr<State> state_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // The value, or nullopt when the sender was dropped without sending.
    asio::awaitable<std::optional<T>> receive() {
      auto [ec, v] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      co_return std::move(v);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(asio::any_io_executor ex) {
    auto s = std::make_shared<State>(ex);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace net
