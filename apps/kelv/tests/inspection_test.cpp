// The deploy road's checks of a built component (compiled when `kelv deploy` is wired).
#include "commands/inspection.h"

#include <gtest/gtest.h>

#if KELV_DEPLOY_WIRED
#include "kelv-config/metadata.h"

namespace kelv::cli::inspection {
namespace {

// The second argument, "42" here, becomes the owner when the target has no "/", so "shop:1.0.0"
// gives owner 42. Only the first "/" splits: "a/b/c:1" has owner a and name b/c. An empty owner,
// name or version is refused, and so is a target without ":".
TEST(SplitComponentPath, Table) {
  struct Case {
    std::string target;
    std::string owner, name, version;  // empty owner: refused
  };
  const std::vector<Case> cases = {
      {"acme/shop:1.0.0", "acme", "shop", "1.0.0"},
      {"shop:1.0.0", "42", "shop", "1.0.0"},
      {"a/b/c:1", "a", "b/c", "1"},
      {"acme/shop", "", "", ""},
      {"/shop:1.0", "", "", ""},
      {"acme/:1.0", "", "", ""},
      {"acme/shop:", "", "", ""},
      {"shop", "", "", ""},
      // A second ":" is refused, so the registry lookup and the pipeline never read different
      // versions.
      {"a/b:1:2", "", "", ""},
  };
  for (const auto& c : cases) {
    auto split = split_component_path(c.target, "42");
    if (c.owner.empty()) {
      // ASSERT leaves the test before error() is read from a result that holds a value; the
      // streamed target tells which row failed.
      ASSERT_FALSE(split.has_value()) << c.target;
      EXPECT_EQ(split.error().name, "InvalidComponentTarget") << c.target;
      EXPECT_EQ(split.error().text,
                "Invalid component_target path '" + c.target + "'. Expected format: organization/component:version.");
    } else {
      ASSERT_TRUE(split.has_value()) << c.target;
      EXPECT_EQ(split->owner, c.owner) << c.target;
      EXPECT_EQ(split->name, c.name) << c.target;
      EXPECT_EQ(split->version, c.version) << c.target;
    }
  }
}

config::Trigger http() { return config::Trigger{config::Http{.path = "/", .method = "GET", .cors = std::nullopt}}; }
config::Trigger cron_trigger(std::string schedule) { return config::Trigger{config::CronJob{std::move(schedule), 10}}; }
config::Trigger long_running() { return config::Trigger{config::LongRunning{}}; }
config::Trigger job() { return config::Trigger{config::Job{}}; }

TEST(CheckTriggerExports, Table) {
  struct Case {
    std::vector<config::Trigger> triggers;
    std::vector<std::string> exports;
    std::string error;  // empty: passes
  };
  const std::string http_missing =
      "Application `app` has a http-trigger defined, but is missing the required wasi-exports: "
      "`wasi:http/incoming-handler`";
  const std::string cron_missing =
      "Application `app` has a cronjob-trigger defined, but is missing the required wasi-exports: `wasi:cli/run` "
      "or `_start`";
  const std::vector<Case> cases = {
      {{http()}, {"wasi:http/incoming-handler@0.2.0"}, ""},
      {{http()}, {"wasi:http/incoming-handle"}, http_missing},
      {{cron_trigger("@daily")}, {"_start"}, ""},
      {{cron_trigger("@daily")}, {"_start2"}, cron_missing},
      {{cron_trigger("@daily")}, {"wasi:cli/run@0.2.0"}, ""},
      {{long_running()}, {"memory"},
       "Application `app` has a long-running-trigger defined, but is missing the required wasi-exports: "
       "`wasi:cli/run` or `_start`"},
      {{job()}, {}, ""},
      {{http(), cron_trigger("@daily")}, {}, http_missing},
  };
  for (const auto& c : cases) {
    config::AppDefinition app;
    app.name = "app";
    app.triggers = c.triggers;
    auto checked = check_trigger_exports(app, c.exports);
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // passing result.
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.error;
      EXPECT_EQ(checked.error().text, c.error);
    }
  }
}

// Checking goes in the order of the triggers and stops at the first bad schedule: with "every
// minute" ahead of "also bad", only "every minute" is named.
TEST(ValidateCronSchedules, TheFirstScheduleThatDoesNotParseIsNamed) {
  config::AppDefinition app;
  app.name = "app";
  // Both accepted forms are covered, six fields and an "@" shorthand.
  app.triggers = {cron_trigger("0 */5 * * * *"), cron_trigger("@hourly")};
  EXPECT_TRUE(validate_cron_schedules(app).has_value());
  app.triggers.push_back(cron_trigger("every minute"));
  app.triggers.push_back(cron_trigger("also bad"));
  auto checked = validate_cron_schedules(app);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().name, "InvalideCronJobSchedule");
  EXPECT_EQ(checked.error().text, "Invalid cronjob-trigger schedule `every minute`");
}

