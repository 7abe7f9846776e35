// The process runtime on one store shared by several runtimes with their own node ids: claims
// between nodes, the runs' rows and records, releases, and the shutdown's drain.
#include "kelv-scheduler/process_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "kelv-db/housekeeping.h"
#include "kelv-db/trigger_rows.h"
#include "process_fixture.h"
#include "kelv-routes/testing/app_db_fixture.h"

namespace kelv::runtime::process_runtime {
namespace {

using namespace sched_test;
using namespace std::chrono_literals;

constexpr std::string_view kNodeA = "0195f3a4-0000-7000-8000-00000000000a";
constexpr std::string_view kNodeB = "0195f3a4-0000-7000-8000-00000000000b";
constexpr std::string_view kNodeC = "0195f3a4-0000-7000-8000-00000000000c";

const char* kQuick = "int main(void) { return 0; }\n";
const char* kSleep2 = "#include <unistd.h>\nint main(void) { sleep(2); return 0; }\n";
const char* kSleep60 = "#include <unistd.h>\nint main(void) { sleep(60); return 0; }\n";

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class ProcessRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open_store(conn());
    recorder = std::make_shared<TestRecorder>();
    capture = std::make_shared<LogCapture>();
    telemetry::add_sink(capture);
  }
  void TearDown() override {
    runtimes.clear();
    telemetry::clear_sinks();
    kelv::db::reset_databases();
  }
  virtual std::string conn() { return "memory"; }

  // An application `name` running `source`, with its region row.
  void app(std::string_view name, const char* source) {
    auto bytes = c_program(std::string(name) == "quick" ? "quick" : std::string(name), source);
    ASSERT_FALSE(bytes.empty());
    apps.add(app_id(name), bytes);
    region_row(name);
  }
  SchedulerOptions options(std::string_view node, std::uint64_t max = 3) {
    SchedulerOptions o;
    o.region = "kelv-localhost";
    o.target_wasi_version = std::string(kWasi);
    o.node_id = std::string(node);
    o.max_active_cronjobs = o.max_active_long_running = o.max_active_jobs = max;
    o.load_every = 50ms;
    o.clean_up_every = 100ms;
    o.drain = 1s;
    o.finish_retry_first = 50ms;
    o.finish_retry_ceiling = 200ms;
    return o;
  }
  ProcessRuntime& start(SchedulerOptions o) {
    tokens.emplace_back();
    runtimes.push_back(ProcessRuntime::start(std::move(o), apps.services(recorder), tokens.back()));
    return *runtimes.back();
  }

  // A run that ends after a release pass gave its row to another node: its finish writes
  // nothing (no history, no execution counted, no application state) and logs the WARN, and the
  // other node's claim stands. Its meter records are this node's own and stay.
  void finish_after_release() {
    app("sleep2", kSleep2);
    node_row(kNodeA);
    node_row(kNodeB);
    cron_row("slow", "sleep2", "0 0 0 1 1 *");
    auto o = options(kNodeA, 1);
    o.clean_up_every = 1h;  // the test runs the release itself
    start(o);
    ASSERT_TRUE(eventually([] { return count(fmt::format("cronjob WHERE claimed_by = node:`{}`", kNodeA)) == 1; }));
    // Node A stops refreshing its record: another node's release pass puts the row back, and
    // node B claims it.
    q(fmt::format("UPDATE node:`{}` SET status = 'Inactive';", kNodeA));
    clean_up_background_work(kWasi);
    auto taken = kelv::db::claim_due_cronjobs("kelv-localhost", kNodeB, 1, kWasi);
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(taken->size(), 1u);
    // A's run ends: nothing written, one WARN.
    ASSERT_TRUE(eventually([&] { return capture->count("ended after its claim was released") == 1; }));
    runtimes.clear();
    EXPECT_EQ(count("cronjob_history"), 0);
    EXPECT_EQ(count(fmt::format("cronjob WHERE claimed_by = node:`{}` AND status = 'Claimed'", kNodeB)), 1);
    EXPECT_EQ(recorder->count("execution"), 0u);
    EXPECT_EQ(recorder->count("stats"), 0u);
    EXPECT_EQ(recorder->count("result"), 1u);
    EXPECT_EQ(recorder->count("metrics"), 1u);
  }

  Apps apps;
  std::shared_ptr<TestRecorder> recorder;
  std::shared_ptr<LogCapture> capture;
  std::vector<net::CancelToken> tokens;
  std::vector<std::unique_ptr<ProcessRuntime>> runtimes;
};

