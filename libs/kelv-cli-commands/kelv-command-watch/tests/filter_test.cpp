// Which changed paths count for which component, on a real tree; the ignore matcher against git.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "kelv-command-watch/discovery.h"
#include "kelv-command-watch/filter.h"
#include "support/testing/tools.h"
#include "test_util.h"

namespace {

using namespace kelv::watch;
using namespace watch_test;

// Whole path components must match, so "component/a.rs" is not below "comp" although its text
// begins with it. A folder counts as below itself.
TEST(WatchFilter, PrefixByPathComponents) {
  struct Case {
    std::string path, folder;
    bool below;
  };
  // Trailing slashes and a "." in the middle make no difference, but a relative path is never
  // below an absolute folder, even when the names agree.
  for (const auto& c : std::vector<Case>{{"comp/src/a.rs", "comp", true},
                                         {"component/a.rs", "comp", false},
                                         {"comp2/a.rs", "comp", false},
                                         {"comp", "comp", true},
                                         {"./src/a.c", "./", true},
                                         {"/ws/comp/a", "/ws/comp/", true},
                                         {"ws/comp/a", "/ws/comp", false},
                                         {"/ws/./comp/a", "/ws/comp", true}}) {
    EXPECT_EQ(path_starts_with(c.path, c.folder), c.below) << c.path << " in " << c.folder;
  }
}

// Runs real discovery on the tree and then asks every target about every path, so one change may
// count for several components. Most files in comp also count for root, whose folder contains
// comp.
TEST(WatchFilter, ChangesOnARealTree) {
  TempDir dir;
  const fs::path ws = dir.path / "ws";
  // This order fixes the indexes used below: comp is 0, comp2 is 1, inner is 2, and the
  // workspace's own component, root, comes last as 3.
  write_file(ws / "kelv.toml", "components = [\"comp\", \"comp2\", \"nested/inner\"]\n");
  write_file(ws / "component.toml", component_toml("root"));
  // Written by hand because the case of the component's own output needs a wasm_path, which
  // component_toml() does not set.
  write_file(ws / "comp/component.toml",
             "name = \"comp\"\nversion = \"1\"\n[build.dev]\nbuild = 'make'\nwasm_path = 'dist/app.bin'\n");
  write_file(ws / "comp2/component.toml", component_toml("comp2"));
  write_file(ws / "nested/inner/component.toml", component_toml("inner"));
  // The two files disagree on keep.log on purpose: this one re-includes it and .gitignore ignores
  // it, so the result shows which is asked first.
  write_file(ws / "comp/.kelvignore", "build/\n!keep.log\n");
  write_file(ws / "comp/.gitignore", "*.log\n!important.log\nkeep.log\n");
  for (const char* f : {"comp/src/main.c", "comp/src/.env.swp", "comp/.git/index", "comp/build/out.txt",
                        "comp/keep.log", "comp/x.log", "comp/important.log", "comp/target/m.wasm", "comp/dist/app.bin",
                        "comp2/a.c", "nested/inner/b.c"})
    write_file(ws / f, "x");
  fs::create_symlink(ws / "comp/nowhere", ws / "comp/dangling.c");

  std::ostringstream out;
  auto found = find_watch_targets(WatchOptions{.path = ws}, out);
  ASSERT_TRUE(found);
  const auto& targets = found->second;
  // Must stop the test on failure, since targets[3] is read below.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].ignores.size(), 2u) << ".kelvignore and .gitignore of comp";
  EXPECT_TRUE(targets[3].ignores.empty());

  struct Case {
    const char* path;
    const char* counts_for;  // target names, in list order
  };
  const std::vector<Case> cases = {
      {"comp/src/main.c", "comp,root"},
      {"comp/src/.env.swp", ""},           // hidden
      {"comp/.git/index", "comp,root"},    // only the final name is looked at
      {"comp/.gitignore", ""},             // the ignore files never count
      {"comp/build/out.txt", "root"},      // .kelvignore folder rule
      {"comp/keep.log", "comp,root"},      // .kelvignore re-includes, .gitignore is not asked
      {"comp/x.log", "root"},              // .gitignore
      {"comp/important.log", "comp,root"}, // .gitignore negation on a later line
      {"comp/target/m.wasm", ""},          // build outputs never retrigger
      {"comp/dist/app.bin", "root"},       // comp's own wasm_path
      {"comp/src", ""},                    // a folder
      {"comp/gone.c", ""},                 // deleted
      {"comp/dangling.c", ""},             // a link to nothing
      {"comp/component.toml", "comp,root"},
      {"comp2/a.c", "comp2,root"},         // no leak into comp
      {"nested/inner/b.c", "inner,root"},
      {"elsewhere.c", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    // One row is resolved beside ws instead of inside it, which puts it outside root's folder too.
    // The std::string makes this a comparison of text and not of pointers.
    fs::path path = c.path == std::string("elsewhere.c") ? dir.path / c.path : ws / c.path;
    for (const auto& t : targets) {
      if (!counts_for(t, path)) continue;
      if (!got.empty()) got += ',';
      got += t.name;
    }
    EXPECT_EQ(got, c.counts_for) << c.path;
  }

  // The hidden rule wins over a re-including line.
  WatchTarget hidden_target = targets[3];
  // Replaces the rules on a copy, leaving targets as it was. The single line "!.env" would
  // re-include the file if the ignore rules had the last word.
  hidden_target.ignores = {{ws, support::ignore::IgnoreRules::parse("!.env\n")}};
  write_file(ws / ".env", "x");
  EXPECT_TRUE(is_ignored_path(hidden_target, ws / ".env"));
}

// The matcher agrees with git on the lines of one .gitignore.
TEST(WatchFilter, MatcherAgreesWithGitCheckIgnore) {
  // git supplies the expected answers, so without it there is nothing to compare with.
  if (std::system("git --version >/dev/null 2>&1") != 0) KELV_MISSING_TOOL("git");
  struct Case {
    std::string lines;
    std::vector<std::string> paths;
  };
  // Rows list no expected result, only lines and paths to try. Order matters in two of them: with
  // "*.c" before "!keep.c" the last matching line re-includes keep.c, and with the lines swapped
  // it is ignored again.
  const std::vector<Case> cases = {
      {"*.log\n", {"a.log", "dir/a.log", "a.txt", "log"}},
      {"/root.txt\n", {"root.txt", "sub/root.txt"}},
      {"build/\n", {"build/x", "src/build/x", "builder/x"}},
      {"doc/*.txt\n", {"doc/a.txt", "doc/sub/a.txt", "other/doc/a.txt"}},
      {"**/tmp\n", {"tmp", "a/b/tmp", "a/tmpx"}},
      {"a/**/z\n", {"a/z", "a/b/c/z", "b/a/z"}},
      {"a/**\n", {"a/x", "a/x/y", "ab/x"}},
      {"*.c\n!keep.c\n", {"keep.c", "other.c", "sub/keep.c"}},
      {"!keep.c\n*.c\n", {"keep.c"}},
      {"[ab].txt\n[!x]y.md\n", {"a.txt", "c.txt", "zy.md", "xy.md"}},
      {"?.md\n", {"x.md", "xy.md"}},
      {"\\#hash\n# comment\n\n\\!bang\n", {"#hash", "!bang", "# comment"}},
      {"trail   \n", {"trail"}},
      {"sub/\n", {"sub"}},
      {"*.o\n!*.o\n", {"a.o"}},
  };
  TempDir dir;
  const fs::path repo = dir.path / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
  write_file(repo / "component.toml", component_toml("c"));
  for (const auto& c : cases) {
    write_file(repo / ".gitignore", c.lines);
    // A new target for each row, so that rules loaded from the previous .gitignore do not carry
    // over.
    WatchTarget t{.name = "c", .manifest_path = repo / "component.toml"};
    ASSERT_TRUE(load_ignore_files(t));
    for (const auto& rel : c.paths) {
      write_file(repo / rel, "x");
      // The quotes keep the shell from treating the "#" and the space in a name such as "#
      // comment" as its own syntax, and "--" ends git's options.
      std::string cmd = "cd '" + repo.string() + "' && git check-ignore --no-index -q -- '" + rel + "'";
      int status = std::system(cmd.c_str());
      // std::system returns a wait status, which has to be decoded before the exit code can be
      // read. git check-ignore exits with 0 for an ignored path and 1 for one that is not.
      bool git_ignores = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      EXPECT_EQ(is_ignored_path(t, repo / rel), git_ignores) << c.lines << " with " << rel;
      fs::remove(repo / rel);
    }
  }
}

}  // namespace
