#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/prompt.h"

namespace {

namespace prompt = support::prompt;

// A prompt fed from a text, its questions collected.
struct Script {
  explicit Script(const std::string& answers) : text(answers) {
    in = fmemopen(text.data(), text.size(), "r");
    out = open_memstream(&buf, &len);
  }
  ~Script() {
    std::fclose(in);
    std::fclose(out);
    std::free(buf);
  }
  prompt::Terminal term() { return {.in = in, .out = out, .check_tty = false}; }
  std::string written() {
    std::fflush(out);
    return std::string(buf, len);
  }
  std::string text;
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  char* buf = nullptr;
  std::size_t len = 0;
};

TEST(Prompt, ConfirmReadsYesNoAndAsksAgainOnOtherText) {
  struct Case {
    std::string input;
    std::optional<bool> fallback;
    std::optional<bool> answer;  // none: the prompt fails
  } cases[] = {
      {"y\n", {}, true},       {"YES\n", {}, true},   {"n\n", {}, false}, {" No \n", {}, false},
      {"maybe\ny\n", {}, true}, {"\n", true, true},    {"\n", false, false}, {"\nn\n", {}, false},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Script s(c.input);
    auto r = prompt::confirm("Delete?", c.fallback, s.term());
    if (c.answer) {
      ASSERT_TRUE(r) << c.input << r.error().display();
      EXPECT_EQ(*r, *c.answer) << c.input;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), prompt::PromptErrorCode::Interrupted);
    }
  }
  Script s("maybe\ny\n");
  ASSERT_TRUE(prompt::confirm("Delete?", {}, s.term()));
  EXPECT_EQ(s.written(), "? Delete? (y/n) Please answer y or n.\n? Delete? (y/n) ");
}

TEST(Prompt, SelectTakesANumberOrAChoicesText) {
  std::vector<std::string> choices = {"No", "Yes"};
  struct Case {
    std::string input;
    std::size_t index;
  } cases[] = {{"1\n", 0}, {"2\n", 1}, {"yes\n", 1}, {"No\n", 0}, {"3\n0\nx\n2\n", 1}};
  for (const auto& c : cases) {
    Script s(c.input);
    auto r = prompt::select("Sure?", choices, s.term());
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(*r, c.index) << c.input;
  }
  Script s("2\n");
  ASSERT_TRUE(prompt::select("Sure?", choices, s.term()));
  EXPECT_EQ(s.written(), "? Sure?\n  1) No\n  2) Yes\n> ");
}

TEST(Prompt, RefusesStreamsThatAreNotTerminals) {
  Script s("y\n");
  prompt::Terminal t = s.term();
  t.check_tty = true;
  auto c = prompt::confirm("Delete?", {}, t);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code(), prompt::PromptErrorCode::NotATerminal);
  EXPECT_EQ(c.error().display(), "IO error: not a terminal");
  EXPECT_FALSE(prompt::select("Sure?", {"No", "Yes"}, t));
  EXPECT_FALSE(prompt::input("Name?", {}, t));
  EXPECT_EQ(s.written(), "") << "nothing is asked without a terminal";
}

TEST(Prompt, InputTakesALineOrTheDefault) {
  Script a("my-app\n");
  EXPECT_EQ(*prompt::input("Name?", {}, a.term()), "my-app");
  Script b("\n");
  EXPECT_EQ(*prompt::input("Name?", "app", b.term()), "app");
  EXPECT_EQ(b.written(), "? Name? (app) ");
}

}  // namespace
