/*
 * Tests the build half of a deploy: running a profile's commands, finding the wasm module they
 * leave behind, and embedding and storing it. The tests run real shell commands in temporary
 * folders and judge them by the files that appear or stay absent. The build_component tests
 * replace the outside services with RecordingServices, whose journal shows the order and content
 * of the calls, and CapturedLog collects what is logged. The last test needs clang-19 and jco, and
 * runs a C component through both profiles.
 */
#include "kelv-command-deploy/build.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "recording_services.h"
#include "test_util.h"

namespace kelv::deploy {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::RecordingServices;
using testing::TempDir;
using testing::write;

// Returns the whole file byte for byte. A missing file reads as an empty string, so a test that
// expects empty content has to check separately that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes a build with a single profile; a test that needs a second one adds it to the returned map.
config::Build profile(std::string name, std::string text, std::optional<std::string> wasm_path = std::nullopt,
                      std::optional<std::map<std::string, std::string>> envs = std::nullopt) {
  config::Build build;
  build[name] = config::BuildCommand{.build = std::move(text), .envs = std::move(envs), .wasm_path = std::move(wasm_path)};
  return build;
}

// Sets a variable of the process environment for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  // Unsets the variable instead of restoring an earlier value, so use it only for names that
  // belong to the tests.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; string literals do.
  const char* name_;
};

TEST(BuildProfile, DebugBuildIsDevReleaseIsProd) {
  EXPECT_EQ(build_profile(true), "dev");
  EXPECT_EQ(build_profile(false), "prod");
}

TEST(RunBuildCommand, RunsTheChosenProfileInTheComponentFolderAndReturnsItsWasmPath) {
  TempDir dir;
  // Both profiles write to the same file, so its content tells which of them ran last.
  config::Build build = profile("dev", "echo dev > which.txt", "out/dev.wasm");
  build["prod"] = config::BuildCommand{.build = "echo prod > which.txt", .wasm_path = std::nullopt};
  auto dev = run_build_command(build, "dev", dir.path());
  ASSERT_TRUE(dev.has_value()) << dev.error().display();
  EXPECT_EQ(*dev, "out/dev.wasm");
  EXPECT_EQ(read(dir.path() / "which.txt"), "dev\n");
  auto prod = run_build_command(build, "prod", dir.path());
  ASSERT_TRUE(prod.has_value());
  // A profile without a wasm path is still a success; the empty result leaves it to the caller to
  // search for the module.
  EXPECT_EQ(*prod, std::nullopt);
  EXPECT_EQ(read(dir.path() / "which.txt"), "prod\n");
}

TEST(RunBuildCommand, ARelativeFolderIsTakenFromTheCurrentFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "comp");
  testing::ScopedCwd cwd(dir.path());
  ASSERT_TRUE(run_build_command(profile("dev", "pwd > here.txt"), "dev", "comp").has_value());
  // The expected side is made canonical so that a temporary folder reached through a link still
  // equals the resolved path printed by pwd.
  EXPECT_EQ(read(dir.path() / "comp" / "here.txt"), (fs::canonical(dir.path()) / "comp").string() + "\n");
}

TEST(RunBuildCommand, AMissingProfileNamesIt) {
  TempDir dir;
  // The only command would succeed, so the failure can come from nothing but the absent "prod"
  // profile.
  auto result = run_build_command(profile("dev", "true"), "prod", dir.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), config::KelvConfigErrorCode::MissingEnviromentValue);
  EXPECT_EQ(result.error().display(), "Missing enviroment value for prod");
}

TEST(RunBuildCommand, AFailingCommandStopsTheLaterOnesWithItsExitStatus) {
  TempDir dir;
  // The files on either side of the failing command show where the run stopped: "first" exists
  // because earlier commands keep their effect, and "third" does not because nothing after the
  // failure is started.
  auto result = run_build_command(profile("dev", "touch first && exit 3 && touch third"), "dev", dir.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), config::KelvConfigErrorCode::ExitCode);
  EXPECT_EQ(result.error().display(), "Exit code exit status: 3");
  EXPECT_TRUE(fs::exists(dir.path() / "first"));
  EXPECT_FALSE(fs::exists(dir.path() / "third"));
}

