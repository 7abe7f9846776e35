// One process run of a WASI command: exit codes, time-out, traps, the records a run leaves.
#include "kelv-scheduler/run_command.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "process_fixture.h"

namespace kelv::runtime::process_runtime {
namespace {

using sched_test::Apps;
using sched_test::LogCapture;
using sched_test::TestRecorder;

// A status other than 0 and 1 shows whether the guest's own code came through: a core module
// reports 3, a component reports 1.
const char* kExit3 = "int main(void) { return 3; }\n";
const char* kExit0 = "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n";
const char* kTrap = "int main(void) { __builtin_trap(); }\n";
// The volatile counter keeps the loop doing real work at -O1. It never returns, so a time-out,
// used-up fuel or an abandoned run has to end it.
const char* kLoop = "int main(void) { volatile unsigned x = 0; for (;;) x++; }\n";
// Has no main, so it is built as a reactor and lacks the _start entry point that a command run
// needs.
const char* kReactor = "int answer(void) { return 42; }\n";

// One row of the exit code table: how to build the guest, how to run it and what the run must
// report. The name serves as both the fixture's file name and the application's name.
struct ExitCase {
  const char* name;
  const char* source;
  bool reactor;
  bool component;
  ApplicationType type;
  // Handed to Apps::add with the module; nullopt sets no amount.
  std::optional<std::int64_t> fuel;
  // What the run reports, which can differ from what the guest returned.
  std::int32_t exit_code;
  bool failure_logged;  // a trap, fuel exhaustion or a missing entry point: one ERROR with app_id
};

// A long-running run that the shutdown abandons 200 ms after it began.
std::expected<CommandResult, RunError> run_abandoned(const AppId& id, const ProcessServices& services) {
  // run_command blocks its caller, so a second thread has to give the signal. The guest must still
  // be running after 200 ms, or there is nothing left to abandon.
  RunControl abandoned;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abandoned.abandon();
  });
  auto r = run_command(id, "node-1", services, ApplicationType::long_running(), abandoned);
  // The thread refers to the local control, so it must end before this function returns.
  stopper.join();
  return r;
}

TEST(RunCommand, ExitCodesOfCommands) {
  // The two rows with kLoop differ in what stops them. "loop" hits its limit of 1 second, which
  // gives kTimedOutExitCode and no ERROR line; "fuel" uses up its 100'000 units, which counts as a
  // failure with exit code 1 and one ERROR line.
  const ExitCase cases[] = {
      {"exit0", kExit0, false, false, ApplicationType::cronjob(0), std::nullopt, 0, false},
      {"exit3", kExit3, false, false, ApplicationType::job({"a"}, 5), std::nullopt, 3, false},
      {"trap", kTrap, false, false, ApplicationType::cronjob(5), std::nullopt, 1, true},
      {"loop", kLoop, false, false, ApplicationType::cronjob(1), std::nullopt, kTimedOutExitCode, false},
      {"fuel", kLoop, false, false, ApplicationType::job({}, 0), 100'000, 1, true},
      {"reactor", kReactor, true, false, ApplicationType::long_running(), std::nullopt, 1, true},
      {"exit0", kExit0, false, true, ApplicationType::long_running(), std::nullopt, 0, false},
      // A component's wasi:cli/exit carries only ok or error: a command's status 3 arrives as 1.
      {"exit3", kExit3, false, true, ApplicationType::cronjob(5), std::nullopt, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.component ? " (component)" : " (core)"));
    auto bytes = sched_test::c_program(c.name, c.source, c.reactor, c.component);
    ASSERT_FALSE(bytes.empty());
    // A new cache for each case, because "exit0" and "exit3" occur twice, as core module and as
    // component, under the same identifier and so under the same cache key.
    Apps apps;
    const auto id = sched_test::app_id(c.name);
    apps.add(id, bytes, c.fuel);
    auto recorder = std::make_shared<TestRecorder>();
    auto capture = std::make_shared<LogCapture>();
    telemetry::add_sink(capture);
    RunControl control;
    auto r = run_command(id, "node-1", apps.services(recorder), c.type, control);
    // Removed before the first ASSERT after the run, so that a failing case does not leave its
    // sink registered for later tests.
    telemetry::clear_sinks();
    // A trap, a time-out or a missing entry point still yields a result with an exit code. The
    // error side is for runs without one, such as a module that is not found or an abandoned run.
    ASSERT_TRUE(r.has_value()) << r.error().full_display();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_GT(r->memory_usage, 0u);
    const bool success = c.exit_code == 0;
    // Meter, counter and state all say the same.
    for (const auto& rec : recorder->all()) {
      // "execution" and "metrics" entries are left out because TestRecorder stores false for them
      // even when the run succeeded.
      if (rec.what == "result" || rec.what == "stats") {
        EXPECT_EQ(rec.success, success) << rec.what;
      }
    }
    EXPECT_EQ(recorder->count("execution"), 1u);
    EXPECT_EQ(recorder->count("stats"), 1u);
    EXPECT_EQ(recorder->count("result"), 1u);
    EXPECT_EQ(recorder->count("metrics"), 1u);
    // Counts ERROR lines by level, target and opening words, so other lines a run logs do not
    // disturb the check.
    std::size_t failures = 0;
    for (const auto& l : capture->events())
      failures += l.level == telemetry::Level::Error && l.target == "Process runtime" &&
                  l.message.starts_with("The application failed while running");
    EXPECT_EQ(failures, c.failure_logged ? 1u : 0u);
  }
}

