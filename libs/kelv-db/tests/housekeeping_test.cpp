// The housekeeping statements: trigger changes, purge, node records, billing limits, retention.
#include "kelv-db/housekeeping.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/trigger_rows.h"

namespace kelv::db {
namespace {

// Runs the whole text and returns only the result of its last statement, so a setup batch can end
// in the SELECT under test. Failures are recorded with EXPECT, which doesn't stop the test: a
// query that can't run at all yields an empty value, and the caller carries on.
docdb::Value last(const std::string& text, const docdb::Params& params = {}) {
  auto r = get_db()->query(text, params);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  if (!r) return {};
  EXPECT_TRUE(r->check().has_value()) << text << ": " << (r->check() ? "" : r->check().error().display());
  auto v = r->take(r->size() - 1);
  return v ? *v : docdb::Value();
}

// The rendered text is compared literally, so an expected string fixes the quoting, the nesting
// and the order of the rows as well as their values.
std::string values(const std::string& text) { return last(text).render(); }

// Lets a test write `time.updated` itself: the schema otherwise sets it to the time of each write.
void script_updated(std::string_view table) {
  // Must run before the rows are created, or their scripted times would be replaced on writing.
  // The option type also admits rows that have no update time.
  last(fmt::format("DEFINE FIELD OVERWRITE time.updated ON TABLE {} TYPE option<datetime>;", table));
}

// Each test gets newly opened in-memory databases. Resetting both before and after keeps rows,
// redefined fields and dropped tables from reaching the next test.
class Housekeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_databases();
    auto r = init_db("127.0.0.1", "kelv-localhost", testing::options_for("memory", "memory"), false);
    ASSERT_TRUE(r.has_value()) << r.error().debug_form();
  }
  void TearDown() override { reset_databases(); }
};

// Leaves the status unset, so the 'Active' read back by the tests doesn't come from this helper.
Node test_node(std::string_view id) {
  Node n;
  n.node_id = std::string(id);
  n.node_version = "1.3.2";
  n.region = "kelv-localhost";
  n.configuration = nlohmann::ordered_json::object();
  n.ip_addresses = {{"lo", "127.0.0.1"}};
  return n;
}

TEST_F(Housekeeping, NodeRecordsAreRegisteredOnceAndKeptAlive) {
  const Node n = test_node("0195f3a4-0000-7000-8000-00000000000a");
  ASSERT_TRUE(register_node(n).has_value());
  // The same id a second time must be an error and not an overwrite; the query below then finds a
  // single row, still the first one.
  auto again = register_node(n);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), ErrorCode::FailedToSaveNodeInformation);
  EXPECT_EQ(values("SELECT VALUE [status, ip_addresses[0].addr] FROM node;"), "[['Active', '127.0.0.1']]");

  // Stands in for a node that was marked inactive while it was still running: its next keep-alive
  // has to bring it back.
  last("UPDATE node SET status = 'Inactive';");
  ASSERT_TRUE(refresh_node(n).has_value());
  EXPECT_EQ(values("SELECT VALUE status FROM node;"), "['Active']");
  // A record deleted meanwhile is written again by the keep-alive.
  last("DELETE node;");
  ASSERT_TRUE(refresh_node(n).has_value());
  // The record key is the node id itself, shown in angle brackets because its hyphens keep it from
  // being a plain identifier.
  EXPECT_EQ(values("SELECT VALUE [id, status] FROM node;"),
            "[[node:⟨0195f3a4-0000-7000-8000-00000000000a⟩, 'Active']]");
}

