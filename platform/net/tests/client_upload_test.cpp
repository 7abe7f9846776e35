// Request bodies streamed by the client from a producer: large uploads over HTTP/1.1 and HTTP/2
// (our server over plain TCP, nginx over TLS), a peer that stops reading, producers that fail or
// break their declared length, cancellation, and a body pipe written from another thread.
// Response bodies streamed to a sink: the head before the body, back-pressure on the peer, a
// reader that lets go; trailers sent after a streamed body and received after a response.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/body_pipe.h"
#include "net/cancel.h"
#include "net/client.h"
#include "net/pool.h"
#include "net/response_pipe.h"
#include "net/server.h"
#include "net/testing/local_server.h"
#include "test_support.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::http::ClientRequest;
using net::http::Request;
using net::http::Response;

namespace {

std::uint64_t fnv1a(std::string_view data, std::uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The byte at offset i of every generated body.
char pattern(std::uint64_t i) { return static_cast<char>((i * 131 + i / 4093) & 0xff); }

std::string pattern_bytes(std::uint64_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t k = 0; k < n; ++k) s[k] = pattern(from + k);
  return s;
}

// A producer of `total` pattern bytes (unbounded when total is max) in pieces of varying size
// (some empty), that fails after `fail_after` bytes when asked to, or throws.
struct Generator {
  std::uint64_t total = UINT64_MAX;
  std::uint64_t fail_after = UINT64_MAX;
  bool throws = false;
  std::uint64_t made = 0;
  std::atomic<std::uint64_t> pulled{0};  // bytes handed to the client
  int calls = 0;
};

asio::awaitable<net::Result<std::optional<std::string>>> next_piece(std::shared_ptr<Generator> g) {
  ++g->calls;
  if (g->made >= g->fail_after) {
    if (g->throws) throw std::runtime_error("the producer threw");
    co_return std::unexpected(net::Error(net::ErrorCode::Io, "disk read failed"));
  }
  if (g->made >= g->total) co_return std::optional<std::string>();
  if (g->calls % 7 == 0) co_return std::optional<std::string>(std::string());  // empty pieces are skipped
  const std::size_t sizes[] = {65536, 1, 16384, 40000, 100000};
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizes[g->calls % 5], g->total - g->made));
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, g->fail_after - g->made));
  auto piece = pattern_bytes(g->made, n);
  g->made += n;
  g->pulled += n;
  co_return std::optional<std::string>(std::move(piece));
}

net::http::RequestBodySource source_of(std::shared_ptr<Generator> g) {
  return [g] { return next_piece(g); };
}

// /sink reads the streamed body and answers with its length, checksum and framing; /hold never
// reads and answers after 3 s; /refuse answers 413 at once without reading; a failed read is
// counted (the client aborted the body).
class Sink final : public net::http::Handler {
 public:
  bool streams_body(const Request& head) const override { return head.path() != "/small" && head.path() != "/trailers"; }
  asio::awaitable<Response> handle(Request& req) override {
    // What arrived as the body's trailers (a collected body's trailers join its fields).
    if (req.path() == "/trailers")
      co_return Response::text(200, fmt::format("{} x-sum={}", req.body, std::string(req.headers["x-sum"])));
    if (req.path() == "/trailed") {
      // A streamed body with trailers, one of them framing (never sent).
      Response r;
      r.stream = [this, step = std::make_shared<int>(0)] { return next_trailed_piece(step); };
      r.trailers = [] {
        net::http::Fields f;
        f.insert("x-checksum", "abc");
        f.insert("content-length", "1");
        return f;
      };
      co_return r;
    }
    if (req.path() == "/download") {
      // 16 MiB of pattern bytes, pulled as the connection takes them.
      Response r;
      r.stream = [this, at = std::make_shared<std::uint64_t>(0)] { return next_download_piece(at); };
      co_return r;
    }
    if (req.path() == "/hold") {
      asio::steady_timer t(co_await asio::this_coro::executor, 3s);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Response::text(200, "held");
    }
    if (req.path() == "/refuse") co_return Response::text(413, "too much");
    if (req.path() != "/sink") co_return Response::text(200, fmt::format("len={}", req.body.size()));
    std::uint64_t len = 0, hash = 14695981039346656037ull;
    for (;;) {
      auto piece = co_await req.body_stream->read();
      if (!piece) {
        std::lock_guard lock(mutex);
        aborted.push_back(piece.error().code());
        co_return Response::text(400, "aborted");
      }
      if (!*piece) break;
      len += (*piece)->size();
      hash = fnv1a(**piece, hash);
    }
    co_return Response::text(200, fmt::format("len={} hash={:x} te={} cl={} v={}", len, hash,
                                              std::string(req.headers["transfer-encoding"]),
                                              std::string(req.headers["content-length"]), req.version));
  }
  asio::awaitable<std::optional<std::string>> next_trailed_piece(std::shared_ptr<int> step) {
    const int at = (*step)++;
    if (at >= 2) co_return std::nullopt;
    co_return std::string(at == 0 ? "hel" : "lo");
  }
  asio::awaitable<std::optional<std::string>> next_download_piece(std::shared_ptr<std::uint64_t> at) {
    if (*at >= kDownload) co_return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, kDownload - *at));
    auto piece = pattern_bytes(*at, n);
    *at += n;
    served += n;
    co_return piece;
  }
  std::vector<net::ErrorCode> aborted_reads() {
    std::lock_guard lock(mutex);
    return aborted;
  }

  static constexpr std::uint64_t kDownload = 16ull << 20;
  std::atomic<std::uint64_t> served{0};  // download bytes handed to the connection
  std::mutex mutex;
  std::vector<net::ErrorCode> aborted;
};