// "Exit code exit status: 1" alone does not say what failed: the log names the command and its
// folder.
TEST(RunBuildCommand, AFailingCommandIsNamedWithItsFolder) {
  struct Case {
    std::string command;
    // The two cases cover both ways a shell can end badly. "$$" is the shell's own process id, so
    // the second command kills the very shell that runs it.
    std::string status;
  } cases[] = {{"exit 1", "exit status: 1"}, {"kill -9 $$", "signal: 9 (SIGKILL)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    CapturedLog log;
    // The leading "true" succeeds, so the expected log line shows that only the failing command is
    // named, not the whole build text.
    auto result = run_build_command(profile("dev", "true && " + c.command), "dev", dir.path());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Exit code " + c.status);
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, telemetry::Level::Error);
    EXPECT_EQ(records[0].target, "Kelv::Deploy");
    EXPECT_EQ(records[0].message,
              "The build command `" + c.command + "` failed in " + dir.path().string() + ": " + c.status);
  }
}

TEST(RunBuildCommand, TwoCommandsRunInSeparateShells) {
  TempDir dir;
  // A variable set by the first shell is gone in the second.
  ASSERT_TRUE(run_build_command(profile("dev", "X=1; export X && echo x$X > x.txt"), "dev", dir.path()));
  // In one shared shell the file would hold "x1". The "&&" splits the text, and the second shell
  // starts without X.
  EXPECT_EQ(read(dir.path() / "x.txt"), "x\n");
}

