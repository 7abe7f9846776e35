// Running the library's asynchronous calls from a synchronous command: one private event loop
// for the duration of the call.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kelv::command {

// `make` is called once on the loop's thread and returns the awaitable to run; its result is
// returned (an exception escaping it is rethrown here).
template <class Make>
auto block_on(Make&& make) {
  using Awaitable = decltype(make());
  using T = typename Awaitable::value_type;
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, std::forward<Make>(make)(), [&](std::exception_ptr e, T value) {
    if (e) failed = e;
    else out.emplace(std::move(value));
  });
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

}  // namespace kelv::command