std::string expected_sink(std::uint64_t len) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::uint64_t at = 0; at < len; at += 1 << 20) hash = fnv1a(pattern_bytes(at, std::min<std::uint64_t>(1 << 20, len - at)), hash);
  return fmt::format("len={} hash={:x}", len, hash);
}

struct Mode {
  const char* name;
  bool h2c;
};
constexpr Mode kModes[] = {{"h2c", true}, {"HTTP/1.1", false}};

class ClientUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    callers_ = std::move(net::WorkerPool::create("utility-pool", 1).value());
    sink_ = std::make_shared<Sink>();
    server_ = std::make_unique<testing_net::LocalServer>(sink_, 2, "request-pool");
    ASSERT_TRUE(server_->ok());
    port_ = server_->port();
  }
  void TearDown() override {
    clients_.clear();
    server_.reset();
    callers_->shutdown();
    callers_->join();
  }
  std::shared_ptr<net::http::Client> client(const Mode& mode) {
    net::http::ClientOptions options;
    options.h2c = mode.h2c;
    clients_.push_back(net::http::Client::create(callers_->executor(), options).value());
    return clients_.back();
  }
  std::future<net::Result<net::http::ClientResponse>> start(const std::shared_ptr<net::http::Client>& c,
                                                           ClientRequest req) {
    return asio::co_spawn(callers_->executor(), c->send(std::move(req)), asio::use_future);
  }
  net::Result<net::http::ClientResponse> send(const std::shared_ptr<net::http::Client>& c, ClientRequest req) {
    return start(c, std::move(req)).get();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  void expect_server_answers(const std::shared_ptr<net::http::Client>& c) {
    auto after = send(c, {.method = "POST", .url = url("/small"), .body = "abc"});
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->body, "len=3");
  }

  std::unique_ptr<net::WorkerPool> callers_;
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<testing_net::LocalServer> server_;
  std::vector<std::shared_ptr<net::http::Client>> clients_;
  unsigned short port_ = 0;
};

