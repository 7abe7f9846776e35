/*
 * Runs the deploy command from a project folder to its last report and checks which service calls
 * it makes, in which order and with what result. Each test writes real project files into a
 * temporary folder, sets up a RecordingServices, runs `deploy` to its end and then reads the
 * journal, the recorded contexts or the log. The build commands really run in a shell, while the
 * sign-in, registry and pipeline steps show up as journal entries. A journal keeps growing for as
 * long as its services object is reused, so checks after a second run may see entries of the
 * first.
 */
#include "kelv-command-deploy/deploy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "recording_services.h"
#include "test_util.h"

namespace kelv::deploy {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::RecordingServices;
using testing::run_awaitable;
using testing::service_error;
using testing::TempDir;
using testing::write;

// A component whose dev and prod builds write a minimal module named after it (the profile's name
// in a file beside it), with an application definition of the same name unless told otherwise.
void write_component(const fs::path& folder, const std::string& name, const std::string& app_extra = "",
                     bool with_app = true) {
  // The backslashes pass through three readers. C++ turns four into two, TOML turns two into one,
  // and the shell's `printf` then reads \0 and \1 as byte values. The result is eight bytes: a
  // zero, "asm", then 1, 0, 0, 0, which is the header of an empty wasm module. The paths are
  // relative, so the build has to run inside the component's folder, and `&&` keeps profile.txt
  // from being written if the module was not.
  write(folder / "component.toml",
        "name = \"" + name + "\"\nversion = \"0.1.0\"\n"
        "[build.dev]\nbuild = \"mkdir -p target && printf '\\\\0asm\\\\1\\\\0\\\\0\\\\0' > target/" + name +
            ".wasm && echo dev > profile.txt\"\n"
        "[build.prod]\nbuild = \"mkdir -p target && printf '\\\\0asm\\\\1\\\\0\\\\0\\\\0' > target/" + name +
            ".wasm && echo prod > profile.txt\"\n");
  if (with_app) {
    // `app_extra` lands after the trigger table, so it must open a table of its own, such as
    // `[scaling]`. Bare keys would become part of the trigger. The target repeats the version
    // 0.1.0 of component.toml, and the registry lookup depends on the two being equal.
    write(folder / "application.toml", "name = \"" + name + "\"\ncomponent_target = \"" + name +
                                           ":0.1.0\"\n[[trigger]]\ntype = \"http\"\npath = \"/\"\nmethod = \"GET\"\n" +
                                           app_extra);
  }
}

// A workspace of the given components below `root`.
void write_workspace(const fs::path& root, const std::vector<std::string>& names,
                     const std::map<std::string, std::string>& app_extra = {}) {
  std::string list;
  // The first name gets only an opening quote and later ones a comma before it, so a and b become
  // "a", "b". No names at all give an empty list.
  for (const auto& n : names) list += (list.empty() ? "\"" : ", \"") + n + "\"";
  write(root / "kelv.toml", "components = [" + list + "]\n");
  for (const auto& n : names) {
    auto extra = app_extra.find(n);
    // A component without an entry in the map gets no extra text, so its application has no
    // scaling section.
    write_component(root / n, n, extra == app_extra.end() ? "" : extra->second);
  }
}

// The journal entries that start with `prefix`.
std::vector<std::string> entries(const RecordingServices& s, std::string_view prefix) {
  // Keeps the order of the journal. The match is on the start of the text, so a short prefix such
  // as "resolve" collects the calls for all components, and an empty result proves that no such
  // call was made.
  std::vector<std::string> out;
  for (const auto& e : s.journal) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// Matches the whole entry and returns the index of its first occurrence, or -1 if there is none.
// An absent entry therefore compares as earlier than any present one, so an order check also needs
// proof that its left side exists.
std::ptrdiff_t position(const RecordingServices& s, std::string_view entry) {
  auto it = std::find(s.journal.begin(), s.journal.end(), entry);
  return it == s.journal.end() ? -1 : it - s.journal.begin();
}

// Sets only the path. The defaults ask for a debug build followed by a deploy, without loading a
// workspace, and tests change single fields from there.
DeployRequest request_for(const fs::path& path) {
  DeployRequest r;
  r.path = path;
  return r;
}

TEST(Deploy, ASingleComponentGoesThroughTheWholeRoadInOrder) {
  TempDir dir;
  write_component(dir.path(), "web");
  RecordingServices services;
  CapturedLog log;
  auto result = run_awaitable(deploy(request_for(dir.path()), services));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The temporary folder has a generated name. The resolve and print_config entries name the
  // folder, while the build and registry entries name the component, "web".
  const std::string folder = dir.path().filename().string();
  // Compares the whole journal, so an extra call fails as surely as a missing or misplaced one.
  // The registry address gains the organization between split and find: "web:0.1.0" becomes
  // "org-1/web:0.1.0". The token's suffix is the time on the test's clock when it was made, here
  // 0.
  EXPECT_EQ(services.journal,
            (std::vector<std::string>{
                "sign_in",
                "embed web",
                "store org-1 21 bytes",
                "resolve [kelv-localhost] " + folder + " component_env=false app_env=false envs=0 verbose=false",
                "print_config config of " + folder,
                "split web:0.1.0 org-1",
                "find org-1/web:0.1.0",
                "list_exports",
                "validate_cron web",
                "check_exports web [wasi:http/incoming-handler@0.2.0]",
                "mint_local_token http://127.0.0.1:3000",
                "build_pipeline 'Deploy application' web",
                "run 'Deploy application' web token=local-token@0",
                "print_result web proj-1",
            }));
  ASSERT_EQ(services.contexts.size(), 1u);
  const DeployContextInputs& c = services.contexts[0];
  EXPECT_EQ(c.organization_id, "org-1");
  EXPECT_EQ(c.project_id, "proj-1");
  // The server address of the sign-in's target with the deploy path appended.
  EXPECT_EQ(c.deploy_url, "http://127.0.0.1:3000/kelv/deployandcache/application");
  EXPECT_EQ(c.regions, std::vector<std::string>{"kelv-localhost"});
  EXPECT_EQ(c.target_folder, std::nullopt);
  EXPECT_TRUE(c.localhost_mode);
  EXPECT_TRUE(c.debug_build);
  EXPECT_TRUE(c.always_true);
  // The configuration travels as `std::any`. The cast throws if another type arrives, so this
  // checks the type as well as the value that the resolve step returned.
  EXPECT_EQ(std::any_cast<std::string>(c.resolved_config), "config of " + folder);
  EXPECT_EQ(c.metadata.exports, std::vector<std::string>{"wasi:http/incoming-handler@0.2.0"});
  EXPECT_EQ(c.app.name, "web");
  EXPECT_FALSE(c.cache_folder.empty());
  // The dev profile ran (a debug build).
  std::ifstream profile(dir.path() / "profile.txt");
  std::string built;
  // Reading a word drops the newline that `echo` writes. If the build left no file, the string
  // stays empty and the comparison fails.
  profile >> built;
  EXPECT_EQ(built, "dev");

  std::vector<std::string> infos;
  for (const auto& r : log.records()) {
    // Only the command's own target is compared, so messages logged by other parts do not disturb
    // the list.
    if (r.target == "Kelv::Deploy") infos.push_back(r.message);
  }
  EXPECT_EQ(infos, (std::vector<std::string>{"Building Component: web",
                                             "Kelv application `web` is now built and written to registry.",
                                             "Kelv deploy pipeline was successful"}));
  auto records = log.records();
  // Looks at the last record of all targets, so the success message has to be the very last thing
  // logged, with the pipeline's id as a field and not in the text.
  EXPECT_EQ(records.back().fields, (std::vector<std::pair<std::string, std::string>>{{"pipeline_id", "pipeline-1"}}));
}

TEST(Deploy, AReleaseBuildRunsTheProdProfileAndTellsThePipeline) {
  TempDir dir;
  write_component(dir.path(), "web");
  RecordingServices services;
  auto request = request_for(dir.path());
  // One flag has two effects, both checked below: it selects the `[build.prod]` command, and it is
  // handed on to the pipeline's context.
  request.debug_build = false;
  ASSERT_TRUE(run_awaitable(deploy(request, services)).has_value());
  ASSERT_EQ(services.contexts.size(), 1u);
  EXPECT_FALSE(services.contexts[0].debug_build);
  std::ifstream profile(dir.path() / "profile.txt");
  std::string built;
  profile >> built;
  EXPECT_EQ(built, "prod");
}

TEST(Deploy, EveryComponentIsBuiltBeforeTheFirstDeployAndAnEarlierDeployStaysWhenALaterFails) {
  TempDir dir;
  write_workspace(dir.path(), {"a", "b", "c"});
  RecordingServices services;
  // Failures are keyed by application name, so only b's pipeline fails. It is the second pipeline
  // to run, which is why the expected sentence speaks of pipeline-2.
  services.pipeline_failures.emplace("b", service_error("UnableToDeploy", "Unable to deploy application 'b'",
                                                        DeployErrorCode::FailedToDeployApplication));
  auto request = request_for(dir.path());
  request.build_workspace = true;
  auto result = run_awaitable(deploy(request, services));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), DeployErrorCode::FailedToDeployApplication);
  EXPECT_EQ(result.error().display(),
            "Failed to deploy application \"b\", for project \"proj-1\" and organization  \"org-1\" with error "
            "'Deployment pipeline failed with error Unable to deploy application 'b' for pipeline with id "
            "pipeline-2'");
  // The pipeline's failure is inside the sentence; the variant reports no cause of its own, so a
  // verbose report does not print the same text twice.
  EXPECT_TRUE(result.error().cause_chain().empty());
  EXPECT_EQ(entries(services, "embed"), (std::vector<std::string>{"embed a", "embed b", "embed c"}));
  // The last build comes before the first registry step of the first deploy. Building and
  // deploying are two passes over the list, not one pass that does both for each component.
  EXPECT_LT(position(services, "embed c"), position(services, "split a:0.1.0 org-1"));
  EXPECT_EQ(entries(services, "run"), (std::vector<std::string>{"run 'Deploy application' a token=local-token@0",
                                                                "run 'Deploy application' b token=local-token@0"}));
  EXPECT_EQ(entries(services, "print_result"), std::vector<std::string>{"print_result a proj-1"});
  // The configuration is resolved in the deploy pass, one component at a time, so c is never
  // reached after b fails.
  EXPECT_TRUE(entries(services, "resolve [kelv-localhost] c").empty());
  // All three builds were stored before the failure, and nothing takes them out again, not even c,
  // which was never deployed.
  EXPECT_EQ(services.registry.size(), 3u);
}

