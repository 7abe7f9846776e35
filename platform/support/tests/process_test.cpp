/*
 * Starts real children, mostly shell scripts and sleep, to check spawning, status texts,
 * redirection, signals, termination and the process table. sh() builds the shell commands and
 * TempDir gives them a scratch folder, where scripts leave files as evidence for the test to read.
 * Where a child must first reach some state, the tests poll for a file or a table entry instead of
 * trusting one fixed delay.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace proc = support::process;
using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("kelv-process-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter++));
    fs::create_directories(path);
  }
  // Runs also when a failed ASSERT leaves the test early.
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

proc::SpawnOptions sh(std::string script, std::vector<std::string> args = {}) {
  proc::SpawnOptions o{.program = "/bin/sh"};
  // After "-c script" the shell takes the next word as $0, so "sh" fills that place and the
  // caller's arguments start at $1.
  o.args = {"-c", std::move(script), "sh"};
  for (auto& a : args) o.args.push_back(std::move(a));
  return o;
}

TEST(Process, PassesArgumentsFolderAndAddedEnvironmentWithoutAShell) {
  TempDir dir;
  // Each argument is printed with a "|" after it, so the empty one shows up as "||". "$HOME" must
  // arrive unexpanded, and the final "home" shows that the inherited environment is kept beside
  // the added variables.
  auto o = sh("printf '%s|' \"$@\" > out; printf '%s' \"$KELV_T1:$KELV_T2:${HOME:+home}\" >> out; pwd >> out",
              {"a b", "$HOME", "", "--x"});
  o.cwd = dir.path;
  o.env_add = {{"KELV_T1", "one"}, {"KELV_T2", "two=2"}};
  auto status = proc::run(o);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->text(), "exit status: 0");
  EXPECT_EQ(read(dir.path / "out"), "a b|$HOME||--x|one:two=2:home" + fs::canonical(dir.path).string() + "\n");

  // Without a colon, ${HOME-unset} prints "unset" only when the variable is absent, not when it is
  // merely empty.
  auto removed = sh("printf '%s' \"${HOME-unset}\" > out");
  removed.cwd = dir.path;
  removed.env_remove = {"HOME"};
  ASSERT_TRUE(proc::run(removed));
  EXPECT_EQ(read(dir.path / "out"), "unset");
}

TEST(Process, StatusTexts) {
  struct Case {
    std::string script;
    std::string text;
  } cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -9 $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto status = proc::run(sh(c.script));
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(status->text(), c.text) << c.script;
  }
  // A wait status built by hand, so no core dump is needed: the low seven bits hold the signal and
  // 0x80 marks the dump.
  EXPECT_EQ((proc::ExitStatus{.raw = 6 | 0x80}).text(), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(Process, MissingProgramIsASpawnError) {
  auto r = proc::spawn({.program = "/nonexistent/kelv-runtime"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), proc::ProcessErrorCode::SpawnFailed);
  EXPECT_EQ(r.error().display(), "ENOENT: No such file or directory");
  proc::SpawnOptions bad_dir = sh("true");
  // The program itself exists, so the failure must come from the folder.
  bad_dir.cwd = "/nonexistent-folder";
  EXPECT_FALSE(proc::run(bad_dir));
}

TEST(Process, OutputToFileAppendsAndSharesOneFileForBothStreams) {
  TempDir dir;
  fs::path log = dir.path / "log";
  for (int i = 0; i < 2; ++i) {
    auto o = sh("echo out$0; echo err$0 >&2", {});
    // Replaces the $0 word, so the two rounds print out0 and out1.
    o.args[2] = std::to_string(i);
    o.out = proc::Stream::to_file(log);
    o.err_to_out = true;
    ASSERT_TRUE(proc::run(o));
  }
  // The first round's lines survive the second, and the streams interleave in the order written.
  EXPECT_EQ(read(log), "out0\nerr0\nout1\nerr1\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto quiet = sh("echo hidden");
  quiet.out = proc::Stream::null();
  ASSERT_TRUE(proc::run(quiet));
}

TEST(Process, ChildStartsWithDefaultSignalsWhileTheParentIgnoresThem) {
  // An ignored signal stays ignored across exec. Unless the child resets it, its own kill would do
  // nothing and it would exit normally after the sleep.
  auto previous = ::signal(SIGINT, SIG_IGN);
  auto child = proc::spawn(sh("kill -INT $$; sleep 5"));
  ::signal(SIGINT, previous);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 2 (SIGINT)");
}

TEST(Process, TerminateEscalatesAfterTheGracePeriod) {
  // sleep dies at once on SIGTERM, so the five seconds are an upper bound and not a wait.
  auto polite = proc::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(polite);
  EXPECT_GE(polite->pidfd(), 0);
  auto s1 = polite->terminate(5s);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->text(), "signal: 15 (SIGTERM)");

  TempDir dir;
  // "ready" is created after the trap is set; a SIGTERM sent earlier would end the shell and
  // SIGKILL would not be reached.
  auto stubborn_opts = sh("trap '' TERM; touch ready; while :; do sleep 0.05; done");
  stubborn_opts.cwd = dir.path;
  auto stubborn = proc::spawn(stubborn_opts);
  ASSERT_TRUE(stubborn);
  while (!fs::exists(dir.path / "ready")) std::this_thread::sleep_for(5ms);
  auto s2 = stubborn->terminate(200ms);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->text(), "signal: 9 (SIGKILL)");
}

TEST(Process, GroupTerminationReachesGrandchildren) {
  TempDir dir;
  // Records the pid of the background sleep, then waits so that the shell stays alive as group
  // leader.
  auto o = sh("sleep 30 & echo $! > grandchild; wait");
  o.cwd = dir.path;
  o.grouping = proc::Grouping::ProcessGroup;
  auto child = proc::spawn(o);
  ASSERT_TRUE(child);
  while (read(dir.path / "grandchild").empty()) std::this_thread::sleep_for(5ms);
  pid_t grandchild = std::stoi(read(dir.path / "grandchild"));
  EXPECT_EQ(::getpgid(grandchild), child->pid());
  ASSERT_TRUE(child->terminate(2s, /*group=*/true));
  // The grandchild is not this process's child and cannot be waited for, so it is polled for about
  // two seconds.
  for (int i = 0; i < 200 && proc::is_running(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(proc::is_running(grandchild));
}

TEST(Process, SessionLeaderHasItsOwnSession) {
  auto o = sh("sleep 30");
  o.grouping = proc::Grouping::Session;
  auto child = proc::spawn(o);
  ASSERT_TRUE(child);
  // A session leader's session id equals its own pid.
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  ASSERT_TRUE(child->terminate(2s));
}

TEST(Process, ProcessTableNamesOurChildrenAndSeesZombies) {
  auto child = proc::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  std::optional<proc::ProcessEntry> found;
  for (int i = 0; i < 100 && !found; ++i) {
    // The name is compared too, because a new process carries its parent's name until it executes
    // the program.
    for (const auto& e : proc::list_processes())
      if (e.pid == child->pid() && e.name == "sleep") found = e;
    if (!found) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->real_uid, ::getuid());
  EXPECT_TRUE(proc::is_running(child->pid()));

  ASSERT_TRUE(child->signal(SIGKILL));
  // Not yet reaped: a zombie, which no longer counts as running.
  for (int i = 0; i < 200 && proc::is_running(child->pid()); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(proc::is_running(child->pid()));
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(proc::process_status(child->pid()));
  // Once reaped, the pid may be given to an unrelated process, so the call reports success without
  // sending anything.
  EXPECT_TRUE(child->signal(SIGKILL)) << "a reaped child is never signalled again";
}

TEST(Process, ErrnoAndSignalTexts) {
  EXPECT_EQ(proc::errno_text(EPERM), "EPERM: Operation not permitted");
  EXPECT_EQ(proc::errno_text(ESRCH), "ESRCH: No such process");
  EXPECT_EQ(proc::signal_name(SIGINT), "SIGINT");
}

}  // namespace
