// A handler's refusal to answer (Response::abort) and the Date field of every response.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "net/client.h"
#include "net/testing/local_server.h"

namespace asio = boost::asio;

namespace {

// Checks what a client sees when a handler refuses to answer, and when the Date field is filled
// in. The handler picks its behaviour by path: a response marked abort, a response with its own
// date, or a plain "fine" for anything else. The tests start a local server around it and reach it
// either with raw HTTP/1.1 bytes, where the closing of the connection shows, or with the h2c
// client, where a single request can fail by itself.
class AbortHandler final : public net::http::Handler {
 public:
  asio::awaitable<net::http::Response> handle(net::http::Request& req) override {
    if (req.path() == "/abort") {
      net::http::Response r;
      r.abort = true;
      co_return r;
    }
    if (req.path() == "/dated") {
      auto r = net::http::Response::text(200, "own");
      r.headers.set("date", "Thu, 01 Jan 2026 00:00:00 GMT");
      co_return r;
    }
    co_return net::http::Response::text(200, "fine");
  }
};

// Sends all the bytes at once, then collects until a read fails, end of stream included. It has no
// time-out, so the request must make the server close the connection, by "Connection: close" or an
// abort; otherwise the call blocks.
std::string raw_exchange(unsigned short port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

TEST(ServerAbort, Http1ClosesTheConnectionWithoutAnAnswer) {
  testing_net::LocalServer server(std::make_shared<AbortHandler>());
  ASSERT_TRUE(server.ok());
  // The first request is answered, the second ends the connection: nothing more arrives.
  auto out = raw_exchange(server.port(),
                          "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /abort HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(out.find("HTTP/1.1 200"), 0u) << out;
  // The search starts at offset 5, inside the first status line at 0, so a match could only come
  // from a second answer.
  EXPECT_EQ(out.find("HTTP/1.1", 5), std::string::npos) << out;
}

TEST(ServerAbort, Http2ResetsOnlyItsStream) {
  testing_net::LocalServer server(std::make_shared<AbortHandler>());
  ASSERT_TRUE(server.ok());
  auto pool = std::move(net::WorkerPool::create("client-pool", 1).value());
  net::http::ClientOptions options;
  options.h2c = true;
  auto client = net::http::Client::create(pool->executor(), options).value();
  auto send = [&](std::string path) {
    // Blocks the test thread while the pool's worker runs the coroutine, so each request has ended
    // before the next starts.
    return asio::co_spawn(pool->executor(), client->send({.url = server.url(path)}), asio::use_future).get();
  };
  auto before = send("/ok");
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(before->version, 20u);
  auto aborted = send("/abort");
  // An abort reaches the caller as an error result, not as a response with some status.
  EXPECT_FALSE(aborted);
  auto after = send("/ok");
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->body, "fine");
}

TEST(ServerDate, EveryResponseCarriesADateUnlessTheHandlerSetOne) {
  testing_net::LocalServer server(std::make_shared<AbortHandler>());
  ASSERT_TRUE(server.ok());
  const std::regex date(R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n)");
  auto out = raw_exchange(server.port(), "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(std::regex_search(out, date)) << out;
  out = raw_exchange(server.port(), "GET /dated HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Thu, 01 Jan 2026 00:00:00 GMT"), std::string::npos) << out;
  // The search is case-sensitive: the handler's field is spelled "date", so "Date:" would match
  // only one added by the server.
  EXPECT_EQ(out.find("Date:"), std::string::npos) << "one date only: " << out;

  auto pool = std::move(net::WorkerPool::create("client-pool", 1).value());
  net::http::ClientOptions options;
  options.h2c = true;
  auto client = net::http::Client::create(pool->executor(), options).value();
  auto r = asio::co_spawn(pool->executor(), client->send({.url = server.url("/ok")}), asio::use_future).get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(r->headers.find("date"), r->headers.end());
}

}  // namespace
