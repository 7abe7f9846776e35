// Trigger bookkeeping, application states and the node record on a seeded store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/app_db.h"
#include "kelv-db/pool.h"

namespace kelv::db {
namespace {

// Checks how claimed cron jobs, jobs and long-running rows are finished or released, and how
// application states and the node record are stored. The fixture seeds one region with a claimed
// row of each kind. A test then calls the function under test and reads the rows back through
// query_last, which returns the last statement's value for comparison as rendered text. A failing
// query marks the test as failed but still yields an empty value, so the test runs on. The cron
// schedule test needs no store and works on plain datetimes.
docdb::Value query_last(const std::string& text, const docdb::Params& params = {}) {
  auto db = get_db();
  auto r = db->query(text, params);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (!r) return {};
  EXPECT_TRUE(r->check().has_value()) << text << ": " << (r->check() ? "" : r->check().error().display());
  auto v = r->take(r->size() - 1);
  return v ? *v : docdb::Value();
}

// The store itself parses the text, so this works only once a database is open, and the text must
// be a valid datetime because the result is dereferenced unchecked. The schedule test, which has
// no store, builds its times from seconds instead.
docdb::Datetime at(const char* text) {
  auto v = query_last(fmt::format("RETURN <datetime>'{}';", text));
  return *v.as_datetime();
}

// The backquotes keep a key with colons, dots and hyphens together as one record id. The text is
// spliced into the statements below as it stands, without further quoting.
const char* kRegion = "application_region:`o:p:app:1.0.0:kelv-localhost::1`";

class TriggerTest : public testing::StoreTest {
 protected:
  // The base set-up and start() come first because query_last needs an open database. The region
  // is created before the three rows whose belongs_to points at it.
  void SetUp() override {
    StoreTest::SetUp();
    start();
    // A region row with a claimed cron job, a claimed long-running row and a claimed job.
    query_last(fmt::format(
        "CREATE {} SET region = 'kelv-localhost', app_id = 'o:p:app:1.0.0:kelv-localhost:p:1:h::', deployment_number = "
        "1, active = true, triggers = [], env = [], pipeline_id = 'p', file_hash = 'h', capabilities = "
        "{{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, max_memory: '', max_cpu: 1, timeout: ''}}, "
        "wasm_type = 'Component', application_version = "
        "type::thing('application_version', 'o:p:app:1.0.0');",
        kRegion));
    // The blanks around the schedule are deliberate input: the cron test reads this row back and
    // still expects a next run to be worked out from it.
    query_last(
        fmt::format("CREATE cronjob:c1 SET belongs_to = {}, schedule = ' 0 * * * * * ', timeout = 10, "
                    "next_execution = d'2026-01-01T10:00:00Z', status = 'Claimed', claimed_by = node:n1, "
                    "claimed_at = time::now();",
                    kRegion));
    query_last(
        fmt::format("CREATE long_running:l1 SET belongs_to = {}, status = 'Claimed', claimed_by = node:n1, "
                    "claimed_at = time::now();",
                    kRegion));
    query_last(
        fmt::format("CREATE job:j1 SET belongs_to = {}, timeout = 5, status = 'Claimed', triggered_by = "
                    "account:`00000000-0000-0000-0000-000000000000`;",
                    kRegion));
  }
};

TEST_F(TriggerTest, CronRunIsRecordedOnceAndScheduledFromTheFinish) {
  // The select shapes the row for read_cronjob: app_id is filled with a constant and the time
  // column is renamed to created.
  auto row =
      query_last("SELECT id, 'x' AS app_id, schedule, timeout, next_execution, time AS created FROM cronjob:c1;");
  auto cron = read_cronjob(row.as_array()->front());
  ASSERT_TRUE(cron.has_value()) << cron.error().debug_form();
  // The 42 and the closing true are what the history check below reads back as request_id and
  // success.
  CronjobResult result{"node-1", at("2026-01-01T10:00:01Z"), at("2026-01-01T10:00:30Z"), 0, 7, 8, 9, 10, 42, true};
  // The finish time is passed in, so the outcome does not hang on the clock: the schedule fires at
  // second 0 of each minute, and from 10:00:30 that gives 10:01:00.
  auto first = finish_cronjob_at(*cron, result, at("2026-01-01T10:00:30Z"));
  ASSERT_TRUE(first.has_value()) << first.error().debug_form();
  EXPECT_TRUE(*first);
  // Rescheduling also gives up the claim: the row returns to Pending and claimed_by is cleared.
  EXPECT_EQ(query_last("SELECT VALUE [status, next_execution, claimed_by] FROM cronjob:c1;").render(),
            "[['Pending', d'2026-01-01T10:01:00Z', NONE]]");
  EXPECT_EQ(query_last("SELECT VALUE [triggered_by, request_id, success] FROM cronjob_history;").render(),
            "[['Schedule', 42, true]]");
  EXPECT_EQ(query_last("SELECT VALUE count() FROM cronjob_has_history GROUP ALL;").render(), "[1]");
  // The same run again: the history record exists, nothing changes.
  auto second = finish_cronjob_at(*cron, result, at("2026-01-01T10:00:40Z"));
  ASSERT_TRUE(second.has_value());
  // Finishing at 10:00:40 would also lead to 10:01:00, so an unchanged next_execution proves
  // little by itself. The returned false and the history count of 1 show that the repeat wrote
  // nothing.
  EXPECT_FALSE(*second);
  EXPECT_EQ(query_last("SELECT VALUE [status, next_execution] FROM cronjob:c1;").render(),
            "[['Pending', d'2026-01-01T10:01:00Z']]");
  EXPECT_EQ(query_last("SELECT VALUE count() FROM cronjob_history GROUP ALL;").render(), "[1]");
}

TEST_F(TriggerTest, ScheduleWithoutNextTimeSendsNothing) {
  struct Case {
    const char* schedule;
    const char* says;
  };
  // Three different ways to fail: text that is no schedule, a wrong number of fields, and a
  // well-formed schedule whose year has passed.
  const Case cases[] = {
      {"not a schedule", "does not parse"},
      {"0 9 * * 1-5", "has five fields"},  // the five-field form is refused, never read its own way
      {"0 0 0 1 1 * 2020", "has no next execution time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    // Built by hand so that its schedule differs from the valid one stored in c1. The errors
    // therefore show that the schedule in the struct is the one used.
    Cronjob cron{docdb::RecordId{"cronjob", std::string("c1")}, "x", c.schedule, 10, at("2026-01-01T10:00:00Z")};
    auto r = finish_cronjob(cron, CronjobResult{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::QueryFailed);
    EXPECT_NE(r.error().display().find(c.says), std::string::npos) << r.error().display();
    // The failure must come before any write: the row keeps its claim and no history appears.
    // Counting an empty table with GROUP ALL yields no row at all, hence [] and not [0].
    EXPECT_EQ(query_last("SELECT VALUE status FROM cronjob:c1;").render(), "['Claimed']");
    EXPECT_EQ(query_last("SELECT VALUE count() FROM cronjob_history GROUP ALL;").render(), "[]");
  }
}

TEST_F(TriggerTest, JobsFinishOnceAndLongRunningRowsAreReleased) {
  JobResult result{"node-1",
                   at("2026-01-01T10:00:00Z"),
                   at("2026-01-01T10:00:02Z"),
                   3,
                   1,
                   2,
                   3,
                   4,
                   docdb::RecordId{"account", std::string("00000000-0000-0000-0000-000000000000")},
                   99,
                   false};
  docdb::RecordId job{"job", std::string("j1")};
  auto first = finish_job(job, result);
  ASSERT_TRUE(first.has_value()) << first.error().debug_form();
  EXPECT_TRUE(*first);
  // A run with exit code 3 and success false still ends as Finished. The status only says that the
  // run is over, while the history row holds its outcome.
  EXPECT_EQ(query_last("SELECT VALUE status FROM job:j1;").render(), "['Finished']");
  EXPECT_EQ(query_last("SELECT VALUE [exit_code, success] FROM job_history;").render(), "[[3, false]]");
  // A repeat is answered with the value false, not with an error, and adds no second history row.
  EXPECT_FALSE(*finish_job(job, result));
  EXPECT_EQ(query_last("SELECT VALUE count() FROM job_history GROUP ALL;").render(), "[1]");

  auto released = release_long_running(docdb::RecordId{"long_running", std::string("l1")});
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(*released);
  EXPECT_EQ(query_last("SELECT VALUE [status, claimed_by, claimed_at] FROM long_running:l1;").render(),
            "[['Pending', NONE, NONE]]");
}

// Expected values are offsets from base or absolute seconds. Noon on the same Thursday is base +
// 7170, which is 1 h 59 min 30 s after 10:00:30. In the 2262 case the start lies a few days before
// the largest time that signed 64-bit nanoseconds can hold, so the following 1 January no longer
// fits.
TEST(CronSchedule, NextTimes) {
  auto t = [](std::int64_t secs) { return docdb::Datetime{secs * 1'000'000'000}; };
  auto next = [](std::string_view text, docdb::Datetime after) {
    auto s = cron::parse(text);
    EXPECT_TRUE(s.has_value()) << text;
    return s ? next_execution_after(*s, after) : std::nullopt;
  };
  // 2026-01-01T10:00:30Z, a Thursday
  const std::int64_t base = 1767261630;
  EXPECT_EQ(next("0 * * * * *", t(base))->nanos, t(base + 30).nanos);
  EXPECT_EQ(next("0 */15 * * * *", t(base))->nanos, t(base + 870).nanos);  // 10:15:00
  EXPECT_EQ(next("0 0 12 * * Mon-Fri", t(base))->nanos / 1'000'000'000, 1767268800);
  // Day-of-week numbers count from Sunday = 1: 2-6 is Monday to Friday, so Friday the 2nd.
  EXPECT_EQ(next("0 0 9 * * 2-6", t(base))->nanos / 1'000'000'000, 1767344400);
  EXPECT_EQ(next("0 0 0 * * 1", t(base))->nanos / 1'000'000'000, 1767484800);  // Sunday the 4th
  // A fraction of a second past a run time does not make that time "after".
  EXPECT_EQ(next("* * * * * *", docdb::Datetime{t(base).nanos + 1})->nanos, t(base + 1).nanos);
  EXPECT_FALSE(next("0 0 0 1 1 * 2020", t(base)).has_value());
  // Beyond what a datetime holds (2262) there is no storable time.
  EXPECT_FALSE(next("0 0 0 1 1 *", t(9'223'000'000)).has_value());
  EXPECT_FALSE(cron::parse("*/15 * * * *").has_value());  // five fields are refused
}

TEST_F(TriggerTest, StateRecordsAndTheirEdges) {
  auto id = *AppId::from_text("o:p:app:1.0.0:kelv-localhost:p:1:h::");
  auto node = *NodeUuid::parse("0195f3a4-1111-7222-8333-444455556666");
  ApplicationState state{ExecutionStatus::Success, at("2026-01-01T10:00:00Z"), 0, 0, id, node};
  const std::string text = upsert_state_query(state);
  // Durations of zero are written out rather than left out of the statement.
  EXPECT_NE(text.find("load_duration: 0, execution_duration: 0"), std::string::npos);
  // The two texts run as one query, so the first has to end its own statement, and the state is
  // written before the edge that points to it.
  query_last(text + relate_region_state_query(state));
  // Relating the same pair again must not add a second edge, which the count of 1 confirms.
  query_last(relate_region_state_query(state));
  EXPECT_EQ(query_last("SELECT VALUE count() FROM application_region_has_states GROUP ALL;").render(), "[1]");
  EXPECT_EQ(query_last("SELECT VALUE last_execution.status FROM application_state;").render(), "['Success']");

  // The runtime pool writes the same records.
  pool::runtime::ExecutionStats stats{id, false, at("2026-01-01T11:00:00Z"), 5, 6};
  // With the same app id and node, the pool overwrites the existing state: the query below finds a
  // single row, where the false flag has become Failed and the 5 is the load duration.
  ASSERT_TRUE(pool::runtime::save_application_state(stats, node).has_value());
  EXPECT_EQ(query_last("SELECT VALUE [last_execution.status, last_execution.details.load_duration] FROM "
                       "application_state;")
                .render(),
            "[['Failed', 5]]");
}

TEST_F(TriggerTest, NodeRecordIsSavedOnceWithoutSecrets) {
  kelv::runtime_conf::TrackedRuntimeConfig config;
  config.database.app_db_password.value = "hunter2";
  config.database.app_db_password.source = kelv::runtime_conf::ConfigSource::Args;
  auto node_id = *NodeUuid::parse("0195f3a4-1111-7222-8333-444455556666");
  auto node = Node::create(node_id, "1.3.2", "kelv-localhost", config, std::nullopt, {});
  EXPECT_EQ(node.node_id, "0195f3a4-1111-7222-8333-444455556666");
  // The password text must not appear anywhere in the dumped configuration, yet the entry stays
  // and still tells where the value came from.
  EXPECT_EQ(node.configuration.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(node.configuration["database"]["app_db_password"]["source"], "Args");
  auto value = node.to_value();
  EXPECT_TRUE(value.field("time").is_none());
  EXPECT_TRUE(value.field("ip_addr").is_none());
  EXPECT_EQ(value.field("ip_addresses").render(), "[]");
  auto db = get_db();
  docdb::RecordId id{"node", node.node_id};
  ASSERT_TRUE(db->insert(id, value).has_value());
  // A second insert under the same id fails instead of overwriting the first record.
  EXPECT_FALSE(db->insert(id, value).has_value());
  EXPECT_EQ(query_last("SELECT VALUE status FROM node;").render(), "['Active']");
}

}  // namespace
}  // namespace kelv::db
