// The deploy endpoints as the route table calls them: a node's shared state (RocksDB store with
// the platform's seed, route table with the built-in routes and another application's routes,
// memory and file cache layers), real deployment tokens, and who may deploy what.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "kelv-db/db.h"
#include "kelv-db/testing/fixture.h"
#include "kelv-file/json.h"
#include "kelv-file/target_triple.h"
#include "kelv-oauth2/claims.h"
#include "kelv-oauth2/token.h"
#include "kelv-runtime/route_handlers.h"
#include "kelv-runtime/init_runtime.h"
#include "kelv-routes/router.h"
#include "kelv-routes/shared_state.h"
#include "deploy_tokens.h"

namespace {

namespace fs = std::filesystem;
using namespace kelv::runtime;

// Serves as both the organisation and the project id: Call defaults to it for both, and the set-up
// registers `taken` and `hello` under it.
constexpr std::string_view kOrg = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kOtherProject = "11111111-1111-1111-1111-111111111111";
using kelv::runtime::testing::kKey;
using kelv::runtime::testing::project;
using kelv::runtime::testing::token_for;
const std::vector<std::uint8_t> kComponent = {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};

// Builds the owner of an already registered route. Pipeline, version, hash and deployment number
// are the same for all of them, so only project and name tell two owners apart.
AppId other_app(std::string_view project_id, std::string_view name) {
  return AppId::create("kelv-localhost", kOrg, project_id, name, "pipe", "1.0.0", "hash")
      .value()
      .with_deployment_number(1)
      .value();
}

// Runs the deploy handler without a server. SetUp builds a store, a configuration, a cache and a
// route table; deploy() sends one application through the handler; recorded_regions() and
// node_starts_again() then look at what the deploy left in the store.
class DeployHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("JWT_DECODING_KEY", kKey.data(), 1);
    dir = kelv::db::testing::make_temp_dir();
    // The store is reached through get_db(), which takes no handle, so what an earlier test opened
    // has to go before init_db opens this test's directory.
    kelv::db::reset_databases();
    auto started = kelv::db::init_db("127.0.0.1", "kelv-localhost",
                                     kelv::db::testing::options_for("rocksdb://" + (dir / "db").string()), false);
    ASSERT_TRUE(started) << started.error().debug_form();

    auto config = std::make_shared<kelv::runtime_conf::TrackedRuntimeConfig>();
    config->server.region.value = "kelv-localhost";
    config->server.domain.value = "127.0.0.1";
    config->server.target_triple.value = "x86_64-unknown-linux-gnu";
    config->server.runtime_version.value = "0.1.0";
    config->server.deploy_layer.value = kelv::runtime_conf::Layer::FileSystem;
    config->server.max_active_cronjobs.value = 5;
    config->server.max_active_jobs.value = 5;
    config->server.max_active_long_running.value = 5;
    config->server.node_id.value = kelv::runtime_conf::Uuid::parse("0195f3a4-1111-7222-8333-444455556666").value();
    config->cache.wasm_max_deploy_size.value = 8;

    // The cache and both of its layers are built on this one engine. The file layer writes below
    // the test's directory, so TearDown removes its files as well.
    auto engine = kelv::module_host::create_engine_handle().value();
    kelv::module_host::LayeredCache cache(engine);
    cache.add_layer(std::make_unique<kelv::module_host::MemoryCacheLayer>(engine, kelv::module_host::MemoryCacheSettings{}),
                    kelv::runtime_conf::Layer::Memory)
        .add_layer(std::make_unique<kelv::module_host::FileCacheLayer>((dir / "cache").string(), engine),
                   kelv::runtime_conf::Layer::FileSystem);

