#include "net/server.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/cancel.h"
#include "net/pool.h"
#include "test_support.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::http::Request;
using net::http::Response;
using testing_net::run;

namespace {

// Answers by path: /hello, /echo (body back), /info (what the server saw), /slow, /big, /stream.
class TestHandler final : public net::http::Handler {
 public:
  asio::awaitable<Response> handle(Request& req) override {
    ++requests;
    auto path = req.path();
    if (path == "/echo") co_return Response::text(200, req.body, "application/octet-stream");
    if (path == "/info")
      co_return Response::text(200, fmt::format("{} {} host={} v={} conn={} peer={} q={} field={}", req.method,
                                                req.path(), req.host, req.version, req.connection->id,
                                                req.peer().address().to_string(), req.query(),
                                                std::string_view(req.headers[boost::beast::http::field::host])));
    if (path == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Response::text(200, "slow done");
    }
    if (path == "/big") co_return Response::text(200, std::string(64 * 1024 * 1024, 'x'));
    if (path == "/throw") throw std::runtime_error("boom");
    if (path == "/nocontent") {
      auto r = Response::text(204, "dropped");
      r.headers.set("x-kept", "yes");
      co_return r;
    }
    if (path == "/interim") co_return Response::text(103, "early hints are not an answer");
    if (path == "/nocontent-length") {
      // A length and a body on an answer that may have neither: both are dropped.
      Response r;
      r.status = 204;
      r.headers.set("content-length", "5");
      auto n = std::make_shared<int>(0);
      r.stream = [n]() -> asio::awaitable<std::optional<std::string>> {
        if ((*n)++ == 2) co_return std::nullopt;
        co_return "abc";
      };
      co_return r;
    }
    if (path == "/inject") {
      auto r = Response::text(200, "ok");
      r.headers.set("x-bad", "a\r\nx-evil: 1");
      r.headers.set("content-length", "999");  // framing is the server's
      co_return r;
    }
    if (path == "/stream") {
      Response r;
      r.headers.set("content-type", "text/plain");
      auto n = std::make_shared<int>(0);
      r.stream = [n]() -> asio::awaitable<std::optional<std::string>> {
        if (*n == 3) co_return std::nullopt;
        co_return fmt::format("part{};", (*n)++);
      };
      co_return r;
    }
    if (path == "/stream-length" || path == "/stream-short") {
      // A declared length: 18 bytes follow, which is the whole body for one path and too short for
      // the other.
      Response r;
      r.headers.set("content-length", path == "/stream-length" ? "18" : "30");
      auto n = std::make_shared<int>(0);
      r.stream = [n]() -> asio::awaitable<std::optional<std::string>> {
        if (*n == 3) co_return std::nullopt;
        co_return fmt::format("part{};", (*n)++);
      };
      co_return r;
    }
    if (path == "/metered" || path == "/metered-stream") {
      // Tells `metered` what the server wrote for the answer.
      struct Meter final : net::http::SentBytes {
        TestHandler* handler;
        explicit Meter(TestHandler* h) : handler(h) {}
        void sent(std::uint64_t bytes) noexcept override {
          std::lock_guard lock(handler->metered_mutex);
          handler->metered.push_back(bytes);
        }
      };
      Response r = Response::text(200, std::string(1000, 'm'));
      r.headers.set("x-meter", "yes");
      if (path == "/metered-stream") {
        r.body.clear();
        auto n = std::make_shared<int>(0);
        r.stream = [n]() -> asio::awaitable<std::optional<std::string>> {
          if (*n == 3) co_return std::nullopt;
          co_return std::string(static_cast<std::size_t>(100 * ++*n), 's');
        };
      }
      r.on_sent = std::make_shared<Meter>(this);
      co_return r;
    }
    co_return Response::text(200, "hello");
  }
  void on_connection(net::http::ConnectionContext&) override { ++connections; }
  std::atomic<int> requests{0}, connections{0};
  std::mutex metered_mutex;
  std::vector<std::uint64_t> metered;  // guarded by metered_mutex
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(net::http::ServerOptions opts) {
    main_ = std::move(net::WorkerPool::create("kelv-runtime", 1).value());
    requests_ = std::move(net::WorkerPool::create("request-pool", 4).value());
    handler_ = std::make_shared<TestHandler>();
    server_ = net::http::Server::create(*requests_, handler_, opts);
    auto bound = server_->bind(main_->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value()) << bound.error().display();
    port_ = bound->port();
    loop_ = asio::co_spawn(main_->executor(), server_->run(token_), asio::use_future);
  }
  void TearDown() override {
    token_.cancel();
    if (loop_.valid()) loop_.wait_for(5s);
    server_->close_listener();
    auto drained = asio::co_spawn(main_->executor(), server_->shutdown(2s), asio::use_future);
    drained.wait_for(5s);
    requests_->shutdown();
    main_->shutdown();
    requests_->join();
    main_->join();
    server_.reset();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  bool still_answers() {
    auto r = run(fmt::format("curl -s --max-time 5 {}", url("/hello")));
    return r.output == "hello";
  }

  std::unique_ptr<net::WorkerPool> main_, requests_;
  std::shared_ptr<TestHandler> handler_;
  std::shared_ptr<net::http::Server> server_;
  net::CancelToken token_;
  std::future<void> loop_;
  unsigned short port_ = 0;
};

TEST_F(ServerTest, CurlHttp1KeepAliveReusesOneConnection) {
  auto r = run(fmt::format("curl -s --http1.1 {} {} -H 'Host: app.example' {}", url("/hello"), url("/echo"),
                           url("/info?x=1")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.substr(0, 5), "hello");
  EXPECT_NE(r.output.find("GET /info host=app.example v=11"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("peer=127.0.0.1 q=x=1"), std::string::npos) << r.output;
  EXPECT_EQ(handler_->connections.load(), 1);
  EXPECT_EQ(handler_->requests.load(), 3);
}

TEST_F(ServerTest, CurlHttp2PriorKnowledgeOnTheSamePort) {
  auto r = run(fmt::format("curl -s --http2-prior-knowledge -w ' %{{http_version}}' {} -H 'Host: h2.example'",
                           url("/info")));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("GET /info host=h2.example v=20"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" 2"), std::string::npos) << r.output;
  // A body of several frames, echoed back whole.
  auto post = run(fmt::format("head -c 300000 /dev/urandom > /tmp/net_h2_body_{0} && curl -s --http2-prior-knowledge "
                              "--data-binary @/tmp/net_h2_body_{0} {1} | cmp - /tmp/net_h2_body_{0} && echo same; "
                              "rm -f /tmp/net_h2_body_{0}",
                              ::getpid(), url("/echo")));
  EXPECT_EQ(post.output, "same\n");
  auto many = run(fmt::format("curl -s --http2-prior-knowledge --parallel --parallel-immediate {0} {0} {0} {1}",
                              url("/hello"), url("/stream")));
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(testing_net::count(many.output, "hello"), 3u) << many.output;
  for (const char* part : {"part0;", "part1;", "part2;"})  // transfers may interleave
    EXPECT_EQ(testing_net::count(many.output, part), 1u) << many.output;
}

// Requests one after another on one HTTP/2 connection, each after the previous answer ended, and
// several streams open at once on one connection. curl 7.88 cannot ask this: on a reused
// prior-knowledge connection it stops with "Error in the HTTP2 framing layer" before it sends the
// second request (a fault of its own, mended in curl 7.89; nginx gets the same), so nghttp2's own
// clients send these.
TEST_F(ServerTest, Http2RequestsInTurnReuseOneConnection) {
  auto sequential = run(fmt::format("h2load -n 6 -c 1 -m 1 {} 2>&1", url("/hello")));
  EXPECT_EQ(sequential.status, 0) << sequential.output;
  EXPECT_NE(sequential.output.find("6 total, 6 started, 6 done, 6 succeeded, 0 failed"), std::string::npos)
      << sequential.output;
  EXPECT_NE(sequential.output.find("status codes: 6 2xx"), std::string::npos) << sequential.output;
  EXPECT_EQ(handler_->connections.load(), 1);
  EXPECT_EQ(handler_->requests.load(), 6);

  auto together = run(fmt::format("nghttp {} {} {} 2>&1", url("/hello"), url("/stream"), url("/hello?again")));
  EXPECT_EQ(together.status, 0) << together.output;
  EXPECT_EQ(testing_net::count(together.output, "hello"), 2u) << together.output;
  for (const char* part : {"part0;", "part1;", "part2;"})  // the streams interleave
    EXPECT_EQ(testing_net::count(together.output, part), 1u) << together.output;
  EXPECT_EQ(handler_->connections.load(), 2);
  EXPECT_EQ(handler_->requests.load(), 9);
}

// HTTP/2 is chosen by the first bytes only: a request asking to upgrade to h2c is answered as
// the HTTP/1.1 request it is, body included, and the connection stays HTTP/1.1.
TEST_F(ServerTest, UpgradeToH2cIsAnsweredOverHttp1) {
  auto r = run(fmt::format("curl -s --http2 -w ' %{{http_version}}' --data-binary upgraded-body {} {}", url("/echo"),
                           url("/info")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("upgraded-body", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("POST /info host=127.0.0.1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("v=11"), std::string::npos) << r.output;
  EXPECT_EQ(testing_net::count(r.output, " 1.1"), 2u) << r.output;
  EXPECT_EQ(handler_->connections.load(), 1);
}

TEST_F(ServerTest, StreamedResponseIsChunkedOverHttp1AndHandlerFailureIs500) {
  auto r = run(fmt::format("curl -s -D - --http1.1 {}", url("/stream")));
  EXPECT_NE(r.output.find("Transfer-Encoding: chunked"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("part0;part1;part2;"), std::string::npos) << r.output;
  auto f = run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' {}", url("/throw")));
  EXPECT_EQ(f.output, "500");
  EXPECT_TRUE(still_answers());
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  testing_net::RawClient c(port_);
  c.send("GET /info?n=1 HTTP/1.1\r\nHost: a\r\n\r\nGET /info?n=2 HTTP/1.1\r\nHost: b\r\n\r\n"
         "POST /echo HTTP/1.1\r\nHost: c\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde");
  auto out = c.read_until_closed();
  auto p1 = out.find("q=n=1"), p2 = out.find("q=n=2"), p3 = out.find("abcde");
  ASSERT_NE(p1, std::string::npos) << out;
  ASSERT_NE(p2, std::string::npos) << out;
  ASSERT_NE(p3, std::string::npos) << out;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_EQ(testing_net::count(out, "HTTP/1.1 200 OK"), 3u);
}

TEST_F(ServerTest, RequestsSplitAcrossReadsAreAnsweredInOrder) {
  // Headers that arrive in pieces, a second request that starts in the first one's last piece,
  // and pauses between the pieces, so the server reads, finds the socket empty and waits.
  testing_net::RawClient c(port_);
  const std::string_view pieces[] = {"GET /info?n=1 HTTP/1.1\r\nHo", "st: a\r\n", "\r\nGET /info?n=2 HTTP/1.1\r",
                                     "\nHost: b\r\nConnection: close\r\n\r\n"};
  for (auto piece : pieces) {
    c.send(piece);
    std::this_thread::sleep_for(30ms);
  }
  auto out = c.read_until_closed();
  auto p1 = out.find("q=n=1"), p2 = out.find("q=n=2");
  ASSERT_NE(p1, std::string::npos) << out;
  ASSERT_NE(p2, std::string::npos) << out;
  EXPECT_LT(p1, p2);
  EXPECT_EQ(testing_net::count(out, "HTTP/1.1 200 OK"), 2u);
}

TEST_F(ServerTest, AnswerLargerThanTheSocketBufferArrivesWhole) {
  // The first write takes only part of it; the rest follows once the client reads.
  auto r = run(fmt::format("curl -s --http1.1 {} {} | wc -c", url("/big"), url("/hello")));
  EXPECT_EQ(r.output, std::to_string(64 * 1024 * 1024 + 5) + "\n");
  EXPECT_EQ(handler_->connections.load(), 1);  // both answers on one kept-alive connection
}

TEST_F(ServerTest, ResponseHeadersFollowVersionStatusAndFraming) {
  struct Case {
    const char* name;
    std::string request;
    std::string expect;  // the whole answer, or its start
    bool open_after;     // the connection stays open
  } cases[] = {
      {"1.1 keep-alive", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", true},
      {"1.0 closes", "GET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", false},
      {"1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", true},
      {"1.1 close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", false},
      {"204 has no body and no length", "GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nx-kept: yes\r\n\r\n", true},
      {"fields with line breaks and handler framing are not sent", "GET /inject HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok", true},
      {"HEAD keeps the length, sends no body", "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", true},
      {"a streamed body of declared length goes unchunked", "GET /stream-length HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\npart0;part1;part2;", true},
      {"a streamed body shorter than declared ends the connection", "GET /stream-short HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\npart0;part1;part2;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_net::RawClient client(port_);
    client.send(c.request);
    auto out = client.read_some_for(300);
    // Every answer carries one Date field (its value is the clock's); the rest is compared whole.
    const auto date = out.find("Date: ");
    ASSERT_NE(date, std::string::npos) << out;
    out.erase(date, out.find("\r\n", date) + 2 - date);
    EXPECT_EQ(out.find("Date: "), std::string::npos) << out;
    EXPECT_EQ(out, c.expect);
    // A second request on the same connection is answered only when it stayed open.
    boost::system::error_code ec;
    asio::write(client.socket, asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    auto more = client.read_some_for(300);
    EXPECT_EQ(more.find("hello") != std::string::npos, c.open_after) << more;
  }
}

// A target in absolute form names the server: its authority replaces the Host field, its path
// and query are the target.
TEST_F(ServerTest, AbsoluteFormTargetsGiveTheirAuthorityAndPath) {
  struct Case {
    std::string target;
    std::string expect;
  } cases[] = {
      {"http://abs.example:8080/info?x=1", "GET /info host=abs.example:8080 v=11"},
      {"HTTPS://abs.example/info", "GET /info host=abs.example v=11"},
      {"http://abs.example?x=1", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testing_net::RawClient client(port_);
    client.send("GET " + c.target + " HTTP/1.1\r\nHost: other.example\r\nConnection: close\r\n\r\n");
    auto out = client.read_until_closed();
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 200") << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  }
  testing_net::RawClient client(port_);
  client.send("GET http://abs.example:8080/info?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(client.read_until_closed().find(" q=x=1 field=abs.example:8080"), std::string::npos);
}

// Over HTTP/2 as over HTTP/1.1: an interim status is no answer, a 204 has neither length nor
// body, and a host field must name the server that :authority names.
TEST_F(ServerTest, Http2AnswersKeepTheirFramingRules) {
  const auto h2 = [&](const std::string& args) {
    return run(
        fmt::format("curl -s --http2-prior-knowledge -o /dev/null -w '%{{http_code}} %{{size_download}}' {}", args));
  };
  auto interim = h2(url("/interim"));
  EXPECT_EQ(interim.status, 0);
  EXPECT_EQ(interim.output, "500 21");
  for (const char* path : {"/nocontent", "/nocontent-length"}) {
    auto none = h2(url(path));
    EXPECT_EQ(none.status, 0) << path << ": " << none.output;
    EXPECT_EQ(none.output, "204 0") << path;
  }
  auto headers = run(fmt::format("curl -s --http2-prior-knowledge -D - -o /dev/null {}", url("/nocontent-length")));
  EXPECT_EQ(headers.output.find("content-length"), std::string::npos) << headers.output;
  EXPECT_TRUE(still_answers());

  // nghttp sends the host field beside the :authority of its address.
  auto same = run(fmt::format("nghttp -H 'host: 127.0.0.1:{}' {} 2>&1", port_, url("/info")));
  EXPECT_NE(same.output.find("GET /info host=127.0.0.1"), std::string::npos) << same.output;
  struct Case {
    std::string authority, host;
    bool served;
  } cases[] = {
      {"", "other.example", false},
      {"a.example", "A.Example", true},
      {"a.example", "a.example:80", true},  // the default port of http names the same server
      {"a.example:80", "a.example", true},
      {"[::1]", "[::1]:80", true},
      {"a.example", "a.example:8080", false},
      {"a.example", "a.example:443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority + " / " + c.host);
    const std::string authority = c.authority.empty() ? "" : fmt::format("-H ':authority: {}' ", c.authority);
    auto got = run(fmt::format("nghttp -v {}-H 'host: {}' {} 2>&1", authority, c.host, url("/info")));
    EXPECT_NE(got.output.find(c.served ? ":status: 200" : ":status: 400"), std::string::npos) << got.output;
  }
}

// What the server tells an answer's meter is every byte it wrote for that answer: under HTTP/1.1
// all the client received (status line, fields, body, chunk framing), under HTTP/2 every frame of
// the answer's stream with its header, buffered or streamed.
TEST_F(ServerTest, AnAnswersMeterIsToldEveryByteWrittenForIt) {
  const auto told = [&](std::size_t index) -> std::uint64_t {
    for (int i = 0; i < 500; ++i) {  // the ceiling only stops a hung test
      {
        std::lock_guard lock(handler_->metered_mutex);
        if (handler_->metered.size() > index) return handler_->metered[index];
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  };
  std::size_t next = 0;
  for (const char* path : {"/metered", "/metered-stream"}) {
    SCOPED_TRACE(path);
    testing_net::RawClient client(port_);
    // Two answers on one connection, each metered apart; the second ends the connection, so all
    // bytes received are the two answers'.
    client.send(fmt::format("GET {0} HTTP/1.1\r\nHost: a\r\n\r\nGET {0} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                            path));
    const std::string received = client.read_until_closed();
    const auto first = told(next++), second = told(next++);
    const std::uint64_t body = std::string_view(path) == "/metered" ? 1000 : 600;
    EXPECT_GT(first, body);
    EXPECT_EQ(first + second, received.size()) << received.substr(0, 300);
    EXPECT_EQ(received.substr(0, first).find("HTTP/1.1 200", 1), std::string::npos);  // the first answer whole
    EXPECT_EQ(received.substr(first).rfind("HTTP/1.1 200", 0), 0u);
  }
  for (const char* path : {"/metered", "/metered-stream"}) {
    SCOPED_TRACE(std::string("HTTP/2 ") + path);
    auto got = run(fmt::format("nghttp -v {} 2>&1", url(path)));
    ASSERT_EQ(got.status, 0) << got.output;
    // "recv DATA frame <length=1000, flags=0x01, stream_id=13>": the frames of the request's stream.
    const std::string stream = got.output.substr(got.output.find("send HEADERS frame"));
    const auto id_at = stream.find("stream_id=");
    const std::string id = stream.substr(id_at + 10, stream.find('>', id_at) - id_at - 10);
    std::uint64_t frames = 0;
    std::istringstream lines(got.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("recv ") == std::string::npos || line.find("stream_id=" + id + ">") == std::string::npos) continue;
      const auto at = line.find("<length=") + 8;
      frames += 9 + std::stoull(line.substr(at, line.find(',', at) - at));
    }
    const std::uint64_t body = std::string_view(path) == "/metered" ? 1000 : 600;
    EXPECT_GT(frames, body + 18) << got.output;
    EXPECT_EQ(told(next++), frames) << got.output;
  }
}

TEST_F(ServerTest, BadRequestsGetTheirStatusAndTheServerStaysUp) {
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"BLAH\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "431"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", "413"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n", "400"},
      {"GET /info HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", "400"},
      {"GET http://user:pw@a.example/info HTTP/1.1\r\nHost: a.example\r\n\r\n", "400"},
      {"GET http:///info HTTP/1.1\r\nHost: a.example\r\n\r\n", "400"},
      {"GET /interim HTTP/1.1\r\nHost: x\r\n\r\n", "500"},
  };
  for (const auto& c : cases) {
    testing_net::RawClient client(port_);
    client.send(c.request);
    auto out = client.read_until_closed();
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + c.status) << c.request.substr(0, 60) << " -> " << out.substr(0, 60);
  }
  EXPECT_TRUE(still_answers());
}

TEST_F(ServerTest, AbruptDisconnectsDoNotHurtOthers) {
  for (int i = 0; i < 20; ++i) {
    testing_net::RawClient c(port_);
    if (i % 3 == 0) c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
    else if (i % 3 == 1) c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    else c.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0", 26));
    linger l{1, 0};  // reset instead of a clean close
    ::setsockopt(c.socket.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  EXPECT_TRUE(still_answers());
  for (int i = 0; i < 100 && server_->connection_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->connection_count(), 0u);
}

class TightServerTest : public ServerTest {
 protected:
  void SetUp() override {
    net::http::ServerOptions o;
    o.header_timeout = 300ms;
    o.idle_timeout = 500ms;
    o.write_timeout = 300ms;
    o.max_body_bytes = 1024;
    start(o);
  }
};

TEST_F(TightServerTest, SlowHeadersAreClosedAfterTheHeaderTimeout) {
  testing_net::RawClient c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes
  auto start = std::chrono::steady_clock::now();
  auto out = c.read_until_closed(5);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, "");
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 200ms);
  EXPECT_TRUE(still_answers());
}

TEST_F(TightServerTest, IdleKeepAliveConnectionIsClosed) {
  testing_net::RawClient c(port_);
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto out = c.read_until_closed(5);
  EXPECT_NE(out.find("hello"), std::string::npos);  // answered, then closed when idle
}

TEST_F(TightServerTest, BodyLimitHoldsForBothProtocols) {
  auto h1 = run(fmt::format("head -c 5000 /dev/zero | curl -s -o /dev/null -w '%{{http_code}}' --data-binary @- {}",
                            url("/echo")));
  EXPECT_EQ(h1.output, "413");
  auto h1chunked = run(fmt::format("head -c 5000 /dev/zero | curl -s -o /dev/null -w '%{{http_code}}' "
                                   "-H 'Transfer-Encoding: chunked' --data-binary @- {}",
                                   url("/echo")));
  EXPECT_EQ(h1chunked.output, "413");
  auto h2 = run(fmt::format("head -c 5000 /dev/zero | curl -s -o /dev/null -w '%{{http_code}}' "
                            "--http2-prior-knowledge --data-binary @- {}",
                            url("/echo")));
  EXPECT_EQ(h2.output, "413");
  auto small = run(fmt::format("curl -s --http2-prior-knowledge --data-binary 1234 {}", url("/echo")));
  EXPECT_EQ(small.output, "1234");
}

TEST_F(TightServerTest, PeerThatStopsReadingIsDropped) {
  testing_net::RawClient c(port_);
  int small = 4096;
  ::setsockopt(c.socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1500ms);  // never read
  EXPECT_TRUE(still_answers());
  for (int i = 0; i < 100 && server_->connection_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->connection_count(), 0u);
}

TEST_F(ServerTest, ShutdownFinishesInFlightRequestsAndStopsAccepting) {
  auto slow = std::async(std::launch::async, [&] { return run(fmt::format("curl -s {}", url("/slow"))); });
  auto slow2 = std::async(std::launch::async,
                          [&] { return run(fmt::format("curl -s --http2-prior-knowledge {}", url("/slow"))); });
  testing_net::RawClient idle(port_);
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  token_.cancel();
  loop_.wait_for(5s);
  server_->close_listener();
  auto drained = asio::co_spawn(main_->executor(), server_->shutdown(5s), asio::use_future);
  EXPECT_EQ(slow.get().output, "slow done");
  EXPECT_EQ(slow2.get().output, "slow done");
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(drained.get());
  EXPECT_NE(idle.read_until_closed(2).find("hello"), std::string::npos);  // answered, then closed
  EXPECT_NE(run(fmt::format("curl -s --max-time 2 {}", url("/hello"))).status, 0);
}

// "/block" holds its worker's thread (not its coroutine: the event loop stops with it) until the
// test lets it go, as a long task that never gives its worker back does; anything else answers.
class BlockingHandler final : public net::http::Handler {
 public:
  asio::awaitable<Response> handle(Request& request) override {
    if (request.target == "/block") {
      std::unique_lock lock(mutex_);
      ++blocked_;
      changed_.notify_all();
      changed_.wait_for(lock, 20s, [&] { return released_; });
    }
    co_return Response::text(200, "ok");
  }
  void wait_blocked(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return blocked_ == n; })) << blocked_ << " blocked";
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
};

// With every worker but one held by a task that never yields, new connections go to the free
// worker: each is answered at once, none waits for a held one.
TEST(ServerAccept, NewConnectionsGoToTheWorkerThatIsFree) {
  constexpr int kWorkers = 4;
  auto main = std::move(net::WorkerPool::create("kelv-runtime", 1).value());
  auto requests = std::move(net::WorkerPool::create("request-pool", kWorkers).value());
  auto handler = std::make_shared<BlockingHandler>();
  auto server = net::http::Server::create(*requests, handler, {});
  auto bound = server->bind(main->executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.has_value()) << bound.error().display();
  net::CancelToken token;
  auto loop = asio::co_spawn(main->executor(), server->run(token), asio::use_future);
  std::vector<std::unique_ptr<testing_net::RawClient>> held;
  const auto release = [&] {
    handler->release();
    token.cancel();
    loop.wait_for(5s);
    server->close_listener();
    asio::co_spawn(main->executor(), server->shutdown(2s), asio::use_future).wait_for(5s);
    requests->shutdown();
    main->shutdown();
    requests->join();
    main->join();
  };
  for (int k = 0; k < kWorkers - 1; ++k) {
    // One at a time: a worker accepts the next connection only once it is free again.
    held.push_back(std::make_unique<testing_net::RawClient>(bound->port()));
    held.back()->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    handler->wait_blocked(k + 1);
  }
  for (int round = 0; round < 20; ++round) {
    const auto began = std::chrono::steady_clock::now();
    testing_net::RawClient client(bound->port());
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = client.read_until_closed(5);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_LT(took, 200ms) << "round " << round;
  }
  release();
  for (auto& client : held) EXPECT_TRUE(client->read_some_for(2000).starts_with("HTTP/1.1 200"));
}

}  // namespace

namespace {
// Raw HTTP/2 frames for hand-made h2c clients.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0x7f));
  f.append(payload);
  return f;
}
constexpr std::uint8_t kHeaders = 1, kEndStream = 1, kEndHeaders = 4;
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(4, 0, 0, "");
// HPACK: GET, http, "/", :authority "a" (literal, indexed name).
const std::string kGetHello = std::string("\x82\x86\x84\x41\x01" "a", 6);
}  // namespace

// The header time-out is short and the idle time-out long, so a close within a few seconds can
// only come from the header time-out.
class H2HeaderTimeoutTest : public ServerTest {
 protected:
  void SetUp() override {
    net::http::ServerOptions o;
    o.header_timeout = 300ms;
    o.idle_timeout = 30s;
    start(o);
  }
};

TEST_F(H2HeaderTimeoutTest, IncompleteRequestHeaderClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string complete = h2_frame(kHeaders, kEndStream | kEndHeaders, 1, kGetHello);
  const Case cases[] = {
      {"preface only, no request", kPreface},
      {"HEADERS without END_HEADERS and no CONTINUATION", kPreface + h2_frame(kHeaders, kEndStream, 1, kGetHello)},
      {"HEADERS frame cut short", kPreface + complete.substr(0, complete.size() - 3)},
      {"second request's header left incomplete",
       kPreface + complete + h2_frame(kHeaders, kEndStream, 3, kGetHello)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_net::RawClient client(port_);
    client.send(c.bytes);
    auto start = std::chrono::steady_clock::now();
    auto out = client.read_until_closed(10);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s);
    EXPECT_GE(took, 200ms);
  }
  EXPECT_TRUE(still_answers());
  for (int i = 0; i < 100 && server_->connection_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->connection_count(), 0u);
}

TEST_F(H2HeaderTimeoutTest, ConnectionWithCompleteRequestsOutlivesTheHeaderTimeout) {
  testing_net::RawClient client(port_);
  client.send(kPreface + h2_frame(kHeaders, kEndStream | kEndHeaders, 1, kGetHello));
  auto out = client.read_some_for(1000);  // well past the header time-out
  EXPECT_NE(out.find("hello"), std::string::npos);
  EXPECT_EQ(server_->connection_count(), 1u);  // idle, not timed out
}
