// `kelv start` and `kelv stop` against a stand-in runtime script in a temporary KELV_HOME.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
  // Without root a process cannot switch to another uid, so the test runs under its own.
  if (::getuid() != 0) return ::getuid();
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The result lies between 62000 and 62899, clear of the fixed 61023 and 61024 used at the end of
  // this file. Call this only while a test runs, as current_test_info() is null otherwise.
  return 62000 + static_cast<uid_t>(std::hash<std::string>{}(name) % 900);
}

// A TCP port on loopback nothing listens on right now (the kernel picks it).
std::uint16_t free_port() {
  // The address is zeroed, so bind asks for port 0 and the kernel chooses; getsockname then reads
  // the choice back. The socket is closed before returning, so the port is not held for the
  // caller.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A stand-in runtime that behaves as the real one towards `kelv start -d`: it says two lines (one
// on each stream), then answers GET /kelv/health on 127.0.0.1:$KELV_RUNTIME_PORT until SIGINT
// (or, `ignore_int`, until it is killed). With STANDIN_FAIL set in its environment it says that
// text on standard error instead and ends with status 1, after a moment in which another runtime
// on its port could answer for it.
std::string serving_runtime(bool ignore_int = false) {
  // Both lines are flushed and the SIGINT handling is in place before the server is created. Once
  // the health address answers, the output has been written and `stop` can already act on the
  // process. The handler uses os._exit to leave at once with status 0 from inside serve_forever.
  return std::string("#!/usr/bin/python3\n") +
         "import http.server, os, signal, sys, time\n"
         "pid = os.getpid()\n"
         "if os.environ.get('STANDIN_FAIL'):\n"
         "    time.sleep(0.5)\n"
         "    print(os.environ['STANDIN_FAIL'], file=sys.stderr, flush=True)\n"
         "    sys.exit(1)\n"
         "print(f'runtime {pid} out', flush=True)\n"
         "print(f'runtime {pid} err', file=sys.stderr, flush=True)\n" +
         (ignore_int ? "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                     : "signal.signal(signal.SIGINT, lambda *a: os._exit(0))\n") +
         "class Health(http.server.BaseHTTPRequestHandler):\n"
         "    def do_GET(self):\n"
         "        self.send_response(200 if self.path == '/kelv/health' else 404)\n"
         "        self.send_header('content-length', '0')\n"
         "        self.end_headers()\n"
         "    def log_message(self, *args):\n"
         "        pass\n"
         "http.server.HTTPServer(('127.0.0.1', int(os.environ['KELV_RUNTIME_PORT'])), Health).serve_forever()\n";
}

using Env = std::vector<std::pair<std::string, std::string>>;
Env on_port(std::uint16_t port, Env more = {}) {
  more.emplace_back("KELV_RUNTIME_PORT", std::to_string(port));
  return more;
}

// A home whose KELV_HOME/bin/kelv-runtime is `script`. As root the whole test runs under a
// private uid, so `stop` can only ever see this test's runtimes.
struct RuntimeHome {
  // The default uid is worked out at each construction, inside the running test. Tests that need
  // two different users pass their own.
  explicit RuntimeHome(const std::string& script, uid_t uid = private_uid()) : uid(uid) {
    program = dir.path / "kelv" / "bin" / "kelv-runtime";
    // A script without "#!" is taken as a plain shell body, which keeps the short ones in the
    // tests to one line.
    write_file(program, script.starts_with("#!") ? script : "#!/bin/sh\n" + script);
    ::chmod(program.c_str(), 0644);  // start makes it executable
    // This comes last because the files above were made by the test's own uid. kelv runs as `uid`,
    // and only a file's owner or root may change its mode, as `start` does.
    own(uid);
  }
  // The iterator does not visit the starting folder itself, hence the separate chown after the
  // loop. Results are dropped because without root the files already belong to the caller and a
  // change of group may be refused. Call it again after writing further files into the home.
  void own(uid_t owner) const {
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) (void)::chown(e.path().c_str(), owner, owner);
    (void)::chown(dir.path.c_str(), owner, owner);
  }
  // The switch of user is asked for only as root. Relative names in `args`, such as "runtime.log",
  // end up in dir.path.
  RunResult kelv(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {}) const {
    return run_kelv(args, dir.path, std::move(env), dir.path, ::getuid() == 0 ? std::optional<uid_t>(uid) : std::nullopt);
  }
  // Zombies are left out: a runtime that has ended but was not yet reaped still has a process
  // entry and would be counted as running.
  std::vector<pid_t> runtimes() const {
    std::vector<pid_t> out;
    for (const auto& e : proc::list_processes())
      if (e.name == "kelv-runtime" && e.real_uid == uid && e.state != 'Z') out.push_back(e.pid);
    return out;
  }
  // The program run by another program than kelv (as this test's uid), not recorded by `start`.
  proc::Child start_elsewhere(std::uint16_t port) const {
    ::chmod(program.c_str(), 0755);
    proc::SpawnOptions o{.program = program};
    // setpriv replaces itself with the program, so the child's process id is the runtime's own,
    // which StopLeavesRuntimesItDidNotStartRunning depends on.
    if (::getuid() == 0) {
      o.program = "/usr/bin/setpriv";
      o.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", program.string()};
    }
    o.env_add = {{"KELV_RUNTIME_PORT", std::to_string(port)}};
    o.out = proc::Stream::null();
    o.err = proc::Stream::null();
    auto child = proc::spawn(o);
    // An ASSERT would not compile here, since it returns without a value; on failure an empty
    // Child goes back instead.
    EXPECT_TRUE(child.has_value());
    return child ? std::move(*child) : proc::Child();
  }
  bool wait_runtimes(std::size_t n) const {
    // Processes appear and vanish a little after the command that caused it, so this polls, 500
    // times 10 ms or about five seconds at most.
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

// What one serving_runtime writes, in its order, when both of its streams go to the same log.
std::string fmt_lines(pid_t pid) {
  return "runtime " + std::to_string(pid) + " out\nruntime " + std::to_string(pid) + " err\n";
}

// Gives -1 when the line is not there, so callers can check for a value above 0.
pid_t started_pid(const std::string& out) {
  std::smatch m;
  std::regex re("Started kelv-runtime with process id: ([0-9]+)\n");
  return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
}

TEST(RuntimeControl, AttachedStartPassesOnlyVerboseAndEndsWithTheRuntimesStatus) {
  // The script empties `args` before it loops, so a start that passes nothing leaves an empty file
  // and not the previous row's content. Each argument gets its own brackets, which would show one
  // that was split or joined.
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
  // The runtime is started in its own bin folder. canonical() resolves links in the temporary
  // path, so that both sides name the folder the same way.
  EXPECT_EQ(read_file(home.dir.path / "kelv" / "cwd"), fs::canonical(home.dir.path / "kelv" / "bin").string() + "\n");
  EXPECT_FALSE(fs::exists(home.dir.path / "runtime.log")) << "no log file when attached";
  // The constructor left the program at 0644, so these bits were set by `start`.
  EXPECT_TRUE(fs::status(home.program).permissions() == static_cast<fs::perms>(0755));
}

TEST(RuntimeControl, AttachedRuntimeEndedBySignal) {
  // The shell sends the signal to itself, so kelv sees a child ended by a signal and not by an
  // exit status. It then ends with 128 plus the signal number, 143 here, as shells do.
  RuntimeHome home("kill -TERM $$\n");
  RunResult r = home.kelv({"start"});
  EXPECT_EQ(r.out, "status: signal: 15 (SIGTERM)\n");
  EXPECT_EQ(r.status, 128 + 15);
}

TEST(RuntimeControl, DetachedStartsAppendToOneLog) {
  RuntimeHome home(serving_runtime());
  std::string log = (home.dir.path / "runtime.log").string();
  // The first start names the log by a relative path and the second by an absolute one, yet both
  // mean one file. The second must append: the expected text holds the first runtime's two lines
  // and then the second's. Each needs a port of its own, as both stay running.
  RunResult a = home.kelv({"start", "-d", "-l", "runtime.log"}, on_port(free_port()));
  RunResult b = home.kelv({"start", "--detach", "--log-file", log}, on_port(free_port()));
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  pid_t pa = started_pid(a.out), pb = started_pid(b.out);
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  std::string expected = fmt_lines(pa) + fmt_lines(pb);
  // Waits up to about five seconds for the full length; if it is never reached, the comparison
  // below fails and shows what was there.
  for (int i = 0; i < 500 && read_file(log).size() < expected.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(log), expected);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The log is for its owner alone, whatever the umask would have allowed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunResult quiet = home.kelv({"start", "-d"}, on_port(free_port()));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_GT(started_pid(quiet.out), 0);
}

// `start -d` returns once the runtime answers, and a runtime that ends first is a failure that
// shows how it ended and what it wrote, never a process id.
TEST(RuntimeControl, DetachedStartFailsWhenTheRuntimeEndsBeforeItAnswers) {
  RuntimeHome home(serving_runtime());
  const std::uint16_t port = free_port();
  const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/kelv/health";
  const std::string log = (home.dir.path / "runtime.log").string();
  // The first runtime serves the port; each failing one would find its health answered by it.
  RunResult first = home.kelv({"start", "-d", "-l", log}, on_port(port));
  ASSERT_EQ(first.status, 0) << first.out;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {"with a log file",
       {"start", "-d", "-l", log},
       {"The last lines it wrote to " + log + ":\n    Error: store is locked\n", ": exit status: 1\n"}},
      {"without one", {"start", "-d"}, {"Its output was discarded: start it with --log-file <file>", ": exit status: 1\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing runtime sleeps half a second before it exits, and all that time the first one
    // answers the same health address. `start` must therefore tie success to the process it
    // launched and not to an answer on the port.
    RunResult r = home.kelv(c.args, on_port(port, {{"STANDIN_FAIL", "Error: store is locked"}}));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("Started kelv-runtime"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ended before it answered " + health + ": exit status: 1"), std::string::npos) << r.out;
    for (const std::string& text : c.expected) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\nin:\n" << r.out;
    // What the file held before this start is not the failed runtime's.
    EXPECT_EQ(r.out.find("runtime " + std::to_string(started_pid(first.out))), std::string::npos) << r.out;
  }
  // The failed starts leave nothing behind and do not disturb the runtime that holds the port.
  EXPECT_EQ(home.runtimes(), std::vector<pid_t>{started_pid(first.out)});
}

TEST(RuntimeControl, DetachedStartGivesUpAfterItsTimeOut) {
  // The shell runs a trap only after its current command has ended, so the short sleep lets SIGINT
  // take effect within about 0.05 seconds.
  RuntimeHome home("trap 'exit 0' INT\nwhile :; do sleep 0.05; done\n");  // never answers
  RunResult r = home.kelv({"start", "-d"}, on_port(free_port(), {{"KELV_START_TIMEOUT", "1"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(" within 1 seconds; it is left running (`kelv stop` stops it)"), std::string::npos) << r.out;
  ASSERT_TRUE(home.wait_runtimes(1));
  // `stop` acts only on runtimes that were recorded, so its success shows that the record is made
  // even when `start` gives up waiting.
  EXPECT_EQ(home.kelv({"stop"}).status, 0) << "the runtime left running is recorded";
  EXPECT_TRUE(home.wait_runtimes(0));
}

TEST(RuntimeControl, StartFailures) {
  TempDir home;
  RunResult missing = run_kelv({"start"}, home.path);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("\tFailed to locate the kelv-runtime at '" + (home.path / "kelv" / "bin" / "kelv-runtime").string() +
                             "'. Please re-install Kelv from here: https://kelv.dev/releases\n"),
            std::string::npos)
      << missing.out;
  // KELV_RELEASE_PAGE replaces the address in the message, and --verbose adds the numbered list of
  // causes below it.
  RunResult page = run_kelv({"--verbose", "start"}, home.path, {{"KELV_RELEASE_PAGE", "https://example.test/get"}});
  EXPECT_NE(page.out.find("Please re-install Kelv from here: https://example.test/get\n\tCaused by:\n\t\t0: "),
            std::string::npos)
      << page.out;

  // Spawned by hand because this case needs KELV_HOME removed from the environment; the output
  // goes to a file and is read back.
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
  // The log's parent folders do not exist. `start` reports that and does not create them, and the
  // system's error shows as cause 0 under --verbose.
  RunResult bad_log = logdir.kelv({"--verbose", "start", "-d", "-l", "no/such/folder/x.log"});
  EXPECT_EQ(bad_log.status, 1);
  EXPECT_NE(bad_log.out.find("\tFailed to open log file\n\tCaused by:\n\t\t0: ENOENT: No such file or directory\n"),
            std::string::npos)
      << bad_log.out;
}

TEST(RuntimeControl, StopOneAtATime) {
  RuntimeHome home(serving_runtime());
  RunResult none = home.kelv({"stop"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("\tWe couldn't find the process kelv-runtime\n"), std::string::npos) << none.out;

  RunResult a = home.kelv({"start", "-d"}, on_port(free_port()));
  RunResult b = home.kelv({"start", "-d"}, on_port(free_port()));
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  const pid_t pa = started_pid(a.out), pb = started_pid(b.out);
  ASSERT_TRUE(home.wait_runtimes(2));
  // One call stops one runtime, and the one started first goes first: `pa` here, while `pb` keeps
  // running until the next call.
  RunResult first = home.kelv({"stop"});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out, "Found kelv-runtime (PID: " + std::to_string(pa) + "), sending stop signal...\nSent SIGINT to process " +
                           std::to_string(pa) + "\nWaiting for process to exit...\nSuccessfully stopped kelv-runtime\n");
  EXPECT_TRUE(home.wait_runtimes(1));
  EXPECT_EQ(home.runtimes(), std::vector<pid_t>{pb});
  EXPECT_EQ(home.kelv({"stop"}).status, 0);
  EXPECT_TRUE(home.wait_runtimes(0));
  // The record file is removed with its last entry, not left empty.
  EXPECT_FALSE(fs::exists(home.dir.path / ".kelv" / "kelv-runtime.pid")) << "no record is left";
}

TEST(RuntimeControl, StopTimesOutOnARuntimeIgnoringSigint) {
  RuntimeHome home(serving_runtime(true));
  ASSERT_EQ(home.kelv({"start", "-d"}, on_port(free_port())).status, 0);
  ASSERT_TRUE(home.wait_runtimes(1));
  // The timeout is cut to one second to keep the test short. `stop` only reports that the runtime
  // outlived SIGINT and does not go on to kill it; the RuntimeHome destructor does that.
  RunResult r = home.kelv({"stop"}, {{"KELV_STOP_TIMEOUT", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\tTimed out: Process kelv-runtime did not exit within 1 seconds.\n"), std::string::npos) << r.out;
  EXPECT_EQ(home.runtimes().size(), 1u) << "the runtime is left running";
}

// Runtimes another program started, and a record whose id another process holds now, are named
// and left alone; only the runtime `start` recorded is stopped.
TEST(RuntimeControl, StopLeavesRuntimesItDidNotStartRunning) {
  RuntimeHome home(serving_runtime());
  proc::Child elsewhere = home.start_elsewhere(free_port());
  ASSERT_TRUE(home.wait_runtimes(1));
  const pid_t other = elsewhere.pid();
  const std::string left = "Left kelv-runtime (PID: " + std::to_string(other) + ") running: `kelv start` did not start it\n";

  // A stale record: the id is the other runtime's, the start time is not.
  auto start = kelv::cli::process_start_time(other);
  ASSERT_TRUE(start.has_value());
  const fs::path record = home.dir.path / ".kelv" / "kelv-runtime.pid";
  // A record line is the process id and the start time. Adding 1 to the time imitates an id that
  // the system has given to another process since, so matching the id alone would stop the wrong
  // runtime.
  write_file(record, std::to_string(other) + " " + std::to_string(*start + 1) + "\n");
  // The record and its folder were just written by the test's uid. As root, kelv under the private
  // uid could not drop the record without this.
  home.own(home.uid);

  RunResult none = home.kelv({"stop"});
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_TRUE(none.out.starts_with(left)) << none.out;
  EXPECT_NE(none.out.find("\tWe couldn't find the process kelv-runtime\n"), std::string::npos) << none.out;
  EXPECT_FALSE(fs::exists(record)) << "the stale record is dropped";

  RunResult mine = home.kelv({"start", "-d"}, on_port(free_port()));
  ASSERT_EQ(mine.status, 0) << mine.out;
  const pid_t pid = started_pid(mine.out);
  ASSERT_TRUE(home.wait_runtimes(2));
  RunResult stop = home.kelv({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.out;
  // The foreign runtime is named first, then the recorded one is stopped. The whole output is
  // compared, so nothing may say that a signal went to the other process.
  EXPECT_EQ(stop.out, left + "Found kelv-runtime (PID: " + std::to_string(pid) + "), sending stop signal...\nSent SIGINT to process " +
                          std::to_string(pid) + "\nWaiting for process to exit...\nSuccessfully stopped kelv-runtime\n");
  EXPECT_TRUE(home.wait_runtimes(1));
  EXPECT_EQ(home.runtimes(), std::vector<pid_t>{other}) << "the other program's runtime still runs";
  (void)elsewhere.terminate(std::chrono::milliseconds(2000));
}

TEST(RuntimeControl, StopLeavesOtherUsersRuntimesAlone) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // Two fixed and different uids, both below the range of private_uid, so no other test's runtimes
  // belong to either of them.
  RuntimeHome other(serving_runtime(), 61023);
  ASSERT_EQ(other.kelv({"start", "-d"}, on_port(free_port())).status, 0);
  ASSERT_TRUE(other.wait_runtimes(1));
  RuntimeHome mine("exit 0\n", 61024);
  RunResult r = mine.kelv({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("We couldn't find the process kelv-runtime"), std::string::npos);
  EXPECT_EQ(other.runtimes().size(), 1u);
}

}  // namespace
