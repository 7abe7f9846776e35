// Claims, hand-backs, finishes and releases of trigger rows between nodes sharing one store.
#include "kelv-db/trigger_rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "kelv-db/testing/fixture.h"

namespace kelv::db {
namespace {

// Both ids end up as record links in claimed_by. The release test is the one place that calls
// node() for them, so the other tests claim and finish with ids for which they created no node
// record.
constexpr std::string_view kNodeA = "0195f3a4-0000-7000-8000-00000000000a";
constexpr std::string_view kNodeB = "0195f3a4-0000-7000-8000-00000000000b";
constexpr std::string_view kWasi = "wasip2";

// Expects check() to pass as well as the query itself, then returns the result of the last
// statement. After a failed query the test goes on with a default value, so the rendered
// comparison in the caller fails too.
docdb::Value last(const std::string& text, const docdb::Params& params = {}) {
  auto r = get_db()->query(text, params);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  if (!r) return {};
  EXPECT_TRUE(r->check().has_value()) << text << ": " << (r->check() ? "" : r->check().error().display());
  auto v = r->take(r->size() - 1);
  return v ? *v : docdb::Value();
}

// The defaults describe an application whose rows can be claimed. Tests override fields by
// position, for example {"deleted", "kelv-localhost", wasi, true, true} sets active and deleted,
// so reordering the three flags would still compile but change what the tests cover.
struct RegionRow {
  std::string key;
  std::string region = "kelv-localhost";
  std::string wasi = std::string(kWasi);
  bool active = true;
  bool deleted = false;
  bool suspended = false;
};

// Gives each test its own databases. The reset in SetUp comes before init_db so that nothing left
// by an earlier test is reused; TearDown drops the databases again, even where the test body has
// already done so.
class TriggerRows : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_databases();
    auto r = init_db("127.0.0.1", "kelv-localhost", testing::options_for("memory", "memory"), false);
    ASSERT_TRUE(r.has_value()) << r.error().debug_form();
  }
  void TearDown() override { reset_databases(); }

  // Builds app_id from key and region: key a in kelv-localhost gives
  // 'o:p:a:1.0.0:kelv-localhost:p:1:h::', which the claim tests compare with or search by prefix.
  // Doubled braces are literal braces for fmt, and the flags format as true or false, which the
  // query reads as booleans.
  static void region(const RegionRow& row) {
    last(fmt::format(
        "CREATE application_region:{0} SET region = '{1}', app_id = 'o:p:{0}:1.0.0:{1}:p:1:h::', deployment_number = 1, "
        "active = {2}, is_deleted = {3}, is_suspended = {4}, target_wasi_version = '{5}', triggers = [], env = [], "
        "pipeline_id = 'p', file_hash = 'h', capabilities = {{allowed_outgoing_urls: []}}, scaling = {{max_parallel: 1, "
        "max_memory: '', max_cpu: 1, timeout: ''}}, wasm_type = 'Component', application_version = "
        "type::thing('application_version', 'o:p:{0}:1.0.0');",
        row.key, row.region, row.active, row.deleted, row.suspended, row.wasi));
  }
  static void node(std::string_view id, std::string_view status) {
    last(fmt::format("CREATE node:`{0}` SET node_version = '1.3.2', region = 'kelv-localhost', node_id = '{0}', "
                     "status = '{1}', configuration = {{}}, ip_addresses = [];",
                     id, status));
  }
  // A cron job due `ago_seconds` ago (negative: in the future).
  static void cronjob(std::string_view key, std::string_view app, int ago_seconds,
                      std::string_view status = "Pending", std::string_view claimed_by = "") {
    // Leaves claimed_by out of the statement when no node is given, so that row() shows NONE for
    // it. A negative age gives `time::now() - -60s`, one minute ahead.
    last(fmt::format("CREATE cronjob:{} SET belongs_to = application_region:{}, schedule = '0 * * * * *', timeout = "
                     "10, next_execution = time::now() - {}s, status = '{}'{};",
                     key, app, ago_seconds, status,
                     claimed_by.empty() ? "" : fmt::format(", claimed_by = node:`{}`, claimed_at = time::now()", claimed_by)));
  }
  // A waiting job is Queued, whereas cron and long-running rows wait as Pending.
  static void job(std::string_view key, std::string_view app, std::string_view status = "Queued",
                  std::string_view claimed_by = "", bool parallel = true) {
    last(fmt::format("CREATE job:{} SET belongs_to = application_region:{}, timeout = 5, status = '{}', "
                     "allow_parallel = {}, triggered_by = account:`00000000-0000-0000-0000-000000000000`{};",
                     key, app, status, parallel,
                     claimed_by.empty() ? "" : fmt::format(", claimed_by = node:`{}`, claimed_at = time::now()", claimed_by)));
  }
  static void long_running(std::string_view key, std::string_view app, std::string_view status = "Pending",
                           std::string_view claimed_by = "") {
    last(fmt::format("CREATE long_running:{} SET belongs_to = application_region:{}, status = '{}'{};", key, app, status,
                     claimed_by.empty() ? "" : fmt::format(", claimed_by = node:`{}`, claimed_at = time::now()", claimed_by)));
  }
  // Renders status and claimer together, so one comparison catches a row whose status changed
  // while its claimer did not. The outer brackets are the list of rows, the inner ones the pair.
  static std::string row(std::string_view id) {
    return last(fmt::format("SELECT VALUE [status, claimed_by] FROM {};", id)).render();
  }
};

