// Pipeline assembly: the two builders' steps, statuses and ids, the run loop, the error texts,
// the context's copies, version-7 ids and the package file writer.
#include <filesystem>

#include "fixtures.h"
#include "telemetry/log.h"

namespace pipeline_test {
namespace {

namespace fs = std::filesystem;

// Flattens the steps to their names in vector order, so one comparison covers names, order and
// count, and a mismatch prints both lists.
std::vector<std::string> step_names(const Pipeline& p) {
  std::vector<std::string> out;
  for (const auto& s : p.steps) out.push_back(s.name);
  return out;
}

// Expected order with optimisation on, 13 names. The builder test depends on two positions: index
// 9 is OptimizeModule, and the last entry is the one swapped for the target-folder pipeline. A
// step inserted before OptimizeModule also moves the index used there.
const std::vector<std::string> kDeploySteps = {
    "ValidateExportsForTriggers",      "StoreUnoptimizedComponent", "CheckRegions",
    "GetRegionalApplicationEnvValues", "GetRegionalScalingValues",  "GetCapabilities",
    "GetTriggers",                     "ValidateRegionalApplicationEnvValues", "CheckChangedRegions",
    "OptimizeModule",                  "StoreComponentStates",      "StoreRegionStates",
    "CreateApplicationsAndNotifyRuntime"};

// Runs both builders for both values of the flag. The expected list is built once per round for
// the deploy pipeline and then adjusted for the target-folder one, so the order of the two halves
// matters.
TEST(Builders, StepsInOrderWithAndWithoutOptimisation) {
  for (bool skip : {false, true}) {
    DeployPipelineInput in;
    in.organization_id = "org";
    in.project_id = "proj";
    in.deploy_url = "http://127.0.0.1:1/kelv/deployandcache/application";
    in.deployment_token = "token";
    in.skip_optimization = skip;
    auto built = build_deploy_pipeline(std::move(in));
    ASSERT_TRUE(built);
    // id and p refer into built, which therefore has to stay alive and unmoved until the end of
    // the round.
    auto& [id, p] = *built;
    std::vector<std::string> want = kDeploySteps;
    // Index 9 counts from zero and is OptimizeModule; without it 12 names are left and the others
    // keep their order.
    if (skip) want.erase(want.begin() + 9);
    EXPECT_EQ(step_names(p), want);
    EXPECT_EQ(p.name, "Deploy application");
    // The id is held in three places: the returned pair, the pipeline and its context. They must
    // agree, because log lines and packages are tied to a run by it.
    EXPECT_EQ(id, p.pipeline_id);
    EXPECT_EQ(p.context.pipeline_id, id);
    // A deploy pipeline has no target folder, just as the target-folder pipeline below has no
    // deploy URL, token or S3 cache.
    EXPECT_EQ(p.context.target_folder, "");
    EXPECT_EQ(p.context.deployment_token, "token");
    EXPECT_EQ(p.organization_id, "org");
    // Building starts nothing: pipeline and steps are Queued and carry no times until the run loop
    // takes over.
    EXPECT_EQ(p.status.display(), "Queued");
    EXPECT_FALSE(p.started_at);
    EXPECT_FALSE(p.finished_at);
    for (const auto& s : p.steps) {
      EXPECT_EQ(s.status.display(), "Queued");
      EXPECT_FALSE(s.started_at);
    }

    TargetFolderPipelineInput tf;
    tf.target_folder = "out";
    tf.skip_optimization = skip;
    auto folder = build_target_folder_pipeline(std::move(tf));
    ASSERT_TRUE(folder);
    // Only the last step differs between the two builders. want has already lost OptimizeModule
    // when skip is true, so this single change serves both rounds.
    want.back() = "CreateAndStoreApplicationInTarget";
    EXPECT_EQ(step_names(folder->second), want);
    EXPECT_EQ(folder->second.name, "Deploy application to target-folder");
    EXPECT_EQ(folder->second.context.deploy_url, "");
    EXPECT_EQ(folder->second.context.deployment_token, "");
    EXPECT_FALSE(folder->second.context.cache.s3);
    EXPECT_EQ(folder->second.context.target_folder, "out");
  }
}

// Ids must sort in the order of creation, both as values and as text. Fifty built in a tight loop
// can share a millisecond, so the strict comparison needs more than the time stamp to order them.
TEST(Builders, LaterPipelinesSortAfterEarlierOnes) {
  std::vector<Uuid> ids;
  // An empty input is enough here, since only the id of the result is read.
  for (int i = 0; i < 50; ++i) ids.push_back(build_deploy_pipeline({})->first);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(ids[i - 1], ids[i]);
    // The text is hex of fixed width with the most significant digits first, so comparing strings
    // gives the same order as comparing ids.
    EXPECT_LT(ids[i - 1].to_string(), ids[i].to_string());
  }
  const std::string text = ids[0].to_string();
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(ids[0].version(), 7u);
  // The groups of 8 and 4 digits with their two dashes fill indexes 0 to 13, so index 14 is the
  // version digit. Four digits and a dash later, index 19 is the variant digit.
  EXPECT_EQ(text[14], '7');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);  // RFC 9562 variant
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  // The time stamp leads: 2026-01-01T00:00:00Z is 0x019b76da4c00 ms.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(0x019b76da4c00));
  // The leading 48 bits are the milliseconds, which is 12 hex digits; with the dash after the
  // eighth they take 13 characters. The rest of the id is not fixed by the time and is left out.
  EXPECT_EQ(Uuid::v7_at(at).to_string().substr(0, 13), "019b76da-4c00");
}

