// Request bodies read as they arrive: back-pressure, the body limit while streaming, early
// answers, and HTTP/2 bodies that pause.
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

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
using net::http::Request;
using net::http::Response;
using testing_net::run;

namespace {

std::uint64_t fnv1a(std::string_view data, std::uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

// /upload reads the body in small pieces with a pause after each (a handler slower than the
// client) and answers with the byte count, a checksum and the most the server ever held for it;
// /early reads 100 KiB and answers without the rest; /hello ignores the body (whole-body path).
// /unbounded lifts the server's body limit, /small lowers it to 1000 bytes; /empty tells whether
// the body was known to be empty before it was read.
class UploadHandler final : public net::http::Handler {
 public:
  bool streams_body(const Request& head) const override { return head.path() != "/hello"; }
  std::optional<std::uint64_t> body_limit(const Request& head) const override {
    if (head.path() == "/unbounded") return UINT64_MAX;
    if (head.path() == "/small") return 1000;
    return std::nullopt;
  }

  asio::awaitable<Response> handle(Request& req) override {
    if (req.path() == "/hello") co_return Response::text(200, "hello");
    auto& body = *req.body_stream;
    if (req.path() == "/empty") {
      // Asked before any read; the body is read to its end afterwards.
      const bool empty = body.known_empty();
      auto all = co_await body.read_all();
      co_return Response::text(200, fmt::format("known_empty={} bytes={}", empty, all ? all->size() : SIZE_MAX));
    }
    std::uint64_t total = 0, hash = 14695981039346656037ull;
    std::size_t max_buffered = 0;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      max_buffered = std::max(max_buffered, body.buffered());
      auto piece = co_await body.read(16 * 1024);
      if (!piece) {
        const auto code = piece.error().code();
        co_return Response::text(code == net::ErrorCode::TooLarge ? 413 : 400,
                                 fmt::format("failed: {}", net::debug_name(code)));
      }
      if (!*piece) break;
      total += (*piece)->size();
      hash = fnv1a(**piece, hash);
      if (req.path() == "/early" && total >= 100 * 1024) co_return Response::text(200, "enough");
      pause.expires_after(std::chrono::microseconds(200));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto again = co_await body.read();  // the end stays the end
    co_return Response::text(200, fmt::format("bytes={} hash={:x} max_buffered={} end={}", total, hash, max_buffered,
                                              again && !*again));
  }
};

class BodyStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(net::http::ServerOptions opts) {
    main_ = std::move(net::WorkerPool::create("kelv-runtime", 1).value());
    requests_ = std::move(net::WorkerPool::create("request-pool", 2).value());
    server_ = net::http::Server::create(*requests_, std::make_shared<UploadHandler>(), opts);
    auto bound = server_->bind(main_->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value()) << bound.error().display();
    port_ = bound->port();
    loop_ = asio::co_spawn(main_->executor(), server_->run(token_), asio::use_future);
  }
  void TearDown() override {
    token_.cancel();
    if (loop_.valid()) loop_.wait_for(5s);
    server_->close_listener();
    asio::co_spawn(main_->executor(), server_->shutdown(2s), asio::use_future).wait_for(5s);
    requests_->shutdown();
    main_->shutdown();
    requests_->join();
    main_->join();
    server_.reset();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  std::unique_ptr<net::WorkerPool> main_, requests_;
  std::shared_ptr<net::http::Server> server_;
  net::CancelToken token_;
  std::future<void> loop_;
  unsigned short port_ = 0;
};

// A file of `bytes` pseudo-random bytes and its checksum.
std::pair<std::string, std::uint64_t> make_file(std::size_t bytes) {
  std::string path = fmt::format("/tmp/kelv-net-upload-{}-{}", ::getpid(), bytes);
  std::string data(bytes, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return {path, fnv1a(data)};
}

std::size_t field(const std::string& text, std::string_view name) {
  auto p = text.find(name);
  return p == std::string::npos ? SIZE_MAX : std::stoull(text.substr(p + name.size()));
}

TEST_F(BodyStreamTest, LargeSlowUploadsAreReadInPiecesWithBoundedMemory) {
  constexpr std::size_t kBytes = 16 << 20;
  auto [file, hash] = make_file(kBytes);
  struct Case {
    const char* name;
    std::string flags;
  } cases[] = {
      {"HTTP/1.1 Content-Length (with Expect: 100-continue)", "--http1.1"},
      {"HTTP/1.1 chunked", "--http1.1 -H 'Transfer-Encoding: chunked'"},
      {"HTTP/2 prior knowledge", "--http2-prior-knowledge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(fmt::format("curl -s --max-time 60 --limit-rate 64M {} --data-binary @{} {}", c.flags, file,
                             url("/upload")));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find(fmt::format("bytes={} hash={:x} ", kBytes, hash)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("end=true"), std::string::npos) << r.output;
    // The handler is slower than the client: without back-pressure the server would hold most
    // of the 16 MiB; it holds at most about one flow-control window (HTTP/2) or one read.
    EXPECT_LE(field(r.output, "max_buffered="), (1u << 20) + 64 * 1024) << r.output;
  }
  std::remove(file.c_str());
  // The whole-body path beside it, on the same server.
  EXPECT_EQ(run(fmt::format("curl -s --data-binary 123 {}", url("/hello"))).output, "hello");
}

// A body is known to be empty only when the header says there is none; any body that may hold
// bytes (chunked, even when empty, or over HTTP/2) is read to learn its end.
TEST_F(BodyStreamTest, KnownEmptyOnlyWhenTheHeaderLeavesNoBody) {
  struct Case {
    const char* name;
    std::string flags;
    std::string expect;
  } cases[] = {
      {"HTTP/1.1 GET", "--http1.1", "known_empty=true bytes=0"},
      {"HTTP/1.1 Content-Length: 0", "--http1.1 -X POST -H 'Content-Length: 0'", "known_empty=true bytes=0"},
      {"HTTP/1.1 with a body", "--http1.1 --data-binary 123", "known_empty=false bytes=3"},
      {"HTTP/1.1 chunked, empty", "--http1.1 -H 'Transfer-Encoding: chunked' --data-binary ''",
       "known_empty=false bytes=0"},
      {"HTTP/2 GET", "--http2-prior-knowledge", "known_empty=false bytes=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(fmt::format("curl -s --max-time 30 {} {}", c.flags, url("/empty"))).output, c.expect);
  }
}

TEST_F(BodyStreamTest, EarlyAnswerWithoutReadingTheRestLeavesTheServerWell) {
  auto [big, h1] = make_file(8 << 20);
  auto [small, h2] = make_file(3 << 20);
  (void)h1, (void)h2;
  struct Case {
    const char* name;
    std::string command;
    std::string expect;
  } cases[] = {
      {"HTTP/1.1: answered, then closed", fmt::format("curl -s --http1.1 -w ' %{{http_code}}' --data-binary @{} {}", big, url("/early")),
       "enough 200"},
      // The rest of a body within the allowance is received and dropped (clients that drop an
      // answer on a reset still get it); a longer rest gets the stream reset (NO_ERROR). Either
      // way the connection goes on: nghttp sends both requests over one connection.
      {"HTTP/2: rest dropped", fmt::format("nghttp -d {} {} {}", small, url("/early"), url("/hello")), "enough+hello"},
      {"HTTP/2: rest reset", fmt::format("nghttp -d {} {} {}", big, url("/early"), url("/hello")), "enough+hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run("timeout 30 " + c.command).output;
    if (c.expect == "enough+hello")  // two answers, in either order
      EXPECT_TRUE(out == "enoughhello" || out == "helloenough") << out;
    else
      EXPECT_EQ(out, c.expect);
  }
  std::remove(big.c_str());
  std::remove(small.c_str());
  for (int i = 0; i < 100 && server_->connection_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->connection_count(), 0u);
}

class TightBodyStreamTest : public BodyStreamTest {
 protected:
  void SetUp() override {
    net::http::ServerOptions o;
    o.max_body_bytes = 100'000;
    o.idle_timeout = 400ms;
    o.header_timeout = 5s;
    start(o);
  }
};

TEST_F(TightBodyStreamTest, BodyLimitHoldsWhileStreaming) {
  struct Case {
    const char* name;
    std::string command;
    std::string expect;
  } cases[] = {
      // No length declared: the handler learns of the limit while reading.
      {"HTTP/1.1 chunked", "head -c 300000 /dev/zero | curl -s --http1.1 -w ' %{{http_code}}' -T - {}",
       "failed: TooLarge 413"},
      {"HTTP/2 without length", "head -c 300000 /dev/zero | curl -s --http2-prior-knowledge -w ' %{{http_code}}' -T - {}",
       "failed: TooLarge 413"},
      // A declared length over the limit is refused before the handler runs.
      {"HTTP/1.1 Content-Length", "head -c 300000 /dev/zero > /tmp/kelv-net-big-$$ && curl -s --http1.1 -w ' %{{http_code}}' "
       "--data-binary @/tmp/kelv-net-big-$$ {}; rm -f /tmp/kelv-net-big-$$", "Payload Too Large 413"},
      {"HTTP/2 content-length", "head -c 300000 /dev/zero > /tmp/kelv-net-big2-$$ && curl -s --http2-prior-knowledge "
       "-w ' %{{http_code}}' --data-binary @/tmp/kelv-net-big2-$$ {}; rm -f /tmp/kelv-net-big2-$$", "Payload Too Large 413"},
      {"within the limit", "head -c 99999 /dev/zero | curl -s --http2-prior-knowledge --data-binary @- {}",
       "bytes=99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(fmt::format(fmt::runtime(c.command), url("/upload")));
    EXPECT_EQ(r.output.substr(0, c.expect.size()), c.expect) << r.output;
  }
}

TEST_F(TightBodyStreamTest, HandlerChoosesTheBodyLimit) {
  struct Case {
    const char* name;
    const char* path;
    std::string command;
    std::string expect;
  } cases[] = {
      {"lifted, HTTP/1.1 Content-Length", "/unbounded",
       "head -c 300000 /dev/zero > /tmp/kelv-net-lift-$$ && curl -s --http1.1 --data-binary @/tmp/kelv-net-lift-$$ {}; "
       "rm -f /tmp/kelv-net-lift-$$", "bytes=300000"},
      {"lifted, HTTP/1.1 chunked", "/unbounded", "head -c 300000 /dev/zero | curl -s --http1.1 -T - {}", "bytes=300000"},
      {"lifted, HTTP/2 content-length", "/unbounded",
       "head -c 300000 /dev/zero > /tmp/kelv-net-lift2-$$ && curl -s --http2-prior-knowledge --data-binary "
       "@/tmp/kelv-net-lift2-$$ {}; rm -f /tmp/kelv-net-lift2-$$", "bytes=300000"},
      {"lifted, HTTP/2 without length", "/unbounded", "head -c 300000 /dev/zero | curl -s --http2-prior-knowledge -T - {}",
       "bytes=300000"},
      {"lowered, HTTP/1.1 Content-Length", "/small",
       "head -c 1001 /dev/zero | curl -s --http1.1 -w ' %{{http_code}}' --data-binary @- {}", "Payload Too Large 413"},
      {"lowered, HTTP/2 without length", "/small",
       "head -c 1001 /dev/zero | curl -s --http2-prior-knowledge -w ' %{{http_code}}' -T - {}", "failed: TooLarge 413"},
      {"lowered, at the limit", "/small", "head -c 1000 /dev/zero | curl -s --http1.1 --data-binary @- {}",
       "bytes=1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(fmt::format(fmt::runtime(c.command), url(c.path)));
    EXPECT_EQ(r.output.substr(0, c.expect.size()), c.expect) << r.output;
  }
}

TEST_F(TightBodyStreamTest, PausedHttp1BodyFailsTheReadWithTimeout) {
  testing_net::RawClient c(port_);
  c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly ten b");
  auto start = std::chrono::steady_clock::now();
  auto out = c.read_until_closed(5);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(out.find("failed: Timeout"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;  // the rest is never read
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 4s);
}

namespace h2raw {
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  f.append(payload);
  return f;
}
struct Frame {
  std::uint8_t type, flags;
  std::uint32_t stream;
  std::string payload;
};
std::vector<Frame> parse(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::size_t len = (u(0) << 16) | (u(1) << 8) | u(2);
    if (bytes.size() < 9 + len) break;
    out.push_back({static_cast<std::uint8_t>(u(3)), static_cast<std::uint8_t>(u(4)),
                   ((u(5) & 0x7f) << 24) | (u(6) << 16) | (u(7) << 8) | u(8), std::string(bytes.substr(9, len))});
    bytes.remove_prefix(9 + len);
  }
  return out;
}
constexpr std::uint8_t kData = 0, kHeaders = 1, kRst = 3, kEndStream = 1, kEndHeaders = 4;
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "");
// HPACK, static table and literals without indexing: POST http /upload, :authority a.
const std::string kPostUpload = std::string("\x83\x86\x04\x07/upload\x01\x01" "a", 14);
const std::string kPostHello = std::string("\x83\x86\x04\x06/hello\x01\x01" "a", 13);
}  // namespace h2raw

TEST_F(TightBodyStreamTest, PausedHttp2BodyIsResetAndTheConnectionGoesOn) {
  using namespace h2raw;
  for (const char* path : {"/upload", "/hello"}) {  // streamed, and collected whole
    SCOPED_TRACE(path);
    const std::string& head = std::string_view(path) == "/upload" ? kPostUpload : kPostHello;
    testing_net::RawClient c(port_);
    c.send(kPreface + frame(kHeaders, kEndHeaders, 1, head) + frame(kData, 0, 1, "first bytes, then silence"));
    auto start = std::chrono::steady_clock::now();
    // Keep the connection busy meanwhile: a second request, complete, on stream 3.
    std::this_thread::sleep_for(100ms);
    c.send(frame(kHeaders, kEndHeaders, 3, kPostHello) + frame(kData, kEndStream, 3, "x"));
    std::string seen;
    bool reset = false;
    while (!reset && std::chrono::steady_clock::now() - start < 5s) {
      seen += c.read_some_for(100);
      for (const auto& f : parse(seen))
        if (f.type == kRst && f.stream == 1) {
          reset = true;
          EXPECT_EQ(f.payload, std::string("\0\0\0\x08", 4));  // CANCEL
        }
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reset) << "no reset of the paused stream";
    EXPECT_GE(took, 350ms);
    bool answered = false;
    for (const auto& f : parse(seen)) answered |= f.type == kData && f.stream == 3 && f.payload == "hello";
    EXPECT_TRUE(answered);
    // The connection still serves new streams after the reset.
    c.send(frame(kHeaders, kEndHeaders | kEndStream, 5, kPostHello));
    std::string later = c.read_some_for(300);
    bool again = false;
    for (const auto& f : parse(later)) again |= f.type == kData && f.stream == 5 && f.payload == "hello";
    EXPECT_TRUE(again);
  }
}

}  // namespace
