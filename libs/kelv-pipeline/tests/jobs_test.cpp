// The checking and filling jobs: exports, regions, regional values, required values, grouping.
#include <algorithm>
#include <set>

#include "fixtures.h"
#include "kelv-pipeline/json_text.h"

namespace pipeline_test {
namespace {

// Returns a std::set, so the comparison does not depend on the order in which the region states
// are kept.
std::set<std::string> region_keys(const DeployContext& c) {
  std::set<std::string> out;
  for (const auto& [k, v] : c.region_states) out.insert(k);
  return out;
}

cfg::Scaling scaling_of(std::vector<std::string> regions) {
  cfg::Scaling s;
  s.region = std::move(regions);
  return s;
}

// Runs CheckRegions once per row on a fresh context and checks the chosen regions or the error,
// along with the first and last log lines.
TEST(CheckRegions, ChoosesTheTargetRegions) {
  struct Case {
    std::string name;
    bool local;
    std::vector<std::string> allowed;
    std::optional<std::vector<std::string>> scaling;
    std::string folder;
    std::string target;
    // A row with no regions is expected to fail; the test itself branches on whether error is
    // empty.
    std::set<std::string> regions;  // empty: fails
    std::string error;
    // The last line logged, on success and on failure. Its wording can differ from the error
    // returned, as for two allowed regions without scaling.
    std::string last_message;
  };
  const std::string no_version =
      "Field component_target in app definition is missing version. Expected format is [component_name]:[version]";
  // A local run takes kelv-localhost whatever else is set. Otherwise the scaling section picks the
  // regions, each must be allowed, and it may be absent only when a single region is allowed. With
  // a target folder and a scaling section, the first allowed region wins even over the one listed:
  // allowed eu and us with scaling us gives eu.
  const std::vector<Case> cases = {
      {"local ignores allowed and scaling", true, {"eu", "us"}, std::vector<std::string>{"eu"}, "", "web:1", {"kelv-localhost"}, "",
       "Continuing with localhost region kelv-localhost"},
      {"local still needs a version", true, {}, std::nullopt, "", "web", {}, no_version, "Checking if defined regions in app definition is valid"},
      {"one allowed, no scaling", false, {"eu"}, std::nullopt, "", "web:1", {"eu"}, "", "Continuing with region(s) eu"},
      {"two allowed, no scaling", false, {"eu", "us"}, std::nullopt, "", "web:1", {},
       "Multiple regions connected to the account, you need to define a scaling section in your app definition",
       "Multiple regions connected to the account. You need to define a scaling section in your app definition, and "
       "specify selected regions."},
      {"scaling drops kelv-localhost", false, {"eu", "us"}, std::vector<std::string>{"eu", "kelv-localhost", "us"}, "", "web:1",
       {"eu", "us"}, "", "Continuing with region(s) eu, us"},
      {"only kelv-localhost in scaling", false, {"eu"}, std::vector<std::string>{"kelv-localhost"}, "", "web:1", {},
       "No deployment regions are defined", "No deployment regions are defined"},
      {"region not allowed", false, {"eu"}, std::vector<std::string>{"eu", "ap"}, "", "web:1", {},
       "Regions ap are not allowed to be deployed to for project proj-1", "Region(s) ap are not allowed for current project"},
      {"allowed is exactly kelv-localhost", false, {"kelv-localhost"}, std::vector<std::string>{"eu", "us"}, "", "web:1",
       {"kelv-localhost"}, "", "Continuing with region(s) kelv-localhost"},
      {"target folder takes the first allowed", false, {"eu", "us"}, std::vector<std::string>{"us"}, "out", "web:1", {"eu"}, "",
       "Continuing with region(s) eu"},
      {"target folder without scaling, two allowed", false, {"eu", "us"}, std::nullopt, "out", "web:1", {},
       "Multiple regions connected to the account, you need to define a scaling section in your app definition",
       "Multiple regions connected to the account. You need to define a scaling section in your app definition, and "
       "specify selected regions."},
      {"forced target region", false, {"ap"}, std::vector<std::string>{"eu", "us"}, "out", "web:1", {"ap"}, "",
       "Continuing with region(s) ap"},
      {"duplicates listed twice, one entry", false, {"eu"}, std::vector<std::string>{"eu", "eu"}, "", "web:1", {"eu"}, "",
       "Continuing with region(s) eu, eu"},
      {"no allowed regions", false, {}, std::vector<std::string>{"eu"}, "", "web:1", {},
       "Project with id proj-1 has no allowed regions defined for it", "Project has no valid regions defined"},
  };
  for (const auto& c : cases) {
    DeployContext ctx = basic_context();
    ctx.is_local = c.local;
    ctx.allowed_regions = c.allowed;
    // Left unset when the row has none, because a missing scaling section and one with an empty
    // region list are different inputs.
    if (c.scaling) ctx.app_definition.scaling = scaling_of(*c.scaling);
    ctx.target_folder = c.folder;
    ctx.app_definition.component_target = c.target;
    RecordingLogger log;
    auto r = run_job(CheckRegions{}, ctx, log);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(region_keys(ctx), c.regions) << c.name;
      // The job only creates the states: name and version are filled, the version being the "1" of
      // "web:1", while scaling and triggers are left for the later jobs.
      for (const auto& [k, s] : ctx.region_states) {
        EXPECT_EQ(s.application_name, "hello");
        EXPECT_EQ(s.application_version, "1");
        EXPECT_FALSE(s.scaling);
        EXPECT_TRUE(s.triggers.empty());
      }
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
      // A failure must leave no half-made set of regions behind.
      EXPECT_TRUE(ctx.region_states.empty()) << c.name;
    }
    // The opening line comes before any check, so it is the same for failing rows too. In the row
    // without a version it is also the last line.
    EXPECT_EQ(log.lines.front().message, "Checking if defined regions in app definition is valid");
    EXPECT_EQ(log.lines.back().message, c.last_message) << c.name;
    EXPECT_EQ(log.lines.back().caller, "CheckRegions");
  }
}

// "web:1.0:extra" yields "1.0", as what follows the second colon is dropped. "web:" yields an
// empty version and passes, unlike "web" in the test above, which has no colon and fails.
TEST(CheckRegions, VersionIsTheSecondColonPiece) {
  for (auto [target, version] : {std::pair{"web:1.0:extra", "1.0"}, std::pair{"web:", ""}}) {
    DeployContext ctx = basic_context();
    ctx.is_local = true;
    ctx.app_definition.component_target = target;
    RecordingLogger log;
    ASSERT_TRUE(run_job(CheckRegions{}, ctx, log));
    EXPECT_EQ(ctx.region_states.at("kelv-localhost").application_version, version);
    // The closing message carries the region in its own field as well as in its text.
    EXPECT_EQ(log.lines.back().region, "kelv-localhost");
  }
}

// Interface names are matched by their beginning, so any version suffix is accepted, while
// `_start` has to match exactly. Each trigger that lacks its export logs its own message, and the
// job fails once, after all of them have been looked at.
TEST(ValidateExports, EachTriggerKindNeedsItsExports) {
  const cfg::Trigger cron{cfg::CronJob{"0 * * * *", 30}};
  const cfg::Trigger lr{cfg::LongRunning{}};
  const cfg::Trigger job{cfg::Job{std::nullopt, false}};
  // GraphQl and Job triggers ask for no export here: the row that has both passes with an empty
  // export list.
  const cfg::Trigger gql{cfg::GraphQl{"/g", "s"}};
  const std::string http_msg =
      "Application `hello` has a http-trigger defined, but is missing the required wasi-exports: "
      "`wasi:http/incoming-handler`";
  const std::string cron_msg =
      "Application `hello` has a cronjob-trigger defined, but is missing the required wasi-exports: `wasi:cli/run` or "
      "`_start`";
  const std::string lr_msg =
      "Application `hello` has a long-running-trigger defined, but is missing the required wasi-exports: "
      "`wasi:cli/run` or `_start`";
  const std::string ok = "Application required WASI-exports are all fulfilled";
  struct Case {
    std::vector<cfg::Trigger> triggers;
    std::vector<std::string> exports;
    std::vector<std::string> messages;
  };
  // "wasi:cli/runner" passes since it begins with "wasi:cli/run", but "wasi:http/incoming-handle"
  // is one letter short of the name needed. "_start2" does not count as `_start`. With two unmet
  // triggers the messages come in trigger order.
  const std::vector<Case> cases = {
      {{http_trigger()}, {"wasi:http/incoming-handler@0.2.6"}, {ok}},
      {{http_trigger()}, {"wasi:http/incoming-handle"}, {http_msg}},
      {{cron}, {"_start"}, {ok}},
      {{lr}, {"_start2", "start"}, {lr_msg}},
      {{cron}, {"wasi:cli/run@0.2.6"}, {ok}},
      {{cron}, {"wasi:cli/runner"}, {ok}},
      {{http_trigger(), cron}, {}, {http_msg, cron_msg}},
      {{cron, lr}, {}, {cron_msg, lr_msg}},
      {{gql, job}, {}, {ok}},
      {{}, {}, {ok}},
  };
  for (const auto& c : cases) {
    DeployContext ctx = basic_context();
    ctx.app_definition.triggers = c.triggers;
    ctx.component_metadata.exports = c.exports;
    RecordingLogger log;
    auto r = run_job(ValidateExportsForTriggers{}, ctx, log);
    EXPECT_EQ(log.messages(), c.messages);
    // Success is tied to the log: the job passes exactly when its only message is the one saying
    // all is fulfilled.
    EXPECT_EQ(r.has_value(), c.messages == std::vector<std::string>{ok});
    if (!r) {
      EXPECT_EQ(r.error().display(), "Some required WASI-exports are not implemented by the application");
    }
  }
}

// Puts the context in the state that CheckRegions would leave, with name and version set and the
// rest empty, so the later jobs can be tested without running it.
DeployContext with_regions(std::vector<std::string> regions) {
  DeployContext ctx = basic_context();
  for (const auto& r : regions) ctx.region_states[r] = RegionState{"hello", "1", {}, {}, {}, {}, ""};
  return ctx;
}

// Without a value the variable has only its type, as in a component's declaration. With one, the
// text is parsed for that type, and text that does not parse fails the test.
cfg::Env env_of(cfg::EnvType type, std::optional<std::string> value, bool optional = false) {
  cfg::EnvValue v(type);
  if (value) {
    EXPECT_TRUE(v.set_from_text(*value));
  }
  return cfg::Env{v, optional};
}

// Follows the environment values through two jobs on one context: the first copies them into the
// region states, and the second compares those states with what the component declares.
TEST(RegionalValues, EnvironmentPerRegion) {
  DeployContext ctx = with_regions({"eu", "us"});
  ctx.regional_env_values["eu"]["PORT"] = env_of(cfg::EnvType::U16, "8080");
  // Declared for the region but holding no value, so it must not turn up in the region's state.
  ctx.regional_env_values["eu"]["UNSET"] = env_of(cfg::EnvType::String, std::nullopt);
  // Compared after the job, which has to copy the values out and leave the resolved configuration
  // as it was.
  const ResolvedConfig before = ctx.regional_env_values;
  RecordingLogger log;
  ASSERT_TRUE(run_job(GetRegionalApplicationEnvValues{}, ctx, log));
  EXPECT_EQ(ctx.region_states["eu"].env.env, (file::EnvMap{{"PORT", file::ApplicationEnvValue::u16(8080)}}));
  // The configuration has no entry for us, which gives an empty environment and not an error.
  EXPECT_TRUE(ctx.region_states["us"].env.env.empty());
  EXPECT_EQ(ctx.regional_env_values, before);
  // One opening line and one for each of the two regions.
  EXPECT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0].message, "Getting region specific application environment values");
  // Searched for, not indexed, so that the test does not depend on the order in which the regions
  // are visited.
  for (const auto& r : {"eu", "us"})
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        Line{"info", "GetRegionalApplicationEnvValues", std::string(r),
                             fmt::format("Set environment values for region '{}'", r)}),
              log.lines.end());

  // A required variable missing in two regions: one message per region, one failure.
  ctx.component_metadata.env = {{"PORT", env_of(cfg::EnvType::U16, std::nullopt)},
                                {"TOKEN", env_of(cfg::EnvType::String, std::nullopt)},
                                {"DEBUG", env_of(cfg::EnvType::Bool, std::nullopt, /*optional=*/true)}};
  RecordingLogger check;
  auto r = run_job(ValidateRegionalApplicationEnvValues{}, ctx, check);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Some region(s) are missing required environment values");
  // Sorted for the same reason: the order of the regions is not part of what is tested.
  std::vector<std::string> got = check.messages();
  std::sort(got.begin(), got.end());
  // eu still has PORT = 8080 from the job above and lacks only TOKEN. us has nothing, so both
  // names go into its one message. DEBUG is optional and is reported for neither.
  EXPECT_EQ(got, (std::vector<std::string>{"Region 'eu' is missing required variable(s) 'TOKEN'",
                                           "Region 'us' is missing required variable(s) 'PORT, TOKEN'"}));

  // With only an optional variable declared, the same regions pass, although none of them sets it.
  ctx.component_metadata.env = {{"DEBUG", env_of(cfg::EnvType::Bool, std::nullopt, true)}};
  RecordingLogger fine;
  ASSERT_TRUE(run_job(ValidateRegionalApplicationEnvValues{}, ctx, fine));
  EXPECT_EQ(fine.messages(), (std::vector<std::string>{"Component environment values are valid for all regions"}));
}