// An empty message still leaves the prefix with its colon and blank, as the warning case shows.
TEST(StepStatus, Texts) {
  EXPECT_EQ(StepStatus::queued().display(), "Queued");
  EXPECT_EQ(StepStatus::processing().display(), "Processing");
  EXPECT_EQ(StepStatus::success().display(), "Success");
  EXPECT_EQ(StepStatus::fail("boom").display(), "Fail: boom");
  EXPECT_EQ(StepStatus::warning("").display(), "Warning: ");
}

TEST(PipelineError, TextsAndSources) {
  struct Case {
    PipelineError error;
    std::string_view debug, text;
  };
  // Each row pairs an error with its variant name and its full text. The wasm row passes 0x1f and
  // expects the offset printed in hex with the prefix, not as 31.
  const Case cases[] = {
      {invalid_component_target("x"), "InvalidComponentTarget",
       "Invalid component_target path 'x'. Expected format: organization/component:version."},
      {unable_to_parse_env_value("PORT", "abc", "U16", "invalid digit"), "UnableToParseEnvValue",
       "Unable to parse env value 'PORT' found in app definition with the value 'abc' to type 'U16', error: invalid "
       "digit"},
      {unable_to_parse_region_specific_cli_env_value("P", "eu", "v", "S8", "e"), "UnableToParseRegionSpecificCliEnvValue",
       "Unable to parse env value 'P' passed in as cli input for region 'eu' with the value 'v' to type 'S8', error: e"},
      {no_valid_regions_for_project("p1"), "NoValidRegionsForProjectError",
       "Project with id p1 has no allowed regions defined for it"},
      {invalid_regions_for_project("ap, us", "p1"), "InvalidRegionsForProjectError",
       "Regions ap, us are not allowed to be deployed to for project p1"},
      {unable_to_deploy("hello", "eu", "bad"), "UnableToDeploy",
       "Unable to deploy application 'hello' for region 'eu' with error: 'bad'"},
      {wasm_parse_error("unexpected end", 0x1f), "WasmParseError", "unexpected end (at offset 0x1f)"},
      {no_wasi_target_identified(), "NoWasiTargetIdentified", "No wasi-target was identified in the Kelv-application"},
      {mixture_of_triggers_in_app_definition(), "MixtureOfTriggersInAppDefinitionError",
       "Multiple trigger-types ([[trigger]].ty) are defined in app definition. You can only support one trigger-type "
       "per app definition."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_FALSE(c.error.cause_ptr()) << c.debug;
  }
  // The highest counted code must be NoWasiTargetIdentified. A variant appended behind it, with
  // the count raised, changes the name expected here.
  EXPECT_EQ(debug_name(static_cast<PipelineErrorCode>(kPipelineErrorVariants - 1)), "NoWasiTargetIdentified");

  // A wrapping variant shows the inner text and reports the inner error's own cause.
  kelv::file::KelvFileError inner(kelv::file::KelvFileErrorCode::StdIoError, "disk full",
                                  support::ForeignError{"Os", "os error 28"});
  // The outer display is the inner text "disk full", and the cause is already "os error 28". The
  // inner error is not listed as a cause itself, so a printed chain does not show its text twice.
  PipelineError wrapped = wrap(PipelineErrorCode::KelvFileError, inner);
  EXPECT_EQ(wrapped.display(), "disk full");
  ASSERT_TRUE(wrapped.cause_ptr());
  EXPECT_EQ(wrapped.cause_ptr()->display, "os error 28");
  // An inner error without a cause of its own gives a wrapper without one.
  EXPECT_FALSE(wrap(PipelineErrorCode::KelvFileError, kelv::file::unmapped_wasi_version("x")).cause_ptr());
}

// A new context starts with empty derived state, and a copy must be deep: the test changes a map
// entry, a byte and a string through the copy and finds the source as it was.
TEST(DeployContext, FreshAndCopiesShareNothing) {
  DeployContext c = DeployContext::create("org", "proj", cfg::AppDefinition{.name = "a"}, {}, {1, 2, 3}, {}, "url",
                                          "token", {}, Uuid::new_v7(), {"eu"}, false, "");
  EXPECT_TRUE(c.region_states.empty());
  EXPECT_TRUE(c.region_groups.empty());
  EXPECT_TRUE(c.optimized_module.empty());
  EXPECT_EQ(c.application_name(), "a");
  // The index operator creates the "eu" entry. It has to exist before the copy is taken, otherwise
  // the later check would not compare two separate entries.
  c.region_states["eu"].application_name = "a";
  DeployContext copy = c;
  copy.region_states["eu"].application_name = "changed";
  copy.component_bytes[0] = 9;
  copy.app_definition.name = "b";
  EXPECT_EQ(c.region_states["eu"].application_name, "a");
  EXPECT_EQ(c.component_bytes[0], 1);
  EXPECT_EQ(c.application_name(), "a");
}

// A job that records its run and can fail.
class Probe final : public PipelineJob {
 public:
  // ran is kept by reference, so the vector must outlive the pipeline that owns the job.
  Probe(std::string name, bool fail, std::vector<std::string>& ran) : name_(std::move(name)), fail_(fail), ran_(ran) {}
  boost::asio::awaitable<PipelineResult<>> run(DeployContext&, PipelineLogger&, JobProgress&) const override {
    // Recorded before the failure check, so a failing job appears in the list too and a job
    // missing from it was not started.
    ran_.push_back(name_);
    if (fail_) co_return std::unexpected(no_triggers_in_app_definition());
    co_return PipelineResult<>{};
  }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  bool fail_;
  std::vector<std::string>& ran_;
};

class Capture final : public telemetry::Sink {
 public:
  // Turns an event into one line: level, target, message, then name=value for the fields in the
  // order they arrive. Tests compare whole lines, so a reordered field shows up as a failure.
  void write(const telemetry::Event& e) override {
    std::string line = std::string(telemetry::level_name(e.level)) + " " + std::string(e.target) + " " +
                       std::string(e.message);
    for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + telemetry::field_text(f.value);
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

// Three jobs, the second failing: the first ends in Success, the second in Fail, and the third is
// not run and stays Queued.
TEST(Run, StopsAtTheFirstFailureAndReportsIt) {
  auto sink = std::make_shared<Capture>();
  // Sinks and the level are shared by the whole process, so sinks left from elsewhere are removed
  // before Capture is added.
  telemetry::clear_sinks();
  telemetry::add_sink(sink);
  telemetry::set_max_level(telemetry::Level::Info);
  std::vector<std::string> ran;
  Uuid id = Uuid::new_v7();
  Pipeline p = Pipeline::create("Deploy application", id, DeployContext{}, "org", "proj");
  p.add_job(std::make_unique<Probe>("First", false, ran));
  p.add_job(std::make_unique<Probe>("Second", true, ran));
  p.add_job(std::make_unique<Probe>("Third", false, ran));
  auto result = run_pipeline_blocking(p, false);
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // the sink registered. The lines stay readable through the local pointer.
  telemetry::clear_sinks();
  ASSERT_FALSE(result);
  EXPECT_EQ(ran, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(p.steps[0].status.display(), "Success");
  EXPECT_EQ(p.steps[1].status.display(), "Fail: Field [[trigger]] in app definition is missing or is empty.");
  EXPECT_TRUE(p.steps[1].finished_at);
  EXPECT_EQ(p.steps[2].status.display(), "Queued");
  // The pipeline takes over the failing step's status text unchanged.
  EXPECT_EQ(p.status.display(), "Fail: Field [[trigger]] in app definition is missing or is empty.");
  EXPECT_TRUE(p.started_at);
  // The failed step gets a finishing time but the failed pipeline does not, so a missing
  // finished_at does not mean that the pipeline is still running.
  EXPECT_FALSE(p.finished_at);
  const std::string ids = " pipeline_id=" + id.to_string() + " organization_id=org project_id=proj";
  // Start, failing step and end give three lines; the successful first step logs nothing at this
  // level. caller_id is the pipeline's name on its own lines and the step's name on the step's
  // line.
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(sink->lines[0], "INFO Kelv::Pipeline Starting pipeline 'Deploy application'" + ids +
                                " caller_id=Deploy application region=");
  EXPECT_EQ(sink->lines[1], "ERROR Kelv::Pipeline Step 'Second' finished with error 'Field [[trigger]] in app "
                            "definition is missing or is empty.'" +
                                ids + " caller_id=Second region=");
  EXPECT_EQ(sink->lines[2], "INFO Kelv::Pipeline Pipeline 'Deploy application' finished with status 'Fail: Field "
                            "[[trigger]] in app definition is missing or is empty.'" +
                                ids + " caller_id=Deploy application region=");
}

TEST(TracingLogger, LevelsAndRegion) {
  auto sink = std::make_shared<Capture>();
  telemetry::clear_sinks();
  telemetry::add_sink(sink);
  TracingLogger logger(Uuid::nil(), "o", "p");
  telemetry::set_max_level(telemetry::Level::Info);
  logger.log_pipeline_info("CheckRegions", std::string_view("eu"), "i");
  logger.log_pipeline_warn("CheckRegions", std::nullopt, "w");
  logger.log_pipeline_error("CheckRegions", std::nullopt, "e");
  // With the level at Error, info and warning calls must leave no line, while the error call still
  // gets through.
  telemetry::set_max_level(telemetry::Level::Error);
  logger.log_pipeline_info("CheckRegions", std::nullopt, "dropped");
  logger.log_pipeline_warn("CheckRegions", std::nullopt, "dropped");
  logger.log_pipeline_error("CheckRegions", std::nullopt, "kept");
  telemetry::clear_sinks();
  // Restores Info, since the level would otherwise carry over into tests that run later in this
  // process.
  telemetry::set_max_level(telemetry::Level::Info);
  // The shared middle part of the four lines. region follows it and is written even when none was
  // given, with an empty value.
  const std::string f = " pipeline_id=00000000-0000-0000-0000-000000000000 organization_id=o project_id=p caller_id=CheckRegions";
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"INFO Kelv::Pipeline i" + f + " region=eu",
                                                   "WARN Kelv::Pipeline w" + f + " region=",
                                                   "ERROR Kelv::Pipeline e" + f + " region=",
                                                   "ERROR Kelv::Pipeline kept" + f + " region="}));
}

TEST(WriteApplicationFile, WritesThePackageAndRefusesAMissingFolder) {
  const fs::path dir = fs::temp_directory_path() / ("kelv-pipeline-app-" + std::to_string(::getpid()));
  // Process numbers are reused, so a folder left by an earlier run may carry the same name.
  fs::remove_all(dir);
  fs::create_directories(dir);
  file::KelvApplication app;
  app.name = "hello";
  app.compiled_application = {0, 97, 115, 109};
  ASSERT_TRUE(write_application_file((dir / "hello.kelvapplication").string(), app));
  auto back = file::KelvApplication::from_file(dir / "hello.kelvapplication");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, app);
  // The writer does not create parent folders: a missing one is reported as an I/O error and still
  // does not exist afterwards.
  auto missing = write_application_file((dir / "nope" / "x.kelvapplication").string(), app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), file::KelvFileErrorCode::StdIoError);
  EXPECT_FALSE(fs::exists(dir / "nope"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pipeline_test
