/*
 * Checks the loading of component, application and workspace manifests from the search for the
 * file to the parsed result. A load locates the file, reads it, parses the TOML and checks the
 * fields, and each stage has its own error code. The component and application loaders report
 * deploy errors, while the workspace loader reports config errors. A workspace load also reads the
 * manifest of each listed component and passes its own metadata down. The last test feeds parsed
 * TOML straight to the field reader, without any file.
 */
#include "kelv-command-deploy/manifests.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace kelv::deploy {
namespace {

namespace fs = std::filesystem;
using config::KelvConfigErrorCode;
using testing::CapturedLog;
using testing::ScopedCwd;
using testing::TempDir;
using testing::write;

// `[build.dev]` creates the required `build` table with one entry, `dev`, which the last test
// looks up.
constexpr const char* kComponent = "name = \"web\"\nversion = \"1.0.0\"\n[build.dev]\nbuild = \"make\"\n";
// At least the `trigger` entry is needed for a valid file: without it the load fails with a
// missing field, as the log test below shows.
constexpr const char* kApplication =
    "name = \"shop\"\ncomponent_target = \"acme/web:1.0.0\"\n[[trigger]]\ntype = \"http\"\npath = \"/\"\n"
    "method = \"GET\"\n";

// `extra` stands before `[build]`, so it can hold further top-level keys or a whole table such as
// `[metadata]`; after the header, plain keys would belong to `build`. The empty table is enough to
// satisfy the required field. The name is inserted unescaped, so it must not contain quotes or
// backslashes.
std::string component_named(const std::string& name, const std::string& extra = "") {
  return "name = \"" + name + "\"\nversion = \"1\"\n" + extra + "[build]\n";
}

TEST(FindComponentManifest, CurrentFolderOrPath) {
  TempDir tmp;
  write(tmp.path() / "comp/component.toml", kComponent);
  {
    ScopedCwd cwd(tmp.path() / "comp");
    auto here = find_component_manifest(std::nullopt);
    ASSERT_TRUE(here) << here.error().display();
    // Without a path the folder is reported as the full current path; with one, as below, it stays
    // exactly as given.
    EXPECT_EQ(here->folder, fs::current_path());
    EXPECT_EQ(here->component.name, "web");
  }
  ScopedCwd cwd(tmp.path());
  auto given = find_component_manifest(fs::path("comp"));
  ASSERT_TRUE(given) << given.error().display();
  EXPECT_EQ(given->folder, fs::path("comp"));
  // Without a path only the current folder counts: the file one level down is not found.
  auto none = find_component_manifest(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), DeployErrorCode::FailedToLocateComponent);
  // With a path, a missing file is the not-found error as well, never an I/O error.
  EXPECT_EQ(find_component_manifest(fs::path("nowhere")).error().code(), DeployErrorCode::FailedToLocateComponent);
  // The folder exists and holds a component manifest, but no `application.toml`.
  EXPECT_EQ(load_application_toml(fs::path("comp")).error().code(), DeployErrorCode::FailedToLocateApplicationToml);
}