TEST_F(ProcessRuntimeTest, TwoRuntimesRunEachDueCronJobOnce) {
  app("quick", kQuick);
  node_row(kNodeA);
  node_row(kNodeB);
  // Yearly schedules: each job is due once in this test.
  for (int i = 0; i < 8; ++i) cron_row(fmt::format("c{}", i), "quick", "0 0 0 1 1 *");
  start(options(kNodeA, 2));
  start(options(kNodeB, 2));
  ASSERT_TRUE(eventually([] { return count("cronjob_history") == 8; }));
  std::this_thread::sleep_for(300ms);
  runtimes.clear();
  EXPECT_EQ(count("cronjob_history"), 8);
  EXPECT_EQ(count("cronjob WHERE status = 'Pending'"), 8);
  EXPECT_EQ(recorder->count("stats"), 8u);
  EXPECT_EQ(count("cronjob_history WHERE success = true AND exit_code = 0"), 8);
}

// A WASI preview-1 core module as a deploy records it: part 9 of its identifier and its region
// row carry "wasm32-wasip1-wasm". The claim texts take only rows of the node's own
// `target-wasi-version`, so a node of the default (preview 2) kind leaves the row alone and a
// node started for preview 1 claims it and runs the module.
TEST_F(ProcessRuntimeTest, PreviewOneRowsRunOnANodeOfThatTarget) {
  constexpr std::string_view kP1 = "wasm32-wasip1-wasm";
  const auto id = *AppId::from_text(fmt::format("o:p:p1:1.0.0:kelv-localhost:p:1:h::{}", kP1));
  apps.add(id, c_program("quick", kQuick));
  q(fmt::format(
      "CREATE application_region:p1 SET region = 'kelv-localhost', app_id = '{}', deployment_number = 1, "
      "active = true, is_deleted = false, is_suspended = false, target_wasi_version = '{}', triggers = [], env = [], "
      "pipeline_id = 'p', file_hash = 'h', capabilities = {{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, "
      "max_memory: '', max_cpu: 1, timeout: ''}}, wasm_type = 'Core', application_version = "
      "type::thing('application_version', 'o:p:p1:1.0.0');",
      id.text(), kP1));
  node_row(kNodeA);
  node_row(kNodeB);
  cron_row("p1tick", "p1", "0 0 0 1 1 *");
  auto preview2 = options(kNodeA);
  preview2.target_wasi_version = "wasm32-wasip2-wasm";
  start(preview2);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(count("cronjob WHERE status = 'Pending'"), 1);
  EXPECT_EQ(count("cronjob_history"), 0);
  auto preview1 = options(kNodeB);
  preview1.target_wasi_version = std::string(kP1);
  start(preview1);
  ASSERT_TRUE(eventually([] { return count("cronjob_history") == 1; }));
  EXPECT_EQ(count(fmt::format("cronjob_history WHERE success = true AND exit_code = 0 AND node_id = '{}'", kNodeB)), 1);
}

TEST_F(ProcessRuntimeTest, NoMaximumNoRun) {
  app("quick", kQuick);
  node_row(kNodeA);
  cron_row("c", "quick", "0 0 0 1 1 *");
  job_row("j", "quick");
  long_running_row("l", "quick");
  start(options(kNodeA, 0));
  std::this_thread::sleep_for(400ms);
  runtimes.clear();
  EXPECT_TRUE(recorder->all().empty());
  EXPECT_EQ(count("cronjob WHERE status = 'Pending'"), 1);
  EXPECT_EQ(count("job WHERE status = 'Queued'"), 1);
}

