#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "support/process.h"
#include "support/shell_words.h"

namespace {

namespace fs = std::filesystem;
using namespace support::shell;

PlaceholderLookup lookup_from(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The `sh -c` texts of every command of `text`.
std::vector<std::string> sh_texts(std::string_view text, const PlaceholderLookup& lookup) {
  auto commands = split_command_line(text, lookup);
  EXPECT_TRUE(commands) << text << ": " << commands.error().display();
  std::vector<std::string> out;
  if (!commands) return out;
  for (const auto& c : *commands) out.push_back(sh_command_text(c));
  return out;
}

TEST(ShellWords, SplitsAndQuotesWhatTheShellMustTakeLiterally) {
  auto lookup = lookup_from({{"OUT", "/tmp/o u t"},
                             {"EVIL", "x; touch pwned"},
                             {"Q", "it's"},
                             {"AMP", "a && b"},
                             {"EMPTY", ""},
                             {"ÄÖ", "umlaut"}});
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Bare words keep their shell meaning.
      {"cargo build --release", {"cargo build --release"}},
      {"make > log 2>&1 | tee x", {"make > log 2>&1 | tee x"}},
      {"ls *.wasm $HOME/x ~", {"ls *.wasm $HOME/x ~"}},
      {"  a\t b\n c  ", {"a b c"}},
      // Quoted stretches and escapes are literal, also when only part of a word.
      {"cc -o \"a b.wasm\" x.c", {"cc -o 'a b.wasm' x.c"}},
      {"echo '$HOME' \"$HOME\"", {"echo '$HOME' '$HOME'"}},
      {"cp --out=\"my dir\"/f .", {"cp '--out=my dir/f' ."}},
      {"echo a\\ b \\>", {"echo 'a b' '>'"}},
      {"echo \"a\\\"b\" \"c\\d\"", {"echo 'a\"b' 'c\\d'"}},
      {"echo \"it's\"", {"echo 'it'\\''s'"}},
      {"echo '' \"\"", {"echo '' ''"}},
      // Placeholders: replaced after the split, the value stays one literal word.
      {"build %%OUT%%/m.wasm", {"build '/tmp/o u t/m.wasm'"}},
      {"echo %%EVIL%%", {"echo 'x; touch pwned'"}},
      {"echo pre%%Q%%post", {"echo 'preit'\\''spost'"}},
      {"echo \"%%OUT%%\" '%%OUT%%'", {"echo '/tmp/o u t' '/tmp/o u t'"}},
      {"echo %%AMP%%", {"echo 'a && b'"}},
      {"echo %%EMPTY%% x", {"echo '' x"}},
      {"echo %%ÄÖ%%", {"echo 'umlaut'"}},
      // Not placeholders: ordinary text.
      {"echo 100%% %%a-b%% %%%%", {"echo 100%% %%a-b%% %%%%"}},
      // Bare "&&" separates commands; quoted "&&" does not.
      {"a && b&&c", {"a", "b", "c"}},
      {"echo 'x && y' && z", {"echo 'x && y'", "z"}},
      {"&& a &&", {"", "a", ""}},
      // Comments only at the start of a word; line continuations join.
      {"echo a#b # comment && still comment\nnext", {"echo a#b next"}},
      {"echo a\\\nb", {"echo ab"}},
      {"echo x\\", {"echo x\\"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sh_texts(c.text, lookup), c.expected) << c.text;
  }
}

TEST(ShellWords, MarksOnlyQuotedOrInsertedWordsLiteral) {
  auto commands = split_command_line("a 'b' c\"d\" %%V%% e\\f", lookup_from({{"V", "v"}}));
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_EQ((*commands)[0], (Command{{"a", false}, {"b", true}, {"cd", true}, {"v", true}, {"ef", true}}));
}

TEST(ShellWords, WithoutLookupPlaceholdersAreText) {
  auto commands = split_command_line("echo %%V%%");
  ASSERT_TRUE(commands);
  EXPECT_EQ(sh_command_text((*commands)[0]), "echo %%V%%");
}

TEST(ShellWords, Errors) {
  struct Case {
    const char* text;
    ShellWordsErrorCode code;
    const char* display;
  };
  const Case cases[] = {
      {"echo 'open", ShellWordsErrorCode::UnclosedQuote, "Unclosed quote in \"echo 'open\""},
      {"a && echo \"open", ShellWordsErrorCode::UnclosedQuote, "Unclosed quote in \"a && echo \"open\""},
      {"echo %%NOPE%%", ShellWordsErrorCode::MissingValue, "Missing value for NOPE"},
      {"echo '%%NOPE%%'", ShellWordsErrorCode::MissingValue, "Missing value for NOPE"},
  };
  for (const auto& c : cases) {
    auto r = split_command_line(c.text, lookup_from({}));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code(), c.code) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
}

TEST(ShellWords, ShQuote) {
  EXPECT_EQ(sh_quote(""), "''");
  EXPECT_EQ(sh_quote("a b"), "'a b'");
  EXPECT_EQ(sh_quote("'"), "''\\'''");
  EXPECT_EQ(sh_quote("$(x) `y` \\ \n"), "'$(x) `y` \\ \n'");
}

class ShellWordsThroughSh : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("shell_words_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs every command of `text` through `sh -c` in the test folder; the exit code of the last.
  int run(std::string_view text, const PlaceholderLookup& lookup) {
    auto commands = split_command_line(text, lookup);
    EXPECT_TRUE(commands) << text;
    int code = -1;
    for (const auto& c : *commands) {
      support::process::SpawnOptions opts;
      opts.program = "sh";
      opts.args = {"-c", sh_command_text(c)};
      opts.cwd = dir_;
      auto status = support::process::run(opts);
      EXPECT_TRUE(status);
      code = status->code().value_or(-1);
    }
    return code;
  }

  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(ShellWordsThroughSh, PlaceholderValuesNeverBecomeShellSyntax) {
  auto lookup = lookup_from({{"V", "x; touch pwned"},
                             {"S", "$(touch pwned2)"},
                             {"B", "`touch pwned3`"},
                             {"G", "*"},
                             {"N", "a b.txt"}});
  EXPECT_EQ(run("echo %%V%% > out1 && echo \"%%S%%\" %%B%% > out2 && echo %%G%% > out3", lookup), 0);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned3"));
  EXPECT_EQ(read("out1"), "x; touch pwned\n");
  EXPECT_EQ(read("out2"), "$(touch pwned2) `touch pwned3`\n");
  EXPECT_EQ(read("out3"), "*\n");  // not globbed
  // A file name with a blank stays one argument.
  EXPECT_EQ(run("touch %%N%%", lookup), 0);
  EXPECT_TRUE(fs::exists(dir_ / "a b.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(ShellWordsThroughSh, BareShellSyntaxKeepsWorking) {
  auto lookup = lookup_from({});
  EXPECT_EQ(run("echo hi | tr a-z A-Z > up && ls nothing-here 2>&1 > /dev/null | wc -l > errs", lookup), 0);
  EXPECT_EQ(read("up"), "HI\n");
  EXPECT_EQ(read("errs").find('1') != std::string::npos, true);
  EXPECT_EQ(run("touch a.wasm b.wasm && ls *.wasm > list && X=5 && echo $X > var", lookup), 0);
  EXPECT_EQ(read("list"), "a.wasm\nb.wasm\n");
  EXPECT_EQ(run("exit 3", lookup), 3);
}

}  // namespace

namespace {

TEST(ShellWords, OtherPlaceholderStyles) {
  const support::shell::PlaceholderStyle braces{.open = "{{", .close = "}}", .extra_name_chars = "-."};
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "app-name") return std::string("My App; ls");
    return std::nullopt;
  };
  auto split = support::shell::split_command_line("echo {{app-name}} {{ spaced }} %%app-name%%", lookup, braces);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 1u);
  EXPECT_EQ(support::shell::sh_command_text((*split)[0]), "echo 'My App; ls' {{ spaced }} %%app-name%%");
}

}  // namespace