// Scaling starts from the common values, and a region's override replaces just the fields it sets.
TEST(RegionalValues, ScalingOverridesAndCapabilities) {
  // "Eu" is there beside "eu" to show that override names are compared with their case: it gets
  // the common 4, not the 8.
  DeployContext ctx = with_regions({"eu", "us", "Eu"});
  cfg::Scaling s = scaling_of({"eu", "us"});
  s.max_parallel = 4;
  s.timeout = "30s";
  s.region_overrides["eu"].max_parallel = 8;
  s.region_overrides["ap"].max_cpu = 3;  // not deployed: no effect
  ctx.app_definition.scaling = s;
  RecordingLogger log;
  ASSERT_TRUE(run_job(GetRegionalScalingValues{}, ctx, log));
  // max_parallel comes from the override, while the timeout of "30s" is still the common one.
  EXPECT_EQ(ctx.region_states["eu"].scaling, (file::V1Scaling{8, std::nullopt, std::nullopt, "30s"}));
  EXPECT_EQ(ctx.region_states["us"].scaling, (file::V1Scaling{4, std::nullopt, std::nullopt, "30s"}));
  EXPECT_EQ(ctx.region_states["Eu"].scaling, (file::V1Scaling{4, std::nullopt, std::nullopt, "30s"}));

  // Run again on the same context, so the values of the first run must be replaced and not kept.
  ctx.app_definition.scaling.reset();
  ASSERT_TRUE(run_job(GetRegionalScalingValues{}, ctx, log));
  EXPECT_EQ(ctx.region_states["us"].scaling, file::V1Scaling{});  // present, all four absent

  ASSERT_TRUE(run_job(GetCapabilities{}, ctx, log));
  // Unlike scaling, capabilities stay absent when the definition has none. An empty section, as
  // set next, is stored as present with default values.
  EXPECT_FALSE(ctx.region_states["us"].capabilities);
  ctx.app_definition.capabilities = cfg::Capabilities{};
  ASSERT_TRUE(run_job(GetCapabilities{}, ctx, log));
  EXPECT_EQ(ctx.region_states["us"].capabilities, file::V1Capabilities{});
}