// A runtime that does not answer: the whole sentence with the pipeline's id, the address the
// request went to, and in local mode how to start the runtime.
TEST(Deploy, ARuntimeThatDoesNotAnswerIsNamedWithItsAddress) {
  const std::string no_answer =
      "Unable to deploy application 'web' for region 'kelv-localhost' with error: 'Connection/Timeout error, default "
      "timeout is 600 seconds, the request failed after `0` seconds.'";
  struct Case {
    std::string name;
    bool local;
    std::string pipeline_error;
    // The three rows show when a hint is added. An unanswered request names the address, local
    // mode adds the start command, and a refusal gets nothing, even in local mode. The variant and
    // code are the same in each row, so the unanswered case can only be told by the pipeline's
    // text, and rewording that text would lose the hint.
    std::string tail;  // what follows "for pipeline with id pipeline-1"
  } cases[] = {
      {"local", true, no_answer,
       ": no runtime answered at http://127.0.0.1:3000; start the local runtime with `kelv start -d -l <log file>`"},
      {"remote", false, no_answer, ": no runtime answered at https://deploy.example"},
      {"a refusal", true, "Unable to deploy application 'web' for region 'kelv-localhost' with error: 'no'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_component(dir.path(), "web");
    RecordingServices services;
    services.local = c.local;
    // Local mode is held in two places, on the services and on the sign-in's target, and both must
    // agree for a remote run.
    services.target->localhost_mode = c.local;
    if (!c.local) services.target->server_url = "https://deploy.example";
    services.pipeline_failures.emplace(
        "web", service_error("UnableToDeploy", c.pipeline_error, DeployErrorCode::FailedToDeployApplication));
    auto result = run_awaitable(deploy(request_for(dir.path()), services));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Failed to deploy application \"web\", for project \"proj-1\" and organization  \"org-1\" with error "
              "'Deployment pipeline failed with error " +
                  c.pipeline_error + " for pipeline with id pipeline-1" + c.tail + "'");
  }
}