TEST(RunBuildCommand, AKilledCommandReportsTheSignal) {
  TempDir dir;
  auto result = run_build_command(profile("dev", "kill -9 $$"), "dev", dir.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Exit code signal: 9 (SIGKILL)");
}

TEST(RunBuildCommand, TheProfileEnvsReachTheCommandsOnTopOfTheToolsEnvironment) {
  TempDir dir;
  // One variable exists only in the process, one only in the profile and one in both, so the
  // single echo shows inheritance, addition and the profile's value winning.
  ScopedEnv outer("KELV_BUILD_TEST_OUTER", "outer");
  ScopedEnv replaced("KELV_BUILD_TEST_B", "from-tool");
  auto build = profile("dev", "echo $KELV_BUILD_TEST_A $KELV_BUILD_TEST_B $KELV_BUILD_TEST_OUTER > env.txt",
                       std::nullopt,
                       std::map<std::string, std::string>{{"KELV_BUILD_TEST_A", "a b"}, {"KELV_BUILD_TEST_B", "b"}});
  ASSERT_TRUE(run_build_command(build, "dev", dir.path()).has_value());
  // The first "a b" is the one value of KELV_BUILD_TEST_A; the next "b" has replaced "from-tool".
  EXPECT_EQ(read(dir.path() / "env.txt"), "a b b outer\n");
}

// What reaches the shell: quoted words and placeholder values stay literal, bare words keep their
// shell meaning.
TEST(RunBuildCommand, QuotingTable) {
  // Holds a shell separator and a second command. Were the value read as shell text, the file
  // "pwned" would appear, which the loop below rules out for each row.
  ScopedEnv value("KELV_BUILD_TEST_V", "x; touch pwned");
  ScopedEnv path_value("KELV_BUILD_TEST_P", "with blank");
  struct Case {
    std::string build;
    std::string file;      // the file the command writes
    std::string content;   // what it holds
  };
  // Double quotes keep "$HOME" literal here, unlike in a plain shell, while a bare
  // $KELV_BUILD_TEST_P is expanded. In the redirection row "2>&1" comes before "> /dev/null", so
  // the error text goes into the pipe and only standard output is dropped.
  const std::vector<Case> cases = {
      {"touch \"a b.txt\"", "a b.txt", ""},
      {"echo 'a   b' > spaced.txt", "spaced.txt", "a   b\n"},
      {"echo %%KELV_BUILD_TEST_V%% > v.txt", "v.txt", "x; touch pwned\n"},
      {"echo pre-%%KELV_BUILD_TEST_V%%-post > v2.txt", "v2.txt", "pre-x; touch pwned-post\n"},
      {"touch %%KELV_BUILD_TEST_P%%.txt", "with blank.txt", ""},
      {"echo '$HOME' > literal.txt", "literal.txt", "$HOME\n"},
      {"echo \"$HOME\" > literal2.txt", "literal2.txt", "$HOME\n"},
      {"echo $KELV_BUILD_TEST_P > bare.txt", "bare.txt", "with blank\n"},
      {"echo hello | tr a-z A-Z > piped.txt", "piped.txt", "HELLO\n"},
      {"sh -c 'echo err 1>&2' 2>&1 > /dev/null | cat > redirected.txt", "redirected.txt", "err\n"},
      {"echo a\\ b > escaped.txt", "escaped.txt", "a b\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto result = run_build_command(profile("dev", c.build), "dev", dir.path());
    ASSERT_TRUE(result.has_value()) << c.build << ": " << result.error().display();
    // Checked before the content, because read() gives an empty string for a missing file and the
    // "touch" rows expect exactly that.
    ASSERT_TRUE(fs::exists(dir.path() / c.file)) << c.build;
    EXPECT_EQ(read(dir.path() / c.file), c.content) << c.build;
    EXPECT_FALSE(fs::exists(dir.path() / "pwned")) << c.build;
  }
}

TEST(RunBuildCommand, APlaceholderWithoutValueAndAnUnclosedQuoteAreRefusedBeforeAnythingRuns) {
  TempDir dir;
  // Makes sure the surrounding environment does not supply the value by chance.
  unsetenv("KELV_BUILD_TEST_UNSET");
  auto missing = run_build_command(profile("dev", "touch ran && echo %%KELV_BUILD_TEST_UNSET%%"), "dev", dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Missing enviroment value for KELV_BUILD_TEST_UNSET");
  auto unclosed = run_build_command(profile("dev", "touch ran && echo 'open"), "dev", dir.path());
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error().code(), config::KelvConfigErrorCode::UnkownCommand);
  // Both builds begin with "touch ran", so the file's absence shows that the whole text is checked
  // before the first command starts.
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

// Dates the file back by the given age, so a larger number means an older file and the tests need
// not wait between writes.
void touch_at(const fs::path& path, std::chrono::seconds age) {
  write(path, "\0asm");
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Where the module search looks first.
TEST(FindModuleFile, SearchTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> files;  // path below the root, age in seconds
    std::string start;                               // below the root
    std::string expected;                            // below the root
  };
  // Where several files compete, the ages often favour the wrong one. In the first row the target/
  // module is 100 seconds old and still beats one of 5 seconds in output/, because the order of
  // the patterns comes first. Age decides only between matches of the same pattern. The row with
  // "x.wasm/inner" turns x.wasm into a folder, which must be passed over.
  const std::vector<Case> cases = {
      {"target before out and output",
       {{"p/out/x.wasm", 10}, {"p/output/x.wasm", 5}, {"p/target/wasm32-wasi/release/x.wasm", 100}}, "p",
       "p/target/wasm32-wasi/release/x.wasm"},
      {"out before output", {{"p/output/x.wasm", 1}, {"p/out/deep/er/x.wasm", 50}}, "p", "p/out/deep/er/x.wasm"},
      {"two levels down before anywhere", {{"p/a/b/c/x.wasm", 1}, {"p/dist/rel/x.wasm", 50}}, "p",
       "p/dist/rel/x.wasm"},
      {"anywhere below", {{"p/a/b/c/d/x.wasm", 1}}, "p", "p/a/b/c/d/x.wasm"},
      {"the folder itself through **", {{"p/x.wasm", 1}}, "p", "p/x.wasm"},
      {"the newest of one pattern's matches",
       {{"p/target/wasm32-wasi/debug/x.wasm", 300}, {"p/target/wasm32-wasi/release/x.wasm", 5}}, "p",
       "p/target/wasm32-wasi/release/x.wasm"},
      {"the newest, whatever the path order",
       {{"p/target/a/x.wasm", 5}, {"p/target/b/x.wasm", 300}}, "p", "p/target/a/x.wasm"},
      {"the parent folder", {{"target/x.wasm", 1}}, "p", "target/x.wasm"},
      {"the grandparent folder", {{"r/target/x.wasm", 1}}, "r/p/q", "r/target/x.wasm"},
      {"the start before its parent", {{"target/x.wasm", 1}, {"p/other/x.wasm", 100}}, "p", "p/other/x.wasm"},
      {"a folder with pattern characters", {{"a[1]/target/x.wasm", 1}, {"a1/target/x.wasm", 1}}, "a[1]",
       "a[1]/target/x.wasm"},
      {"a folder with a star", {{"a*/out/x.wasm", 1}}, "a*", "a*/out/x.wasm"},
      {"only the component's name", {{"p/target/y.wasm", 1}, {"p/target/xx.wasm", 1}, {"p/out/x.wasm", 1}}, "p",
       "p/out/x.wasm"},
      {"a folder named like the module is not a file", {{"p/target/x.wasm/inner", 1}, {"p/out/x.wasm", 1}}, "p",
       "p/out/x.wasm"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [file, age] : c.files) touch_at(dir.path() / file, std::chrono::seconds(age));
    // Some rows place files only in a parent folder, so the start has to be created on its own.
    fs::create_directories(dir.path() / c.start);
    auto found = find_module_file(dir.path() / c.start, "x");
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().display();
    // Compared relative to the temporary folder, whose name differs from run to run.
    EXPECT_EQ(fs::relative(*found, dir.path()), fs::path(c.expected)) << c.name;
  }
}

TEST(FindModuleFile, TheGreatGrandparentIsNotSearched) {
  TempDir dir;
  // The start is a/b/c, so the search covers c, b and a. This module lies beside a, one level too
  // high.
  touch_at(dir.path() / "target/x.wasm", std::chrono::seconds(1));
  fs::create_directories(dir.path() / "a/b/c");
  auto found = find_module_file(dir.path() / "a/b/c", "x");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().code(), DeployErrorCode::UnableToFindOutputFileInPath);
  EXPECT_EQ(found.error().display(), "Unable to find wasm file in the path, parent path or grandfather path: " +
                                         (dir.path() / "a/b/c").string());
}

TEST(FindModuleFile, AModuleNameWithPatternCharactersMatchesOnlyItself) {
  TempDir dir;
  touch_at(dir.path() / "p/target/x1.wasm", std::chrono::seconds(1));
  fs::create_directories(dir.path() / "p");
  // Read as a pattern, "x[0-9]" would match the x1.wasm that is present. Nothing may be found
  // until the file with that literal name exists.
  EXPECT_FALSE(find_module_file(dir.path() / "p", "x[0-9]").has_value());
  touch_at(dir.path() / "p/target/x[0-9].wasm", std::chrono::seconds(1));
  auto found = find_module_file(dir.path() / "p", "x[0-9]");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->filename(), "x[0-9].wasm");
}

TEST(FindModuleFile, DoesNotDescendThroughLinks) {
  TempDir dir;
  // Three levels below the start, so only "**" could reach it.
  touch_at(dir.path() / "elsewhere/a/b/x.wasm", std::chrono::seconds(1));
  // The start is r/p/q and its grandparent is r, so "elsewhere" lies outside the folders searched
  // and can be reached only through the link.
  fs::create_directories(dir.path() / "r/p/q");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "r/p/q/link");
  EXPECT_FALSE(find_module_file(dir.path() / "r/p/q", "x").has_value());
}

