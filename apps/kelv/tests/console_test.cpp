/*
 * Pins, character by character, what the kelv console writes: log lines in the plain and verbose
 * layouts, error reports, and the level taken from KELV_LOG. In the layout tests, event() supplies
 * an event with a fixed time, ConsoleLogger::format turns it into pieces, and join glues these
 * together wherever piece boundaries don't matter. Error reports are tested alone and as the
 * message of an Error event, which is how the two formats meet. The set-up and styling tests
 * change state outside themselves, so the order of their calls matters.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "kelv/cli.h"
#include "kelv/console.h"
#include "support/term.h"

namespace {

using namespace kelv::cli;
using telemetry::Level;

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The message and fields come in as views, so the caller must keep them alive. Tests that build
// the message as a temporary string therefore format the event within the same expression.
telemetry::Event event(Level level, std::string_view target, std::string_view message,
                       std::span<const telemetry::Field> fields = {}, const char* file = nullptr, std::uint32_t line = 0) {
  // 2026-12-17T19:21:38Z
  auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1797535298)) + std::chrono::milliseconds(734);
  // The extra 734 ms must not show: the verbose layout is expected to print whole seconds,
  // 19:21:38Z.
  return telemetry::Event{level, target, message, fields, time, file, line};
}

const CommandFailure kLogFileFailure("Failed to open log file", {"EACCES: Permission denied"});

TEST(Console, LogLevelFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> value;
    Level level;
  } cases[] = {
      {std::nullopt, Level::Info}, {"Debug", Level::Debug}, {"TRACE", Level::Trace}, {"warn", Level::Warn},
      {"error", Level::Error},     {"info", Level::Info},   {"off", Level::Info},    {"x=debug", Level::Info},
      {"", Level::Info},           {" debug", Level::Info}, {"debug,x=trace", Level::Info},
  };
  // The whole value has to be a level name, in any letter case. "off", filter lists such as
  // "debug,x=trace", the empty string and " debug" with its leading space all fall back to Info,
  // so "off" does not silence the log.
  for (const auto& c : cases) EXPECT_EQ(log_level_from(c.value), c.level) << (c.value ? *c.value : "<unset>");
}

TEST(Console, PlainLayoutWithAndWithoutStyling) {
  auto e = event(Level::Info, "Kelv::Clear", "All cleared");
  // Compared as pieces, not joined: the header is one piece and the message with its newline
  // another.
  EXPECT_EQ(ConsoleLogger::format(e, false, false), (std::vector<std::string>{"INFO [ Kelv::Clear ] ", "All cleared\n"}));
  EXPECT_EQ(join(ConsoleLogger::format(e, false, true)),
            "\x1b[32mINFO\x1b[0m \x1b[38;2;105;105;105m[\x1b[0m Kelv::Clear\x1b[0m \x1b[38;2;105;105;105m]\x1b[0m "
            "All cleared\x1b[0m\n");
  telemetry::Field fields[] = {{"k", 1}};
  EXPECT_EQ(join(ConsoleLogger::format(event(Level::Warn, "t", "m", fields), false, false)), "WARN [ t ] m\n")
      << "the plain layout writes no fields";
  struct Case {
    Level level;
    std::string styled;
  } levels[] = {{Level::Error, "\x1b[1;31mERROR"}, {Level::Warn, "\x1b[33mWARN"}, {Level::Info, "\x1b[32mINFO"},
                {Level::Debug, "\x1b[34mDEBUG"},   {Level::Trace, "\x1b[36mTRACE"}};
  for (const auto& c : levels)
    EXPECT_TRUE(join(ConsoleLogger::format(event(c.level, "t", "m"), false, true)).starts_with(c.styled + "\x1b[0m "));
}

TEST(Console, VerboseLayout) {
  auto e = event(Level::Info, "Kelv::Clear", "All cleared", {}, "src/clear.cpp", 42);
  EXPECT_EQ(join(ConsoleLogger::format(e, true, false)),
            "[ 2026-12-17T19:21:38Z ] INFO [ Kelv::Clear ] [ src/clear.cpp:42 ] All cleared\n");
  EXPECT_EQ(join(ConsoleLogger::format(event(Level::Info, "t", "m"), true, false)),
            "[ 2026-12-17T19:21:38Z ] INFO [ t ] [ :0 ] m\n");
  // Fields come out sorted by name, and a repeated name keeps its last value: b=2, a=1, ab=x, b=3
  // becomes a, ab, b with b = 3. Nothing separates the entries, hence "1ab" and "xb" in the
  // expected text.
  telemetry::Field fields[] = {{"b", 2}, {"a", 1}, {"ab", "x"}, {"b", 3}};
  auto with_fields = ConsoleLogger::format(event(Level::Debug, "t", "m", fields), true, false);
  // Fields add a third piece between header and message; the size must hold before the pieces are
  // indexed.
  ASSERT_EQ(with_fields.size(), 3u);
  EXPECT_EQ(with_fields[1], "\n\t{ a = 1ab = xb = 3}\n");
  EXPECT_EQ(with_fields[2], "m\n");
  EXPECT_EQ(join(ConsoleLogger::format(event(Level::Info, "t", "m", fields, "f.cpp", 7), true, true)),
            "\x1b[38;2;105;105;105m[\x1b[0m 2026-12-17T19:21:38Z\x1b[0m \x1b[38;2;105;105;105m]\x1b[0m "
            "\x1b[32mINFO\x1b[0m \x1b[38;2;105;105;105m[\x1b[0m t\x1b[0m \x1b[38;2;105;105;105m]\x1b[0m "
            "\x1b[38;2;105;105;105m[\x1b[0m f.cpp\x1b[0m:7 \x1b[38;2;105;105;105m]\x1b[0m "
            "\n\t\x1b[38;2;105;105;105m{\x1b[0m \x1b[3ma\x1b[0m = \x1b[3m1\x1b[0m\x1b[3mab\x1b[0m = \x1b[3mx\x1b[0m"
            "\x1b[3mb\x1b[0m = \x1b[3m3\x1b[0m\x1b[38;2;105;105;105m}\x1b[0m\n"
            "m\x1b[0m\n");
}

// The worked example: a failure "Failed to open log file" caused by a permission error.
TEST(Console, WorkedExampleByteForByte) {
  // The report begins and ends with a newline of its own and the logger adds one more, so the
  // header line ends after "command: " and the whole text ends in a blank line.
  std::string plain_line =
      join(ConsoleLogger::format(event(Level::Error, "Kelv::Command", "Failure execution of command: " +
                                                                          print_error_report(kLogFileFailure, false, false)),
                                 false, false));
  EXPECT_EQ(plain_line,
            "ERROR [ Kelv::Command ] Failure execution of command: \n"
            "\tFailed to open log file\n"
            "\n"
            "For more details, run the command again with the --verbose flag.\n"
            "\n");
  std::string verbose_line =
      join(ConsoleLogger::format(event(Level::Error, "Kelv::Command", "Failure execution of command: " +
                                                                          print_error_report(kLogFileFailure, true, false),
                                       {}, "src/dispatch.cpp", 61),
                                 true, false));
  EXPECT_EQ(verbose_line,
            "[ 2026-12-17T19:21:38Z ] ERROR [ Kelv::Command ] [ src/dispatch.cpp:61 ] Failure execution of command: \n"
            "\tFailed to open log file\n"
            "\tCaused by:\n"
            "\t\t0: EACCES: Permission denied\n"
            "\n");
  // Styled, both modes.
  EXPECT_EQ(print_error_report(kLogFileFailure, false, true),
            "\n\tFailed to open log file\n\n\x1b[95mFor more details, run the command again with the\x1b[0m "
            "\x1b[1;3m--verbose\x1b[0m \x1b[95mflag.\x1b[0m\n");
  EXPECT_EQ(print_error_report(kLogFileFailure, true, true),
            "\n\t\x1b[31mFailed to open log file\x1b[0m\n\t\x1b[1;96mCaused by:\x1b[0m\n"
            "\t\t\x1b[1m0\x1b[0m\x1b[1m:\x1b[0m EACCES: Permission denied\x1b[0m\n");
}

TEST(Console, ReportCauses) {
  CommandFailure none("top");
  // With no causes the verbose report leaves out the "Caused by:" heading too.
  EXPECT_EQ(print_error_report(none, true, false), "\n\ttop\n");
  CommandFailure two("top", {"first", "second"});
  EXPECT_EQ(print_error_report(two, true, false), "\n\ttop\n\tCaused by:\n\t\t0: first\n\t\t1: second\n");
  // Without verbose the causes are hidden and the hint about --verbose takes their place.
  EXPECT_EQ(print_error_report(two, false, false),
            "\n\ttop\n\nFor more details, run the command again with the --verbose flag.\n");
  // Wrapping puts the context on top and the wrapped failure first among the causes.
  EXPECT_EQ(two.context("outer"), CommandFailure("outer", {"top", "first", "second"}));
}

TEST(Console, SetupLoggerOnceInstallsTheSinkAndTheLevel) {
  ::setenv("KELV_LOG", "Debug", 1);
  // KELV_LOG has to be set before this call, which takes the level from it. The logger can be
  // installed once per process, so this fails if anything in the same process installed it
  // earlier.
  ASSERT_TRUE(setup_logger(false));
  EXPECT_EQ(telemetry::max_level(), Level::Debug);
  EXPECT_FALSE(interactive()) << "test output is not a terminal";
  auto again = setup_logger(true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), CliErrorCode::LoggerAlreadyInstalled);
  // The refused call asked for verbose output, so a false here shows that the first call's setting
  // survived.
  EXPECT_FALSE(verbose_output()) << "a refused second set-up changes nothing";
  ::unsetenv("KELV_LOG");
  // The level outlives the test, so it goes back to Info for whatever runs next.
  telemetry::set_max_level(Level::Info);
}

}  // namespace

namespace {

TEST(Console, NewProjectOptionsTakeInteractiveFromTheStylingSwitch) {
  kelv::cli::NewCommand c{"rust-http", std::nullopt, "out", "app", "rust", "1.0.0", "/api", true, false};
  // Running true before false leaves styling switched off when the loop ends.
  for (bool on : {true, false}) {
    support::term::set_styling(on);
    auto o = kelv::cli::new_project_options(c);
    EXPECT_EQ(o.interactive, on);
    EXPECT_EQ(o.template_, "rust-http");
    EXPECT_EQ(o.path, "out");
    EXPECT_EQ(o.base_path, "/api");
    EXPECT_TRUE(o.force);
    EXPECT_FALSE(o.use_workspace);
  }
  // The switch's rule: both streams terminals and the colour variables allowing colour.
  using support::term::styling_allowed;
  // The last three arguments are the values of the colour variables, null meaning unset. "1" in
  // the fifth forbids colour while "0" there does not; "0" in the fourth forbids it, unless the
  // third is "1", which wins.
  EXPECT_TRUE(styling_allowed(true, true, nullptr, nullptr, nullptr));
  EXPECT_FALSE(styling_allowed(false, true, nullptr, nullptr, nullptr));
  EXPECT_FALSE(styling_allowed(true, false, nullptr, nullptr, nullptr));
  EXPECT_FALSE(styling_allowed(true, true, nullptr, nullptr, "1"));
  EXPECT_TRUE(styling_allowed(true, true, nullptr, nullptr, "0"));
  EXPECT_FALSE(styling_allowed(true, true, nullptr, "0", nullptr));
  EXPECT_TRUE(styling_allowed(true, true, "1", "0", nullptr));
}

}  // namespace
