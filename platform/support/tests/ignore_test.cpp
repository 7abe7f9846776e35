/*
 * Checks rules in gitignore format, first on parsed text alone and then in a walk over a real
 * tree. The first test asks for the verdict on a path and a folder flag without touching files;
 * the second shows how rules from a parent, the root and a subfolder combine.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/ignore.h"

namespace {

namespace fs = std::filesystem;
using support::ignore::IgnoreRules;
using support::ignore::Match;

TEST(IgnoreRules, GitignoreFormat) {
  // The later "!keep.log" wins over "*.log". The unescaped blank after "trail" is dropped, while
  // the escaped one after "sp" belongs to the name.
  auto rules = IgnoreRules::parse(
      "# comment\n\n*.log\n!keep.log\nbuild/\n/top.txt\ndocs/*.md\n**/cache\nout/**\n\\#hash\ntrail \nsp\\ \n[ab].c\n");
  struct Case {
    const char* path;
    bool dir;
    Match expected;
  } cases[] = {
      {"a.log", false, Match::Ignore},          {"deep/x/a.log", false, Match::Ignore},
      {"keep.log", false, Match::Include},      {"build", true, Match::Ignore},
      {"build", false, Match::None},            {"sub/build", true, Match::Ignore},
      {"top.txt", false, Match::Ignore},        {"sub/top.txt", false, Match::None},
      {"docs/a.md", false, Match::Ignore},      {"docs/sub/a.md", false, Match::None},
      {"x/y/cache", true, Match::Ignore},       {"cache", false, Match::Ignore},
      {"out/a/b", false, Match::Ignore},        {"out", true, Match::None},
      {"#hash", false, Match::Ignore},          {"trail", false, Match::Ignore},
      {"sp ", false, Match::Ignore},            {"a.c", false, Match::Ignore},
      {"c.c", false, Match::None},              {"# comment", false, Match::None},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.match(c.path, c.dir), c.expected) << c.path;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(IgnoreWalk, AppliesIgnoreFilesOfEveryFolderAndOfTheParents) {
  char pattern[] = "/tmp/ignore-walk-XXXXXX";
  fs::path base = ::mkdtemp(pattern);
  fs::path root = base / "tpl";
  // Lies above the folder being walked and still hides from-parent.txt within it.
  write(base / ".kelvignore", "from-parent.txt\n");
  write(root / ".kelvignore", ".git\n*.tmp\n");
  write(root / ".gitignore", "a.txt\n");  // not applied
  write(root / "a.txt", "");
  write(root / "x.tmp", "");
  write(root / "from-parent.txt", "");
  write(root / ".git" / "config", "");
  // The deeper file brings back keep.tmp, which the root's "*.tmp" would hide.
  write(root / "src" / ".ignore", "local.txt\n!keep.tmp\n");
  write(root / "src" / "local.txt", "");
  write(root / "src" / "keep.tmp", "");
  write(root / "src" / "b.txt", "");
  fs::create_directories(root / "empty");
  // Expected as a single link entry: the walk must not enter it and list the files of "src" twice.
  fs::create_symlink(root / "src", root / "link");
  // .gitignore is not among these names, so a.txt stays and .gitignore is listed like other files.
  auto entries = support::ignore::walk(root, {.ignore_file_names = {".ignore", ".kelvignore"}});
  ASSERT_TRUE(entries) << entries.error().display();
  std::vector<std::string> seen;
  for (const auto& e : *entries) seen.push_back(e.relative + (e.is_dir ? "/" : "") + (e.is_symlink ? "@" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{".gitignore", ".kelvignore", "a.txt", "empty/", "link@", "src/",
                                            "src/.ignore", "src/b.txt", "src/keep.tmp"}));
  auto missing = support::ignore::walk(base / "nope", {});
  EXPECT_FALSE(missing);
  fs::remove_all(base);
}

}  // namespace