TEST(FindModuleFile, ARelativeStartSearchesItsParentsToo) {
  TempDir dir;
  touch_at(dir.path() / "target/x.wasm", std::chrono::seconds(1));
  fs::create_directories(dir.path() / "p");
  testing::ScopedCwd cwd(dir.path() / "p");
  // The path "." has no parent in its text, so the module one level up is found only if the start
  // is resolved against the current folder first.
  auto found = find_module_file(".", "x");
  ASSERT_TRUE(found.has_value());
  // Both sides are made canonical because the returned path may be written differently from the
  // expected one.
  EXPECT_EQ(fs::canonical(*found), fs::canonical(dir.path() / "target/x.wasm"));
}

// Fills in just the name, a version and the build; the name is also the module file name that the
// search looks for.
config::RawComponent component(std::string name, config::Build build) {
  config::RawComponent c;
  c.name = std::move(name);
  c.version = "0.1.0";
  c.build = std::move(build);
  return c;
}

DeployTarget target() {
  DeployTarget t;
  // The id reappears in the journal's "store org-7" lines, which shows that the target's
  // organisation reaches the registry call.
  t.organization_id = "org-7";
  return t;
}

TEST(BuildComponent, BuildsEmbedsAndStoresUnderTheTargetsOrganisation) {
  TempDir dir;
  RecordingServices services;
  services.raw_embed = true;
  CapturedLog log;
  // There is no wasm path here, so the module has to be found by the search below target/.
  auto c = component("comp", profile("prod", "mkdir -p target/release && printf module > target/release/comp.wasm"));
  DeployRequest request;
  request.debug_build = false;
  auto result = build_component(dir.path(), c, request, target(), services);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Embedding comes before storing, and what is stored is the module's bytes followed by the
  // embedded inputs.
  EXPECT_EQ(services.journal, (std::vector<std::string>{"embed comp", "store org-7 module+inputs:comp"}));
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "Kelv::Deploy");
  EXPECT_EQ(records[0].message, "Building Component: comp");
  EXPECT_EQ(records[1].level, telemetry::Level::Info);
  EXPECT_EQ(records[1].message, "Kelv application `comp` is now built and written to registry.");
  EXPECT_EQ(records[1].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"component", "comp"}, {"hash_id", "hash-1"}, {"path", "/registry/org-7/comp"}}));
}

