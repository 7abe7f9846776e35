// Streamed outgoing bodies end to end: the wasi:http host functions (as a guest calls them) over
// the stream sender and a local server. A body larger than the pipe arrives intact, a body
// dropped unfinished never reaches the handler as a whole request, and a peer that stops reading
// holds the writer back and then fails it by the write time-out. Responses stream the other way:
// the future is ready at the head while the peer holds the rest back, a body that breaks off
// fails the guest's stream with its error code, a guest that lets go of the body (or of the
// future before the head) stops the request, and trailers travel both ways.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kelv-wasi-http/sender.h"
#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"
#include "net/testing/local_server.h"
#include "wasm/component/http.h"
#include "wasm/component/wasi.h"
#include "wasm/testing/host_state.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wasm::component;
using wasm::testing::bytes_of;

namespace {

std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

class Peer final : public net::http::Handler {
 public:
  std::atomic<int> uploads{0};
  asio::awaitable<net::http::Response> handle(net::http::Request& req) override {
    if (req.path() == "/trailers")
      co_return net::http::Response::text(200, fmt::format("{} x-sum={}", req.body, std::string(req.headers["x-sum"])));
    ++uploads;
    co_return net::http::Response::text(200, fmt::format("{}:{}", req.body.size(), fnv(req.body)));
  }
};

using testing_net::RawPeer;
using testing_net::send_all;

constexpr std::size_t kPipe = 64 * 1024;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_shared<Peer>();
    server_ = std::make_unique<testing_net::LocalServer>(peer_, 2, "stream-test");
    ASSERT_TRUE(server_->ok());
    port_ = server_->port();
    add_wasi(linker_);
    add_wasi_http(linker_);
    st_.host_data() = wasi_host_data({});
  }
  void TearDown() override {
    if (client_pool_) {
      client_pool_->shutdown();
      client_pool_->join();
    }
    server_.reset();
  }

  void use_sender(net::http::Timeouts timeouts, std::uint64_t max_body = net::http::ClientOptions{}.max_body_bytes,
                  std::size_t pipe = kPipe) {
    net::http::ClientOptions options;
    options.timeouts = timeouts;
    options.max_body_bytes = max_body;
    // The client, its exchanges and the pipe's waits share one single-threaded loop, as the
    // sender's own I/O thread does.
    client_pool_ = std::move(net::WorkerPool::create("stream-client", 1).value());
    auto executor = client_pool_->executor();
    client_ = net::http::Client::create(executor, options).value();
    HttpConfig config;
    config.outgoing_stream = kelv::wasi_http::default_stream_sender(executor, client_, timeouts, pipe);
    st_.host_data()[kHttpKey] = http_host_data(std::move(config))[kHttpKey];
  }

  void use_stream_hook(kelv::wasi_http::StreamSender start) {
    HttpConfig config;
    config.outgoing_stream = std::move(start);
    st_.host_data()[kHttpKey] = http_host_data(std::move(config))[kHttpKey];
  }

  HostResult call(const std::string& iface, const std::string& name, std::vector<Val> args) {
    const LinkerInstance* li = linker_.find_instance(iface);
    EXPECT_NE(li, nullptr) << iface;
    auto it = li->funcs.find(name);
    EXPECT_NE(it, li->funcs.end()) << name;
    CallContext cx = st_.context();
    return (*it->second)(cx, args);
  }
  Val types(const std::string& name, std::vector<Val> args) {
    auto r = call("wasi:http/types@0.2.3", name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().display());
    return r && !r->empty() ? (*r)[0] : Val{};
  }
  static std::uint32_t rep(const Val& v) { return static_cast<std::uint32_t>(v.bits); }

  // A POST to `port` with its body opened and its output stream: {request, body, stream}.
  std::array<std::uint32_t, 3> start_post(unsigned short port) {
    const auto req = rep(types("[constructor]outgoing-request", {Val::own(rep(types("[constructor]fields", {})))}));
    types("[method]outgoing-request.set-method", {Val::borrow(req), Val::variant(2)});
    types("[method]outgoing-request.set-scheme", {Val::borrow(req), Val::some(Val::variant(0))});
    types("[method]outgoing-request.set-authority",
          {Val::borrow(req), Val::some(Val::string(fmt::format("127.0.0.1:{}", port)))});
    types("[method]outgoing-request.set-path-with-query", {Val::borrow(req), Val::some(Val::string("/upload"))});
    const auto body = rep(types("[method]outgoing-request.body", {Val::borrow(req)}).items[0]);
    const auto out = rep(types("[method]outgoing-body.write", {Val::borrow(body)}).items[0]);
    return {req, body, out};
  }
  std::uint32_t handle(std::uint32_t req) {
    auto sent = call("wasi:http/outgoing-handler@0.2.3", "handle", {Val::own(req), Val::none()});
    EXPECT_TRUE(sent && (*sent)[0].disc == 0u);
    return sent && !(*sent)[0].items.empty() ? rep((*sent)[0].items[0]) : 0;
  }
  // Waits on the future's pollable, then takes its value: ok(ok(response)) or ok(err(code)).
  Val answer(std::uint32_t future) {
    const auto p = rep(types("[method]future-incoming-response.subscribe", {Val::borrow(future)}));
    EXPECT_TRUE(call("wasi:io/poll@0.2.3", "[method]pollable.block", {Val::borrow(p)}));
    Val got = types("[method]future-incoming-response.get", {Val::borrow(future)});
    EXPECT_EQ(got.disc, 1u);
    return got.disc == 1 ? got.items[0].items[0] : Val{};
  }
  std::string body_text(std::uint32_t response) {
    const auto in = rep(types("[method]incoming-response.consume", {Val::borrow(response)}).items[0]);
    const auto stream = rep(types("[method]incoming-body.stream", {Val::borrow(in)}).items[0]);
    return read_to_end(stream).text;
  }
  struct Read {
    std::string text;
    Val error;  // the stream-error when the stream did not simply close
  };
  // Blocking reads until the stream closes or fails.
  Read read_to_end(std::uint32_t stream, std::size_t limit = SIZE_MAX) {
    Read out;
    while (out.text.size() < limit) {
      auto r = call("wasi:io/streams@0.2.3", "[method]input-stream.blocking-read", {Val::borrow(stream), Val::u64(1 << 16)});
      EXPECT_TRUE(r);
      if (!r) break;
      if ((*r)[0].disc != 0) {
        if ((*r)[0].items[0].disc == 0) out.error = (*r)[0].items[0];
        break;
      }
      const auto bytes = bytes_of((*r)[0].items[0]);
      out.text.append(bytes.begin(), bytes.end());
    }
    return out;
  }
  // A GET of http://127.0.0.1:<port><path>, its body whole (none) at `handle`.
  std::uint32_t get_request(unsigned short port, const std::string& path) {
    const auto req = rep(types("[constructor]outgoing-request", {Val::own(rep(types("[constructor]fields", {})))}));
    types("[method]outgoing-request.set-scheme", {Val::borrow(req), Val::some(Val::variant(0))});
    types("[method]outgoing-request.set-authority",
          {Val::borrow(req), Val::some(Val::string(fmt::format("127.0.0.1:{}", port)))});
    types("[method]outgoing-request.set-path-with-query", {Val::borrow(req), Val::some(Val::string(path))});
    return req;
  }
  // {incoming-response, incoming-body, input-stream} of an answered future.
  std::array<std::uint32_t, 3> open_body(std::uint32_t future) {
    Val got = answer(future);
    EXPECT_EQ(got.disc, 0u);
    const auto response = rep(got.items[0]);
    const auto in = rep(types("[method]incoming-response.consume", {Val::borrow(response)}).items[0]);
    const auto stream = rep(types("[method]incoming-body.stream", {Val::borrow(in)}).items[0]);
    return {response, in, stream};
  }
  void drop(const char* iface, const char* resource, std::uint32_t handle) {
    CallContext cx = st_.context();
    linker_.find_instance(iface)->resource_type(resource)->host_dtor(&cx, handle);
  }

  std::unique_ptr<net::WorkerPool> client_pool_;
  std::shared_ptr<Peer> peer_;
  std::unique_ptr<testing_net::LocalServer> server_;
  std::shared_ptr<net::http::Client> client_;
  unsigned short port_ = 0;
  Linker linker_;
  wasm::testing::HostState st_;
};

