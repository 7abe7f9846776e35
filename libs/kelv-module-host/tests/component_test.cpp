// The C command component of the component tests, loaded through the cache and run in a store.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kelv-module-host/cache.h"
#include "kelv-module-host/store.h"
#include "test_support.h"

namespace {

using namespace kelv::module_host;

// Built on first use with clang-19 and jco (tests/tools) and kept in the build folder; a missing
// tool makes it empty and the test skips.
std::vector<std::uint8_t> c_command() {
  const std::string dir = std::string(KELV_BINARY_DIR) + "/module_host_fixtures";
  ::mkdir(dir.c_str(), 0755);
  const std::string c = dir + "/env.c", core = dir + "/env.core.wasm", comp = dir + "/env.wasm";
  std::ofstream(c) << R"(#include <stdio.h>
extern char **environ;
int main(int argc, char** argv) {
  for (char** e = environ; *e; ++e) printf("%s\n", *e);
  printf("args=%d\n", argc);
  fflush(stdout);
  fprintf(stderr, "to stderr\n");
  return 0;
})";
  const std::string jco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
  const std::string cmd = "clang-19 --target=wasm32-wasi --sysroot=/usr -O1 -o '" + core + "' '" + c + "' && '" + jco +
                          "' new '" + core + "' --wasi-command -o '" + comp + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(comp, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Components, CommandComponentLoadsThroughTheCacheAndRunsInAStore) {
  auto wasm = c_command();
  if (wasm.empty()) GTEST_SKIP() << "clang-19 or jco missing";
  mh_test::LogCapture logs;
  auto e = create_engine_handle().value();
  LayeredCache cache(e);
  cache.add_layer(std::make_unique<MemoryCacheLayer>(e, MemoryCacheSettings{}), Layer::Memory);
  auto key = module_cache_key("cmd", "h", "org", "proj", "1.0", "x86_64-unknown-linux-gnu", "wasm32-wasip2-wasm");
  auto package = mh_test::package_of(precompile_artefact(e, wasm).value(), "cmd");
  package.application_env_table.env["GREETING"] = kelv::file::ApplicationEnvValue::string("hi");
  ASSERT_TRUE(mh_test::run(cache.store_module(key, "cmd", package, Layer::Memory)));
  auto found = mh_test::run(cache.get_module(key, "cmd"));
  ASSERT_TRUE(found) << found.error().full_display();
  const LoadedModule& module = *found->module;
  ASSERT_TRUE(module.is_component());
  EXPECT_TRUE(module.has_command_runner);
  EXPECT_FALSE(module.has_http_handler);

  auto app = kelv::runtime_conf::AppId::create("eu", "org", "proj", "cmd", "p", "1.0.0", "h").value();
  auto store = create_store(e, app, environment_pairs(module.environment), {}, nullptr, std::vector<std::string>{"x"},
                            StoreSettings{.region = "eu"}, 100'000'000, std::nullopt)
                   .value();
  const auto fuel_before = remaining_fuel(*store).value();
  auto inst = instantiate_component(*store, module);
  ASSERT_TRUE(inst) << inst.error().full_display();
  auto outcome = run_component_command(*store, **inst);
  EXPECT_EQ(outcome.kind, wasm::component::RunOutcome::Kind::Ok) << outcome.trap.message;
  EXPECT_LT(remaining_fuel(*store).value(), fuel_before);
  EXPECT_GT(store->memory_used(), 0u);
  auto events = logs.sink->with_target("application_log");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].message,
            "KELV_APP_NAME=cmd\nKELV_APP_VERSION=1.0.0\nKELV_APP_DEPLOYMENT_NUMBER=0\nKELV_REQUEST_ID=0\n"
            "KELV_REGION=eu\nGREETING=hi\nargs=2");
  EXPECT_EQ(events.back().message, "to stderr");
  EXPECT_EQ(events.back().level, telemetry::Level::Error);
}

}  // namespace
