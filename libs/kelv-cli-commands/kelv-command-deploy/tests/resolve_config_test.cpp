/*
 * Checks how a component's declared variables get their final value per region from five sources:
 * the component's defaults, the application's table, .env files, KELV_ENV process variables and
 * command-line options. Most tests write env files to a temporary folder, call resolve_config and
 * read one value back through value_of. SourceParsers instead feeds four of the parsers directly,
 * to pin how names split into key and region. Other tests fix the refusal texts, the warning for a
 * malformed line and the verbose report. Process variables are shared by the whole test program,
 * so tests that set them must also clear them.
 */
#include "kelv-command-deploy/resolve_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "kelv-command-deploy/report.h"
#include "test_util.h"

namespace kelv::deploy {
namespace {

using config::Env;
using config::EnvScalar;
using config::EnvType;
using config::EnvValue;
using testing::CapturedLog;
using testing::TempDir;
using testing::write;

// A default replaces the whole EnvValue, type included, so `type` counts only when there is no
// default. Callers pass a scalar of the matching type, such as U16 with a std::uint16_t.
Env declared(EnvType type, std::optional<EnvScalar> def = std::nullopt, bool optional = false) {
  Env env{EnvValue(type), optional};
  if (def) env.value = EnvValue::with_default(*def);
  return env;
}

// The two shapes a variable can have in the application's table: one text for all regions, or a
// text per region name.
config::EnvOrOverride all(std::string text) { return config::EnvOrOverride{std::move(text)}; }
config::EnvOrOverride per_region(std::map<std::string, std::string> table) {
  return config::EnvOrOverride{std::move(table)};
}

// Sets process environment variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  // Overwrites a value that is already set. The names are copied, since the initializer list does
  // not live until the destructor runs.
  ScopedEnv(std::initializer_list<NameValue> vars) {
    for (const auto& [name, value] : vars) {
      ::setenv(name.c_str(), value.c_str(), 1);
      names_.push_back(name);
    }
  }
  // Unsets and does not restore, so a variable that existed before the test is gone afterwards.
  // Use names the rest of the program does not need.
  ~ScopedEnv() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// Answers a missing region or key with a marker text instead of throwing, so a failed comparison
// says what was absent. Neither marker equals "<None>", the text of a declared string without a
// value.
std::string value_of(const ResolvedConfig& resolved, const std::string& region, const std::string& key) {
  auto r = resolved.find(region);
  if (r == resolved.end()) return "<no region>";
  auto k = r->second.find(key);
  if (k == r->second.end()) return "<no key>";
  return k->second.value.display();
}

// Which value wins for one variable in one region, with every source able to speak.
TEST(ResolveConfig, PrecedenceOfTheSources) {
  // PORT is the single variable throughout, declared as a U16 with default 8080; a case lists just
  // the sources it needs.
  struct Case {
    std::string name;
    std::optional<config::AppEnvValues> app;
    std::string dotenv;         // contents of .env ("" = no file)
    std::string dotenv_region;  // contents of .env.eu ("" = no file)
    std::vector<NameValue> process;
    std::vector<NameValue> cli;
    std::vector<std::string> regions;
    std::map<std::string, std::string> expected;  // region -> PORT
  };
  // For values of equal scope the order, weakest first, is component default, application table,
  // .env, process environment, command line. A value for a named region beats a value for all
  // regions whatever its source: with PORT=85 in .env.eu and PORT=84 on the command line, eu gets
  // 85 and us gets 84.
  const std::vector<Case> cases = {
      {"default only", std::nullopt, "", "", {}, {}, {"eu", "us"}, {{"eu", "8080"}, {"us", "8080"}}},
      {"cli for all regions", std::nullopt, "", "", {}, {{"PORT", "80"}}, {"eu", "us"}, {{"eu", "80"}, {"us", "80"}}},
      {"app region table beats cli for all",
       config::AppEnvValues{{"PORT", per_region({{"eu", "90"}})}},
       "",
       "",
       {},
       {{"PORT", "80"}},
       {"eu", "us"},
       {{"eu", "90"}, {"us", "80"}}},
      {"app for all beats default", config::AppEnvValues{{"PORT", all("81")}}, "", "", {}, {}, {"eu"}, {{"eu", "81"}}},
      {".env beats app", config::AppEnvValues{{"PORT", all("81")}}, "PORT=82\n", "", {}, {}, {"eu"}, {{"eu", "82"}}},
      {"process env beats .env", std::nullopt, "PORT=82\n", "", {{"KELV_ENV_PORT", "83"}}, {}, {"eu"}, {{"eu", "83"}}},
      {"cli beats process env", std::nullopt, "", "", {{"KELV_ENV_PORT", "83"}}, {{"PORT", "84"}}, {"eu"},
       {{"eu", "84"}}},
      {"later cli option wins", std::nullopt, "", "", {}, {{"PORT", "1"}, {"PORT", "2"}}, {"eu"}, {{"eu", "2"}}},
      {".env.eu beats cli for all regions in eu only", std::nullopt, "", "PORT=85\n", {}, {{"PORT", "84"}}, {"eu", "us"},
       {{"eu", "85"}, {"us", "84"}}},
      {"region value from the environment", std::nullopt, "", "", {{"KELV_ENV.eu_PORT", "86"}}, {{"PORT.eu", "87"}},
       {"eu", "us"}, {{"eu", "87"}, {"us", "8080"}}},
      {"region default is all regions", std::nullopt, "", "", {}, {{"PORT.default", "88"}}, {"eu"}, {{"eu", "88"}}},
      {"region named only by a value joins the result", std::nullopt, "", "", {}, {{"PORT.staging", "89"}}, {"eu"},
       {{"eu", "8080"}, {"staging", "89"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.dotenv.empty()) write(dir.path() / ".env", c.dotenv);
    if (!c.dotenv_region.empty()) write(dir.path() / ".env.eu", c.dotenv_region);
    config::EnvValues vars{{"PORT", declared(EnvType::U16, EnvScalar(std::uint16_t{8080}))}};
    // These are set just before the call, since resolve_config takes no argument for them and
    // reads them from the process.
    for (const auto& v : c.process) ::setenv(v.first.c_str(), v.second.c_str(), 1);
    auto resolved = resolve_config(c.regions, dir.path(), vars, c.app, c.cli, false);
    // Cleared before the first assertion: a failing ASSERT leaves the test at once, and the values
    // would then leak into later tests.
    for (const auto& v : c.process) ::unsetenv(v.first.c_str());
    ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
    // The size check catches a region that nobody expected, which the loop below would not notice.
    EXPECT_EQ(resolved->size(), c.expected.size());
    for (const auto& [region, port] : c.expected) EXPECT_EQ(value_of(*resolved, region, "PORT"), port) << region;
  }
}

// `NAME = { REGION = "text" }` in application.toml: the outer key is the variable. A region's value
// must neither go missing (no default) nor lose silently to the default.
TEST(ResolveConfig, AppRegionTableIsReadByVariableThenRegion) {
  struct Case {
    std::string name;
    std::optional<EnvScalar> def;
    config::AppEnvValues app;
    std::map<std::string, std::string> expected;  // region -> DB
  };
  // The first case fails with a missing value if the table is read the wrong way round. The second
  // would quietly return "d", so it needs a default to show the mistake.
  const std::vector<Case> cases = {
      {"no default", std::nullopt, {{"DB", per_region({{"eu-west-1", "x"}})}}, {{"eu-west-1", "x"}}},
      {"region value beats the default", EnvScalar(std::string("d")), {{"DB", per_region({{"eu-west-1", "x"}})}},
       {{"eu-west-1", "x"}}},
      {"two regions, two values", std::nullopt, {{"DB", per_region({{"eu-west-1", "x"}, {"us-east-1", "y"}})}},
       {{"eu-west-1", "x"}, {"us-east-1", "y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    config::EnvValues vars{{"DB", declared(EnvType::String, c.def)}};
    std::vector<std::string> regions;
    // The regions to deploy are taken from the expected answers, so a case names them once.
    for (const auto& [region, value] : c.expected) regions.push_back(region);
    auto resolved = resolve_config(regions, dir.path(), vars, c.app, {}, false);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
    for (const auto& [region, value] : c.expected) EXPECT_EQ(value_of(*resolved, region, "DB"), value) << region;
  }
}

// Tells two kinds of "nothing declared" apart: no variable table gives no regions at all, an empty
// table gives the regions with nothing in them. The values A and B are supplied but not declared,
// so they appear in neither result.
TEST(ResolveConfig, NoDeclaredVariablesGiveAnEmptyResult) {
  TempDir dir;
  write(dir.path() / ".env", "A=1\n");
  std::vector<NameValue> cli{{"B", "2"}};
  // The first nullopt is the component's table, the second the application's.
  auto none = resolve_config({"eu"}, dir.path(), std::nullopt, std::nullopt, cli, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // An input table with an empty env map: one empty map per region of the merged configuration.
  auto empty = resolve_config({"eu", "us"}, dir.path(), config::EnvValues{}, std::nullopt, cli, false);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 2u);
  EXPECT_TRUE(empty->at("eu").empty());
  EXPECT_TRUE(empty->at("us").empty());
}

TEST(ResolveConfig, RefusalTexts) {
  TempDir dir;
  {
    // The text from the command line wins over the valid default and is then parsed as a U16. A
    // bad value is refused; there is no fallback to 8080.
    std::vector<NameValue> cli{{"PORT", "abc"}};
    config::EnvValues vars{{"PORT", declared(EnvType::U16, EnvScalar(std::uint16_t{8080}))}};
    auto r = resolve_config({"eu"}, dir.path(), vars, std::nullopt, cli, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), DeployErrorCode::KelvConfigError);
    EXPECT_EQ(r.error().display(), "invalid digit found in string");
  }
  {
    // Both missing names are reported together and in sorted order, although TOKEN is declared
    // first. OTHER is not declared, so it neither helps nor appears in the message.
    config::EnvValues vars{{"TOKEN", declared(EnvType::String)}, {"API", declared(EnvType::String)}};
    auto r = resolve_config({"eu"}, dir.path(), vars, config::AppEnvValues{{"OTHER", all("x")}}, {}, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), DeployErrorCode::KelvConfigError);
    EXPECT_EQ(r.error().display(), "Missing enviroment value for API, TOKEN");
  }
  {
    // Declared optional: a record without value, no failure.
    config::EnvValues vars{{"TOKEN", declared(EnvType::String, std::nullopt, true)}};
    auto r = resolve_config({"eu"}, dir.path(), vars, config::AppEnvValues{{"OTHER", all("x")}}, {}, false);
    ASSERT_TRUE(r.has_value());
    // "<None>" and not "<no key>": the variable is present in the result and merely has no value.
    EXPECT_EQ(value_of(*r, "eu", "TOKEN"), "<None>");
  }
  {
    // A removal line takes the default away; the required variable then fails the check.
    write(dir.path() / ".env.eu", "-API_KEY\n");
    config::EnvValues vars{{"API_KEY", declared(EnvType::String, EnvScalar(std::string("k")))}};
    // us still has the default "k"; one region without the required value is enough to refuse the
    // whole result.
    auto r = resolve_config({"eu", "us"}, dir.path(), vars, std::nullopt, {}, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Missing enviroment value for API_KEY");
  }
}

// The variable is optional, so a missing value could not cause a failure here; the refusal has to
// come from reading the file.
TEST(ResolveConfig, UnreadableEnvFileIsAConfigError) {
  TempDir dir;
  write(dir.path() / ".env", "A=\xff\xfe\n");
  config::EnvValues vars{{"A", declared(EnvType::String, std::nullopt, true)}};
  auto r = resolve_config({"eu"}, dir.path(), vars, std::nullopt, {}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), DeployErrorCode::ConfigError);
  const std::string path = (dir.path() / ".env").string();
  EXPECT_EQ(r.error().display(), "Unable to read file `" + path + "`. Source: stream did not contain valid UTF-8");
  // The reason shows up twice by design: inside the display text and as the only link of the cause
  // chain.
  EXPECT_EQ(r.error().cause_chain(), std::vector<std::string>{"stream did not contain valid UTF-8"});

  // A folder without env files is fine, as other tests show, but a folder that does not exist is
  // an error with its own text.
  auto missing = resolve_config({"eu"}, dir.path() / "absent", vars, std::nullopt, {}, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), DeployErrorCode::ConfigError);
  EXPECT_TRUE(missing.error().display().starts_with("Unable to read directory. Source: "));
}

// A line that cannot be parsed costs only itself: PORT on the next line still beats the default
// 8080.
TEST(ResolveConfig, EnvLineWithoutEqualsWarnsAndTheRestCounts) {
  TempDir dir;
  write(dir.path() / ".env", "FOO BAR\nPORT=81\n");
  config::EnvValues vars{{"PORT", declared(EnvType::U16, EnvScalar(std::uint16_t{8080}))}};
  // Capturing starts before the call, because the warning is logged while the files are read.
  CapturedLog log;
  auto r = resolve_config({"eu"}, dir.path(), vars, std::nullopt, {}, false);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(value_of(*r, "eu", "PORT"), "81");
  const std::string path = (dir.path() / ".env").string();
  std::vector<testing::Record> warnings;
  for (const auto& rec : log.records()) {
    if (rec.level == telemetry::Level::Warn) warnings.push_back(rec);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "EnvFileParser");
  EXPECT_EQ(warnings[0].message, "Error {\n    file: \"" + path +
                                     "\",\n    line: 0,\n    source: LineParse(\n        \"FOO BAR\",\n        4,\n    "
                                     "),\n} in file " +
                                     path);
}

TEST(ResolveConfig, SubstitutionAcrossFilesAndFromTheEnvironment) {
  TempDir dir;
  write(dir.path() / ".env", "BASE=a\n");
  write(dir.path() / ".env.eu", "URL=${BASE}/x\n");
  // Only URL is declared. BASE serves the substitution and needs no declaration.
  config::EnvValues vars{{"URL", declared(EnvType::String, std::nullopt, true)}};
  auto r = resolve_config({"eu"}, dir.path(), vars, std::nullopt, {}, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(value_of(*r, "eu", "URL"), "a/x");

  // Created after the first call on purpose: that call has to find BASE in .env alone. From here
  // on the process environment's BASE replaces the file's in the substitution, although the files
  // are unchanged.
  ScopedEnv env({{"BASE", "from-env"}});
  auto r2 = resolve_config({"eu"}, dir.path(), vars, std::nullopt, {}, false);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(value_of(*r2, "eu", "URL"), "from-env/x");
}

// An env file's name is enough to bring its region in. staging is not among the regions asked for,
// yet its PORT has to parse as a U16.
TEST(ResolveConfig, EnvFileRegionNotDeployedIsStillChecked) {
  TempDir dir;
  write(dir.path() / ".env.staging", "PORT=x\n");
  config::EnvValues vars{{"PORT", declared(EnvType::U16, EnvScalar(std::uint16_t{8080}))}};
  auto r = resolve_config({"eu"}, dir.path(), vars, std::nullopt, {}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid digit found in string");
}

TEST(ResolveConfig, SourceParsers) {
  // Process environment names.
  const std::vector<NameValue> vars = {{"KELV_ENV_DB_URL", "a"}, {"KELV_ENV.eu-west-1_DB_URL", "b"},
                                       {"KELV_ENV.eu_", "c"},     {"KELV_ENV_", "d"},
                                       {"KELV_ENV.eu", "e"},      {"KELV_EN", "f"},
                                       {"OTHER_VARIABLE", "g"}};
  // Seven names go in and five come out, as the last two lack the prefix. Because the dropped
  // names stand at the end, env[i] still matches vars[i] in the loop below.
  auto env = EnvVariableParser::parse(vars);
  ASSERT_EQ(env.size(), 5u);
  struct Expect {
    std::string key;
    std::optional<std::string> region;
  };
  // After "KELV_ENV." the region runs to the next underscore, so "eu-west-1_DB_URL" gives region
  // eu-west-1 and key DB_URL. Names with nothing after the prefix or region are kept with an empty
  // key.
  const Expect expected[] = {{"DB_URL", std::nullopt}, {"DB_URL", "eu-west-1"}, {"", "eu"}, {"", std::nullopt},
                             {"", "eu"}};
  for (std::size_t i = 0; i < env.size(); ++i) {
    EXPECT_EQ(env[i].key, expected[i].key) << i;
    EXPECT_EQ(env[i].region, expected[i].region) << i;
    EXPECT_EQ(env[i].source.display(), "ENV " + vars[i].first);
  }

  // Command-line names.
  const std::vector<NameValue> pairs = {{"API_URL.eu-west-1", "1"}, {"A.b.c", "2"}, {"A.", "3"}, {".r", "4"}, {"X", "5"}};
  // The key ends at the first dot and the region at the second: "A.b.c" gives A and b, and c is
  // dropped.
  auto cli = CliArgumentParser::parse(pairs);
  ASSERT_EQ(cli.size(), 5u);
  EXPECT_EQ(cli[0].key, "API_URL");
  EXPECT_EQ(cli[0].region, "eu-west-1");
  EXPECT_EQ(cli[1].key, "A");
  EXPECT_EQ(cli[1].region, "b");
  // A trailing dot gives an empty region, which is not the same as the absent region of "X" below.
  EXPECT_EQ(cli[2].region, "");
  EXPECT_EQ(cli[3].key, "");
  EXPECT_EQ(cli[3].region, "r");
  EXPECT_EQ(cli[4].region, std::nullopt);
  EXPECT_EQ(cli[4].source.display(), "CLI Argument");

  // Cut at the first equals sign, so a value may contain more of them. Without one there is no
  // pair at all.
  EXPECT_EQ(split_env_option("A=b=c"), (NameValue{"A", "b=c"}));
  EXPECT_EQ(split_env_option("A"), std::nullopt);

  // Defaults written in their plain text form.
  config::EnvValues declared_vars{{"B", declared(EnvType::Bool, EnvScalar(true))},
                                  {"F", declared(EnvType::F64, EnvScalar(1.0))},
                                  {"N", declared(EnvType::S8, EnvScalar(std::int8_t{-5}))},
                                  {"S", declared(EnvType::String)}};
  auto component = ComponentDefinitionParser::parse(declared_vars);
  ASSERT_EQ(component.size(), 4u);
  EXPECT_EQ(component[0].value, "true");
  // The double 1.0 is written without a fraction.
  EXPECT_EQ(component[1].value, "1");
  EXPECT_EQ(component[2].value, "-5");
  // A variable without a default still yields a record, with its value absent, so later steps know
  // that it was declared.
  EXPECT_EQ(component[3].value, std::nullopt);
  EXPECT_EQ(component[0].source.display(), "Component Definition");

  auto app = AppDefinitionParser::parse(
      config::AppEnvValues{{"A", all("1")}, {"X", per_region({{"eu", "2"}, {"us", "3"}})}});
  // One record for A and one per region for X. The region table is flattened here, so later steps
  // see the same key with different regions.
  ASSERT_EQ(app.size(), 3u);
  EXPECT_EQ(app[1].key, "X");
  EXPECT_EQ(app[1].region, "eu");
  EXPECT_EQ(app[2].key, "X");
  EXPECT_EQ(app[2].region, "us");
  EXPECT_EQ(app[2].value, "3");
}

// The removal line makes the report worth checking: the key stays listed with value None, and the
// source column names the file that removed it. GONE is optional, so resolving still succeeds.
TEST(ResolveConfig, VerbosePrintsTheMergedReport) {
  TempDir dir;
  write(dir.path() / ".env", "-GONE\n");
  config::EnvValues vars{{"GONE", declared(EnvType::String, std::nullopt, true)}};
  {
    // Kept in its own block so that this capture ends before the verbose run begins.
    CapturedLog log;
    ASSERT_TRUE(resolve_config({"eu"}, dir.path(), vars, std::nullopt, {}, false).has_value());
    for (const auto& rec : log.records()) EXPECT_NE(rec.target, "ResolvedConfig");
  }
  CapturedLog log;
  ASSERT_TRUE(resolve_config({"eu"}, dir.path(), vars, std::nullopt, {}, true).has_value());
  std::vector<std::string> reports;
  for (const auto& rec : log.records()) {
    // Other records may be logged during the call, so the report is picked out by its target.
    if (rec.target == "ResolvedConfig") reports.push_back(rec.message);
  }
  ASSERT_EQ(reports.size(), 1u);
  // Only the beginning and the row are compared, since the table's width depends on the length of
  // the temporary path.
  EXPECT_TRUE(reports[0].starts_with("Resolved environment variable configuration:\neu:\n")) << reports[0];
  EXPECT_NE(reports[0].find("│ GONE ┆ None  ┆ " + (dir.path() / ".env").string()), std::string::npos) << reports[0];
}

}  // namespace
}  // namespace kelv::deploy
