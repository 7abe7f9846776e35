// The window between a guest writing its response and the connection sending it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kelv-serving/response_stream.h"

namespace kelv::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Parks like a guest does: the writing thread waits until the wake-up runs.
void park_thread(std::function<void(std::function<void()>)> start) {
  auto woken = std::make_shared<std::promise<void>>();
  auto done = woken->get_future();
  start([woken] { woken->set_value(); });
  done.wait();
}

class GuestResponseTest : public ::testing::Test {
 protected:
  // One pull of the body source, run to its end on the test's event loop.
  std::optional<std::string> pull(net::http::BodySource& source) {
    auto got = asio::co_spawn(io_, source(), asio::use_future);
    io_.restart();
    while (got.wait_for(0s) != std::future_status::ready) io_.run_for(10ms);
    return got.get();
  }

  asio::io_context io_;
};

TEST_F(GuestResponseTest, AFullWindowParksTheWriterUntilTheConnectionTakesTheBytes) {
  GuestResponse response(io_.get_executor(), nullptr, 8);
  response.head(201, {{"x-kind", "stream"}});
  auto source = response.body_source();
  // Below the window a write returns at once; the one that fills it parks.
  response.body(bytes("abcd"), park_thread);
  auto writer = std::async(std::launch::async, [&] { response.body(bytes("efghijkl"), park_thread); });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(response.buffered(), 12u);
  EXPECT_EQ(pull(source), "abcdefghijkl");
  EXPECT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(response.buffered(), 0u);

  // The end waits for the execution to be over, then the trailers follow.
  response.end({{"x-trailer", "done"}});
  auto last = asio::co_spawn(io_, source(), asio::use_future);
  io_.restart();
  io_.run_for(50ms);
  EXPECT_EQ(last.wait_for(0s), std::future_status::timeout);
  response.call_over(true);
  while (last.wait_for(0s) != std::future_status::ready) io_.run_for(10ms);
  EXPECT_EQ(last.get(), std::nullopt);
  const auto trailers = response.trailer_source()();
  EXPECT_EQ(trailers["x-trailer"], "done");
  EXPECT_EQ(response.status(), 201);
}

TEST_F(GuestResponseTest, AnIncompleteBodyFailsTheSource) {
  struct Case {
    const char* name;
    std::function<void(GuestResponse&)> finish;
  };
  const Case cases[] = {
      {"returned without finishing the body", [](GuestResponse& r) { r.call_over(true); }},
      {"trapped", [](GuestResponse& r) { r.call_over(false); }},
      {"timed out", [](GuestResponse& r) { r.abort("the request timed out"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuestResponse response(io_.get_executor(), nullptr, 1024);
    response.head(200, {});
    auto source = response.body_source();
    response.body(bytes("partial"), park_thread);
    c.finish(response);
    // Bytes still held are not sent: the client must not take them for a whole body.
    EXPECT_THROW(pull(source), std::runtime_error);
  }
}

TEST_F(GuestResponseTest, ATimeOutWakesAParkedWriter) {
  GuestResponse response(io_.get_executor(), nullptr, 4);
  response.head(200, {});
  auto source = response.body_source();
  auto writer = std::async(std::launch::async, [&] { response.body(bytes("abcdefgh"), park_thread); });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  response.abort("the request timed out");
  EXPECT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(pull(source), std::runtime_error);
  // A body already finished is whole: a late time-out leaves it alone.
  GuestResponse finished(io_.get_executor(), nullptr, 1024);
  finished.head(200, {});
  auto whole = finished.body_source();
  finished.body(bytes("all"), park_thread);
  finished.end({});
  finished.abort("the request timed out");
  finished.call_over(false);
  EXPECT_EQ(pull(whole), "all");
  EXPECT_EQ(pull(whole), std::nullopt);
}

TEST_F(GuestResponseTest, AConnectionThatLetsGoWakesTheWriterAndDropsLaterWrites) {
  GuestResponse response(io_.get_executor(), nullptr, 4);
  response.head(200, {});
  auto source = response.body_source();
  auto writer = std::async(std::launch::async, [&] { response.body(bytes("abcdefgh"), park_thread); });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  source = nullptr;  // the server drops the source when the client has gone
  EXPECT_EQ(writer.wait_for(5s), std::future_status::ready);
  response.body(bytes("more than the window"), park_thread);
  EXPECT_EQ(response.buffered(), 0u);
}

TEST_F(GuestResponseTest, TheDeclaredLengthIsKept) {
  struct Case {
    const char* length;
    std::string body;
    bool whole;
  };
  const Case cases[] = {{"5", "hello", true}, {"4", "hello", false}, {"6", "hello", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    GuestResponse response(io_.get_executor(), nullptr, 1024);
    response.head(200, {{"Content-Length", c.length}});
    auto source = response.body_source();
    response.body(bytes(c.body), park_thread);
    response.end({});
    response.call_over(true);
    if (!c.whole) {
      EXPECT_THROW({
        pull(source);
        pull(source);
      }, std::runtime_error);
      continue;
    }
    EXPECT_EQ(pull(source), c.body);
    EXPECT_EQ(pull(source), std::nullopt);
  }
}

TEST_F(GuestResponseTest, TheHandlerLearnsWhetherAHeadCame) {
  for (bool with_head : {true, false}) {
    SCOPED_TRACE(with_head);
    GuestResponse response(io_.get_executor(), nullptr);
    auto waited = asio::co_spawn(io_, response.wait_head(), asio::use_future);
    io_.restart();
    io_.run_for(20ms);
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
    if (with_head) response.head(200, {});
    else response.call_over(false);
    while (waited.wait_for(0s) != std::future_status::ready) io_.run_for(10ms);
    EXPECT_EQ(waited.get(), with_head);
  }
}

// A body the guest finished before its head was taken goes out whole once the call is over;
// one still being written, one with trailers, or one that breaks its declared length streams.
TEST_F(GuestResponseTest, AFinishedBodyIsTakenWhole) {
  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  struct Case {
    const char* name;
    wasm::component::HttpHeaders headers;
    bool finish;
    wasm::component::HttpHeaders trailers;
    std::optional<std::string> whole;
  };
  const Case cases[] = {
      {"finished", {}, true, {}, "abc"},
      {"finished with its declared length", {{"content-length", "3"}}, true, {}, "abc"},
      {"longer than declared", {{"content-length", "2"}}, true, {}, std::nullopt},
      {"with trailers", {}, true, {{"x-t", "1"}}, std::nullopt},
      {"not finished", {}, false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuestResponse response(io_.get_executor(), nullptr);
    response.head(200, c.headers);
    response.body(bytes, nullptr);
    if (c.finish) response.end(c.trailers);
    auto taken = asio::co_spawn(io_, response.take_whole_body(), asio::use_future);
    io_.restart();
    io_.run_for(20ms);
    if (c.finish && c.trailers.empty()) {
      // Finished: the whole body waits for the call's end.
      EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout);
      response.call_over(true);
    }
    while (taken.wait_for(0s) != std::future_status::ready) io_.run_for(10ms);
    EXPECT_EQ(taken.get(), c.whole);
  }
}

}  // namespace
}  // namespace kelv::runtime
