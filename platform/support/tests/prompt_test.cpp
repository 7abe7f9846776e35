#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>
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

namespace {

TEST(Prompt, TypedQuestionsDefaultsChecksAndChoices) {
  {
    Script s("\n-\n99999999999999999999\n42\n");
    auto r = prompt::ask_typed<std::int64_t>("Port", std::nullopt, "", false, prompt::read_i64, {}, s.term());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
    EXPECT_NE(s.written().find("invalid digit found in string"), std::string::npos);
    EXPECT_NE(s.written().find("number too large to fit in target type"), std::string::npos);
  }
  {
    Script s("\n");
    auto r = prompt::ask_typed<std::int64_t>("Port", 8080, "8080", false, prompt::read_i64, {}, s.term());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 8080);
  }
  {
    // an allowed empty answer still goes through the reader
    Script s("\ntrue\n");
    auto r = prompt::ask_typed<bool>("Ok", std::nullopt, "", true, prompt::read_bool, {}, s.term());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_NE(s.written().find("provided string was not `true` or `false`"), std::string::npos);
  }
  {
    Script s("\napi\n/api\n");
    prompt::TextQuestion q{.question = "Path", .default_value = "api", .validate = [](std::string_view a) {
                             return a.starts_with("/") ? std::nullopt : std::optional<std::string>("needs /");
                           }};
    auto r = prompt::ask_text(q, {}, s.term());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "/api");
    EXPECT_NE(s.written().find("needs /"), std::string::npos);
  }
  {
    std::vector<std::string> items = {"GET", "POST", "PATCH"};
    Script s("\n");
    EXPECT_EQ(prompt::choose("Method", items, 0, {}, s.term()).value(), 0u);
    Script t("\nx\npatch\n");
    EXPECT_EQ(prompt::choose("Method", items, std::nullopt, {}, t.term()).value(), 2u);
    Script u("2\n");
    EXPECT_EQ(prompt::choose("Method", items, std::nullopt, {}, u.term()).value(), 1u);
    Script e("1\n");
    auto empty = prompt::choose("Method", std::vector<std::string>{}, 0, {}, e.term());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code(), prompt::PromptErrorCode::EmptyChoices);
  }
  struct FloatCase {
    const char* text;
    bool ok;
  } floats[] = {{"1.5", true}, {"-2", true}, {".5", true}, {"1e3", true}, {"+1.", true}, {"INF", true},
                {"nan", true}, {"", false},  {"1e", false}, {"1.2.3", false}, {"abc", false}, {" 1", false}};
  for (const auto& f : floats) EXPECT_EQ(prompt::read_f64(f.text).has_value(), f.ok) << f.text;
  EXPECT_EQ(prompt::read_f64("").error().display(), "cannot parse float from empty string");
  EXPECT_EQ(prompt::read_i64("-9223372036854775809").error().display(), "number too small to fit in target type");
  EXPECT_EQ(prompt::read_i64("").error().display(), "cannot parse integer from empty string");
  EXPECT_EQ(prompt::read_bool("yes").error().code(), prompt::PromptErrorCode::Unreadable);
}

}  // namespace
