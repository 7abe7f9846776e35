/*
 * Checks how values from several sources merge per region, what a verbose run logs, and the texts
 * of sources and errors. The merge tests share a fixture that sends the process-wide telemetry
 * into memory, so a test can count and compare the logged lines. Most tests add sources through
 * val(), build, and then look up region and key in the returned map.
 */
#include "kelv-config-builder/config_builder.h"

#include <gtest/gtest.h>

#include <mutex>

#include "telemetry/log.h"

namespace {

using kelv::config_builder::ConfigBuilder;
using kelv::config_builder::ConfigValue;
using kelv::config_builder::ConfigValueSource;
using kelv::config_builder::MergedConfig;
using kelv::config_builder::ResolvedValue;

// Owns copies of the texts, so a line can be read after the event that brought it is gone.
struct Line {
  telemetry::Level level;
  std::string target;
  std::string message;
};

class MemorySink : public telemetry::Sink {
 public:
  void write(const telemetry::Event& e) override {
    std::lock_guard lock(mu);
    lines.push_back({e.level, std::string(e.target), std::string(e.message)});
  }
  std::mutex mu;
  std::vector<Line> lines;
};

class ConfigBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    // Clears first, so that the memory sink is the only one receiving the lines.
    telemetry::clear_sinks();
    telemetry::add_sink(sink_);
    // build() asks whether Info is enabled before it logs; a stricter level would leave the sink
    // empty.
    telemetry::set_max_level(telemetry::Level::Info);
  }
  // Sinks are global, so this one is taken out before tests that do not use the fixture run.
  void TearDown() override { telemetry::clear_sinks(); }
  std::shared_ptr<MemorySink> sink_;
};

ConfigValue val(std::string key, std::optional<std::string> value, std::optional<std::string> region = std::nullopt,
                ConfigValueSource source = ConfigValueSource::component_definition()) {
  return ConfigValue{std::move(key), std::move(value), std::move(region), std::move(source)};
}

// Names come out in the map's byte order, not in the order in which the regions were requested.
std::vector<std::string> groups(const MergedConfig& m) {
  std::vector<std::string> out;
  for (const auto& [name, _] : m) out.push_back(name);
  return out;
}

TEST_F(ConfigBuilderTest, NoValuesGiveNothingWhateverTheRegions) {
  ConfigBuilder b;
  EXPECT_TRUE(b.build({"eu"}, true).empty());
  // Sources that are present but empty count the same as no sources: the requested regions do not
  // appear even as empty groups.
  b.add_source({}).add_source({});
  EXPECT_TRUE(b.build({"eu", "us"}, true).empty());
}

TEST_F(ConfigBuilderTest, RegionlessValuesFillRequestedRegions) {
  ConfigBuilder b;
  b.add_source({val("A", "1"), val("B", std::nullopt)});
  // "eu" is asked for twice and still gives one group.
  auto m = b.build({"eu", "us", "eu"}, false);
  EXPECT_EQ(groups(m), (std::vector<std::string>{"eu", "us"}));
  // B counts although it has no value: naming a key is enough to create its entry.
  EXPECT_EQ(m["eu"].size(), 2u);
  EXPECT_EQ(m["us"]["A"].value, std::optional<std::string>("1"));
  EXPECT_EQ(m["us"]["B"].value, std::nullopt);
}

// "us" is requested, but there is no region-less value to fill it with, so it is left out.
TEST_F(ConfigBuilderTest, RegionOnlyValuesIgnoreRegionsList) {
  ConfigBuilder b;
  b.add_source({val("A", "1", "eu")});
  EXPECT_EQ(groups(b.build({"us"}, false)), (std::vector<std::string>{"eu"}));
}

// For eu, A keeps "eu-own" although the region-less "all" comes from a later source; us has no A
// of its own and takes "all". Source order decides only within one group.
TEST_F(ConfigBuilderTest, RegionValueWinsOverLaterRegionlessValue) {
  ConfigBuilder b;
  b.add_source({val("A", "eu-own", "eu")});
  b.add_source({val("A", "all", std::nullopt, ConfigValueSource::cli_argument()), val("B", "b", "default")});
  auto m = b.build({"us"}, false);
  EXPECT_EQ(groups(m), (std::vector<std::string>{"eu", "us"}));
  EXPECT_EQ(m["eu"]["A"], (ResolvedValue{ConfigValueSource::component_definition(), "eu-own"}));
  EXPECT_EQ(m["us"]["A"], (ResolvedValue{ConfigValueSource::cli_argument(), "all"}));
  // "default" as a region name is the region-less group.
  EXPECT_EQ(m["eu"]["B"].value, std::optional<std::string>("b"));
  EXPECT_EQ(m["us"]["B"].value, std::optional<std::string>("b"));
}

