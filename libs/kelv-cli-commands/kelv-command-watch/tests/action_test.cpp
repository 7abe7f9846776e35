// Starting and stopping a target's run, and the watch loop over real edits.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "kelv-command-watch/action.h"
#include "kelv-command-watch/watch.h"
#include "kelv-config/component.h"
#include "support/debug_text.h"
#include "support/process.h"
#include "test_util.h"

namespace {

using namespace kelv::watch;
using namespace watch_test;
using namespace std::chrono_literals;

// Polls `done` for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit right if the system time is changed during a test.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return done();
}

// Counts newlines, so a line that is still being written without its end does not count yet.
std::size_t count_lines(const fs::path& p) {
  std::string text = read_file(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// With from_profile the command is shell text; without it there is no profile, so the command is
// split into literal words and envs is dropped. The name "api" is expected in the error text
// checked below.
WatchTarget target_in(const fs::path& folder, const std::string& command, bool from_profile,
                      std::optional<std::map<std::string, std::string>> envs = {}) {
  WatchTarget t{.name = "api", .manifest_path = folder / "component.toml", .command = command};
  if (from_profile) t.profile = kelv::config::BuildCommand{command, std::move(envs), std::nullopt};
  return t;
}

// Runs real commands in a temporary folder and compares what they wrote to out.txt, which also
// shows that the run starts in the component's folder. The deploy command is only built, not
// started.
TEST(WatchAction, RunsProfilesNamedCommandsAndDeploys) {
  struct Case {
    const char* name;
    std::string command;
    bool from_profile;
    std::string expected_out;  // the content of out.txt after the run
  };
  const std::vector<Case> cases = {
      {"profile: shell words, envs, parts in turn",
       "printf '%s|' \"a b\" $GREETING > out.txt && printf done >> out.txt", true, "a b|hi|done"},
      {"profile: a failing part stops the rest", "printf one > out.txt && false && printf two >> out.txt", true, "one"},
      {"named: words stay literal", "sh -c 'printf \"%s\" \"$0\" > out.txt' '$HOME;x'", false, "$HOME;x"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // GREETING is given to every case, but only the profile cases carry it into the target.
    auto t = target_in(dir.path, c.command, c.from_profile, std::map<std::string, std::string>{{"GREETING", "hi"}});
    // The program path does not exist, so a build that used it instead of sh would fail to start.
    auto child = run_watch_action(t, WatchOptions{.build = true}, "/nonexistent");
    ASSERT_TRUE(child) << c.name;
    ASSERT_TRUE(child->wait()) << c.name;
    EXPECT_EQ(read_file(dir.path / "out.txt"), c.expected_out) << c.name;
  }

  // With build left unset the target's "make" plays no part; the extra arguments follow "deploy"
  // in their order.
  auto deploy = action_command(target_in("app", "make", true), WatchOptions{.extra_arguments = {"--release", "-x"}},
                               "/usr/local/bin/kelv");
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->program, fs::path("/usr/local/bin/kelv"));
  EXPECT_EQ(deploy->args, (std::vector<std::string>{"deploy", "--release", "-x"}));
}

// Covers an open quote in both kinds of command, and commands that are blank, empty or only a
// comment and so leave no parts to run.
TEST(WatchAction, CommandsThatCannotRun) {
  for (const auto& [command, from_profile] : std::vector<std::pair<std::string, bool>>{
           {"echo \"open", true}, {"echo 'open", false}, {"   ", true}, {"", false}, {"# only a comment", false}}) {
    auto r = action_command(target_in("app", command, from_profile), WatchOptions{.build = true}, "kelv");
    ASSERT_FALSE(r) << command;
    const WatchError* e = &r.error();
    EXPECT_EQ(e->code(), WatchErrorCode::WatchInvalidCommand);
    EXPECT_EQ(e->display(), "The cmd Some(" + support::debug_quoted(command) + ") for the component api. Its not possible "
                                                                        "to execute");
  }
}

TEST(WatchAction, StopEndsTheWholeGroupAndReapsIt) {
  TempDir dir;
  // The leader starts a grandchild that would outlive a signal to the leader alone.
  auto t = target_in(dir.path, "sleep 30 & echo $! > grandchild.pid; sleep 30", true);
  auto child = run_watch_action(t, WatchOptions{.build = true}, "kelv");
  ASSERT_TRUE(child);
  // Waits for the complete line, because the file may exist before the pid is in it and std::stoi
  // would then throw.
  ASSERT_TRUE(eventually([&] { return count_lines(dir.path / "grandchild.pid") == 1; }));
  pid_t grandchild = std::stoi(read_file(dir.path / "grandchild.pid"));
  pid_t leader = child->pid();
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_run(*child, 5s));
  // The grace is 5 s, so ending within 4 s means that the stop did not have to wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s) << "SIGTERM was enough";
  EXPECT_FALSE(support::process::process_status(leader)) << "reaped: no zombie left";
  // Polled, because the grandchild is not this process's child: stop_run cannot reap it, and
  // whoever inherits it may do so a little later.
  EXPECT_TRUE(eventually([&] { return !support::process::is_running(grandchild); }));
}

// The watch loop in this process, ended by SIGTERM to its thread.
class WatchLoop : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path project() const { return dir.path / "proj"; }
  // Lies beside the project folder, not in it, so the log lines a run writes are not changes under
  // the watched root.
  fs::path log() const { return dir.path / "runs.log"; }
  // Written by the watch thread, so tests read it only after finish() has joined that thread.
  std::ostringstream out;
  std::thread thread;
  // Stays empty until run_watch has returned.
  std::optional<WatchResult<void>> result;

  // Writes the files before the loop starts, so that creating them is not seen as a change, then
  // waits for the first run so that each test begins from one logged line.
  void start(const std::string& dev) {
    write_file(project() / "component.toml", component_toml("proj", dev));
    write_file(project() / "src/main.c", "int main;\n");
    WatchSettings settings{.self_program = "kelv", .watcher = {}, .out = &out};
    settings.watcher.debounce = 300ms;
    settings.watcher.max_delay = 2s;
    WatchOptions options{.path = project(), .build = true};
    // Options and settings are captured by copy because start() returns while the thread still
    // uses them.
    thread = std::thread([this, options, settings] { result = run_watch(options, settings); });
    ASSERT_TRUE(eventually([&] { return count_lines(log()) == 1; })) << "the first run";
  }
  // Ends the loop as Ctrl+C would. SIGTERM goes to the watch thread, where run_watch has it
  // blocked, so it is read as an event instead of killing the test process. That holds only once
  // the loop has set up its signals, which the first run awaited in start() proves.
  void finish() {
    ::pthread_kill(thread.native_handle(), SIGTERM);
    thread.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << "ended by a signal: success";
  }
  // Also covers a test that stopped at a failed assertion: destroying a thread that is still
  // joinable would terminate the whole test program.
  void TearDown() override {
    if (thread.joinable()) finish();
  }
  std::size_t updated_lines() const {
    std::string text = out.str();
    std::size_t n = 0;
    for (std::size_t at = text.find("Updated "); at != std::string::npos; at = text.find("Updated ", at + 1)) ++n;
    return n;
  }
};