// A set hides the order of the rows; tests that care about order index the vector instead.
std::set<std::string> keys_of(const std::vector<Cronjob>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(docdb::Value(r.id).render());
  return out;
}

TEST_F(TriggerRows, CronClaimTakesOnlyDueRowsOfThisRegionAndTargetEarliestFirst) {
  region({"a"});
  // Each of these five applications fails one condition that application a meets: region, target,
  // active, deleted or suspended.
  region({"other_region", "kelv-elsewhere"});
  region({"other_wasi", "kelv-localhost", "wasip1"});
  region({"inactive", "kelv-localhost", std::string(kWasi), false});
  region({"deleted", "kelv-localhost", std::string(kWasi), true, true});
  region({"suspended", "kelv-localhost", std::string(kWasi), true, false, true});
  cronjob("c1", "a", 30);
  cronjob("c2", "a", 20);
  cronjob("c3", "a", 10);
  cronjob("future", "a", -60);
  cronjob("claimed", "a", 60, "Claimed", kNodeB);
  // Due for 60 seconds, longer than c1 with its 30. If the claim lost one of its conditions, the
  // wrong row would sort first and take one of the two slots.
  for (auto app : {"other_region", "other_wasi", "inactive", "deleted", "suspended"}) cronjob(app, app, 60);

  // Three due, two spare slots: the two earliest.
  auto first = claim_due_cronjobs("kelv-localhost", kNodeA, 2, kWasi);
  ASSERT_TRUE(first.has_value()) << first.error().debug_form();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(docdb::Value((*first)[0].id).render(), "cronjob:c1");
  EXPECT_EQ(docdb::Value((*first)[1].id).render(), "cronjob:c2");
  // The cron row has no app_id of its own; the claim reads it from the application region the row
  // belongs to.
  EXPECT_EQ((*first)[0].app_id, "o:p:a:1.0.0:kelv-localhost:p:1:h::");
  EXPECT_EQ(row("cronjob:c1"), fmt::format("[['Claimed', node:⟨{}⟩]]", kNodeA));
  EXPECT_EQ(row("cronjob:c3"), "[['Pending', NONE]]");

  // Ten slots but one row: c1 and c2 are claimed by now and the future row is not due. The next
  // call finds nothing left, which is an empty list and not an error.
  auto rest = claim_due_cronjobs("kelv-localhost", kNodeB, 10, kWasi);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(keys_of(*rest), std::set<std::string>{"cronjob:c3"});
  auto none = claim_due_cronjobs("kelv-localhost", kNodeB, 10, kWasi);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(TriggerRows, TwoNodesRacingForOneDueCronJobOneGetsIt) {
  region({"a"});
  for (int round = 0; round < 20; ++round) {
    const std::string key = fmt::format("race{}", round);
    // A new key per round. The rows of earlier rounds are already claimed, so exactly one row is
    // due when the threads start.
    cronjob(key, "a", 5);
    std::atomic<int> ready{0};
    std::vector<Cronjob> got[2];
    bool failed[2] = {false, false};
    // Each thread waits until both have arrived, so that the two claims overlap. The threads write
    // to separate elements of got and failed, which are read after both joins, so no lock is
    // needed.
    auto claim = [&](int who, std::string_view node) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      auto r = claim_due_cronjobs("kelv-localhost", node, 1, kWasi);
      if (r)
        got[who] = std::move(*r);
      else
        failed[who] = true;  // a lost commit: that node's stage fails and claims nothing
    };
    std::thread a(claim, 0, kNodeA), b(claim, 1, kNodeB);
    a.join();
    b.join();
    // The loser may get an empty list or an error, so the sum is what counts: 2 would mean a
    // double claim, 0 that both lost.
    EXPECT_EQ(got[0].size() + got[1].size(), 1u) << "round " << round << " failed " << failed[0] << failed[1];
    const std::string winner = got[0].empty() ? std::string(kNodeB) : std::string(kNodeA);
    // The stored claimer must match the node that was handed the row, otherwise its later finish
    // would be refused.
    EXPECT_EQ(row("cronjob:" + key), fmt::format("[['Claimed', node:⟨{}⟩]]", winner));
  }
}

