// The request road in one process: the request service on a real server, the route table and
// test components in the module cache (no database: routes are added as the live sync adds them).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "kelv-db/sql_service.h"
#include "kelv-db/testing/held_sql_service.h"
#include "kelv-module-host/keys.h"
#include "kelv-runtime/route_handlers.h"
#include "kelv-oauth2/token.h"
#include "kelv-serving/error_codes.h"
#include "kelv-runtime/http_runtime.h"
#include "kelv-runtime/init_runtime.h"
#include "kelv-runtime-telemetry/meter.h"
#include "net/client.h"
#include "net/server.h"
#include "net/testing/raw_client.h"
#include "kelv-routes/testing/log_capture.h"
#include "refusal_cases.h"
#include "support/ascii.h"
#include "support/testing/tools.h"

namespace kelv::runtime {
namespace {

namespace asio = boost::asio;
namespace mh = kelv::module_host;

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(KELV_RUNTIME_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    meter_ = std::make_shared<otel::ApplicationMeter>("kelv-localhost");
    otel::install_application_meter(meter_);
    config_.server.region.value = "kelv-localhost";
    config_.server.domain.value = "127.0.0.1";
    config_.server.target_wasi_version.value = "wasm32-wasip2";
    config_.server.runtime_version.value = "1.3.2";
    config_.server.target_triple.value = "x86_64-unknown-linux-gnu";
    config_.server.request_timeout.value = request_timeout_;
    config_.server.deploy_layer.value = runtime_conf::Layer::Memory;
    config_.cache.cache_size.value = 100;
    config_.cache.cache_time_to_idle_minutes.value = 10;
    pool_ = std::move(net::WorkerPool::create("request-pool", workers_).value());
    utility_ = std::move(net::WorkerPool::create("utility-pool", 1).value());
    auto state = std::make_shared<SharedState>();
    state->config = std::make_shared<const runtime_conf::TrackedRuntimeConfig>(config_);
    state->runtime = utility_->executor();
    auto engine = mh::create_engine_handle().value();
    auto memory = std::make_unique<mh::MemoryCacheLayer>(engine, mh::MemoryCacheSettings{});
    memory_ = memory.get();
    mh::LayeredCache cache(engine);
    cache.add_layer(std::move(memory), runtime_conf::Layer::Memory);
    state->module_cache = std::make_shared<ModuleCache>(std::move(cache));
    state->router = std::make_shared<RuntimeRouter>(route_handlers());
    ASSERT_TRUE(fill_route_table(*state->router, config_, std::nullopt, {}));
    state_ = state;
    server_ = net::http::Server::create(*pool_, std::make_shared<RequestService>(state_, "test"),
                                        server_options(config_, "test"));
    const auto accepting = accept_on_utility_ ? utility_->executor() : pool_->executor();
    auto bound = server_->bind(accepting, {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound);
    port_ = bound->port();
    asio::co_spawn(accepting, server_->run(token_), asio::detached);
  }
  void TearDown() override {
    token_.cancel();
    if (server_) asio::co_spawn(pool_->executor(), server_->shutdown(std::chrono::seconds(1)), asio::use_future).wait();
    pool_->shutdown();
    utility_->shutdown();
  }

  // Puts a component into the memory layer and routes GET <path> (and ALL <path>/*) to it.
  AppId deploy(const std::string& name, const std::string& path, bool kelv_active = true, bool suspended = false,
               std::optional<kelv::db::CorsTrigger> cors = std::nullopt, const std::string& method = "GET",
               const std::string& component = "") {
    auto id = app_id_of(name, "hash" + name);
    put_module(id, component.empty() ? name : component);
    EXPECT_TRUE(add_application_routes(*state_->router, id,
                                       {kelv::db::HttpTrigger{path, "127.0.0.1", method, cors}}, kelv_active, suspended));
    return id;
  }
  AppId app_id_of(const std::string& name, const std::string& file_hash) const {
    return AppId::create("kelv-localhost", organization_, project_, name, "pipe", "1.0.0", file_hash)
        .value()
        .with_target_wasi_version("wasm32-wasip2")
        .value();
  }
  // The build's module as the cache key of `id` names it, in the memory layer.
  mh::SharedText put_module(const AppId& id, const std::string& component) {
    auto& cache = state_->module_cache->cache;
    auto record = mh::LoadedModuleRecord::from_parts(cache.engine(), std::string(id.name()), fixture(component), {}, {},
                                                     {}, {});
    EXPECT_TRUE(record) << record.error().full_display();
    auto module = mh::link_and_prepare(cache.engine(), *record);
    EXPECT_TRUE(module) << module.error().full_display();
    auto key = mh::module_cache_key(id.name(), id.file_hash(), id.organization_id(), id.project_id(), "1.3.2",
                                    "x86_64-unknown-linux-gnu", "wasm32-wasip2");
    // The memory layer is the first one.
    memory_layer()->insert(*key, mh::FoundModule{*module, runtime_conf::Layer::Memory});
    return key;
  }
  mh::MemoryCacheLayer* memory_layer() { return memory_; }

  // One request on a new connection over a plain socket, its whole answer (timed by the callers:
  // the client library's own set-up would be most of what they measure).
  std::string exchange(std::string_view path) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(socket, asio::buffer(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path)));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  // The executions the meter has counted for an application: successes, failures.
  std::pair<std::uint64_t, std::uint64_t> executions(const std::string& application) const {
    std::pair<std::uint64_t, std::uint64_t> out;
    for (const auto& d : meter_->meter()->collect()) {
      if (d.name != "application_executions") continue;
      for (const auto& p : d.points) {
        std::string app, result;
        for (const auto& [k, v] : p.attributes) {
          if (k == "application") app = telemetry::field_text(v);
          if (k == "result") result = telemetry::field_text(v);
        }
        if (app != application) continue;
        (result == "Success" ? out.first : out.second) += p.value;
      }
    }
    return out;
  }