TEST_F(ClientUploadTest, LargeStreamedUploadsArriveIntactWithOrWithoutALength) {
  constexpr std::uint64_t kSize = 12 * 1024 * 1024 + 7;
  const std::string want = expected_sink(kSize);
  for (const auto& mode : kModes) {
    auto c = client(mode);
    for (bool declared : {false, true}) {
      SCOPED_TRACE(fmt::format("{} declared={}", mode.name, declared));
      auto g = std::make_shared<Generator>();
      g->total = kSize;
      ClientRequest req{.method = "PUT", .url = url("/sink")};
      req.body_source = source_of(g);
      if (declared) req.body_length = kSize;
      auto res = send(c, std::move(req));
      ASSERT_TRUE(res) << res.error().display();
      EXPECT_EQ(res->status, 200u);
      EXPECT_EQ(res->body.rfind(want, 0), 0u) << res->body;
      if (mode.h2c) {
        EXPECT_NE(res->body.find("v=20"), std::string::npos) << res->body;
        EXPECT_NE(res->body.find(declared ? fmt::format("cl={}", kSize) : "cl= "), std::string::npos) << res->body;
      } else {
        EXPECT_NE(res->body.find(declared ? fmt::format("te= cl={}", kSize) : "te=chunked cl= "), std::string::npos)
            << res->body;
      }
    }
    // The connection served the uploads and still serves (kept for HTTP/1.1, shared for h2c).
    expect_server_answers(c);
    if (!mode.h2c) {
      EXPECT_EQ(c->idle_connections(), 1u);
    }
  }
  EXPECT_TRUE(sink_->aborted_reads().empty());
}

TEST_F(ClientUploadTest, PeerThatStopsReadingTimesOutAndPausesTheProducer) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto c = client(mode);
    auto g = std::make_shared<Generator>();  // endless
    ClientRequest req{.method = "POST", .url = url("/hold"), .timeouts = net::http::Timeouts{.write = 400ms}};
    req.body_source = source_of(g);
    const auto started = std::chrono::steady_clock::now();
    auto res = send(c, std::move(req));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code(), net::ErrorCode::Timeout) << res.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    // Only what the socket buffers and flow-control windows hold was taken from the producer.
    EXPECT_LT(g->pulled.load(), 48u * 1024 * 1024);
    EXPECT_GT(g->pulled.load(), 0u);
    const auto pulled = g->pulled.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g->pulled.load(), pulled);  // nothing pulled after the request ended
    expect_server_answers(c);
  }
}

TEST_F(ClientUploadTest, ProducerFailuresAbortTheUploadWithAClearError) {
  struct Case {
    const char* name;
    std::uint64_t total, fail_after;
    bool throws;
    std::optional<std::uint64_t> declared;
    const char* message;
  } cases[] = {
      {"error mid-body", UINT64_MAX, 1 << 20, false, std::nullopt, "the request body failed: disk read failed"},
      {"throws mid-body", UINT64_MAX, 300000, true, std::nullopt, "the producer threw"},
      {"error with a declared length", UINT64_MAX, 1 << 20, false, 4u << 20, "disk read failed"},
      {"shorter than declared", 1 << 20, UINT64_MAX, false, 2u << 20, "ended after 1048576 of its 2097152 bytes"},
      {"longer than declared", 3 << 20, UINT64_MAX, false, 2u << 20, "longer than its declared 2097152 bytes"},
  };
  std::size_t aborted_before = 0;
  for (const auto& mode : kModes) {
    auto c = client(mode);
    for (const auto& k : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", mode.name, k.name));
      auto g = std::make_shared<Generator>();
      g->total = k.total;
      g->fail_after = k.fail_after;
      g->throws = k.throws;
      ClientRequest req{.method = "PUT", .url = url("/sink")};
      req.body_source = source_of(g);
      req.body_length = k.declared;
      auto res = send(c, std::move(req));
      ASSERT_FALSE(res) << res->body;
      EXPECT_EQ(res.error().code(), net::ErrorCode::BodySource);
      EXPECT_NE(res.error().display().find(k.message), std::string::npos) << res.error().display();
      // The server saw the body broken off (closed connection or reset stream), never complete.
      std::size_t aborted = 0;
      for (int i = 0; i < 100 && (aborted = sink_->aborted_reads().size()) == aborted_before; ++i)
        std::this_thread::sleep_for(20ms);
      EXPECT_EQ(aborted, aborted_before + 1);
      aborted_before = aborted;
      expect_server_answers(c);
    }
  }
}