TEST_F(TriggerRows, LongRunningClaimTakesPendingRowsUpToTheSpareSlots) {
  region({"a"});
  region({"b", "kelv-elsewhere"});
  long_running("l1", "a");
  long_running("l2", "a");
  long_running("l3", "a", "Claimed", kNodeB);
  long_running("lb", "b");
  // Five slots, two rows: l3 is held by the other node and lb belongs to an application in another
  // region.
  auto r = claim_due_long_running("kelv-localhost", kNodeA, 5, kWasi);
  ASSERT_TRUE(r.has_value()) << r.error().debug_form();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(docdb::Value((*r)[0].id).render(), "long_running:l1");
  EXPECT_EQ(row("long_running:l3"), fmt::format("[['Claimed', node:⟨{}⟩]]", kNodeB));
  // No spare slots is a valid request that succeeds with no rows.
  EXPECT_TRUE(claim_due_long_running("kelv-localhost", kNodeA, 0, kWasi)->empty());
}

TEST_F(TriggerRows, FairSelectionPoolsFiveJobsPerApplication) {
  region({"a"});
  region({"b"});
  // Twelve jobs a00 to a11. The two-digit padding makes text order match creation order, which the
  // comparison with job:a05 below depends on.
  for (int i = 0; i < 12; ++i) job(fmt::format("a{:02}", i), "a");
  job("b0", "b");
  struct Case {
    std::uint64_t limit;
    std::size_t claimed;
  };
  // With limit 100 the pool is five of a's twelve jobs plus b0, so 6 are claimed. Limit 3 cuts
  // that pool to 3, and limit 0 claims nothing.
  for (const Case c : {Case{100, 6}, Case{3, 3}, Case{0, 0}}) {
    SCOPED_TRACE(c.limit);
    // Undoes the claims of the previous case, so that all thirteen jobs are candidates again.
    last("UPDATE job SET status = 'Queued', claimed_by = NONE, claimed_at = NONE;");
    JobClaimSettings s;
    s.max_jobs_limit = c.limit;
    std::vector<docdb::RecordId> held;
    auto r = claim_jobs("kelv-localhost", kNodeA, kWasi, held, s);
    ASSERT_TRUE(r.has_value()) << r.error().debug_form();
    EXPECT_EQ(r->size(), c.claimed);
    std::size_t of_a = 0;
    for (const auto& j : *r) {
      if (j.app_id.starts_with("o:p:a:")) {
        ++of_a;
        // The five oldest of application a.
        EXPECT_LT(docdb::Value(j.id).render(), "job:a05");
      }
    }
    // Under the smaller limits the test leaves open how the slots are split between a and b.
    if (c.limit == 100) {
      EXPECT_EQ(of_a, 5u);
    }
    // Counts in the store as well, so a claimed row that was not returned would show. Grouping
    // over no rows renders as [] and not as [0].
    EXPECT_EQ(last("SELECT VALUE count() FROM job WHERE status = 'Claimed' GROUP ALL;").render(),
              c.claimed ? fmt::format("[{}]", c.claimed) : "[]");
  }
}

