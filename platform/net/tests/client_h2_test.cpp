// The client against nginx over TLS: HTTP/2 by ALPN (one multiplexed connection), and HTTP/1.1
// when HTTP/2 is switched off.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nghttp2/nghttp2.h>

#include <boost/asio/write.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/client.h"
#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"
#include "test_support.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// One GET goes alone to open the connection, then eight POSTs run at once. nginx puts its own
// connection number in the answers, so a client that opened a second connection would be caught by
// a different number.
TEST(ClientHttp2, MultiplexesRequestsOverOneTlsConnection) {
  auto dir = testing_net::temp_dir("h2");
  ASSERT_EQ(testing_net::run(fmt::format("{}/tests/certs/make-test-certs.sh {}", KELV_SOURCE_DIR, dir)).status, 0);
  auto port = testing_net::free_port();
  // The text is a format string: {0} is a placeholder and doubled braces stand for single ones.
  // The location / echoes what nginx saw of the request, so the answer's body shows the protocol,
  // connection and length as they arrived.
  auto nginx = testing_net::start_nginx(
      dir, port, "ssl http2",
      R"(ssl_certificate {0}/server.pem; )"
      R"(ssl_certificate_key {0}/server.key; )"
      R"(location / {{ default_type text/plain; return 200 "$server_protocol $request_method $host conn=$connection len=$content_length"; }} )"
      R"(location /missing {{ return 404; }})");
  ASSERT_TRUE(testing_net::wait_for_port(port));

  auto pool = std::move(net::WorkerPool::create("utility-pool", 2).value());
  net::http::ClientOptions options;
  options.ca_file = dir + "/ca.pem";
  auto client = net::http::Client::create(pool->executor(), options).value();
  auto url = fmt::format("https://localhost:{}/", port);
  std::vector<std::future<net::Result<net::http::ClientResponse>>> results;
  // Waiting here matters: the connection exists and its number is known before the concurrent
  // requests start.
  auto first = asio::co_spawn(pool->executor(), client->send({.url = url + "a"}), asio::use_future).get();
  ASSERT_TRUE(first) << first.error().display();
  // The version is ten times the major number plus the minor one: 20 for HTTP/2.0, 11 for HTTP/1.1
  // further down.
  EXPECT_EQ(first->version, 20u);
  EXPECT_NE(first->body.find("HTTP/2.0 GET localhost"), std::string::npos) << first->body;
  // Cuts out the connection part up to the next space: "HTTP/2.0 GET localhost conn=3 len=" gives
  // "conn=3".
  auto conn = first->body.substr(first->body.find("conn="));
  conn = conn.substr(0, conn.find(' '));
  // Every body has its own size, which ties an answer to its request: i = 3 sends 103 bytes and
  // must read back len=103, so answers swapped between streams would fail.
  for (int i = 0; i < 8; ++i)
    results.push_back(asio::co_spawn(
        pool->executor(), client->send({.method = "POST", .url = url + "b", .body = std::string(100 + i, 'x')}),
        asio::use_future));
  for (int i = 0; i < 8; ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200u);
    EXPECT_NE(r->body.find("POST"), std::string::npos);
    // The added space ends the number, otherwise conn=3 would also match conn=31.
    EXPECT_NE(r->body.find(conn + " "), std::string::npos) << r->body << " vs " << conn;  // same connection
    EXPECT_NE(r->body.find(fmt::format("len={}", 100 + i)), std::string::npos) << r->body;
  }
  // A 404 is still a completed exchange: the result holds a value and only its status differs.
  auto missing = asio::co_spawn(pool->executor(), client->send({.url = url + "missing"}), asio::use_future).get();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);

  // This is for the fetch below, which is handed the options directly. The CA file stays set, so
  // the same certificate is accepted over HTTP/1.1.
  options.http2 = false;
  auto h1 = net::http::fetch({.url = url}, options);
  ASSERT_TRUE(h1) << h1.error().display();
  EXPECT_EQ(h1->version, 11u);
  EXPECT_NE(h1->body.find("HTTP/1.1 GET"), std::string::npos) << h1->body;
  client.reset();  // closes the HTTP/2 connection
  // The pool still runs during this pause, which leaves its threads time to finish closing the
  // connection before shutdown.
  std::this_thread::sleep_for(100ms);
  pool->shutdown();
  pool->join();
  std::filesystem::remove_all(dir);
}

