// What the runtime pool writes, on a memory store: counters and states (through the real pool,
// grouped and one by one), log records with their merging, metric series and points.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/db.h"
#include "kelv-db/node_db/log.h"
#include "kelv-db/node_db/metric.h"
#include "kelv-db/pool.h"
#include "kelv-db/records.h"

namespace kelv::db {
namespace {

using namespace std::chrono_literals;
using pool::runtime::ApplicationExecution;
using pool::runtime::ExecutionKind;
using pool::runtime::ExecutionStats;
using pool::runtime::RuntimePool;
using pool::runtime::RuntimeQuery;
using kelv::runtime_conf::AppId;
using NodeUuid = kelv::runtime_conf::Uuid;
using node_db::Attribute;
using node_db::Log;
using node_db::Metric;

const auto kNode = *NodeUuid::parse("0195f3a4-1111-7222-8333-444455556666");

docdb::Value query(docdb::Client db, const std::string& text, const docdb::Params& params = {}) {
  auto r = db.query(text, params);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (!r) return {};
  EXPECT_TRUE(r->check().has_value()) << text << ": " << (r->check() ? "" : r->check().error().display());
  auto v = r->take(r->size() - 1);
  return v ? *v : docdb::Value();
}
docdb::Value app_query(const std::string& text) { return query(*get_db(), text); }
docdb::Value node_query(const std::string& text) { return query(*get_node_db(), text); }

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PoolStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_databases();
    auto r = init_db("127.0.0.1", "kelv-localhost", testing::options_for("memory", "memory"), false);
    ASSERT_TRUE(r.has_value()) << r.error().debug_form();
  }
  void TearDown() override { reset_databases(); }
};

AppId app(std::string_view name, std::string_view org = "org", std::string_view project = "proj") {
  return *AppId::create("kelv-localhost", org, project, name, "pipe", "1.0.0", "hash");
}

// ---- counters and states ----

