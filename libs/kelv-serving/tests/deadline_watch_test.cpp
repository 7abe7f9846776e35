// The deadline watch: callbacks run once their time has come, in deadline order, on the watch's
// own thread; a disarmed one never runs and its captures are released at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kelv-serving/deadline_watch.h"

namespace kelv::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineWatch::Clock;

// Polls `done` until it holds, giving up after a ceiling that only stops a hung test.
template <class F>
bool eventually(F done) {
  const auto limit = Clock::now() + 30s;
  while (!done()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(DeadlineWatch, DueCallbacksRunInDeadlineOrderOnTheWatchThread) {
  DeadlineWatch watch;
  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<bool> other_thread{true};
  const auto me = std::this_thread::get_id();
  const auto now = Clock::now();
  // The watch's thread is held in a first callback, due at once, until the others are armed:
  // however late this thread arms them, none can come due and run before the rest are in.
  std::promise<void> armed;
  watch.arm(now, [all_in = armed.get_future()]() mutable { all_in.wait(); });
  // Armed out of order; a later deadline armed first must not hold back an earlier one.
  for (auto [at, n] : {std::pair{now + 30ms, 3}, std::pair{now + 10ms, 1}, std::pair{now + 20ms, 2}}) {
    watch.arm(at, [&, n = n] {
      if (std::this_thread::get_id() == me) other_thread = false;
      std::lock_guard lock(mutex);
      ran.push_back(n);
    });
  }
  armed.set_value();
  ASSERT_TRUE(eventually([&] { return watch.armed() == 0; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(other_thread.load());
}

TEST(DeadlineWatch, ADisarmedCallbackNeverRunsAndReleasesItsCaptures) {
  DeadlineWatch watch;
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  const auto far = watch.arm(Clock::now() + 1h, [&ran, held] { ++ran; });
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_TRUE(watch.disarm(far));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(watch.disarm(far));  // only once

  // One that has run already cannot be taken back; an earlier deadline armed after a far one
  // still fires on time (the thread sleeping for the far one is woken).
  watch.arm(Clock::now() + 1h, [&ran] { ran += 100; });
  const auto soon = watch.arm(Clock::now() + 5ms, [&ran] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  EXPECT_FALSE(watch.disarm(soon));
  EXPECT_EQ(watch.armed(), 1u);
}

// Destroying the watch drops what has not run (a request time-out must not outlive it).
TEST(DeadlineWatch, DestroyingTheWatchDropsPendingCallbacks) {
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  {
    DeadlineWatch watch;
    watch.arm(Clock::now() + 1h, [&ran, held] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace kelv::runtime