  net::Result<net::http::ClientResponse> get(const std::string& path, bool h2 = false, net::http::Fields headers = {}) {
    net::http::ClientOptions o;
    o.h2c = h2;
    net::http::ClientRequest r;
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    r.headers = std::move(headers);
    return net::http::fetch(std::move(r), o);
  }

  std::size_t workers_ = 2;
  // Where the accept loop runs: a request worker, or (as in the runtime, whose accept loop runs on
  // its own pool) the utility pool.
  bool accept_on_utility_ = false;
  std::uint64_t request_timeout_ = 1;
  std::string organization_ = "org", project_ = "proj";  // who the applications `deploy` puts belong to
  std::shared_ptr<otel::ApplicationMeter> meter_;
  runtime_conf::TrackedRuntimeConfig config_;
  std::unique_ptr<net::WorkerPool> pool_, utility_;
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<net::http::Server> server_;
  net::CancelToken token_;
  unsigned short port_ = 0;
  mh::MemoryCacheLayer* memory_ = nullptr;
};

// The runs that should end before the time-out keep a wide margin to it on a loaded machine; the
// ones meant to reach it take a few seconds.
class Unhurried : public Serving {
 public:
  Unhurried() { request_timeout_ = 5; }
};

// Long enough that the looping guests of a test go on for all of it.
class LongLoops : public Serving {
 public:
  LongLoops() {
    request_timeout_ = 10;
    accept_on_utility_ = true;
  }
};

// With a looping guest on every request worker, the health answer and another guest's answer
// each come within 100 ms, every time (a looping guest gives its worker back every millisecond),
// and 10,000 connections opened and closed meanwhile leave no connection behind on the server.
TEST_F(LongLoops, EveryWorkerLoopingLeavesTheServerAnswering) {
  deploy("loop", "/loop");
  deploy("minimal", "/hello");
  std::vector<std::future<net::Result<net::http::ClientResponse>>> loops;
  for (std::size_t i = 0; i < 2 * workers_; ++i)
    loops.push_back(std::async(std::launch::async, [&] { return get("/loop"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A new connection each time, so it goes to the next worker in turn.
  for (int round = 0; round < 20; ++round) {
    for (const char* path : {"/kelv/health", "/hello"}) {
      SCOPED_TRACE(path);
      const auto began = std::chrono::steady_clock::now();
      const std::string answer = exchange(path);
      const auto took = std::chrono::steady_clock::now() - began;
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
      EXPECT_LT(took, std::chrono::milliseconds(100)) << "round " << round;
    }
  }
  for (const char* path : {"/kelv/health", "/hello"}) {
    auto r = get(path, true);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200u);
  }
  for (auto& loop : loops) ASSERT_EQ(loop.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Opened and closed, some after a part of a request: each connection's worker notices.
  for (int batch = 0; batch < 100; ++batch) {
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> sockets;
    for (int k = 0; k < 100; ++k) {
      sockets.emplace_back(io);
      boost::system::error_code ec;
      sockets.back().connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      ASSERT_FALSE(ec) << ec.message();
      if (k % 2 == 1) asio::write(sockets.back(), asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHo")), ec);
    }
  }
  for (auto& loop : loops) ASSERT_EQ(loop.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The looping guests' own connections stay until their time-outs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server_->connection_count() > loops.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(server_->connection_count(), loops.size());
  for (auto& loop : loops) {
    auto r = loop.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 504u);
  }
}

// One request worker, with a start function that loops: the instantiation gives the worker back
// at its time slices like a call does, so another route answers within 100 ms every time while
// it loops, and the looping request still gets its 504 at the time-out.
class OneUnhurriedWorker : public Serving {
 public:
  OneUnhurriedWorker() {
    workers_ = 1;
    request_timeout_ = 3;
    accept_on_utility_ = true;
  }
};

TEST_F(OneUnhurriedWorker, AStartFunctionThatLoopsLeavesItsWorkerAnswering) {
  deploy("start_loop", "/start-loop");
  deploy("minimal", "/hello");
  const auto began = std::chrono::steady_clock::now();
  auto looping = std::async(std::launch::async, [&] { return get("/start-loop"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int round = 0; round < 20; ++round) {
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = exchange("/hello");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_LT(took, std::chrono::milliseconds(100)) << "round " << round;
  }
  ASSERT_EQ(looping.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "ended early";
  auto timed_out = looping.get();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(timed_out) << timed_out.error().display();
  EXPECT_EQ(timed_out->status, 504u);
  EXPECT_EQ(timed_out->body, "Request exceeded max timeout time of 3 seconds and was timed out");
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// A route whose build cannot be found is answered with the lookup's error, over both protocols,
// instead of a connection that just ends.
TEST_F(Serving, ABuildThatCannotBeFoundIsAnsweredWithTheLookupsError) {
  auto id = app_id_of("absent", "hashabsent");
  ASSERT_TRUE(add_application_routes(*state_->router, id, {kelv::db::HttpTrigger{"/absent", "127.0.0.1", "GET", {}}},
                                     true, false));
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto r = get("/absent", h2);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 503u);
    EXPECT_NE(r->body.find("does not exists in cache"), std::string::npos) << r->body;
  }
}

// A route looks its build's component up until it is found, then keeps it: the requests after it
// are answered from what the route holds, even once the cache has let the module go.
TEST_F(Serving, ARouteFindsItsBuildsComponentOnceAndKeepsIt) {
  auto id = app_id_of("minimal", "hashkept");
  ASSERT_TRUE(add_application_routes(*state_->router, id, {kelv::db::HttpTrigger{"/kept", "127.0.0.1", "GET", {}}},
                                     true, false));
  auto missing = get("/kept");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(missing->status, 503u);

  const auto key = put_module(id, "minimal");
  for (bool h2 : {false, true}) {
    auto r = get("/kept", h2);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200u) << r->body;
  }
  asio::co_spawn(pool_->executor(), state_->module_cache->cache.delete_module(key, std::string(id.name())),
                 asio::use_future)
      .wait();
  ASSERT_FALSE(memory_layer()->lookup(*key));
  for (bool h2 : {false, true}) {
    auto r = get("/kept", h2);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200u) << r->body;
    EXPECT_EQ(r->body, "Hello, world!\n");
  }
}

TEST_F(Serving, ComponentsAnswerOverBothProtocols) {
  deploy("minimal", "/hello");
  for (bool h2 : {false, true}) {
    auto r = get("/hello", h2);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "Hello, world!\n");
    EXPECT_EQ(r->version, h2 ? 20u : 11u);
    EXPECT_NE(r->headers.find("date"), r->headers.end());
    // The guest finished its body at once: the answer goes whole, with its length.
    EXPECT_EQ(r->headers["content-length"], "14");
    EXPECT_EQ(r->headers.find("transfer-encoding"), r->headers.end());
  }
}

TEST_F(Serving, BuiltInAnswersAndTheNotFoundPage) {
  auto health = get("/kelv/health?x=1", false, [] {
    net::http::Fields f;
    f.set("host", "LocalHost:3000");
    return f;
  }());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "Helth OK\nMethod: GET\nPath:/kelv/health\nHost: LocalHost");
  auto missing = get("/no/such/page");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(missing->body.find("/no/such/page"), std::string::npos);
  EXPECT_NE(missing->body.find("Content is not found on Kelv"), std::string::npos);
}

TEST_F(Serving, ApplicationStatesChooseTheAnswer) {
  deploy("minimal", "/suspended", true, true);
  auto suspended = get("/suspended?id=7");
  ASSERT_TRUE(suspended);
  EXPECT_EQ(suspended->status, 503u);
  EXPECT_EQ(suspended->body, "Uri /suspended?id=7 is disabled.");
  deploy("loop", "/over-limit", false, false);
  auto limited = get("/over-limit");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429u);
  EXPECT_NE(limited->headers.find("retry-after"), limited->headers.end());
  EXPECT_NE(limited->body.find("This application has exceeded its allowed request limit for this month."),
            std::string::npos);
}

TEST_F(Serving, ErrorCodesTimeOutsAndTraps) {
  deploy("errcode", "/errcode");
  auto code = get("/errcode");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->status, 406u);
  EXPECT_EQ(code->body, "Http request uri invalid");

  deploy("loop", "/loop");
  deploy("minimal", "/hello");
  auto started = std::chrono::steady_clock::now();
  auto looped = std::async(std::launch::async, [&] { return get("/loop"); });
  // The looping guest leaves the server free for others meanwhile.
  auto hello = get("/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200u);
  auto timed_out = looped.get();
  ASSERT_TRUE(timed_out) << timed_out.error().display();
  EXPECT_EQ(timed_out->status, 504u);
  EXPECT_EQ(timed_out->body, "Request exceeded max timeout time of 1 seconds and was timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  deploy("trap", "/trap");
  EXPECT_FALSE(get("/trap"));        // HTTP/1.1: the connection ends without an answer
  EXPECT_FALSE(get("/trap", true));  // HTTP/2: the stream is reset
  auto after = get("/hello", true);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
}

// The request's deadline covers instantiation: a start function that spins gets the time-out's
// 504 at the configured time-out, over both protocols.
TEST_F(Serving, AStartFunctionThatLoopsEndsAtTheRequestTimeOut) {
  deploy("start_loop", "/start-loop");
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    const auto began = std::chrono::steady_clock::now();
    auto timed_out = get("/start-loop", h2);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(timed_out) << timed_out.error().display();
    EXPECT_EQ(timed_out->status, 504u);
    EXPECT_EQ(timed_out->body, "Request exceeded max timeout time of 1 seconds and was timed out");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST_F(Serving, AGuestWaitingOnTheSqlServiceEndsAtTheTimeOut) {
  auto pool = kelv::db::WasmSqlPool::create(2);
  kelv::db::testing::HeldSqlService held(pool);
  state_->sql_service = pool;
  organization_ = kelv::db::kPlatformOrganizationId;
  project_ = kelv::db::kPlatformProjectId;
  deploy("sql", "/sql");

  const auto began = std::chrono::steady_clock::now();
  auto waited = get("/sql");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(waited) << waited.error().display();
  EXPECT_EQ(waited->status, 504u);
  EXPECT_EQ(waited->body, "Request exceeded max timeout time of 1 seconds and was timed out");
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(executions("sql"), std::make_pair(std::uint64_t{0}, std::uint64_t{1}));

  // The service answers the abandoned statement (its wake-up reaches nothing), then serves the
  // next request's, which the guest goes on from.
  held.release();
  EXPECT_FALSE(held.first_answer().has_value());
  auto served = get("/sql");
  ASSERT_TRUE(served) << served.error().display();
  EXPECT_EQ(served->status, 406u);
}

TEST_F(Serving, CorsHeadersAndPreflight) {
  deploy("minimal", "/cors", true, false, kelv::db::CorsTrigger{{"*"}, {"x-a"}});
  deploy("listed", "/listed", true, false, kelv::db::CorsTrigger{{"https://a.example", " https://b.example"}, {}}, "GET",
         "minimal");
  // Route, the request's origin ("" none), the allow-origin answered (nullopt: none).
  struct Case {
    const char* path;
    const char* origin;
    std::optional<std::string> allowed;
  };
  const Case cases[] = {
      {"/cors", "https://site.example", "https://site.example"},
      {"/cors", "", "*"},
      {"/listed", "https://a.example", "https://a.example"},
      {"/listed", "https://b.example", "https://b.example"},
      {"/listed", "https://c.example", std::nullopt},
      {"/listed", "https://a.example,https://b.example", std::nullopt},
      {"/listed", "", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "OPTIONS"}) {
      SCOPED_TRACE(fmt::format("{} {} origin={}", method, c.path, c.origin));
      net::http::ClientRequest r;
      r.method = method;
      r.url = fmt::format("http://127.0.0.1:{}{}", port_, c.path);
      if (*c.origin) r.headers.set("origin", c.origin);
      auto got = net::http::fetch(std::move(r));
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->status, 200u);
      const auto allowed = got->headers.find("access-control-allow-origin");
      if (c.allowed) {
        ASSERT_NE(allowed, got->headers.end());
        EXPECT_EQ(allowed->value(), *c.allowed);
      } else {
        EXPECT_EQ(allowed, got->headers.end()) << allowed->value();
      }
      EXPECT_EQ(got->headers["vary"], "Origin");
      EXPECT_EQ(got->headers["access-control-allow-methods"], "DELETE, POST, GET, OPTIONS, PUT, PATCH");
      EXPECT_EQ(got->headers["access-control-allow-headers"], std::string(c.path) == "/cors" ? "x-a" : "*");
      if (std::string(method) == "OPTIONS") EXPECT_TRUE(got->body.empty());
      else EXPECT_EQ(got->body, "Hello, world!\n");
    }
  }
}

// A guest that sets "access-control-allow-origin: *" and Vary fields of its own (GET: one,
// "x-origin-hint"; PUT: two, "accept" and "accept-encoding"): on a route with CORS settings the
// route decides the allow-origin (an unlisted origin gets none, whatever the guest said) and
// Origin joins all of the guest's Vary; on a route without them the guest's headers stay.
TEST_F(Serving, AGuestsOwnCorsHeadersGiveWayToTheRoutes) {
  deploy("own_cors", "/own-listed", true, false, kelv::db::CorsTrigger{{"https://a.example"}, {}}, "ALL");
  deploy("own_plain", "/own-plain", true, false, std::nullopt, "ALL", "own_cors");
  struct Case {
    const char* method;
    const char* path;
    const char* origin;  // "" none
    std::optional<std::string> allowed;
    const char* vary;  // every Vary field, joined
  };
  const Case cases[] = {
      {"GET", "/own-listed", "https://a.example", "https://a.example", "x-origin-hint, Origin"},
      {"GET", "/own-listed", "https://c.example", std::nullopt, "x-origin-hint, Origin"},
      {"GET", "/own-listed", "", std::nullopt, "x-origin-hint, Origin"},
      {"PUT", "/own-listed", "https://a.example", "https://a.example", "accept, accept-encoding, Origin"},
      {"GET", "/own-plain", "https://c.example", "*", "x-origin-hint"},
      {"PUT", "/own-plain", "https://c.example", "*", "accept, accept-encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} origin={}", c.method, c.path, c.origin));
    net::http::ClientRequest r;
    r.method = c.method;
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, c.path);
    if (*c.origin) r.headers.set("origin", c.origin);
    auto got = net::http::fetch(std::move(r));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->status, 200u);
    EXPECT_EQ(got->body, "Hello, world!\n");
    const auto allowed = got->headers.find("access-control-allow-origin");
    if (c.allowed) {
      ASSERT_NE(allowed, got->headers.end());
      EXPECT_EQ(allowed->value(), *c.allowed);
    } else {
      EXPECT_EQ(allowed, got->headers.end()) << "allow-origin: " << allowed->value();
    }
    std::string vary;
    const auto [first, last] = got->headers.equal_range("vary");
    for (auto f = first; f != last; ++f) vary += (vary.empty() ? "" : ", ") + std::string(f->value());
    EXPECT_EQ(vary, c.vary);
  }
}