TEST_F(Housekeeping, NodesAgeIntoInactiveAndOut) {
  script_updated("node");
  struct Case {
    const char* key;
    const char* status;
    const char* updated;  // NONE: no update time
    const char* after;    // status after both passes, or "gone"
  };
  // The rows bracket both limits by one second: activity ends between 59 and 61 seconds, and an
  // inactive record goes once past 10 days. The rows just inside a limit have about a second for
  // the passes to run before they would cross it.
  const Case cases[] = {
      {"active59", "Active", "time::now() - 59s", "Active"},
      {"active61", "Active", "time::now() - 61s", "Inactive"},
      {"inactive_10d_minus", "Inactive", "time::now() - 10d + 1s", "Inactive"},
      {"inactive_10d_plus", "Inactive", "time::now() - 10d - 1s", "gone"},
  };
  // A record without an update time is left.
  last("CREATE node:no_time SET node_version = '1', region = 'r', node_id = 'n', status = 'Active', configuration = "
       "{}, ip_addresses = [];");
  // The time expression goes in unquoted, so the database works out each age from its own clock
  // when the row is created.
  for (const auto& c : cases)
    last(fmt::format("CREATE node:{0} SET node_version = '1', region = 'r', node_id = '{0}', status = '{1}', "
                     "configuration = {{}}, ip_addresses = [], time.updated = {2};",
                     c.key, c.status, c.updated));
  // Deactivation runs first, so active61 is already Inactive when the deletion looks at it. It
  // must survive that pass, being far younger than 10 days.
  ASSERT_TRUE(deactivate_old_nodes().has_value());
  ASSERT_TRUE(delete_old_nodes().has_value());
  EXPECT_EQ(values("SELECT VALUE status FROM node:no_time;"), "['Active']");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Selecting a deleted record is no error; it gives an empty list, which is how "gone" is
    // recognised.
    EXPECT_EQ(values(fmt::format("SELECT VALUE status FROM node:{};", c.key)),
              std::string(c.after) == "gone" ? "[]" : fmt::format("['{}']", c.after));
  }
}

TEST_F(Housekeeping, LogsAndMetricsOlderThanTheRetentionAreDeleted) {
  // The helper last() goes through get_db(), while these rows belong to the node database, so the
  // test queries that client directly.
  auto node = get_node_db();
  ASSERT_TRUE(node.has_value());
  // A failing ASSERT leaves only this lambda, not the test; it also needs the lambda to return
  // nothing.
  auto run = [&](const std::string& text) {
    auto r = node->query(text);
    ASSERT_TRUE(r.has_value()) << text << r.error().display();
    ASSERT_TRUE(r->check().has_value()) << text << r->check().error().display();
  };
  // Bare tables: the rows carry only the times the retention looks at.
  for (const char* table : {"log", "metric", "metric_value", "metric_histogram_value"})
    run(fmt::format("REMOVE TABLE IF EXISTS {0}; DEFINE TABLE {0} SCHEMALESS;", table));
  // One second either side of the 30 days.
  run("CREATE log:old SET time.updated = time::now() - 30d - 1s; CREATE log:young SET time.updated = time::now() - 29d;"
      " CREATE log:edge SET time.updated = time::now() - 30d + 1s; CREATE log:untimed SET time.updated = NONE;");
  // Metric values are aged by their timestamp, logs by time.updated. Here edge is one second short
  // of 30 days and stays, past is one second over and goes.
  run("CREATE metric:m SET time.updated = time::now() - 1d; CREATE metric_value:old SET timestamp = time::now() - 31d;"
      " CREATE metric_value:young SET timestamp = time::now() - 1d;"
      " CREATE metric_value:edge SET timestamp = time::now() - 30d + 1s;"
      " CREATE metric_value:past SET timestamp = time::now() - 30d - 1s;"
      " CREATE metric_histogram_value:old SET timestamp = time::now() - 31d;");
  ASSERT_TRUE(delete_old_logs("30d").has_value());
  ASSERT_TRUE(delete_old_metrics("30d").has_value());
  auto ids = [&](const std::string& table) {
    auto r = node->query("SELECT VALUE id FROM " + table + ";");
    return r->take(0)->render();
  };
  // The untimed row stays: without an update time a log never counts as older than the limit.
  EXPECT_EQ(ids("log"), "[log:edge, log:untimed, log:young]");
  EXPECT_EQ(ids("metric"), "[metric:m]");
  EXPECT_EQ(ids("metric_value"), "[metric_value:edge, metric_value:young]");
  EXPECT_EQ(ids("metric_histogram_value"), "[]");
}

