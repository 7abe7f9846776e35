// The deploy road over the node's real services: a RocksDB store with the platform's schema and
// seed, a memory and a file cache layer, the engine and the database's audit store. Only the
// caller's authorisation and the route table's path check are stand-ins.
#include "kelv-runtime/deploy/runtime_services.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kelv-deploy-road/testing/fake_services.h"
#include "kelv-db/db.h"
#include "kelv-db/testing/fixture.h"
#include "kelv-db/sql_audit.h"
#include "kelv-module-host/engine.h"

namespace {

using namespace kelv::runtime::testing;
namespace fs = std::filesystem;
using deploy::Endpoint;

// Sends small deployments through the deploy-and-cache endpoint and checks the answer, the files
// left under the cache directory and the rows of the audit table. For each test the fixture opens
// a database in a new temporary directory, then builds the cache, then the services that use both.
// deploy_component turns its arguments into one request, and the path helpers work out where that
// build's files land. The id below fills both id fields the authorisation hook returns, so those
// paths repeat it on two levels.
constexpr std::string_view kOrg = "00000000-0000-0000-0000-000000000000";

// The empty component: magic, version 13, layer 1.
const std::vector<std::uint8_t> kComponent = {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};

class RuntimeServicesTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here at once; GoogleTest then skips the test body but still runs
  // TearDown, which therefore has to cope with services and cache being null.
  void SetUp() override {
    dir = kelv::db::testing::make_temp_dir();
    // The database is process-wide (audit_rows fetches it without a handle), so it is reset before
    // a test as well as after it.
    kelv::db::reset_databases();
    auto started = kelv::db::init_db("127.0.0.1", "kelv-localhost",
                                     kelv::db::testing::options_for("rocksdb://" + (dir / "db").string()), false);
    ASSERT_TRUE(started) << started.error().debug_form();
    auto engine = kelv::module_host::create_engine_handle().value();
    auto layered = std::make_shared<kelv::module_host::LayeredCache>(engine);
    layered->add_layer(std::make_unique<kelv::module_host::MemoryCacheLayer>(engine, kelv::module_host::MemoryCacheSettings{}),
                       kelv::runtime_conf::Layer::Memory)
        .add_layer(std::make_unique<kelv::module_host::FileCacheLayer>((dir / "cache").string(), engine),
                   kelv::runtime_conf::Layer::FileSystem);
    cache = layered;

    deploy::DeploySettings settings;
    settings.wasm_max_deploy_size = 8;
    settings.switches = {5, 5, 5};
    settings.region = "kelv-localhost";
    settings.domain = "127.0.0.1";
    // The triple and the runtime version below are also directory names in module_file; change
    // them together.
    settings.target_triple = "x86_64-unknown-linux-gnu";
    settings.runtime_version = "0.1.0";
    // Builds go to the file layer, so the tests can look for them on disk.
    settings.deploy_layer = kelv::runtime_conf::Layer::FileSystem;
    settings.node_id = kelv::runtime_conf::Uuid::parse("0195f3a4-1111-7222-8333-444455556666").value();

    deploy::DeployHooks hooks;
    hooks.authorize = [](const kelv::audit::RequestHead&) -> std::variant<deploy::AuthorizedDeployment, net::http::Response> {
      return deploy::AuthorizedDeployment{test_token(std::string(kOrg)), std::string(kOrg), std::string(kOrg),
                                          "localhost", {"kelv-localhost"}};
    };
    // Ignores its arguments and answers alike for every path, so the tests can deploy /hello
    // repeatedly.
    hooks.find_trigger_path_conflict = [](std::string, kelv::runtime_conf::AppId,
                                          std::vector<kelv::file::Trigger>) -> deploy::Task<deploy::Outcome<std::string>> {
      co_return std::string();
    };
    // A local copy lets the hook own a share of the cache without capturing the fixture.
    auto held = cache;
    hooks.cache = [held] { return std::shared_ptr<const kelv::module_host::LayeredCache>(held); };
    auto made = deploy::RuntimeDeployServices::create(settings, std::move(hooks),
                                                      std::make_shared<kelv::db::DbAuditStore>());
    ASSERT_TRUE(made) << made.error().display();
    services = std::move(*made);
  }
  // Services go first, since their cache hook shares the cache. The directory is deleted last
  // because the database and the file layer both live in it.
  void TearDown() override {
    services.reset();
    cache.reset();
    kelv::db::reset_databases();
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, and the result is
    // ignored.
    fs::remove_all(dir, ec);
  }