// Without a token the listing is refused; the audit store is down here (no database), which is
// logged and changes nothing in the answer.
TEST_F(Serving, ActiveRoutesNeedAnAccessTokenOfTheReservedOrganisation) {
  for (const char* auth : {"", "Bearer not-a-token"}) {
    net::http::Fields f;
    if (*auth) f.set("authorization", auth);
    auto r = get("/kelv/active-routes", false, f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401u);
    EXPECT_EQ(r->body, "UnAuthorized");
    EXPECT_EQ(r->headers["content-type"], "text/plain");
  }
}

// Every refusal of both checks with tokens of an outside library, over both protocols, while the
// audit store is down (no database here): each answer is the one it would be, and each refusal
// logs its failed audit write once. The reserved organisation's access token gets the listing.
TEST_F(Serving, AuthRefusalsAnswerUnchangedWithTheAuditStoreDown) {
  ::unsetenv("JWT_DECODING_KEY");  // the documented default key
  const auto tokens = testing::mint_refusal_tokens(std::string(kelv::oauth2::kDefaultJwtDecodingKey));
  if (tokens.empty()) {
    if (std::system("node --version > /dev/null 2>&1") != 0) KELV_MISSING_TOOL("node", "jsonwebtoken");
    FAIL() << "minting tokens with jsonwebtoken (tests/tools) failed";
  }
  deploy("listed", "/listed", true, false, kelv::db::CorsTrigger{{"https://a.example"}, {"x-a"}}, "GET", "minimal");
  const auto cases = testing::refusal_cases();
  testing::LogCapture capture;
  const std::string base = fmt::format("http://127.0.0.1:{}", port_);
  testing::expect_refusals(cases, tokens, base);
  std::size_t failed_writes = 0;
  for (const auto& e : capture.errors())
    if (e.target == "kelv_runtime::services" && e.message.starts_with("Failed to save to audit-log `")) ++failed_writes;
  EXPECT_EQ(failed_writes, 2 * cases.size());

  net::http::Fields auth;
  auth.set("authorization", "Bearer " + tokens.at("access_reserved"));
  auto listed = get("/kelv/active-routes", true, auth);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->status, 200u) << listed->body;
  EXPECT_EQ(listed->headers["content-type"], "application/json");
  const auto json = nlohmann::ordered_json::parse(listed->body, nullptr, false);
  ASSERT_TRUE(json.is_array()) << listed->body;
  EXPECT_EQ(json.dump(2), listed->body);  // pretty-printed, two spaces, keys in their order
  const nlohmann::ordered_json* entry = nullptr;
  for (const auto& e : json)
    if (e.value("path", "") == "/listed") entry = &e;
  ASSERT_NE(entry, nullptr) << listed->body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"domain", "path", "method", "app_id", "cors", "kelv_active", "is_suspended"}));
  EXPECT_EQ((*entry)["method"], "GET");
  EXPECT_EQ((*entry)["cors"], nlohmann::ordered_json::array({"https://a.example", "x-a"}));
  EXPECT_EQ((*entry)["kelv_active"], true);
  EXPECT_EQ((*entry)["is_suspended"], false);
}

