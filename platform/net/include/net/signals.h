// Termination signals (SIGTERM, SIGINT) turned into something a task can await.
//
// Once installed, the handling stays for as long as the executor's context lives: a second
// SIGTERM or SIGINT during the shutdown neither ends the process nor does anything else.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/cancel.h"

namespace net {

// SIGTERM and SIGINT handled from the moment this returns (installed on the calling thread): a
// signal that comes before anything awaits it is kept for the first wait instead of ending the
// process. Null when the handlers cannot be installed.
struct TerminationSignals;
std::shared_ptr<TerminationSignals> install_termination_signals(boost::asio::any_io_executor executor);

// Waits for the first SIGTERM or SIGINT and returns its number. If the handlers could not be
// installed, returns at once with the signal number 0 (treated as a request to stop).
boost::asio::awaitable<int> wait_for_termination_signal(std::shared_ptr<TerminationSignals> signals);
// The same, installing the handlers when the wait begins.
boost::asio::awaitable<int> wait_for_termination_signal(boost::asio::any_io_executor executor);

// Starts a task on `executor` that cancels `token` at the first SIGTERM or SIGINT and calls
// `on_signal` (may be empty) with the signal number first.
void cancel_on_termination_signal(boost::asio::any_io_executor executor, CancelToken token,
                                  std::function<void(int)> on_signal = {});

}  // namespace net
