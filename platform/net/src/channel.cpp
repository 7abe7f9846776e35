/*
 * Sleeps by racing a timer against a cancel token, returning true only if the timer ended the race
 * and the token is still not cancelled.
 */
#include "net/channel.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace net {

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  if (token.cancelled()) co_return false;
  Timer timer(co_await asio::this_coro::executor, duration);
  auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || token.wait());
  co_return r.index() == 0 && !token.cancelled();
}

}  // namespace net
