/*
 * Runs the guarded sender against a local HTTP server and checks how client failures and timeouts
 * are translated. SenderTest starts a fresh Peer for each test; hook puts a guard in front of
 * default_sender, and send_now calls the result on the test's own thread, which waits for the
 * answer. Two tests make the same call from inside a wasm execution instead: there resume returns
 * false while the request is pending, and the waker signals that the execution can be resumed. The
 * tests at the end call error_code and client_request directly and need no server.
 */
#include "kelv-wasi-http/sender.h"

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"
#include "net/testing/local_server.h"
#include "wasm/instance.h"
#include "wasm/store.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelv::wasi_http::OutgoingHttpGuard;
using wasm::component::HttpErrorCase;
using wasm::component::OutgoingRequest;
using kelv::wasi_http::SendResult;

// Used both as the number of guests started and as the count Peer waits for, so the two cannot
// drift apart. It has to stay above the guest pool's two threads: if waiting guests held their
// threads, only two requests could arrive at first and those would be answered "alone".
constexpr int kGuests = 16;

namespace {

class Peer final : public net::http::Handler {
 public:
  // Only ever raised, so it counts arrivals rather than requests still open, and one Peer serves a
  // single gathering. SetUp builds a new Peer for each test, which starts it from zero again.
  std::atomic<int> gathered{0};
  asio::awaitable<net::http::Response> handle(net::http::Request& req) override {
    if (req.path() == "/gather") {
      // Answers only once every guest's request is in flight at the same time.
      ++gathered;
      asio::steady_timer t(co_await asio::this_coro::executor);
      // Polls at most 2000 times at 5 ms, about 10 seconds, then answers anyway so that a failed
      // gathering shows up as "alone" instead of hanging. Awaiting the timer suspends this
      // coroutine and leaves the server's thread free to accept the other requests.
      for (int i = 0; i < 2000 && gathered.load() < kGuests; ++i) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return net::http::Response::text(200, gathered.load() >= kGuests ? "together" : "alone");
    }
    if (req.path() == "/echo") {
      // Status 201 and the method joined to the body let a test see that all of these made the
      // trip; a default 200 would prove less.
      auto r = net::http::Response::text(201, req.method + ":" + req.body);
      r.headers.set("x-seen", std::string(req.headers["x-guest"]));
      co_return r;
    }
    if (req.path() == "/slow") {
      // Must stay longer than the time limits of the tests that ask for this path, 200 ms and 100
      // ms, and than the 1400 ms bound one of them checks.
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
    peer_ = std::make_shared<Peer>();
    server_ = std::make_unique<testing_net::LocalServer>(peer_, 2, "sender-test");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with port_
    // still 0.
    ASSERT_TRUE(server_->ok());
    port_ = server_->port();
  }

  // The target is stored twice, in parts inside request and whole in url. Building both from the
  // same port and path keeps them in agreement. The port is a parameter because one test needs a
  // port other than the server's.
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
    // The guard is handed over by shared pointer, so the returned sender can be used after this
    // function's locals are gone.
    return kelv::wasi_http::outgoing_hook(
        std::make_shared<const OutgoingHttpGuard>(std::move(*compiled), "app", 1), kelv::wasi_http::default_sender());
  }

  SendResult send_now(const kelv::wasi_http::Sender& send, const OutgoingRequest& req) const {
    wasm::component::CallContext cx;  // no execution: the sender waits on this thread
    return send(cx, req);
  }

