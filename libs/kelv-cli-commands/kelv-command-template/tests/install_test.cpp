/*
 * Runs install_template and uninstall_template against the folders of a Homes object and judges
 * them by what is on disk afterwards. Each test writes small template folders, a template being a
 * folder with a kelv_template.toml in it, then compares the display names that
 * find_installed_templates reports or checks which files exist. A refused call has to leave the
 * folder as it was besides returning its error. The git test builds a real repository with the git
 * program and then clones it by URL.
 */
#include <gtest/gtest.h>

#include "kelv-command-template/install.h"
#include "kelv-command-template/installed.h"
#include "support/process.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

// The names keep the order of discovery and are not sorted here, so comparing this list also pins
// the order of the walk.
std::vector<std::string> listed(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& t : find_installed_templates(folder)) out.push_back(t.display_name());
  return out;
}

TEST(Install, LocalFolderFileAndRefusals) {
  Homes homes;
  fs::create_directories(homes.installed());
  TempDir src;
  write_file(src.path() / "api" / "kelv_template.toml", "");
  write_file(src.path() / "api" / ".hidden", "h");
  // One source installed under two names: "pack" puts it in pack/api and lists it as "pack/api",
  // while under its own folder name it is listed as plain "api".
  ASSERT_TRUE(install_template("pack", std::nullopt, std::nullopt, (src.path() / "api").string()));
  ASSERT_TRUE(install_template("api", std::nullopt, std::nullopt, (src.path() / "api").string()));
  EXPECT_TRUE(fs::exists(homes.installed() / "pack" / "api" / ".hidden"));
  write_file(src.path() / "one" / "kelv_template.toml", "");
  // The path may also name the manifest itself. The template is then listed as "single", without
  // the source folder's name "one".
  ASSERT_TRUE(install_template("single", std::nullopt, std::nullopt, (src.path() / "one" / "kelv_template.toml").string()));
  EXPECT_EQ(listed(homes.installed()), (std::vector<std::string>{"api", "pack/api", "single"}));

  // A plain file takes up a name just as a folder does. Its content is read again at the end to
  // show that the refused install did not replace it.
  write_file(homes.installed() / "plain-file", "x");
  // The error is compared as a prefix of the message, so the tail of a message is free to differ.
  struct Case {
    std::string name;
    std::optional<std::string> url, branch, path;
    std::string error;
  } cases[] = {
      {"pack", std::nullopt, std::nullopt, src.path().string(), "pack is already installed"},
      {"plain-file", std::nullopt, std::nullopt, src.path().string(), "plain-file is already installed"},
      {"new", std::nullopt, std::nullopt, "/no/such/path", "/no/such/path does not point to a template"},
      {"bad-remote", "file:///nowhere", "bad..name", std::nullopt, "'bad..name' is not a valid remote name."},
      {"unreachable", "git://127.0.0.1:9/none", std::nullopt, std::nullopt, ""},
      {"..", std::nullopt, std::nullopt, src.path().string(), "The template name `..` is not a plain folder name"},
      {"a/b", std::nullopt, std::nullopt, src.path().string(), "The template name `a/b` is not a plain folder name"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so that a refusal which still copied a template would show up as a
    // changed list.
    auto before = listed(homes.installed());
    auto r = install_template(c.name, c.url, c.branch, c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    EXPECT_EQ(listed(homes.installed()), before);
    // The first two names existed before the call and ".." is the parent folder, which exists too,
    // so absence can be checked for the other names alone.
    if (c.name != "pack" && c.name != "plain-file" && c.name != "..") {
      EXPECT_FALSE(fs::exists(homes.installed() / c.name)) << c.name;
    }
  }
  EXPECT_EQ(read_file(homes.installed() / "plain-file"), "x");
}

TEST(Uninstall, ByDisplayNameByFolderAndNeverOutside) {
  Homes homes;
  write_file(homes.installed() / "web" / "kelv_template.toml", "");
  write_file(homes.installed() / "pack" / "api" / "kelv_template.toml", "");
  write_file(homes.installed() / "pack" / "cli" / "kelv_template.toml", "");
  // The display name here is repo/a, so "repo" by itself matches no template and has to be found
  // as an install folder.
  write_file(homes.installed() / "repo" / "a" / "kelv_template.toml", "");
  write_file(homes.installed() / "kelv_template.toml", "");  // a manifest right in the folder itself
  write_file(homes.home.path() / ".kelv" / "keep.txt", "x");

  // Joined to the install path, names such as "..", "." or "../.." would point at that folder
  // itself or above it. They must end as "not installed", with nothing printed and nothing
  // removed.
  for (const std::string bad : {"..", "", "/", "../..", "templates", "."}) {
    Capture out;
    auto r = uninstall_template(bad, out.file);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), TemplateErrorCode::TemplateIsNotInstalled) << bad;
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_TRUE(fs::exists(homes.home.path() / ".kelv" / "keep.txt"));
  EXPECT_TRUE(fs::exists(homes.installed() / "kelv_template.toml"));

  Capture out;
  // The request matches in any case, but the message prints the stored name: "WEB" is reported as
  // "web".
  ASSERT_TRUE(uninstall_template("WEB", out.file));
  ASSERT_TRUE(uninstall_template("Pack/Api", out.file));
  ASSERT_TRUE(uninstall_template("repo", out.file));  // no display name: the install folder
  EXPECT_EQ(out.text(), "Uninstalled template web!\nUninstalled template pack/api!\nUninstalled template repo!\n");
  EXPECT_FALSE(fs::exists(homes.installed() / "web"));
  EXPECT_FALSE(fs::exists(homes.installed() / "pack" / "api"));
  // Removing pack/api leaves its sibling in the same pack alone.
  EXPECT_TRUE(fs::exists(homes.installed() / "pack" / "cli"));
  EXPECT_FALSE(fs::exists(homes.installed() / "repo"));
  EXPECT_EQ(uninstall_template("web", out.file).error().display(), "No template matching web is installed");
}

// A git repository with templates at its root and in a sub-folder, cloned through a file URL.
TEST(Install, GitRepositoryThroughFileUrl) {
  Homes homes;
  TempDir repo;
  write_file(repo.path() / "kelv_template.toml", "");
  write_file(repo.path() / "extra" / "kelv_template.toml", "");
  // The identity is passed with -c so that the commit works on a machine without a git
  // configuration. The lambda returns nothing, as ASSERT_TRUE requires.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo.path().string(), "-c", "user.name=t", "-c", "user.email=t@t"});
    auto st = support::process::run({.program = "git", .args = args, .out = support::process::Stream::null(),
                                     .err = support::process::Stream::null()});
    ASSERT_TRUE(st && st->success());
  };
  // The branch name is fixed here because the check of the remote ref below spells it out.
  git({"init", "-q", "-b", "trunk"});
  git({"add", "."});
  git({"commit", "-q", "-m", "first commit"});
  const std::string url = "file://" + repo.path().string();
  auto r = install_template("web", url, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(listed(homes.installed()), (std::vector<std::string>{"web/extra", "web"}));
  // Without a third argument the remote is named "origin/main", so the branch trunk is stored one
  // level deeper, as origin/main/trunk.
  EXPECT_TRUE(fs::exists(homes.installed() / "web" / ".git" / "refs" / "remotes" / "origin" / "main" / "trunk"));
  // The repository has no branch "upstream", yet the install succeeds: the argument names the
  // remote, not a branch to check out.
  auto named = install_template("other", url, "upstream", std::nullopt);
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_TRUE(fs::exists(homes.installed() / "other" / "extra" / "kelv_template.toml"));
}

}  // namespace
}  // namespace kelv::tpl