    auto state = std::make_shared<SharedState>();
    state->config = config;
    state->module_cache = std::make_shared<ModuleCache>(std::move(cache));
    state->router = std::make_shared<RuntimeRouter>(route_handlers());
    state->router->with_write_locks([&](RouteMaps& maps) { ASSERT_TRUE(register_system_routes(maps, *config, "127.0.0.1")); });
    auto http = [](std::string path) {
      return kelv::db::Trigger{kelv::db::HttpTrigger{std::move(path), "127.0.0.1", "GET", std::nullopt}};
    };
    // Three owners for the conflict check, which compares them with the deployed application
    // `hello`: another name in the same project, another project, and `hello` itself, whose path
    // /mine must stay free for its own redeploy.
    ASSERT_TRUE(add_application_routes(*state->router, other_app(kOrg, "taken"), {http("/taken")}, true, false));
    ASSERT_TRUE(
        add_application_routes(*state->router, other_app(kOtherProject, "elsewhere"), {http("/elsewhere")}, true, false));
    ASSERT_TRUE(add_application_routes(*state->router, other_app(kOrg, "hello"), {http("/mine")}, true, false));
    shared = state;
  }
  // The shared state and the databases are let go before the directory is deleted, because the
  // RocksDB files lie in it. The error code overload keeps a failed removal from throwing.
  void TearDown() override {
    shared.reset();
    kelv::db::reset_databases();
    std::error_code ec;
    fs::remove_all(dir, ec);
    ::unsetenv("JWT_DECODING_KEY");
  }

  // The defaults describe a deploy that is accepted once a valid token is given, so a case
  // overrides just the fields it is about. The token has to stay the first member, as `Call{good}`
  // fills it by position.
  struct Call {
    std::string token;
    std::string organization = std::string(kOrg);
    std::string project = std::string(kOrg);
    std::vector<std::string> regions = {"kelv-localhost"};
    std::vector<kelv::file::Trigger> triggers = {kelv::file::Http{"/hello", "GET", std::nullopt}};
    std::string version = "1.0.0";
  };

  // Packs one application into a JSON list, calls the handler and returns its answer once it has
  // finished. Hash and pipeline follow the version: 1.0.0 gives `h-1.0.0` and `pipe-1.0.0`. The
  // name is `hello` in the metadata, the application and the header alike.
  net::http::Response deploy(const Call& call) {
    kelv::file::KelvNonCompiledApplicationData item;
    auto& m = item.appplication_metadata;
    m.name = "hello";
    m.hash = "h-" + call.version;
    m.version = call.version;
    m.pipeline_id = "pipe-" + call.version;
    m.regions = call.regions;
    m.triggers = call.triggers;
    item.application.name = "hello";
    item.application.application_version = call.version;
    item.application.triggers = call.triggers;
    item.application.compiled_application = kComponent;
    std::string body = kelv::file::to_json_text(kelv::file::to_json(std::vector{item}));
    net::http::Request request;
    request.method = "POST";
    request.target = std::string(kKelvDeployAndCachePath);
    request.headers.set("content-type", "application/json");
    // No HTTP client fills this in here, and the endpoint answers 411 to a request without a
    // length. The size must be read before the body is moved into the request.
    request.headers.set("content-length", std::to_string(body.size()));
    request.headers.set("Kelv-Application-Name", "hello");
    request.headers.set("Kelv-Organization-Id", call.organization);
    request.headers.set("Kelv-Project-Id", call.project);
    request.headers.set("authorization", "Bearer " + call.token);
    request.body = std::move(body);
    HandlerInput input;
    // The input holds a plain pointer to the local request. That works because io.run() returns
    // only after the coroutine has ended, while the request is still in scope.
    input.request = &request;
    input.state = shared;
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, deploy_and_cache_application(input), boost::asio::use_future);
    io.run();
    auto answer = future.get();
    EXPECT_TRUE(answer.has_value());
    // A handler error is recorded as a test failure above; the default response then lets the
    // remaining checks run.
    return answer ? std::move(*answer) : net::http::Response{};
  }

  // Counts the regions recorded by accepted deploys. A result that is not an array counts as 0.
  std::size_t recorded_regions() {
    auto r = kelv::db::get_db()->query("SELECT VALUE id FROM application_region;");
    EXPECT_TRUE(r);
    auto v = r->take(0);
    return v && v->as_array() ? v->as_array()->size() : 0;
  }

  // What a node's start does with the recorded rows: the start-up trigger query and a fresh
  // route table with the built-in routes; a recorded route that breaks it would stop every node.
  void node_starts_again(std::size_t rows) {
    auto db = kelv::db::get_db();
    ASSERT_TRUE(db);
    // The WASI target a deploy records by default, as the node's own.
    auto loaded = load_active_triggers(*db, "kelv-localhost", kelv::file::TargetTriple::wasip2().to_string());
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->rows.size(), rows);
    RuntimeRouter router;
    // Fills a router of its own, so the routes SetUp put into the shared one can neither clash
    // with the loaded rows nor hide a failure.
    auto filled = fill_route_table(router, *shared->config, std::nullopt, loaded->rows);
    EXPECT_TRUE(filled) << filled.error().display();
  }

  fs::path dir;
  SharedStatePtr shared;
};

