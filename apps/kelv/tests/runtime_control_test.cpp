// `kelv start` and `kelv stop` against a stand-in runtime script in a temporary KELV_HOME.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "cli_harness.h"
#include "kelv/runtime_control.h"

namespace {

using namespace kelv_test;
using namespace std::chrono_literals;
namespace proc = support::process;

// A uid of this test alone (tests run in parallel): derived from the test's name.
uid_t private_uid() {
  if (::getuid() != 0) return ::getuid();
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return 62000 + static_cast<uid_t>(std::hash<std::string>{}(name) % 900);
}

// A home whose KELV_HOME/bin/kelv-runtime is `script`. As root the whole test runs under a
// private uid, so `stop` can only ever see this test's runtimes.
struct RuntimeHome {
  explicit RuntimeHome(const std::string& script, uid_t uid = private_uid()) : uid(uid) {
    program = dir.path / "kelv" / "bin" / "kelv-runtime";
    write_file(program, "#!/bin/sh\n" + script);
    ::chmod(program.c_str(), 0644);  // start makes it executable
    own(uid);
  }
  void own(uid_t owner) const {
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) (void)::chown(e.path().c_str(), owner, owner);
    (void)::chown(dir.path.c_str(), owner, owner);
  }
  RunResult kelv(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {}) const {
    return run_kelv(args, dir.path, std::move(env), dir.path, ::getuid() == 0 ? std::optional<uid_t>(uid) : std::nullopt);
  }
  std::vector<pid_t> runtimes() const {
    std::vector<pid_t> out;
    for (const auto& e : proc::list_processes())
      if (e.name == "kelv-runtime" && e.real_uid == uid && e.state != 'Z') out.push_back(e.pid);
    return out;
  }
  bool wait_runtimes(std::size_t n) const {
    for (int i = 0; i < 500; ++i) {
      if (runtimes().size() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ~RuntimeHome() {
    for (pid_t pid : runtimes()) ::kill(pid, SIGKILL);
  }
  TempDir dir;
  fs::path program;
  uid_t uid;
};

std::string fmt_lines(pid_t pid) {
  return "runtime " + std::to_string(pid) + " out\nruntime " + std::to_string(pid) + " err\n";
}

pid_t started_pid(const std::string& out) {
  std::smatch m;
  std::regex re("Started kelv-runtime with process id: ([0-9]+)\n");
  return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
}

TEST(RuntimeControl, AttachedStartPassesOnlyVerboseAndEndsWithTheRuntimesStatus) {
  RuntimeHome home(": > \"$KELV_HOME/args\"; for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$KELV_HOME/args\"; done; pwd > \"$KELV_HOME/cwd\"; echo runtime-output; exit 3\n");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"start"}, ""},
      {{"--verbose", "start"}, "[--verbose]"},
      {{"start", "--host", "h", "--port", "9", "--verbose"}, "[--verbose]"},
      {{"start", "--log-file", "runtime.log"}, ""},
  };
  for (const auto& c : cases) {
    RunResult r = home.kelv(c.args);
    EXPECT_EQ(r.status, 3) << c.args.back();
    EXPECT_EQ(read_file(home.dir.path / "kelv" / "args"), c.expected) << c.args.back();
    EXPECT_TRUE(r.out.ends_with("runtime-output\nstatus: exit status: 3\n")) << r.out;
  }
  EXPECT_EQ(read_file(home.dir.path / "kelv" / "cwd"), fs::canonical(home.dir.path / "kelv" / "bin").string() + "\n");
  EXPECT_FALSE(fs::exists(home.dir.path / "runtime.log")) << "no log file when attached";
  EXPECT_TRUE(fs::status(home.program).permissions() == static_cast<fs::perms>(0755));
}

TEST(RuntimeControl, AttachedRuntimeEndedBySignal) {
  RuntimeHome home("kill -TERM $$\n");
  RunResult r = home.kelv({"start"});
  EXPECT_EQ(r.out, "status: signal: 15 (SIGTERM)\n");
  EXPECT_EQ(r.status, 128 + 15);
}