TEST(BuildComponent, AWasmPathIsTakenWithoutSearchEvenWhenTheBuildDidNotMakeIt) {
  TempDir dir;
  RecordingServices services;
  services.raw_embed = true;
  // The build leaves an out/comp.wasm that a search would find, so the error below proves that the
  // given path is not replaced by a search. The folder "sub" is never made, yet the second call
  // succeeds, so the path has to be simplified to "built.wasm" before it is opened.
  auto c = component("comp", profile("dev", "mkdir -p out && printf found > out/comp.wasm", "./sub/../built.wasm"));
  auto result = build_component(dir.path(), c, DeployRequest{}, target(), services);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), DeployErrorCode::IoError);
  EXPECT_EQ(result.error().display(), "No such file or directory");

  // With the file in place the same component builds, and the journal shows "given" rather than
  // the "found" written by the command.
  write(dir.path() / "built.wasm", "given");
  ASSERT_TRUE(build_component(dir.path(), c, DeployRequest{}, target(), services).has_value());
  EXPECT_EQ(services.journal.back(), "store org-7 given+inputs:comp");
}

TEST(BuildComponent, AWasmPathToAFolderIsWhereTheSearchStarts) {
  TempDir dir;
  RecordingServices services;
  services.raw_embed = true;
  // The folder "build" is created by the build command itself, so whether the path names a file or
  // a folder can be decided only after the command has run.
  auto c = component("comp", profile("dev", "mkdir -p build/out && printf folder > build/out/comp.wasm", "build"));
  ASSERT_TRUE(build_component(dir.path(), c, DeployRequest{}, target(), services).has_value());
  EXPECT_EQ(services.journal.back(), "store org-7 folder+inputs:comp");
}

TEST(BuildComponent, AnotherNamedComponentIsRefusedSilently) {
  TempDir dir;
  RecordingServices services;
  services.raw_embed = true;
  CapturedLog log;
  DeployRequest request;
  // The request names another component. The refusal has to come before any work: no log line, not
  // even the one announcing a build, and no "ran" file.
  request.component = "other";
  auto result = build_component(dir.path(), component("comp", profile("dev", "touch ran")), request, target(), services);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), DeployErrorCode::NoIdFound);
  EXPECT_EQ(result.error().display(), "Unable to find the component id");
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(BuildComponent, FailuresAndWhatTheyLog) {
  struct Case {
    std::string name;
    std::string build;
    std::optional<ServiceError> embed_error;
    std::optional<ServiceError> store_error;
    DeployErrorCode code;
    std::string display;
    std::string logged;  // the ERROR line, empty for none
  };
  // Each row fails one stage later than the row before: command, search, embedding, registry. The
  // later rows create the module so that the earlier stages pass. "{folder}" stands for the
  // temporary path, which is known only inside the loop.
  const std::vector<Case> cases = {
      {"a failing command", "exit 3", {}, {}, DeployErrorCode::KelvConfigError, "Exit code exit status: 3",
       "The build command `exit 3` failed in {folder}: exit status: 3"},
      {"no module", "true", {}, {}, DeployErrorCode::UnableToFindOutputFileInPath,
       "Unable to find wasm file in the path, parent path or grandfather path: ", "Failed to build `comp`"},
      {"the inputs cannot be written", "mkdir -p target && touch target/comp.wasm",
       testing::service_error("MalformedURL", "Malformed URL 'x'"), {}, DeployErrorCode::KelvCliCommandLibError,
       "Malformed URL 'x'", "Failed to build `comp`"},
      {"the registry refuses", "mkdir -p target && touch target/comp.wasm", {},
       testing::service_error("NoMetadata", "No wasm metadata was found for module",
                              DeployErrorCode::KelvCliCommandRegistryError),
       DeployErrorCode::KelvCliCommandRegistryError, "No wasm metadata was found for module",
       "Failed to write the application `comp` to registry"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Keeps the parent and grandparent searches inside the temporary folder.
    fs::path folder = dir.path() / "a" / "b" / "comp";
    fs::create_directories(folder);
    RecordingServices services;
  services.raw_embed = true;
    // Left empty in the first two rows, where the build or the search fails before a service is
    // needed.
    services.embed_error = c.embed_error;
    services.store_error = c.store_error;
    CapturedLog log;
    auto result = build_component(folder, component("comp", profile("dev", c.build)), DeployRequest{}, target(), services);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code(), c.code) << c.name;
    if (c.code == DeployErrorCode::UnableToFindOutputFileInPath) {
      // The expected text in the table ends before the path, so the folder is appended here.
      EXPECT_EQ(result.error().display(), c.display + folder.string()) << c.name;
    } else {
      EXPECT_EQ(result.error().display(), c.display) << c.name;
    }
    std::vector<std::string> errors;
    // Only error records are compared; the informational line announcing the build is passed over.
    for (const auto& r : log.records()) {
      if (r.level == telemetry::Level::Error) {
        errors.push_back(r.message);
        // The build command's own line names the folder instead of the component.
        if (!r.message.starts_with("The build command")) {
          EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{{"component", "comp"}})) << c.name;
        }
      }
    }
    std::string logged = c.logged;
    // Eight is the length of "{folder}", so exactly the placeholder is replaced.
    if (auto at = logged.find("{folder}"); at != std::string::npos) logged.replace(at, 8, folder.string());
    // Compares the complete list, so a second error line would fail the test. A failing command is
    // thus logged once, by its own line, without a "Failed to build" line after it.
    EXPECT_EQ(errors, logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{logged}) << c.name;
    // Whatever stage fails, nothing may be left in the registry.
    EXPECT_TRUE(services.registry.empty()) << c.name;
  }
}