TEST_F(TriggerRows, HandBackTouchesOnlyThisNodesClaims) {
  region({"a"});
  job("mine", "a", "Claimed", kNodeA);
  job("theirs", "a", "Claimed", kNodeB);
  job("done", "a", "Finished", kNodeA);
  // The call succeeds although two of the three rows must stay as they are. The job done still
  // carries this node's id, so the claimer alone cannot decide; the status must be Claimed too.
  ASSERT_TRUE(return_jobs({docdb::RecordId{"job", std::string("mine")}, docdb::RecordId{"job", std::string("theirs")},
                           docdb::RecordId{"job", std::string("done")}},
                          kNodeA)
                  .has_value());
  EXPECT_EQ(row("job:mine"), "[['Queued', NONE]]");
  EXPECT_EQ(row("job:theirs"), fmt::format("[['Claimed', node:⟨{}⟩]]", kNodeB));
  EXPECT_EQ(row("job:done"), fmt::format("[['Finished', node:⟨{}⟩]]", kNodeA));

  // The claim hands the drained ids back before it selects, so they can be taken again.
  JobClaimSettings s;
  s.max_jobs_limit = 10;
  job("waiting", "a", "Claimed", kNodeA);
  std::vector<docdb::RecordId> held{docdb::RecordId{"job", std::string("waiting")}};
  auto r = claim_jobs("kelv-localhost", kNodeA, kWasi, held, s);
  ASSERT_TRUE(r.has_value());
  // The hand-back above left mine Queued, and waiting is put back through held within this same
  // call. The jobs theirs and done stay out of reach.
  EXPECT_EQ(r->size(), 2u);  // mine and waiting
  EXPECT_TRUE(held.empty());
}

// A hand-back or a claim that fails leaves the rows it may hold in `held`, and the next claim
// hands them back before it selects: no row stays claimed by a node that does not queue it.
TEST_F(TriggerRows, WhatAFailedClaimMayHoldIsHandedBackByTheNext) {
  region({"a"});
  JobClaimSettings s;
  s.max_jobs_limit = 10;
  // Replaces the waiting between tries, so a retry costs no time here.
  s.sleep = [](std::chrono::milliseconds) {};
  struct Case {
    const char* name;
    const char* refused;  // the status change the store refuses while the case's fault lasts
    std::string_view before;
  };
  const Case cases[] = {
      {"hand_back", "$before.status = 'Claimed' AND $after.status = 'Queued'", "Claimed"},
      {"claim", "$before.status = 'Queued' AND $after.status = 'Claimed'", "Queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    last("DELETE job;");
    job(c.name, "a", c.before, c.before == "Claimed" ? kNodeA : "");
    std::vector<docdb::RecordId> held;
    // Stands for a job this node claimed earlier and drained from its queue. In the claim case
    // held starts empty.
    if (c.before == "Claimed") held.push_back(docdb::RecordId{"job", std::string(c.name)});
    // The throw makes the update fail inside the store. Each condition matches one direction of
    // the status change, so the hand-back and the claim can be made to fail separately.
    last(fmt::format("DEFINE EVENT refuse ON TABLE job WHEN {} THEN {{ THROW 'refused by the store' }};", c.refused));
    auto failed = claim_jobs("kelv-localhost", kNodeA, kWasi, held, s);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().display().find("refused by the store"), std::string::npos) << failed.error().display();
    // In the hand_back case the id must survive the failure; in the claim case the failed claim
    // itself must have added the id it tried to take.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(docdb::Value(held[0]).render(), fmt::format("job:{}", c.name));
    // Nothing changed: a held row is still this node's and a queued one still queued.
    EXPECT_EQ(row(fmt::format("job:{}", c.name)),
              c.before == "Claimed" ? fmt::format("[['Claimed', node:⟨{}⟩]]", kNodeA) : "[['Queued', NONE]]");
    last("REMOVE EVENT refuse ON TABLE job;");
    // In the hand_back case the row goes from Claimed to Queued and back to Claimed. In the claim
    // case it is still Queued, so handing it back must do no harm, and it is then claimed once.
    auto again = claim_jobs("kelv-localhost", kNodeA, kWasi, held, s);
    ASSERT_TRUE(again.has_value()) << again.error().debug_form();
    EXPECT_TRUE(held.empty());
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(row(fmt::format("job:{}", c.name)), fmt::format("[['Claimed', node:⟨{}⟩]]", kNodeA));
  }
}