TEST(FindComponentManifest, FolderNamedLikeTheFileFailsAtTheRead) {
  TempDir tmp;
  // The search asks for existence alone, so a folder with the right name passes it and the failure
  // surfaces at the read. The result is an I/O error and not the not-found one.
  fs::create_directories(tmp.path() / "component.toml");
  fs::create_directories(tmp.path() / "application.toml");
  auto component = find_component_manifest(tmp.path());
  ASSERT_FALSE(component);
  EXPECT_EQ(component.error().code(), DeployErrorCode::IoError);
  EXPECT_EQ(component.error().display(), std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_EQ(load_application_toml(tmp.path()).error().code(), DeployErrorCode::IoError);
}

TEST(FindComponentManifest, FoldersWithPatternCharacters) {
  TempDir tmp;
  for (const char* name : {"api[v2]", "app["}) {
    SCOPED_TRACE(name);
    write(tmp.path() / name / "component.toml", kComponent);
    write(tmp.path() / name / "application.toml", kApplication);
    EXPECT_TRUE(find_component_manifest(tmp.path() / name));
    EXPECT_TRUE(load_application_toml(tmp.path() / name));
    // Repeats both loads with the odd name coming from the working directory instead of the
    // argument.
    ScopedCwd cwd(tmp.path() / name);
    EXPECT_TRUE(find_component_manifest(std::nullopt));
    EXPECT_TRUE(load_application_toml(std::nullopt));
  }
}

TEST(FindComponentManifest, ReaderFailures) {
  TempDir tmp;
  struct Case {
    std::string text;
    std::string reason;  // the text after "Reason: "
  };
  // One character over the limit of 1024, the smallest length that fails.
  const std::string long_name(1025, 'n');
  const Case cases[] = {
      {"name = \"a\"\nversion = \"1\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | name = \"a\"\n  | ^\nmissing field `build`\n"},
      // Every failed check in one message, a line break and a blank between them.
      {"name = \"" + long_name + "\"\nversion = \"" + long_name + "\"\n[build]\n",
       "Field `name` exceeds max length of 1024\n Field `version` exceeds max length of 1024"},
  };
  // The cases share one file, each overwriting the text of the one before.
  for (const Case& c : cases) {
    write(tmp.path() / "component.toml", c.text);
    auto r = find_component_manifest(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), DeployErrorCode::KelvComponentTomlError);
    EXPECT_EQ(r.error().display(), "We can't parse the component.toml. Reason: " + c.reason);
  }
  // A byte that is not UTF-8 counts as a failed read, not as a TOML fault, so callers see the I/O
  // code here.
  write(tmp.path() / "component.toml", "name = \"\xff\"\n");
  EXPECT_EQ(find_component_manifest(tmp.path()).error().code(), DeployErrorCode::IoError);
}

TEST(LoadApplicationToml, OnlyAnInvalidFileLeavesTheLogRecord) {
  TempDir tmp;
  // The capture starts before the first load, so records from all the loads in this test add up in
  // it.
  CapturedLog log;
  // A broken component manifest and, below, a broken workspace file return errors without logging.
  // A valid application manifest logs nothing either.
  write(tmp.path() / "component.toml", "name = ");
  EXPECT_EQ(find_component_manifest(tmp.path()).error().code(), DeployErrorCode::KelvComponentTomlError);
  write(tmp.path() / "kelv.toml", "metadata = 1\n");
  EXPECT_EQ(load_workspace_file(tmp.path()).error().code(), KelvConfigErrorCode::TomlDeserializeError);
  write(tmp.path() / "application.toml", kApplication);
  EXPECT_TRUE(load_application_toml(tmp.path()));
  EXPECT_TRUE(log.records().empty());

  // The table header lacks its second closing bracket, which makes this a syntax error.
  write(tmp.path() / "application.toml", "name = \"x\"\n[[trigger]\n");
  auto r = load_application_toml(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), DeployErrorCode::KelvApplicationTomlError);
  EXPECT_TRUE(r.error().display().starts_with("We can't parse the application.toml. Reason: TOML parse error"));
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, telemetry::Level::Error);
  EXPECT_EQ(records[0].target, "Kelv::Deploy");
  // The record holds a fixed text without the reason; the details are in the returned error.
  EXPECT_EQ(records[0].message, "Error parsing application.toml");

  // A record fault and a field-check fault are logged alike.
  write(tmp.path() / "application.toml", "name = \"x\"\ncomponent_target = \"y\"\n");
  EXPECT_EQ(load_application_toml(tmp.path()).error().display(),
            "We can't parse the application.toml. Reason: TOML parse error at line 1, column 1\n  |\n"
            "1 | name = \"x\"\n  | ^\nmissing field `trigger`\n");
  // The total includes the record of the syntax error above, so this second failure added exactly
  // one.
  EXPECT_EQ(log.records().size(), 2u);
}