TEST_F(Unhurried, RequestBodiesReachTheGuestAsTheyArrive) {
  deploy("echo", "/echo", true, false, std::nullopt, "POST");
  // More than the guest's window, so the upload waits for the guest along the way.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  for (bool h2 : {false, true}) {
    for (bool known_length : {true, false}) {
      SCOPED_TRACE(fmt::format("h2={} known_length={}", h2, known_length));
      net::http::ClientOptions o;
      o.h2c = h2;
      net::http::ClientRequest r;
      r.method = "POST";
      r.url = fmt::format("http://127.0.0.1:{}/echo", port_);
      if (known_length) {
        r.body = body;
      } else {
        // Unknown length: chunked under HTTP/1.1, DATA frames without content-length under HTTP/2.
        auto offset = std::make_shared<std::size_t>(0);
        r.body_source = [&body, offset]() -> asio::awaitable<net::Result<std::optional<std::string>>> {
          if (*offset >= body.size()) co_return std::optional<std::string>();
          std::string piece = body.substr(*offset, 100'000);
          *offset += piece.size();
          co_return std::optional<std::string>(std::move(piece));
        };
      }
      auto echoed = net::http::fetch(std::move(r), o);
      ASSERT_TRUE(echoed) << echoed.error().display();
      EXPECT_EQ(echoed->status, 200u);
      EXPECT_EQ(echoed->body.size(), body.size());
      EXPECT_TRUE(echoed->body == body);
    }
  }
  // A guest that never reads its body answers all the same: the first request waits for the
  // module's lookup, the second finds it held by the route and runs to its end at once, leaving
  // only the body's pump to stop before the answer.
  deploy("minimal", "/ignore", true, false, std::nullopt, "POST");
  for (const char* which : {"module looked up", "module held by the route"}) {
    SCOPED_TRACE(which);
    net::http::ClientRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/ignore", port_);
    r.body = std::string(2 * 1024 * 1024, 'x');
    auto ignored = net::http::fetch(std::move(r));
    ASSERT_TRUE(ignored) << ignored.error().display();
    EXPECT_EQ(ignored->status, 200u);
    EXPECT_EQ(ignored->body, "Hello, world!\n");
  }
}