TEST_F(ClientUploadTest, AnswerBeforeTheBodyEndsStopsTheUploadAndIsReturned) {
  constexpr std::uint64_t kSize = 64ull * 1024 * 1024;
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto c = client(mode);
    auto g = std::make_shared<Generator>();
    g->total = kSize;
    ClientRequest req{.method = "PUT", .url = url("/refuse")};
    req.body_source = source_of(g);
    auto res = send(c, std::move(req));
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->status, 413u);
    EXPECT_EQ(res->body, "too much");
    EXPECT_LT(g->pulled.load(), kSize);
    expect_server_answers(c);
  }
}

TEST_F(ClientUploadTest, CancellationEndsTheRequestAtEveryStage) {
  for (const auto& mode : kModes) {
    auto c = client(mode);
    {
      SCOPED_TRACE(fmt::format("{}: waiting for the producer", mode.name));
      auto pipe = net::http::BodyPipe::create(callers_->executor());
      ASSERT_TRUE(pipe->write("first bytes"));
      net::CancelToken cancel;
      ClientRequest req{.method = "POST", .url = url("/sink")};
      req.body_source = pipe->source();
      req.cancel = cancel;
      auto pending = start(c, std::move(req));
      std::this_thread::sleep_for(150ms);
      EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
      const auto at = std::chrono::steady_clock::now();
      cancel.cancel();
      ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
      EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
      auto res = pending.get();
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code(), net::ErrorCode::Cancelled) << res.error().display();
      // The writer learns that nobody reads its body any more.
      for (int i = 0; i < 100 && !pipe->closed(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(pipe->closed());
      EXPECT_FALSE(pipe->write("more"));
    }
    {
      SCOPED_TRACE(fmt::format("{}: waiting for the answer", mode.name));
      net::CancelToken cancel;
      auto pending = start(c, {.method = "POST", .url = url("/hold"), .body = "x", .cancel = cancel});
      std::this_thread::sleep_for(150ms);
      cancel.cancel();
      ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
      auto res = pending.get();
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code(), net::ErrorCode::Cancelled);
    }
    {
      SCOPED_TRACE(fmt::format("{}: cancelled before it starts", mode.name));
      net::CancelToken cancel;
      cancel.cancel();
      auto res = send(c, {.url = url("/small"), .cancel = cancel});
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code(), net::ErrorCode::Cancelled);
    }
    expect_server_answers(c);
  }
}

// A writer on its own thread that keeps within writable() and parks on on_writable().
struct PipeWriter {
  std::shared_ptr<net::http::BodyPipe> pipe;
  std::uint64_t total;
  std::size_t capacity;
  std::size_t max_buffered = 0;
  int waits = 0;
  std::uint64_t at = 0;
  // Writes until the pipe is full, on the calling thread.
  void fill() {
    while (at < total && pipe->writable() > 0) write_some(pipe->writable());
  }
  void operator()() {
    while (at < total) {
      std::size_t room = pipe->writable();
      if (room == 0) {
        std::promise<void> ready;
        auto f = ready.get_future();
        pipe->on_writable([&ready] { ready.set_value(); });
        f.wait();
        ++waits;
        if (pipe->closed()) return;
        continue;
      }
      if (!write_some(room)) return;
    }
    pipe->finish();
  }
  bool write_some(std::size_t room) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({room, 50000, total - at}));
    if (!pipe->write(pattern_bytes(at, n))) return false;
    at += n;
    max_buffered = std::max(max_buffered, pipe->buffered());
    return true;
  }
};

TEST_F(ClientUploadTest, BodyPipeWrittenFromAnotherThreadKeepsWithinItsCapacity) {
  constexpr std::uint64_t kSize = 6 * 1024 * 1024;
  constexpr std::size_t kCapacity = 128 * 1024;
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto c = client(mode);
    auto pipe = net::http::BodyPipe::create(callers_->executor(), kCapacity);
    ClientRequest req{.method = "PUT", .url = url("/sink")};
    req.body_source = pipe->source();
    // The pipe is full before the client starts taking from it, so the writer finds no room at
    // least once however fast the reader keeps up.
    PipeWriter writer{pipe, kSize, kCapacity};
    writer.fill();
    ASSERT_EQ(pipe->writable(), 0u);
    auto pending = start(c, std::move(req));
    std::thread t(std::ref(writer));
    auto res = pending.get();
    t.join();
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->body.rfind(expected_sink(kSize), 0), 0u) << res->body;
    EXPECT_LE(writer.max_buffered, kCapacity);
    EXPECT_GT(writer.waits, 0);  // the writer was held back at least once
  }
  // A writer that goes away without finishing fails the request instead of ending the body.
  auto c = client(kModes[0]);
  auto pipe = net::http::BodyPipe::create(callers_->executor());
  ClientRequest req{.method = "PUT", .url = url("/sink")};
  req.body_source = pipe->source();
  auto pending = start(c, std::move(req));
  ASSERT_TRUE(pipe->write("partial"));
  pipe.reset();
  auto res = pending.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), net::ErrorCode::BodySource) << res.error().display();
}

