// How many guests one worker runs in their first stretch at once.
//
// A guest yields to its worker every so many fuel units, so that one that loops never stalls the
// worker's other connections. Left at that, each yield lets every connection with a request
// waiting start a guest of its own, and a worker interleaves as many fresh instances as it has
// connections: all their memories must be resident at once and they evict each other from the
// caches, while each request still needs the same work. A gate lets only `limit` guests of a
// worker be young at once; the requests behind them wait, in arrival order, before they
// instantiate. A guest stops being young when it ends, when it parks on anything but a fuel yield
// (I/O, a body still arriving), or once it has run for `young_for`: so a guest that loops, or
// waits, holds up the requests behind it for at most `young_for`.
//
//   auto ticket = co_await GuestGate::for_this_worker().enter();  // or try_enter() first
//   ... instantiate, resume, and after each park:
//   if (!yielded_for_fuel || ticket.ran_for_long()) ticket.release();
//
// A gate belongs to the thread whose tasks enter it (one per worker of the request pool); tickets
// may outlive the thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kelv::runtime {

class GuestGate : public std::enable_shared_from_this<GuestGate> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kYoungPerWorker = 2;
  static constexpr Clock::duration kYoungFor = std::chrono::milliseconds(20);

  GuestGate(std::size_t limit, Clock::duration young_for) : limit_(limit == 0 ? 1 : limit), young_for_(young_for) {}

  // The gate of the calling thread's worker.
  static GuestGate& for_this_worker();

  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }
    // The guest is no longer young: the next request in line may start. Idempotent.
    void release() noexcept;
    bool young() const noexcept { return gate_ != nullptr; }
    bool ran_for_long() const noexcept { return gate_ && Clock::now() - since_ >= gate_->young_for_; }

   private:
    friend class GuestGate;
    explicit Ticket(std::shared_ptr<GuestGate> gate) : gate_(std::move(gate)), since_(Clock::now()) {}
    std::shared_ptr<GuestGate> gate_;
    Clock::time_point since_{};
  };

  // Waits until fewer than `limit` guests of this gate are young; completes on the caller's
  // executor.
  boost::asio::awaitable<Ticket> enter();
  // A place at once when one is free and nobody is in line, nothing otherwise (then `enter`
  // waits for one). Most requests find a place free: this spares them a coroutine frame.
  std::optional<Ticket> try_enter();

  std::size_t young() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  void leave() noexcept;

  const std::size_t limit_;
  const Clock::duration young_for_;
  mutable std::mutex mutex_;
  std::size_t young_ = 0;                        // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
};

}  // namespace kelv::runtime