TEST_F(StreamTest, ALargeBodyArrivesIntactThroughTheBoundedPipe) {
  use_sender({});
  auto [req, body, out] = start_post(port_);
  const std::uint32_t future = handle(req);  // sent before the body exists
  std::string sent;
  for (int i = 0; sent.size() < 6u * 1024 * 1024; ++i) {
    std::string chunk(48 * 1024 + static_cast<std::size_t>(i % 7) * 1000, static_cast<char>('a' + i % 26));
    chunk[0] = static_cast<char>(i);
    auto w = call("wasi:io/streams@0.2.3", "[method]output-stream.blocking-write-and-flush",
                  {Val::borrow(out), Val::bytes(chunk)});
    ASSERT_TRUE(w && (*w)[0].disc == 0u) << "write " << i;
    sent += chunk;
  }
  ASSERT_EQ(types("[static]outgoing-body.finish", {Val::own(body), Val::none()}), Val::ok());
  Val got = answer(future);
  ASSERT_EQ(got.disc, 0u);
  const auto response = rep(got.items[0]);
  EXPECT_EQ(types("[method]incoming-response.status", {Val::borrow(response)}), Val::u16(200));
  EXPECT_EQ(body_text(response), fmt::format("{}:{}", sent.size(), fnv(sent)));
}