// nginx over TLS stores what it receives (WebDAV PUT): streamed bodies over HTTP/2 chosen by
// ALPN and over HTTP/1.1 arrive byte for byte.
TEST(ClientUploadTls, StreamedUploadsToNginxOverHttp2AndHttp1) {
  auto dir = testing_net::temp_dir("upload-tls");
  ASSERT_EQ(testing_net::run(fmt::format("{}/tests/certs/make-test-certs.sh {}", KELV_SOURCE_DIR, dir)).status, 0);
  std::filesystem::create_directories(dir + "/www");
  // nginx's worker may run as another user (when the tests run as root): it must write here.
  for (const auto& d : {dir, dir + "/www"})
    std::filesystem::permissions(d, std::filesystem::perms::all, std::filesystem::perm_options::add);
  auto port = testing_net::free_port();
  auto nginx = testing_net::start_nginx(dir, port, "ssl http2",
                                        R"(ssl_certificate {0}/server.pem; )"
                                        R"(ssl_certificate_key {0}/server.key; )"
                                        R"(root {0}/www; )"
                                        R"(dav_methods PUT; )"
                                        R"(create_full_put_path on;)",
                                        R"(client_max_body_size 0;)");
  ASSERT_TRUE(testing_net::wait_for_port(port));
  auto pool = std::move(net::WorkerPool::create("utility-pool", 1).value());

  constexpr std::uint64_t kSize = 5 * 1024 * 1024 + 3;
  const std::string want = pattern_bytes(0, kSize);
  int n = 0;
  for (bool http2 : {true, false}) {
    net::http::ClientOptions options;
    options.ca_file = dir + "/ca.pem";
    options.http2 = http2;
    auto client = net::http::Client::create(pool->executor(), options).value();
    for (bool declared : {false, true}) {
      SCOPED_TRACE(fmt::format("http2={} declared={}", http2, declared));
      auto g = std::make_shared<Generator>();
      g->total = kSize;
      const std::string name = fmt::format("up{}.bin", n++);
      ClientRequest req{.method = "PUT", .url = fmt::format("https://localhost:{}/{}", port, name)};
      req.body_source = source_of(g);
      if (declared) req.body_length = kSize;
      auto res = asio::co_spawn(pool->executor(), client->send(std::move(req)), asio::use_future).get();
      ASSERT_TRUE(res) << res.error().display();
      EXPECT_EQ(res->status, 201u);
      EXPECT_EQ(res->version, http2 ? 20u : 11u);
      std::ifstream stored(dir + "/www/" + name, std::ios::binary);
      std::stringstream got;
      got << stored.rdbuf();
      EXPECT_EQ(got.str().size(), kSize);
      EXPECT_TRUE(got.str() == want);
    }
    client.reset();
  }
  std::this_thread::sleep_for(50ms);
  pool->shutdown();
  pool->join();
  std::filesystem::remove_all(dir);
}

}  // namespace

