/*
 * Checks the line parser, the line splitter and the path normaliser, mostly as tables of input and
 * expected result. Each table case for parse_dotenv starts with its own map, so no case depends on
 * another, and fake_env stands in for the process environment so that the machine's variables
 * cannot change a result. Where several lines are parsed in turn they share a map, which shows
 * values carrying over.
 */
#include <gtest/gtest.h>

#include "kelv-env/env.h"

namespace {

using kelv::env::DotenvEntry;
using kelv::env::EnvFileErrorCode;
using kelv::env::SubstitutionMap;

// A process environment that holds only what the test gives it.
kelv::env::EnvLookup fake_env(std::map<std::string, std::string> vars = {}) {
  // The variables move into the closure, so the lookup stays valid after this function returns.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ParseDotenv, BlankAndCommentLinesGiveNothing) {
  // The last case holds a no-break space and an ideographic space, which count as white space too.
  for (std::string_view line : {"", "   ", "\t", "   # note", "#x=1", "\u00a0\u3000"}) {
    SubstitutionMap map;
    auto r = kelv::env::parse_dotenv(line, map, fake_env());
    ASSERT_TRUE(r.has_value()) << line;
    EXPECT_FALSE(r->has_value()) << line;
    EXPECT_TRUE(map.empty());
  }
}

struct ValueCase {
  std::string_view line;
  std::string key;
  std::optional<std::string> value;
};

TEST(ParseDotenv, Values) {
  // `- X` gives an empty key, because the key ends at the first character that cannot belong to
  // it.
  const ValueCase cases[] = {
      {"KEY=abc", "KEY", "abc"},
      {"KEY=a#b", "KEY", "a#b"},
      {"KEY=a #b", "KEY", "a"},
      {"KEY=\"a b\"", "KEY", "a b"},
      {"KEY='a $B \\n'", "KEY", "a $B \\n"},
      {"KEY=\"a\\nb\"", "KEY", "a\nb"},
      {"KEY=a\\ b", "KEY", "a b"},
      {"KEY=a\"b c\"d", "KEY", "ab cd"},
      {"KEY=abc   ", "KEY", "abc"},
      {"   KEY = abc", "KEY", "abc"},
      {"a.b=1", "a.b", "1"},
      {"_x=1", "_x", "1"},
      {"KEY=", "KEY", ""},
      {"KEY= # note", "KEY", ""},
      {"KEY=abc\\", "KEY", "abc"},
      {"KEY=\"\\\\ \\' \\\" \\$\"", "KEY", "\\ ' \" $"},
      {"KEY=h\u00e9llo", "KEY", "h\u00e9llo"},
      {"-A", "A", std::nullopt},
      {"-A=x", "A", std::nullopt},
      {"-", "", std::nullopt},
      {"- X", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SubstitutionMap map;
    auto r = kelv::env::parse_dotenv(c.line, map, fake_env());
    ASSERT_TRUE(r.has_value()) << c.line << " -> " << r.error().display();
    ASSERT_TRUE(r->has_value()) << c.line;
    EXPECT_EQ(**r, (DotenvEntry{c.key, c.value})) << c.line;
    // Checked before `map[c.key]` below, which would insert a missing key and hide its absence.
    ASSERT_TRUE(map.contains(c.key)) << c.line;
    // An empty value is recorded as no value.
    if (c.value && !c.value->empty())
      EXPECT_EQ(map[c.key], c.value) << c.line;
    else
      EXPECT_EQ(map[c.key], std::nullopt) << c.line;
  }
}

struct ErrorCase {
  std::string_view line;
  std::string text;
  std::uint64_t position;
};

TEST(ParseDotenv, ErrorsCarryTextAndPosition) {
  // Key errors count bytes, value errors raised by a character count characters: in `é x` the
  // stray `x` is character 2 though it starts at byte 3. `"$A"` fails because the quote that ends
  // the bare name is copied as text, which leaves the string open.
  const ErrorCase cases[] = {
      {"KEY=a b", "a b", 2},
      {"KEY=\\t", "\\t", 1},
      {"KEY=\"abc", "\"abc", 3},
      {"KEY='abc", "'abc", 3},
      {"B=\"$A\"", "\"$A\"", 3},
      {"B=${A", "${A", 2},
      {"1A=2", "1A=2", 0},
      {"=x", "=x", 0},
      {"A-B=1", "A-B=1", 1},
      {"A.B C=1", "A.B C=1", 4},
      {"export A=1", "export A=1", 7},
      {"KEY", "KEY", 3},
      {"KEY   ", "KEY   ", 3},
      {"  \xef\xbb\xbfKEY=1", "  \xef\xbb\xbfKEY=1", 2},
      {"\xef\xbb\xbfKEY=1", "\xef\xbb\xbfKEY=1", 0},
      {"KEY=\u00e9 x", "\u00e9 x", 2},
  };
  for (const auto& c : cases) {
    // One entry is present beforehand, so both an added key and a changed value would show.
    SubstitutionMap map{{"A", std::string("x")}};
    auto r = kelv::env::parse_dotenv(c.line, map, fake_env());
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().code(), EnvFileErrorCode::LineParse);
    EXPECT_EQ(r.error().text(), c.text) << c.line;
    EXPECT_EQ(r.error().position(), c.position) << c.line;
    // A failed line leaves the map as it was.
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map["A"], std::optional<std::string>("x"));
  }
  SubstitutionMap map;
  auto r = kelv::env::parse_dotenv("KEY=a b", map, fake_env());
  EXPECT_EQ(r.error().display(), "LineParse(\"a b\", 2)");
  EXPECT_EQ(r.error().debug(), "LineParse");
}