TEST(Deploy, ANamedComponentLoadsTheWorkspaceWithoutTheWorkspaceSwitch) {
  TempDir dir;
  write_workspace(dir.path(), {"a", "b", "c"});
  RecordingServices services;
  auto request = request_for(dir.path());
  // Naming a component is enough to have the path read as a workspace, even though
  // `build_workspace` is left alone. Only the named one is built and deployed, though the
  // workspace lists three.
  request.component = "b";
  ASSERT_TRUE(run_awaitable(deploy(request, services)).has_value());
  EXPECT_EQ(entries(services, "embed"), std::vector<std::string>{"embed b"});
  EXPECT_EQ(entries(services, "print_result"), std::vector<std::string>{"print_result b proj-1"});

  // The same request and services are used again. The journal still holds b's run, so this part
  // looks only at the error.
  request.component = "nope";
  auto missing = run_awaitable(deploy(request, services));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), DeployErrorCode::KelvConfigError);
  EXPECT_EQ(missing.error().display(),
            "Component nope was not found in workspace. To target components not part of a workspace, use the "
            "components path instead of the `-c` flag.");
}

TEST(Deploy, AWorkspaceWithoutComponentsEndsWithSuccess) {
  TempDir dir;
  write(dir.path() / "kelv.toml", "components = []\n");
  RecordingServices services;
  auto request = request_for(dir.path());
  request.build_workspace = true;
  auto result = run_awaitable(deploy(request, services));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The sign-in comes before the component list is found to be empty. Nothing follows it, and
  // having nothing to do counts as success.
  EXPECT_EQ(services.journal, std::vector<std::string>{"sign_in"});
}