// Many short streamed uploads from a client whose executor has several threads, with the pipes
// written from threads of their own and made on yet another pool: some finish, some are
// cancelled or failed mid-body. The pull of a piece, its arrival, the request giving up and the
// request's end then land on different threads; ASan reports any touch of a released feed.
TEST_F(ClientUploadTest, StreamedUploadsOnAMultiThreadPoolSurviveCancellationMidBody) {
  auto workers = std::move(net::WorkerPool::create("client-pool", 4).value());
  auto pipes = std::move(net::WorkerPool::create("pipe-pool", 2).value());
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    net::http::ClientOptions options;
    options.h2c = mode.h2c;
    auto c = net::http::Client::create(workers->executor(), options).value();
    constexpr int kRounds = 40, kAtOnce = 6;
    int completed = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::future<net::Result<net::http::ClientResponse>>> pending;
      std::vector<std::thread> writers;
      std::vector<net::CancelToken> cancels(kAtOnce);
      for (int k = 0; k < kAtOnce; ++k) {
        auto pipe = net::http::BodyPipe::create(pipes->executor(), 1024);
        ClientRequest req{.method = "PUT", .url = url("/sink")};
        req.body_source = pipe->source();
        req.cancel = cancels[k];
        pending.push_back(asio::co_spawn(workers->executor(), c->send(std::move(req)), asio::use_future));
        const int kind = (round + k) % 3;  // 0 finishes, 1 is cancelled, 2 fails mid-body
        writers.emplace_back([pipe, kind, cancel = cancels[k]]() mutable {
          for (int i = 0; i < 6; ++i) {
            if (!pipe->write(pattern_bytes(0, 700))) return;
            if (i == 3 && kind == 1) cancel.cancel();
            if (i == 3 && kind == 2) pipe->fail(net::Error(net::ErrorCode::Io, "the writer gave up"));
            std::this_thread::yield();
          }
          pipe->finish();
        });
      }
      for (int k = 0; k < kAtOnce; ++k) {
        ASSERT_EQ(pending[k].wait_for(10s), std::future_status::ready) << "round " << round << " upload " << k;
        auto res = pending[k].get();
        if (res) {
          if (res->status == 200) ++completed;
        } else {
          EXPECT_TRUE(res.error().code() == net::ErrorCode::Cancelled || res.error().code() == net::ErrorCode::BodySource)
              << res.error().display();
        }
      }
      for (auto& t : writers) t.join();
    }
    EXPECT_GT(completed, 0);
    auto after = asio::co_spawn(workers->executor(), c->send({.method = "POST", .url = url("/small"), .body = "abc"}),
                                asio::use_future)
                     .get();
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->body, "len=3");
  }
  workers->shutdown();
  pipes->shutdown();
  workers->join();
  pipes->join();
}

namespace {

// Reads a response pipe to its end on this thread, as a reader outside the event loop does.
struct Drained {
  std::uint64_t len = 0;
  std::uint64_t hash = 14695981039346656037ull;
  net::http::ResponsePipe::State state = net::http::ResponsePipe::State::Open;
};
Drained drain(net::http::ResponsePipe& pipe, std::chrono::milliseconds limit = 20s) {
  Drained d;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto piece = pipe.read(100000);
    if (piece.state != net::http::ResponsePipe::State::Open) {
      d.state = piece.state;
      break;
    }
    if (piece.bytes.empty()) std::this_thread::sleep_for(1ms);
    d.len += piece.bytes.size();
    d.hash = fnv1a(piece.bytes, d.hash);
  }
  return d;
}

}  // namespace

TEST_F(ClientUploadTest, ResponseBodiesStreamFromTheHeadOnWithBackPressure) {
  constexpr std::size_t kCapacity = 64 * 1024;
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto c = client(mode);
    sink_->served = 0;
    auto pipe = net::http::ResponsePipe::create(callers_->executor(), kCapacity);
    std::promise<unsigned> head;
    ClientRequest req{.url = url("/download")};
    req.on_head = [&head](const net::http::ClientResponse& h) { head.set_value(h.status); };
    req.body_sink = pipe->sink();
    auto pending = start(c, std::move(req));
    auto status = head.get_future();
    ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(status.get(), 200u);
    // Nobody reads: the pipe fills, the client stops taking from the peer, the peer stops.
    std::this_thread::sleep_for(400ms);
    const auto paused_at = sink_->served.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink_->served.load(), paused_at);
    EXPECT_LT(paused_at, Sink::kDownload / 2);
    EXPECT_LE(pipe->buffered(), kCapacity + 1024 * 1024);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    // The time the reader took is no between-bytes time-out of the peer: it all arrives.
    std::thread reader([&] {
      auto res = pending.get();
      if (res) pipe->finish(std::move(res->trailers));
      else pipe->fail(res.error());
    });
    auto got = drain(*pipe);
    reader.join();
    EXPECT_EQ(got.state, net::http::ResponsePipe::State::Ended);
    EXPECT_EQ(fmt::format("len={} hash={:x}", got.len, got.hash), expected_sink(Sink::kDownload));
    expect_server_answers(c);
    if (!mode.h2c) {
      EXPECT_EQ(c->idle_connections(), 1u);
    }
  }
}

