/*
 * Checks how the per-user folders are derived from environment variables, how a file is looked up
 * in the current or a given folder, and which glob patterns compile and match. The user folders
 * hang off one home, taken from KELV_CUSTOM_USER_HOME, then HOME, then the account database, while
 * KELV_HOME is a separate root without a fallback. Environment and current folder belong to the
 * whole process, so the tests change them through scoped objects and keep their files in temporary
 * folders.
 */
#include "kelv-config/dirs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_util.h"

namespace kelv::config {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(UserDirs, CustomHomeWins) {
  ScopedEnv custom("KELV_CUSTOM_USER_HOME", "/tmp/x");
  // HOME gets a different valid path, so a lookup that preferred it would fail the checks below.
  ScopedEnv home("HOME", "/home/other");
  EXPECT_EQ(user_home_dir().value(), fs::path("/tmp/x"));
  EXPECT_EQ(mounts_dir().value(), fs::path("/tmp/x/.kelv/mounts"));
  EXPECT_EQ(db_dir().value(), fs::path("/tmp/x/.kelv/db"));
  EXPECT_EQ(registry_dir().value(), fs::path("/tmp/x/.kelv/registry"));
  EXPECT_EQ(templates_dir().value(), fs::path("/tmp/x/.kelv/templates"));
  EXPECT_EQ(cache_dir().value(), fs::path("/tmp/x/.kelv/cache"));
}

TEST(UserDirs, EmptyOrNonUtf8CustomHomeFallsBackToHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv custom("KELV_CUSTOM_USER_HOME", "");
    EXPECT_EQ(user_home_dir().value(), fs::path("/home/someone"));
  }
  {
    // The bytes 0xFF and 0xFE never occur in UTF-8, so the whole value is passed over rather than
    // repaired.
    ScopedEnv custom("KELV_CUSTOM_USER_HOME", std::string("/tmp/\xff\xfe"));
    EXPECT_EQ(user_home_dir().value(), fs::path("/home/someone"));
  }
}

TEST(UserDirs, NoHomeVariableUsesPasswordDatabase) {
  ScopedEnv custom("KELV_CUSTOM_USER_HOME", std::nullopt);
  // Empty rather than unset: an empty HOME must count as absent too, or the result would be an
  // empty path.
  ScopedEnv home("HOME", "");
  auto dir = user_home_dir();
  // The account database of the test machine normally has a home for the current user.
  if (dir) {
    EXPECT_FALSE(dir->empty());
  } else {
    EXPECT_EQ(dir.error().display(), "Unable to find the home directory");
  }
}

// The child cannot report through gtest expectations, so its exit code carries the verdict: 0 when
// all conditions hold, 1 when one does not, 2 when the user switch failed.
TEST(UserDirs, NoHomeAnywhereIsUnableToFind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to switch to a user without an account entry";
  // The threadsafe style runs the test binary again for the child instead of carrying on from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child: no home variables and a user id that the account database does not know.
  EXPECT_EXIT(
      {
        unsetenv("KELV_CUSTOM_USER_HOME");
        unsetenv("HOME");
        if (setuid(54321) != 0) _exit(2);
        auto home = user_home_dir();
        auto cache = cache_dir();
        bool ok = !home && home.error().code() == KelvConfigErrorCode::UnableToFind &&
                  home.error().display() == "Unable to find the home directory" && !cache;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UserDirs, KelvHome) {
  {
    ScopedEnv kelv_home("KELV_HOME", std::nullopt);
    auto dir = kelv_home_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().code(), KelvConfigErrorCode::MissingEnv);
    EXPECT_EQ(dir.error().display(), "Missing KELV_HOME env");
    EXPECT_FALSE(kelv_home_templates_dir());
  }
  {
    // Set but empty is a value, not a missing variable; joining it with the folder name leaves the
    // relative path `templates`.
    ScopedEnv kelv_home("KELV_HOME", "");
    EXPECT_EQ(kelv_home_dir().value(), fs::path(""));
    EXPECT_EQ(kelv_home_templates_dir().value(), fs::path("templates"));
  }
  {
    ScopedEnv kelv_home("KELV_HOME", "/opt/kelv");
    EXPECT_EQ(kelv_home_templates_dir().value(), fs::path("/opt/kelv/templates"));
  }
}

TEST(UserDirs, CreateUserDirs) {
  TempDir tmp;
  ScopedEnv custom("KELV_CUSTOM_USER_HOME", tmp.path().string());
  ASSERT_TRUE(create_user_dirs());
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".kelv/templates"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".kelv/cache"));
  EXPECT_FALSE(fs::exists(tmp.path() / ".kelv/db"));
  ASSERT_TRUE(create_user_dirs());  // again: nothing changes, no error

  TempDir other;
  // A regular file occupies the name `.kelv`, so no folder can be made below it. The temporary
  // stream closes at the end of the statement.
  std::ofstream(other.path() / ".kelv") << "not a folder";
  ScopedEnv custom2("KELV_CUSTOM_USER_HOME", other.path().string());
  auto made = create_user_dirs();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), KelvConfigErrorCode::IoError);
}

