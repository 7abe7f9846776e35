/*
 * Checks how manifest files are located: directly in a given folder, in the current folder, or by
 * climbing through the parents. The tests tell three outcomes apart: a path, an empty optional
 * when the file does not exist, and an error when the existence query itself fails. Returned paths
 * keep the form of the folder they were built from, so relative input gives relative output.
 * Several tests change the working directory, and relative paths in them depend on that.
 */
#include "kelv-command-deploy/lookup.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace kelv::deploy {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;
using testing::write;

TEST(Lookup, FileInFolderKeepsTheFolderAsGiven) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  // This path is relative, so it has to come after the change of working directory.
  write("proj/component.toml", "");
  EXPECT_EQ(find_file_in_folder("proj", "component.toml").value(), fs::path("proj/component.toml"));
  // Paths compare element by element, so a doubled slash equals a single one here, while the
  // leading `./` does count.
  EXPECT_EQ(find_file_in_folder("./proj/", "component.toml").value(), fs::path("./proj//component.toml"));
  EXPECT_EQ(find_file_in_folder(tmp.path() / "proj", "component.toml").value(),
            fs::path(tmp.path().string() + "/proj/component.toml"));
  // A missing file, or a missing folder as below, is a successful lookup with an empty optional,
  // not an error.
  EXPECT_EQ(find_file_in_folder("proj", "application.toml").value(), std::nullopt);
  EXPECT_EQ(find_file_in_folder("proj", "Component.toml").value(), std::nullopt);  // case matters
  EXPECT_EQ(find_file_in_folder("nowhere", "component.toml").value(), std::nullopt);
}

// Folder names are never patterns: brackets, braces, stars and backslashes are plain characters.
TEST(Lookup, PatternCharactersInFolderNamesAreFound) {
  TempDir tmp;
  // `app[` and `x{y` lack their closing character and would be malformed as patterns; `a*b` and
  // `q?` would be valid ones that also match other names.
  for (const char* name : {"api[v2]", "app[", "x{y", "a*b", "q?", "back\\slash"}) {
    SCOPED_TRACE(name);
    write(tmp.path() / name / "component.toml", "");
    auto found = find_file_in_folder(tmp.path() / name, "component.toml");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value_or(""), tmp.path() / name / "component.toml");
    // Now the odd name is part of the working directory and no longer of the argument, which
    // covers lookups that start from there.
    ScopedCwd cwd(tmp.path() / name);
    EXPECT_TRUE(find_component_toml(std::nullopt).value());
    EXPECT_TRUE(find_component_toml(fs::path(".")).value());
  }
}

TEST(Lookup, ComponentTomlOnlyInTheFolderItself) {
  TempDir tmp;
  write(tmp.path() / "component.toml", "");
  fs::create_directories(tmp.path() / "sub");
  ScopedCwd cwd(tmp.path() / "sub");
  // The file one level up must not be picked up; the climb is reserved for the workspace file.
  EXPECT_EQ(find_component_toml(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(find_component_toml(fs::path("..")).value(), fs::path("../component.toml"));
}

TEST(Lookup, WorkspaceTomlUpward) {
  TempDir tmp;
  write(tmp.path() / "ws/kelv.toml", "");
  fs::create_directories(tmp.path() / "ws/a/b/c");
  {
    ScopedCwd cwd(tmp.path() / "ws/a/b/c");
    // Three parents up from `c` is `ws`. The expectation starts from `current_path`, which may
    // spell the temporary folder differently when that is reached through a link.
    EXPECT_EQ(find_workspace_toml(std::nullopt).value(), fs::current_path().parent_path().parent_path().parent_path() / "kelv.toml");
    // Given a folder, only that folder is searched.
    EXPECT_EQ(find_workspace_toml(fs::path(".")).value(), std::nullopt);
    EXPECT_EQ(find_workspace_toml(fs::path("../../..")).value(), fs::path("../../../kelv.toml"));
  }
  // The trailing slash gives the start path an empty last element, which must not disturb the
  // climb.
  EXPECT_EQ(find_workspace_toml_upward(tmp.path() / "ws/a/b/c/").value(), tmp.path() / "ws/kelv.toml");
  // Nothing below the start is searched.
  write(tmp.path() / "other/deeper/kelv.toml", "");
  // The climb goes on above the temporary folder, so a `kelv.toml` of the host machine may turn
  // up. Any result outside the temporary folder is accepted.
  auto from_other = find_workspace_toml_upward(tmp.path() / "other").value();
  EXPECT_TRUE(!from_other || !from_other->string().starts_with(tmp.path().string()));
  // A folder named kelv.toml exists, so it is found (reading it fails later).
  fs::create_directories(tmp.path() / "odd/kelv.toml");
  fs::create_directories(tmp.path() / "odd/x");
  EXPECT_EQ(find_workspace_toml_upward(tmp.path() / "odd/x").value(), tmp.path() / "odd/kelv.toml");
}

// A loop of links fails the existence query with something other than "not found".
TEST(Lookup, FailedExistenceQueryIsAnIoError) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "ws/in");
  // The link points to itself, so resolving it fails with a link-loop error.
  fs::create_symlink("loop", tmp.path() / "ws/loop");
  // Resolving this file passes through the loop. The climb finds nothing in `in`, then fails at
  // `ws` and has to stop there with the error instead of moving on to the next parent.
  fs::create_symlink("loop/x", tmp.path() / "ws/kelv.toml");
  auto upward = find_workspace_toml_upward(tmp.path() / "ws/in");
  ASSERT_FALSE(upward);
  EXPECT_EQ(upward.error().code(), config::KelvConfigErrorCode::IoError);
  auto direct = find_file_in_folder(tmp.path() / "ws/loop", "component.toml");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code(), config::KelvConfigErrorCode::IoError);
}

}  // namespace
}  // namespace kelv::deploy