// h2c with prior knowledge: requests multiplexed over one plain connection, against nginx and
// against our own server; without the option our server is spoken to in HTTP/1.1.
class Whoami final : public net::http::Handler {
 public:
  asio::awaitable<net::http::Response> handle(net::http::Request& req) override {
    // Uses the same layout as the nginx line in the test below, so one set of checks reads both
    // peers; only the version is spelled differently, v=20 against v=HTTP/2.0.
    co_return net::http::Response::text(
        200, fmt::format("v={} {} {} conn={} len={}", req.version, req.method, req.host, req.connection->id, req.body.size()));
  }
};

TEST(ClientH2c, PriorKnowledgeOverPlainTcp) {
  auto dir = testing_net::temp_dir("h2c");
  auto nginx_port = testing_net::free_port();
  auto nginx = testing_net::start_nginx(
      dir, nginx_port, "http2",
      R"(location / {{ default_type text/plain; return 200 "v=$server_protocol $request_method $host conn=$connection len=$content_length"; }})");
  ASSERT_TRUE(testing_net::wait_for_port(nginx_port));

  auto pool = std::move(net::WorkerPool::create("request-pool", 2).value());
  auto server = net::http::Server::create(*pool, std::make_shared<Whoami>());
  // Port 0 lets the system choose a free port; the one it chose is read from bound->port().
  auto bound = server->bind(pool->executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound);
  net::CancelToken token;
  auto loop = asio::co_spawn(pool->executor(), server->run(token), asio::use_future);

  struct Peer {
    const char* name;
    unsigned short port;
    std::string version;  // as each peer prints it
  } peers[] = {{"nginx", nginx_port, "v=HTTP/2.0"}, {"our server", bound->port(), "v=20"}};
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    auto url = fmt::format("http://127.0.0.1:{}/", peer.port);
    auto client = net::http::Client::create(pool->executor(), {.h2c = true}).value();
    // The first request opens the connection; the others share it.
    auto first = asio::co_spawn(pool->executor(), client->send({.url = url}), asio::use_future).get();
    ASSERT_TRUE(first) << first.error().display();
    std::vector<std::future<net::Result<net::http::ClientResponse>>> results;
    for (int i = 0; i < 6; ++i)
      results.push_back(asio::co_spawn(
          pool->executor(), client->send({.method = "POST", .url = url + "x", .body = std::string(10 + i, 'y')}),
          asio::use_future));
    for (int i = 0; i < 6; ++i) {
      auto r = results[i].get();
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->version, 20u);
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test.
      EXPECT_EQ(r->body.rfind(peer.version + " POST 127.0.0.1", 0), 0u) << r->body;
      EXPECT_NE(r->body.find(fmt::format("len={}", 10 + i)), std::string::npos) << r->body;
      auto c = r->body.substr(r->body.find("conn="));
      c = c.substr(0, c.find(' '));
      EXPECT_NE(first->body.find(c + " "), std::string::npos) << first->body << " vs " << c;  // one connection
    }
    if (peer.port == bound->port()) {  // nginx's h2c port speaks nothing else
      auto h1 = net::http::fetch({.url = url});
      ASSERT_TRUE(h1) << h1.error().display();
      EXPECT_EQ(h1->version, 11u) << h1->body;
    }
  }
  // The token tells run to end, and the wait gives it up to five seconds to do so while the pool
  // threads it runs on still exist.
  token.cancel();
  loop.wait_for(5s);
  pool->shutdown();
  pool->join();
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A bare HTTP/2 peer on a socket pair's far end, driven by nghttp2 on a thread of its own: it
// answers every request with an interim 103 block, the final header, the body "ok" and a
// trailer block.
struct RawH2Peer {
  asio::io_context io;
  // Bound and listening before the thread starts, so port() is valid at once and a client that
  // connects before accept() is queued by the system. It is built from io, which must therefore be
  // declared first.
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  nghttp2_session* session = nullptr;
  bool body_sent = false;

