#include "support/thread.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

// Batch work keeps its priority; only the calling thread changes.
TEST(Thread, BatchWorkIsThisThreadsPolicyOnly) {
  int policy = -1, caller = sched_getscheduler(0);
  std::thread([&] {
    ASSERT_TRUE(support::run_as_batch_work());
    policy = sched_getscheduler(0);
  }).join();
  EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), caller);
}
