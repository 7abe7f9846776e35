/*
 * Expands glob patterns against a real folder tree and checks escaping and the refusal of
 * malformed patterns. The fixture builds the same tree, links included, for each test that uses
 * it, and matches() makes the results relative to its root so that the tables can spell them out.
 * The pattern test at the end needs no tree, as it looks only at errors and at check().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "support/glob.h"

namespace {

namespace fs = std::filesystem;
using support::glob::escape;
using support::glob::expand;
using support::glob::GlobErrorCode;

class Glob : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel out of each other's folders.
    root_ = fs::temp_directory_path() /
            ("glob_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The folders named "a[1]" and "star*" hold pattern characters, and "a1" is what the unescaped
    // "a[1]" matches instead.
    for (const char* f : {"p/target/release/m.wasm", "p/target/debug/deps/m.wasm", "p/target/debug/m.txt",
                          "p/out/m.wasm", "p/a/b/m.wasm", "p/x.wasm", "p/.hidden/m.wasm", "p/a[1]/m.wasm",
                          "p/a1/m.wasm", "p/star*/m.wasm", "ext/deep/m.wasm", "ext/m.wasm"}) {
      fs::create_directories((root_ / f).parent_path());
      std::ofstream(root_ / f) << "x";
    }
    // A loop back to the project and a link out of it: `**` must take neither.
    fs::create_directory_symlink(root_ / "p", root_ / "p/target/loop");
    // "ext" lies beside "p", so its files can be reached from "p" only through this link.
    fs::create_directory_symlink(root_ / "ext", root_ / "p/target/outside");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The matches of `pattern` (written relative to the test folder) as paths relative to it.
  std::vector<std::string> matches(const std::string& pattern) {
    // The root is escaped so that special characters in the temporary path stay plain text, while
    // the pattern keeps its meaning.
    auto found = expand(escape(root_.native()) + "/" + pattern);
    EXPECT_TRUE(found) << pattern << ": " << found.error().display();
    std::vector<std::string> out;
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // above and the function leaves here.
    if (!found) return out;
    for (const auto& p : *found) out.push_back(p.lexically_relative(root_).native());
    return out;
  }

  fs::path root_;
};

TEST_F(Glob, MatchesInPathOrderWithoutFollowingLinksForDoubleStar) {
  struct Case {
    std::string pattern;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"p/target/**/m.wasm", {"p/target/debug/deps/m.wasm", "p/target/release/m.wasm"}},
      {"p/**/m.wasm",
       {"p/.hidden/m.wasm", "p/a/b/m.wasm", "p/a1/m.wasm", "p/a[1]/m.wasm", "p/out/m.wasm", "p/star*/m.wasm",
        "p/target/debug/deps/m.wasm", "p/target/release/m.wasm"}},
      // `**` matches no folder too.
      {"p/out/**/m.wasm", {"p/out/m.wasm"}},
      {"p/**/x.wasm", {"p/x.wasm"}},
      // `*` stays within one component; a single `*` may pass a link.
      {"p/*.wasm", {"p/x.wasm"}},
      {"p/*/*/m.wasm", {"p/a/b/m.wasm", "p/target/outside/m.wasm", "p/target/release/m.wasm"}},
      {"p/target/*/m.*", {"p/target/debug/m.txt", "p/target/outside/m.wasm", "p/target/release/m.wasm"}},
      // Sets, `?` and escapes.
      {"p/a?/m.wasm", {"p/a1/m.wasm"}},
      {"p/a[1]/m.wasm", {"p/a1/m.wasm"}},
      {"p/a\\[1\\]/m.wasm", {"p/a[1]/m.wasm"}},
      {"p/[!a]*/m.wasm", {"p/.hidden/m.wasm", "p/out/m.wasm", "p/star*/m.wasm"}},
      {"p/star\\*/m.wasm", {"p/star*/m.wasm"}},
      // Nothing there.
      {"p/output/**/m.wasm", {}},
      {"nowhere/*/m.wasm", {}},
      // Several `**` never repeat a path.
      {"p/**/**/b/m.wasm", {"p/a/b/m.wasm"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.pattern), c.expected) << c.pattern;
  }
}

TEST_F(Glob, EscapedNamesMatchOnlyThemselves) {
  // Each of the brackets, the star, the question mark and the backslash gains one backslash;
  // letters and digits stay as they are.
  EXPECT_EQ(escape("a[1]*?\\b"), "a\\[1\\]\\*\\?\\\\b");
  for (const char* folder : {"a[1]", "star*", "a1"}) {
    EXPECT_EQ(matches("p/" + escape(folder) + "/" + escape("m") + ".wasm"),
              std::vector<std::string>{std::string("p/") + folder + "/m.wasm"})
        << folder;
  }
  // A link loop reached by `**` from inside the project is not walked.
  EXPECT_EQ(matches("p/target/**/x.wasm"), std::vector<std::string>{});
}

TEST(GlobPattern, RefusesPatternsThatCannotBeFormed) {
  struct Case {
    const char* pattern;
    const char* fault;
  };
  // In "a/[!]" the bracket right after "[!" is a member of the set, not its end, so the set is
  // still open.
  const Case cases[] = {
      {"", "the pattern is empty"},
      {"a/b**/c", "`**` must be a whole path component"},
      {"a/***/c", "`**` must be a whole path component"},
      {"a/[bc/d", "a `[` is not closed"},
      {"a/[!]", "a `[` is not closed"},
      {"a/x\\", "a backslash ends a component"},
  };
  for (const auto& c : cases) {
    auto r = expand(c.pattern);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error().code(), GlobErrorCode::InvalidPattern);
    EXPECT_EQ(r.error().display(), std::string("Invalid file pattern \"") + c.pattern + "\": " + c.fault);
  }
  // For the same reason "[]]" is a complete set that holds only "]".
  EXPECT_TRUE(support::glob::check("a/[]]/**/b"));
}

}  // namespace