TEST_F(Unhurried, ResponsesStreamAsTheGuestWritesThem) {
  deploy("stream", "/stream", true, false, std::nullopt, "ALL");
  std::string pattern(4096, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 26);
  std::string four_mib;
  for (int i = 0; i < 1024; ++i) four_mib += pattern;
  // The method picks what the test component does after it set its response (see stream.wat).
  struct Case {
    const char* method;
    bool whole;                  // the client gets the whole body
    const char* content_length;  // the length the guest declared, or null
    bool trailer;
  };
  const Case cases[] = {
      {"GET", true, nullptr, true},        // no length: chunked / DATA frames, trailers at the end
      {"PATCH", true, "4194304", false},   // a declared length frames the body as it is
      {"DELETE", false, "1000", false},    // more bytes than declared: cut off
      {"PUT", false, nullptr, false},      // a trap after the head
      {"PURGE", false, nullptr, false},    // the body dropped unfinished
      {"POST", false, nullptr, false},     // writes until the time-out
  };
  for (bool h2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} h2={}", c.method, h2));
      net::http::ClientOptions o;
      o.h2c = h2;
      net::http::ClientRequest r;
      r.method = c.method;
      r.url = fmt::format("http://127.0.0.1:{}/stream", port_);
      std::optional<unsigned> head_status;
      net::http::Fields head;
      r.on_head = [&](const net::http::ClientResponse& got) {
        head_status = got.status;
        head = got.headers;
      };
      auto started = std::chrono::steady_clock::now();
      auto got = net::http::fetch(std::move(r), o);
      if (h2 && c.content_length && !c.whole) {
        // The first piece already breaks the promise: over HTTP/2 the reset is queued before the
        // head frame left, and nghttp2 sends the reset alone.
        EXPECT_FALSE(got);
        continue;
      }
      // Every other case sent its head before the guest ended.
      ASSERT_EQ(head_status, 200u);
      if (c.content_length) {
        EXPECT_EQ(head["content-length"], c.content_length);
      } else {
        EXPECT_EQ(head.find("content-length"), head.end());
      }
      if (!h2) {
        EXPECT_EQ(head.find("transfer-encoding") != head.end(), c.content_length == nullptr);
      }
      if (!c.whole) {
        // HTTP/1.1: the connection ends; HTTP/2: the stream is reset.
        EXPECT_FALSE(got);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        continue;
      }
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->body.size(), four_mib.size());
      EXPECT_TRUE(got->body == four_mib);
      if (c.trailer) {
        EXPECT_EQ(got->trailers["x-trailer"], "done");
      }
    }
  }
  // A HEAD request's answer is collected as before: only the head, no body.
  net::http::ClientRequest head_request;
  head_request.method = "HEAD";
  head_request.url = fmt::format("http://127.0.0.1:{}/stream", port_);
  auto head = net::http::fetch(std::move(head_request));
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->status, 200u);
  EXPECT_TRUE(head->body.empty());
}