TEST_F(ProcessRuntimeTest, TicksDuringALongRunAreSkipped) {
  app("sleep2", kSleep2);
  node_row(kNodeA);
  cron_row("every_second", "sleep2", "* * * * * *");
  start(options(kNodeA, 1));
  ASSERT_TRUE(eventually([] { return count("cronjob_history") >= 1; }));
  runtimes.clear();
  // One run, one row; the next execution comes after the run's end, with no catch-up runs.
  const auto rows = q("SELECT VALUE [executed, finished] FROM cronjob_history;");
  ASSERT_EQ(rows.as_array()->size(), 1u);
  const auto finished = rows.as_array()->front().as_array()->at(1).as_datetime()->nanos;
  const auto executed = rows.as_array()->front().as_array()->at(0).as_datetime()->nanos;
  EXPECT_GE(finished - executed, 1'900'000'000);
  const auto next = q("SELECT VALUE next_execution FROM cronjob:every_second;").as_array()->front().as_datetime()->nanos;
  EXPECT_GT(next, finished);
  EXPECT_EQ(recorder->count("stats"), 1u);
}

TEST_F(ProcessRuntimeTest, JobsOfOneApplicationRunOneAfterAnotherInOneTask) {
  app("quick", kQuick);
  node_row(kNodeA);
  for (int i = 0; i < 4; ++i) job_row(fmt::format("j{}", i), "quick", false);
  start(options(kNodeA, 3));
  ASSERT_TRUE(eventually([] { return count("job WHERE status = 'Finished'") == 4; }));
  runtimes.clear();
  EXPECT_EQ(count("job_history"), 4);
  EXPECT_EQ(recorder->count("stats"), 4u);
}

TEST_F(ProcessRuntimeTest, AFinishAfterItsClaimWasReleasedWritesNothing) { finish_after_release(); }

// Each pass hands the jobs still waiting in the local queue back before it claims again. While
// the store refuses that hand-back the jobs stay this node's in the database, queued nowhere and
// freed by no release pass (the node is alive): they must be handed back once the store takes it,
// and each job still runs exactly once.
TEST_F(ProcessRuntimeTest, JobsWhoseHandBackFailedAreHandedBackByALaterPass) {
  app("pause", "#include <unistd.h>\nint main(void) { usleep(300000); return 0; }\n");
  node_row(kNodeA);
  for (int i = 0; i < 4; ++i) job_row(fmt::format("j{}", i), "pause", false);
  q("DEFINE EVENT refuse ON TABLE job WHEN $before.status = 'Claimed' AND $after.status = 'Queued' THEN { THROW "
    "'hand-back refused' };");
  // One run at a time: one job runs, three wait in the local queue and each later pass drains
  // them and fails to hand them back.
  start(options(kNodeA, 1));
  ASSERT_TRUE(eventually([] { return count("job WHERE status = 'Finished'") == 1; }));
  q("REMOVE EVENT refuse ON TABLE job;");
  EXPECT_TRUE(eventually([] { return count("job WHERE status = 'Finished'") == 4; }))
      << count("job WHERE status = 'Claimed'") << " still claimed";
  runtimes.clear();
  EXPECT_EQ(count("job_history"), 4);
  EXPECT_EQ(recorder->count("stats"), 4u);
  EXPECT_GE(capture->count("hand-back refused"), 1u);
}

TEST_F(ProcessRuntimeTest, ShutdownDrainsShortRunsAndInterruptsLongOnes) {
  app("sleep2", kSleep2);
  app("sleep60", kSleep60);
  node_row(kNodeA);
  job_row("short", "sleep2");
  long_running_row("long", "sleep60");
  auto o = options(kNodeA, 1);
  o.drain = 5s;
  auto& runtime = start(o);
  ASSERT_TRUE(eventually([] {
    return count("job WHERE status = 'Claimed'") == 1 && count("long_running WHERE status = 'Claimed'") == 1;
  }));
  tokens.back().cancel();
  const auto begun = std::chrono::steady_clock::now();
  runtime.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  // The short run finished within the drain: its history, counter and state are written.
  EXPECT_EQ(count("job WHERE status = 'Finished'"), 1);
  EXPECT_EQ(count("job_history"), 1);
  EXPECT_EQ(recorder->count("stats"), 1u);
  EXPECT_EQ(recorder->count("execution"), 1u);
  // The long one was interrupted and recorded nothing; its row stays claimed.
  EXPECT_EQ(capture->count("Timeout reached! Some processes did not finish in time."), 1u);
  EXPECT_EQ(count("long_running WHERE status = 'Claimed'"), 1);
  EXPECT_EQ(runtime.context().task_tracker->live(), 0u);
}

// Nodes on one shared store race for the same due rows; the losers' commits conflict. That is
// no fault (DEBUG, nothing claimed this pass); every other claim failure stays an ERROR.
TEST_F(ProcessRuntimeTest, AClaimLostToAnotherNodeIsNoError) {
  using kelv::db::Error;
  using kelv::db::ErrorCode;
  struct Case {
    Error error;
    telemetry::Level level;
    std::string_view says;
  };
  const Case cases[] = {
      {Error::engine(ErrorCode::QueryFailed, docdb::DbError(docdb::DbErrorCode::Conflict, "Failed to commit")),
       telemetry::Level::Debug, "No cronjobs claimed this pass: another node claimed them first"},
      {Error::engine(ErrorCode::QueryFailed, docdb::DbError(docdb::DbErrorCode::Statement, "WriteConflict")),
       telemetry::Level::Debug, "No cronjobs claimed this pass: another node claimed them first"},
      {Error::text(ErrorCode::FailedToExecuteDbPoolCommand, "channel closed"), telemetry::Level::Error,
       "Failure to retrieve cronjobs. Error `"},
      {Error::not_initialised(), telemetry::Level::Error, "Failure to retrieve cronjobs. Error `"},
      {Error::engine(ErrorCode::QueryFailed, docdb::DbError(docdb::DbErrorCode::Parse, "Unexpected token")),
       telemetry::Level::Error, "Failure to retrieve cronjobs. Error `"},
  };
  const auto was = telemetry::max_level();
  telemetry::set_max_level(telemetry::Level::Debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug_form());
    capture = std::make_shared<LogCapture>();
    telemetry::clear_sinks();
    telemetry::add_sink(capture);
    report_claim_failure("cronjobs", c.error);
    const auto lines = capture->events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_NE(lines[0].message.find(c.says), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find(c.error.display()), std::string::npos) << lines[0].message;
  }
  telemetry::set_max_level(was);
}

