/*
 * Drives the HTTP client against a small local server and, for TLS, against openssl s_server. The
 * handler chooses by path between echoing, answering late, dripping a body with a pause, closing
 * the connection and a plain 404, and the tests provoke reuse, retries and time-outs with these.
 * The fixture runs server and client on one two-thread pool, while the test thread blocks on
 * futures. Teardown needs that pool alive until the server has been cancelled and the client
 * released.
 */
#include "net/client.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"
#include "test_support.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::http::ClientRequest;
using net::http::Request;
using net::http::Response;

namespace {

class Peer final : public net::http::Handler {
 public:
  asio::awaitable<Response> handle(Request& req) override {
    if (req.path() == "/echo") {
      auto r = Response::text(200, req.method + ":" + req.body);
      // The server's connection id travels back in a header, which is how the tests tell a reused
      // connection from a new one.
      r.headers.set("x-conn", std::to_string(req.connection->id));
      co_return r;
    }
    if (req.path() == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
      // With as_tuple a cancelled timer comes back as an error value instead of an exception, so
      // the handler still runs to its end.
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Response::text(200, "late");
    }
    if (req.path() == "/drip") {
      Response r;
      // The stream is pulled after handle has returned, so the counter lives on the heap and is
      // shared with the lambda.
      auto n = std::make_shared<int>(0);
      r.stream = [n]() -> asio::awaitable<std::optional<std::string>> {
        if (*n == 3) co_return std::nullopt;
        // The count goes up before the wait: the first piece comes at once, the second after 600
        // ms, the third at once, and the fourth call ends the body. That makes 3 x 1000 = 3000
        // bytes.
        if ((*n)++ == 1) {
          asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return std::string(1000, 'd');
      };
      co_return r;
    }
    if (req.path() == "/close") {
      auto r = Response::text(200, "bye");
      r.headers.set("connection", "close");
      co_return r;
    }
    co_return Response::text(404, "nope");
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::move(net::WorkerPool::create("request-pool", 2).value());
    server_ = net::http::Server::create(*pool_, std::make_shared<Peer>());
    auto bound = server_->bind(pool_->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound);
    port_ = bound->port();
    // Detached, so nothing waits for the accept loop itself: it is stopped through token_, and
    // joining the pool ends the threads it ran on.
    asio::co_spawn(pool_->executor(), server_->run(token_), asio::detached);
    client_ = net::http::Client::create(pool_->executor()).value();
  }
  void TearDown() override {
    token_.cancel();
    client_.reset();
    pool_->shutdown();
    pool_->join();
  }
  // Blocks the caller until the answer is there, so call it from the test thread; on a pool thread
  // it would hold up one of the two that do the work.
  net::Result<net::http::ClientResponse> send(ClientRequest req) {
    return asio::co_spawn(pool_->executor(), client_->send(std::move(req)), asio::use_future).get();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  std::unique_ptr<net::WorkerPool> pool_;
  std::shared_ptr<net::http::Server> server_;
  std::shared_ptr<net::http::Client> client_;
  net::CancelToken token_;
  unsigned short port_ = 0;
};

TEST_F(ClientTest, ReusesKeptConnectionsAndSendsBodies) {
  std::string conn;
  for (int i = 0; i < 3; ++i) {
    ClientRequest req{.method = "POST", .url = url("/echo"), .body = fmt::format("n{}", i)};
    auto res = send(std::move(req));
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, fmt::format("POST:n{}", i));
    // The first answer sets the id that the later ones must repeat.
    if (i == 0) conn = std::string(res->headers["x-conn"]);
    EXPECT_EQ(res->headers["x-conn"], conn);  // one connection for all three
  }
  EXPECT_EQ(client_->idle_connections(), 1u);
  // The answer carries "connection: close", so the one idle connection is used up and not kept:
  // the count falls from 1 to 0, and the PUT below needs a new connection.
  auto closing = send({.url = url("/close")});
  ASSERT_TRUE(closing);
  EXPECT_EQ(client_->idle_connections(), 0u);
  auto after = send({.method = "PUT", .url = url("/echo"), .body = ""});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "PUT:");
  auto missing = send({.url = url("/other?q=1")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
}

// A client that keeps no idle connections closes each one after its answer (found by fuzzing:
// handing a connection back used to pop from an empty idle queue).
TEST_F(ClientTest, NoIdleConnectionsKeptWhenTheLimitIsZero) {
  auto client = net::http::Client::create(pool_->executor(), {.max_idle_per_host = 0}).value();
  // A set drops duplicates, so a size of 3 after three requests proves that no connection served
  // twice.
  std::set<std::string> connections;
  for (int i = 0; i < 3; ++i) {
    auto res = asio::co_spawn(pool_->executor(), client->send({.url = url("/echo")}), asio::use_future).get();
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->status, 200u);
    connections.insert(std::string(res->headers["x-conn"]));
    EXPECT_EQ(client->idle_connections(), 0u);
  }
  EXPECT_EQ(connections.size(), 3u);
}

TEST_F(ClientTest, RetriesOnceWhenTheServerDroppedAKeptConnection) {
  ASSERT_TRUE(send({.url = url("/echo")}));
  // The server ends its idle connections; the client still holds one.
  ASSERT_TRUE(asio::co_spawn(pool_->executor(), server_->shutdown(1s), asio::use_future).get());
  auto fresh = net::http::Server::create(*pool_, std::make_shared<Peer>());
  (void)fresh;
  // The listener still runs (only connections were drained): a new request must succeed.
  auto again = send({.url = url("/echo")});
  EXPECT_TRUE(again) << again.error().display();
}

TEST_F(ClientTest, TimeoutsAndStreamedBodies) {
  // The answer takes 500 ms, over the 200 ms allowed for the first byte. The other limits are far
  // longer, so only this one can expire.
  net::http::Timeouts quick{.connect = 2s, .first_byte = 200ms, .between_bytes = 5s};
  auto slow = send({.url = url("/slow"), .timeouts = quick});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code(), net::ErrorCode::Timeout) << slow.error().display();