// A lost race for the rows (a conflict) is retried and is no fault; a closed connection is
// retried but stays a fault.
TEST(JobClaimRetry, RetryableFailuresAreTheEnginesConflictAndClosedConnections) {
  struct Case {
    Error error;
    bool retry;
    bool conflict;
  };
  // A conflict can carry the Conflict code or be a statement error whose text says the transaction
  // can be retried. A missing database or a parse error would fail the same way again, so neither
  // is retried.
  const Case cases[] = {
      {Error::engine(ErrorCode::QueryFailed, docdb::DbError(docdb::DbErrorCode::Conflict, "Failed to commit")), true,
       true},
      {Error::engine(ErrorCode::QueryFailed,
                     docdb::DbError(docdb::DbErrorCode::Statement, "This transaction can be retried")),
       true, true},
      {Error::text(ErrorCode::FailedToExecuteDbPoolCommand, "channel closed"), true, false},
      {Error::not_initialised(), false, false},
      {Error::engine(ErrorCode::QueryFailed, docdb::DbError(docdb::DbErrorCode::Parse, "Unexpected token")), false,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_retryable_claim_error(c.error), c.retry) << c.error.debug_form();
    EXPECT_EQ(is_claim_conflict(c.error), c.conflict) << c.error.debug_form();
  }
}

TEST(JobClaimRetry, ConflictsAreRetriedFiveTimesWithGrowingDelays) {
  const auto conflict = Error::engine(ErrorCode::QueryFailed, docdb::DbError(docdb::DbErrorCode::Conflict, "lost"));
  struct Case {
    int failures;
    Error failure;
    bool ok;
    std::vector<long> sleeps;
  };
  // Five retries mean six tries. With 5 failures the sixth try succeeds after sleeps of 50 to 250
  // ms; with 6 it fails and no further sleep follows. The last case stops at its first error, so
  // nothing is slept.
  const Case cases[] = {
      {0, conflict, true, {}},
      {5, conflict, true, {50, 100, 150, 200, 250}},
      {6, conflict, false, {50, 100, 150, 200, 250}},
      {3, Error::not_initialised(), false, {}},
  };
  for (const auto& c : cases) {
    int tries = 0;
    std::vector<long> slept;
    JobClaimSettings s;
    // Records the delay instead of waiting; a full run of retries would otherwise take 750 ms.
    s.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d.count()); };
    auto r = retry_job_claim(
        [&]() -> Result<std::vector<Job>> {
          if (tries++ < c.failures) return std::unexpected(c.failure);
          return std::vector<Job>{};
        },
        s);
    EXPECT_EQ(r.has_value(), c.ok) << c.failures;
    EXPECT_EQ(slept, c.sleeps) << c.failures;
  }
}

TEST_F(TriggerRows, JobClaimFailsWithoutRetryWhenTheDatabaseIsGone) {
  std::vector<long> slept;
  JobClaimSettings s;
  s.max_jobs_limit = 10;
  s.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d.count()); };
  // Drops the databases before the claim, so the failure comes from the missing connection and not
  // from a query.
  reset_databases();
  std::vector<docdb::RecordId> held;
  auto r = claim_jobs("kelv-localhost", kNodeA, kWasi, held, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::DatabaseIsNotIntialized);
  EXPECT_TRUE(slept.empty());
}