// The month of each execution is that of its own instant, whatever the one before it was: the
// first and last second of a month, the next month, a clock set back, a year's turn.
TEST(Counters, EachExecutionIsCountedInTheMonthOfItsInstant) {
  using namespace std::chrono;
  const auto at = [](year_month_day d, int h, int m, int s) { return sys_days{d} + hours{h} + minutes{m} + seconds{s}; };
  const struct {
    system_clock::time_point now;
    const char* month;
  } cases[] = {
      {at(year{2026} / 3 / 4, 12, 0, 0), "202603"},     {at(year{2026} / 3 / 31, 23, 59, 59), "202603"},
      {at(year{2026} / 4 / 1, 0, 0, 0), "202604"},      {at(year{2026} / 3 / 1, 0, 0, 0), "202603"},
      {at(year{2026} / 2 / 28, 23, 59, 59), "202602"},  {at(year{2026} / 12 / 31, 23, 59, 59), "202612"},
      {at(year{2027} / 1 / 1, 0, 0, 0), "202701"},      {at(year{2024} / 2 / 29, 8, 0, 0), "202402"},
      {at(year{2026} / 4 / 1, 0, 0, 0) - milliseconds{1}, "202603"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ApplicationExecution::create_at(app("a"), ExecutionKind::Http, c.now).year_month, c.month) << c.month;
}

TEST(Counters, StatementPerKind) {
  auto e = ApplicationExecution::create_at(app("a"), ExecutionKind::Http, std::chrono::sys_days{std::chrono::year{2026} / 3 / 4});
  EXPECT_EQ(pool::runtime::counter_upsert_query(e, 512),
            "UPSERT application_counter:[type::thing('application', 'org:proj:a'), '202603']\n"
            "                SET egress_b += 512,\n                    invocations += 1;");
  e.kind = ExecutionKind::CronJob;
  EXPECT_EQ(pool::runtime::counter_upsert_query(e, 0),
            "UPSERT application_cronjob_counter:[type::thing('application', 'org:proj:a'), '202603']\n"
            "                SET invocations += 1;");
  e.kind = ExecutionKind::Job;
  EXPECT_NE(pool::runtime::counter_upsert_query(e, 0).find("application_job_counter"), std::string::npos);
  e.kind = ExecutionKind::LongRunning;
  EXPECT_EQ(pool::runtime::counter_upsert_query(e, 0), "");
}

// The same messages through a pool that tallies them and one that writes them one by one give
// the same counters and states.
TEST_F(PoolStoreTest, CountersAndStatesGroupedOrOneByOne) {
  std::vector<std::string> states;  // each way's state record, but for its key and its times
  for (bool grouped : {true, false}) {
    SCOPED_TRACE(grouped ? "tallied" : "one by one");
    auto handlers = pool::runtime::default_handlers();
    if (!grouped) handlers.write_flush = nullptr;
    auto pool = *RuntimePool::create(64, kNode, {.batch_size = 50, .flush_interval = 10s}, handlers);
    const auto shop = *AppId::from_text(fmt::format("org:proj:{}:1.0.0:kelv-localhost:pipe:1:hash::", grouped ? "shop" : "shop2"));
    // The deployment's region record, which the state is related to.
    app_query(fmt::format(
        "CREATE application_region:`{}` SET region = 'kelv-localhost', app_id = '{}', deployment_number = 1, active = "
        "true, triggers = [], env = [], pipeline_id = 'pipe', file_hash = 'hash', capabilities = "
        "{{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, max_memory: '', max_cpu: 1, timeout: ''}}, "
        "wasm_type = 'Component', application_version = type::thing('application_version', '{}');",
        *shop.deployment_key(), shop.text(), shop.release_key()));
    const auto send_exec = [&](ExecutionKind kind, std::int64_t bytes) {
      ASSERT_TRUE(pool->send_blocking(RuntimeQuery::ApplicationExecution{bytes, ApplicationExecution::create(shop, kind)}));
    };
    send_exec(ExecutionKind::Http, 0);    // 0 bytes still counts a request
    send_exec(ExecutionKind::Http, 100);
    send_exec(ExecutionKind::CronJob, 0);
    send_exec(ExecutionKind::Job, 0);
    send_exec(ExecutionKind::Job, 0);
    send_exec(ExecutionKind::LongRunning, 0);  // counts nothing
    const docdb::Datetime started{1767261600'000000000};
    ASSERT_TRUE(pool->send_blocking(ExecutionStats{shop, true, started, 5, 6}));
    ASSERT_TRUE(pool->send_blocking(ExecutionStats{shop, false, started, 7, 8}));  // overwrites
    ASSERT_TRUE(pool->shutdown_blocking());
    const std::string key = fmt::format("[type::thing('application', '{}'), '{}']", shop.application_key(),
                                        ApplicationExecution::create(shop, ExecutionKind::Http).year_month);
    EXPECT_EQ(app_query(fmt::format("SELECT VALUE [invocations, egress_b] FROM application_counter:{};", key)).render(),
              "[[2, 100]]");
    EXPECT_EQ(app_query(fmt::format("SELECT VALUE invocations FROM application_cronjob_counter:{};", key)).render(),
              "[1]");
    EXPECT_EQ(app_query(fmt::format("SELECT VALUE invocations FROM application_job_counter:{};", key)).render(), "[2]");
    EXPECT_EQ(app_query(fmt::format("SELECT VALUE [last_execution.status, last_execution.details.load_duration] FROM "
                                    "application_state WHERE app_id = '{}';",
                                    shop.text()))
                  .render(),
              "[['Failed', 7]]");
    EXPECT_EQ(app_query(fmt::format("SELECT VALUE count() FROM application_region_has_states WHERE in = "
                                    "application_region:`{}` GROUP ALL;",
                                    *shop.deployment_key()))
                  .render(),
              "[1]");
    EXPECT_EQ(app_query(fmt::format("SELECT VALUE out = application_state:['{}', '{}'] FROM "
                                    "application_region_has_states WHERE in = application_region:`{}`;",
                                    shop.release_key(), kNode.to_string(), *shop.deployment_key()))
                  .render(),
              "[true]");
    states.push_back(
        app_query(fmt::format("SELECT VALUE [node_id, last_execution] FROM application_state:['{}', '{}'];",
                              shop.release_key(), kNode.to_string()))
            .render());
  }
  EXPECT_EQ(states[0], states[1]);
  EXPECT_NE(states[0].find("'Failed'"), std::string::npos) << states[0];
}

// A flush the database refuses for its contents is written again entry by entry: only the bad
// entry is lost.
TEST_F(PoolStoreTest, AFlushRefusedForItsContentsIsWrittenEntryByEntry) {
  auto handlers = pool::runtime::default_handlers();
  std::vector<std::size_t> flushes;  // the entries of each flush written
  auto real = handlers.write_flush;
  handlers.write_flush = [&](const pool::runtime::Flush& f, const NodeUuid& n) {
    flushes.push_back(f.counters.size() + f.states.size());
    return real(f, n);
  };
  auto pool = *RuntimePool::create(64, kNode, {.batch_size = 50, .flush_interval = 10s}, handlers);
  auto good = ApplicationExecution::create(app("good"), ExecutionKind::Http);
  auto bad = ApplicationExecution::create(app("bad"), ExecutionKind::Http);
  // The bad application's counter cannot take its message: its egress would pass the Int range.
  app_query(fmt::format("CREATE application_counter:[type::thing('application', 'org:proj:bad'), '{}'] SET egress_b "
                        "= 1, invocations = 1;",
                        bad.year_month));
  ASSERT_TRUE(pool->send_blocking(RuntimeQuery::ApplicationExecution{1, good}));
  ASSERT_TRUE(pool->send_blocking(RuntimeQuery::ApplicationExecution{INT64_MAX, bad}));
  ASSERT_TRUE(pool->send_blocking(RuntimeQuery::ApplicationExecution{1, good}));
  ASSERT_TRUE(pool->shutdown_blocking());
  EXPECT_EQ(flushes, (std::vector<std::size_t>{2, 1, 1}));
  const auto counted = [](const ApplicationExecution& e) {
    return app_query(fmt::format("SELECT VALUE [invocations, egress_b] FROM application_counter:[type::thing("
                                 "'application', '{}'), '{}'];",
                                 e.short_app_id, e.year_month))
        .render();
  };
  EXPECT_EQ(counted(good), "[[2, 2]]");
  EXPECT_EQ(counted(bad), "[[1, 1]]");  // as it was
}

// A flush whose transaction loses a conflict is sent again until it lands, and counts once: also
// when the first attempt landed but its answer was lost (the stored flush id makes the repeat add
// nothing), and when a later flush of the same node follows it.
TEST_F(PoolStoreTest, AFlushLosingAConflictIsRetriedAndCountedOnce) {
  enum class Injected { RefusedBeforeLanding, LandedButAnswerLost };
  for (auto injected : {Injected::RefusedBeforeLanding, Injected::LandedButAnswerLost}) {
    SCOPED_TRACE(injected == Injected::RefusedBeforeLanding ? "refused before landing" : "landed, answer lost");
    const std::string name = injected == Injected::RefusedBeforeLanding ? "refused" : "lost";
    auto handlers = pool::runtime::default_handlers();
    auto real = handlers.write_flush;
    std::atomic<int> attempts{0}, landed{0};
    std::vector<std::uint64_t> ids;  // written by the pool's thread before `attempts` grows
    handlers.write_flush = [&](const pool::runtime::Flush& f, const NodeUuid& n) -> Result<void> {
      ids.push_back(f.id);
      ++attempts;
      const auto conflict = Error::engine(
          ErrorCode::QueryFailed,
          docdb::DbError(docdb::DbErrorCode::Conflict,
                         "Failed to commit transaction due to a read or write conflict. This transaction can be retried"));
      if (attempts <= 2) {
        if (injected == Injected::LandedButAnswerLost) {
          if (auto r = real(f, n); !r) return r;
        }
        return std::unexpected(conflict);
      }
      auto r = real(f, n);
      if (r) ++landed;
      return r;
    };
    auto pool = *RuntimePool::create(64, kNode, {.batch_size = 50, .flush_interval = 50ms, .retry_pause = 1ms}, handlers);
    const auto execution = ApplicationExecution::create(app(name), ExecutionKind::Http);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(pool->send_blocking(RuntimeQuery::ApplicationExecution{i, execution}));
    const auto counted = [&] {
      return app_query(fmt::format("SELECT VALUE [invocations, egress_b] FROM application_counter:[type::thing("
                                   "'application', '{}'), '{}'];",
                                   execution.short_app_id, execution.year_month))
          .render();
    };
    for (int i = 0; i < 2000 && landed < 1; ++i) std::this_thread::sleep_for(5ms);  // the ceiling stops a hung test
    ASSERT_EQ(landed, 1);
    ASSERT_EQ(attempts, 3);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    EXPECT_EQ(counted(), "[[5, 15]]");
    ASSERT_TRUE(pool->send_blocking(RuntimeQuery::ApplicationExecution{10, execution}));  // the next flush
    ASSERT_TRUE(pool->shutdown_blocking());
    EXPECT_EQ(attempts, 4);
    EXPECT_GT(ids[3], ids[2]);
    EXPECT_EQ(counted(), "[[6, 25]]");
    // The node's last landed flush is on record.
    EXPECT_EQ(app_query(fmt::format("SELECT VALUE last FROM {}:`{}`;", pool::runtime::kCounterFlushTable,
                                    kNode.to_string()))
                  .render(),
              fmt::format("[{}]", ids[3]));
  }
}

// The stored flush id only tells a repeat from a new flush: one stored by a node whose clock was
// ahead (or any id but the flush's) does not keep a new flush from counting.
TEST_F(PoolStoreTest, AStoredFlushIdAheadOfTheClockDoesNotStopCounting) {
  app_query(fmt::format("UPSERT {}:`{}` SET last = 9000000000000000000;", pool::runtime::kCounterFlushTable,
                        kNode.to_string()));
  auto pool = *RuntimePool::create(64, kNode, {.batch_size = 50, .flush_interval = 10s});
  const auto execution = ApplicationExecution::create(app("ahead"), ExecutionKind::Http);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(pool->send_blocking(RuntimeQuery::ApplicationExecution{i, execution}));
  ASSERT_TRUE(pool->shutdown_blocking());
  EXPECT_EQ(app_query(fmt::format("SELECT VALUE [invocations, egress_b] FROM application_counter:[type::thing("
                                  "'application', '{}'), '{}'];",
                                  execution.short_app_id, execution.year_month))
                .render(),
            "[[3, 6]]");
}

// ---- logs ----

Log entry(const AppId& id, std::int64_t nanos, std::string body, std::int64_t request = 7) {
  Log log = Log::create("1.2.3", kNode, "node-a");
  log.app_id = id;
  log.severity = "INFO";
  log.scope_name = "kelv";
  log.timestamp = docdb::Datetime{nanos};
  log.body = std::move(body);
  log.request_id = request;
  log.attributes = {{"target", "guest"}};
  return log;
}

std::string bodies_of(const AppId& id) {
  return node_query(fmt::format("SELECT VALUE body FROM log WHERE app_id = '{}' ORDER BY id;", id.text())).render();
}

// Waits until the current second is at least `from` seconds into its minute, so that entries a
// few seconds back share the minute.
void wait_into_minute(int from) {
  while ((now_nanos() / 1'000'000'000) % 60 < from) std::this_thread::sleep_for(100ms);
}

TEST_F(PoolStoreTest, LogMerging) {
  wait_into_minute(3);
  const std::int64_t now = now_nanos();
  const std::int64_t minute = now - now % 60'000'000'000;
  const AppId runtime_own = app("Kelv-runtime", "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64", "5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58");
  struct Case {
    const char* name;
    AppId id;
    std::int64_t first, second;
    const char* expected;
  } cases[] = {
      {"within ten seconds, same minute: merged with a line break", app("m1"), now - 2'000'000'000,
       now - 1'000'000'000, "['one\ntwo']"},
      {"eleven seconds apart: two records", app("m2"), minute - 55'000'000'000, minute - 44'000'000'000,
       "['one', 'two']"},
      {"next minute: two records", app("m3"), now - 1'000'000'000, now - 1'000'000'000 + 60'000'000'000,
       "['one', 'two']"},
      {"the runtime's own entries: never merged", runtime_own, now - 2'000'000'000, now - 1'000'000'000,
       "['one', 'two']"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Log> first{entry(c.id, c.first, "one")};
    ASSERT_TRUE(node_db::store_logs(first));
    std::vector<Log> second{entry(c.id, c.second, "two")};
    ASSERT_TRUE(node_db::store_logs(second));
    EXPECT_EQ(bodies_of(c.id), c.expected);
  }
}

TEST_F(PoolStoreTest, LogsOfOtherApplicationsInTheIdRangeAreNotMerged) {
  wait_into_minute(3);
  const std::int64_t now = now_nanos();
  // "org:proj:b" sorts between the range bounds of "org:proj:a" at other times; with the same hash
  // inputs it must still not take b's entry.
  std::vector<Log> logs{entry(app("b"), now - 2'000'000'000, "from b"), entry(app("a"), now - 1'000'000'000, "from a")};
  ASSERT_TRUE(node_db::store_logs(logs));
  EXPECT_EQ(bodies_of(app("a")), "['from a']");
  EXPECT_EQ(bodies_of(app("b")), "['from b']");
}

TEST_F(PoolStoreTest, EqualTimesKeepBothRecords) {
  const std::int64_t t = now_nanos() - 30'000'000'000;  // outside the merge window
  std::vector<Log> logs{entry(app("eq"), t, "first", 1), entry(app("eq"), t, "second", 2),
                        entry(app("eq"), t, "third", 3)};
  ASSERT_TRUE(node_db::store_logs(logs));
  EXPECT_EQ(bodies_of(app("eq")), "['first', 'second', 'third']");
  // The stored timestamps are the entries' own; only the ids moved on.
  auto times = query(*get_node_db(), "SELECT VALUE timestamp FROM log WHERE app_id_short = 'org:proj:eq';");
  ASSERT_EQ(times.as_array()->size(), 3u);
  for (const auto& v : *times.as_array()) EXPECT_EQ(v.as_datetime()->nanos, t);
}

TEST_F(PoolStoreTest, MergedBodiesStopAtTheLimit) {
  wait_into_minute(3);
  const std::int64_t now = now_nanos();
  const std::string chunk(10 * 1024, 'x');
  std::vector<Log> logs{entry(app("big"), now - 2'000'000'000, chunk), entry(app("big"), now - 1'500'000'000, "small"),
                        entry(app("big"), now - 1'000'000'000, chunk)};
  ASSERT_TRUE(node_db::store_logs(logs));
  auto lengths = node_query("SELECT VALUE string::len(body) FROM log WHERE app_id_short = 'org:proj:big' ORDER BY id;");
  EXPECT_EQ(lengths.render(), fmt::format("[{}, {}]", chunk.size() + 1 + 5, chunk.size()));
}

// A message longer than one transaction's share, with a group that must fall back to one record
// at a time (two entries with the same id): the stored result is that of one record at a time.
TEST_F(PoolStoreTest, ALongMessageMergesInOrderAcrossItsTransactions) {
  wait_into_minute(3);
  const std::int64_t now = now_nanos();
  const std::int64_t old = now - 30'000'000'000;  // outside the merge window
  std::vector<Log> logs;
  std::string expected;
  // More entries than one transaction takes (a batch of 4,096), the refused group the first;
  // one character each, so that the joined body stays under the merge limit.
  constexpr std::string_view kChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 4200; ++i) {
    const std::string line(1, kChars[static_cast<std::size_t>(i) % kChars.size()]);
    logs.push_back(entry(app("long"), now - 2'000'000'000 + i * 1000, line));
    expected += (i ? "\n" : "") + line;
    if (i == 70) {
      logs.push_back(entry(app("same-id"), old, "a", 1));
      logs.push_back(entry(app("same-id"), old, "b", 2));
    }
  }
  ASSERT_TRUE(node_db::store_logs(logs));
  auto bodies = node_query("SELECT VALUE body FROM log WHERE app_id_short = 'org:proj:long';");
  ASSERT_EQ(bodies.as_array()->size(), 1u) << bodies.render();
  EXPECT_EQ(*(*bodies.as_array())[0].as_string(), expected);
  EXPECT_EQ(bodies_of(app("same-id")), "['a', 'b']");
}

// What the runtime sends per request (a counter, a state, a log line through the collector),
// through the real pool: the counters and states of the batch are one group write whatever the
// log messages between them, the counter record adds every request up, and every line is stored.
// With a bad counter among them the group fails and everything is written one message at a time,
// losing only that counter.
TEST_F(PoolStoreTest, InterleavedRequestsAreOneFlush) {
  struct Case {
    const char* name;
    const char* app;
    bool bad_counter;
    std::vector<std::size_t> groups;  // the entries of the flushes written
    int singles;                      // messages the single-message handlers wrote
  } cases[] = {
      {"counters, states and logs interleaved", "inter", false, {2}, 0},
      {"a bad counter among them", "inter-bad", true, {3, 1, 1, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shop = *AppId::from_text(fmt::format("org:proj:{}:1.0.0:kelv-localhost:pipe:1:hash::", c.app));
    app_query(fmt::format(
        "CREATE application_region:`{}` SET region = 'kelv-localhost', app_id = '{}', deployment_number = 1, active = "
        "true, triggers = [], env = [], pipeline_id = 'pipe', file_hash = 'hash', capabilities = "
        "{{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, max_memory: '', max_cpu: 1, timeout: ''}}, "
        "wasm_type = 'Component', application_version = type::thing('application_version', '{}');",
        *shop.deployment_key(), shop.text(), shop.release_key()));
    auto handlers = pool::runtime::default_handlers();
    std::vector<std::size_t> groups;
    int singles = 0;
    auto group = handlers.write_flush;
    handlers.write_flush = [&](const pool::runtime::Flush& f, const NodeUuid& n) {
      groups.push_back(f.counters.size() + f.states.size());
      return group(f, n);
    };
    auto counter = handlers.increment_application_counter;
    handlers.increment_application_counter = [&](const ApplicationExecution& e, std::int64_t b) {
      ++singles;
      return counter(e, b);
    };
    auto state = handlers.save_application_state;
    handlers.save_application_state = [&](const ExecutionStats& st, const NodeUuid& n) {
      ++singles;
      return state(st, n);
    };
    auto pool = *RuntimePool::create(256, kNode, {.batch_size = 50, .flush_interval = 10s}, handlers);
    const auto execution = ApplicationExecution::create(shop, ExecutionKind::Http);
    const std::int64_t t0 = now_nanos() - 60'000'000'000;
    auto bad = execution;
    bad.short_app_id = "org:proj:bad";
    // The bad counter cannot take its message: its egress would pass the Int range.
    if (c.bad_counter)
      app_query(fmt::format("CREATE application_counter:[type::thing('application', '{}'), '{}'] SET egress_b = 1, "
                            "invocations = 1;",
                            bad.short_app_id, bad.year_month));
    for (int i = 1; i <= 20; ++i) {
      ASSERT_TRUE(pool->send_blocking(RuntimeQuery::ApplicationExecution{i, execution}));
      if (c.bad_counter && i == 10)
        ASSERT_TRUE(pool->send_blocking(RuntimeQuery::ApplicationExecution{INT64_MAX, bad}));
      ASSERT_TRUE(pool->send_blocking(ExecutionStats{shop, true, docdb::Datetime{1767261600'000000000},
                                                     static_cast<unsigned>(i), 6}));
      ASSERT_TRUE(pool->send_blocking(RuntimeQuery::StoreLogs{{entry(shop, t0 + i, fmt::format("line {}", i), i)}}));
    }
    ASSERT_TRUE(pool->shutdown_blocking());
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(singles, c.singles);
    EXPECT_EQ(app_query(fmt::format("SELECT VALUE [invocations, egress_b] FROM application_counter:[type::thing("
                                    "'application', '{}'), '{}'];",
                                    shop.application_key(), execution.year_month))
                  .render(),
              "[[20, 210]]");
    if (c.bad_counter)  // nothing of the bad message is kept
      EXPECT_EQ(app_query(fmt::format("SELECT VALUE [invocations, egress_b] FROM application_counter:[type::thing("
                                      "'application', '{}'), '{}'];",
                                      bad.short_app_id, bad.year_month))
                    .render(),
                "[[1, 1]]");
    EXPECT_EQ(app_query(fmt::format("SELECT VALUE last_execution.details.load_duration FROM application_state WHERE "
                                    "app_id = '{}';",
                                    shop.text()))
                  .render(),
              "[20]");
    std::string lines = "[";
    for (int i = 1; i <= 20; ++i) lines += fmt::format("{}'line {}'", i > 1 ? ", " : "", i);
    EXPECT_EQ(bodies_of(shop), lines + "]");
  }
}

// Waits until the current second lies within [from, to] of its minute.
void wait_inside_minute(int from, int to) {
  while ((now_nanos() / 1'000'000'000) % 60 < from || (now_nanos() / 1'000'000'000) % 60 > to)
    std::this_thread::sleep_for(100ms);
}

// The writer decides merge or new record from what it remembers of the window; each case is a
// run of store_logs calls on its own application(s), checked against the stored bodies.
TEST_F(PoolStoreTest, MergeDecisions) {
  const std::int64_t s = 1'000'000'000;
  struct Line {
    const char* app;
    std::int64_t at;  // from the case's start (or the start of the minute before, see below)
    std::string body;
    const char* severity = "INFO";
  };
  const std::string e8192 = [] {
    std::string t;
    for (int i = 0; i < 8192; ++i) t += "\xc3\xa9";  // 8192 characters, 16384 bytes
    return t;
  }();
  const std::string e8191 = e8192.substr(2);
  const std::string x16k(16 * 1024 - 4, 'x');
  struct Case {
    const char* name;
    std::vector<std::vector<Line>> calls;
    std::vector<std::pair<const char*, std::string>> expected;  // application -> bodies in id order
    bool lengths = false;         // expected are the bodies' lengths (string::len) instead
    bool minute_before = false;   // times count from the start of the current minute
  } cases[] = {
      {"one call: lines merged in memory", {{{"c1", -3 * s, "a"}, {"c1", -2 * s, "b"}, {"c1", -s, "c"}}},
       {{"c1", "['a\nb\nc']"}}},
      {"later calls append to the stored record",
       {{{"c2", -3 * s, "a"}}, {{"c2", -2 * s, "b"}, {"c2", -2 * s + 1, "c"}}, {{"c2", -s, "d"}}},
       {{"c2", "['a\nb\nc\nd']"}}},
      {"the record's id time left the window: a new record",
       {{{"c3", -59 * s, "a"}}, {{"c3", -49 * s, "b"}}, {{"c3", -48 * s, "c"}}},
       {{"c3", "['a', 'b', 'c']"}}, false, true},
      {"stamped ahead of the clock: not merged into yet", {{{"c4", 3 * s, "a"}}, {{"c4", -s, "b"}}},
       {{"c4", "['b', 'a']"}}},
      {"another severity: never merged",
       {{{"c5", -3 * s, "a", "INFO"}}, {{"c5", -2 * s, "b", "WARN"}, {"c5", -s, "c", "INFO"}}},
       {{"c5", "['a\nc', 'b']"}}},
      {"another application with the same hash inputs: never merged",
       {{{"c6", -3 * s, "a"}}, {{"c7", -2 * s, "b"}}, {{"c6", -s, "c"}}},
       {{"c6", "['a\nc']"}, {"c7", "['b']"}}},
      {"the limit counts characters: exactly at it still merges", {{{"c8", -3 * s, e8192}}, {{"c8", -2 * s, e8191}}},
       {{"c8", "[16384]"}}, true},
      {"past the limit: a new record, which later lines merge into",
       {{{"c9", -4 * s, x16k}}, {{"c9", -3 * s, "abcd"}}, {{"c9", -2 * s, "e"}, {"c9", -s, "f"}}},
       {{"c9", "['" + x16k + "', 'abcd\ne\nf']"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's lines a few seconds around its start share one minute.
    wait_inside_minute(5, 55);
    const std::int64_t now = now_nanos();
    const std::int64_t base = c.minute_before ? now - now % (60 * s) : now;
    for (const auto& call : c.calls) {
      std::vector<Log> logs;
      for (const auto& l : call) {
        logs.push_back(entry(app(l.app), base + l.at, l.body));
        logs.back().severity = l.severity;
      }
      ASSERT_TRUE(node_db::store_logs(logs));
    }
    for (const auto& [name, bodies] : c.expected)
      EXPECT_EQ(c.lengths ? node_query(fmt::format("SELECT VALUE string::len(body) FROM log WHERE app_id = '{}' ORDER BY id;",
                                                   app(name).text()))
                                .render()
                          : bodies_of(app(name)),
                bodies)
          << name;
  }
}

// A whole batch in one write (the writer deciding merges from what it remembers) reads back
// exactly as the same lines stored one statement per line (the store deciding each merge): every
// field of every record, for routes and applications interleaved, the runtime's own lines, a line
// with every optional field absent and one with all of them, severities mapped, bodies past the
// merge limit.
TEST_F(PoolStoreTest, ABatchInOneWriteReadsBackAsOneStatementPerLine) {
  wait_into_minute(6);
  const std::int64_t start = now_nanos() - 4'000'000'000;
  const AppId own = app("Kelv-runtime", "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64", "5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58");
  const AppId apps[] = {app("alpha"), app("beta"), app("alpha", "org2"), own};
  const char* routes[] = {"/one", "/two?x=1"};
  const char* severities[] = {"INFO", "warning", "Error", "trace"};
  const std::string long_body(6000, 'z');
  std::vector<Log> batch;
  for (int i = 0; i < 240; ++i) {
    Log log = entry(apps[i % 4], start + i * 1'000'000, i % 7 == 0 ? long_body : fmt::format("line {}", i), 0);
    log.severity = severities[(i / 4) % 4];
    log.attributes = {{"target", "kelv_runtime::handler"}, {"uri", routes[(i / 8) % 2]}, {"method", "GET"}};
    if (i % 5 == 0) log.request_id = i;
    batch.push_back(std::move(log));
  }
  Log bare = Log::create("1.2.3", kNode, "node-a");  // no scope, no attributes, no request, no body
  bare.app_id = app("gamma");
  bare.severity = "INFO";
  bare.timestamp = docdb::Datetime{start + 300'000'000};
  batch.insert(batch.begin() + 37, bare);
  Log full = entry(app("gamma"), start + 301'000'000, "every field", 99);
  full.severity = "FATAL";
  full.attributes = {{"target", "guest"}, {"a", "1"}, {"b", ""}, {"c", "three words"}};
  batch.insert(batch.begin() + 120, full);

  // The records as stored, but for what differs by the writing's own time: the store's `time`
  // (when each record was created and changed) and the runtime's own hashes (a fresh identifier
  // each time).
  const auto stored = [&] {
    auto records = node_query("SELECT * FROM log ORDER BY id;");
    EXPECT_TRUE(records.as_array()) << records.render();
    if (!records.as_array()) return std::string();
    for (auto& r : *records.as_array()) {
      auto* o = r.as_object();
      if (!o) continue;
      EXPECT_EQ(o->erase("time"), 1u);
      if (o->at("app_id_short").render() == fmt::format("'{}'", own.application_key()))
        o->insert_or_assign("unique_hash", docdb::Value("fresh"));
    }
    return records.render();
  };

  std::vector<Log> one_write = batch;
  ASSERT_TRUE(node_db::store_logs(one_write));
  const std::string bulk = stored();
  node_query("DELETE log;");

  // One line at a time, each in its own transaction, through the statement text.
  const std::string text = "BEGIN;\n" + node_db::log_statement() + "\nCOMMIT;";
  for (Log log : batch) {
    log.severity = node_db::normalize_severity(log.severity);
    log.set_unique_hash();
    const std::string short_id = log.app_id.application_key();
    docdb::Array attributes;
    for (const auto& a : log.attributes) attributes.emplace_back(docdb::Object{{"key", a.key}, {"value", a.value}});
    docdb::Object fields{{"app_id", log.app_id.text()},       {"app_id_short", short_id},
                         {"attributes", std::move(attributes)}, {"body", log.body},
                         {"node_id", log.node_id},             {"node_name", log.node_name},
                         {"node_version", log.node_version},   {"request_id", log.request_id},
                         {"severity", log.severity},           {"timestamp", log.timestamp},
                         {"unique_hash", log.unique_hash}};
    if (log.scope_name) fields.emplace("scope_name", *log.scope_name);
    query(*get_node_db(), text,
          {{"short_app_id", short_id}, {"severity", log.severity}, {"node_id", log.node_id},
           {"unique_hash", log.unique_hash}, {"body", log.body}, {"fields", std::move(fields)},
           {"id_time", log.timestamp}});
  }
  ASSERT_LT(now_nanos() - start, 9'000'000'000) << "the lines left the merge window while they were written";
  const std::string alone = stored();
  EXPECT_EQ(bulk, alone);
  // The batch did merge (and split at the limit) and kept the lines apart that must stay apart.
  EXPECT_NE(bulk.find("line 1\nline 17"), std::string::npos) << bulk;
  EXPECT_NE(bulk.find("every field"), std::string::npos);
}

// The runtime's own entries never merge, whether in one call or across calls.
TEST_F(PoolStoreTest, TheRuntimesOwnEntriesNeverMerge) {
  const AppId own = app("Kelv-runtime", "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64", "5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58");
  const std::int64_t now = now_nanos();
  std::vector<Log> first{entry(own, now - 3'000'000'000, "a"), entry(own, now - 2'000'000'000, "b")};
  ASSERT_TRUE(node_db::store_logs(first));
  std::vector<Log> second{entry(own, now - 1'000'000'000, "c")};
  ASSERT_TRUE(node_db::store_logs(second));
  EXPECT_EQ(bodies_of(own), "['a', 'b', 'c']");
}

// A record the writer did not write in this process (an earlier process wrote it) is read from
// the store when the writer starts, and merged into as before.
TEST_F(PoolStoreTest, RecordsOfAnEarlierProcessAreMergedInto) {
  wait_into_minute(3);
  const std::int64_t now = now_nanos();
  Log earlier = entry(app("cold"), now - 2'000'000'000, "before");
  earlier.set_unique_hash();
  node_query(fmt::format(
      "CREATE type::thing('log', [<datetime>'{}', 'org:proj:cold', 'INFO', '{}']) CONTENT {{ app_id: '{}', "
      "app_id_short: 'org:proj:cold', attributes: [{{ key: 'target', value: 'guest' }}], body: 'before', node_id: '{}', "
      "node_name: 'node-a', node_version: '1.2.3', request_id: 7, scope_name: 'kelv', severity: 'INFO', timestamp: "
      "<datetime>'{}', unique_hash: '{}' }} RETURN NONE;",
      rfc3339_nanos(earlier.timestamp), kNode.to_string(), app("cold").text(), kNode.to_string(),
      rfc3339_nanos(earlier.timestamp), earlier.unique_hash));
  std::vector<Log> logs{entry(app("cold"), now - 1'000'000'000, "after")};
  ASSERT_TRUE(node_db::store_logs(logs));
  EXPECT_EQ(bodies_of(app("cold")), "['before\nafter']");
}

// The same across a real restart of the database layer on one store.
TEST(LogRecordRestart, ARestartedWriterMergesIntoTheStoredRecord) {
  reset_databases();
  const auto dir = testing::make_temp_dir();
  ASSERT_FALSE(dir.empty());
  const std::string conn = "rocksdb://" + (dir / "db-v2").string();
  const auto options = testing::options_for(conn, conn);
  wait_into_minute(3);
  const std::int64_t now = now_nanos();
  ASSERT_TRUE(init_db("127.0.0.1", "kelv-localhost", options, false));
  std::vector<Log> first{entry(app("r"), now - 2'000'000'000, "one")};
  ASSERT_TRUE(node_db::store_logs(first));
  reset_databases();
  ASSERT_TRUE(init_db("127.0.0.1", "kelv-localhost", options, false));
  std::vector<Log> second{entry(app("r"), now - 1'000'000'000, "two")};
  ASSERT_TRUE(node_db::store_logs(second));
  EXPECT_EQ(bodies_of(app("r")), "['one\ntwo']");
  reset_databases();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A record the writer remembers but that is gone from the store (cleared meanwhile): the entry
// is not lost, it makes a record of its own; later entries merge into that one.
TEST_F(PoolStoreTest, AnEntryForAVanishedRecordIsNotLost) {
  wait_into_minute(4);
  const std::int64_t now = now_nanos();
  std::vector<Log> first{entry(app("gone"), now - 3'000'000'000, "one")};
  ASSERT_TRUE(node_db::store_logs(first));
  node_query("DELETE log WHERE app_id_short = 'org:proj:gone';");
  std::vector<Log> second{entry(app("gone"), now - 2'000'000'000, "two")};
  ASSERT_TRUE(node_db::store_logs(second));
  std::vector<Log> third{entry(app("gone"), now - 1'000'000'000, "three")};
  ASSERT_TRUE(node_db::store_logs(third));
  EXPECT_EQ(bodies_of(app("gone")), "['two\nthree']");
}

TEST_F(PoolStoreTest, SeveritiesAreMappedOntoTheSchema) {
  const std::int64_t t = now_nanos() - 30'000'000'000;
  std::vector<Log> logs;
  const char* given[] = {"TRACE", "debug", "Info", "WARNING", "error", "FATAL", "NOTICE"};
  for (int i = 0; i < 7; ++i) {
    logs.push_back(entry(app("sev"), t + i, fmt::format("{}", i), i));
    logs.back().severity = given[i];
  }
  ASSERT_TRUE(node_db::store_logs(logs));
  EXPECT_EQ(node_query("SELECT VALUE severity FROM log WHERE app_id_short = 'org:proj:sev' ORDER BY timestamp;").render(),
            "['DEBUG', 'DEBUG', 'INFO', 'WARN', 'ERROR', 'FATAL', 'INFO']");
}

TEST(LogRecord, HashInputs) {
  Log a = entry(app("h"), 1767261630'000000000, "x");
  a.set_unique_hash();
  const std::string base = a.unique_hash;
  EXPECT_EQ(base.size(), 64u);
  Log b = a;
  b.body = "another text";  // the body is no part of it
  b.timestamp.nanos += 5'000'000'000;  // nor the seconds
  b.set_unique_hash();
  EXPECT_EQ(b.unique_hash, base);
  Log none = a, empty = a;
  none.scope_name.reset();
  empty.scope_name = "";
  none.set_unique_hash();
  empty.set_unique_hash();
  EXPECT_EQ(none.unique_hash, empty.unique_hash);
  EXPECT_NE(none.unique_hash, base);
  Log own = a;
  own.app_id = app("Kelv-runtime", "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64", "5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58");
  own.set_unique_hash();
  Log own2 = own;
  own2.set_unique_hash();
  EXPECT_NE(own.unique_hash, own2.unique_hash);
  EXPECT_EQ(own.unique_hash.size(), 36u);
  // The documented input order: node version, node id, node name, scope, severity, request,
  // minute, attributes.
  reset_databases();
  ASSERT_TRUE(init_db("127.0.0.1", "kelv-localhost", testing::options_for("memory", "memory"), false));
  auto expected = query(*get_db(), "RETURN crypto::sha256($t);",
                        {{"t", "1.2.3" + kNode.to_string() + "node-akelvINFO7" + "01/01/2026 10:00" + "targetguest"}});
  EXPECT_EQ(expected.render(), "'" + base + "'");
  reset_databases();
}

// Entries written in one message each get the hash their own inputs give, whatever entry came
// before: a run of alike entries shares one hash, and any one input that differs from the
// entry before gives another. Each case follows the base entry, which it differs from in one
// input (or in none).
TEST_F(PoolStoreTest, EachEntryOfAMessageHashesAsItWouldAlone) {
  const std::int64_t minute = (now_nanos() - 120'000'000'000) / 60'000'000'000 * 60'000'000'000;
  const Log base = entry(app("run"), minute + 10'000'000'000, "x");
  struct Case {
    const char* name;
    void (*change)(Log&);
    bool same_as_base;
  } cases[] = {
      {"nothing but the body and the second", [](Log& l) { l.body = "y", l.timestamp.nanos += 5'000'000'000; }, true},
      {"the severity's text only", [](Log& l) { l.severity = "info"; }, true},
      {"another request", [](Log& l) { l.request_id = 8; }, false},
      {"the next minute", [](Log& l) { l.timestamp.nanos += 60'000'000'000; }, false},
      {"another severity", [](Log& l) { l.severity = "WARN"; }, false},
      {"no scope", [](Log& l) { l.scope_name.reset(); }, false},
      {"another scope", [](Log& l) { l.scope_name = "kelv2"; }, false},
      {"another attribute value", [](Log& l) { l.attributes[0].value = "host"; }, false},
      {"one attribute more", [](Log& l) { l.attributes.push_back({"uri", "/"}); }, false},
      {"no attribute", [](Log& l) { l.attributes.clear(); }, false},
      {"another node name", [](Log& l) { l.node_name = "node-b"; }, false},
      {"another node version", [](Log& l) { l.node_version = "1.2.4"; }, false},
      {"another node id", [](Log& l) { l.node_id = "0195f3a4-1111-7222-8333-444455556667"; }, false},
      {"another application", [](Log& l) { l.app_id = app("run2"); }, true},
  };
  std::vector<Log> logs;
  for (const auto& c : cases) {
    logs.push_back(base);
    logs.push_back(base);
    c.change(logs.back());
  }
  ASSERT_TRUE(node_db::store_logs(logs));
  Log alone = base;
  alone.set_unique_hash();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Log changed = base;
    cases[i].change(changed);
    changed.severity = node_db::normalize_severity(changed.severity);
    changed.set_unique_hash();
    EXPECT_EQ(logs[2 * i].unique_hash, alone.unique_hash);
    EXPECT_EQ(logs[2 * i + 1].unique_hash, changed.unique_hash);
    EXPECT_EQ(changed.unique_hash == alone.unique_hash, cases[i].same_as_base);
  }
}

// Received severities onto the schema's: by prefix, without regard to case, unknown ones INFO.
TEST(LogRecord, SeveritiesMapOntoTheSchemasByPrefixWhateverTheirCase) {
  const struct {
    std::string_view given, stored;
  } cases[] = {
      {"INFO", "INFO"},   {"info", "INFO"},     {"Information", "INFO"}, {"DEBUG", "DEBUG"}, {"trace", "DEBUG"},
      {"TRACE2", "DEBUG"}, {"Warning", "WARN"}, {"warn", "WARN"},        {"WAR", "INFO"},     {"error3", "ERROR"},
      {"Err", "INFO"},     {"fatal", "FATAL"},  {"", "INFO"},            {"notice", "INFO"},  {" INFO", "INFO"},
      {"\xc4\xb1nfo", "INFO"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_db::normalize_severity(c.given), c.stored) << c.given;
}

TEST(LogRecord, EmptyMessageDoesNotTouchTheDatabase) {
  reset_databases();
  std::vector<Log> none;
  EXPECT_TRUE(node_db::store_logs(none).has_value());
  std::vector<Log> one{entry(app("x"), 1, "x")};
  auto r = node_db::store_logs(one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Tried to use an uninitialised database");
  std::vector<Metric> no_metrics;
  EXPECT_TRUE(node_db::store_metrics(no_metrics).has_value());
}

// ---- metrics ----

Metric series(const AppId& id, std::string unit = "ns") {
  Metric m = Metric::create("1.2.3", kNode, "node-a", id);
  m.name = "execution_time";
  m.unit = std::move(unit);
  m.description = "d";
  m.metrics_type = node_db::MetricsType::Histogram;
  m.scope_name = "kelv_application_meter";
  m.layer = "Memory";
  m.attributes = {{"application", std::string(id.name())}, {"region", "kelv-localhost"}};
  return m;
}

TEST(MetricRecord, StatementShapes) {
  std::vector<Metric> bare{series(app("a"))};
  auto q = node_db::metric_insert_query(bare);
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->text.ends_with(")" "; " " ")) << q->text;  // no point: only the metric statement
  EXPECT_EQ(q->text.find("metric_value"), std::string::npos);

  std::vector<Metric> two{series(app("a")), series(app("b"))};
  two[1].values.push_back({docdb::Datetime{1767261630'000000000}, 42, ""});
  q = node_db::metric_insert_query(two);
  ASSERT_TRUE(q.has_value());
  EXPECT_NE(q->text.find("; INSERT IGNORE INTO metric_value (id, unique_hash, timestamp, value) VALUES "),
            std::string::npos);
  EXPECT_NE(q->text.find("<datetime>'2026-01-01T10:00:30.000000000Z', 42) ON DUPLICATE KEY UPDATE value = $input.value;"),
            std::string::npos);
  // Texts travel as parameters, never inside the statement.
  two[0].name = "x'); DELETE log; --";
  q = node_db::metric_insert_query(two);
  EXPECT_EQ(q->text.find("DELETE"), std::string::npos);
}

TEST(MetricRecord, HashOrder) {
  Metric m = series(app("a"));
  m.set_unique_hash();
  Metric other = m;
  other.unit = "ms";
  other.description = "changed";
  other.values.push_back({});
  other.set_unique_hash();
  EXPECT_EQ(other.unique_hash, m.unique_hash);
  reset_databases();
  ASSERT_TRUE(init_db("127.0.0.1", "kelv-localhost", testing::options_for("memory", "memory"), false));
  auto expected = query(*get_db(), "RETURN crypto::sha256($t);",
                        {{"t", "1.2.3" + kNode.to_string() + "node-akelv_application_meterexecution_timeHistogramaorgproj" +
                                   "Memory" + "applicationaregionkelv-localhost"}});
  EXPECT_EQ(expected.render(), "'" + m.unique_hash + "'");
  reset_databases();
}

TEST_F(PoolStoreTest, SeriesAreInsertedOnceAndPointsAccumulate) {
  std::vector<Metric> first{series(app("s"))};
  first[0].histogram_values.push_back({docdb::Datetime{1767261630'000000000}, 2, 30, 20, 10, ""});
  ASSERT_TRUE(node_db::store_metrics(first));
  std::vector<Metric> second{series(app("s"), "ms")};  // a changed unit is the same series
  second[0].histogram_values.push_back({docdb::Datetime{1767261640'000000000}, 1, 5, 5, 5, ""});
  second[0].values.push_back({docdb::Datetime{1767261640'000000000}, 9, ""});
  ASSERT_TRUE(node_db::store_metrics(second));
  EXPECT_EQ(node_query("SELECT VALUE [unit, scope_name, layer, metrics_type] FROM metric;").render(),
            "[['ns', 'kelv_application_meter', 'Memory', 'Histogram']]");
  EXPECT_EQ(node_query("SELECT VALUE [count, sum, max, min] FROM metric_histogram_value ORDER BY timestamp;").render(),
            "[[2, 30, 20, 10], [1, 5, 5, 5]]");
  EXPECT_EQ(node_query("SELECT VALUE value FROM metric_value;").render(), "[9]");

  std::vector<Metric> bare{Metric::create("1.2.3", kNode, "node-a", app("t"))};
  bare[0].name = "plain";
  ASSERT_TRUE(node_db::store_metrics(bare));
  EXPECT_EQ(node_query("SELECT VALUE [scope_name, layer, metrics_type] FROM metric WHERE name = 'plain';").render(),
            "[[NONE, NONE, '']]");
}

}  // namespace
}  // namespace kelv::db
