// Streamed outgoing bodies end to end: the wasi:http host functions (as a guest calls them) over
// the stream sender and a local server. A body larger than the pipe arrives intact, a body
// dropped unfinished never reaches the handler as a whole request, and a peer that stops reading
// holds the writer back and then fails it by the write time-out.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "component/internal.h"
#include "kelv-wasi-http/sender.h"
#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"
#include "wasm/component/http.h"
#include "wasm/component/wasi.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wasm::component;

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
    ++uploads;
    co_return net::http::Response::text(200, fmt::format("{}:{}", req.body.size(), fnv(req.body)));
  }
};

constexpr std::size_t kPipe = 64 * 1024;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::move(net::WorkerPool::create("stream-test", 2).value());
    peer_ = std::make_shared<Peer>();
    server_ = net::http::Server::create(*pool_, peer_);
    auto bound = server_->bind(pool_->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound);
    port_ = bound->port();
    asio::co_spawn(pool_->executor(), server_->run(token_), asio::detached);
    add_wasi(linker_);
    add_wasi_http(linker_);
    st_.host_data = wasi_host_data({});
  }
  void TearDown() override {
    token_.cancel();
    if (client_pool_) {
      client_pool_->shutdown();
      client_pool_->join();
    }
    pool_->shutdown();
    pool_->join();
  }

  void use_sender(net::http::Timeouts timeouts) {
    net::http::ClientOptions options;
    options.timeouts = timeouts;
    // The client, its exchanges and the pipe's waits share one single-threaded loop, as the
    // sender's own I/O thread does.
    client_pool_ = std::move(net::WorkerPool::create("stream-client", 1).value());
    auto executor = client_pool_->executor();
    client_ = net::http::Client::create(executor, options).value();
    HttpConfig config;
    config.outgoing_stream = kelv::wasi_http::default_stream_sender(executor, client_, timeouts, kPipe);
    st_.host_data[kHttpKey] = http_host_data(std::move(config))[kHttpKey];
  }

  void use_stream_hook(kelv::wasi_http::StreamSender start) {
    HttpConfig config;
    config.outgoing_stream = std::move(start);
    st_.host_data[kHttpKey] = http_host_data(std::move(config))[kHttpKey];
  }

  HostResult call(const std::string& iface, const std::string& name, std::vector<Val> args) {
    const LinkerInstance* li = linker_.find_instance(iface);
    EXPECT_NE(li, nullptr) << iface;
    auto it = li->funcs.find(name);
    EXPECT_NE(it, li->funcs.end()) << name;
    CallContext cx;
    cx.state = &st_;
    return (*it->second)(cx, args);
  }
  Val types(const std::string& name, std::vector<Val> args) {
    auto r = call("wasi:http/types@0.2.3", name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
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
    auto r = call("wasi:io/streams@0.2.3", "[method]input-stream.blocking-read", {Val::borrow(stream), Val::u64(1 << 16)});
    EXPECT_TRUE(r && (*r)[0].disc == 0u);
    if (!r || (*r)[0].disc != 0) return {};
    const Val& bytes = (*r)[0].items[0];
    if (bytes.items.empty()) return bytes.str;
    std::string s;
    for (const auto& b : bytes.items) s += static_cast<char>(b.bits);
    return s;
  }

  std::unique_ptr<net::WorkerPool> pool_, client_pool_;
  std::shared_ptr<Peer> peer_;
  std::shared_ptr<net::http::Server> server_;
  std::shared_ptr<net::http::Client> client_;
  net::CancelToken token_;
  unsigned short port_ = 0;
  Linker linker_;
  InstanceState st_;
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
  CallContext cx;
  cx.state = &st_;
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

}  // namespace
