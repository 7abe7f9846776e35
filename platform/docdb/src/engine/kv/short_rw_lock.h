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
  void lock() {
    if (spin_until([this] { return try_lock(); })) return;
    // Still out after spinning: from here new readers are held back until this writer is through.
    writers_waiting_.fetch_add(1, std::memory_order_seq_cst);
    sleep_until([this] { return try_lock(); });
    writers_waiting_.fetch_sub(1, std::memory_order_seq_cst);  // readers it held back wait for unlock()
  }
  bool try_lock() {
    std::uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    state_.store(0, std::memory_order_seq_cst);
    wake();
  }

  void lock_shared() {
    if (!spin_until([this] { return try_lock_shared(); })) sleep_until([this] { return try_lock_shared(); });
  }
  bool try_lock_shared() {
    if (writers_waiting_.load(std::memory_order_seq_cst) != 0) return false;
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    return s != kWriter && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock_shared() {
    if (state_.fetch_sub(1, std::memory_order_seq_cst) == 1) wake();
  }

 private:
  static constexpr std::uint32_t kWriter = ~std::uint32_t{0};  // else the number of readers
  static constexpr int kSpins = 64;
  // Long enough for the holders queued ahead to pass through, short enough that a preempted
  // holder does not keep the waiters busy for long.
  static constexpr std::chrono::microseconds kYieldFor{200};

  // Sleepers wait on a wake-up count rather than on the state, which can return to the value a
  // sleeper saw (a writer entering and leaving) and so would not wake it. A sleeper registers and
  // reads the count before it looks at the state, and a release changes the state before it
  // looks for sleepers (all sequentially consistent): a release the sleeper did not see bumps the
  // count it waits on, so no wake-up is lost.
  template <class TryEnter>
  static bool spin_until(TryEnter try_enter) {
    for (int i = 0; i < kSpins; ++i) {
      if (try_enter()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    const auto until = std::chrono::steady_clock::now() + kYieldFor;
    do {
      if (try_enter()) return true;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  template <class TryEnter>
  void sleep_until(TryEnter try_enter) {
    while (!try_enter()) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      const std::uint32_t seen = wakeups_.load(std::memory_order_seq_cst);
      if (state_.load(std::memory_order_seq_cst) != 0 || writers_waiting_.load(std::memory_order_seq_cst) != 0) {
        wakeups_.wait(seen, std::memory_order_seq_cst);
      }
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
  void wake() {
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
      wakeups_.fetch_add(1, std::memory_order_seq_cst);
      wakeups_.notify_all();
    }
  }

  std::atomic<std::uint32_t> state_{0};
  std::atomic<std::uint32_t> writers_waiting_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> wakeups_{0};
};

}  // namespace docdb::kv