TEST(LoadWorkspaceFile, FoundThreeLevelsUpAndNotBelow) {
  TempDir tmp;
  write(tmp.path() / "ws/kelv.toml", "components = [\"web\"]\n");
  write(tmp.path() / "ws/web/component.toml", component_named("web"));
  // From `deep` the climb passes `src` and `web` before it reaches `ws`. The `component.toml` in
  // `web` does not end it.
  fs::create_directories(tmp.path() / "ws/web/src/deep");
  {
    ScopedCwd cwd(tmp.path() / "ws/web/src/deep");
    auto ws = load_workspace_file(std::nullopt);
    ASSERT_TRUE(ws) << ws.error().display();
    fs::path root = fs::current_path().parent_path().parent_path().parent_path();
    EXPECT_EQ(ws->root, root.string());
    EXPECT_EQ(ws->file, (root / "kelv.toml").string());
    ASSERT_EQ(ws->components.size(), 1u);
    // A component's folder is the workspace root joined with its entry in the list, independent of
    // the folder the search began in.
    EXPECT_EQ(ws->components[0].folder, (root / "web").string());
    // Given a folder, only that folder counts.
    auto here = load_workspace_file(fs::path("."));
    ASSERT_FALSE(here);
    EXPECT_EQ(here.error().code(), KelvConfigErrorCode::FailedToLocateKelvToml);
    EXPECT_EQ(here.error().display(), "Failed to locate a `kelv.toml` that is required for workspaces.");
  }
  // A kelv.toml below the current folder is not found.
  ScopedCwd cwd(tmp.path());
  auto below = load_workspace_file(std::nullopt);
  // The climb may leave the temporary folder and find a workspace file of the host machine. Both a
  // failure and a root outside the temporary folder are fine.
  EXPECT_TRUE(!below || !below->root.starts_with(tmp.path().string()));
}

TEST(LoadWorkspaceFile, MissingFoldersReportedTogetherInListOrder) {
  TempDir tmp;
  // `ok` lies between the two missing entries, so the load has to go on after the first miss to
  // report `b` too.
  write(tmp.path() / "kelv.toml", "components = [\"a\", \"ok\", \"b\"]\n");
  write(tmp.path() / "ok/component.toml", component_named("ok"));
  ScopedCwd cwd(tmp.path());
  // The folder is given as `.`, which is why the message names `./a` and `./b`.
  auto r = load_workspace_file(fs::path("."));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), KelvConfigErrorCode::FailedToLocateComponentInWorkspace);
  EXPECT_EQ(r.error().display(),
            "The following components were defined in kelv.toml but could not be found in the workspace: ./a, ./b.");
}

TEST(LoadWorkspaceFile, SortedByNameEachOnce) {
  TempDir tmp;
  // The list `b, a, b` comes back as `a, b`: the repeat is dropped, and the order in the file is
  // not kept.
  write(tmp.path() / "kelv.toml", "components = [\"b\", \"a\", \"b\"]\n");
  write(tmp.path() / "a/component.toml", component_named("alpha"));
  write(tmp.path() / "b/component.toml", component_named("beta"));
  auto ws = load_workspace_file(tmp.path());
  ASSERT_TRUE(ws) << ws.error().display();
  ASSERT_EQ(ws->components.size(), 2u);
  // The label is the entry from `kelv.toml`, while the component's name comes from its own
  // manifest. The two may differ, as `a` and `alpha` do.
  EXPECT_EQ(ws->components[0].label, "a");
  EXPECT_EQ(ws->components[0].component.name, "alpha");
  EXPECT_EQ(ws->components[0].folder, (tmp.path() / "a").string());
  EXPECT_EQ(ws->components[1].label, "b");
  EXPECT_EQ(ws->file, tmp.path().string() + "/kelv.toml");
  // A workspace file without a `[metadata]` table gives an empty optional, not a default record.
  EXPECT_EQ(ws->metadata, std::nullopt);

  // An empty list is valid and gives no components, whereas a missing `components` key is an
  // error, covered in the failure cases further down.
  write(tmp.path() / "kelv.toml", "components = []\n");
  EXPECT_TRUE(load_workspace_file(tmp.path())->components.empty());
}

TEST(LoadWorkspaceFile, MetadataInheritedWhole) {
  TempDir tmp;
  write(tmp.path() / "kelv.toml",
        "components = [\"plain\", \"own\"]\n[metadata]\nauthor = \"ws\"\nlicenses = \"MIT\"\n");
  write(tmp.path() / "plain/component.toml", component_named("plain"));
  // This component sets an author but no licenses. Having any metadata of its own shuts out the
  // workspace's, so `licenses` must stay unset.
  write(tmp.path() / "own/component.toml", component_named("own", "[metadata]\nauthor = \"me\"\n"));
  auto ws = load_workspace_file(tmp.path());
  ASSERT_TRUE(ws) << ws.error().display();
  config::Metadata workspace_metadata;
  workspace_metadata.author = "ws";
  workspace_metadata.licenses = "MIT";
  // The workspace keeps its own metadata on the result besides passing it on.
  EXPECT_EQ(ws->metadata, workspace_metadata);
  ASSERT_EQ(ws->components.size(), 2u);
  // `own` is listed second but sorts before `plain`, so the indexes here follow the sorted order.
  EXPECT_EQ(ws->components[0].label, "own");
  config::Metadata own;
  own.author = "me";
  EXPECT_EQ(ws->components[0].component.metadata, own);  // no licenses merged in
  EXPECT_EQ(ws->components[1].component.metadata, workspace_metadata);
}