// A guest that sets its head and writes a little, then waits (here for the rest of the request's
// body), has its head and those bytes reach the client while it waits: the client sends the rest
// of its body only once it has them. An answer held back until the guest returns would never
// come (the ceilings only stop that hung exchange).
TEST_F(Unhurried, AHeadSetBeforeTheGuestWaitsReachesTheClientWhileItWaits) {
  deploy("head_first", "/head-first", true, false, std::nullopt, "POST");
  {
    SCOPED_TRACE("HTTP/1.1");
    testing_net::RawClient client(port_);
    client.send(
        "POST /head-first HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n");
    std::string early;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (early.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < until)
      early += client.read_some_for(100);
    EXPECT_TRUE(early.starts_with("HTTP/1.1 200")) << early;
    ASSERT_NE(early.find("ready\n"), std::string::npos) << early;
    client.send("3\r\ndef\r\n0\r\n\r\n");
    const std::string all = early + client.read_until_closed(10);
    EXPECT_NE(all.find("abc"), std::string::npos) << all;
    EXPECT_NE(all.find("def"), std::string::npos) << all;
    EXPECT_NE(all.find("\r\n0\r\n\r\n"), std::string::npos) << "the body ends whole: " << all;
  }
  {
    SCOPED_TRACE("HTTP/2");
    net::http::ClientOptions o;
    o.h2c = true;
    net::http::ClientRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/head-first", port_);
    std::string received;
    bool ready_before_the_end = false;
    r.on_body = [&](std::string_view piece) {
      received += piece;
      return true;
    };
    auto pieces = std::make_shared<int>(0);
    r.body_source = [&, pieces]() -> asio::awaitable<net::Result<std::optional<std::string>>> {
      const int n = (*pieces)++;
      if (n == 0) co_return std::optional<std::string>("abc");
      if (n > 1) co_return std::optional<std::string>();
      asio::steady_timer wait(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000 && received.find("ready\n") == std::string::npos; ++i) {
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(asio::use_awaitable);
      }
      ready_before_the_end = received.find("ready\n") != std::string::npos;
      co_return std::optional<std::string>("def");
    };
    auto got = net::http::fetch(std::move(r), o);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->status, 200u);
    EXPECT_TRUE(ready_before_the_end);
    EXPECT_EQ(received, "ready\nabcdef");
  }
}

// What the server sends back on one HTTP/1.1 connection for `requests`, up to its close (the
// ceiling only stops a hung test).
std::string raw_exchange(unsigned short port, const std::string& requests) {
  testing_net::RawClient client(port);
  client.send(requests);
  return client.read_until_closed(60);
}

// A target in absolute form names the node by its authority, whatever the Host field says.
TEST_F(Serving, AnAbsoluteFormTargetIsServedByItsAuthority) {
  const std::string got = raw_exchange(port_,
                                       "GET http://LocalHost:3000/kelv/health?x=1 HTTP/1.1\r\n"
                                       "host: elsewhere.example\r\nconnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nHelth OK\nMethod: GET\nPath:/kelv/health\nHost: LocalHost")) << got;
}

// A response whose status has no content (204) ends at its header, whatever the guest writes
// after it: the next response on the connection follows at once. Bytes there would be read as
// that next response by the client or a proxy that shares the connection.
TEST_F(Unhurried, ANoContentResponseEndsAtItsHeader) {
  deploy("stream", "/stream", true, false, std::nullopt, "ALL");
  deploy("minimal", "/hello");
  // The test component answers these two with 204 and then writes 4 MiB (see stream.wat).
  for (const char* method : {"OPTIONS", "TRACE"}) {
    SCOPED_TRACE(method);
    const std::string got = raw_exchange(
        port_, fmt::format("{} /stream HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"
                           "GET /hello HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n",
                           method));
    ASSERT_TRUE(got.starts_with("HTTP/1.1 204 ")) << got.substr(0, 200);
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = got.substr(0, head_end);
    EXPECT_EQ(head.find("ransfer-"), std::string::npos) << head;
    EXPECT_EQ(head.find("ontent-"), std::string::npos) << head;
    const std::string next = got.substr(head_end + 4);
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 ")) << next.substr(0, 200);
    EXPECT_TRUE(next.ends_with("\r\n\r\nHello, world!\n")) << next.substr(0, 200);
  }
}

// The meter counts a success for every response the handler handed over, also when the guest
// fails or runs out of time after it, and a failure for every run that ended in an error; a run
// that fails in its call is counted once more by its statistics.
TEST_F(Unhurried, TheMeterCountsEachOutcomeOnce) {
  deploy("minimal", "/hello");
  deploy("errcode", "/errcode");
  deploy("trap", "/trap");
  deploy("loop", "/loop");
  deploy("stream", "/stream", true, false, std::nullopt, "ALL");
  struct Case {
    const char* application;
    const char* method;
    std::uint64_t successes, failures;
  };
  const Case cases[] = {
      {"minimal", "GET", 1, 0},
      {"errcode", "GET", 0, 1},  // an error code
      {"trap", "GET", 0, 2},     // a trap before the response: the handler's and the statistics'
      {"loop", "GET", 0, 1},     // the time-out before the response: no statistics
      {"stream", "GET", 1, 0},   // streamed to its end
      {"stream", "PUT", 1, 1},   // a trap after the head: the handler's success, the statistics' failure
      {"stream", "POST", 1, 0},  // the time-out after the head: the handler's success only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.application));
    const auto before = executions(c.application);
    net::http::ClientRequest r;
    r.method = c.method;
    r.url = fmt::format("http://127.0.0.1:{}/{}", port_, std::string(c.application) == "minimal" ? "hello" : c.application);
    (void)net::http::fetch(std::move(r));
    // The records of a run that the time-out ends may come after the client saw the end.
    std::pair<std::uint64_t, std::uint64_t> counted;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      const auto now = executions(c.application);
      counted = {now.first - before.first, now.second - before.second};
      if (counted.first + counted.second >= c.successes + c.failures) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(counted, (std::pair{c.successes, c.failures}));
  }
}

