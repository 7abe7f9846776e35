// The answer of a guest running in its connection's task: whole when it is complete at the
// call's end, streamed once the guest streams.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kelv-serving/guest_answer.h"

namespace kelv::runtime {
namespace {

namespace asio = boost::asio;
namespace wc = wasm::component;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class GuestAnswerTest : public ::testing::Test {
 protected:
  // The body source read to its end on the test's event loop: the body, or the failure it threw.
  std::string drain(GuestResponse& response) {
    auto source = response.body_source();
    auto read = [source]() -> asio::awaitable<std::string> {
      std::string out;
      try {
        while (auto piece = co_await source()) out += *piece;
      } catch (const std::exception& e) {
        out = std::string("failed: ") + e.what();
      }
      co_return out;
    };
    auto got = asio::co_spawn(io_, read(), asio::use_future);
    io_.restart();
    while (got.wait_for(0s) != std::future_status::ready) io_.run_for(10ms);
    return got.get();
  }

  asio::io_context io_;
};

// What the guest did before its call ended, and how the answer goes out.
TEST_F(GuestAnswerTest, ACompleteAnswerGoesOutWholeAndAnyOtherStreams) {
  struct Case {
    const char* name;
    wc::HttpHeaders headers;
    std::function<void(GuestAnswer&)> guest;
    std::optional<std::string> whole;  // set: the answer goes out whole
    std::string streamed;              // otherwise: what the body source gives
  };
  const Case cases[] = {
      {"finished body", {{"content-type", "text/plain"}},
       [](GuestAnswer& a) {
         a.body(nullptr, bytes("hello "));
         a.body(nullptr, bytes("world"));
         a.end({});
       },
       "hello world", ""},
      {"finished with the length it declared", {{"content-length", "5"}},
       [](GuestAnswer& a) {
         a.body(nullptr, bytes("hello"));
         a.end({});
       },
       "hello", ""},
      {"empty body", {}, [](GuestAnswer& a) { a.end({}); }, "", ""},
      // Trailers travel only after a streamed body.
      {"trailers", {},
       [](GuestAnswer& a) {
         a.body(nullptr, bytes("abc"));
         a.end({{"x-check", "1"}});
       },
       std::nullopt, "abc"},
      // The client must never take these for whole bodies.
      {"shorter than declared", {{"content-length", "9"}},
       [](GuestAnswer& a) {
         a.body(nullptr, bytes("abc"));
         a.end({});
       },
       std::nullopt, "failed: the response body is shorter than its Content-Length"},
      {"longer than declared", {{"content-length", "2"}},
       [](GuestAnswer& a) {
         a.body(nullptr, bytes("abc"));
         a.end({});
       },
       std::nullopt, "failed: the response body is longer than its Content-Length"},
      {"never finished", {}, [](GuestAnswer& a) { a.body(nullptr, bytes("abc")); }, std::nullopt,
       "failed: the component did not finish its response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuestAnswer answer(io_.get_executor(), nullptr);
    answer.head(201, c.headers);
    c.guest(answer);
    EXPECT_FALSE(answer.streams());
    EXPECT_EQ(answer.status(), 201);
    EXPECT_EQ(answer.headers(), c.headers);
    auto whole = answer.take_whole_body();
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(answer.streams(), !c.whole.has_value());
    if (!answer.streams()) continue;
    answer.stream().call_over(true);
    EXPECT_EQ(answer.stream().status(), 201);
    EXPECT_EQ(drain(answer.stream()), c.streamed);
  }
}

// A guest that leaves its worker with its head set streams from there on: the head and what it
// wrote so far go out while it goes on; one without a head keeps collecting.
TEST_F(GuestAnswerTest, LeavingTheWorkerAfterTheHeadStreamsWhatWasWrittenAndTheRest) {
  GuestAnswer answer(io_.get_executor(), nullptr);
  EXPECT_FALSE(answer.leaving());
  EXPECT_FALSE(answer.streams());
  answer.head(200, {{"content-type", "text/event-stream"}});
  answer.body(nullptr, bytes("first;"));
  EXPECT_TRUE(answer.leaving());
  ASSERT_TRUE(answer.streams());
  EXPECT_EQ(answer.stream().buffered(), 6u);
  answer.body(nullptr, bytes("second"));
  answer.end({{"x-done", "yes"}});
  EXPECT_EQ(answer.take_whole_body(), std::nullopt);
  answer.stream().call_over(true);
  EXPECT_EQ(drain(answer.stream()), "first;second");
  EXPECT_EQ(answer.stream().trailer_source()()["x-done"], "yes");
}

// A body larger than the buffer streams as soon as it outgrows it, with every byte in order.
TEST_F(GuestAnswerTest, ABodyThatOutgrowsTheBufferStreams) {
  GuestAnswer answer(io_.get_executor(), nullptr, 8);
  answer.head(200, {});
  answer.body(nullptr, bytes("12345678"));
  EXPECT_FALSE(answer.streams()) << "a buffer's worth is still collected";
  answer.body(nullptr, bytes("9"));
  ASSERT_TRUE(answer.streams());
  EXPECT_EQ(answer.stream().buffered(), 9u);
  answer.end({});
  answer.stream().call_over(true);
  EXPECT_EQ(drain(answer.stream()), "123456789");
}

}  // namespace
}  // namespace kelv::runtime