struct ReleaseCase {
  const char* name;
  std::string_view claimer;  // "" = a node without a record
  std::string_view node_status;
  std::string region;
  std::string wasi;
  bool released;
};

TEST_F(TriggerRows, ReleasePassPutsBackClaimsOfNodesThatAreGone) {
  node(kNodeA, "Active");
  // The node's state and the application's target decide, not the region: other_region is
  // released, while other_target is kept although its claimer is inactive. A claimer without a
  // node record counts as gone.
  const ReleaseCase cases[] = {
      {"inactive", kNodeB, "Inactive", "kelv-localhost", std::string(kWasi), true},
      {"active", kNodeA, "Active", "kelv-localhost", std::string(kWasi), false},
      {"missing", "0195f3a4-0000-7000-8000-0000000000ff", "", "kelv-localhost", std::string(kWasi), true},
      {"other_target", kNodeB, "Inactive", "kelv-localhost", "wasip1", false},
      {"other_region", kNodeB, "Inactive", "kelv-elsewhere", std::string(kWasi), true},
  };
  node(kNodeB, "Inactive");
  for (const auto& c : cases) {
    region({c.name, c.region, c.wasi});
    cronjob(std::string("c_") + c.name, c.name, 10, "Claimed", c.claimer);
    job(std::string("j_") + c.name, c.name, "Claimed", c.claimer);
    long_running(std::string("l_") + c.name, c.name, "Claimed", c.claimer);
  }
  // Each pass covers one table, so all three must run before the rows are checked.
  ASSERT_TRUE(release_stale_cronjobs(kWasi).has_value());
  ASSERT_TRUE(release_stale_long_running(kWasi).has_value());
  ASSERT_TRUE(release_stale_jobs(kWasi).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held = fmt::format("[['Claimed', node:⟨{}⟩]]", c.claimer);
    EXPECT_EQ(row(std::string("cronjob:c_") + c.name), c.released ? "[['Pending', NONE]]" : held);
    EXPECT_EQ(row(std::string("long_running:l_") + c.name), c.released ? "[['Pending', NONE]]" : held);
    EXPECT_EQ(row(std::string("job:j_") + c.name), c.released ? "[['Queued', NONE]]" : held);
  }
  // The put-back cron job keeps its past next execution, so it is due at once.
  auto again = claim_due_cronjobs("kelv-elsewhere", kNodeA, 5, kWasi);
  ASSERT_TRUE(again.has_value());
  // c_other_region is the one cron row whose application is in kelv-elsewhere.
  EXPECT_EQ(keys_of(*again), std::set<std::string>{"cronjob:c_other_region"});
}

