// Installation of the applications of KELV_HOME: a folder as the target-folder deploy writes it
// (kelv.json and wasm/<name>.kelvapplication), installed at start, served, and left alone by the
// next start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "kelv-config/kelv_json.h"
#include "kelv-db/app_db.h"
#include "kelv-db/db.h"
#include "kelv-file/content_hash.h"
#include "kelv-runtime/route_handlers.h"
#include "kelv-runtime/http_runtime.h"
#include "kelv-runtime/init_runtime.h"
#include "kelv-runtime/install.h"
#include "kelv-runtime-telemetry/meter.h"
#include "kelv-routes/fetching_triggers_live.h"
#include "kelv-routes/testing/log_capture.h"
#include "net/client.h"
#include "net/server.h"
#include "kelv-routes/testing/app_db_fixture.h"
#include "route_poller.h"

namespace kelv::runtime {
namespace {

namespace asio = boost::asio;
namespace mh = kelv::module_host;
namespace fs = std::filesystem;

// Runs install_local_applications against a temporary home folder and a test database, then checks
// the database rows, the log messages and the HTTP answers. The fixture points KELV_HOME at the
// folder, opens the store, fills config_ and lets start build a node. A test then writes packages
// and the manifest, calls install and, where it needs answers, serve. Calling start again replaces
// state_ while the database and the folder stay, which stands for a restart. Because start copies
// config_ and reads shared_layer_, changes to either must come before it.
constexpr std::string_view kReleaseKey =
    "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64:5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58:hello:1.0.0";

// Reads the fixture byte for byte through streambuf iterators, which skip no whitespace. A file
// that cannot be opened gives an empty vector rather than a failure here.
std::vector<std::uint8_t> component(const std::string& name) {
  std::ifstream in(std::string(KELV_RUNTIME_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The package the deploy pipeline would build for the minimal handler, routed at GET /hello.
file::KelvApplication hello_package() {
  // Each call returns a fresh value, so a test can change its copy. The region and the WASI target
  // agree with what SetUp puts in config_.
  file::KelvApplication p;
  p.correlation_id = "0195f3a4-1111-7222-8333-444455556666";
  p.name = "hello";
  p.application_version = "1.0.0";
  // The value that the override test replaces and that the failing "add" case collides with.
  p.application_env_table.env["GREETING"] = file::ApplicationEnvValue::string("hi");
  p.triggers = {file::Http{"/hello", "GET", std::nullopt}};
  p.regions = {"kelv-localhost"};
  p.compiled_application = component("minimal");
  p.target_wasi_version = file::TargetTriple::wasip2();
  return p;
}

class Install : public ::testing::Test {
 public:
  void SetUp() override {
    otel::install_application_meter(std::make_shared<otel::ApplicationMeter>("kelv-localhost"));
    // mkdtemp replaces the six X in place, so the template has to be a writable string and holds
    // the real folder name afterwards.
    std::string templ = (fs::temp_directory_path() / "kelv-install-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    home_ = templ;
    fs::create_directories(home_ / "wasm");
    // Copied into a string before setenv, because setenv may invalidate the pointer that getenv
    // returned.
    const char* old = std::getenv("KELV_HOME");
    if (old) old_home_ = old;
    ::setenv("KELV_HOME", home_.c_str(), 1);
    sched_test::open_store();
    config_.server.region.value = "kelv-localhost";
    config_.server.domain.value = "localhost";
    config_.server.target_wasi_version.value = "wasm32-wasip2-wasm";
    config_.server.runtime_version.value = "1.3.2";
    config_.server.target_triple.value = "x86_64-unknown-linux-gnu";
    config_.server.request_timeout.value = 5;
    config_.server.deploy_layer.value = runtime_conf::Layer::Memory;
    config_.cache.cache_size.value = 100;
    config_.cache.cache_time_to_idle_minutes.value = 10;
    // Installation and the server run on pool_; utility_ is the executor each node gets as its
    // runtime, and it also runs the synchronisation pass.
    pool_ = std::move(net::WorkerPool::create("request-pool", 2).value());
    utility_ = std::move(net::WorkerPool::create("utility-pool", 1).value());
    // Needs config_ and utility_, so it comes after both are set.
    start();
    previous_level_ = telemetry::max_level();
    telemetry::set_max_level(telemetry::Level::Debug);
  }
  void TearDown() override {
    telemetry::set_max_level(previous_level_);
    // The server goes before the pools: stop_server waits for a coroutine that runs on pool_,
    // which needs a working pool to finish.
    stop_server();
    pool_->shutdown();
    utility_->shutdown();
    kelv::db::reset_databases();
    // A variable that was not set before is removed again, not left behind as an empty one.
    if (old_home_) ::setenv("KELV_HOME", old_home_->c_str(), 1);
    else ::unsetenv("KELV_HOME");
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // A fresh node on the same database: an empty module cache and the start-up route table.
  void start() {
    auto state = std::make_shared<SharedState>();
    state->config = std::make_shared<const runtime_conf::TrackedRuntimeConfig>(config_);
    state->runtime = utility_->executor();
    auto engine = mh::create_engine_handle().value();
    mh::LayeredCache cache(engine);
    auto memory = std::make_unique<mh::MemoryCacheLayer>(engine, mh::MemoryCacheSettings{});
    // Taken before the move, as the cache owns the layer from then on. The pointer is good only
    // while this node's cache lives, and each start sets it anew.
    memory_ = memory.get();
    cache.add_layer(std::move(memory), runtime_conf::Layer::Memory);
    // Without a path a node has just its own empty memory layer. With one, a module stored in the
    // folder by one node can be found by the next.
    if (shared_layer_)
      cache.add_layer(std::make_unique<mh::FileCacheLayer>(shared_layer_->string(), engine),
                      runtime_conf::Layer::FileSystem);
    state->module_cache = std::make_shared<ModuleCache>(std::move(cache));
    state_ = state;
  }

  // Blocks the test thread until the coroutine ends. Failures come back in the StartResult, while
  // an exception leaving the coroutine is rethrown by get.
  StartResult install() {
    return asio::co_spawn(pool_->executor(), install_local_applications(state_), asio::use_future).get();
  }

  // The route table as start-up fills it from the database, then the server.
  void serve() {
    auto db = kelv::db::get_db();
    ASSERT_TRUE(db);
    auto loaded = load_active_triggers(*db, "kelv-localhost", config_.server.target_wasi_version.value);
    ASSERT_TRUE(loaded) << loaded.error().display();
    state_->router = std::make_shared<RuntimeRouter>(route_handlers());
    // The table is filled before the server exists, so no request can meet a half-filled one.
    ASSERT_TRUE(fill_route_table(*state_->router, config_, std::nullopt, loaded->rows));
    server_ = net::http::Server::create(*pool_, std::make_shared<RequestService>(state_, "test"),
                                        server_options(config_, "test"));
    // Port 0 lets the system pick a free port; the one it picked is kept for get and for the
    // pollers.
    auto bound = server_->bind(pool_->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound);
    port_ = bound->port();
    // Detached, so nothing waits for run itself; stop_server ends it through token_.
    asio::co_spawn(pool_->executor(), server_->run(token_), asio::detached);
  }
  void stop_server() {
    // Makes the call harmless for tests that never served, and for TearDown after a test has
    // already stopped its server.
    if (!server_) return;
    // Nothing renews token_ after this, and no test here serves again once it has stopped.
    token_.cancel();
    asio::co_spawn(pool_->executor(), server_->shutdown(std::chrono::seconds(1)), asio::use_future).wait();
    server_.reset();
  }

  net::Result<net::http::ClientResponse> get(const std::string& path) {
    net::http::ClientRequest r;
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    return net::http::fetch(std::move(r), net::http::ClientOptions{});
  }

  // Writes the package as wasm/<name>.kelvapplication and its kelv.json entry (hash of the
  // package unless given).
  config::KelvJsonWasm& write_module(const std::string& name, const file::KelvApplication& package,
                                     std::optional<std::string> hash = std::nullopt) {
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // a reference.
    EXPECT_TRUE(package.write_file(home_ / "wasm" / (name + ".kelvapplication")));
    // Writing a name again reuses its entry: the hash is replaced, while env and capabilities set
    // earlier remain. The caller can add overrides through the returned reference, but they count
    // only once write_manifest has run.
    auto& entry = manifest_.wasm[name];
    entry.hash = hash ? *hash : file::application_content_hash(package);
    return entry;
  }
  void write_manifest() { ASSERT_TRUE(config::write_kelv_json(home_, manifest_)); }

  // Keeps the order in which the events were captured, so comparing whole lists also checks the
  // order of the steps.
  static std::vector<std::string> messages(const testing::LogCapture& log, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& e : log.sink->events())
      if (e.target == target) out.push_back(e.message);
    return out;
  }

  fs::path home_;
  std::optional<std::string> old_home_;
  config::KelvJson manifest_;
  runtime_conf::TrackedRuntimeConfig config_;
  std::unique_ptr<net::WorkerPool> pool_, utility_;
  std::shared_ptr<SharedState> state_;
  mh::MemoryCacheLayer* memory_ = nullptr;  // the memory layer of the node `start` made
  std::optional<fs::path> shared_layer_;     // a file layer below it, which every node `start` makes shares
  std::shared_ptr<net::http::Server> server_;
  net::CancelToken token_;
  unsigned short port_ = 0;
  telemetry::Level previous_level_ = telemetry::Level::Info;
};

TEST_F(Install, InstalledAtStartServedAndTheNextStartInstallsNothing) {
  const auto package = hello_package();
  write_module("hello", package);
  write_manifest();
  {
    testing::LogCapture log;
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error().full_display();
    EXPECT_EQ(messages(log, "Http runtime"), (std::vector<std::string>{"Init kelv modules", "Deploying hello"}));
  }
  const std::string hash = file::application_content_hash(package);
  // With no overrides in kelv.json, the stored hash is the plain content hash of the package.
  EXPECT_EQ(sched_test::q("SELECT VALUE [region, file_hash, deployment_number, active] FROM application_region;")
                .render(),
            fmt::format("[['kelv-localhost', '{}', 1, true]]", hash));
  serve();
  auto hello = get("/hello");
  ASSERT_TRUE(hello) << hello.error().display();
  EXPECT_EQ(hello->status, 200u);
  EXPECT_EQ(hello->body, "Hello, world!\n");
  stop_server();

  // The next start: same files, same database, empty cache.
  start();
  {
    testing::LogCapture log;
    ASSERT_TRUE(install());
    // The "Deploying hello" line of the first start is missing here, so the build was recognised
    // as installed.
    EXPECT_EQ(messages(log, "Http runtime"), (std::vector<std::string>{"Init kelv modules"}));
  }
  EXPECT_EQ(sched_test::count("application_region"), 1);
  // The row count alone would not show a deployment number taken and then dropped; the counter
  // still at 1 does. The key ends in the package's name and version.
  EXPECT_EQ(sched_test::q(fmt::format("SELECT VALUE deployment_number FROM application_deployment_counter:`{}`;",
                                      kReleaseKey))
                .render(),
            "[1]");
}

// A fresh node loads the module of every build it routes before it routes it, as start-up does:
// the first request finds it in the memory layer. One that cannot be found is named in the log
// and routed all the same, its request answered with the lookup's error.
TEST_F(Install, AFreshNodeLoadsTheModuleOfEachBuildBeforeItsRoutes) {
  // Both settings are changed before start, which replaces the node that SetUp made with one that
  // has the file layer too.
  config_.server.deploy_layer.value = runtime_conf::Layer::FileSystem;
  shared_layer_ = home_ / "shared-cache";
  start();
  write_module("hello", hello_package());
  write_manifest();
  ASSERT_TRUE(install());
  // The second node shares the folder but has a new memory layer. Its size of 0 below proves that
  // the later 1 comes from warm_route_modules.
  start();
  ASSERT_EQ(memory_->size(), 0u);
  auto db = kelv::db::get_db();
  ASSERT_TRUE(db);
  auto loaded = load_active_triggers(*db, "kelv-localhost", config_.server.target_wasi_version.value);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->rows.size(), 1u);
  // The same build under another name: nothing holds a module for it.
  auto absent = loaded->rows.front();
  // Both colons belong to the match, 7 characters in all, so only a whole part of the id is
  // replaced and not a piece of a longer name.
  const auto at = absent.app_id.find(":hello:");
  ASSERT_NE(at, std::string::npos) << absent.app_id;
  absent.app_id.replace(at, 7, ":absent:");
  auto trigger = std::get<kelv::db::HttpTrigger>(absent.triggers.front());
  const std::string domain = trigger.domain;
  // The copied trigger keeps its domain, so it needs a path of its own to be told apart from
  // /hello.
  trigger.path = "/absent";
  absent.triggers = {trigger};
  loaded->rows.push_back(absent);
  testing::LogCapture log;
  warm_route_modules(state_, loaded->rows, utility_->executor());
  // Two rows went in and one module came out: the failed lookup of `absent` did not stop the
  // loading of the other.
  EXPECT_EQ(memory_->size(), 1u);
  const auto errors = messages(log, "kelv_runtime::init_runtime");
  // ASSERT, because the next line reads the first element.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to load the module of `absent` at start-up")) << errors[0];
  state_->router = std::make_shared<RuntimeRouter>(route_handlers());
  ASSERT_TRUE(fill_route_table(*state_->router, config_, std::nullopt, loaded->rows));
  EXPECT_TRUE(state_->router->lookup(domain, "GET", "/hello"));
  EXPECT_TRUE(state_->router->lookup(domain, "GET", "/absent"));
}

TEST_F(Install, OverridesMakeANewBuildThatReplacesTheFirstInThisRegion) {
  auto package = hello_package();
  write_module("hello", package);
  write_manifest();
  ASSERT_TRUE(install());

  // kelv.json now overrides the environment value and replaces the capabilities.
  auto& entry = manifest_.wasm["hello"];
  // The package file stays as it was; only its entry in kelv.json changes, so whatever differs in
  // the new build comes from the overrides.
  entry.env = std::map<std::string, config::KelvJsonWasmEnvAction>{
      {"GREETING", {config::KelvJsonAction::Override, config::KelvJsonWasmEnv{std::string("hello")}}}};
  entry.capabilities = config::Capabilities{{"https://api.example"}};
  write_manifest();
  start();
  {
    testing::LogCapture log;
    ASSERT_TRUE(install());
    EXPECT_EQ(messages(log, "Http runtime").back(), "Deploying hello");
  }
  // The expected result of the overrides, built by hand to work out the hash. It is never written
  // to disk.
  auto changed = package;
  changed.application_env_table.env["GREETING"] = file::ApplicationEnvValue::string("hello");
  changed.capabilities = file::V1Capabilities{{"https://api.example"}};
  // The hash starts from the unchanged package and adds fingerprints of the effective environment,
  // triggers and capabilities. That is why an override alone yields a new build.
  const std::string new_hash = file::combine_fingerprints(
      file::application_content_hash(package), file::fingerprint_env(changed.application_env_table),
      file::fingerprint_triggers(changed.triggers), file::fingerprint_capabilities(changed.capabilities));
  EXPECT_EQ(sched_test::q("SELECT VALUE [file_hash, deployment_number, env[0].value, capabilities.allowed_outgoing_urls] "
                          "FROM application_region WHERE active = true;")
                .render(),
            fmt::format("[['{}', 2, 'hello', ['https://api.example']]]", new_hash));
  // The first build's row is kept and marked inactive, not deleted.
  EXPECT_EQ(sched_test::count("application_region WHERE active = false"), 1);
}

// Another node's start-up installs a changed component (the same version, so a higher deployment
// number) while this node serves the first build: this node's synchronisation moves the route
// once the new build is loaded from the layer the nodes share, and every request meanwhile is
// answered by one build or, from the switch on, the other.
TEST_F(Install, AHigherDeploymentNumberInstalledAtAnotherStartTakesTheRouteOverAnsweringEveryRequest) {
  config_.server.deploy_layer.value = runtime_conf::Layer::FileSystem;
  const fs::path shared = home_ / "shared-cache";
  // Builds a node as start does but returns it instead of replacing state_, so two nodes can live
  // side by side on one database and one cache folder.
  const auto node = [&] {
    auto state = std::make_shared<SharedState>();
    state->config = std::make_shared<const runtime_conf::TrackedRuntimeConfig>(config_);
    state->runtime = utility_->executor();
    auto engine = mh::create_engine_handle().value();
    mh::LayeredCache cache(engine);
    cache.add_layer(std::make_unique<mh::MemoryCacheLayer>(engine, mh::MemoryCacheSettings{}), runtime_conf::Layer::Memory)
        .add_layer(std::make_unique<mh::FileCacheLayer>(shared.string(), engine), runtime_conf::Layer::FileSystem);
    state->module_cache = std::make_shared<ModuleCache>(std::move(cache));
    return state;
  };
  state_ = node();
  write_module("hello", hello_package());
  write_manifest();
  ASSERT_TRUE(install());
  serve();
  const std::string old_text = "Hello, world!\n", new_text;  // the echo handler answers a GET's empty body
  auto served = get("/hello");
  ASSERT_TRUE(served) << served.error().display();
  ASSERT_EQ(served->body, old_text);
  // The start time for the synchronisation comes from the database's clock, read after the first
  // install and before the second.
  const auto now = sched_test::q("RETURN time::now();");
  ASSERT_TRUE(now.as_datetime());
  // Acts on state_, the node that is serving, and not on the one that installs the second build.
  auto sync = std::make_shared<services::TriggerSync>("kelv-localhost", config_.server.target_wasi_version.value,
                                                      *now.as_datetime(), services::state_actions(state_));
  const auto pass = [&] { asio::co_spawn(utility_->executor(), sync->pass(), asio::use_future).get(); };

  testing::RouteClients clients(port_, "/hello");
  // Makes sure both protocols have answers from the first build before anything changes, as the
  // final check requires at least one old answer from each.
  clients.wait_for(5);
  auto changed = hello_package();
  changed.compiled_application = component("echo");
  write_module("hello", changed);
  write_manifest();
  auto other = node();
  auto installed = asio::co_spawn(pool_->executor(), install_local_applications(other), asio::use_future).get();
  ASSERT_TRUE(installed) << installed.error().full_display();
  // The database already names deployment 2 as active, while the serving node has not run its pass
  // yet.
  EXPECT_EQ(sched_test::q("SELECT VALUE deployment_number FROM application_region WHERE active = true;").render(), "[2]");
  clients.wait_for(5);
  pass();
  // Gathers answers from after the switch, without which the final check would find no new text.
  clients.wait_for(5);
  clients.expect_old_then_new(old_text, new_text);
}

TEST_F(Install, ModulesInNameOrderAndAnEmptyListInstallsNothing) {
  write_manifest();
  ASSERT_TRUE(install());
  EXPECT_EQ(sched_test::count("application_region"), 0);

  // (Builds of different applications come from different pipeline runs.)
  auto b = hello_package();
  b.correlation_id = "0195f3a4-1111-7222-8333-00000000000b";
  b.triggers = {file::Http{"/b", "GET", std::nullopt}};
  write_module("b", b);
  auto a = hello_package();
  a.correlation_id = "0195f3a4-1111-7222-8333-00000000000a";
  a.triggers = {file::Http{"/a", "GET", std::nullopt}};
  write_module("a", a);
  write_manifest();
  testing::LogCapture log;
  ASSERT_TRUE(install());
  EXPECT_EQ(messages(log, "Http runtime"),
            (std::vector<std::string>{"Init kelv modules", "Deploying a", "Deploying b"}));
  EXPECT_EQ(sched_test::count("application_region WHERE active = true"), 2);
}

TEST_F(Install, FailuresStopTheInstallationNamingTheirCause) {
  // prepare breaks one thing in a fresh home folder; every text in expected_parts has to occur
  // somewhere in the full error display.
  struct Case {
    std::string name;
    std::function<void(Install&)> prepare;
    std::vector<std::string> expected_parts;
  };
  const std::vector<Case> cases{
      {"kelv.json unreadable", [](Install& t) { std::ofstream(t.home_ / "kelv.json") << "{not json"; },
       {"Failure in reading kelv.json"}},
      {"KELV_HOME unset", [](Install&) { ::unsetenv("KELV_HOME"); }, {"Failure in reading kelv.json", "KELV_HOME"}},
      {"package missing",
       [](Install& t) {
         // An entry in kelv.json with no package file behind it.
         t.manifest_.wasm["gone"].hash = "h";
         t.write_manifest();
       },
       {"Failure in reading installed Kelv-application"}},
      {"package not the one kelv.json names",
       [](Install& t) {
         t.write_module("hello", hello_package(), std::string(64, '0'));
         t.write_manifest();
       },
       {"Failure in reading installed Kelv-application", "hello.kelvapplication", std::string(64, '0'),
        "is not its hash"}},
      {"module name that is a path",
       [](Install& t) {
         t.manifest_.wasm["../hello"].hash = "h";
         t.write_manifest();
       },
       {"Failure in reading installed Kelv-application", "`../hello`"}},
      {"version not a semantic version",
       [](Install& t) {
         auto p = hello_package();
         // Changed before write_module computes the hash, so the package matches its entry and the
         // version is what fails.
         p.application_version = "one";
         t.write_module("hello", p);
         t.write_manifest();
       },
       {"Failed to parse version for AppId"}},
      {"add of an existing value",
       [](Install& t) {
         auto& e = t.write_module("hello", hello_package());
         e.env = std::map<std::string, config::KelvJsonWasmEnvAction>{
             {"GREETING", {config::KelvJsonAction::Add, config::KelvJsonWasmEnv{std::string("x")}}}};
         t.write_manifest();
       },
       {"Trying to add the env-value `GREETING` for internal module `hello`, but it already exists"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder and manifest. KELV_HOME is set again because one case
    // unsets it.
    fs::remove_all(home_);
    fs::create_directories(home_ / "wasm");
    ::setenv("KELV_HOME", home_.c_str(), 1);
    manifest_ = {};
    c.prepare(*this);
    auto result = install();
    ASSERT_FALSE(result);
    const std::string text = result.error().full_display();
    for (const auto& part : c.expected_parts) EXPECT_NE(text.find(part), std::string::npos) << text;
    // All cases share one database, so a row left by any case would show here and in those after
    // it.
    EXPECT_EQ(sched_test::count("application_region"), 0);
  }
}

}  // namespace
}  // namespace kelv::runtime