TEST_F(ClientUploadTest, AReaderThatLetsGoStopsTheDownload) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto c = client(mode);
    sink_->served = 0;
    auto pipe = net::http::ResponsePipe::create(callers_->executor(), 64 * 1024);
    ClientRequest req{.url = url("/download")};
    req.body_sink = pipe->sink();
    auto pending = start(c, std::move(req));
    for (int i = 0; i < 500 && pipe->buffered() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(pipe->read(1000).bytes.empty());
    pipe->close();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto res = pending.get();
    ASSERT_TRUE(res) << res.error().display();  // stopped by its reader: answered, not failed
    EXPECT_LT(sink_->served.load(), Sink::kDownload);
    // The connection with the rest of that body unread is not reused (h2c: the stream was reset).
    if (!mode.h2c) {
      EXPECT_EQ(c->idle_connections(), 0u);
    }
    expect_server_answers(c);
  }
}

TEST_F(ClientUploadTest, TrailersFollowAStreamedBody) {
  struct Case {
    const Mode& mode;
    bool declared;
    const char* want;
  } cases[] = {
      {kModes[0], false, "abc x-sum=42"},
      {kModes[0], true, "abc x-sum=42"},
      {kModes[1], false, "abc x-sum=42"},
      {kModes[1], true, "abc x-sum="},  // HTTP/1.1 with a length has no trailer section: dropped
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} declared={}", k.mode.name, k.declared));
    auto c = client(k.mode);
    auto pipe = net::http::BodyPipe::create(callers_->executor());
    ClientRequest req{.method = "POST", .url = url("/trailers")};
    req.body_source = pipe->source();
    req.body_trailers = pipe->trailer_source();
    if (k.declared) req.body_length = 3;
    auto pending = start(c, std::move(req));
    ASSERT_TRUE(pipe->write("abc"));
    net::http::Fields trailers;
    trailers.insert("x-sum", "42");
    trailers.insert("content-length", "999");  // framing is never sent as a trailer
    pipe->finish(std::move(trailers));
    pipe.reset();  // finished: going away changes nothing
    auto res = pending.get();
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->body, k.want);
  }
}

TEST_F(ClientUploadTest, OurServerSendsTrailersAfterAStreamedBody) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto res = send(client(mode), {.url = url("/trailed")});
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->body, "hello");
    EXPECT_EQ(std::string(res->trailers["x-checksum"]), "abc");
    EXPECT_EQ(res->trailers.count("content-length"), 0u);
  }
}

// Trailers a peer sends after the body: a hand-made chunked HTTP/1.1 answer, and nginx over h2c.
TEST(ClientTrailers, ReceivedOverChunkedHttp1AndHttp2) {
  auto dir = testing_net::temp_dir("trailers");
  auto port = testing_net::free_port();
  auto nginx =
      testing_net::start_nginx(dir, port, "http2", R"(location /t {{ add_trailer x-checksum abc; return 200 "hello"; }})");
  ASSERT_TRUE(testing_net::wait_for_port(port));
  testing_net::RawPeer raw([](asio::ip::tcp::socket& s) {
    testing_net::send_all(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-checksum\r\n\r\n"
                             "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n");
  });
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    ClientRequest req{.url = fmt::format("http://127.0.0.1:{}/t", h2 ? port : raw.port())};
    auto res = net::http::fetch(std::move(req), {.h2c = h2});
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->body, "hello");
    EXPECT_EQ(std::string(res->trailers["x-checksum"]), "abc");
    EXPECT_EQ(res->headers.count("x-checksum"), 0u);  // the header fields are the header's only
  }
  nginx.reset();
  std::filesystem::remove_all(dir);
}