// A C component built by its own build commands (clang for wasm32-wasi, then jco), once per
// profile: each profile's module lands in its own folder below target/, and the search takes the
// newest, so the store receives what the last build made.
TEST(BuildComponent, ACComponentThroughBothProfiles) {
  const std::string jco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
  ASSERT_TRUE(fs::exists(jco)) << "jco is missing (scripts/setup installs it under tests/tools)";
  TempDir dir;
  write(dir.path() / "main.c", "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n");
  // Works in two steps: clang writes a core module into target/core, and jco turns it into the
  // component hello.wasm. The core files are called debug.wasm and release.wasm, so a search for
  // hello.wasm cannot pick them up by mistake.
  auto command = [&](const std::string& flags, const std::string& out) {
    return "mkdir -p target/core target/" + out + " && clang-19 --target=wasm32-wasi --sysroot=/usr " + flags +
           " -o target/core/" + out + ".wasm main.c && " + jco + " new target/core/" + out +
           ".wasm --wasi-command -o target/" + out + "/hello.wasm";
  };
  config::Build build;
  build["dev"] = config::BuildCommand{.build = command("-O0 -g", "debug"), .envs = std::nullopt, .wasm_path = std::nullopt};
  build["prod"] = config::BuildCommand{.build = command("-O2", "release"), .envs = std::nullopt, .wasm_path = std::nullopt};
  auto c = component("hello", build);
  // Both passes share one folder. In the second, the debug module is still there, and the release
  // module must win by being newer.
  for (bool debug : {true, false}) {
    // Fresh services for each pass keep the first pass's store call out of the second journal.
    RecordingServices services;
    services.raw_embed = true;
    DeployRequest request;
    request.debug_build = debug;
    auto result = build_component(dir.path(), c, request, target(), services);
    ASSERT_TRUE(result.has_value()) << "clang-19 and jco are installed by scripts/setup: " << result.error().display();
    const fs::path made = dir.path() / "target" / (debug ? "debug" : "release") / "hello.wasm";
    ASSERT_TRUE(fs::exists(made));
    std::string module = read(made);
    // A component: the preamble's layer field is 1.
    ASSERT_GE(module.size(), 8u);
    // The length is given explicitly because the literal starts with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(module.substr(0, 4), std::string("\0asm", 4));
    // The layer is a little-endian field in bytes 6 and 7, so its low byte is at index 6. A core
    // module has 0 there, so this also catches a file that jco did not convert.
    EXPECT_EQ(module[6], 1);
    EXPECT_EQ(services.journal.back(), "store org-7 " + module + "+inputs:hello") << (debug ? "dev" : "prod");
  }
}

}  // namespace
}  // namespace kelv::deploy