// The 20 writes are about 15 ms apart, far below the 300 ms debounce, and the burst of roughly 300
// ms stays below the 2 s maximum delay, so they should arrive as one batch.
TEST_F(WatchLoop, ManyQuickWritesGiveOneRun) {
  start("echo run >> ../runs.log");
  for (int i = 0; i < 20; ++i) {
    write_file(project() / "src/main.c", "int main" + std::to_string(i) + ";\n");
    std::this_thread::sleep_for(15ms);
  }
  EXPECT_TRUE(eventually([&] { return count_lines(log()) == 2; }));
  // Longer than the debounce, so a surplus run would have been logged by now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_lines(log()), 2u) << "one run for the whole burst";
  finish();
  std::string text = out.str();
  EXPECT_TRUE(text.starts_with("Found component: \"proj\"\nKelv watcher for: \"" + project().string() +
                               "\"\nStop watcher with ctrl + c\n"))
      << text;
  EXPECT_NE(text.find("Updated \"" + (project() / "src/main.c").string() + "\"\nExecute \"echo run >> ../runs.log\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(updated_lines(), 1u) << text;
}

// The command logs its shell's pid and then sleeps, so the first run is certain to be still going
// when the edit arrives.
TEST_F(WatchLoop, AChangeStopsTheRunningBuildAndStartsOne) {
  start("echo $$ >> ../runs.log; sleep 30");
  // $$ names the main sh even inside the subshell that join_parts adds, so this is the pid of the
  // spawned child and of its group.
  pid_t first = std::stoi(read_file(log()));
  write_file(project() / "src/main.c", "int changed;\n");
  ASSERT_TRUE(eventually([&] { return count_lines(log()) == 2; }));
  EXPECT_FALSE(support::process::process_status(first)) << "the first run is gone, not left a zombie";
  // Signal 0 to a negative pid only probes the group; the call fails once no member is left. It is
  // polled because an orphaned sleep may be reaped later than the shell.
  EXPECT_TRUE(eventually([&] { return ::kill(-first, 0) == -1; }, 2s)) << "its process group is gone";
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(count_lines(log()), 2u);
  std::string text = read_file(log());
  // The second run's pid stands after the first newline.
  pid_t second = std::stoi(text.substr(text.find('\n') + 1));
  finish();
  EXPECT_FALSE(support::process::process_status(second)) << "the watcher's end stops the run still going";
}

// The build creates folders and a .wasm file inside the watched project. counts_for rejects both,
// the module by its extension and the folders in is_ignored_path, so a run does not start the next
// one.
TEST_F(WatchLoop, BuildOutputsDoNotRetrigger) {
  start("mkdir -p target/wasm32 && echo module > target/wasm32/proj.wasm && echo run >> ../runs.log");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_lines(log()), 1u) << "the module the build wrote is no change";
  // A real edit must still start a run, which shows that the quiet before came from the filter and
  // not from a dead watcher. The second build then overwrites an existing module, which must not
  // count either.
  write_file(project() / "src/main.c", "int again;\n");
  ASSERT_TRUE(eventually([&] { return count_lines(log()) == 2; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_lines(log()), 2u);
}

}  // namespace
