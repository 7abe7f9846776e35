#include "kelv-wasi-http/sender.h"

#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelv::wasi_http::OutgoingHttpGuard;
using wasm::component::HttpErrorCase;
using wasm::component::OutgoingRequest;

namespace {

class Peer final : public net::http::Handler {
 public:
  asio::awaitable<net::http::Response> handle(net::http::Request& req) override {
    if (req.path() == "/echo") {
      auto r = net::http::Response::text(201, req.method + ":" + req.body);
      r.headers.set("x-seen", std::string(req.headers["x-guest"]));
      co_return r;
    }
    if (req.path() == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return net::http::Response::text(200, "late");
    }
    co_return net::http::Response::text(404, "nope");
  }
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::move(net::WorkerPool::create("sender-test", 2).value());
    server_ = net::http::Server::create(*pool_, std::make_shared<Peer>());
    auto bound = server_->bind(pool_->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound);
    port_ = bound->port();
    asio::co_spawn(pool_->executor(), server_->run(token_), asio::detached);
  }
  void TearDown() override {
    token_.cancel();
    pool_->shutdown();
    pool_->join();
  }

  OutgoingRequest request(unsigned short port, std::string path, std::string method = "GET") const {
    OutgoingRequest out;
    out.request.method = std::move(method);
    out.request.scheme = "http";
    out.request.authority = fmt::format("127.0.0.1:{}", port);
    out.request.path_with_query = path;
    out.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    return out;
  }

  kelv::wasi_http::Sender hook(std::vector<std::string> patterns) const {
    auto compiled = kelv::wasi_http::compile_patterns(patterns);
    EXPECT_TRUE(compiled);
    return kelv::wasi_http::outgoing_hook(
        std::make_shared<const OutgoingHttpGuard>(std::move(*compiled), "app", 1), kelv::wasi_http::default_sender());
  }

  std::unique_ptr<net::WorkerPool> pool_;
  std::shared_ptr<net::http::Server> server_;
  net::CancelToken token_;
  unsigned short port_ = 0;
};

TEST_F(SenderTest, AdmittedRequestReturnsStatusHeadersAndBody) {
  auto send = hook({fmt::format("http://127.0.0.1:{}/*", port_)});
  auto req = request(port_, "/echo", "POST");
  req.request.headers = {{"x-guest", "hello"}, {"host", "spoofed.example"}, {"content-length", "999"}};
  const std::string body = "payload";
  req.request.body.assign(body.begin(), body.end());
  auto res = send(req);
  ASSERT_TRUE(res) << static_cast<int>(res.error().code) << " " << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(std::string(res->body.begin(), res->body.end()), "POST:payload");
  bool seen = false;
  for (const auto& [name, value] : res->headers)
    if (name == "x-seen") seen = value == "hello";
  EXPECT_TRUE(seen);
}

TEST_F(SenderTest, RefusedUrlIsDeniedAndNeverSent) {
  auto send = hook({"https://api.example.com/*"});
  auto res = send(request(port_, "/echo"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, HttpErrorCase::HttpRequestDenied);
}

TEST_F(SenderTest, ClosedPortIsConnectionRefused) {
  unsigned short closed = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint().port();
  }
  auto res = hook({"*"})(request(closed, "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, HttpErrorCase::ConnectionRefused);
}

TEST_F(SenderTest, FirstByteTimeoutFires) {
  auto req = request(port_, "/slow");
  req.first_byte_timeout_ns = 200'000'000;
  const auto start = std::chrono::steady_clock::now();
  auto res = hook({"*"})(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, kelv::wasi_http::kHttpResponseTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST(SenderErrors, ClientFailuresMapOntoErrorCodes) {
  struct Case {
    net::ErrorCode code;
    const char* text;
    HttpErrorCase expected;
  };
  const Case cases[] = {
      {net::ErrorCode::Resolve, "cannot resolve nowhere.invalid: not found", HttpErrorCase::DestinationNotFound},
      {net::ErrorCode::Connect, "cannot connect to h:1: Connection refused", HttpErrorCase::ConnectionRefused},
      {net::ErrorCode::Connect, "cannot connect to h:1: No route to host", kelv::wasi_http::kDestinationUnavailable},
      {net::ErrorCode::Timeout, "resolving h timed out", kelv::wasi_http::kDnsTimeout},
      {net::ErrorCode::Timeout, "cannot connect to h:1: timed out", HttpErrorCase::ConnectionTimeout},
      {net::ErrorCode::Timeout, "TLS handshake with h failed: timed out", HttpErrorCase::ConnectionTimeout},
      {net::ErrorCode::Timeout, "reading the response body failed: timed out", kelv::wasi_http::kHttpResponseTimeout},
      {net::ErrorCode::Tls, "certificate verify failed", kelv::wasi_http::kTlsProtocolError},
      {net::ErrorCode::Protocol, "bad status line", HttpErrorCase::HttpProtocolError},
      {net::ErrorCode::InvalidUrl, "ftp://x", HttpErrorCase::HttpRequestUriInvalid},
      {net::ErrorCode::TooLarge, "body too large", HttpErrorCase::InternalError},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kelv::wasi_http::error_code(net::Error(c.code, c.text)).code, c.expected) << c.text;
}

TEST(SenderRequest, OptionsTimeoutsRoundUpToMilliseconds) {
  OutgoingRequest req;
  req.url = "http://h/";
  req.connect_timeout_ns = 1;
  req.between_bytes_timeout_ns = 2'500'000;
  auto out = kelv::wasi_http::client_request(req, net::http::Timeouts{});
  ASSERT_TRUE(out.timeouts);
  EXPECT_EQ(out.timeouts->connect, 1ms);
  EXPECT_EQ(out.timeouts->first_byte, net::http::Timeouts{}.first_byte);
  EXPECT_EQ(out.timeouts->between_bytes, 3ms);
}

}  // namespace
