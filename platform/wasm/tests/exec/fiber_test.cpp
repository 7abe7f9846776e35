/*
 * Checks how a fiber starts, suspends, finishes and passes on exceptions, alone, nested and across
 * threads. resume() runs the body until it suspends or ends, and returns true once it has ended.
 * The last test puts a thousand fibers through Pool, whose workers requeue a fiber after a
 * suspension, so that its stack, exception handling and Fiber::current() must keep working on
 * another thread.
 */
#include "wasm/fiber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using wasm::Fiber;

TEST(Fiber, RunsToCompletionAndReportsFinish) {
  int steps = 0;
  auto fiber = Fiber::create([&](Fiber& self) {
    ++steps;
    self.suspend();
    ++steps;
  });
  ASSERT_TRUE(fiber.has_value());
  EXPECT_FALSE((*fiber)->resume());
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE((*fiber)->resume());
  EXPECT_EQ(steps, 2);
  EXPECT_TRUE((*fiber)->finished());
  EXPECT_TRUE((*fiber)->resume()) << "resuming a finished fiber is a no-op";
}

TEST(Fiber, CurrentIsSetOnlyInsideTheBody) {
  EXPECT_EQ(Fiber::current(), nullptr);
  Fiber* seen = nullptr;
  auto fiber = Fiber::create([&](Fiber&) { seen = Fiber::current(); });
  ASSERT_TRUE(fiber.has_value());
  (*fiber)->resume();
  EXPECT_EQ(seen, fiber->get());
  EXPECT_EQ(Fiber::current(), nullptr);
}

TEST(Fiber, EscapingExceptionIsHandedToTheResumer) {
  auto fiber = Fiber::create([](Fiber&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(fiber.has_value());
  // An escaping exception counts as finishing: resume() returns true and does not throw, and the
  // exception is kept for the resumer to fetch.
  EXPECT_TRUE((*fiber)->resume());
  ASSERT_TRUE((*fiber)->exception());
  EXPECT_THROW(std::rethrow_exception((*fiber)->exception()), std::runtime_error);
}

TEST(Fiber, NestedFibersReturnToTheirOwnResumer) {
  std::vector<int> order;
  auto inner = Fiber::create([&](Fiber& self) {
    order.push_back(2);
    self.suspend();
    order.push_back(4);
  });
  ASSERT_TRUE(inner.has_value());
  auto outer = Fiber::create([&](Fiber& self) {
    order.push_back(1);
    (*inner)->resume();
    // The inner fiber's suspension must restore the outer one as current, not null. It also
    // returns here rather than to the test body, so a single resume of outer runs the whole
    // sequence.
    EXPECT_EQ(Fiber::current(), &self);
    order.push_back(3);
    (*inner)->resume();
    order.push_back(5);
  });
  ASSERT_TRUE(outer.has_value());
  EXPECT_TRUE((*outer)->resume());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

// A tiny worker pool: fibers are resumed by whichever worker takes them off the queue, so each
// one hops between threads at every suspension.
class Pool {
 public:
  explicit Pool(int threads) {
    // Workers start in the constructor body, when stop_ is already initialised although it is
    // declared after them.
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so a worker between testing the condition and going to sleep cannot
      // miss the wake-up.
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  // The pool borrows the pointer; the caller keeps the fiber alive until it has finished.
  void post(Fiber* fiber) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(fiber);
    }
    cv_.notify_one();
  }
  std::atomic<int> finished{0};
  std::atomic<int> hops{0};

 private:
  void work() {
    for (;;) {
      Fiber* fiber = nullptr;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Tests the queue, not stop_, so fibers still queued at shutdown are run first.
        if (queue_.empty()) return;
        fiber = queue_.front();
        queue_.pop_front();
      }
      // Runs without the lock, so workers can resume different fibers in parallel. The fiber is
      // requeued only after resume() has returned; earlier, a second worker could resume it while
      // it is still running.
      if (fiber->resume()) {
        finished.fetch_add(1);
      } else {
        post(fiber);
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Fiber*> queue_;
  std::vector<std::thread> workers_;
  bool stop_ = false;
};

// pthread_self is declared const, so the compiler may fold two reads around a suspension into
// one; a fiber that changes threads must ask through an opaque call.
[[gnu::noinline]] std::thread::id thread_now() {
  asm volatile("" ::: "memory");
  return std::this_thread::get_id();
}

int deep_throw(int depth) {
  if (depth == 0) throw std::runtime_error("deep");
  char pad[64];
  pad[depth % 64] = static_cast<char>(depth);
  // Using pad after the call keeps the recursion from becoming a tail call, so the exception has
  // real frames to unwind.
  return deep_throw(depth - 1) + pad[depth % 64];
}

TEST(Fiber, ThousandFibersThrowCatchAndHopThreads) {
  constexpr int kFibers = 1000;
  constexpr int kRounds = 5;
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::atomic<int> caught{0};
  std::atomic<int> hopped{0};
  for (int i = 0; i < kFibers; ++i) {
    auto fiber = Fiber::create(
        [&, i](Fiber& self) {
          std::thread::id last = thread_now();
          for (int round = 0; round < kRounds; ++round) {
            try {
              // Depths vary from 8 to 23: fiber 999 in round 4 gives 8 + 1003 % 16 = 19.
              deep_throw(8 + (i + round) % 16);
            } catch (const std::runtime_error& e) {
              if (std::string(e.what()) == "deep") caught.fetch_add(1);
            }
            self.suspend();
            if (thread_now() != last) hopped.fetch_add(1);
            last = thread_now();
            EXPECT_EQ(Fiber::current(), &self);
          }
        },
        64 * 1024);
    ASSERT_TRUE(fiber.has_value());
    fibers.push_back(std::move(*fiber));
  }
  {
    // The pool's scope ends before the checks below, so its workers are joined and no longer touch
    // the fibers.
    Pool pool(4);
    for (auto& f : fibers) pool.post(f.get());
    while (pool.finished.load() < kFibers) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(caught.load(), kFibers * kRounds);
  // Which worker takes a fiber is up to scheduling, so only some hop is required, not a fixed
  // number.
  EXPECT_GT(hopped.load(), 0) << "fibers should have been resumed on other threads";
  for (auto& f : fibers) {
    EXPECT_TRUE(f->finished());
    EXPECT_FALSE(f->exception());
  }
}

}  // namespace