TEST(Deploy, TheTargetFolderRoadNeedsNoSignIn) {
  TempDir dir;
  // The component sits in a subfolder with a fixed name, so the resolve entry below can be
  // compared as a plain literal.
  write_component(dir.path() / "web", "web");
  RecordingServices services;
  services.local = false;
  auto request = request_for(dir.path() / "web");
  request.target_folder = (dir.path() / "out").string();
  // The folder and the region together select this road. The region takes the place of the regions
  // a sign-in would have given, as the resolve entry shows.
  request.target_region = "eu-north";
  ASSERT_TRUE(run_awaitable(deploy(request, services)).has_value());
  EXPECT_TRUE(entries(services, "sign_in").empty());
  EXPECT_TRUE(entries(services, "mint_local_token").empty());
  // Without a sign-in there is no organization or project, so the nil UUID fills both, in the
  // registry address as well as in the context. For the same reason the deploy address and the
  // token are empty.
  const std::string nil(kNilUuid);
  EXPECT_EQ(entries(services, "store"), std::vector<std::string>{"store " + nil + " 21 bytes"});
  EXPECT_EQ(entries(services, "split"), std::vector<std::string>{"split web:0.1.0 " + nil});
  EXPECT_EQ(entries(services, "resolve"),
            std::vector<std::string>{"resolve [eu-north] web component_env=false app_env=false envs=0 verbose=false"});
  EXPECT_EQ(entries(services, "run"),
            std::vector<std::string>{"run 'Deploy application to target-folder' web token="});
  EXPECT_EQ(entries(services, "report_target_folder"),
            std::vector<std::string>{"report_target_folder web " + (dir.path() / "out").string()});
  EXPECT_TRUE(entries(services, "print_result").empty());
  ASSERT_EQ(services.contexts.size(), 1u);
  const auto& c = services.contexts[0];
  EXPECT_EQ(c.organization_id, nil);
  EXPECT_EQ(c.project_id, nil);
  EXPECT_EQ(c.deploy_url, "");
  EXPECT_EQ(c.target_folder, (dir.path() / "out").string());
  EXPECT_FALSE(c.localhost_mode);
}