TEST_F(StreamTest, ABodyDroppedUnfinishedFailsTheRequestAtThePeer) {
  use_sender({});
  auto [req, body, out] = start_post(port_);
  const std::uint32_t future = handle(req);
  auto w = call("wasi:io/streams@0.2.3", "[method]output-stream.blocking-write-and-flush",
                {Val::borrow(out), Val::bytes(std::string(100'000, 'x'))});
  ASSERT_TRUE(w && (*w)[0].disc == 0u);
  const ResourceType* rt = linker_.find_instance("wasi:http/types@0.2.3")->resource_type("outgoing-body");
  ASSERT_NE(rt, nullptr);
  CallContext cx = st_.context();
  rt->host_dtor(&cx, body);
  Val got = answer(future);
  EXPECT_EQ(got.disc, 1u);  // the request failed
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer_->uploads.load(), 0);  // the handler never saw a request with a cut body
  // The guest's stream reports the end.
  auto check = call("wasi:io/streams@0.2.3", "[method]output-stream.check-write", {Val::borrow(out)});
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)[0].disc, 1u);
}

TEST_F(StreamTest, APeerThatStopsReadingHoldsTheWriterBackThenFailsIt) {
  // A peer that accepts and never reads.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short stalled = acceptor.local_endpoint().port();
  asio::ip::tcp::socket held(io);
  std::thread accepting([&] { acceptor.accept(held); });
  net::http::Timeouts timeouts;
  timeouts.write = 400ms;
  use_sender(timeouts);
  auto [req, body, out] = start_post(stalled);
  const std::uint32_t future = handle(req);
  const std::string chunk(32 * 1024, 'z');
  std::size_t written = 0;
  bool held_back = false;
  bool failed = false;
  constexpr std::size_t kLimit = 256u * 1024 * 1024;
  while (written < kLimit) {
    const auto p = rep(call("wasi:io/streams@0.2.3", "[method]output-stream.subscribe", {Val::borrow(out)}).value()[0]);
    auto ready = call("wasi:io/poll@0.2.3", "[method]pollable.ready", {Val::borrow(p)});
    if (ready && (*ready)[0] == Val::boolean(false)) held_back = true;
    auto w = call("wasi:io/streams@0.2.3", "[method]output-stream.blocking-write-and-flush",
                  {Val::borrow(out), Val::bytes(chunk)});
    ASSERT_TRUE(w);
    if ((*w)[0].disc != 0) {
      failed = true;
      break;
    }
    written += chunk.size();
  }
  EXPECT_TRUE(held_back);
  EXPECT_TRUE(failed);
  // What was taken is what the socket buffers hold, not everything the guest had to write.
  EXPECT_LT(written, kLimit / 4);
  Val got = answer(future);
  EXPECT_EQ(got.disc, 1u);
  accepting.join();
}

TEST_F(StreamTest, TheAllowListDecidesBeforeTheSharedClientStarts) {
  const std::vector<std::string> patterns{fmt::format("http://127.0.0.1:{}/upload", port_)};
  auto compiled = kelv::wasi_http::compile_patterns(patterns);
  ASSERT_TRUE(compiled);
  use_stream_hook(kelv::wasi_http::outgoing_stream_hook(
      std::make_shared<const kelv::wasi_http::OutgoingHttpGuard>(std::move(*compiled), "app", 1),
      kelv::wasi_http::default_stream_sender()));
  // Admitted: streamed over the process-wide client.
  auto [req, body, out] = start_post(port_);
  const std::uint32_t future = handle(req);
  auto w = call("wasi:io/streams@0.2.3", "[method]output-stream.blocking-write-and-flush",
                {Val::borrow(out), Val::bytes(std::string("hello"))});
  ASSERT_TRUE(w && (*w)[0].disc == 0u);
  ASSERT_EQ(types("[static]outgoing-body.finish", {Val::own(body), Val::none()}), Val::ok());
  Val got = answer(future);
  ASSERT_EQ(got.disc, 0u);
  EXPECT_EQ(body_text(rep(got.items[0])), fmt::format("5:{}", fnv("hello")));
  // Refused: `handle` itself fails and nothing reaches the peer.
  auto [req2, body2, out2] = start_post(static_cast<unsigned short>(port_ ^ 1));
  auto sent = call("wasi:http/outgoing-handler@0.2.3", "handle", {Val::own(req2), Val::none()});
  ASSERT_TRUE(sent);
  ASSERT_EQ((*sent)[0].disc, 1u);
  EXPECT_EQ((*sent)[0].items[0].disc, static_cast<std::uint32_t>(HttpErrorCase::HttpRequestDenied));
  EXPECT_EQ(peer_->uploads.load(), 1);
}

TEST_F(StreamTest, TheFutureIsReadyAtTheHeadWhileThePeerHoldsTheRestBack) {
  std::atomic<bool> go{false};
  RawPeer peer([&go](asio::ip::tcp::socket& s) {
    send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Early: yes\r\n\r\nfirst");
    for (int i = 0; i < 300 && !go; ++i) std::this_thread::sleep_for(10ms);  // at most 3 s
    send_all(s, " rest!");
  });
  use_sender({});
  const auto started = std::chrono::steady_clock::now();
  const std::uint32_t future = handle(get_request(peer.port(), "/slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // `handle` of a whole request returns at the head: the future answers while the peer waits.
  Val got = types("[method]future-incoming-response.get", {Val::borrow(future)});
  ASSERT_EQ(got.disc, 1u);
  ASSERT_EQ(got.items[0].items[0].disc, 0u);
  const auto response = rep(got.items[0].items[0].items[0]);
  EXPECT_EQ(types("[method]incoming-response.status", {Val::borrow(response)}), Val::u16(200));
  const auto in = rep(types("[method]incoming-response.consume", {Val::borrow(response)}).items[0]);
  const auto stream = rep(types("[method]incoming-body.stream", {Val::borrow(in)}).items[0]);
  EXPECT_EQ(read_to_end(stream, 5).text, "first");
  // Nothing more until the peer goes on: read answers nothing, the pollable is not ready.
  auto r = call("wasi:io/streams@0.2.3", "[method]input-stream.read", {Val::borrow(stream), Val::u64(100)});
  ASSERT_TRUE(r && (*r)[0].disc == 0u);
  EXPECT_TRUE(bytes_of((*r)[0].items[0]).empty());
  const auto p = rep((*call("wasi:io/streams@0.2.3", "[method]input-stream.subscribe", {Val::borrow(stream)}))[0]);
  EXPECT_EQ((*call("wasi:io/poll@0.2.3", "[method]pollable.ready", {Val::borrow(p)}))[0], Val::boolean(false));
  go = true;
  auto rest = read_to_end(stream);
  EXPECT_EQ(rest.text, " rest!");
  EXPECT_EQ(rest.error.kind, ValKind{});  // closed, not failed
}

TEST_F(StreamTest, AManyMegabyteBodyArrivesIntactWhileThePeerWaitsForTheGuest) {
  constexpr std::size_t kSize = 8u << 20;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  std::atomic<std::size_t> sent{0};
  RawPeer peer([&](asio::ip::tcp::socket& s) {
    send_all(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kSize));
    for (std::size_t at = 0; at < kSize; at += 16384) {
      if (!send_all(s, std::string_view(body).substr(at, 16384))) return;
      sent += std::min<std::size_t>(16384, kSize - at);
    }
  });
  use_sender({});
  auto [response, in, stream] = open_body(handle(get_request(peer.port(), "/big")));
  // The guest reads nothing for a while: the peer is held back by the bounded pipe and the socket.
  std::this_thread::sleep_for(400ms);
  const auto paused = sent.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sent.load(), paused);
  EXPECT_LT(paused, kSize);
  auto got = read_to_end(stream);
  EXPECT_EQ(got.text.size(), kSize);
  EXPECT_TRUE(got.text == body);
}

TEST_F(StreamTest, ABodyThatBreaksOffFailsTheStreamWithItsErrorCode) {
  struct Case {
    const char* name;
    net::http::Timeouts timeouts;
    std::uint64_t max_body;
    HttpErrorCase want;
  };
  net::http::Timeouts impatient;
  impatient.between_bytes = 200ms;
  const Case cases[] = {
      {"the peer closes early", {}, net::http::ClientOptions{}.max_body_bytes, HttpErrorCase::HttpResponseIncomplete},
      {"the peer pauses too long", impatient, net::http::ClientOptions{}.max_body_bytes, HttpErrorCase::HttpResponseTimeout},
      {"the body is over the limit", {}, 100, HttpErrorCase::HttpResponseBodySize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([](asio::ip::tcp::socket& s) {
      send_all(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{}", std::string(150, 'b')));
      std::this_thread::sleep_for(600ms);  // longer than the impatient between-bytes time-out
    });
    use_sender(c.timeouts, c.max_body);
    auto [response, in, stream] = open_body(handle(get_request(peer.port(), "/cut")));
    auto got = read_to_end(stream);
    EXPECT_LE(got.text.size(), 150u);
    ASSERT_EQ(got.error.kind, ValKind::Variant);  // last-operation-failed(error)
    const auto error = rep(got.error.items[0]);
    auto code = call("wasi:http/types@0.2.3", "http-error-code", {Val::borrow(error)});
    ASSERT_TRUE(code);
    ASSERT_EQ((*code)[0].disc, 1u);  // some(error-code)
    EXPECT_EQ((*code)[0].items[0].disc, static_cast<std::uint32_t>(c.want));
    drop("wasi:io/streams@0.2.3", "input-stream", stream);
    drop("wasi:http/types@0.2.3", "incoming-body", in);
    drop("wasi:http/types@0.2.3", "incoming-response", response);
    client_pool_->shutdown();
    client_pool_->join();
    client_pool_.reset();
  }
}

TEST_F(StreamTest, AGuestThatDropsTheFutureBeforeTheHeadCancelsTheRequest) {
  std::atomic<bool> asked{false}, closed{false};
  RawPeer peer([&](asio::ip::tcp::socket& s) {
    // Never answers; sees the client go.
    asked = true;
    char buf[4096];
    boost::system::error_code ec;
    for (int i = 0; i < 50 && !ec; ++i) {
      s.non_blocking(true);
      s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) ec = {}, std::this_thread::sleep_for(20ms);
    }
    closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  });
  use_sender({});
  auto [req, body, out] = start_post(peer.port());
  const std::uint32_t future = handle(req);
  for (int i = 0; i < 200 && !asked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asked);
  drop("wasi:http/types@0.2.3", "future-incoming-response", future);
  for (int i = 0; i < 150 && !closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed);
  // The body's writer learns that the request is gone.
  for (int i = 0; i < 100; ++i) {
    auto check = call("wasi:io/streams@0.2.3", "[method]output-stream.check-write", {Val::borrow(out)});
    if (check && (*check)[0].disc == 1u) break;
    std::this_thread::sleep_for(10ms);
  }
  auto check = call("wasi:io/streams@0.2.3", "[method]output-stream.check-write", {Val::borrow(out)});
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)[0].disc, 1u);
}

