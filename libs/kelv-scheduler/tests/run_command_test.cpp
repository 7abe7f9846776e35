// One process run of a WASI command: exit codes, time-out, traps, the records a run leaves.
#include "kelv-scheduler/run_command.h"

#include <gtest/gtest.h>

#include "process_fixture.h"

namespace kelv::runtime::process_runtime {
namespace {

using sched_test::Apps;
using sched_test::LogCapture;
using sched_test::TestRecorder;

const char* kExit3 = "int main(void) { return 3; }\n";
const char* kExit0 = "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n";
const char* kTrap = "int main(void) { __builtin_trap(); }\n";
const char* kLoop = "int main(void) { volatile unsigned x = 0; for (;;) x++; }\n";
const char* kReactor = "int answer(void) { return 42; }\n";

struct ExitCase {
  const char* name;
  const char* source;
  bool reactor;
  bool component;
  ApplicationType type;
  std::optional<std::int64_t> fuel;
  std::int32_t exit_code;
  bool failure_logged;  // a trap, fuel exhaustion or a missing entry point: one ERROR with app_id
};

TEST(RunCommand, ExitCodesOfCommands) {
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
    Apps apps;
    const auto id = sched_test::app_id(c.name);
    apps.add(id, bytes, c.fuel);
    auto recorder = std::make_shared<TestRecorder>();
    auto capture = std::make_shared<LogCapture>();
    telemetry::add_sink(capture);
    RunControl control;
    auto r = run_command(id, "node-1", apps.services(recorder), c.type, control);
    telemetry::clear_sinks();
    ASSERT_TRUE(r.has_value()) << r.error().full_display();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_GT(r->memory_usage, 0u);
    const bool success = c.exit_code == 0;
    // Meter, counter and state all say the same.
    for (const auto& rec : recorder->all()) {
      if (rec.what == "result" || rec.what == "stats") {
        EXPECT_EQ(rec.success, success) << rec.what;
      }
    }
    EXPECT_EQ(recorder->count("execution"), 1u);
    EXPECT_EQ(recorder->count("stats"), 1u);
    EXPECT_EQ(recorder->count("result"), 1u);
    EXPECT_EQ(recorder->count("metrics"), 1u);
    std::size_t failures = 0;
    for (const auto& l : capture->lines())
      failures += l.level == telemetry::Level::Error && l.target == "Process runtime" &&
                  l.message.starts_with("The application failed while running");
    EXPECT_EQ(failures, c.failure_logged ? 1u : 0u);
  }
}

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
  recorder->fail_sends = true;
  auto capture = std::make_shared<LogCapture>();
  telemetry::add_sink(capture);
  RunControl control;
  auto r = run_command(id, "node-1", apps.services(recorder), ApplicationType::cronjob(5), control);
  telemetry::clear_sinks();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(capture->count("RuntimeQuery::ApplicationExecution error: Failed to execute database pool command: "
                           "`channel closed`"),
            1u);
  EXPECT_EQ(capture->count("Error when writing execution stats to the database `FailedToExecuteDbPoolCommand("), 1u);
}

TEST(RunCommand, MissingModulesAndInterruptedRunsRecordNothing) {
  Apps apps;
  auto recorder = std::make_shared<TestRecorder>();
  RunControl control;
  auto missing = run_command(sched_test::app_id("absent"), "node-1", apps.services(recorder),
                             ApplicationType::cronjob(5), control);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), RunErrorCode::ModuleLookup);

  // The shutdown abandons a run: the guest is interrupted and nothing is recorded.
  auto bytes = sched_test::c_program("loop", kLoop);
  ASSERT_FALSE(bytes.empty());
  const auto id = sched_test::app_id("loop");
  apps.add(id, bytes);
  RunControl abandoned;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abandoned.abandon();
  });
  auto r = run_command(id, "node-1", apps.services(recorder), ApplicationType::long_running(), abandoned);
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), RunErrorCode::Abandoned);
  EXPECT_TRUE(recorder->all().empty());
}

TEST(RunCommand, ApplicationTypeForms) {
  EXPECT_EQ(ApplicationType::cronjob(10).debug(), "Cronjob(10)");
  EXPECT_EQ(ApplicationType::job({"a", "b"}, 5).debug(), "Job([\"a\", \"b\"], 5)");
  EXPECT_EQ(ApplicationType::long_running().debug(), "LongRunning");
  EXPECT_EQ(ApplicationType::job({}, 5).text(), "Job");
  EXPECT_FALSE(ApplicationType::cronjob(0).time_limit().has_value());
  EXPECT_FALSE(ApplicationType::long_running().time_limit().has_value());
  EXPECT_EQ(ApplicationType::job({}, 7).time_limit(), std::chrono::seconds(7));
}

}  // namespace
}  // namespace kelv::runtime::process_runtime
