// The local job queue: which job may start, the per-application running counts, a poisoned lock.
#include "kelv-scheduler/job_queue.h"

#include <gtest/gtest.h>

namespace kelv::runtime::process_runtime {
namespace {

// The key becomes the record id's string key, which key() below reads back to tell the jobs apart.
Job job(std::string key, std::string app, bool parallel) {
  Job j;
  j.id = docdb::RecordId{"job", key};
  j.app_id = std::move(app);
  j.allow_parallel = parallel;
  return j;
}

// Gives "-" for an empty result, so the expected orders can spell "nothing may start" as a plain
// string.
std::string key(const std::optional<Job>& j) {
  return j ? std::get<std::string>(j->id.key) : std::string("-");
}

TEST(JobQueue, StartsOneJobPerApplicationUnlessParallelRunsAreAllowed) {
  struct Case {
    const char* name;
    std::vector<Job> queue;
    std::vector<std::string> order;  // what next_startable gives, "-" for nothing
  };
  // In the first case A1 starts and A then has a run, so A2 is passed over and B1 starts; A2 is
  // still queued when the last call gives "-". In the second, A2 and A3 allow parallel runs and
  // start although A1 has not finished.
  const Case cases[] = {
      {"serial application waits for its running job",
       {job("A1", "A", false), job("A2", "A", false), job("B1", "B", false)},
       {"A1", "B1", "-"}},
      {"parallel jobs start beside a running job of their application",
       {job("A1", "A", false), job("A2", "A", true), job("A3", "A", true)},
       {"A1", "A2", "A3", "-"}},
      {"empty queue", {}, {"-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobQueue q;
    ASSERT_TRUE(q.extend(c.queue).has_value());
    // Each call takes the job it returns off the queue and counts it as running, so the calls
    // depend on the ones before them.
    for (const auto& expected : c.order) EXPECT_EQ(key(q.next_startable()), expected);
  }
}

TEST(JobQueue, FinishingAJobLetsTheNextOfItsApplicationStart) {
  JobQueue q;
  ASSERT_TRUE(q.extend({job("A1", "A", false), job("A2", "A", false)}).has_value());
  EXPECT_EQ(key(q.next_startable()), "A1");
  EXPECT_EQ(key(q.next_startable()), "-");
  // Finishing an application without runs, or twice, changes nothing.
  ASSERT_TRUE(q.mark_finished("unknown").has_value());
  ASSERT_TRUE(q.mark_finished("A").has_value());
  // A's count went from 1 to 0 with the first call and must stay there. A2 then starts, being the
  // only run of A.
  ASSERT_TRUE(q.mark_finished("A").has_value());
  EXPECT_EQ(key(q.next_startable()), "A2");
  EXPECT_EQ(key(q.next_startable()), "-");
}

TEST(JobQueue, DrainKeepsTheCountsAndEmptyExtendsChangeNothing) {
  JobQueue q;
  EXPECT_TRUE(q.drain_all()->empty());
  ASSERT_TRUE(q.extend({}).has_value());
  EXPECT_EQ(q.len(), 0u);
  ASSERT_TRUE(q.extend({job("A1", "A", false), job("A2", "A", false), job("B1", "B", false)}).has_value());
  EXPECT_EQ(key(q.next_startable()), "A1");
  auto drained = q.drain_all();
  ASSERT_TRUE(drained.has_value());
  // A1 left the queue when it was started, so only A2 and B1 are drained, in the order they were
  // queued.
  ASSERT_EQ(drained->size(), 2u);
  EXPECT_EQ(key((*drained)[0]), "A2");
  EXPECT_EQ(q.len(), 0u);
  // A still counts its running job.
  ASSERT_TRUE(q.extend({job("A3", "A", false)}).has_value());
  // Draining removed waiting jobs only. A1 was never marked finished, so the serial A3 has to wait
  // although it is the only job queued.
  EXPECT_EQ(key(q.next_startable()), "-");
}

TEST(JobQueue, APoisonedLockAnswersWithItsFailureTexts) {
  JobQueue q;
  ASSERT_TRUE(q.extend({job("A1", "A", true)}).has_value());
  q.poison();
  // A1 is still queued, but len and next_startable have no way to return an error: they answer as
  // if the queue were empty. The other three calls report QueuePoisoned.
  EXPECT_EQ(q.len(), 0u);
  EXPECT_FALSE(q.next_startable().has_value());
  auto e = q.extend({job("A2", "A", true)});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), RunErrorCode::QueuePoisoned);
  EXPECT_TRUE(e.error().display().starts_with("Mutex-guard error in JobQueue extend ")) << e.error().display();
  auto d = q.drain_all();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code(), RunErrorCode::QueuePoisoned);
  EXPECT_TRUE(d.error().display().starts_with("Mutex-guard error in JobQueue drain-all ")) << d.error().display();
  auto m = q.mark_finished("A");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code(), RunErrorCode::QueuePoisoned);
  EXPECT_TRUE(m.error().display().starts_with("Mutex-guard error in JobQueue drain-all ")) << m.error().display();
}

}  // namespace
}  // namespace kelv::runtime::process_runtime