TEST_F(StreamTest, AGuestThatLetsGoOfTheBodyStopsTheDownload) {
  std::atomic<bool> cut{false};
  RawPeer peer([&](asio::ip::tcp::socket& s) {
    // An endless chunked body, until the client goes away.
    if (!send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 4096, std::string(4096, 'e'));
    while (send_all(s, chunk)) {
    }
    cut = true;
  });
  use_sender({});
  auto [response, in, stream] = open_body(handle(get_request(peer.port(), "/endless")));
  EXPECT_EQ(read_to_end(stream, 10000).text.substr(0, 4), "eeee");
  drop("wasi:io/streams@0.2.3", "input-stream", stream);
  drop("wasi:http/types@0.2.3", "incoming-body", in);
  drop("wasi:http/types@0.2.3", "incoming-response", response);
  for (int i = 0; i < 300 && !cut; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cut);  // the connection was closed under the peer
  // The next request does not get that connection back.
  for (int i = 0; i < 100 && client_->idle_connections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client_->idle_connections(), 0u);
}

TEST_F(StreamTest, TrailersReachTheGuestAndLeaveWithItsBody) {
  RawPeer peer([](asio::ip::tcp::socket& s) {
    send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n");
  });
  use_sender({});
  auto [response, in, stream] = open_body(handle(get_request(peer.port(), "/t")));
  EXPECT_EQ(read_to_end(stream).text, "hello");
  drop("wasi:io/streams@0.2.3", "input-stream", stream);
  const auto trailers = rep(types("[static]incoming-body.finish", {Val::own(in)}));
  const auto p = rep(types("[method]future-trailers.subscribe", {Val::borrow(trailers)}));
  ASSERT_TRUE(call("wasi:io/poll@0.2.3", "[method]pollable.block", {Val::borrow(p)}));
  Val t = types("[method]future-trailers.get", {Val::borrow(trailers)});
  ASSERT_EQ(t.disc, 1u);
  const Val& fields = t.items[0].items[0].items[0];  // some(ok(ok(some(fields))))
  ASSERT_EQ(fields.disc, 1u);
  Val got = types("[method]fields.get", {Val::borrow(rep(fields.items[0])), Val::string("x-checksum")});
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(bytes_of(got.items[0]), (std::vector<std::uint8_t>{'a', 'b', 'c'}));

  // The guest's own trailers follow its streamed body (chunked over HTTP/1.1).
  auto [req, body, out] = start_post(port_);
  types("[method]outgoing-request.set-path-with-query", {Val::borrow(req), Val::some(Val::string("/trailers"))});
  const std::uint32_t future = handle(req);
  auto w = call("wasi:io/streams@0.2.3", "[method]output-stream.blocking-write-and-flush",
                {Val::borrow(out), Val::bytes(std::string("abc"))});
  ASSERT_TRUE(w && (*w)[0].disc == 0u);
  drop("wasi:io/streams@0.2.3", "output-stream", out);
  const auto mine = rep(types("[constructor]fields", {}));
  types("[method]fields.append", {Val::borrow(mine), Val::string("x-sum"), Val::bytes(std::string("42"))});
  ASSERT_EQ(types("[static]outgoing-body.finish", {Val::own(body), Val::some(Val::own(mine))}), Val::ok());
  Val answered = answer(future);
  ASSERT_EQ(answered.disc, 0u);
  EXPECT_EQ(body_text(rep(answered.items[0])), "abc x-sum=42");
}

}  // namespace