// Replacements are logged in the order in which the sources are walked: X in the second source,
// then PORT from 1 to 2 and from 2 to 3 in the third, which makes three lines.
TEST_F(ConfigBuilderTest, LaterValuesOverrideAndVerboseLogsEachReplacement) {
  ConfigBuilder b;
  b.add_source({val("PORT", "1"), val("X", "x")});
  b.add_source({val("X", std::nullopt, std::nullopt, ConfigValueSource::env_file("/p/.env"))});
  // The same key twice in one source follows the same rule as between sources: the later entry
  // wins, and the step is logged.
  b.add_source({val("PORT", "2", std::nullopt, ConfigValueSource::cli_argument()),
                val("PORT", "3", std::nullopt, ConfigValueSource::env_var("KELV_ENV_PORT"))});
  // The quiet run comes first because the sink only collects; after a verbose run it would no
  // longer be empty.
  auto quiet = b.build({}, false);
  EXPECT_TRUE(sink_->lines.empty());
  auto m = b.build({}, true);
  EXPECT_EQ(m, quiet);
  EXPECT_EQ(groups(m), std::vector<std::string>{});  // only the default group: nothing to fill
  // Not verbose, so the sink still holds just the three lines of the run before.
  auto m2 = b.build({"eu"}, false);
  EXPECT_EQ(m2["eu"]["PORT"], (ResolvedValue{ConfigValueSource::env_var("KELV_ENV_PORT"), "3"}));
  // The entry from the file has no value and still replaces "x": the result is a key without a
  // value, not the older text.
  EXPECT_EQ(m2["eu"]["X"], (ResolvedValue{ConfigValueSource::env_file("/p/.env"), std::nullopt}));

  // Must stop the test on failure, since the lines are read by index below.
  ASSERT_EQ(sink_->lines.size(), 3u);
  for (const auto& l : sink_->lines) {
    EXPECT_EQ(l.level, telemetry::Level::Info);
    EXPECT_EQ(l.target, "ConfigBuilder");
  }
  EXPECT_EQ(sink_->lines[0].message,
            R"(Overwrote "X", value: "x" from source: "Component Definition", with: "<None>" from source: "/p/.env")");
  EXPECT_EQ(
      sink_->lines[1].message,
      R"(Overwrote "PORT", value: "1" from source: "Component Definition", with: "2" from source: "CLI Argument")");
  EXPECT_EQ(sink_->lines[2].message,
            R"(Overwrote "PORT", value: "2" from source: "CLI Argument", with: "3" from source: "ENV KELV_ENV_PORT")");
}

// Both passwords turn into the same eight asterisks although their lengths differ, while user,
// host and path remain readable.
TEST_F(ConfigBuilderTest, ReplacedPasswordsAreMaskedInTheLog) {
  ConfigBuilder b;
  b.add_source({val("DB", "postgres://app:first-secret@db:5432/x")});
  b.add_source({val("DB", "postgres://app:second-secret@db:5432/x", std::nullopt, ConfigValueSource::cli_argument())});
  b.build({"eu"}, true);
  // One replacement gives one line; copying the merged value into eu afterwards logs nothing.
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].message,
            R"(Overwrote "DB", value: "postgres://app:********@db:5432/x" from source: "Component Definition", )"
            R"(with: "postgres://app:********@db:5432/x" from source: "CLI Argument")");
}

TEST_F(ConfigBuilderTest, StaticFormTakesAllSources) {
  auto m = ConfigBuilder::build({{val("A", "1")}, {val("A", "2", std::nullopt, ConfigValueSource::app_definition())}},
                                {"eu"}, false);
  EXPECT_EQ(m["eu"]["A"], (ResolvedValue{ConfigValueSource::app_definition(), "2"}));
}

TEST(ConfigValueSource, Display) {
  EXPECT_EQ(ConfigValueSource::component_definition().display(), "Component Definition");
  EXPECT_EQ(ConfigValueSource::app_definition().display(), "App Definition");
  EXPECT_EQ(ConfigValueSource::env_file("/a/.env.eu").display(), "/a/.env.eu");
  EXPECT_EQ(ConfigValueSource::cli_argument().display(), "CLI Argument");
  EXPECT_EQ(ConfigValueSource::env_var("KELV_ENV_X").display(), "ENV KELV_ENV_X");
}

TEST(ConfigBuilderError, Display) {
  using namespace kelv::config_builder;
  // The expected wording is the system's own message for the error code, which appears both inside
  // the display text and as the single cause.
  auto e = read_directory_error(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(e.debug(), "ReadDirectory");
  EXPECT_EQ(e.display(), "Unable to read directory. Source: Permission denied");
  EXPECT_EQ(e.cause_chain(), std::vector<std::string>{"Permission denied"});
  auto f = read_file_error("/p/.env", std::make_error_code(std::errc::no_such_file_or_directory));
  // Compares with the alias, which has the same value as ReadFile.
  EXPECT_EQ(f.code(), ConfigBuilderErrorCode::UnableToReadFile);
  EXPECT_EQ(f.display(), "Unable to read file `/p/.env`. Source: No such file or directory");
}

}  // namespace