// Every refusal must give the exact status and text and leave the store empty. The accepted deploy
// comes last because it records a region, which would break the zero counts checked after each
// refusal.
TEST_F(DeployHandlers, WhoMayDeployWhat) {
  // A deployment token carries exactly one project.
  const auto good = token_for(std::string(kOrg), {project(kOrg)});
  const auto no_access = [](std::string org, std::string proj) {
    return "UnAuthorized: Don't have access to the the provided organization: `" + org + "`, project: `" + proj + "`)";
  };
  struct Row {
    const char* name;
    Call call;
    unsigned status;
    std::string body;
  };
  std::vector<Row> rows;
  {
    // The project matches the token, so the letter case of the organisation alone causes the
    // refusal: ids are compared exactly.
    Call c{token_for("Org-A", {project("p")})};
    c.organization = "org-a";
    c.project = "p";
    rows.push_back({"organisation header in another letter case", c, 401, no_access("org-a", "p")});
  }
  {
    Call c{good};
    c.project = "22222222-2222-2222-2222-222222222222";
    rows.push_back({"project of another organisation", c, 401, no_access(std::string(kOrg), c.project)});
  }
  {
    // project() grants only `kelv-localhost`. One permitted region does not carry the other, so
    // the whole deploy is refused, naming `eu-west`.
    Call c{good};
    c.regions = {"kelv-localhost", "eu-west"};
    rows.push_back({"region outside the project", c, 406,
                    "Region `eu-west` for the application is not allowed to be deployed to from your "
                    "organization/projects"});
  }
  {
    Call c{good};
    c.triggers = {kelv::file::Http{"/taken", "GET", std::nullopt}};
    rows.push_back({"another application's path in the same project", c, 406,
                    "Trigger paths is already in use: The trigger path: /taken is being used.\n"});
  }
  {
    // The route was registered with `GET` and is asked for as `get`: neither the method's letter
    // case nor the different project avoids the conflict.
    Call c{good};
    c.triggers = {kelv::file::Http{"/elsewhere", "get", std::nullopt}};
    rows.push_back({"another application's path in another project", c, 406,
                    "Trigger paths is already in use: The trigger path: /elsewhere is being used.\n"});
  }
  {
    Call c{good};
    c.triggers = {kelv::file::Http{"/kelv/health", "GET", std::nullopt}};
    rows.push_back({"the health route", c, 406,
                    "Trigger paths is already in use: The trigger path: /kelv/health is being used.\n"});
  }
  {
    // The wildcard stands in the middle of the path, so the check itself fails and the answer is
    // 500, not the 406 of a path in use.
    Call c{good};
    c.triggers = {kelv::file::Http{"/a/*/b", "GET", std::nullopt}};
    rows.push_back({"a path the route table cannot hold", c, 500, "Failed to verify application routes."});
  }
  {
    // With no readable claims the answer is the bare word, without the organisation and project
    // that no_access() puts in.
    Call c{good};
    c.token = "not-a-token";
    rows.push_back({"no valid token", c, 401, "UnAuthorized"});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = deploy(row.call);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, row.body);
    EXPECT_EQ(recorded_regions(), 0u);
    node_starts_again(0);
  }

  // The application's own path (held by an earlier build of it) is no conflict.
  Call own{good};
  // SetUp registered /mine for `hello` with the hash `hash`, while this build has `h-1.0.0`.
  // Organisation, project and name agree, so it counts as the same application.
  own.triggers = {kelv::file::Http{"/mine", "GET", std::nullopt}};
  auto accepted = deploy(own);
  EXPECT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(accepted.body, "Ok");
  EXPECT_EQ(recorded_regions(), 1u);
  node_starts_again(1);
}

}  // namespace