  // The hash is the caller's label, not computed from the binary: the tests send the same bytes as
  // h1 and h2. Version 1.0.0 gives the pipeline id pipe-1.0.0.
  net::http::Response deploy_component(std::string version, std::string hash, std::vector<std::uint8_t> binary) {
    kelv::file::KelvNonCompiledApplicationData item;
    auto& m = item.appplication_metadata;
    m.name = "hello";
    m.hash = hash;
    m.version = version;
    m.pipeline_id = "pipe-" + version;
    m.regions = {"kelv-localhost"};
    m.triggers = {kelv::file::Http{"/hello", "GET", std::nullopt}};
    item.application.name = "hello";
    item.application.application_version = version;
    item.application.triggers = m.triggers;
    item.application.compiled_application = std::move(binary);
    // The body is a JSON array even for a single item.
    std::string body = kelv::file::to_json_text(kelv::file::to_json(std::vector{item}));
    net::http::Request request;
    request.method = "POST";
    request.target = std::string(deploy::kDeployAndCachePath);
    request.headers.set("content-type", "application/json");
    request.headers.set("content-length", std::to_string(body.size()));
    request.headers.set("Kelv-Application-Name", "hello");
    request.body_stream = std::make_shared<FakeBody>(std::vector<std::string>{body});
    return run_endpoint(Endpoint::DeployAndCache, request, *services);
  }

  // Counts over the whole table, so expected numbers add up within a test. A result that is not an
  // array gives -1, which cannot pass for zero rows.
  std::int64_t audit_rows(std::string_view status) {
    auto db = kelv::db::get_db();
    auto r = db->query("SELECT VALUE id FROM audit WHERE status = '" + std::string(status) + "';");
    EXPECT_TRUE(r);
    auto v = r->take(0);
    return v && v->as_array() ? static_cast<std::int64_t>(v->as_array()->size()) : -1;
  }

  fs::path module_file(std::string_view hash) const {
    return dir / "cache" / "0.1.0" / "x86_64-unknown-linux-gnu" / kelv::file::TargetTriple::wasip2().to_string() /
           std::string(kOrg) / std::string(kOrg) / "hello" / (std::string(hash) + ".kelvapplication");
  }
  // Same file name as module_file, but without the version and triple levels, because this path
  // does not depend on the compile target.
  fs::path package_file(std::string_view hash) const {
    return dir / "cache" / kelv::file::TargetTriple::wasip2().to_string() / std::string(kOrg) / std::string(kOrg) /
           "hello" / (std::string(hash) + ".kelvapplication");
  }

  fs::path dir;
  std::shared_ptr<kelv::module_host::LayeredCache> cache;
  std::unique_ptr<deploy::RuntimeDeployServices> services;
};

TEST_F(RuntimeServicesTest, DeployRedeployAndReplace) {
  auto first = deploy_component("1.0.0", "h1", kComponent);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, "Ok");
  EXPECT_TRUE(fs::exists(module_file("h1")));
  EXPECT_TRUE(fs::exists(package_file("h1")));
  auto compiled = kelv::file::KelvApplication::from_file(module_file("h1"));
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->target_triple, kelv::file::TargetTriple::parse("x86_64-unknown-linux-gnu").value());
  // The stored bytes differ from those sent, which shows that the file holds compiled output.
  EXPECT_NE(compiled->compiled_application, kComponent);
  EXPECT_EQ(audit_rows("Success"), 1);

  auto again = deploy_component("1.0.0", "h1", kComponent);
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, deploy::already_deployed_text("hello", "1.0.0", "h1"));
  EXPECT_EQ(audit_rows("Failure"), 1);

  auto next = deploy_component("1.1.0", "h2", kComponent);
  ASSERT_EQ(next.status, 200u) << next.body;
  EXPECT_TRUE(fs::exists(module_file("h2")));
  // The replaced build stays: its routes serve it until the trigger synchronisation moves them,
  // which removes it then (DeployServing shows that part).
  EXPECT_TRUE(fs::exists(module_file("h1")));
  EXPECT_TRUE(fs::exists(package_file("h1")));
  // Two deployments answered 200; the 409 between them counted only as a Failure.
  EXPECT_EQ(audit_rows("Success"), 2);
}

TEST_F(RuntimeServicesTest, ArtefactsAreCompiledAgainAndTamperedOnesRefused) {
  auto engine = kelv::module_host::create_engine_handle().value();
  auto artefact = kelv::module_host::precompile_artefact(engine, kComponent).value();
  auto accepted = deploy_component("2.0.0", "art", artefact);
  EXPECT_EQ(accepted.status, 200u) << accepted.body;

  // XOR with a non-zero value always changes the byte (0x00 would become 0x5a) and keeps the
  // length.
  artefact[artefact.size() / 2] ^= 0x5a;
  // A new version and hash, so the refusal cannot come from the already-deployed check.
  auto tampered = deploy_component("2.1.0", "tampered", artefact);
  EXPECT_EQ(tampered.status, 500u);
  EXPECT_EQ(tampered.body, "Failed to compile the application.");
  EXPECT_FALSE(fs::exists(module_file("tampered")));
}

}  // namespace
