// The built program: statuses, help, the report of a failed command, colour on a terminal only.
#include <gtest/gtest.h>

#include "cli_harness.h"

namespace {

using namespace kelv_test;

TEST(Program, StatusesAndHelpThroughTheBinary) {
  TempDir home;
  RunResult bare = run_kelv({}, home.path);
  // A bare call counts as a usage mistake: it ends with 2, like the unknown subcommand below, and
  // the usage goes to standard error so that standard output stays empty.
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("Usage: kelv-cli [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_EQ(bare.out, "");

  RunResult version = run_kelv({"--version"}, home.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kelv-cli 1.3.2\n");

  RunResult help = run_kelv({"--help"}, home.path);
  EXPECT_EQ(help.status, 0);
  // The spaces around the command names match a row of the command list, so a word such as
  // "template" inside a sentence of the help does not fail the check.
  for (const char* hidden : {"  exec ", "  template ", "  debug ", "  cache ", "--project", "--ci-token",
                             "--github-client-id"})
    EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;

  RunResult short_help = run_kelv({"deploy", "-h"}, home.path);
  RunResult long_help = run_kelv({"deploy", "--help"}, home.path);
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(long_help.status, 0);
  // `-h` leaves out the longer explanations that `--help` prints, though both end with 0.
  EXPECT_EQ(short_help.out.find("For region specific values"), std::string::npos);
  EXPECT_NE(long_help.out.find("For region specific values add .REGION to env-name like --envs env1.REGION-1=value1"),
            std::string::npos);

  RunResult usage = run_kelv({"frobnicate"}, home.path);
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("unrecognized subcommand 'frobnicate'"), std::string::npos);
}

// A command that fails the same way everywhere: `exec` in a folder without any project file.
std::vector<std::string> failing_command(const fs::path& dir) { return {"exec", "build", "-p", dir.string()}; }

// The same command as failing_command, but as one shell line for TmuxSession. The single quotes
// keep a path with spaces together; the path must hold no single quote itself.
std::string failing_command_line(const fs::path& dir) {
  return std::string(KELV_CLI_BIN) + " exec build -p '" + dir.string() + "'";
}

TEST(Program, AFailedCommandIsReportedWithStatusOne) {
  TempDir home;
  const std::string reason = "Failed to locate a `component.toml` or a workspace `kelv.toml` from " + home.path.string();
  RunResult r = run_kelv(failing_command(home.path), home.path);
  EXPECT_EQ(r.status, 1);
  // The report goes to standard output and is compared whole, so a changed tab or blank line fails
  // here. The hint about --verbose appears only when that flag was not given.
  EXPECT_EQ(r.out, "ERROR [ Kelv::Command ] Failure execution of command: \n\t" + reason +
                       "\n\nFor more details, run the command again with the --verbose flag.\n\n");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "piped output carries no escape sequence";

  std::vector<std::string> verbose_args = failing_command(home.path);
  verbose_args.insert(verbose_args.begin(), "--verbose");
  RunResult verbose = run_kelv(verbose_args, home.path);
  EXPECT_EQ(verbose.status, 1);
  // The verbose record holds parts that vary, so only its fixed pieces are checked: the opening
  // bracket, the level and target, the source file name and the ending. The ending also shows that
  // the --verbose hint is gone.
  EXPECT_TRUE(verbose.out.starts_with("[ ")) << verbose.out;
  EXPECT_NE(verbose.out.find(" ] ERROR [ Kelv::Command ] [ "), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("console.cpp:"), std::string::npos) << verbose.out;
  EXPECT_TRUE(verbose.out.ends_with("Failure execution of command: \n\t" + reason + "\n\n")) << verbose.out;
}

TEST(Program, UserFolderFailureStopsBeforeTheCommand) {
  TempDir home;
  // A file where the .kelv folder should be.
  write_file(home.path / ".kelv", "not a folder");
  // This command would fail with "Failed to locate" if it ran, so the absence of that text below
  // proves that setup ended the program first.
  RunResult r = run_kelv(failing_command(home.path), home.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("ERROR [ Kelv::Init ] Failed to setup Kelv home-directory, \n\t")) << r.out;
  EXPECT_EQ(r.out.find("Failed to locate"), std::string::npos) << "no command runs";
}

TEST(Program, ColourOnlyOnATerminal) {
  TempDir dir;
  auto env = base_env(dir.path);
  {
    TmuxSession tty(dir.path, failing_command_line(dir.path), env);
    ASSERT_EQ(tty.wait_status(), 1);
    std::string out = tty.output();
    // Each styled piece is closed by its own reset, so the escape sequences fall between the
    // words. The plain text "ERROR [ Kelv::Command ]" would not be found in this output.
    EXPECT_NE(out.find("\x1b[1;31mERROR\x1b[0m \x1b[38;2;105;105;105m[\x1b[0m Kelv::Command\x1b[0m"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\x1b[95mFor more details, run the command again with the\x1b[0m \x1b[1;3m--verbose\x1b[0m"),
              std::string::npos);
  }
  TempDir dir2;
  {
    // The shell sets NO_COLOR for this one command. It still writes to a terminal, so the variable
    // is what turns the styling off.
    TmuxSession no_color(dir2.path, "NO_COLOR=1 " + failing_command_line(dir2.path), base_env(dir2.path));
    ASSERT_EQ(no_color.wait_status(), 1);
    std::string out = no_color.output();
    EXPECT_NE(out.find("ERROR [ Kelv::Command ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[1;31m"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[95m"), std::string::npos);
  }
  TempDir dir3;
  {
    // Standard error on the terminal, standard output piped: no styling either.
    TmuxSession piped(dir3.path, failing_command_line(dir3.path) + " | cat", base_env(dir3.path));
    // A pipeline ends with the status of its last command, here `cat`, so 0 is right although kelv
    // itself fails.
    ASSERT_EQ(piped.wait_status(), 0);
    std::string out = piped.output();
    EXPECT_NE(out.find("ERROR [ Kelv::Command ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[1;31m"), std::string::npos);
  }
}

TEST(Program, LogLevelVariable) {
  TempDir home;
  // The failing command logs nothing below ERROR, so the level shows in which records pass: the ERROR one
  // always; none at all is impossible to ask for.
  for (const char* value : {"Debug", "off", "x=debug", "error"}) {
    RunResult r = run_kelv(failing_command(home.path), home.path, {{"KELV_LOG", value}});
    EXPECT_EQ(r.status, 1) << value;
    // Matching at the very start also shows that none of these values lets another record out
    // ahead of the error, and that "off" does not silence it.
    EXPECT_TRUE(r.out.starts_with("ERROR [ Kelv::Command ]")) << value;
  }
}

}  // namespace