TEST(Deploy, ATargetFolderWithoutARegionTakesTheSignedInRoad) {
  TempDir dir;
  write_component(dir.path(), "web");
  RecordingServices services;
  auto request = request_for(dir.path());
  // A folder alone does not change the road. It is dropped, so the context below has no target
  // folder and the run is the ordinary deploy with a local token.
  request.target_folder = (dir.path() / "out").string();
  ASSERT_TRUE(run_awaitable(deploy(request, services)).has_value());
  EXPECT_EQ(services.journal.front(), "sign_in");
  EXPECT_EQ(entries(services, "run"), std::vector<std::string>{"run 'Deploy application' web token=local-token@0"});
  EXPECT_EQ(services.contexts.at(0).target_folder, std::nullopt);
}

TEST(Deploy, RegionCheck) {
  struct Case {
    std::string name;
    // If this list is exactly kelv-localhost, there is no check at all and even "mars" passes. As
    // soon as another region stands beside it, the check applies.
    std::vector<std::string> allowed;
    std::map<std::string, std::string> scaling;  // component -> `[scaling]` table text
    std::string error;                           // empty: passes
  };
  // The fourth row traces the filter. Application a asks for eu, asia, kelv-localhost and mars
  // while eu and us are allowed. Dropping the allowed eu and the exempt kelv-localhost leaves
  // [asia, mars], in the order they were written. Application b has no scaling section and is not
  // listed, and c adds its own line with [venus].
  const std::vector<Case> cases = {
      {"only kelv-localhost allowed: no check", {"kelv-localhost"}, {{"a", "[scaling]\nregion = [\"mars\"]\n"}}, ""},
      {"allowed and kelv-localhost regions pass",
       {"eu", "us"},
       {{"a", "[scaling]\nregion = [\"eu\", \"kelv-localhost\"]\n"}},
       ""},
      {"no scaling section takes no part", {"eu"}, {}, ""},
      {"two offending applications, in list order",
       {"eu", "us"},
       {{"a", "[scaling]\nregion = [\"eu\", \"asia\", \"kelv-localhost\", \"mars\"]\n"},
        {"c", "[scaling]\nregion = [\"venus\"]\n"}},
       "The following components in this workspace has regions you are not allowed to deploy to:\n\ta: [asia, "
       "mars]\n\tc: [venus]."},
      {"kelv-localhost with another region is checked", {"kelv-localhost", "eu"},
       {{"b", "[scaling]\nregion = [\"us\"]\n"}},
       "The following components in this workspace has regions you are not allowed to deploy to:\n\tb: [us]."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_workspace(dir.path(), {"a", "b", "c"}, c.scaling);
    RecordingServices services;
    services.target->regions = c.allowed;
    auto request = request_for(dir.path());
    request.build_workspace = true;
    auto result = run_awaitable(deploy(request, services));
    if (c.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, so `error()` is not called
      // on a successful result.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().code(), DeployErrorCode::NotAuthorizedToDeployToRegion) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
      // The region check runs before the first build, so a forbidden region costs no build time.
      EXPECT_TRUE(entries(services, "embed").empty()) << c.name << ": nothing is built";
    }
  }
}

TEST(Deploy, TheDebugBuildWarningNamesEveryComponentOnlyOutsideLocalMode) {
  struct Case {
    std::string name;
    // Sets only the flag on the services and leaves the one on the sign-in's target as it is. The
    // warning follows this flag, while the choice of token in a later test follows the target's.
    bool local;
    bool debug;
    bool target_folder;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"cloud, debug", false, true, false, true},
      {"cloud, release", false, false, false, false},
      {"local, debug", true, true, false, false},
      {"target folder, debug", false, true, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_workspace(dir.path(), {"a", "b"});
    RecordingServices services;
    services.local = c.local;
    auto request = request_for(dir.path());
    request.build_workspace = true;
    request.debug_build = c.debug;
    if (c.target_folder) {
      request.target_folder = (dir.path() / "out").string();
      request.target_region = "eu";
    }
    CapturedLog log;
    ASSERT_TRUE(run_awaitable(deploy(request, services)).has_value()) << c.name;
    std::vector<std::string> warnings;
    for (const auto& r : log.records()) {
      if (r.level == telemetry::Level::Warn) warnings.push_back(r.target + " " + r.message);
    }
    // One warning covers the whole workspace, with the names joined by commas, instead of one
    // warning for each component. A debug build into a target folder is warned about with the same
    // words.
    EXPECT_EQ(warnings, c.warned ? std::vector<std::string>{"Kelv::Deploy You are deploying a debug build of `a, b` "
                                                            "to the cloud."}
                                 : std::vector<std::string>{})
        << c.name;
  }
}

TEST(Deploy, SignInFailures) {
  TempDir dir;
  write_component(dir.path(), "web");
  RecordingServices services;
  // The neighbour's sentence is placed inside the authorization sentence, and the code becomes
  // KelvAuthError.
  services.sign_in_error = service_error("OAuth2Error", "Sign-in interrupted", DeployErrorCode::KelvAuthError);
  auto failed = run_awaitable(deploy(request_for(dir.path()), services));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), DeployErrorCode::KelvAuthError);
  EXPECT_EQ(failed.error().display(), "Failed to authorize user for build and deployment: `Sign-in interrupted`");

  services.sign_in_error.reset();
  // Now the sign-in succeeds but yields no target to deploy to, which is reported as a missing
  // project and not as a failed authorization.
  services.target.reset();
  auto no_target = run_awaitable(deploy(request_for(dir.path()), services));
  ASSERT_FALSE(no_target.has_value());
  EXPECT_EQ(no_target.error().code(), DeployErrorCode::CantDeployWithoutDefinedProject);
  EXPECT_EQ(no_target.error().display(),
            "We can't deploy the application without a defined project, in either profile or by the --project "
            "argument.");
  // Covers both runs, since they share one journal: neither got as far as a build.
  EXPECT_TRUE(entries(services, "embed").empty());
}