TEST(LoadWorkspaceFile, ComponentFailures) {
  TempDir tmp;
  struct Case {
    std::string workspace;
    // Creates the files a case needs. It runs inside the loop, after the workspace file is
    // written.
    std::function<void()> setup;
    KelvConfigErrorCode code;
    std::string display_start;
  };
  // The setup lambdas capture this by reference, so it has to be declared before the cases and
  // outlive them.
  const fs::path root = tmp.path();
  // The first two entries exist on disk, as a file and as an empty folder, so they pass the check
  // for missing components and fail one step later, at the search for `component.toml`. The error
  // then names that single component.
  const Case cases[] = {
      {"components = [\"file\"]\n", [&] { write(root / "file", "not a folder"); },
       KelvConfigErrorCode::FailedToLocateComponentToml, "Could not find a component.toml for workspace component file."},
      {"components = [\"empty\"]\n", [&] { fs::create_directories(root / "empty"); },
       KelvConfigErrorCode::FailedToLocateComponentToml, "Could not find a component.toml for workspace component empty."},
      {"components = [\"bad\", \"good\"]\n",
       [&] {
         // `name` must be a string. The valid component next to it does not help: one broken
         // manifest fails the whole load.
         write(root / "bad/component.toml", "name = 1\n");
         write(root / "good/component.toml", component_named("good"));
       },
       KelvConfigErrorCode::KelvComponentTomlError, "We can't parse the component.toml. Reason: TOML parse error"},
      {"components = [\"dir\"]\n", [&] { fs::create_directories(root / "dir/component.toml"); },
       KelvConfigErrorCode::IoError, std::make_error_code(std::errc::is_a_directory).message()},
      {"name = \"x\"\n", [] {}, KelvConfigErrorCode::TomlDeserializeError,
       "TOML parse error at line 1, column 1\n  |\n1 | name = \"x\"\n  | ^\nmissing field `components`\n"},
  };
  // Files from earlier cases stay in the root. They do not interfere, because each new `kelv.toml`
  // lists only its own entries.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    write(root / "kelv.toml", c.workspace);
    c.setup();
    auto r = load_workspace_file(root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    // Compares the start alone, since the case with the numeric name leaves out the position and
    // excerpt that follow.
    EXPECT_TRUE(r.error().display().starts_with(c.display_start)) << r.error().display();
  }
  // As with the other manifests, a folder named like the file is found and then fails at the read.
  fs::create_directories(root / "folder/kelv.toml");
  EXPECT_EQ(load_workspace_file(root / "folder").error().code(), KelvConfigErrorCode::IoError);
}

TEST(ReadRawComponent, ChecksAfterReading) {
  auto ok = read_raw_component(config::reader::parse_toml(kComponent).value());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->build.at("dev").build, "make");
  // Both `version` and `build` are missing, but only the first is reported: reading stops at the
  // first missing field.
  auto missing = read_raw_component(config::reader::parse_toml("name = \"a\"\n").value());
  ASSERT_FALSE(missing);
  // The message is bare here; the position and excerpt seen in the file tests are not part of it.
  EXPECT_EQ(missing.error().message(), "missing field `version`");
  // Unlike missing fields, failed length checks are collected, so both 1025-character values
  // appear in one message.
  std::string long_text(1025, 'x');
  auto checked = read_raw_component(
      config::reader::parse_toml("name = \"" + long_text + "\"\nversion = \"" + long_text + "\"\n[build]\n").value());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "Field `name` exceeds max length of 1024\n Field `version` exceeds max length of 1024");
}

}  // namespace
}  // namespace kelv::deploy