// An HTTP/1.1 answer as read off the connection: its status line, its fields (names in lower
// case) and its body, a chunked one decoded.
struct RawAnswer {
  std::string status_line;
  std::map<std::string, std::string> fields;
  std::string body;
};
RawAnswer parse_raw_answer(const std::string& raw) {
  RawAnswer out;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  std::string_view head(raw.data(), head_end);
  const auto first = head.find("\r\n");
  out.status_line = std::string(head.substr(0, first));
  for (auto rest = first == std::string_view::npos ? std::string_view() : head.substr(first + 2); !rest.empty();) {
    const auto end = std::min(rest.find("\r\n"), rest.size());
    const auto line = rest.substr(0, end);
    const auto colon = line.find(':');
    const std::string name = support::ascii::lower(line.substr(0, colon));
    out.fields[name] = std::string(support::ascii::trim(line.substr(colon + 1)));
    rest.remove_prefix(std::min(end + 2, rest.size()));
  }
  std::string_view body(raw);
  body.remove_prefix(head_end + 4);
  if (const auto te = out.fields.find("transfer-encoding"); te == out.fields.end() || te->second != "chunked") {
    out.body = std::string(body);
    return out;
  }
  for (;;) {
    const auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
    body.remove_prefix(line_end + 2);
    if (size == 0 || body.size() < size) break;
    out.body += body.substr(0, size);
    body.remove_prefix(std::min(size + 2, body.size()));
  }
  return out;
}

// What the server has sent on `client` until `needle` came (the ceiling only stops a hung test).
std::string read_until_seen(testing_net::RawClient& client, std::string_view needle) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until)
    got += client.read_some_for(100);
  return got;
}