  // Declared before server_, so the server is destroyed first while this reference to its handler
  // still exists.
  std::shared_ptr<Peer> peer_;
  std::unique_ptr<testing_net::LocalServer> server_;
  unsigned short port_ = 0;
};

TEST_F(SenderTest, AdmittedRequestReturnsStatusHeadersAndBody) {
  auto send = hook({fmt::format("http://127.0.0.1:{}/*", port_)});
  auto req = request(port_, "/echo", "POST");
  // The content-length contradicts the 7-byte body: passed on as it stands, it would leave the
  // peer waiting for 992 bytes that never come. The complete echo checked below depends on the
  // real length being sent.
  req.request.headers = {{"x-guest", "hello"}, {"host", "spoofed.example"}, {"content-length", "999"}};
  const std::string body = "payload";
  req.request.body.assign(body.begin(), body.end());
  auto res = send_now(send, req);
  ASSERT_TRUE(res) << static_cast<int>(res.error().code) << " " << res.error().text;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(std::string(res->body.begin(), res->body.end()), "POST:payload");
  // Stays false both when x-seen is missing and when it carries another value, so one check covers
  // the two failures.
  bool seen = false;
  for (const auto& [name, value] : res->headers)
    if (name == "x-seen") seen = value == "hello";
  EXPECT_TRUE(seen);
}

TEST_F(SenderTest, RefusedUrlIsDeniedAndNeverSent) {
  auto send = hook({"https://api.example.com/*"});
  // The peer is running and would answer this path with 201, so the error can only come from the
  // guard's verdict.
  auto res = send_now(send, request(port_, "/echo"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, HttpErrorCase::HttpRequestDenied);
}

TEST_F(SenderTest, ClosedPortIsConnectionRefused) {
  unsigned short closed = 0;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // which leaves a port number that nothing is listening on.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint().port();
  }
  auto res = send_now(hook({"*"}), request(closed, "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, HttpErrorCase::ConnectionRefused);
}

TEST_F(SenderTest, FirstByteTimeoutFires) {
  auto req = request(port_, "/slow");
  // 200 ms in nanoseconds, well before the peer's answer at 1500 ms.
  req.first_byte_timeout_ns = 200'000'000;
  const auto start = std::chrono::steady_clock::now();
  auto res = send_now(hook({"*"}), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, kelv::wasi_http::kHttpResponseTimeout);
  // Finishing below 1400 ms shows that the time limit ended the call and not the peer's late
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
}

// Guests whose outgoing requests are slow park instead of holding a thread: sixteen guests on a
// pool of two threads all have their requests in flight at once (the peer answers only then).
TEST_F(SenderTest, ParkedGuestsDoNotHoldWorkerThreads) {
  auto guest_pool = std::move(net::WorkerPool::create("guests", 2).value());
  auto send = hook({"*"});
  // execution is declared after store and is therefore destroyed before the store it runs in. Each
  // Guest lives on the heap, so the raw pointers held by the callbacks stay valid while the vector
  // grows.
  struct Guest {
    wasm::Store store;
    std::unique_ptr<wasm::Execution> execution;
    std::function<void()> step;
    SendResult result;
  };
  std::vector<std::unique_ptr<Guest>> guests;
  std::mutex mutex;
  std::condition_variable cv;
  int finished = 0;
  const auto req = request(port_, "/gather");
  for (int i = 0; i < kGuests; ++i) {
    auto g = std::make_unique<Guest>();
    Guest* raw = g.get();
    // The guest's host call: what wasi:http's outgoing handler does on the guest's execution.
    auto* entry = wasm::new_host_func(raw->store, wasm::intern_sig({}, {}),
                                      [raw, &send, &req](wasm::HostContext& hc, std::span<std::uint64_t>) {
                                        wasm::component::CallContext cx;
                                        // Gives the sender an execution it can suspend. Without
                                        // it, as in send_now, the calling thread itself would
                                        // wait.
                                        cx.host = &hc;
                                        raw->result = send(cx, req);
                                        return std::optional<wasm::Trap>{};
                                      });
    raw->execution = std::move(wasm::Execution::start(raw->store, entry, {}).value());
    auto executor = guest_pool->executor();
    // One turn on a pool thread. False from resume means the guest has parked, and the waker will
    // post another turn; true means it has ended and is counted. A guest that parks once thus
    // takes two turns and adds one to finished.
    raw->step = [raw, &mutex, &cv, &finished] {
      if (!raw->execution->resume()) return;
      std::lock_guard lock(mutex);
      ++finished;
      cv.notify_all();
    };
    // Posting, rather than calling step directly, keeps guest code on the pool's threads whichever
    // thread calls the waker. It is set before the first turn is posted, so a request that
    // completes quickly finds it in place.
    raw->execution->set_waker([raw, executor] { asio::post(executor, [raw] { raw->step(); }); });
    asio::post(executor, [raw] { raw->step(); });
    guests.push_back(std::move(g));
  }
  {
    std::unique_lock lock(mutex);
    // The predicate also covers guests that finished before the wait began. The 30 seconds leave
    // room for the roughly 10 seconds a gather request may poll.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return finished == kGuests; })) << finished << " guests finished";
  }
  // The results can be read without the lock: each guest stored its own before raising finished
  // under the mutex, and the wait above saw all sixteen.
  for (const auto& g : guests) {
    ASSERT_TRUE(g->result) << g->result.error().text;
    EXPECT_EQ(std::string(g->result->body.begin(), g->result->body.end()), "together");
  }
  guest_pool->shutdown();
  // guest_pool was declared first and would be destroyed last, after the mutex, the condition
  // variable and the guests its threads use. Joining here ends those threads while all of that
  // still exists.
  guest_pool->join();
}

// A guest destroyed while its request runs (its store dropped by a time-out) is not woken when
// the answer arrives later.
TEST_F(SenderTest, AGuestDroppedWhileParkedIsNotWoken) {
  auto send = hook({"*"});
  auto req = request(port_, "/slow");
  req.first_byte_timeout_ns = 100'000'000;
  // Lives outside the block so that a late wake would still have a valid counter to raise.
  std::atomic<int> wakes{0};
  {
    wasm::Store store;
    auto* entry = wasm::new_host_func(store, wasm::intern_sig({}, {}),
                                      [&send, &req](wasm::HostContext& hc, std::span<std::uint64_t>) {
                                        wasm::component::CallContext cx;
                                        cx.host = &hc;
                                        (void)send(cx, req);
                                        return std::optional<wasm::Trap>{};
                                      });
    auto execution = std::move(wasm::Execution::start(store, entry, {}).value());
    // Only counts and never resumes, so any call made after the execution is gone becomes visible.
    execution->set_waker([&wakes] { ++wakes; });
    EXPECT_FALSE(execution->resume());  // parked while the request runs
  }  // destroyed parked: unwound
  // The request's 100 ms limit runs out about 300 ms before this sleep does, leaving time for a
  // stray wake to be counted.
  std::this_thread::sleep_for(400ms);  // the exchange has ended meanwhile (time-out)
  EXPECT_EQ(wakes.load(), 0);
}

TEST(SenderErrors, ClientFailuresMapOntoErrorCodes) {
  struct Case {
    net::ErrorCode code;
    const char* text;
    HttpErrorCase expected;
  };
  // The code alone does not settle the result; the message text decides too. Timeout becomes a DNS
  // timeout for "resolving", a connection timeout for connecting or the TLS handshake, and a
  // response timeout for "reading the response body". Rewording a client message can therefore
  // change the error a guest sees.
  const Case cases[] = {
      {net::ErrorCode::Resolve, "cannot resolve nowhere.invalid: Service not found", HttpErrorCase::DestinationNotFound},
      {net::ErrorCode::Connect, "cannot connect to h:1: Connection refused", HttpErrorCase::ConnectionRefused},
      {net::ErrorCode::Connect, "cannot connect to h:1: No route to host", kelv::wasi_http::kDestinationUnavailable},
      {net::ErrorCode::Timeout, "resolving h timed out", kelv::wasi_http::kDnsTimeout},
      {net::ErrorCode::Timeout, "cannot connect to h:1: timed out", HttpErrorCase::ConnectionTimeout},
      {net::ErrorCode::Timeout, "TLS handshake with h failed: timed out", HttpErrorCase::ConnectionTimeout},
      {net::ErrorCode::Timeout, "reading the response body failed: timed out", kelv::wasi_http::kHttpResponseTimeout},
      {net::ErrorCode::Tls, "TLS handshake with h failed: certificate verify failed (SSL routines)",
       HttpErrorCase::TlsCertificateError},
      {net::ErrorCode::Tls, "TLS handshake with h failed: wrong version number (SSL routines)",
       kelv::wasi_http::kTlsProtocolError},
      {net::ErrorCode::Protocol, "bad status line", HttpErrorCase::HttpProtocolError},
      {net::ErrorCode::InvalidUrl, "ftp://x", HttpErrorCase::HttpRequestUriInvalid},
      {net::ErrorCode::TooLarge, "the response body is larger than allowed", HttpErrorCase::HttpResponseBodySize},
      {net::ErrorCode::TooLarge, "header too large", HttpErrorCase::InternalError},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kelv::wasi_http::error_code(net::Error(c.code, c.text)).code, c.expected) << c.text;
}

// Name-resolution failures and alerts from the peer carry their payloads.
TEST(SenderErrors, DnsErrorsAndTlsAlertsCarryPayloads) {
  struct Case {
    net::ErrorCode code;
    const char* text;
    HttpErrorCase expected;
    std::string payload_text;
    // Holds the alert's number for TLS rows and is empty for DNS rows, which carry only text.
    std::optional<std::uint64_t> number;
  };
  // Two DNS rows share "Host not found" and differ in what follows: "(authoritative)" gives
  // NXDOMAIN, the retry wording SERVFAIL. The numbers are the alert codes of the TLS standard,
  // such as 40 for handshake failure. The last row must be recognised as an alert although its
  // text lacks that word.
  const Case cases[] = {
      {net::ErrorCode::Resolve, "cannot resolve nowhere.invalid: Host not found (authoritative)", HttpErrorCase::DnsError,
       "NXDOMAIN", std::nullopt},
      {net::ErrorCode::Resolve, "cannot resolve h: Host not found (non-authoritative), try again later",
       HttpErrorCase::DnsError, "SERVFAIL", std::nullopt},
      {net::ErrorCode::Resolve, "cannot resolve h: The query is valid, but it does not have associated data",
       HttpErrorCase::DnsError, "NOERROR", std::nullopt},
      {net::ErrorCode::Tls, "TLS handshake with h failed: sslv3 alert handshake failure (SSL routines)",
       HttpErrorCase::TlsAlertReceived, "handshake failure", 40},
      {net::ErrorCode::Tls, "TLS handshake with h failed: tlsv1 alert unknown ca (SSL routines)",
       HttpErrorCase::TlsAlertReceived, "unknown ca", 48},
      {net::ErrorCode::Tls, "TLS handshake with h failed: tlsv13 alert certificate required (SSL routines)",
       HttpErrorCase::TlsAlertReceived, "certificate required", 116},
      {net::ErrorCode::Tls, "TLS handshake with h failed: tlsv1 bad certificate status response (SSL routines)",
       HttpErrorCase::TlsAlertReceived, "bad certificate status response", 113},
  };
  for (const auto& c : cases) {
    // Adds the row's message to any of the three checks that fails, since the compared values
    // alone would not identify the row.
    SCOPED_TRACE(c.text);
    auto e = kelv::wasi_http::error_code(net::Error(c.code, c.text));
    EXPECT_EQ(e.code, c.expected);
    EXPECT_EQ(e.text, c.payload_text);
    EXPECT_EQ(e.number, c.number);
  }
}

TEST(SenderRequest, OptionsTimeoutsRoundUpToMilliseconds) {
  OutgoingRequest req;
  req.url = "http://h/";
  // Cutting 1 ns down to whole milliseconds would give 0; rounding up keeps a limit of 1 ms. In
  // the same way 2,500,000 ns is 2.5 ms and becomes 3 ms.
  req.connect_timeout_ns = 1;
  req.between_bytes_timeout_ns = 2'500'000;
  auto out = kelv::wasi_http::client_request(req, net::http::Timeouts{});
  ASSERT_TRUE(out.timeouts);
  EXPECT_EQ(out.timeouts->connect, 1ms);
  // This limit was left unset in the request, so the default passed as the second argument must
  // come through unchanged.
  EXPECT_EQ(out.timeouts->first_byte, net::http::Timeouts{}.first_byte);
  EXPECT_EQ(out.timeouts->between_bytes, 3ms);
}

}  // namespace
