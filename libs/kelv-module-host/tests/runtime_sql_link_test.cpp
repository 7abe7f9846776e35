// Components that import the runtime-sql interface link in every store, and the interface reads
// the store's own identifier and service handle.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kelv-db/sql_service.h"
#include "kelv-module-host/store.h"
#include "kelv-runtime-sql/testing/component.h"
#include "support/testing/tools.h"

namespace {

using namespace kelv::module_host;
using wasm::component::Val;

TEST(RuntimeSql, ComponentsImportingItPrepareAndSeeTheirStore) {
  auto dir = std::filesystem::temp_directory_path() / ("kelv-mh-sql-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto bytes = kelv::runtime_sql::testing::assemble(dir);
  std::filesystem::remove_all(dir);
  if (bytes.empty()) KELV_MISSING_TOOL("jco");

  auto e = create_engine_handle().value();
  auto record = LoadedModuleRecord::from_parts(e, "console", bytes, std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(record) << record.error().full_display();
  auto module = link_and_prepare(e, *record);
  ASSERT_TRUE(module) << module.error().full_display();

  // A platform application in a store without a service: admitted, then told there is no connection.
  auto platform = kelv::runtime_conf::AppId::from_text(std::string(kelv::db::kPlatformOrganizationId) + ":" +
                                                       std::string(kelv::db::kPlatformProjectId) +
                                                       ":console:1.0.0:kelv-localhost::0:hash::")
                      .value();
  // Any other application is refused at open, whatever the store holds.
  auto other = kelv::runtime_conf::AppId::create("eu", "org", "proj", "app", "p", "1.0.0", "h").value();
  struct Case {
    const kelv::runtime_conf::AppId* app;
    Val want;
  };
  const Case cases[] = {
      {&platform, Val::err(Val::variant(4, Val::string("No available connection")))},
      {&other, Val::err(Val::variant(0, Val::string("Authorization to the database failed")))},
  };
  for (const auto& c : cases) {
    auto store =
        create_store(e, *c.app, {}, {}, nullptr, {}, StoreSettings{.region = "eu"}, 100'000'000, std::nullopt).value();
    auto inst = instantiate_component(*store, **module);
    ASSERT_TRUE(inst) << inst.error().full_display();
    const Val args[] = {Val::string("app_db"), Val::string("SELECT 1"), Val::list({})};
    auto out = (*inst)->call(*(*inst)->export_func("", "run"), args);
    ASSERT_TRUE(out.ok()) << out.trap.describe();
    EXPECT_EQ(out.values[0], c.want) << c.app->text();
  }
}

}  // namespace
