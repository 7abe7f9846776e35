/*
 * Checks the commands rendered as shell text instead of word lists. A substituted value must stay
 * inside one quoted word whatever it contains, while operators written in the build text itself,
 * such as pipes and redirections, keep their meaning. Failures for missing, undecodable or
 * unclosed input are covered too.
 */
#include "kelv-config/build_shell.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace kelv::config {
namespace {

using testing::ScopedEnv;
using Texts = std::vector<std::string>;

TEST(BuildShell, PlaceholdersStayOneLiteralWordAndBareSyntaxPasses) {
  // The semicolon would end the command if the value were pasted in unquoted; the space would
  // split the word.
  ScopedEnv evil("KELV_TEST_EVIL", "x; touch pwned");
  ScopedEnv out("KELV_TEST_OUT", "C:\\my out");
  struct Case {
    std::string text;
    Texts expected;
  };
  // In the third row the quotes close around the value and the `/m.wasm` glued to it, making one
  // argument. In the fourth, double quotes are rewritten as single ones and `2>&1` is not mistaken
  // for a separator.
  const Case cases[] = {
      {"cargo build --target wasm32-wasi --release", {"cargo build --target wasm32-wasi --release"}},
      {"echo %%KELV_TEST_EVIL%%", {"echo 'x; touch pwned'"}},
      {"cp m.wasm %%KELV_TEST_OUT%%/m.wasm", {"cp m.wasm 'C:/my out/m.wasm'"}},
      {"cc -o \"my file.wasm\" a.c > log 2>&1 && cat log | wc -l", {"cc -o 'my file.wasm' a.c > log 2>&1", "cat log | wc -l"}},
      // Commands without words are left out.
      {"a && && b # done", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto texts = build_shell_commands(BuildCommand{c.text, std::nullopt, std::nullopt});
    ASSERT_TRUE(texts) << c.text;
    EXPECT_EQ(*texts, c.expected) << c.text;
  }
}

TEST(BuildShell, Errors) {
  ScopedEnv unset("KELV_TEST_UNSET", std::nullopt);
  // The placeholder follows a letter directly, so it must be recognised inside a word as well.
  auto missing = build_shell_commands(BuildCommand{"echo a%%KELV_TEST_UNSET%%", std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Missing enviroment value for KELV_TEST_UNSET");
  // The byte 0xff is not valid UTF-8, so the value is refused instead of being copied into the
  // command.
  ScopedEnv bad("KELV_TEST_BAD_UTF8", std::string("\xff"));
  EXPECT_FALSE(build_shell_commands(BuildCommand{"echo %%KELV_TEST_BAD_UTF8%%", std::nullopt, std::nullopt}));
  auto open = build_shell_commands(BuildCommand{"echo 'open", std::nullopt, std::nullopt});
  ASSERT_FALSE(open);
  // The error has to quote the command that could not be split.
  EXPECT_NE(open.error().display().find("echo 'open"), std::string::npos) << open.error().display();
}

}  // namespace
}  // namespace kelv::config
