// The node's background work: the monthly wake-up, registration and keep-alive, billing limits,
// the task's shutdown lines.
#include "kelv-scheduler/server_background_task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kelv-db/housekeeping.h"
#include "process_fixture.h"
#include "kelv-routes/testing/app_db_fixture.h"

namespace kelv::runtime::services {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using sched_test::q;

void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

sys_seconds at(int y, unsigned m, unsigned d, int h = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h);
}

TEST(MonthlyReset, WakesAtTheNextMonthsFirstMidnight) {
  struct Case {
    sys_seconds now, wake;
  };
  const Case cases[] = {
      {at(2026, 1, 31, 10), at(2026, 2, 1)},
      {at(2026, 12, 15), at(2027, 1, 1)},
      {at(2026, 3, 1), at(2026, 4, 1)},
      {at(2028, 2, 29, 23), at(2028, 3, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(next_month_start(c.now), c.wake);
  EXPECT_EQ(month_start(at(2026, 3, 17, 5)), at(2026, 3, 1));
}

TEST(Interfaces, TheHostsAddressesAreListed) {
  auto list = list_interface_addresses();
  ASSERT_TRUE(list.has_value()) << list.error().display();
  bool loopback = false;
  for (const auto& a : *list) loopback = loopback || a.addr == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

class Background : public ::testing::Test {
 protected:
  void SetUp() override {
    sched_test::open_store();
    set_node_registered(false);
  }
  void TearDown() override {
    kelv::db::reset_databases();
    telemetry::clear_sinks();
  }
};

kelv::db::Node node(std::string id = "0195f3a4-0000-7000-8000-00000000000a") {
  kelv::db::Node n;
  n.node_id = std::move(id);
  n.node_version = "1.3.2";
  n.region = "kelv-localhost";
  n.configuration = nlohmann::ordered_json::object();
  return n;
}

TEST_F(Background, RegistrationIsRetriedUntilTheDatabaseTakesTheRecord) {
  // The node table refuses the record (its version field wants a number) until it is mended.
  q("DEFINE FIELD OVERWRITE node_version ON TABLE node TYPE int;");
  auto capture = std::make_shared<sched_test::LogCapture>();
  telemetry::add_sink(capture);
  BackgroundTimings t;
  t.registration_first_retry = 20ms;
  t.registration_retry_ceiling = 40ms;
  // Mended once two attempts have failed (polled; the ceiling only stops a hung test).
  std::thread mender([capture] {
    for (int i = 0; i < 3000 && capture->count("Failed to register the node: FailedToSaveNodeInformation") < 2; ++i)
      std::this_thread::sleep_for(10ms);
    q("DEFINE FIELD OVERWRITE node_version ON TABLE node TYPE string;");
  });
  net::CancelToken token;
  run(register_node_with_retries(node(), t, token));
  mender.join();
  EXPECT_TRUE(node_registered());
  EXPECT_GE(capture->count("Failed to register the node: FailedToSaveNodeInformation"), 2u);
  EXPECT_EQ(sched_test::count("node WHERE status = 'Active'"), 1);
}

TEST_F(Background, KeepAliveWritesBackAMissingRecord) {
  ASSERT_TRUE(kelv::db::register_node(node()).has_value());
  q("DELETE node;");
  run(keep_node_alive_pass(node()));
  EXPECT_EQ(sched_test::count("node WHERE status = 'Active'"), 1);
  EXPECT_TRUE(node_registered());
}

TEST_F(Background, ShutdownLinesOfTheTask) {
  auto config = std::make_shared<kelv::runtime_conf::TrackedRuntimeConfig>();
  config->server.node_id.value = *kelv::runtime_conf::Uuid::parse("0195f3a4-0000-7000-8000-00000000000a");
  config->server.region.value = "kelv-localhost";
  config->server.deploy_layer.value = kelv::runtime_conf::Layer::Memory;
  config->database.node_db_delete_logs_older_than.value = "30d";
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    net::CancelToken token;
    std::thread stopper([token] {
      std::this_thread::sleep_for(300ms);
      token.cancel();
    });
    ::testing::internal::CaptureStdout();
    run(run_background_tasks(config, std::nullopt, token, verbose));
    const std::string out = ::testing::internal::GetCapturedStdout();
    stopper.join();
    EXPECT_EQ(out, verbose ? "Shutdown signal received, server-background-tasks is shutting down\n"
                             "No backup of the database will be performed because deploy-layer is set to Memory\n"
                             "server-background-tasks is shutdown\n"
                           : "");
    EXPECT_TRUE(node_registered());
  }
}

// One application per case with its counters of this month (or an earlier one) against a
// package of 10 requests, 1000 bytes and 3 job runs.
TEST_F(Background, BillingLimitsDisableApplicationsThatReachedThem) {
  struct Case {
    const char* name;
    int invocations;
    int egress;
    int job_runs;
    bool earlier_month;
    bool disabled;
  };
  const Case cases[] = {
      {"at_requests", 10, 0, 0, false, true},   {"below_requests", 9, 0, 0, false, false},
      {"at_egress", 1, 1000, 0, false, true},   {"at_jobs", 1, 0, 3, false, true},
      {"old_month", 50, 5000, 9, true, false},
  };
  // Bare tables: the rows carry only what the limit statements read.
  for (const char* table :
       {"billing_package", "organization", "application", "application_counter", "application_job_counter"})
    q(fmt::format("REMOVE TABLE IF EXISTS {0}; DEFINE TABLE {0} SCHEMALESS;", table));
  q("CREATE billing_package:test CONTENT { max_incoming_requests: 10, max_outgoing_bandwidth_b: 1000, "
    "max_job_executions: 3 };");
  q("CREATE organization:test SET billing_package = billing_package:test;");
  for (const auto& c : cases) {
    q(fmt::format("CREATE application:{0} SET name = '{0}', project_id = 'p', organization_id = 'test', organization = "
                  "organization:test, kelv_status = {{is_active: true}}, is_deleted = false;",
                  c.name));
    const auto ymd = year_month_day{floor<days>(system_clock::now())};
    const std::string month = c.earlier_month ? "'200001'"
                                              : fmt::format("'{:04}{:02}'", static_cast<int>(ymd.year()),
                                                            static_cast<unsigned>(ymd.month()));
    q(fmt::format("CREATE application_counter:[application:{0}, {1}] SET invocations = {2}, egress_b = {3};", c.name,
                  month, c.invocations, c.egress));
    q(fmt::format("CREATE application_job_counter:[application:{0}, {1}] SET invocations = {2};", c.name, month,
                  c.job_runs));
  }
  run(billing_pass());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q(fmt::format("SELECT VALUE kelv_status.is_active FROM application:{};", c.name)).render(),
              c.disabled ? "[false]" : "[true]");
  }
  // A disabled application's time of disabling stays; one disabled before this month comes back.
  const auto disabled_at = q("SELECT VALUE kelv_status.disabled_at FROM application:at_requests;").render();
  run(billing_pass());
  EXPECT_EQ(q("SELECT VALUE kelv_status.disabled_at FROM application:at_requests;").render(), disabled_at);
  q("UPDATE application:below_requests SET kelv_status = {is_active: false, disabled_at: d'2000-01-31T10:00:00Z'};");
  run(billing_pass());
  EXPECT_EQ(q("SELECT VALUE kelv_status FROM application:below_requests;").render(), "[{ is_active: true }]");
  // A counter over its limit whose application is gone brings no record back.
  const auto ymd = year_month_day{floor<days>(system_clock::now())};
  q(fmt::format("CREATE application_counter:[application:gone, '{:04}{:02}'] SET invocations = 50, egress_b = 0;",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())));
  run(billing_pass());
  EXPECT_EQ(q("SELECT * FROM application:gone;").render(), "[]");

  // The periodic pass reads nothing more when no record its statements read was written since
  // it last ran and no month began: with the mark it saw unchanged, an application over its limit
  // stays on until the next write of a counter, a package or an application, whatever the nodes
  // write meanwhile, and one disabled before this month stays off until a month begins.
  q("UPDATE application:at_requests SET kelv_status = {is_active: true};");
  auto seen = kelv::db::app_db_mark(kelv::db::kBillingLimitTables);
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  const auto this_month = month_start(system_clock::now());
  BillingSeen read_at{*seen, this_month};
  run(billing_pass({}, &read_at));
  EXPECT_EQ(q("SELECT VALUE kelv_status.is_active FROM application:at_requests;").render(), "[true]");
  q("CREATE elsewhere:one SET a = 1;");
  ASSERT_TRUE(kelv::db::refresh_node(node()));  // a node's keep-alive
  run(billing_pass({}, &read_at));
  EXPECT_EQ(q("SELECT VALUE kelv_status.is_active FROM application:at_requests;").render(), "[true]");
  q("UPDATE application_counter SET invocations += 1 WHERE id[0] = application:at_requests;");
  run(billing_pass({}, &read_at));
  EXPECT_EQ(q("SELECT VALUE kelv_status.is_active FROM application:at_requests;").render(), "[false]");
  EXPECT_NE(read_at.mark, *seen);
  EXPECT_EQ(read_at.month, this_month);

  q("UPDATE application:below_requests SET kelv_status = {is_active: false, disabled_at: d'2000-01-31T10:00:00Z'};");
  auto written = kelv::db::app_db_mark(kelv::db::kBillingLimitTables);
  ASSERT_TRUE(written.has_value() && written->has_value());
  read_at = BillingSeen{*written, this_month};
  run(billing_pass({}, &read_at));
  EXPECT_EQ(q("SELECT VALUE kelv_status.is_active FROM application:below_requests;").render(), "[false]");
  // The pass seen last ran in an earlier month: this one's start re-enables it.
  read_at.month = month_start(this_month - days(1));
  run(billing_pass({}, &read_at));
  EXPECT_EQ(q("SELECT VALUE kelv_status FROM application:below_requests;").render(), "[{ is_active: true }]");
  EXPECT_EQ(read_at.month, this_month);
}

}  // namespace
}  // namespace kelv::runtime::services