// The tests below rely on this module being loadable and having no exports, so whatever is found
// in it after embedding was put there by embed_component_inputs.
const config::Bytes kEmptyModule = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};

// A round trip: the sections are written into the module and read back with
// read_component_metadata, so a change to the written form must be matched in that reader.
TEST(EmbedComponentInputs, WritesTheNonEmptyInputSectionsAndTheMetadata) {
  config::RawComponent component;
  component.name = "hello";
  component.version = "0.1.0";
  component.metadata = config::Metadata{.author = std::nullopt, .description = "says hello", .homepage = std::nullopt,
                                        .licenses = std::nullopt, .revision = std::nullopt, .source = std::nullopt};
  // The input has to exist before secrets can be added to it. Its env table stays empty on
  // purpose, for the check on the left-out section further down.
  component.input = config::Input{};
  component.input->secrets["API_KEY"] = config::Secret{};
  component.input->secrets["DB_PASSWORD"] = config::Secret{};
  auto embedded = embed_component_inputs(kEmptyModule, component);
  ASSERT_TRUE(embedded.has_value()) << embedded.error().text;
  auto read = config::read_component_metadata(*embedded);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_TRUE(read->env.empty());
  EXPECT_EQ(read->secrets.size(), 2u);
  EXPECT_TRUE(read->secrets.contains("API_KEY"));
  ASSERT_TRUE(read->package.has_value());
  EXPECT_EQ(read->package->version, "0.1.0");
  EXPECT_EQ(read->package->description, "says hello");
  // No kelv-env-metadata section for an empty env table.
  std::string text(embedded->begin(), embedded->end());
  // The string is built from the whole byte range, so zero bytes inside the module do not cut the
  // search short.
  EXPECT_EQ(text.find("kelv-env-metadata"), std::string::npos);
  EXPECT_NE(text.find("kelv-secrets"), std::string::npos);

  // Input that is no module at all must come back as an error value, with the same component that
  // embedded well above.
  auto broken = embed_component_inputs(config::Bytes{1, 2, 3}, component);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().name, "KelvConfigCacheError");
}

TEST(ListComponentExports, NamesOrTheLoadFailure) {
  auto none = list_component_exports(kEmptyModule);
  ASSERT_TRUE(none.has_value()) << none.error().text;
  EXPECT_TRUE(none->empty());
  // The bytes start like kEmptyModule but break off after a different fifth one, so loading fails.
  auto broken = list_component_exports(config::Bytes{0x00, 0x61, 0x73, 0x6d, 0x09});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().name, "UnableToLoadWasmModule");
  // Only the fixed start of the message is compared; what follows the backtick is left open.
  EXPECT_TRUE(broken.error().text.starts_with("Unable load the compiled wasm-module: `")) << broken.error().text;
}

}  // namespace
}  // namespace kelv::cli::inspection
#endif