// The executions the meter has counted for `application` since `before` (successes, failures),
// once there are `runs` of them: a streamed run is counted as its call ends, which may be just
// after the client saw its end (the ceiling only stops a hung test).
template <class Executions>
std::pair<std::uint64_t, std::uint64_t> counted_since(Executions executions,
                                                      std::pair<std::uint64_t, std::uint64_t> before, std::uint64_t runs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto now = executions();
    const std::pair<std::uint64_t, std::uint64_t> counted{now.first - before.first, now.second - before.second};
    if (counted.first + counted.second >= runs || std::chrono::steady_clock::now() > deadline) return counted;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The component handler's log lines naming `app`: the one per request it serves.
std::size_t request_lines(const testing::LogCapture& capture, const AppId& app) {
  std::size_t n = 0;
  for (const auto& e : capture.sink->events()) {
    if (e.target != "kelv_runtime::services::handlers::wasm_component_handler") continue;
    for (const auto& [k, v] : e.fields) n += k == "app_id" && v == app.text();
  }
  return n;
}

// A redeploy takes a route over while a request runs on it: that request ends on the build it
// matched (its answer, its log line), a request after the redeploy runs the new build, and each
// is counted once. The guest of the first has its head out and waits for the rest of the body.
TEST_F(Unhurried, ARequestInFlightKeepsTheBuildItMatchedAcrossARedeploy) {
  const AppId first = deploy("head_first", "/swap", true, false, std::nullopt, "POST");
  const AppId second =
      AppId::create("kelv-localhost", organization_, project_, "head_first", "pipe", "2.0.0", "hashnext")
          .value()
          .with_target_wasi_version("wasm32-wasip2")
          .value();
  put_module(second, "minimal");
  testing::LogCapture capture;
  const auto before = executions("head_first");

  testing_net::RawClient in_flight(port_);
  in_flight.send(
      "POST /swap HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  const std::string early = read_until_seen(in_flight, "ready\n");
  ASSERT_NE(early.find("ready\n"), std::string::npos) << early;

  ASSERT_TRUE(add_application_routes(*state_->router, second, {kelv::db::HttpTrigger{"/swap", "127.0.0.1", "POST", {}}},
                                     true, false));
  net::http::ClientRequest after;
  after.method = "POST";
  after.url = fmt::format("http://127.0.0.1:{}/swap", port_);
  after.body = "xyz";
  auto fresh = net::http::fetch(std::move(after));
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(fresh->status, 200u);
  EXPECT_EQ(fresh->body, "Hello, world!\n");

  in_flight.send("3\r\ndef\r\n0\r\n\r\n");
  const RawAnswer old = parse_raw_answer(early + in_flight.read_until_closed(10));
  EXPECT_EQ(old.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(old.body, "ready\nabcdef");

  EXPECT_EQ(request_lines(capture, first), 1u);
  EXPECT_EQ(request_lines(capture, second), 1u);
  EXPECT_EQ(counted_since([&] { return executions("head_first"); }, before, 2),
            (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
}

// Requests on several connections while the route is taken over again and again by builds that
// answer differently: every answer is a whole answer of one of the builds (a request never meets
// an entry that is half of one and half of the other, nor one that is gone).
TEST_F(Serving, RequestsRunningWhileTheRouteIsRedeployedEachGetOneBuildsAnswer) {
  const std::vector<std::string> components = {"minimal", "echo"};
  std::vector<AppId> builds;
  for (int i = 0; i < 8; ++i) {
    builds.push_back(AppId::create("kelv-localhost", organization_, project_, "swapped", "pipe",
                                   fmt::format("1.0.{}", i), fmt::format("hash{}", i))
                         .value()
                         .with_target_wasi_version("wasm32-wasip2")
                         .value());
    put_module(builds.back(), components[static_cast<std::size_t>(i) % 2]);
  }
  const kelv::db::HttpTrigger trigger{"/swapped", "127.0.0.1", "GET", {}};
  ASSERT_TRUE(add_application_routes(*state_->router, builds[0], {trigger}, true, false));
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      while (!done.load()) {
        auto r = get("/swapped");
        const bool whole = r && r->status == 200u && (r->body == "Hello, world!\n" || r->body.empty());
        (whole ? answered : wrong)++;
      }
    });
  }
  for (std::size_t i = 1; i < builds.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(add_application_routes(*state_->router, builds[i], {trigger}, true, false));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  done = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  auto last = get("/swapped");
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ(last->body, "");  // the last build is the echo: a GET without a body has an empty answer
}

// The same guest answering the same request, once buffered (no body: it never waits, and its
// answer goes out whole with its length) and once streamed (the body's end comes after the
// guest's head went out): the same status, fields, body, log line and count; only the framing
// differs.
TEST_F(Unhurried, ABufferedAndAStreamedRunGiveTheSameAnswerRecordsAndCounts) {
  const AppId id = deploy("head_first", "/both", true, false, std::nullopt, "GET");
  struct Run {
    RawAnswer answer;
    std::size_t lines = 0;
    std::pair<std::uint64_t, std::uint64_t> counted;
  };
  auto run = [&](bool streamed) {
    testing::LogCapture capture;
    const auto before = executions("head_first");
    testing_net::RawClient client(port_);
    std::string raw;
    if (streamed) {
      client.send("GET /both HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
      raw = read_until_seen(client, "ready\n");
      client.send("0\r\n\r\n");
    } else {
      client.send("GET /both HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    raw += client.read_until_closed(10);
    Run out{parse_raw_answer(raw), 0, counted_since([&] { return executions("head_first"); }, before, 1)};
    out.lines = request_lines(capture, id);
    return out;
  };
  Run buffered = run(false);
  Run streamed = run(true);
  EXPECT_EQ(buffered.answer.fields["content-length"], "6");
  EXPECT_EQ(buffered.answer.fields.count("transfer-encoding"), 0u);
  EXPECT_EQ(streamed.answer.fields["transfer-encoding"], "chunked");
  EXPECT_EQ(streamed.answer.fields.count("content-length"), 0u);
  for (auto* r : {&buffered, &streamed}) {
    r->answer.fields.erase("content-length");
    r->answer.fields.erase("transfer-encoding");
    r->answer.fields.erase("date");
  }
  EXPECT_EQ(buffered.answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(buffered.answer.body, "ready\n");
  EXPECT_EQ(streamed.answer.status_line, buffered.answer.status_line);
  EXPECT_EQ(streamed.answer.fields, buffered.answer.fields);
  EXPECT_EQ(streamed.answer.body, buffered.answer.body);
  EXPECT_EQ(buffered.lines, 1u);
  EXPECT_EQ(streamed.lines, 1u);
  EXPECT_EQ(buffered.counted, (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  EXPECT_EQ(streamed.counted, buffered.counted);
}

// One request worker: a guest that spins shares it with the other connections.
class OneWorker : public Serving {
 public:
  OneWorker() { workers_ = 1; }
};

TEST_F(OneWorker, ALoopingGuestLeavesItsWorkerToOthers) {
  deploy("loop", "/loop");
  auto looped = std::async(std::launch::async, [&] { return get("/loop"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto health = get("/kelv/health");
  ASSERT_TRUE(health) << health.error().display();
  EXPECT_EQ(health->status, 200u);
  // Answered while the guest still ran (it runs until the 1-second time-out).
  EXPECT_EQ(looped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto timed_out = looped.get();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->status, 504u);
}

// A request time-out too long to reach is no time-out at all: the deadline is not wrapped around
// into the past (each request would then time out at once).
class LongTimeOut : public Serving, public ::testing::WithParamInterface<std::uint64_t> {
 public:
  LongTimeOut() { request_timeout_ = GetParam(); }
};

TEST_P(LongTimeOut, GuestsAnswerWithinIt) {
  deploy("minimal", "/hello");
  deploy("stream", "/stream", true, false, std::nullopt, "ALL");
  auto hello = get("/hello");
  ASSERT_TRUE(hello) << hello.error().display();
  EXPECT_EQ(hello->status, 200u) << hello->body;
  EXPECT_EQ(hello->body, "Hello, world!\n");
  auto streamed = get("/stream");
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_EQ(streamed->status, 200u);
  EXPECT_EQ(streamed->body.size(), 4u << 20);
}

INSTANTIATE_TEST_SUITE_P(Serving, LongTimeOut,
                         ::testing::Values(std::uint64_t{100'000'000'000}, std::uint64_t{1} << 63, UINT64_MAX));

TEST(ErrorCodes, StatusesAndTexts) {
  using wasm::component::HttpErrorCase;
  using wasm::component::HttpErrorCode;
  struct Case {
    HttpErrorCode code;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {{HttpErrorCase::HttpRequestUriInvalid, {}, {}}, 406, "Http request uri invalid"},
      {{HttpErrorCase::DnsError, {}, {}}, 502, "Dns error, rcode: , info_code: 0"},
      {{HttpErrorCase::TlsAlertReceived, {}, {}}, 502, "Tls alert received, id: 0, message:  "},
      {{HttpErrorCase::InternalError, {}, {}}, 500, ""},
      {{HttpErrorCase::HttpRequestHeaderSize, {}, {}}, 413, "Http request header size, field: None"},
      {{HttpErrorCase::HttpRequestBodySize, {}, 12}, 413, "Http request body size is to large: 12"},
      {{HttpErrorCase::HttpResponseHeaderSize, "x-a", 7}, 502,
       "Http response header size, field: FieldSizePayload {\n    field-name: Some(\n        \"x-a\",\n    ),\n"
       "    field-size: Some(\n        7,\n    ),\n}"},
  };
  for (const auto& c : cases) {
    auto [status, text] = error_code_response(c.code);
    EXPECT_EQ(status, c.status) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace kelv::runtime