TEST(Deploy, AFailedBuildDeploysNothing) {
  TempDir dir;
  write_workspace(dir.path(), {"a", "b"});
  // Replaces b's definition with a build that fails with status 3. Only a dev profile is needed,
  // because the request keeps the default debug build.
  write(dir.path() / "b/component.toml", "name = \"b\"\nversion = \"0.1.0\"\n[build.dev]\nbuild = \"exit 3\"\n");
  RecordingServices services;
  auto request = request_for(dir.path());
  request.build_workspace = true;
  auto result = run_awaitable(deploy(request, services));
  ASSERT_FALSE(result.has_value());
  // The build's own error reaches the caller without a deploy sentence around it. Its "Exit code"
  // has a small c, unlike the "Exit Code" of `DeployError::exit_status`.
  EXPECT_EQ(result.error().display(), "Exit code exit status: 3");
  EXPECT_TRUE(entries(services, "resolve").empty());
  // Builds go in list order and stop at the first failure. By then a is already built and
  // embedded, yet it is not deployed either.
  EXPECT_EQ(entries(services, "embed"), std::vector<std::string>{"embed a"});
}

TEST(Deploy, AFailedResolutionIsReturnedUnchanged) {
  TempDir dir;
  write_component(dir.path(), "web");
  RecordingServices services;
  // Resolving the configuration happens before the application deploy proper, so its error keeps
  // its own code, IoError here, and is not wrapped into FailedToDeployApplication as the failures
  // in the next test are.
  services.resolve_error = DeployError::io(std::make_error_code(std::errc::permission_denied));
  auto result = run_awaitable(deploy(request_for(dir.path()), services));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), DeployErrorCode::IoError);
  EXPECT_TRUE(entries(services, "print_config").empty());
}

