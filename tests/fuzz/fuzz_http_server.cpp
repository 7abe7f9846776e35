// The HTTP server's request parsing: arbitrary bytes sent by a client over one connection
// (HTTP/1.1, or HTTP/2 when they start with the connection preface) are answered or refused,
// the connection ends once the client has finished sending, and nothing crashes or leaks.
//
// No network: the connection runs over a local socket pair on a private io_context, the client
// end writes the input, closes its sending side and reads whatever the server answers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../../platform/net/src/connection.h"  // the server connection, private to the library
#include "net/server.h"
#include "telemetry/log.h"

namespace {

namespace asio = boost::asio;
using net::http::Request;
using net::http::Response;

class Echo : public net::http::Handler {
 public:
  // Paths under /s stream their body: /s reads it all, /s1 reads one piece and answers.
  bool streams_body(const Request& head) const override { return head.path().starts_with("/s"); }

  asio::awaitable<Response> handle(Request& req) override {
    if (req.path() == "/throw") throw std::runtime_error("handler failure");
    if (req.body_stream) {
      std::string got;
      if (req.path() == "/s1") {
        auto piece = co_await req.body_stream->read(7);
        if (piece && *piece) got = **piece;
      } else {
        auto all = co_await req.body_stream->read_all();
        got = all ? *all : std::string(net::debug_name(all.error().code()));
      }
      co_return Response::text(200, got);
    }
    if (req.path() == "/stream") {
      Response r;
      auto left = std::make_shared<int>(3);
      r.stream = [left]() -> asio::awaitable<std::optional<std::string>> {
        if ((*left)-- > 0) co_return std::string("chunk");
        co_return std::nullopt;
      };
      co_return r;
    }
    Response r = Response::text(200, req.method + " " + req.target + " " + req.body);
    if (req.path() == "/close") r.headers.set(boost::beast::http::field::connection, "close");
    co_return r;
  }
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> client(asio::ip::tcp::socket& sock, std::string input) {
  // Write and read at once so a server answering while the client still sends never stalls.
  asio::co_spawn(
      sock.get_executor(),
      [&sock, input = std::move(input)]() -> asio::awaitable<void> {
        co_await asio::async_write(sock, asio::buffer(input), kTuple);
        boost::system::error_code ec;
        sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      },
      asio::detached);
  char buf[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    telemetry::set_max_level(telemetry::Level::Off);
    return true;
  }();
  (void)quiet;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;

  asio::io_context io;
  net::http::ServerOptions opts;
  opts.max_header_bytes = 2048;
  opts.max_body_bytes = 4096;
  // The client always closes its side, so no time-out should ever be needed; they only bound a hang.
  opts.header_timeout = std::chrono::milliseconds(2000);
  opts.idle_timeout = std::chrono::milliseconds(2000);
  opts.write_timeout = std::chrono::milliseconds(2000);
  opts.h2_max_concurrent_streams = 8;
  opts.listen_label = "fuzz";
  auto server = net::http::Server::create(io.get_executor(), std::make_shared<Echo>(), opts);

  asio::ip::tcp::socket server_end(io);
  asio::ip::tcp::socket client_end(io);
  boost::system::error_code ec;
  server_end.assign(asio::ip::tcp::v4(), fds[0], ec);
  client_end.assign(asio::ip::tcp::v4(), fds[1], ec);

  auto ctx = std::make_shared<net::http::ConnectionContext>();
  ctx->id = 1;
  auto conn = std::make_shared<net::http::Server::Connection>(server, std::move(server_end), ctx);
  asio::co_spawn(io, [conn] { return conn->run(); }, asio::detached);
  conn.reset();
  asio::co_spawn(io, client(client_end, std::string(reinterpret_cast<const char*>(data), size)), asio::detached);
  io.run();
  return 0;
}
