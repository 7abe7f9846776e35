/*
 * Pins how an entry of a kelv.json manifest rewrites a packaged application: its environment
 * values, triggers and capabilities. The tests for applying an entry build a fresh package, feed
 * it one or more entries, and read back either the package, which is changed in place, or the text
 * of the error. The conversion test checks the helpers for values and trigger matching on their
 * own, without a package.
 */
#include "kelv-deploy-road/installed_apps.h"

#include <gtest/gtest.h>

namespace kelv::runtime {
namespace {

using file::ApplicationEnvValue;

config::KelvJsonWasmEnv env(config::EnvScalar v) {
  return config::KelvJsonWasmEnv{std::move(v)};
}

// The two identical Jobs let a single Remove prove that it takes out all matches, and the * in the
// CORS part lets an Override be seen.
file::KelvApplication package() {
  file::KelvApplication a;
  a.application_env_table.env = {{"PORT", ApplicationEnvValue::u16(80)},
                                 {"DEBUG", ApplicationEnvValue::boolean(false)}};
  a.triggers = {file::Trigger(file::Http{"/a", "GET", file::V1CorsTrigger{{"*"}, {}}}),
                file::Trigger(file::Job{0, false}), file::Trigger(file::Job{0, false}),
                file::Trigger(file::CronJob{"* * * * *", 5})};
  a.capabilities = file::V1Capabilities{{"https://x"}};
  return a;
}

TEST(InstalledApps, EnvironmentActions) {
  auto a = package();
  config::KelvJsonWasm entry;
  entry.hash = "h";
  // Four actions in one entry: PORT goes from 80 to 8080, DEBUG disappears, NEW appears, and the
  // Override of MISSING, which the package lacks, is skipped without an error.
  entry.env = std::map<std::string, config::KelvJsonWasmEnvAction>{
      {"PORT", {config::KelvJsonAction::Override, env(std::uint16_t{8080})}},
      {"DEBUG", {config::KelvJsonAction::Remove, std::nullopt}},
      {"NEW", {config::KelvJsonAction::Add, env(std::string("v"))}},
      {"MISSING", {config::KelvJsonAction::Override, env(std::int32_t{1})}},
  };
  auto changed = apply_manifest_entry(a, "app", entry);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(a.application_env_table.env,
            (file::EnvMap{{"NEW", ApplicationEnvValue::string("v")}, {"PORT", ApplicationEnvValue::u16(8080)}}));

  auto b = package();
  config::KelvJsonWasm mismatch;
  // 8080 would fit a U16, yet the S32 type alone makes the Override fail: values are not converted
  // between types.
  mismatch.env = std::map<std::string, config::KelvJsonWasmEnvAction>{
      {"PORT", {config::KelvJsonAction::Override, env(std::int32_t{8080})}}};
  auto err = apply_manifest_entry(b, "app", mismatch);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(),
            "Type mismatch: Can't map from kelv.json value: `S32(8080)` to kelv application value: `U16(80)`");

  config::KelvJsonWasm add_existing;
  // b is used again after the failed Override, so this also relies on PORT still being there.
  add_existing.env = std::map<std::string, config::KelvJsonWasmEnvAction>{
      {"PORT", {config::KelvJsonAction::Add, env(std::uint16_t{1})}}};
  EXPECT_EQ(apply_manifest_entry(b, "app", add_existing).error().display(),
            "Trying to add the env-value `PORT` for internal module `app`, but it already exists");

  config::KelvJsonWasm nothing;
  auto c = package();
  EXPECT_FALSE(*apply_manifest_entry(c, "app", nothing));
  EXPECT_EQ(c, package());
}

TEST(InstalledApps, TriggerActionsAndCapabilities) {
  auto a = package();
  config::KelvJsonWasm entry;
  config::Http http{"/a", "GET", config::CorsTrigger{{"https://o"}, {"x"}}};
  entry.triggers = std::vector<config::KelvJsonWasmTrigger>{
      {config::KelvJsonAction::Remove, config::Trigger{config::Job{std::nullopt, false}}},  // removes both Jobs
      {config::KelvJsonAction::Override, config::Trigger{http}},                            // replaces CORS
      {config::KelvJsonAction::Add, config::Trigger{config::LongRunning{"d"}}},
  };
  // An empty list replaces the packaged one instead of being merged into it.
  entry.capabilities = config::Capabilities{{}};
  ASSERT_TRUE(apply_manifest_entry(a, "app", entry));
  // Four triggers less two Jobs plus one LongRunning leaves three. The overridden Http keeps its
  // place at index 0 and the addition goes last.
  ASSERT_EQ(a.triggers.size(), 3u);
  EXPECT_EQ(std::get<file::Http>(a.triggers[0].trigger).cors->allow_origin, std::vector<std::string>{"https://o"});
  EXPECT_EQ(a.triggers[1].kind(), file::TriggerKind::Cronjob);
  EXPECT_EQ(std::get<file::LongRunning>(a.triggers[2].trigger).domain, "d");
  EXPECT_TRUE(a.capabilities->allowed_outgoing_urls.empty());

  config::KelvJsonWasm dup;
  // The package's Http has CORS by now and this one has none; it still counts as the same trigger
  // because path and method agree.
  dup.triggers = std::vector<config::KelvJsonWasmTrigger>{
      {config::KelvJsonAction::Add, config::Trigger{config::Http{"/a", "GET", std::nullopt}}}};
  auto err = apply_manifest_entry(a, "app", dup);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().display().starts_with("Trying to add the trigger `")) << err.error().display();
  EXPECT_TRUE(err.error().display().ends_with("` for internal module `app`, but it already exists"));
}

TEST(InstalledApps, Conversions) {
  EXPECT_EQ(copy_env_value(env(char32_t{U'é'})), ApplicationEnvValue::character(U'é'));
  EXPECT_EQ(copy_env_value(env(1.5f)), ApplicationEnvValue::f32(1.5f));
  // A job timeout left out of the manifest counts as 0, so it matches a packaged 0, while a stated
  // 1 does not.
  EXPECT_TRUE(package_trigger_matches(file::Job{0, true}, config::Trigger{config::Job{std::nullopt, true}}));
  EXPECT_FALSE(package_trigger_matches(file::Job{0, true}, config::Trigger{config::Job{1, true}}));
  EXPECT_EQ(
      std::get<file::Job>(package_trigger_from_manifest(config::Trigger{config::Job{std::nullopt, true}})).timeout, 0);
  // A missing domain is no wildcard: it matches a missing domain but not "a".
  EXPECT_TRUE(
      package_trigger_matches(file::LongRunning{std::nullopt}, config::Trigger{config::LongRunning{std::nullopt}}));
  EXPECT_FALSE(package_trigger_matches(file::LongRunning{"a"}, config::Trigger{config::LongRunning{std::nullopt}}));
}

}  // namespace
}  // namespace kelv::runtime
