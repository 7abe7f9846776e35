#include "kelv-serving/guest_gate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <boost/system/system_error.hpp>

#include "net/channel.h"

namespace kelv::runtime {

namespace asio = boost::asio;

// One request in line: handed a place (`admitted`, then a value on `go`) by the guest that
// leaves before it.
struct GuestGate::Waiter {
  explicit Waiter(asio::any_io_executor ex) : go(std::move(ex), 1) {}
  net::Channel<bool> go;
  bool admitted = false;  // guarded by the gate's mutex
};

GuestGate& GuestGate::for_this_worker() {
  thread_local std::shared_ptr<GuestGate> gate = std::make_shared<GuestGate>(kYoungPerWorker, kYoungFor);
  return *gate;
}

GuestGate::Ticket::Ticket(Ticket&& other) noexcept : gate_(std::move(other.gate_)), since_(other.since_) {}

GuestGate::Ticket& GuestGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    since_ = other.since_;
  }
  return *this;
}

void GuestGate::Ticket::release() noexcept {
  if (auto gate = std::move(gate_)) gate->leave();
}

void GuestGate::leave() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      if (young_ > 0) --young_;
      return;
    }
    // The place goes straight to the first in line: young_ stays as it is.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->admitted = true;
  }
  next->go.try_send(boost::system::error_code{}, true);
}

std::optional<GuestGate::Ticket> GuestGate::try_enter() {
  auto self = shared_from_this();
  std::lock_guard lock(mutex_);
  if (young_ >= limit_ || !waiters_.empty()) return std::nullopt;
  ++young_;
  return Ticket(std::move(self));
}

asio::awaitable<GuestGate::Ticket> GuestGate::enter() {
  if (auto ticket = try_enter()) co_return std::move(*ticket);
  auto self = shared_from_this();
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (young_ < limit_ && waiters_.empty()) {  // a place came free meanwhile
      ++young_;
      co_return Ticket(std::move(self));
    }
    waiters_.push_back(waiter);
  }
  // A request that goes away while in line (its task destroyed) leaves the line, or passes on
  // the place it was handed.
  struct InLine {
    GuestGate& gate;
    std::shared_ptr<Waiter> waiter;
    bool done = false;
    ~InLine() {
      if (done) return;
      bool admitted = false;
      {
        std::lock_guard lock(gate.mutex_);
        admitted = waiter->admitted;
        if (!admitted) std::erase(gate.waiters_, waiter);
      }
      if (admitted) gate.leave();
    }
  } in_line{*this, waiter};
  auto [error, admitted] = co_await waiter->go.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)admitted;
  if (error) throw boost::system::system_error(error);  // cancelled: out of line, see InLine
  in_line.done = true;
  co_return Ticket(std::move(self));
}

std::size_t GuestGate::young() const {
  std::lock_guard lock(mutex_);
  return young_;
}

std::size_t GuestGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace kelv::runtime