  static int on_frame(nghttp2_session* s, const nghttp2_frame* frame, void*) {
    // Only a HEADERS frame that also ends its stream is answered, which means a request without a
    // body, such as the GET below. Other frames are passed over; returning 0 tells nghttp2 to
    // carry on.
    if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    const auto id = frame->hd.stream_id;
    // The casts are there because nghttp2_nv holds non-const pointers. Without the no-copy flags
    // nghttp2 copies names and values on submission, so these local arrays may go away afterwards.
    auto nv = [](const char* n, const char* v) {
      return nghttp2_nv{(uint8_t*)n, (uint8_t*)v, std::strlen(n), std::strlen(v), NGHTTP2_NV_FLAG_NONE};
    };
    nghttp2_nv early[] = {nv(":status", "103"), nv("link", "</style.css>; rel=preload")};
    // Sent without END_STREAM, as the stream must stay open for the final header, and queued
    // before it so that the interim block goes out first.
    nghttp2_submit_headers(s, NGHTTP2_FLAG_NONE, id, nullptr, early, 2, nullptr);
    nghttp2_nv final_head[] = {nv(":status", "200"), nv("x-head", "hv")};
    nghttp2_data_provider body{};
    body.read_callback = [](nghttp2_session* s2, int32_t sid, uint8_t* buf, size_t, uint32_t* flags,
                            nghttp2_data_source*, void*) -> ssize_t {
      // EOF alone would end the stream with this DATA frame. NO_END_STREAM keeps it open so that
      // the trailer block submitted here can end it instead.
      std::memcpy(buf, "ok", 2);
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_nv trailer[] = {{(uint8_t*)"x-trailer", (uint8_t*)"tv", 9, 2, NGHTTP2_NV_FLAG_NONE}};
      nghttp2_submit_trailer(s2, sid, trailer, 1);
      return 2;
    };
    nghttp2_submit_response(s, id, final_head, 2, &body);
    return 0;
  }

  RawH2Peer() {
    thread = std::thread([this] {
      asio::ip::tcp::socket sock(io);
      acceptor.accept(sock);
      nghttp2_session_callbacks* cbs = nullptr;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &RawH2Peer::on_frame);
      nghttp2_session_server_new(&session, cbs, this);
      nghttp2_session_callbacks_del(cbs);
      // A server has to open its side of an HTTP/2 connection with a SETTINGS frame, even an empty
      // one.
      nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
      std::array<uint8_t, 16384> buf;
      for (;;) {
        // Everything queued is written before the blocking read, or both sides could wait for each
        // other. The bytes belong to the session and last only until the next mem_send, hence the
        // immediate synchronous write.
        const uint8_t* out = nullptr;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session, &out)) > 0) asio::write(sock, asio::buffer(out, n));
        boost::system::error_code ec;
        std::size_t got = sock.read_some(asio::buffer(buf), ec);
        // The loop ends when the client closes its connection or sends something nghttp2 rejects.
        if (ec || nghttp2_session_mem_recv(session, buf.data(), got) < 0) break;
      }
      nghttp2_session_del(session);
    });
  }
  // Waits for the loop to end, so a client must have connected and closed again by then; with no
  // client the thread would stay in accept().
  ~RawH2Peer() { thread.join(); }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

TEST(ClientH2c, InterimAndTrailerBlocksAreNotTakenForResponseHeaders) {
  RawH2Peer peer;
  net::http::ClientOptions options;
  // The peer speaks nothing but HTTP/2, so the client has to start with it straight away.
  options.h2c = true;
  auto res = net::http::fetch({.url = fmt::format("http://127.0.0.1:{}/", peer.port())}, options);
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->headers["x-head"], "hv");
  EXPECT_EQ(res->headers.count("link"), 0u);       // from the 103 block
  EXPECT_EQ(res->headers.count("x-trailer"), 0u);  // from the trailer block
}

}  // namespace