// The application deploy's failures, each wrapped into FailedToDeployApplication.
TEST(Deploy, ApplicationDeployFailures) {
  struct Case {
    std::string name;
    std::function<void(RecordingServices&)> set;
    std::string app_extra;
    std::string component_target;
    std::string error;  // the CommandLibError text inside the sentence
    // Shows where the road ended. A failing call is still entered in the journal, so the last
    // entry names the step that failed and proves that no later step ran.
    std::string last;   // the last journal entry
  };
  // The rows follow the order of the steps: split, find, list exports, validate cron, check
  // exports, build the pipeline. The first two fail through the application's target and the rest
  // through an error set on the services. A target without an organization gets that of the
  // sign-in, so "other:0.1.0" is looked up as "org-1/other:0.1.0".
  const std::vector<Case> cases = {
      {"a target without a version", [](RecordingServices&) {}, "", "web",
       "Invalid component_target path 'web'. Expected format: organization/component:version.", "split web org-1"},
      {"nothing in the registry", [](RecordingServices&) {}, "", "other:0.1.0",
       "No wasm file was found in the registry for org-1/other:0.1.0", "find org-1/other:0.1.0"},
      {"the module does not load",
       [](RecordingServices& s) { s.exports_error = service_error("UnableToLoadWasmModule", "cannot load"); }, "",
       "web:0.1.0", "cannot load", "list_exports"},
      {"a bad cron schedule",
       [](RecordingServices& s) { s.cron_error = service_error("InvalideCronJobSchedule", "bad schedule"); }, "",
       "web:0.1.0", "bad schedule", "validate_cron web"},
      {"a missing export",
       [](RecordingServices& s) { s.trigger_error = service_error("MissingHttpExport", "no http export"); }, "",
       "web:0.1.0", "no http export", "check_exports web [wasi:http/incoming-handler@0.2.0]"},
      {"the pipeline cannot be built",
       [](RecordingServices& s) {
         s.constructor_error =
             service_error("NoKelvApplicationModule", "no module", DeployErrorCode::FailedToDeployApplication);
       },
       "", "web:0.1.0", "no module", "build_pipeline 'Deploy application' web"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_component(dir.path(), "web");
    // Overwrites the definition from `write_component`, so the component is still built as
    // web:0.1.0 while the application points wherever the row says.
    write(dir.path() / "application.toml",
          "name = \"web\"\ncomponent_target = \"" + c.component_target +
              "\"\n[[trigger]]\ntype = \"http\"\npath = \"/\"\nmethod = \"GET\"\n");
    RecordingServices services;
    c.set(services);
    auto result = run_awaitable(deploy(request_for(dir.path()), services));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code(), DeployErrorCode::FailedToDeployApplication) << c.name;
    EXPECT_EQ(result.error().display(), "Failed to deploy application \"web\", for project \"proj-1\" and "
                                        "organization  \"org-1\" with error '" + c.error + "'")
        << c.name;
    EXPECT_EQ(services.journal.back(), c.last) << c.name;
    EXPECT_TRUE(entries(services, "run").empty()) << c.name;
  }
}