TEST(ParseDotenv, SubstitutionFromEarlierLines) {
  // A bare name takes the longest run of letters and digits: `$Ay` looks up `Ay` and finds
  // nothing, `$MY_VAR` reads `MY` and copies `_VAR`. In `$A b` the blank ends the name and is
  // copied, so `b` still belongs to the value.
  const std::pair<std::string_view, std::string> cases[] = {
      {"B=$A/y", "x/y"}, {"B=${A}y", "xy"}, {"B=$Ay", ""},          {"B=pre$A", "prex"},
      {"B=$A$A", "xx"},  {"B=$A b", "x b"}, {"B=${A}", "x"},        {"B=\"${A}\"", "x"},
      {"B='$A'", "$A"},  {"B=\\$A", "$A"},  {"B=$MY_VAR", "m_VAR"}, {"B=${MY_VAR}", "full"},
      {"B=$", ""},       {"B=${}", ""},     {"B=$Z", ""},           {"B=${A B}", ""},
  };
  for (const auto& [line, expected] : cases) {
    SubstitutionMap map{{"A", std::string("x")}, {"MY", std::string("m")}, {"MY_VAR", std::string("full")}};
    auto r = kelv::env::parse_dotenv(line, map, fake_env());
    ASSERT_TRUE(r.has_value()) << line;
    EXPECT_EQ((*r)->value, std::optional<std::string>(expected)) << line;
  }
}

TEST(ParseDotenv, ProcessEnvironmentWinsAndMapCarriesAcrossLines) {
  SubstitutionMap map;
  auto env = fake_env({{"A", "env"}});
  // This records `A` as `file`, yet `$A` below gives `env`: the lookup comes before the map.
  ASSERT_TRUE(kelv::env::parse_dotenv("A=file", map, env).has_value());
  EXPECT_EQ((*kelv::env::parse_dotenv("B=$A", map, env))->value, std::optional<std::string>("env"));

  SubstitutionMap m2;
  auto none = fake_env();
  ASSERT_TRUE(kelv::env::parse_dotenv("K=", m2, none).has_value());
  EXPECT_EQ((*kelv::env::parse_dotenv("B=[$K]", m2, none))->value, std::optional<std::string>("[]"));
  // `K` gets a value first so that `-K` has something to replace.
  ASSERT_TRUE(kelv::env::parse_dotenv("K=v", m2, none).has_value());
  ASSERT_TRUE(kelv::env::parse_dotenv("-K", m2, none).has_value());
  EXPECT_EQ((*kelv::env::parse_dotenv("B=[$K]", m2, none))->value, std::optional<std::string>("[]"));
  EXPECT_EQ(m2["K"], std::nullopt);
}

TEST(SplitLines, TerminatorsAndFinalLine) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(kelv::env::split_lines(""), V{});
  EXPECT_EQ(kelv::env::split_lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(kelv::env::split_lines("a\r\nb\n"), (V{"a", "b"}));
  // A `\r` is dropped only before a `\n`, so the one ending the text stays.
  EXPECT_EQ(kelv::env::split_lines("a\n\nb\r"), (V{"a", "", "b\r"}));
}

TEST(NormalizePath, Table) {
  // In `../a/../..` the first `..` after `a` pops it, and the last finds `..` on top, which is
  // never popped, so both stay.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/../c", "a/c"},
      {"./a/./b/", "a/b"},
      {"a/../../b", "../b"},
      {"../../x", "../../x"},
      {"/../etc", "/etc"},
      {"a/..", "."},
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"/a/b/..", "/a"},
      {"./", "."},
      {"../a/../..", "../.."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kelv::env::normalize_path(in).string(), out) << in;
}

}  // namespace