// Runs one application of the reserved organisation twice. The execution record is left out for
// it, while stats and results are still reported for both runs.
TEST(RunCommand, RequestNumbersIncreaseAndReservedOrganisationsAreNotCounted) {
  auto bytes = sched_test::c_program("exit0", kExit0);
  ASSERT_FALSE(bytes.empty());
  Apps apps;
  const auto own = sched_test::app_id("own", kReservedOrganization);
  apps.add(own, bytes);
  auto recorder = std::make_shared<TestRecorder>();
  RunControl c1, c2;
  auto first = run_command(own, "node-1", apps.services(recorder), ApplicationType::long_running(), c1);
  auto second = run_command(own, "node-1", apps.services(recorder), ApplicationType::long_running(), c2);
  ASSERT_TRUE(first && second);
  // The numbers are consecutive because no other run starts between these two.
  EXPECT_EQ(second->request_id, first->request_id + 1);
  EXPECT_EQ(recorder->count("execution"), 0u);
  EXPECT_EQ(recorder->count("stats"), 2u);
  EXPECT_EQ(recorder->count("result"), 2u);
}

TEST(RunCommand, FailedSendsAreLoggedAndTheRunStillReturnsItsResult) {
  auto bytes = sched_test::c_program("exit0", kExit0);
  ASSERT_FALSE(bytes.empty());
  Apps apps;
  const auto id = sched_test::app_id("app");
  apps.add(id, bytes);
  auto recorder = std::make_shared<TestRecorder>();
  // Both database sends now fail, yet the run has to return its result and log one line for each
  // failed send.
  recorder->fail_sends = true;
  auto capture = std::make_shared<LogCapture>();
  telemetry::add_sink(capture);
  RunControl control;
  auto r = run_command(id, "node-1", apps.services(recorder), ApplicationType::cronjob(5), control);
  telemetry::clear_sinks();
  ASSERT_TRUE(r.has_value());
  // The two failures are written in different forms: this line carries the error's display text,
  // the one below its debug form, of which just the beginning is matched.
  EXPECT_EQ(capture->count("RuntimeQuery::ApplicationExecution error: Failed to execute database pool command: "
                           "`channel closed`"),
            1u);
  EXPECT_EQ(capture->count("Error when writing execution stats to the database `FailedToExecuteDbPoolCommand("), 1u);
}

TEST(RunCommand, MissingModulesAndInterruptedRunsRecordNothing) {
  Apps apps;
  auto recorder = std::make_shared<TestRecorder>();
  RunControl control;
  // This identifier was never added to the cache, so the lookup fails before a guest exists.
  auto missing = run_command(sched_test::app_id("absent"), "node-1", apps.services(recorder),
                             ApplicationType::cronjob(5), control);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), RunErrorCode::ModuleLookup);

  // The shutdown abandons a run: the guest is interrupted and nothing is recorded.
  auto bytes = sched_test::c_program("loop", kLoop);
  ASSERT_FALSE(bytes.empty());
  const auto id = sched_test::app_id("loop");
  apps.add(id, bytes);
  // A long-running application has no time limit, so the guest's endless loop ends through the
  // abandon signal alone.
  auto r = run_abandoned(id, apps.services(recorder));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), RunErrorCode::Abandoned);
  // One recorder served both runs, so this covers the missing module as well as the interrupted
  // one.
  EXPECT_TRUE(recorder->all().empty());
}