namespace {

// The process's resident memory, from /proc/self/statm.
std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// A peer that takes a body of any length as it arrives, keeping nothing, and answers its size.
class Drain final : public net::http::Handler {
 public:
  bool streams_body(const net::http::Request&) const override { return true; }
  std::optional<std::uint64_t> body_limit(const net::http::Request&) const override { return UINT64_MAX; }
  asio::awaitable<net::http::Response> handle(net::http::Request& req) override {
    std::uint64_t total = 0;
    for (;;) {
      auto piece = co_await req.body_stream->read(256 * 1024);
      if (!piece) co_return net::http::Response::text(500, piece.error().display());
      if (!*piece) break;
      total += (*piece)->size();
      taken += (*piece)->size();
    }
    co_return net::http::Response::text(200, fmt::format("took {}", total));
  }
  std::atomic<std::uint64_t> taken{0};
};

}  // namespace

TEST_F(StreamTest, AnEndlessBodyHoldsABoundedBufferWhileItStreamsAndItsAnswerArrives) {
  auto drain = std::make_shared<Drain>();
  testing_net::LocalServer peer(drain, 2, "drain-peer");
  ASSERT_TRUE(peer.ok());
  use_sender({}, net::http::ClientOptions{}.max_body_bytes, net::http::BodyPipe::kDefaultCapacity);
  auto [req, body, out] = start_post(peer.port());
  const std::uint32_t future = handle(req);
  const std::string chunk(1 << 20, 'z');
  // As a guest streams: what check-write offers, waiting on the stream's pollable while it
  // offers nothing.
  // Writes until the peer has taken `bytes` more, or fails at `ceiling` (which only stops a hung
  // stream: a fixed amount, not a fixed time, so a slow machine streams as much as a fast one).
  auto write_for = [&](std::uint64_t bytes, std::chrono::steady_clock::duration ceiling) {
    const auto until = std::chrono::steady_clock::now() + ceiling;
    const std::uint64_t target = drain->taken.load() + bytes;
    while (drain->taken.load() < target) {
      if (std::chrono::steady_clock::now() >= until) return false;
      auto room = call("wasi:io/streams@0.2.3", "[method]output-stream.check-write", {Val::borrow(out)});
      if (!room || (*room)[0].disc != 0) return false;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>((*room)[0].items[0].bits, chunk.size()));
      if (n == 0) {
        const auto p = rep(call("wasi:io/streams@0.2.3", "[method]output-stream.subscribe", {Val::borrow(out)}).value()[0]);
        call("wasi:io/poll@0.2.3", "[method]pollable.block", {Val::borrow(p)});
        drop("wasi:io/poll@0.2.3", "pollable", p);
        continue;
      }
      auto w = call("wasi:io/streams@0.2.3", "[method]output-stream.write",
                    {Val::borrow(out), Val::bytes(chunk.substr(0, n))});
      if (!w || (*w)[0].disc != 0) return false;
    }
    return true;
  };
  // A warm-up first: what the allocator (and the sanitizer's quarantine of freed blocks) holds
  // once the stream runs is not growth.
  ASSERT_TRUE(write_for(std::uint64_t{16} << 20, 120s));
  const std::size_t before = resident_bytes();
  const std::uint64_t taken_before = drain->taken.load();
  // Two and a half times the host's largest buffer: a host that held the body would grow by all of it.
  ASSERT_TRUE(write_for(std::uint64_t{160} << 20, 300s)) << "the stream stalled";
  const std::size_t after = resident_bytes();
  ASSERT_GT(before, 0u);
  EXPECT_LT(after, before + (std::size_t{128} << 20)) << "resident memory grew from " << before << " to " << after;
  // It did stream, and the memory did not follow the body: a host holding what it streamed would
  // have grown by at least that much.
  const std::uint64_t streamed = drain->taken.load() - taken_before;
  EXPECT_GE(streamed, std::uint64_t{160} << 20);
  EXPECT_LT(after > before ? after - before : 0, streamed / 2) << "streamed " << streamed;
  drop("wasi:io/streams@0.2.3", "output-stream", out);
  auto fin = call("wasi:http/types@0.2.3", "[static]outgoing-body.finish", {Val::own(body), Val::none()});
  ASSERT_TRUE(fin);
  Val got = answer(future);
  ASSERT_EQ(got.disc, 0u);
  const std::string text = body_text(rep(got.items[0]));
  EXPECT_TRUE(text.starts_with("took ")) << text;
}