// An application needs at least one trigger, and its triggers must all be of one kind; two http
// triggers with different paths are fine.
TEST(RegionalValues, TriggersOneKindAtLeastOne) {
  const cfg::Trigger cron{cfg::CronJob{"0 * * * *", 30}};
  struct Case {
    std::vector<cfg::Trigger> triggers;
    std::string error;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{http_trigger("/a"), http_trigger("/b")}, "", ""},
      {{http_trigger(), cron}, "Multiple trigger-types ([[trigger]].ty) are defined in app definition. You can only support one trigger-type per app definition.",
       "Application has multiple types of triggers defined"},
      {{}, "Field [[trigger]] in app definition is missing or is empty.", "Application has no triggers defined"},
  };
  for (const auto& c : cases) {
    DeployContext ctx = with_regions({"eu"});
    ctx.app_definition.triggers = c.triggers;
    RecordingLogger log;
    auto r = run_job(GetTriggers{}, ctx, log);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(ctx.region_states["eu"].triggers.size(), 2u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_EQ(log.lines.back(), (Line{"error", "GetTriggers", std::nullopt, c.logged}));
      // A refused list leaves the region's state untouched, not partly filled.
      EXPECT_TRUE(ctx.region_states["eu"].triggers.empty());
    }
  }
  DeployContext ctx = with_regions({"eu"});
  // The optional first field of a Job trigger is absent here and is stored as 0; the flag is
  // carried over as it is.
  ctx.app_definition.triggers = {cfg::Trigger{cfg::Job{std::nullopt, true}}};
  RecordingLogger log;
  ASSERT_TRUE(run_job(GetTriggers{}, ctx, log));
  EXPECT_EQ(ctx.region_states["eu"].triggers, (std::vector<file::Trigger>{file::Job{0, true}}));
}