// A line the guest flushes reaches the log at its flush, and one it writes without a flush (a
// core module's fd_write, which has none) at the next tick of the periodic flusher, both while
// the run goes on; the shutdown then ends the run.
TEST(RunCommand, OutputReachesTheLogWhileTheRunGoesOn) {
  // The guest waits 1.5 s between its two flushed lines, so that the second flush falls clearly
  // between ticks of the periodic flusher. The endless loop afterwards keeps the program from
  // exiting, so output cannot appear merely because the run ended.
  const char* flushed =
      "#include <stdio.h>\n#include <time.h>\n"
      "static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t);"
      " return t.tv_sec + t.tv_nsec / 1e9; }\n"
      "int main(void) { puts(\"first line\"); fflush(stdout);\n"
      "  double until = now() + 1.5; while (now() < until) {}\n"
      "  puts(\"second line\"); fflush(stdout);\n"
      "  volatile unsigned x = 0; for (;;) x++; }\n";
  // Calls write directly and so bypasses the C library's own buffering; 15 is the length of
  // "unflushed line" (14) plus the newline.
  const char* unflushed =
      "#include <unistd.h>\n"
      "int main(void) { write(1, \"unflushed line\\n\", 15); volatile unsigned x = 0; for (;;) x++; }\n";
  boost::asio::io_context flusher;
  // Keeps flusher.run() from returning while no work is queued, as before the first run and
  // between the two cases.
  auto work = boost::asio::make_work_guard(flusher);
  std::thread flusher_thread([&] { flusher.run(); });
  struct Case {
    const char* name;
    const char* source;
    bool component;
    std::vector<std::string> lines;
  };
  // The flushed guest is a component and the unflushed one a core module, so the two cases take
  // different output paths.
  const Case cases[] = {{"flushed", flushed, true, {"first line", "second line"}},
                        {"unflushed", unflushed, false, {"unflushed line"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = sched_test::c_program(c.name, c.source, false, c.component);
    ASSERT_FALSE(bytes.empty());
    Apps apps;
    const auto id = sched_test::app_id(c.name);
    apps.add(id, bytes);
    auto recorder = std::make_shared<TestRecorder>();
    auto capture = std::make_shared<LogCapture>();
    telemetry::add_sink(capture);
    auto services = apps.services(recorder);
    // Apps::services leaves this unset; it puts the periodic flusher on the thread started above.
    services.flusher_executor = flusher.get_executor();
    RunControl control;
    const auto began = std::chrono::steady_clock::now();
    // Needs its own thread because run_command does not return until the run is abandoned below,
    // while this thread watches the log. The result is of no interest here.
    std::thread runner([&] { (void)run_command(id, "node-1", services, ApplicationType::long_running(), control); });
    // When each line reached the log, measured from the run's start.
    std::vector<std::optional<std::chrono::steady_clock::duration>> seen(c.lines.size());
    // Polls about every 10 ms and keeps the first sighting of each line. It stops early once all
    // lines were seen, or after 8 s, when a missing line is reported by the ASSERT further down.
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(8)) {
      for (const auto& l : capture->events())
        for (std::size_t i = 0; i < c.lines.size(); ++i)
          if (!seen[i] && l.target == "application_log" && l.message == c.lines[i])
            seen[i] = std::chrono::steady_clock::now() - began;
      if (std::ranges::all_of(seen, [](const auto& s) { return s.has_value(); })) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Must come before the join, as the guest never ends by itself.
    control.abandon();
    runner.join();
    telemetry::clear_sinks();
    // Also guards the comparisons below, which read the optional values without checking them.
    for (std::size_t i = 0; i < c.lines.size(); ++i) ASSERT_TRUE(seen[i]) << c.lines[i] << " never reached the log";
    // Within the flusher's period of the start (instantiation included)...
    EXPECT_LT(*seen[0], std::chrono::milliseconds(3500));
    // ...and a later flushed line at its flush, 1.5 s on, not at the flusher's next tick at 3 s.
    if (c.lines.size() > 1) {
      // The gap should be near 1.5 s. A first line at 0.1 s and a second at 1.6 s pass, while a
      // second line held back until the tick at 3 s would give 2.9 s and fail the upper bound.
      EXPECT_GT(*seen[1] - *seen[0], std::chrono::milliseconds(1000));
      EXPECT_LT(*seen[1] - *seen[0], std::chrono::milliseconds(2500));
    }
  }
  // With the guard gone, stop() makes run() return even if a timer is still pending, so the join
  // cannot hang on it.
  work.reset();
  flusher.stop();
  flusher_thread.join();
}

// A core module whose start function never ends: wat2wasm (scripts/setup installs it) builds it.
std::vector<std::uint8_t> looping_start_module() {
  const std::string dir = sched_test::fixture_dir();
  const std::string wat = dir + "/start_loop.wat", wasm = dir + "/start_loop.wasm";
  // The endless loop sits in the start function, which runs during instantiation, while _start is
  // empty. If the run ever reached _start it would end at once with success, so the time-out seen
  // by the test must come from instantiation.
  std::ofstream(wat) << "(module (memory (export \"memory\") 1) (func $spin (loop $l (br $l))) (start $spin)\n"
                        "  (func (export \"_start\")))\n";
  EXPECT_EQ(std::system(("wat2wasm '" + wat + "' -o '" + wasm + "'").c_str()), 0) << "wat2wasm (scripts/setup)";
  // If there is no file to open, the iterators yield an empty vector, which the test's ASSERT
  // catches.
  std::ifstream in(wasm, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The run's deadline covers instantiation: a start function that loops ends the run at its
// time-out (exit code 299), and the shutdown abandons it as it would the command itself.
TEST(RunCommand, AStartFunctionThatLoopsEndsAtTheTimeOutOrTheShutdown) {
  auto bytes = looping_start_module();
  ASSERT_FALSE(bytes.empty());
  Apps apps;
  const auto id = sched_test::app_id("start-loop");
  apps.add(id, bytes);
  auto recorder = std::make_shared<TestRecorder>();
  RunControl control;
  const auto began = std::chrono::steady_clock::now();
  auto r = run_command(id, "node-1", apps.services(recorder), ApplicationType::cronjob(1), control);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.has_value()) << r.error().full_display();
  EXPECT_EQ(r->exit_code, kTimedOutExitCode);
  // The limit is 1 s; the lower bound leaves 100 ms of slack for timer granularity, and the upper
  // one allows for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  // A timed-out run is still recorded, unlike the abandoned one that follows.
  EXPECT_EQ(recorder->count("result"), 1u);

  // Uses the same cached module as a long-running application, which has no time limit, so the
  // signal after 200 ms has to interrupt instantiation itself.
  auto stopped = run_abandoned(id, apps.services(recorder));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), RunErrorCode::Abandoned);
}

TEST(RunCommand, ApplicationTypeForms) {
  EXPECT_EQ(ApplicationType::cronjob(10).debug(), "Cronjob(10)");
  // The debug form quotes the arguments and ends with the limit in seconds, while text() below
  // gives the bare kind without either.
  EXPECT_EQ(ApplicationType::job({"a", "b"}, 5).debug(), "Job([\"a\", \"b\"], 5)");
  EXPECT_EQ(ApplicationType::long_running().debug(), "LongRunning");
  EXPECT_EQ(ApplicationType::job({}, 5).text(), "Job");
  // A limit of 0 means no limit rather than an immediate time-out, which is why cronjob(0) can run
  // "exit0" to its end in the table above.
  EXPECT_FALSE(ApplicationType::cronjob(0).time_limit().has_value());
  EXPECT_FALSE(ApplicationType::long_running().time_limit().has_value());
  EXPECT_EQ(ApplicationType::job({}, 7).time_limit(), std::chrono::seconds(7));
}

}  // namespace
}  // namespace kelv::runtime::process_runtime