TEST_F(Housekeeping, NoDatabaseNoHousekeeping) {
  // SetUp has already opened the databases, so they are closed again here to reach the state in
  // which each call must return an error code.
  reset_databases();
  EXPECT_EQ(delete_old_logs("30d").error().code(), ErrorCode::DatabaseIsNotIntialized);
  EXPECT_EQ(deactivate_old_nodes().error().code(), ErrorCode::DatabaseIsNotIntialized);
  EXPECT_EQ(register_node(test_node("x")).error().code(), ErrorCode::DatabaseIsNotIntialized);
  EXPECT_EQ(purge_deleted_applications(60).error().code(), ErrorCode::DatabaseIsNotIntialized);
}

}  // namespace
}  // namespace kelv::db

namespace kelv::db {
namespace {

TEST_F(Housekeeping, PurgeRemovesDeletedApplicationsWithTheirGraphOnceOtherNodesCouldSeeIt) {
  // Bare tables: only the edges and flags the purge walks.
  for (const char* table : {"application", "application_version", "application_region", "cronjob", "cronjob_history",
                            "job", "job_history", "long_running", "application_state", "project"})
    last(fmt::format("REMOVE TABLE IF EXISTS {0}; DEFINE TABLE {0} SCHEMALESS;", table));
  // The edges are tables of their own, so the purge has to remove them along with the records they
  // join. The state and job history tables exist but stay empty in this test.
  for (const char* rel : {"project_has_applications", "application_has_versions", "application_version_has_regions",
                          "region_has_applications", "application_region_has_states", "application_region_has_cronjobs",
                          "application_region_has_long_running", "application_region_has_jobs", "cronjob_has_history",
                          "job_has_history"})
    last(fmt::format("REMOVE TABLE IF EXISTS {0}; DEFINE TABLE {0} TYPE RELATION SCHEMALESS;", rel));
  struct Case {
    const char* key;
    bool deleted;
    const char* updated;
    bool purged;
  };
  // Age and flag are both needed: 61 seconds and deleted goes, 10 seconds and deleted waits, a day
  // old but not deleted stays.
  const Case cases[] = {
      {"old_deleted", true, "time::now() - 61s", true},
      {"fresh_deleted", true, "time::now() - 10s", false},  // other nodes may not have seen it yet
      {"kept", false, "time::now() - 1d", false},
  };
  last("CREATE project:p;");
  for (const auto& c : cases) {
    // Every record of a case shares its key, giving three separate graphs that meet only at the
    // project and the region. A purge that strays through either shared record would show up as a
    // missing row in another case.
    last(fmt::format("CREATE application:{0} SET is_deleted = {1}, time = {{ updated: {2} }};"
                     "CREATE application_version:{0}; CREATE application_region:{0}; CREATE cronjob:{0};"
                     "CREATE cronjob_history:{0}; CREATE job:{0}; CREATE long_running:{0};"
                     "RELATE project:p->project_has_applications->application:{0};"
                     "RELATE application:{0}->application_has_versions->application_version:{0};"
                     "RELATE application_version:{0}->application_version_has_regions->application_region:{0};"
                     "RELATE region:`kelv-localhost`->region_has_applications->application_region:{0};"
                     "RELATE application_region:{0}->application_region_has_cronjobs->cronjob:{0};"
                     "RELATE cronjob:{0}->cronjob_has_history->cronjob_history:{0};"
                     "RELATE application_region:{0}->application_region_has_jobs->job:{0};"
                     "RELATE application_region:{0}->application_region_has_long_running->long_running:{0};",
                     c.key, c.deleted, c.updated));
  }
  // Zero is raised to the 60 second minimum, which is why fresh_deleted, at 10 seconds, survives
  // this call.
  auto r = purge_deleted_applications(0);
  ASSERT_TRUE(r.has_value()) << r.error().debug_form();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    for (const char* table : {"application", "application_version", "application_region", "cronjob", "cronjob_history",
                              "job", "long_running"})
      EXPECT_EQ(values(fmt::format("SELECT VALUE count() FROM {}:{} GROUP ALL;", table, c.key)),
                c.purged ? "[]" : "[1]")
          << table;
  }
  // Three edges were made, one per case. The purged application's edge must go although the region
  // it starts from remains, leaving two.
  EXPECT_EQ(values("SELECT VALUE count() FROM region_has_applications GROUP ALL;"), "[2]");
  // The age used is the larger of the argument and 60 seconds: 0 becomes 60, while 120 is kept.
  EXPECT_NE(purge_deleted_applications_text(0).find("time::now() - 60s"), std::string::npos);
  EXPECT_NE(purge_deleted_applications_text(120).find("time::now() - 120s"), std::string::npos);
}

// A region's nodes run the purge every minute each: while the application table is unchanged and
// the last pass left no deleted application, a pass reads its mark alone. A write to the table,
// or a deleted application left to age, makes the next pass run whole.
TEST_F(Housekeeping, APurgeReadsNothingMoreWhileNoApplicationCanHaveBecomeRemovable) {
  for (const char* table : {"application", "application_version", "application_region", "project"})
    last(fmt::format("REMOVE TABLE IF EXISTS {0}; DEFINE TABLE {0} SCHEMALESS;", table));
  auto exists = [](const char* key) {
    return values(fmt::format("SELECT VALUE count() FROM application:{} GROUP ALL;", key)) == "[1]";
  };
  // Storing the current mark in the pass's memory makes it believe it has already seen the latest
  // write.
  auto mark_now = [] {
    auto m = app_db_mark(kPurgeTables);
    EXPECT_TRUE(m.has_value() && m->has_value());
    return m && *m ? **m : StoreMark{};
  };
  last("CREATE application:kept SET is_deleted = false;");
  // The caller keeps this between passes. A pass may be skipped only when the mark is unchanged
  // and none_waiting is true; the steps below break one condition at a time.
  PurgeSeen seen;
  ASSERT_TRUE(purge_deleted_applications(60, &seen).has_value());
  EXPECT_TRUE(seen.none_waiting);
  ASSERT_TRUE(seen.mark.has_value());

  // Removable, but written as far as the pass knows before its last run: it reads nothing more,
  // whatever is written to other tables.
  last("CREATE application:gone SET is_deleted = true, time = { updated: time::now() - 61s };");
  // At 61 seconds the row would be removed by a full pass, so its survival proves that the pass
  // was skipped.
  seen.mark = mark_now();
  ASSERT_TRUE(purge_deleted_applications(60, &seen).has_value());
  EXPECT_TRUE(exists("gone"));
  last("CREATE elsewhere:one SET a = 1;");
  ASSERT_TRUE(purge_deleted_applications(60, &seen).has_value());
  EXPECT_TRUE(exists("gone"));
  // A write to the application table: the pass runs and removes it.
  last("UPDATE application:kept SET is_deleted = false;");
  // The update stored the same value again, but a write alone moves the mark, and that is enough
  // for a full pass.
  ASSERT_TRUE(purge_deleted_applications(60, &seen).has_value());
  EXPECT_FALSE(exists("gone"));
  EXPECT_TRUE(exists("kept"));
  EXPECT_TRUE(seen.none_waiting);

  // Deleted but too young: the pass leaves it, and later passes run though nothing is written.
  last("CREATE application:young SET is_deleted = true, time = { updated: time::now() - 10s };");
  ASSERT_TRUE(purge_deleted_applications(60, &seen).has_value());
  EXPECT_TRUE(exists("young"));
  // The pass did run, because the CREATE moved the mark, but 10 seconds is under the limit. It
  // records that a deleted application is still waiting.
  EXPECT_FALSE(seen.none_waiting);
  last("UPDATE application:young SET time.updated = time::now() - 61s;");  // as if the minute went by
  // With the mark brought up to date, the table looks unchanged, so only none_waiting being false
  // can make the next pass run.
  seen.mark = mark_now();
  ASSERT_TRUE(purge_deleted_applications(60, &seen).has_value());
  EXPECT_FALSE(exists("young"));
  EXPECT_TRUE(seen.none_waiting);
}

}  // namespace
}  // namespace kelv::db