TEST_F(ProcessRuntimeTest, StartAndShutdownLines) {
  struct Case {
    bool verbose;
    bool on_stdout;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.verbose);
    auto o = options(kNodeA, 2);
    o.verbose = c.verbose;
    ::testing::internal::CaptureStdout();
    start(o);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line =
        "Start process-runtime with Max-active-cronjobs: 2, Max-active-long-running: 2, Max-active-jobs: 2";
    EXPECT_EQ(out, c.on_stdout ? line + "\n" : "");
    EXPECT_EQ(capture->count(line), 1u);
    runtimes.clear();
    EXPECT_EQ(capture->count("Shutdown signal received, starting shutdown of Process-runtime."), c.verbose ? 1u : 0u);
    EXPECT_EQ(capture->count("All processes finished successfully."), c.verbose ? 1u : 0u);
    EXPECT_EQ(capture->count("Timeout reached!"), 0u);
    capture = std::make_shared<LogCapture>();
    telemetry::clear_sinks();
    telemetry::add_sink(capture);
  }
}

// Three runtimes on one RocksDB store, 1-second intervals: every tick and job runs once; a node
// that stops refreshing its record loses its claims to the others.
class ThreeRuntimes : public ProcessRuntimeTest {
 protected:
  std::string conn() override {
    dir = std::filesystem::temp_directory_path() / fmt::format("kelv-sched-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return "rocksdb://" + (dir / "db").string();
  }
  void TearDown() override {
    ProcessRuntimeTest::TearDown();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

TEST_F(ThreeRuntimes, AFinishAfterItsClaimWasReleasedWritesNothing) { finish_after_release(); }

TEST_F(ThreeRuntimes, EveryTickAndJobRunsOnceAndADeadNodesClaimsRunElsewhere) {
  app("quick", kQuick);
  app("sleep60", kSleep60);
  for (auto n : {kNodeA, kNodeB, kNodeC}) node_row(n);
  for (int i = 0; i < 6; ++i) cron_row(fmt::format("c{}", i), "quick", "0 0 0 1 1 *");
  for (int i = 0; i < 6; ++i) job_row(fmt::format("j{}", i), "quick");
  long_running_row("stuck", "sleep60");
  std::vector<SchedulerOptions> opts;
  for (auto n : {kNodeA, kNodeB, kNodeC}) {
    auto o = options(n, 2);
    o.load_every = 1s;
    o.clean_up_every = 1s;
    opts.push_back(o);
  }
  // Node C alone at first, so it claims the long-running row; then its keep-alive stops: its
  // record was last refreshed 61 s ago (the clock of that field is scripted), and the node
  // keep-alive's ageing pass makes it 'Inactive'.
  opts[2].max_active_cronjobs = opts[2].max_active_jobs = 0;
  start(opts[2]);
  ASSERT_TRUE(eventually([] { return count(fmt::format("long_running WHERE claimed_by = node:`{}`", kNodeC)) == 1; }));
  q("DEFINE FIELD OVERWRITE time.updated ON TABLE node TYPE option<datetime>;");
  q(fmt::format("UPDATE node:`{}` SET time.updated = time::now() - 61s;", kNodeC));
  ASSERT_TRUE(kelv::db::deactivate_old_nodes().has_value());
  EXPECT_EQ(count(fmt::format("node WHERE status = 'Inactive' AND node_id = '{}'", kNodeC)), 1);
  EXPECT_EQ(count("node WHERE status = 'Active'"), 2);
  start(opts[0]);
  start(opts[1]);
  ASSERT_TRUE(eventually([] {
    return count("cronjob_history") == 6 && count("job_history") == 6 &&
           count(fmt::format("long_running WHERE status = 'Claimed' AND claimed_by != node:`{}`", kNodeC)) == 1;
  }, 30s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count("cronjob_history"), 6);
  EXPECT_EQ(count("job_history"), 6);
  EXPECT_EQ(count("job WHERE status = 'Finished'"), 6);
  runtimes.clear();
}

}  // namespace
}  // namespace kelv::runtime::process_runtime
