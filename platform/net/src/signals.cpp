#include "net/signals.h"

#include <csignal>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

namespace asio = boost::asio;

namespace {
// After the first signal the set stays armed, swallowing later signals, for as long as its
// context runs: the process must not die of a second Ctrl-C while it shuts down.
void keep_swallowing(std::shared_ptr<asio::signal_set> set) {
  set->async_wait([set](const boost::system::error_code& ec, int) {
    if (!ec) keep_swallowing(set);
  });
}
}  // namespace

asio::awaitable<int> wait_for_termination_signal(asio::any_io_executor executor) {
  auto set = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  set->add(SIGTERM, ec);
  if (ec) co_return 0;
  set->add(SIGINT, ec);
  if (ec) co_return 0;
  auto [wait_ec, sig] = co_await set->async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return 0;
  keep_swallowing(set);
  co_return sig;
}

namespace {
// A coroutine with parameters rather than a capturing lambda: parameters live in the frame.
asio::awaitable<void> cancel_on_signal(asio::any_io_executor executor, CancelToken token,
                                       std::function<void(int)> on_signal) {
  int sig = co_await wait_for_termination_signal(executor);
  if (on_signal) on_signal(sig);
  token.cancel();
}
}  // namespace

void cancel_on_termination_signal(asio::any_io_executor executor, CancelToken token,
                                  std::function<void(int)> on_signal) {
  asio::co_spawn(executor, cancel_on_signal(executor, std::move(token), std::move(on_signal)), asio::detached);
}

}  // namespace net
