#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "support/ascii.h"
#include "support/atomic_file.h"
#include "support/debug_text.h"
#include "support/error.h"
#include "support/sha256.h"
#include "support/term.h"

namespace {

enum class DemoCode { IoError, Broken };
std::string_view debug_name(DemoCode c) { return c == DemoCode::IoError ? "IoError" : "Broken"; }
using DemoError = support::Error<DemoCode>;

TEST(Error, DebugDisplayAndCauseChain) {
  DemoError inner(DemoCode::IoError, "No such file");
  DemoError outer(DemoCode::Broken, "Failed to read package", inner);
  EXPECT_EQ(outer.debug(), "Broken");
  EXPECT_EQ(outer.display(), "Failed to read package");
  EXPECT_EQ(outer.full_display(), "Failed to read package: No such file");
  ASSERT_EQ(outer.cause_chain().size(), 1u);
  EXPECT_EQ(outer.cause_ptr()->debug, "IoError");
}

// A wrapper that keeps only the wrapped error's sentence passes the wrapped error's own chain on.
TEST(Error, TakesAnExistingChainAsItsCause) {
  DemoError io(DemoCode::IoError, "No such file");
  DemoError inner(DemoCode::Broken, "Failed to read package", io);
  DemoError forwarded(DemoCode::Broken, inner.display(), inner.cause_ptr());
  EXPECT_EQ(forwarded.cause_ptr(), inner.cause_ptr());  // the same links, not copies
  EXPECT_EQ(forwarded.full_display(), "Failed to read package: No such file");

  DemoError none(DemoCode::Broken, "Failed", std::shared_ptr<const support::Cause>());
  EXPECT_EQ(none.cause_ptr(), nullptr);
  EXPECT_EQ(none.full_display(), "Failed");
}

// A cause that the sentence above it already quotes is told once; others are told as they come.
TEST(Error, FullDisplayTellsACauseTheSentenceAboveQuotesOnce) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string want;
  };
  const Case cases[] = {
      {{"Failed to connect to database: `locked`", "locked"}, "Failed to connect to database: `locked`"},
      {{"Start failed", "Failed to connect to database: `locked`", "locked"},
       "Start failed: Failed to connect to database: `locked`"},
      {{"Start failed", "No such file", "No such file"}, "Start failed: No such file"},
      {{"Failed to read package", "No such file", "disk error"}, "Failed to read package: No such file: disk error"},
      {{"a", ""}, "a: "},
  };
  for (const auto& c : cases) {
    std::optional<DemoError> e;
    for (auto it = c.chain.rbegin(); it != c.chain.rend(); ++it) {
      if (!e) e.emplace(DemoCode::IoError, *it);
      else e.emplace(DemoError(DemoCode::Broken, *it, *e));
    }
    EXPECT_EQ(e->full_display(), c.want);
  }
}