TEST(RuntimeControl, DetachedStartsAppendToOneLog) {
  RuntimeHome home("echo \"runtime $$ out\"; echo \"runtime $$ err\" >&2\n");
  std::string log = (home.dir.path / "runtime.log").string();
  RunResult a = home.kelv({"start", "-d", "-l", "runtime.log"});
  RunResult b = home.kelv({"start", "--detach", "--log-file", log});
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  pid_t pa = started_pid(a.out), pb = started_pid(b.out);
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  std::string expected = fmt_lines(pa) + fmt_lines(pb);
  for (int i = 0; i < 500 && read_file(log).size() < expected.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(log), expected);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunResult quiet = home.kelv({"start", "-d"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_GT(started_pid(quiet.out), 0);
}

TEST(RuntimeControl, StartFailures) {
  TempDir home;
  RunResult missing = run_kelv({"start"}, home.path);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("\tFailed to locate the kelv-runtime at '" + (home.path / "kelv" / "bin" / "kelv-runtime").string() +
                             "'. Please re-install Kelv from here: https://kelv.dev/releases\n"),
            std::string::npos)
      << missing.out;
  RunResult page = run_kelv({"--verbose", "start"}, home.path, {{"KELV_RELEASE_PAGE", "https://example.test/get"}});
  EXPECT_NE(page.out.find("Please re-install Kelv from here: https://example.test/get\n\tCaused by:\n\t\t0: "),
            std::string::npos)
      << page.out;

  support::process::SpawnOptions o{.program = KELV_CLI_BIN, .args = {"start"}};
  o.env_add = {{"KELV_CUSTOM_USER_HOME", home.path.string()}};
  o.env_remove = {"KELV_HOME"};
  fs::path out = home.path / "out";
  o.out = support::process::Stream::to_file(out, false);
  auto status = support::process::run(o);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 1);
  EXPECT_NE(read_file(out).find("\tMissing KELV_HOME env\n"), std::string::npos) << read_file(out);

  RuntimeHome logdir("exit 0\n");
  fs::create_directories(logdir.dir.path / "ro");
  logdir.own(logdir.uid);
  RunResult bad_log = logdir.kelv({"--verbose", "start", "-d", "-l", "no/such/folder/x.log"});
  EXPECT_EQ(bad_log.status, 1);
  EXPECT_NE(bad_log.out.find("\tFailed to open log file\n\tCaused by:\n\t\t0: ENOENT: No such file or directory\n"),
            std::string::npos)
      << bad_log.out;
}

TEST(RuntimeControl, StopOneAtATime) {
  RuntimeHome home("trap 'exit 0' INT\nwhile :; do sleep 0.05; done\n");
  RunResult none = home.kelv({"stop"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("\tWe couldn't find the process kelv-runtime\n"), std::string::npos) << none.out;

  ASSERT_EQ(home.kelv({"start", "-d"}).status, 0);
  ASSERT_EQ(home.kelv({"start", "-d"}).status, 0);
  ASSERT_TRUE(home.wait_runtimes(2));
  auto both = home.runtimes();
  RunResult first = home.kelv({"stop"});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out, "Found kelv-runtime (PID: " + std::to_string(both[0]) + "), sending stop signal...\nSent SIGINT to process " +
                           std::to_string(both[0]) + "\nWaiting for process to exit...\nSuccessfully stopped kelv-runtime\n");
  EXPECT_EQ(home.runtimes(), std::vector<pid_t>{both[1]});
  EXPECT_EQ(home.kelv({"stop"}).status, 0);
  EXPECT_TRUE(home.runtimes().empty());
}

TEST(RuntimeControl, StopTimesOutOnARuntimeIgnoringSigint) {
  RuntimeHome home("trap '' INT\nwhile :; do sleep 0.05; done\n");
  ASSERT_EQ(home.kelv({"start", "-d"}).status, 0);
  ASSERT_TRUE(home.wait_runtimes(1));
  RunResult r = home.kelv({"stop"}, {{"KELV_STOP_TIMEOUT", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\tTimed out: Process kelv-runtime did not exit within 1 seconds.\n"), std::string::npos) << r.out;
  EXPECT_EQ(home.runtimes().size(), 1u) << "the runtime is left running";
}

TEST(RuntimeControl, StopLeavesOtherUsersRuntimesAlone) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  RuntimeHome other("trap 'exit 0' INT\nwhile :; do sleep 0.05; done\n", 61023);
  ASSERT_EQ(other.kelv({"start", "-d"}).status, 0);
  ASSERT_TRUE(other.wait_runtimes(1));
  RuntimeHome mine("exit 0\n", 61024);
  RunResult r = mine.kelv({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("We couldn't find the process kelv-runtime"), std::string::npos);
  EXPECT_EQ(other.runtimes().size(), 1u);
}

}  // namespace
