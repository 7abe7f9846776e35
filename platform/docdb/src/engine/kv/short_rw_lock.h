// A reader-writer lock for critical sections of a few microseconds, such as the memory store's
// map lookups and commits.
//
// std::shared_mutex sleeps in the kernel as soon as it cannot enter, so with many threads every
// commit meant a futex wake for each waiter, and waking took longer than the work held under
// the lock: creates from 16 threads ran slower than from one. Here a waiter spins briefly, then
// yields its core, and only sleeps (through std::atomic::wait) when the lock stays taken for
// longer than that, so a holder that is preempted costs no more than it did. A writer that is
// still out after spinning holds new readers back, so a stream of reads cannot starve commits;
// in exchange, a thread must not take the shared lock again while it holds it (a writer waiting
// in between would wait for it forever).
//
// Meets the Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace docdb::kv {

class ShortRwLock {
 public:
  // `yield_for`: how long a waiter yields before it sleeps (tests shorten it to reach the
  // sleeping path often).
  explicit ShortRwLock(std::chrono::microseconds yield_for = std::chrono::microseconds(200)) : yield_for_(yield_for) {}

  void lock() {
    if (spin_until([this] { return try_lock(); })) return;
    // Still out after spinning: from here new readers are held back until this writer is through.
    writers_waiting_.fetch_add(1, std::memory_order_seq_cst);
    sleep_until([this] { return try_lock(); });
    writers_waiting_.fetch_sub(1, std::memory_order_seq_cst);  // readers it held back wait for unlock()
  }
  bool try_lock() {
    std::uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_seq_cst);
  }
  void unlock() {
    state_.store(0, std::memory_order_seq_cst);
    wake();
  }

  void lock_shared() {
    if (!spin_until([this] { return try_lock_shared(); })) sleep_until([this] { return try_lock_shared(); });
  }
  bool try_lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_seq_cst);
    // Another reader entering or leaving meanwhile is no reason to give up.
    while (s != kWriter && writers_waiting_.load(std::memory_order_seq_cst) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_seq_cst)) return true;
    }
    return false;
  }
  void unlock_shared() {
    if (state_.fetch_sub(1, std::memory_order_seq_cst) == 1) wake();
  }

 private:
  static constexpr std::uint32_t kWriter = ~std::uint32_t{0};  // else the number of readers
  static constexpr int kSpins = 64;

  // Sleepers wait on a wake-up count rather than on the state, which can return to the value a
  // sleeper saw (a writer entering and leaving) and so would not wake it. A sleeper registers and
  // reads the count before its last try to enter, and every release that can let a waiter in
  // (a writer's unlock, the last reader's) changes the state before it looks for sleepers, all
  // sequentially consistent: a release that the last try did not see bumps the count the
  // sleeper waits on, so no wake-up is lost. (A reader held back by a waiting writer is let in by
  // that writer's unlock.)
  template <class TryEnter>
  bool spin_until(TryEnter try_enter) const {
    for (int i = 0; i < kSpins; ++i) {
      if (try_enter()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    const auto until = std::chrono::steady_clock::now() + yield_for_;
    do {
      if (try_enter()) return true;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  template <class TryEnter>
  void sleep_until(TryEnter try_enter) {
    for (;;) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      const std::uint32_t seen = wakeups_.load(std::memory_order_seq_cst);
      if (try_enter()) {
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        return;
      }
      wakeups_.wait(seen, std::memory_order_seq_cst);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
  void wake() {
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
      wakeups_.fetch_add(1, std::memory_order_seq_cst);
      wakeups_.notify_all();
    }
  }

  // Long enough for the holders queued ahead to pass through, short enough that a preempted
  // holder does not keep the waiters busy for long.
  const std::chrono::microseconds yield_for_;
  std::atomic<std::uint32_t> state_{0};
  std::atomic<std::uint32_t> writers_waiting_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> wakeups_{0};
};

}  // namespace docdb::kv