TEST(Deploy, TheLocalTokenIsMadeAgainAfterBuildsThatOutliveIt) {
  TempDir dir;
  write_workspace(dir.path(), {"a", "b"});
  RecordingServices services;
  // Each build takes 90 s of the test's clock, longer than a local token lives.
  services.on_call = [&services](const std::string& entry) {
    if (entry.starts_with("embed")) services.clock += 90;
    // Runs take time as well, so the second token must show a later time than the first.
    if (entry.starts_with("run")) services.clock += 10;
  };
  auto request = request_for(dir.path());
  request.build_workspace = true;
  ASSERT_TRUE(run_awaitable(deploy(request, services)).has_value());
  // Two builds of 90 seconds put the clock at 180 when a's token is made. Its run adds 10, so b's
  // token is made at 190. A token made once at the sign-in would read 0 in both entries, and one
  // made once after the builds would read 180 twice.
  EXPECT_EQ(entries(services, "run"), (std::vector<std::string>{"run 'Deploy application' a token=local-token@180",
                                                                "run 'Deploy application' b token=local-token@190"}));
  // Outside local mode the deployment token of the sign-in is used as it is.
  RecordingServices cloud;
  // Changing the target's flag alone is enough to stop local tokens from being made.
  cloud.target->localhost_mode = false;
  ASSERT_TRUE(run_awaitable(deploy(request, cloud)).has_value());
  EXPECT_TRUE(entries(cloud, "mint_local_token").empty());
  EXPECT_EQ(entries(cloud, "run"), (std::vector<std::string>{"run 'Deploy application' a token=token-at-sign-in",
                                                             "run 'Deploy application' b token=token-at-sign-in"}));
}

TEST(Deploy, ProjectFilesThatAreMissing) {
  TempDir dir;
  RecordingServices services;
  auto none = run_awaitable(deploy(request_for(dir.path()), services));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), DeployErrorCode::FailedToLocateComponent);
  // The last argument leaves out application.toml, so the second run gets past the component and
  // fails on the next file.
  write_component(dir.path(), "web", "", false);
  auto no_app = run_awaitable(deploy(request_for(dir.path()), services));
  ASSERT_FALSE(no_app.has_value());
  EXPECT_EQ(no_app.error().code(), DeployErrorCode::FailedToLocateApplicationToml);
  // Both runs ended before the first service call: project files are read before the user is asked
  // to sign in.
  EXPECT_TRUE(services.journal.empty());
}

TEST(Deploy, AWorkspaceComponentWithoutApplicationDefinition) {
  TempDir dir;
  write_workspace(dir.path(), {"a", "b"});
  fs::remove(dir.path() / "b/application.toml");
  RecordingServices services;
  auto request = request_for(dir.path());
  request.build_workspace = true;
  auto result = run_awaitable(deploy(request, services));
  ASSERT_FALSE(result.has_value());
  // In a workspace the missing file is reported by the config library, so the code is
  // KelvConfigError and not the FailedToLocateApplicationToml that a single component gives.
  EXPECT_EQ(result.error().code(), DeployErrorCode::KelvConfigError);
  EXPECT_TRUE(services.journal.empty()) << "nothing is signed in or built";

  // Without the deploy switch no application definition is read: the builds run and the command
  // ends after them.
  request.deploy = false;
  auto built = run_awaitable(deploy(request, services));
  ASSERT_TRUE(built.has_value()) << built.error().display();
  // The first run left the journal empty, so these entries come from the second run alone. The
  // component b, which stopped the first run, is now built like a.
  EXPECT_EQ(entries(services, "embed"), (std::vector<std::string>{"embed a", "embed b"}));
  EXPECT_TRUE(entries(services, "resolve").empty());
  EXPECT_TRUE(entries(services, "build_pipeline").empty());
}

}  // namespace
}  // namespace kelv::deploy