TEST(FindInCurrentDir, Lookups) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  EXPECT_EQ(find_in_current_dir("component.toml").value(), std::nullopt);

  fs::create_directory(tmp.path() / "component.toml");
  auto found = find_in_current_dir("component.toml").value();
  ASSERT_TRUE(found);
  // Compared with current_path(), not tmp.path(): the two can be spelled differently when the
  // temporary location is reached through a link.
  EXPECT_EQ(*found, fs::current_path() / "component.toml");

  // The link exists but its target does not; the lookup follows links, so this counts as absent.
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "application.toml");
  EXPECT_EQ(find_in_current_dir("application.toml").value(), std::nullopt);
}

// Lookups test existence only: a folder name is never read as a pattern, so brackets, braces
// and stars in it neither hide the file nor fail the lookup.
TEST(FindInCurrentDir, PatternCharactersInFolderName) {
  TempDir tmp;
  for (const char* name : {"api[v2]", "app[", "a{b", "st*r", "back\\slash"}) {
    SCOPED_TRACE(name);
    fs::path odd = tmp.path() / name;
    fs::create_directory(odd);
    ScopedCwd cwd(odd);
    EXPECT_EQ(find_in_current_dir("component.toml").value(), std::nullopt);
    std::ofstream(odd / "component.toml") << "";
    auto found = find_in_current_dir("component.toml").value();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, fs::current_path() / "component.toml");
  }
}

TEST(FindInFolder, CandidateKeptAsGiven) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  fs::create_directories("proj/sub");
  std::ofstream("proj/kelv.toml") << "";
  EXPECT_EQ(find_in_folder("proj", "kelv.toml").value(), fs::path("proj/kelv.toml"));
  // The search does not climb: `proj` holds the file, yet asking for it in `proj/sub` finds
  // nothing.
  EXPECT_EQ(find_in_folder("proj/sub", "kelv.toml").value(), std::nullopt);
  // A folder path running through a file is "not there", not an error.
  EXPECT_EQ(find_in_folder("proj/kelv.toml", "component.toml").value(), std::nullopt);
  // A loop of links fails the query with something other than "not found".
  fs::create_symlink("loop", "proj/loop");
  auto looped = find_in_folder("proj/loop", "kelv.toml");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().code(), KelvConfigErrorCode::IoError);
}

TEST(Glob, MatchingRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"/a/*", "/a/b/c", true},  // a star crosses "/"
      {"/a/?", "/a/b", true},       {"/a/?", "/a/bc", false},
      {"/a/[bc]", "/a/c", true},    {"/a/[!bc]", "/a/c", false},
      {"/a/{x,y}z", "/a/yz", true}, {"/a/{x,y}z", "/a/wz", false},
      {"/a/\\*", "/a/*", true},     {"/a/\\*", "/a/b", false},
      {"/a/[a-c]x", "/a/bx", true}, {"*.toml", "component.toml", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  // Refused at compile time: an unclosed class, an unclosed brace, a trailing backslash with
  // nothing to escape, and braces nested in braces even though they balance.
  for (const char* bad : {"/a[", "/a{b", "/a\\", "/a/{b,{c}}"}) {
    auto g = Glob::compile(bad);
    ASSERT_FALSE(g) << bad;
    EXPECT_EQ(g.error().code(), KelvConfigErrorCode::GlobError);
  }
}

}  // namespace
}  // namespace kelv::config