TEST_F(TriggerRows, FinishWritesOnlyWhileThisNodeHoldsTheClaim) {
  region({"a"});
  cronjob("c1", "a", 5, "Claimed", kNodeA);
  // Selects the fields read_cronjob needs. The row has no app_id, so a literal takes its place.
  auto claimed = last("SELECT id, 'x' AS app_id, schedule, timeout, next_execution FROM cronjob:c1;");
  auto cron = read_cronjob(claimed.as_array()->front());
  ASSERT_TRUE(cron.has_value());
  CronjobResult result{std::string(kNodeA), cron->next_execution, cron->next_execution, 0, 1, 2, 3, 4, 42, true};
  // One fixed time for the three finish calls, so that the next execution computed from it can be
  // compared between them.
  const docdb::Datetime now = now_utc();

  // Another node holds it now (this node was paused past its keep-alive): nothing is written.
  last(fmt::format("UPDATE cronjob:c1 SET claimed_by = node:`{}`;", kNodeB));
  auto lost = finish_claimed_cronjob(*cron, result, kNodeA, now);
  // A lost claim is reported as an outcome, not as an error.
  ASSERT_TRUE(lost.has_value()) << lost.error().debug_form();
  EXPECT_EQ(*lost, FinishOutcome::NotClaimed);
  EXPECT_EQ(row("cronjob:c1"), fmt::format("[['Claimed', node:⟨{}⟩]]", kNodeB));
  EXPECT_EQ(last("SELECT VALUE count() FROM cronjob_history GROUP ALL;").render(), "[]");

  last(fmt::format("UPDATE cronjob:c1 SET claimed_by = node:`{}`;", kNodeA));
  auto done = finish_claimed_cronjob(*cron, result, kNodeA, now);
  ASSERT_TRUE(done.has_value()) << done.error().debug_form();
  EXPECT_EQ(*done, FinishOutcome::Finished);
  EXPECT_EQ(row("cronjob:c1"), "[['Pending', NONE]]");
  EXPECT_EQ(last("SELECT VALUE [request_id, success] FROM cronjob_history;").render(), "[[42, true]]");
  // Finishing writes the history row and also a record in cronjob_has_history.
  EXPECT_EQ(last("SELECT VALUE count() FROM cronjob_has_history GROUP ALL;").render(), "[1]");
  auto next = last("SELECT VALUE next_execution FROM cronjob:c1;").as_array()->front();
  EXPECT_GT(next.as_datetime()->nanos, now.nanos);

  // The same tick claimed again (its history key exists): the row still moves on, without history.
  last(fmt::format("UPDATE cronjob:c1 SET status = 'Claimed', claimed_by = node:`{}`, next_execution = <datetime>$n;",
                   kNodeA),
       {{"n", docdb::Value(cron->next_execution)}});
  auto repeat = finish_claimed_cronjob(*cron, result, kNodeA, now);
  ASSERT_TRUE(repeat.has_value()) << repeat.error().debug_form();
  EXPECT_EQ(*repeat, FinishOutcome::FinishedWithoutHistory);
  EXPECT_EQ(row("cronjob:c1"), "[['Pending', NONE]]");
  // The same schedule and the same now must give the same next execution as the first finish.
  EXPECT_EQ(last("SELECT VALUE next_execution FROM cronjob:c1;").as_array()->front().render(), next.render());
  EXPECT_EQ(last("SELECT VALUE count() FROM cronjob_history GROUP ALL;").render(), "[1]");
}

TEST_F(TriggerRows, JobFinishAndLongRunningReleaseAreGuardedByTheClaim) {
  region({"a"});
  job("j1", "a", "Claimed", kNodeA);
  long_running("l1", "a", "Claimed", kNodeA);
  long_running("l2", "a", "Claimed", kNodeB);
  // Built by hand instead of claimed; the id has to match the stored row, while the app_id is a
  // placeholder.
  Job j{docdb::RecordId{"job", std::string("j1")}, "x", {}, docdb::RecordId{"account", std::string("acc")}, 5, true};
  JobResult result{std::string(kNodeA), now_utc(), now_utc(), 3, 1, 2, 3, 4, j.triggered_by, 7, false};
  auto first = finish_claimed_job(j, result, kNodeA);
  ASSERT_TRUE(first.has_value()) << first.error().debug_form();
  EXPECT_EQ(*first, FinishOutcome::Finished);
  // A finished job keeps its claimer, unlike a cron row, which is cleared for its next run. A
  // second finish by the same node is therefore turned down because of the status.
  EXPECT_EQ(row("job:j1"), fmt::format("[['Finished', node:⟨{}⟩]]", kNodeA));
  EXPECT_EQ(last("SELECT VALUE [exit_code, success] FROM job_history;").render(), "[[3, false]]");
  auto second = finish_claimed_job(j, result, kNodeA);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, FinishOutcome::NotClaimed);

  auto mine = release_claimed_long_running(docdb::RecordId{"long_running", std::string("l1")}, kNodeA);
  auto theirs = release_claimed_long_running(docdb::RecordId{"long_running", std::string("l2")}, kNodeA);
  ASSERT_TRUE(mine.has_value() && theirs.has_value());
  // Finished here means the release was written: the row is Pending again and free to be claimed.
  EXPECT_EQ(*mine, FinishOutcome::Finished);
  EXPECT_EQ(*theirs, FinishOutcome::NotClaimed);
  EXPECT_EQ(row("long_running:l1"), "[['Pending', NONE]]");
  EXPECT_EQ(row("long_running:l2"), fmt::format("[['Claimed', node:⟨{}⟩]]", kNodeB));
}

}  // namespace
}  // namespace kelv::db
