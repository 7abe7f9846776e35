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

struct TerminationSignals {
  explicit TerminationSignals(asio::any_io_executor executor) : set(std::make_shared<asio::signal_set>(executor)) {}
  std::shared_ptr<asio::signal_set> set;
};

std::shared_ptr<TerminationSignals> install_termination_signals(asio::any_io_executor executor) {
  auto signals = std::make_shared<TerminationSignals>(executor);
  boost::system::error_code ec;
  signals->set->add(SIGTERM, ec);
  if (ec) return nullptr;
  signals->set->add(SIGINT, ec);
  if (ec) return nullptr;
  return signals;
}

asio::awaitable<int> wait_for_termination_signal(std::shared_ptr<TerminationSignals> signals) {
  if (!signals) co_return 0;
  auto set = signals->set;
  auto [wait_ec, sig] = co_await set->async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return 0;
  keep_swallowing(set);
  co_return sig;
}

asio::awaitable<int> wait_for_termination_signal(asio::any_io_executor executor) {
  co_return co_await wait_for_termination_signal(install_termination_signals(executor));
}

namespace {
// A coroutine with parameters rather than a capturing lambda: parameters live in the frame.
asio::awaitable<void> cancel_on_signal(std::shared_ptr<TerminationSignals> signals, CancelToken token,
                                       std::function<void(int)> on_signal) {
  int sig = co_await wait_for_termination_signal(std::move(signals));
  if (on_signal) on_signal(sig);
  token.cancel();
}
}  // namespace

void cancel_on_termination_signal(asio::any_io_executor executor, CancelToken token,
                                  std::function<void(int)> on_signal) {
  asio::co_spawn(executor, cancel_on_signal(install_termination_signals(executor), std::move(token), std::move(on_signal)),
                 asio::detached);
}

}  // namespace net
