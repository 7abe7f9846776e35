// Runs a blocking call (a database request) on a thread of its own and resumes the awaiting
// coroutine on its executor when it returns, so the event loop stays free for the other tasks of
// its pool (the node keep-alive must fire while a billing or retention pass waits on the database).
#pragma once

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "kelv-db/store_stop.h"
#include "net/cancel.h"
#include "net/channel.h"

namespace kelv::runtime::services {

// `f` is taken by reference (it lives until the end of the awaiting full expression) and copied
// into the thread: GCC 12 destroys some by-value coroutine parameters twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> off_loop(const F& call) {
  F f = call;
  using T = std::invoke_result_t<F>;
  auto executor = co_await boost::asio::this_coro::executor;
  // Only a flag crosses the channel; the value waits in a slot the thread fills first.
  auto [sender, receiver] = net::OneShot<bool>::make(executor);
  // The waiting receive does not keep an event loop running; the thread holds its work until it
  // has answered.
  auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
  if constexpr (std::is_void_v<T>) {
    std::thread([f = std::move(f), sender = std::move(sender), work = std::move(work)]() mutable {
      f();
      sender.send(true);
      work = {};
    }).detach();
    co_await receiver.receive();
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    std::thread([f = std::move(f), slot, sender = std::move(sender), work = std::move(work)]() mutable {
      slot->emplace(f());
      sender.send(true);
      work = {};
    }).detach();
    co_await receiver.receive();
    co_return std::move(**slot);
  }
}

// The same, with the store requests the call makes abandoned when `token` fires: a pass waiting
// on a store without a quorum ends at once at shutdown (its failure is then no fault to report).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> off_loop(const net::CancelToken& token, const F& call) {
  using T = std::invoke_result_t<F>;
  const auto bound = [token, call] {
    kelv::db::StopStoreCallsOn stop(token);
    return call();
  };
  if constexpr (std::is_void_v<T>) {
    co_await off_loop(bound);
  } else {
    auto r = co_await off_loop(bound);
    co_return r;
  }
}

}  // namespace kelv::runtime::services
