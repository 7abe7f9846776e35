// The HTTP client reading a peer's answer: arbitrary bytes from the server side of one connection
// (HTTP/1.1, or HTTP/2 with prior knowledge when the first input byte is odd) end the request with
// a response or an error, and nothing crashes or leaks.
//
// The peer is a loopback listener on a private io_context: it accepts the client's connection,
// writes the input while reading whatever the client sends, then closes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/client.h"
#include "telemetry/log.h"

namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> peer(asio::ip::tcp::acceptor& acceptor, std::string answer) {
  auto [ec, sock] = co_await acceptor.async_accept(kTuple);
  if (ec) co_return;
  auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
  // Read what the client sends for as long as it sends, so its writes never stall.
  asio::co_spawn(
      shared->get_executor(),
      [shared]() -> asio::awaitable<void> {
        char buf[4096];
        for (;;) {
          auto [e, n] = co_await shared->async_read_some(asio::buffer(buf), kTuple);
          if (e) break;
        }
      },
      asio::detached);
  co_await asio::async_write(*shared, asio::buffer(answer), kTuple);
  boost::system::error_code ignored;
  shared->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The whole input's run. A function of its own: GCC 12 gives lambdas inside an extern "C"
// function clashing assembler names.
int fuzz_one(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    telemetry::set_max_level(telemetry::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const bool h2 = data[0] & 1;
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);

  // One event loop and one client per mode for the whole run: making a client loads the TLS
  // trust store, which costs far more than a request. Nothing is pooled between inputs.
  static asio::io_context io;
  auto make_client = [](bool h2c) {
    net::http::ClientOptions options;
    options.h2c = h2c;
    options.max_idle_per_host = 0;
    options.max_body_bytes = 64 * 1024;
    // The peer always closes; the time-outs only bound a hang (an HTTP/2 peer that never
    // answers the client's stream keeps the connection open until then).
    options.timeouts.connect = std::chrono::milliseconds(1000);
    options.timeouts.first_byte = std::chrono::milliseconds(30);
    options.timeouts.between_bytes = std::chrono::milliseconds(30);
    options.timeouts.write = std::chrono::milliseconds(30);
    return net::http::Client::create(io.get_executor(), options).value();
  };
  static auto h1_client = make_client(false);
  static auto h2_client = make_client(true);
  io.restart();
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto client = h2 ? h2_client : h1_client;
  bool done = false;
  asio::co_spawn(io, peer(acceptor, std::move(answer)), asio::detached);
  asio::co_spawn(
      io,
      [c = client, port, &done]() -> asio::awaitable<void> {
        net::http::ClientRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/fuzz";
        req.body = "ping";
        auto res = co_await c->send(std::move(req));
        if (res) (void)res->body.size();
        done = true;
      },
      asio::detached);
  client.reset();
  // Once the request has ended, whatever is ready runs and the rest (the peer still reading, idle
  // timers) is dropped with the io_context.
  while (!done && io.run_one() > 0) {
  }
  io.poll();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_one(data, size); }