// Regions whose states are equal are gathered into one group, keyed by the hash of that state, so
// that an application is built once for all of them.
TEST(CheckChangedRegions, EqualRecordsShareAGroup) {
  DeployContext ctx = with_regions({"eu", "us", "ap"});
  RecordingLogger log;
  ASSERT_TRUE(run_job(CheckChangedRegions{}, ctx, log));
  ASSERT_EQ(ctx.region_groups.size(), 1u);
  const auto& [hash, group] = *ctx.region_groups.begin();
  // Holds before any application hash is stored in the group; CreateAndStoreApplicationInTarget
  // changes group.state but not the key.
  EXPECT_EQ(hash, *region_state_hash(group.state));
  EXPECT_EQ(std::set<std::string>(group.regions.begin(), group.regions.end()), (std::set<std::string>{"eu", "us", "ap"}));
  EXPECT_EQ(group.state, ctx.region_states.at(group.regions.front()));
  // The opening line and one for each of the three regions, even though they share a group.
  EXPECT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[0].message, "Checking for region with changes to build");
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      Line{"info", "CheckChangedRegions", "eu", "Region \"eu\" has been changed and will be built"}),
            log.lines.end());

  // Two triggers in another order make another state; the second run replaces the first.
  ctx.region_states["eu"].triggers = {file::Http{"/a", "GET", {}}, file::Http{"/b", "GET", {}}};
  ctx.region_states["us"].triggers = {file::Http{"/b", "GET", {}}, file::Http{"/a", "GET", {}}};
  ASSERT_TRUE(run_job(CheckChangedRegions{}, ctx, log));
  // eu and us have the same two triggers in opposite order and ap has none, so no two states are
  // equal. The group of the first run is gone, or there would be four.
  EXPECT_EQ(ctx.region_groups.size(), 3u);
  // No regions give no groups, and the job still succeeds. This is the state that the skipping
  // jobs below are tested with.
  ctx.region_states.clear();
  ASSERT_TRUE(run_job(CheckChangedRegions{}, ctx, log));
  EXPECT_TRUE(ctx.region_groups.empty());

  // With no groups the later jobs skip.
  for (const PipelineJob* job : std::initializer_list<const PipelineJob*>{new OptimizeModule, new CreateApplicationsAndNotifyRuntime,
                                                                         new CreateAndStoreApplicationInTarget}) {
    RecordingLogger skip;
    // Skipping counts as success and logs one line. The context has neither a module nor a target
    // folder, so the test for empty groups has to come before either is needed.
    EXPECT_TRUE(run_job(*job, ctx, skip));
    EXPECT_EQ(skip.messages(), (std::vector<std::string>{"No regions with changes that need to be built, skipping step"}));
    // The list holds plain pointers made with new, so the loop has to free each job itself.
    delete job;
  }
  EXPECT_TRUE(ctx.optimized_module.empty());
}

