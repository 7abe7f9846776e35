// The deploy endpoints behind the runtime's own request service on a real server: a node's shared
// state over RocksDB with the platform's seed, the built-in routes, a memory and a file cache
// layer, real deployment tokens; curl sends the deploys as the command-line tool would.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "deploy_tokens.h"
#include "js_component.h"
#include "kelv-routes/fetching_triggers_live.h"
#include "kelv-file/json.h"
#include "kelv-module-host/keys.h"
#include "kelv-runtime/route_handlers.h"
#include "kelv-runtime/http_runtime.h"
#include "kelv-runtime/init_runtime.h"
#include "kelv-routes/router.h"
#include "kelv-runtime-telemetry/meter.h"
#include "net/client.h"
#include "net/server.h"
#include "kelv-routes/testing/app_db_fixture.h"
#include "route_poller.h"

namespace kelv::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mh = kelv::module_host;
using namespace std::chrono_literals;

constexpr std::string_view kOrg = "00000000-0000-0000-0000-000000000000";
// The empty component: magic, version 13, layer 1.
const std::vector<std::uint8_t> kEmptyComponent = {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};

struct CurlAnswer {
  unsigned status = 0;
  std::string body;
};

class DeployServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("JWT_DECODING_KEY", testing::kKey.data(), 1);
    std::string templ = (fs::temp_directory_path() / "kelv-deploy-serving-XXXXXX").string();
    dir_ = fs::path(::mkdtemp(templ.data()));
    sched_test::open_store("rocksdb://" + (dir_ / "db").string());
    otel::install_application_meter(std::make_shared<otel::ApplicationMeter>("kelv-localhost"));
    token_ = testing::token_for(std::string(kOrg), {testing::project(kOrg)});
  }
  void TearDown() override {
    token_cancel_.cancel();
    if (server_) asio::co_spawn(pool_->executor(), server_->shutdown(1s), asio::use_future).wait();
    if (pool_) pool_->shutdown();
    if (utility_) utility_->shutdown();
    state_.reset();
    kelv::db::reset_databases();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::unsetenv("JWT_DECODING_KEY");
  }

  // The node: `wasm-max-deploy-size` in MiB, the request pool's size, the runtime's own server
  // options.
  void start(std::uint64_t max_deploy_mib, std::size_t request_workers) {
    config_.server.region.value = "kelv-localhost";
    config_.server.domain.value = "127.0.0.1";
    config_.server.target_wasi_version.value = "wasm32-wasip2";
    config_.server.target_triple.value = "x86_64-unknown-linux-gnu";
    config_.server.runtime_version.value = "1.3.2";
    config_.server.request_timeout.value = 10;
    config_.server.deploy_layer.value = runtime_conf::Layer::FileSystem;
    config_.server.max_active_cronjobs.value = 5;
    config_.server.max_active_jobs.value = 5;
    config_.server.max_active_long_running.value = 5;
    config_.server.node_id.value = runtime_conf::Uuid::parse("0195f3a4-1111-7222-8333-444455556666").value();
    config_.cache.wasm_max_deploy_size.value = max_deploy_mib;
    pool_ = std::move(net::WorkerPool::create("request-pool", request_workers).value());
    utility_ = std::move(net::WorkerPool::create("utility-pool", 1).value());
    auto state = std::make_shared<SharedState>();
    state->config = std::make_shared<const runtime_conf::TrackedRuntimeConfig>(config_);
    state->runtime = utility_->executor();
    auto engine = mh::create_engine_handle().value();
    auto memory = std::make_unique<mh::MemoryCacheLayer>(engine, mh::MemoryCacheSettings{});
    memory_ = memory.get();
    mh::LayeredCache cache(engine);
    cache.add_layer(std::move(memory), runtime_conf::Layer::Memory)
        .add_layer(std::make_unique<mh::FileCacheLayer>((dir_ / "cache").string(), engine),
                   runtime_conf::Layer::FileSystem);
    state->module_cache = std::make_shared<ModuleCache>(std::move(cache));
    state->router = std::make_shared<RuntimeRouter>(route_handlers());
    ASSERT_TRUE(fill_route_table(*state->router, config_, std::nullopt, {}));
    state_ = state;
    server_ = net::http::Server::create(*pool_, std::make_shared<RequestService>(state_, "test"),
                                        server_options(config_, "test"));
    auto bound = server_->bind(pool_->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound);
    port_ = bound->port();
    asio::co_spawn(pool_->executor(), server_->run(token_cancel_), asio::detached);
  }

  // A test component in the memory layer, routed GET `path`, as the live sync would add it.
  void serve_fixture(const std::string& name, const std::string& path) {
    std::ifstream in(std::string(KELV_RUNTIME_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto id = AppId::create("kelv-localhost", "org", "proj", name, "pipe", "1.0.0", "hash" + name)
                  .value()
                  .with_target_wasi_version("wasm32-wasip2")
                  .value();
    auto& cache = state_->module_cache->cache;
    auto record = mh::LoadedModuleRecord::from_parts(cache.engine(), name, bytes, {}, {}, {}, {});
    ASSERT_TRUE(record) << record.error().full_display();
    auto module = mh::link_and_prepare(cache.engine(), *record);
    ASSERT_TRUE(module) << module.error().full_display();
    auto key = mh::module_cache_key(id.name(), id.file_hash(), id.organization_id(), id.project_id(), "1.3.2",
                                    "x86_64-unknown-linux-gnu", "wasm32-wasip2");
    memory_->insert(*key, mh::FoundModule{*module, runtime_conf::Layer::Memory});
    ASSERT_TRUE(add_application_routes(*state_->router, id, {kelv::db::HttpTrigger{path, "127.0.0.1", "GET", std::nullopt}},
                                       true, false));
  }

  static std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
    std::ifstream in(std::string(KELV_RUNTIME_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The deploy body of one application as the deploy pipeline writes it (kelv-file's writer).
  static std::string body_for(const std::string& version, std::vector<std::uint8_t> wasm) {
    kelv::file::KelvNonCompiledApplicationData item;
    auto& m = item.appplication_metadata;
    m.name = "hello";
    m.hash = "h-" + version;
    m.version = version;
    m.pipeline_id = "pipe-" + version;
    m.regions = {"kelv-localhost"};
    m.triggers = {kelv::file::Http{"/hello", "GET", std::nullopt}};
    item.application.name = "hello";
    item.application.application_version = version;
    item.application.triggers = m.triggers;
    item.application.compiled_application = std::move(wasm);
    return kelv::file::to_json_text(kelv::file::to_json(std::vector{item}));
  }

  fs::path write_file(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // curl against the deploy-and-cache endpoint with the deploy headers and `args`; `input`, when
  // given, is a command whose output is curl's standard input.
  CurlAnswer deploy(const std::string& args, const std::string& input = "") {
    const fs::path out = dir_ / fmt::format("answer-{}", ++answers_);
    const std::string cmd = (input.empty() ? "" : input + " | ") + fmt::format(
        "curl -s -o '{}' -w '%{{http_code}}' -X POST -H 'content-type: application/json' "
        "-H 'Kelv-Application-Name: hello' -H 'Kelv-Organization-Id: {}' -H 'Kelv-Project-Id: {}' "
        "-H 'authorization: Bearer {}' {} http://127.0.0.1:{}{} 2>/dev/null",
        out.string(), kOrg, kOrg, token_, args, port_, kKelvDeployAndCachePath);
    CurlAnswer answer;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char code[8] = {};
      if (std::fgets(code, sizeof code, p)) answer.status = static_cast<unsigned>(std::atoi(code));
      ::pclose(p);
    }
    std::ifstream in(out, std::ios::binary);
    answer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return answer;
  }

  std::size_t audit_rows(std::string_view status) {
    auto v = sched_test::q(fmt::format("SELECT VALUE id FROM audit WHERE status = '{}';", status));
    return v.as_array() ? v.as_array()->size() : 0;
  }

  net::Result<net::http::ClientResponse> get(const std::string& path) {
    net::http::ClientRequest r;
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    return net::http::fetch(std::move(r), {});
  }

  fs::path dir_;
  std::string token_;
  runtime_conf::TrackedRuntimeConfig config_;
  std::unique_ptr<net::WorkerPool> pool_, utility_;
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<net::http::Server> server_;
  net::CancelToken token_cancel_;
  unsigned short port_ = 0;
  mh::MemoryCacheLayer* memory_ = nullptr;
  int answers_ = 0;
};

const std::string kTooLarge = "Application is too large too deploy, max size for application and metadata is: 1mb";

TEST_F(DeployServing, EverySizeAnswerComesFromTheEndpoint) {
  start(1, 2);  // server limit: 64 MiB, as the runtime sets it
  ASSERT_EQ(server_->options().max_body_bytes, 64ull << 20);
  struct Case {
    const char* name;
    std::string args;
    std::string input;
    unsigned status;
    std::string body;
    std::size_t failures_after;  // "Deployment Denied" records so far
  };
  std::string exact = body_for("1.0.0", kEmptyComponent);
  exact.append(1048576 - exact.size(), ' ');  // JSON allows the trailing blanks
  const auto at_limit = write_file("at-limit.json", exact);
  const auto above = write_file("above.json", exact + " ");
  const Case cases[] = {
      {"exactly 1 MiB", fmt::format("--data-binary @'{}'", at_limit.string()), "", 200, "Ok", 0},
      {"one byte more", fmt::format("--data-binary @'{}'", above.string()), "", 413, kTooLarge, 1},
      // Above the server's own limit: the endpoint still answers, with its text and audit record.
      {"declared 100 MiB", "-H 'Content-Length: 104857600' --data-binary x", "", 413, kTooLarge, 2},
      // No length, 70 MiB chunked: refused before anything is read.
      {"chunked 70 MiB", "-T -", "head -c 73400320 /dev/zero", 411, "Content-length is not provided", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = deploy(c.args, c.input);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(audit_rows("Failure"), c.failures_after);
  }
  EXPECT_EQ(audit_rows("Success"), 1u);
}

// The request pool has one worker: were the body parsed or the binary compiled there, or a lock
// held across the cache's writes, neither route would answer until the deploy ended.
TEST_F(DeployServing, RoutesAnswerWhileALargeComponentCompilesAndIsStored) {
  start(200, 1);
  serve_fixture("minimal", "/minimal");
  const auto js = testing::js_component();
  ASSERT_GT(js.size(), 8u << 20) << "the JavaScript component was not built";
  const auto body = write_file("js.json", body_for("1.0.0", js));

  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  auto deploying = std::async(std::launch::async, [&] {
    auto answer = deploy(fmt::format("--data-binary @'{}'", body.string()));
    done = true;
    return answer;
  });
  std::size_t answered = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  while (!done) {
    for (const char* path : {"/kelv/health", "/minimal"}) {
      const auto asked = std::chrono::steady_clock::now();
      auto r = get(path);
      const auto took = std::chrono::steady_clock::now() - asked;
      ASSERT_TRUE(r) << path << ": " << r.error().display();
      EXPECT_EQ(r->status, 200u) << path;
      if (done) break;  // answered after the deploy: not counted
      slowest = std::max(slowest, took);
      ++answered;
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto answer = deploying.get();
  const auto deploy_took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "Ok");
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("component %zu bytes; deploy %lld ms; %zu answers meanwhile, slowest %lld ms\n", js.size(),
              static_cast<long long>(ms(deploy_took)), answered, static_cast<long long>(ms(slowest)));
  EXPECT_GE(answered, 10u);
  // Measured against the deploy itself: a worker held by the deploy would keep an answer waiting
  // for most of it, while on a loaded machine every answer may take seconds.
  EXPECT_LT(slowest * 4, deploy_took);
  EXPECT_EQ(audit_rows("Success"), 1u);
}

// A changed component deployed while clients ask for its route: the route moves at the
// synchronisation's next pass (a moment after the deploy's answer, as the polling node sees it),
// and every request meanwhile is answered by the old build or, from the switch on, the new one.
TEST_F(DeployServing, ARedeployAnswersEveryRequestWithTheOldOrTheNewBuild) {
  start(200, 2);
  auto sync = std::make_shared<services::TriggerSync>("kelv-localhost", "wasm32-wasip2-wasm", docdb::Datetime{0},
                                                      services::state_actions(state_));
  const auto pass = [&] { asio::co_spawn(utility_->executor(), sync->pass(), asio::use_future).get(); };
  const std::string old_text = "Hello, world!\n", new_text;  // the echo handler answers a GET's empty body
  const auto first = write_file("v1.json", body_for("1.0.0", fixture_bytes("minimal")));
  ASSERT_EQ(deploy(fmt::format("--data-binary @'{}'", first.string())).status, 200u);
  pass();
  auto served = get("/hello");
  ASSERT_TRUE(served) << served.error().display();
  ASSERT_EQ(served->body, old_text);

  const auto files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "cache"))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  };
  const auto first_build_files = files();
  ASSERT_FALSE(first_build_files.empty());

  testing::RouteClients clients(port_, "/hello");
  clients.wait_for(5);
  const auto second = write_file("v2.json", body_for("2.0.0", fixture_bytes("echo")));
  auto answer = deploy(fmt::format("--data-binary @'{}'", second.string()));
  EXPECT_EQ(answer.status, 200u) << answer.body;
  clients.wait_for(5);  // the deploy is recorded, the routes have not moved yet
  for (const auto& f : first_build_files) EXPECT_TRUE(fs::exists(f)) << f << ": the serving build was removed";
  pass();
  clients.wait_for(5);
  clients.expect_old_then_new(old_text, new_text);
  // The replaced build left the table and the cache once its routes had moved.
  for (const auto& e : state_->router->entries()) EXPECT_NE(e.app_id.version(), "1.0.0") << e.app_id.text();
  EXPECT_EQ(memory_->size(), 1u) << "the new build alone is in the memory layer";
  for (const auto& f : first_build_files) EXPECT_FALSE(fs::exists(f)) << f;
}

}  // namespace
}  // namespace kelv::runtime
