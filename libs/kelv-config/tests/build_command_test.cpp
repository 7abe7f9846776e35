/*
 * Pins how a build text becomes commands: placeholders are replaced from the environment first,
 * then the result is split at `&&` and into words by shell-like quoting rules. The steps are
 * tested together and apart, and commands looked up by id are split but not substituted.
 */
#include "kelv-config/build_command.h"

#include <gtest/gtest.h>

#include "kelv-config/component.h"
#include "test_util.h"

namespace kelv::config {
namespace {

using testing::ScopedEnv;
using Commands = std::vector<CommandWords>;

TEST(BuildCommand, SubstitutesAndSplits) {
  ScopedEnv profile("PROFILE", "--release");
  BuildCommand cmd{"make build %%PROFILE%% && cp a b", std::nullopt, std::nullopt};
  EXPECT_EQ(cmd.commands().value(), (Commands{{"make", "build", "--release"}, {"cp", "a", "b"}}));
}

TEST(BuildCommand, Substitution) {
  // Backslashes in the value must come out as forward slashes; left alone, the splitter would take
  // them for escapes.
  ScopedEnv out("OUT_DIR", "C:\\out\\dir");
  EXPECT_EQ(substitute_build_variables("cp x %%OUT_DIR%%/y").value(), "cp x C:/out/dir/y");
  EXPECT_EQ(substitute_build_variables("%%OUT_DIR%% %%OUT_DIR%%").value(), "C:/out/dir C:/out/dir");
  // A hyphen cannot be part of a variable name, so the text passes through unchanged instead of
  // failing as a missing value.
  EXPECT_EQ(substitute_build_variables("%%A-B%%").value(), "%%A-B%%");
  ScopedEnv unset("KELV_TEST_UNSET", std::nullopt);
  auto missing = substitute_build_variables("a %%KELV_TEST_UNSET%% %%KELV_TEST_UNSET%%");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Missing enviroment value for KELV_TEST_UNSET");
  // The two bytes encode one accented letter, so names are not limited to ASCII.
  ScopedEnv unicode("V\xC3\xA9", "ok");
  EXPECT_EQ(substitute_build_variables("%%V\xC3\xA9%%").value(), "ok");
  // Substitution runs before splitting, so a space inside a value separates words: `a b` arrives
  // as two arguments.
  ScopedEnv spaced("SPACED", "a b");
  BuildCommand cmd{"echo %%SPACED%%", std::nullopt, std::nullopt};
  EXPECT_EQ(cmd.commands().value(), (Commands{{"echo", "a", "b"}}));
}

TEST(BuildCommand, Splitting) {
  struct Case {
    std::string text;
    Commands commands;
  };
  // Empty pieces are kept: `a && && b` gives three commands, the middle one without words. `&&&`
  // splits at its first two characters and leaves `&` as a word. A `#` opens a comment only at the
  // start of a word, and inside double quotes the backslash before `$` goes while the one before
  // `q` stays.
  const Case cases[] = {
      {"", {{}}},
      {"a && && b", {{"a"}, {}, {"b"}}},
      {"&&&", {{}, {"&"}}},
      {"echo \"x y\" z", {{"echo", "x y", "z"}}},
      {"ls # comment", {{"ls"}}},
      {"a#b", {{"a#b"}}},
      {"run \\", {{"run", "\\"}}},
      {"'' \"\"", {{"", ""}}},
      {"a\\ b 'c d'e", {{"a b", "c de"}}},
      {"\"a\\$b\\qc\"", {{"a$b\\qc"}}},
      {"x \\\ny", {{"x", "y"}}},
      {"   ", {{}}},
  };
  for (const auto& c : cases) {
    auto r = split_build_commands(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.commands) << c.text;
  }
}

TEST(BuildCommand, UnclosedQuoteIsAnError) {
  // In the first text the `&&` lies inside the open quote, and in the last only the second command
  // is faulty; both must fail as a whole.
  for (const char* text : {"echo 'a && b'", "echo \"abc", "a && b 'c"}) {
    auto r = split_build_commands(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code(), KelvConfigErrorCode::UnkownCommand);
    EXPECT_NE(r.error().display().find("unclosed quote"), std::string::npos);
  }
  EXPECT_FALSE(split_words("'a"));
  // The final backslash has nothing to escape, and the double quote is still open.
  EXPECT_FALSE(split_words("\"a\\"));
}

TEST(BuildCommand, NamedCommands) {
  std::map<std::string, std::string> commands{{"test", "cargo test %%X%% && echo done"}};
  // `%%X%%` survives as a plain word, although the same text in a build command would be replaced.
  EXPECT_EQ(named_command(commands, "test").value(), (Commands{{"cargo", "test", "%%X%%"}, {"echo", "done"}}));
  auto missing = named_command(commands, "lint");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Unknown command: Unknown command id \"lint\"");
}

}  // namespace
}  // namespace kelv::config