  std::size_t pieces = 0, bytes = 0;
  // The callback refers to locals of the test, which is fine because send blocks until the
  // transfer is over. Returning true lets it continue.
  ClientRequest drip{.url = url("/drip"), .on_body = [&](std::string_view s) {
                       ++pieces;
                       bytes += s.size();
                       return true;
                     }};
  auto ok = send(std::move(drip));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(bytes, 3000u);
  // Piece boundaries need not survive the network, but the 600 ms pause after the first 1000 bytes
  // keeps the whole body from arriving as one.
  EXPECT_GE(pieces, 2u);
  // The bytes went to on_body and are not collected a second time.
  EXPECT_TRUE(ok->body.empty());

  // Here the head and the first piece arrive in time, and it is the 600 ms gap that exceeds the
  // 200 ms allowed between bytes.
  auto stalled = send({.url = url("/drip"), .timeouts = net::http::Timeouts{.between_bytes = 200ms}});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code(), net::ErrorCode::Timeout) << stalled.error().display();
}

TEST_F(ClientTest, RefusesBadUrlsAndReportsConnectionFailures) {
  // In turn a scheme that is not HTTP, text that is no URL at all, and an empty host.
  for (const char* bad : {"ftp://x/", "not a url", "http:///nohost"}) {
    auto r = send({.url = bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), net::ErrorCode::InvalidUrl) << bad;
  }
  // Nothing listens on a port just reported as free, so the connection is refused.
  auto refused = send({.url = fmt::format("http://127.0.0.1:{}/", testing_net::free_port())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), net::ErrorCode::Connect);
  // The blocking helper.
  auto blocking = net::http::fetch({.method = "POST", .url = url("/echo"), .body = "b"});
  ASSERT_TRUE(blocking);
  EXPECT_EQ(blocking->body, "POST:b");
}

TEST(ClientTls, VerifiesAgainstTheGivenCaAndTheHostName) {
  auto dir = testing_net::temp_dir("tls");
  ASSERT_EQ(testing_net::run(fmt::format("{}/tests/certs/make-test-certs.sh {}", KELV_SOURCE_DIR, dir)).status, 0);
  auto port = testing_net::free_port();
  // With exec the shell becomes openssl, leaving no shell process between it and the Child. The
  // -www option makes it answer requests with a status page, which the body check below relies on.
  testing_net::Child server(fmt::format("exec openssl s_server -quiet -www -accept 127.0.0.1:{} -cert {}/server.pem "
                                        "-key {}/server.key >/dev/null 2>&1",
                                        port, dir, dir));
  ASSERT_TRUE(testing_net::wait_for_port(port));
  auto url = fmt::format("https://localhost:{}/", port);

  net::http::ClientOptions trusting;
  // A CA file that cannot be read must fail the request, not fall back to some other set of
  // authorities.
  trusting.ca_file = dir + "/server-ca-missing.pem";
  EXPECT_FALSE(net::http::fetch({.url = url}, trusting));  // unreadable CA file
  trusting.ca_file = dir + "/ca.pem";

  auto ok = net::http::fetch({.url = url}, trusting);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->status, 200u);
  EXPECT_NE(ok->body.find("s_server"), std::string::npos);

  // Without a CA file the test authority is unknown to the client, so the same server is now
  // refused.
  auto untrusted = net::http::fetch({.url = url});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code(), net::ErrorCode::Tls);

  // The certificate names "localhost", not the address.
  auto wrong_name = net::http::fetch({.url = fmt::format("https://127.0.0.1:{}/", port)}, trusting);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().code(), net::ErrorCode::Tls);
  std::filesystem::remove_all(dir);
}

}  // namespace
