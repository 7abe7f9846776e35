#include "wasm/guest_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "wasm/store.h"

namespace wasm {

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

namespace {

// Waits are few and short-lived compared with guest work, so a list scanned on every tick is
// enough.
class GuestWaiter {
 public:
  struct Wait {
    std::vector<std::function<bool()>> probes;
    std::uint64_t due = UINT64_MAX;
    const Store* store = nullptr;
    std::function<void()> wake;
    // Pending, being looked at by the waiter, woken, or withdrawn by an unwinding guest.
    enum : int { kPending, kBusy, kWoken, kWithdrawn };
    std::atomic<int> state{kPending};
  };

  static GuestWaiter& instance() {
    static GuestWaiter waiter;
    return waiter;
  }

  void add(std::shared_ptr<Wait> w) {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      waits_.push_back(std::move(w));
    }
    cv_.notify_one();
  }

  // Once this returns the waiter never touches the wait's wake-up, probes or store again.
  static void withdraw(Wait& w) {
    for (;;) {
      int expected = Wait::kPending;
      if (w.state.compare_exchange_strong(expected, Wait::kWithdrawn)) return;
      if (expected != Wait::kBusy) return;
      std::this_thread::yield();
    }
  }

  ~GuestWaiter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::uint64_t kTickNs = 10'000'000;   // how soon an interruption is noticed
  static constexpr std::uint64_t kProbeNs = 1'000'000;   // how often probes are asked

  void run() {
    std::unique_lock lock(mutex_);
    std::vector<std::shared_ptr<Wait>> ready;
    while (!stop_) {
      if (waits_.empty()) {
        cv_.wait(lock, [&] { return stop_ || !waits_.empty(); });
        continue;
      }
      const auto now = monotonic_ns();
      std::uint64_t next = now + kTickNs;
      std::erase_if(waits_, [&](const std::shared_ptr<Wait>& w) {
        int expected = Wait::kPending;
        if (!w->state.compare_exchange_strong(expected, Wait::kBusy)) return true;  // withdrawn
        bool go = w->due <= now || w->store->interrupt_requested();
        for (const auto& probe : w->probes) go = go || probe();
        if (go) {
          ready.push_back(w);
          return true;
        }
        if (!w->probes.empty()) next = std::min(next, now + kProbeNs);
        next = std::min(next, w->due);
        w->state.store(Wait::kPending);
        return false;
      });
      if (!ready.empty()) {
        // Wake-ups may post work or resume a guest: never under the lock.
        lock.unlock();
        for (auto& w : ready) {
          w->wake();
          w->state.store(Wait::kWoken);
        }
        ready.clear();
        lock.lock();
        continue;
      }
      cv_.wait_for(lock, std::chrono::nanoseconds(next > now ? next - now : 0));
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Wait>> waits_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

void park_until(HostContext& ctx, std::uint64_t due_ns, std::vector<std::function<bool()>> probes) {
  auto wait = std::make_shared<GuestWaiter::Wait>();
  wait->due = due_ns;
  wait->probes = std::move(probes);
  wait->store = &ctx.store;
  // Destroying the parked execution unwinds through here: the waiter must forget the wait first.
  struct WithdrawOnUnwind {
    GuestWaiter::Wait& wait;
    int exceptions = std::uncaught_exceptions();
    ~WithdrawOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) GuestWaiter::withdraw(wait);
    }
  } guard{*wait};
  ctx.suspend_until([wait](std::function<void()> wake) {
    wait->wake = std::move(wake);
    GuestWaiter::instance().add(wait);
  });
}

}  // namespace wasm