// Runs the storing jobs on a context that is already grouped and checks their messages in
// sequence.
TEST(StateJobs, LogOnlyAndStoreRegionStatesNamesEachGroup) {
  DeployContext ctx = with_regions({"eu", "us"});
  // A different version gives us a state of its own, hence two groups and two "Stored state" lines
  // at the end.
  ctx.region_states["us"].application_version = "2";
  RecordingLogger log;
  ASSERT_TRUE(run_job(CheckChangedRegions{}, ctx, log));
  // Copied after the grouping, so the last check compares against groups that exist and not
  // against an empty map.
  const DeployContext before = ctx;
  RecordingLogger states;
  ASSERT_TRUE(run_job(StoreUnoptimizedComponent{}, ctx, states));
  ASSERT_TRUE(run_job(StoreComponentStates{}, ctx, states));
  ASSERT_TRUE(run_job(StoreRegionStates{}, ctx, states));
  std::vector<std::string> got = states.messages();
  // The first five messages come in a fixed order and are checked as logged. The two after them
  // follow the order of the groups, which are keyed by hash, so only those are sorted.
  std::sort(got.begin() + 5, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Storing unoptimized component state", "Storing component and optimized component",
                                           "Stored component at ''", "Stored optimized component at ''",
                                           "Storing region states", "Stored state for region(s) eu successfully",
                                           "Stored state for region(s) us successfully"}));
  EXPECT_EQ(ctx.region_groups, before.region_groups);
}

}  // namespace
}  // namespace pipeline_test
