/*
 * Checks that handles prepared for an attribute set record into the same point as calls that pass
 * the attributes themselves, also when several threads share the handles. A counter and a
 * histogram of one meter are fed by both routes, the threads are joined, and a single collect is
 * compared with exact totals.
 */
#include "telemetry/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(MeterHandles, RecordIntoTheSetsPointsAndUnusedSetsStayUnreported) {
  telemetry::Meter meter;
  auto& c = meter.counter("application_executions");
  auto& h = meter.histogram("execution_time", "", "ns", {10, 100});
  // Prepared in another order than the set recorded without a handle: one point each.
  const auto counted = c.prepare(telemetry::make_attributes({{"result", "Success"}, {"region", "eu"}}));
  const auto unused = c.prepare(telemetry::make_attributes({{"result", "Failure"}, {"region", "eu"}}));
  const auto timed = h.prepare(telemetry::Attributes{{"region", std::string("eu")}, {"layer", std::string("Memory")}});
  const auto never = h.prepare(telemetry::make_attributes({{"layer", "Filesystem"}}));
  (void)unused;
  (void)never;
  c.add(2, {{"region", "eu"}, {"result", "Success"}});
  h.record(5, {{"layer", "Memory"}, {"region", "eu"}});
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counted.add(1);
        // Odd i records 50 and even i records 500, so each thread gives 5000 values to each of the
        // two upper buckets.
        timed.record(i % 2 ? 50.0 : 500.0);
      }
    });
  // All threads must finish before collect, or the exact totals below would not hold.
  for (auto& t : threads) t.join();
  telemetry::CounterHandle{}.add(1);  // an empty handle records nothing
  telemetry::HistogramHandle{}.record(1);

  const auto data = meter.collect();
  ASSERT_EQ(data.size(), 2u);
  ASSERT_EQ(data[0].points.size(), 1u) << "a set only prepared is not reported";
  EXPECT_EQ(data[0].points[0].value, 2u + kThreads * kEach);
  EXPECT_EQ(data[0].points[0].attributes, telemetry::make_attributes({{"region", "eu"}, {"result", "Success"}}));
  ASSERT_EQ(data[1].points.size(), 1u);
  const auto& p = data[1].points[0].histogram;
  EXPECT_EQ(p.count, 1u + kThreads * kEach);
  // Bounds 10 and 100 make three buckets: the single 5, then 20000 values of 50, then 20000 of
  // 500.
  EXPECT_EQ(p.bucket_counts, (std::vector<std::uint64_t>{1, kThreads * kEach / 2, kThreads * kEach / 2}));
  EXPECT_EQ(p.min, 5.0);
  EXPECT_EQ(p.max, 500.0);
  // 20000 pairs of 50 + 500, plus 5, give 11000005. Every partial sum is a whole number that a
  // double holds exactly, so the order in which threads add does not matter.
  EXPECT_EQ(p.sum, 5.0 + kThreads * kEach / 2 * 550.0);
}

}  // namespace