TEST(DebugText, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(support::debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(support::escape_debug("a\"b\\c\n\t\r"), "a\\\"b\\\\c\\n\\t\\r");
  EXPECT_EQ(support::escape_debug(std::string("\x01\x7f\x1b", 3)), "\\u{1}\\u{7f}\\u{1b}");
  EXPECT_EQ(support::escape_debug("d\xc3\xa9j\xc3\xa0"), "d\xc3\xa9j\xc3\xa0");  // UTF-8 passes through
}

TEST(DebugText, OptionalValuesShowAsSomeOrNone) {
  EXPECT_EQ(support::debug_optional(std::optional<std::string>("a\"b"), support::debug_quoted), "Some(\"a\\\"b\")");
  EXPECT_EQ(support::debug_optional(std::optional<std::string>(), support::debug_quoted), "None");
  EXPECT_EQ(support::debug_optional(std::optional<int>(7), [](int v) { return std::to_string(v); }), "Some(7)");
}

TEST(Ascii, LowerAndTrimTouchOnlyAsciiLettersAndSpace) {
  EXPECT_EQ(support::ascii::lower("Content-TYPE \xC3\x89t\xC3\xA9"), "content-type \xC3\x89t\xC3\xA9");
  EXPECT_TRUE(support::ascii::equals_lower("LocalHost", "localhost"));
  EXPECT_TRUE(support::ascii::equals_lower("", ""));
  EXPECT_FALSE(support::ascii::equals_lower("localhos", "localhost"));
  EXPECT_FALSE(support::ascii::equals_lower("localhost.", "localhost"));
  EXPECT_FALSE(support::ascii::equals_lower("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));  // only A-Z fold
  struct Case {
    std::string_view text, trimmed, blanks_trimmed;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", "\n\v\f\r"},
      {"\t a b \r\n", "a b", "a b \r\n"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::ascii::trim(c.text), c.trimmed) << support::debug_quoted(c.text);
    EXPECT_EQ(support::ascii::trim_blanks(c.text), c.blanks_trimmed) << support::debug_quoted(c.text);
  }
}

TEST(Sha256, WholeAndPieceByPieceAgree) {
  EXPECT_EQ(support::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(support::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  support::Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex(), support::sha256_hex("abc"));
}

TEST(DebugText, MaskCredentialsHidesOnlyPasswords) {
  struct Case { std::string_view in, want; };
  const Case cases[] = {
      {"https://u:secret@host:8080/p", "https://u:********@host:8080/p"},
      {"http://user@h", "http://user@h"},
      {"http://h/p?x=a:b@c", "http://h/p?x=a:b@c"},  // '@' after the authority is not credentials
      {"u:p@pd1:2379,u:q@pd2:2379", "u:********@pd1:2379,u:********@pd2:2379"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(support::mask_credentials(c.in), c.want) << c.in;
}

TEST(Term, PaintFollowsTheSwitch) {
  using namespace support::term;
  set_styling(false);
  EXPECT_EQ(paint("x", bold(Color::Green)), "x");
  set_styling(true);
  EXPECT_EQ(paint("x", bold(Color::Green)), "\x1b[1;32mx\x1b[0m");
  EXPECT_EQ(paint("x", kItalic), "\x1b[3mx\x1b[0m");
  EXPECT_EQ(paint("x", Style{}), "x");
  set_styling(false);
}

TEST(Term, EnvironmentRule) {
  using support::term::styling_allowed;
  struct Case { bool out, err; const char *force, *clicolor, *no_color; bool want; };
  const Case cases[] = {
      {true, true, nullptr, nullptr, nullptr, true},
      {true, false, nullptr, nullptr, nullptr, false},
      {false, true, "1", nullptr, nullptr, false},
      {true, true, nullptr, "0", nullptr, false},
      {true, true, "1", "0", nullptr, true},
      {true, true, "0", "0", nullptr, false},
      {true, true, nullptr, nullptr, "1", false},
      {true, true, nullptr, nullptr, "0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(styling_allowed(c.out, c.err, c.force, c.clicolor, c.no_color), c.want)
        << c.out << c.err << (c.force ? c.force : "-") << (c.clicolor ? c.clicolor : "-")
        << (c.no_color ? c.no_color : "-");
  }
}

TEST(AtomicFile, ReplacesAndLeavesNoTemporary) {
  auto dir = std::filesystem::temp_directory_path() / ("kelv-atomic-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "a.txt";
  ASSERT_FALSE(support::write_file_atomic(file, std::string_view("one")));
  ASSERT_FALSE(support::write_file_atomic(file, std::string_view("two")));
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "two");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A folder that does not exist is an error and creates nothing.
  EXPECT_TRUE(support::write_file_atomic(dir / "missing" / "b", std::string_view("x")));
  std::filesystem::remove_all(dir);
}

}  // namespace

#include "support/utf8.h"

namespace {

TEST(Utf8, StrictDecodingAndRoundTrip) {
  using namespace support::utf8;
  struct Case { std::string_view bytes; bool ok; };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xC3\xA9", true},                 // é
      {"\xE2\x9F\xA8", true},             // ⟨
      {"\xF0\x9F\x98\x80", true},         // emoji
      {"\xC0\xAF", false},                // overlong '/'
      {"\xE0\x80\xAF", false},            // overlong
      {"\xED\xA0\x80", false},            // surrogate
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xC3", false},                    // truncated
      {"\x80", false},                    // lone continuation
      {"\xF8\x88\x80\x80\x80", false},    // five-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.bytes), c.ok) << testing::PrintToString(std::string(c.bytes));
  for (char32_t cp : {U'\0', U'A', U'\u00e9', U'\u27e8', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s = encode(cp);
    std::size_t pos = 0;
    auto back = next(s, pos);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cp);
    EXPECT_EQ(pos, s.size());
  }
  std::size_t pos = 0;
  EXPECT_FALSE(next("\xC3", pos));
  EXPECT_EQ(pos, 0u);
}


// The status line's bytes: cleared before each log write, drawn again after it, cut to the width,
// coloured only when styled, and nothing at all when not on a terminal.
TEST(Term, StatusLineDrawsUnderLogLines) {
  using support::term::StatusLine;
  std::string screen;
  StatusLine line([&](std::string_view b) { screen += b; }, /*enabled=*/true, /*styled=*/false, /*columns=*/12);
  line.set("[1/13] CheckRegions");
  EXPECT_EQ(screen, "\r\x1b[2K[1/13] Chec");  // 11 columns: the last one stays free
  screen.clear();
  line.set("[1/13] CheckRegions");  // unchanged: nothing redrawn
  EXPECT_EQ(screen, "");
  line.write_above([&] { screen += "INFO record\n"; });
  EXPECT_EQ(screen, "\r\x1b[2KINFO record\n\r\x1b[2K[1/13] Chec");
  screen.clear();
  line.set("a\nb");  // a line break would break the one-line drawing
  EXPECT_EQ(screen, "\r\x1b[2Ka b");
  screen.clear();
  line.finish();
  EXPECT_EQ(screen, "\r\x1b[2K");
  EXPECT_EQ(line.text(), "");
  screen.clear();
  line.write_above([&] { screen += "after\n"; });  // nothing left to clear or draw
  EXPECT_EQ(screen, "after\n");

  std::string coloured;
  StatusLine styled([&](std::string_view b) { coloured += b; }, true, true, 0);
  styled.set("x");
  EXPECT_EQ(coloured, "\r\x1b[2K\x1b[36mx\x1b[0m");

  std::string none;
  StatusLine off([&](std::string_view b) { none += b; }, /*enabled=*/false, true, 40);
  off.set("progress");
  off.write_above([&] { none += "log\n"; });
  off.finish();
  EXPECT_EQ(none, "log\n");
  EXPECT_FALSE(off.enabled());
}

TEST(Term, CutToColumnsKeepsWholeCharacters) {
  using support::term::cut_to_columns;
  EXPECT_EQ(cut_to_columns("abcdef", 3), "abc");
  EXPECT_EQ(cut_to_columns("d\xc3\xa9j\xc3\xa0", 2), "d\xc3\xa9");
  EXPECT_EQ(cut_to_columns("ab", 5), "ab");
  EXPECT_EQ(cut_to_columns("ab", 0), "ab");
}

}  // namespace
