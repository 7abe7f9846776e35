#include "kelv-serving/guest_gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace kelv::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Requests entering one gate on one event loop; each keeps its ticket in `tickets[i]` once in.
struct Line {
  asio::io_context io;
  std::shared_ptr<GuestGate> gate;
  std::vector<std::optional<GuestGate::Ticket>> tickets;
  std::vector<int> order;  // who got in, in order

  explicit Line(std::size_t limit, GuestGate::Clock::duration young_for = 1h)
      : gate(std::make_shared<GuestGate>(limit, young_for)) {}

  // Runs what is ready (an io_context that ran out of work must be restarted first).
  void poll() {
    io.restart();
    io.poll();
  }
  void enter(int i) {
    if (tickets.size() <= static_cast<std::size_t>(i)) tickets.resize(i + 1);
    asio::co_spawn(io, [this, i]() -> asio::awaitable<void> {
      tickets[i] = co_await gate->enter();
      order.push_back(i);
    }, asio::detached);
    poll();
  }
  void release(int i) {
    tickets[i]->release();
    poll();
  }
};

TEST(GuestGate, LetsInItsLimitAndThenOneForEachThatLeaves) {
  Line line(2);
  for (int i = 0; i < 5; ++i) line.enter(i);
  EXPECT_EQ(line.order, (std::vector<int>{0, 1}));
  EXPECT_EQ(line.gate->young(), 2u);
  EXPECT_EQ(line.gate->waiting(), 3u);
  line.release(1);
  EXPECT_EQ(line.order, (std::vector<int>{0, 1, 2}));
  line.release(1);  // released already: nobody else gets in
  EXPECT_EQ(line.order.size(), 3u);
  line.tickets[0].reset();  // a ticket that goes leaves as well
  line.poll();
  EXPECT_EQ(line.order, (std::vector<int>{0, 1, 2, 3}));
  line.release(2);
  line.release(3);
  line.release(4);
  EXPECT_EQ(line.order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(line.gate->young(), 0u);
  EXPECT_EQ(line.gate->waiting(), 0u);
  // Empty again: the next one walks in.
  line.enter(5);
  EXPECT_EQ(line.order.back(), 5);
}

// A place at once only when one is free and nobody is in line: a request that tries never
// overtakes the ones waiting, and the places it takes count against the limit like any other.
TEST(GuestGate, TryEnterTakesOnlyAFreePlaceNobodyWaitsFor) {
  Line line(2);
  std::optional<GuestGate::Ticket> tried = line.gate->try_enter();
  ASSERT_TRUE(tried.has_value());
  EXPECT_TRUE(tried->young());
  EXPECT_EQ(line.gate->young(), 1u);
  line.enter(0);
  EXPECT_EQ(line.order, (std::vector<int>{0}));
  EXPECT_FALSE(line.gate->try_enter().has_value());  // full
  line.enter(1);
  EXPECT_EQ(line.gate->waiting(), 1u);
  tried->release();  // the place goes to the one in line, not to the next that tries
  EXPECT_FALSE(line.gate->try_enter().has_value());
  line.poll();
  EXPECT_EQ(line.order, (std::vector<int>{0, 1}));
  line.release(0);
  std::optional<GuestGate::Ticket> again = line.gate->try_enter();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(line.gate->young(), 2u);
  again.reset();  // a ticket that goes gives its place back
  EXPECT_EQ(line.gate->young(), 1u);
}

// Requests still in line when their event loop goes (their tasks destroyed) leave the line, and
// one handed a place it never took passes it on.
TEST(GuestGate, TasksDestroyedInLineGiveTheirPlacesBack) {
  auto gate = std::make_shared<GuestGate>(1, 1h);
  std::optional<GuestGate::Ticket> first;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await gate->enter(); }, asio::detached);
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { auto t = co_await gate->enter(); }, asio::detached);
    io.poll();
    EXPECT_EQ(gate->waiting(), 3u);
    first->release();  // hands the place to the first in line, which never runs again
    EXPECT_EQ(gate->waiting(), 2u);
  }
  EXPECT_EQ(gate->waiting(), 0u);
  EXPECT_EQ(gate->young(), 0u);
}

TEST(GuestGate, AGuestIsYoungForItsTime) {
  Line line(1, 0ms);
  line.enter(0);
  ASSERT_TRUE(line.tickets[0]->young());
  EXPECT_TRUE(line.tickets[0]->ran_for_long());
  Line patient(1, 1h);
  patient.enter(0);
  EXPECT_FALSE(patient.tickets[0]->ran_for_long());
  GuestGate::Ticket moved = std::move(*patient.tickets[0]);
  EXPECT_FALSE(patient.tickets[0]->young());
  EXPECT_TRUE(moved.young());
  EXPECT_EQ(patient.gate->young(), 1u);
  moved.release();
  EXPECT_FALSE(moved.ran_for_long());
  EXPECT_EQ(patient.gate->young(), 0u);
}

}  // namespace
}  // namespace kelv::runtime
