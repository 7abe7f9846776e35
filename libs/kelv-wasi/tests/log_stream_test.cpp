/*
 * Checks which events a `LogStream` gives for known writes, flushes and destruction. The fixture
 * registers a capturing sink with telemetry before each test and clears the sinks afterwards; the
 * tests then read the captured events directly. Streams and the `io_context` run on the test's own
 * thread, so those reads take no lock.
 */
#include "kelv-wasi/log_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "support/utf8.h"
#include "telemetry/log.h"

namespace {

// Owns copies of the strings, because the text a stream emits points into its buffer and is erased
// right after the emit.
struct Captured {
  telemetry::Level level;
  std::string target, message, app_id;
  std::uint64_t req_id = 0;
};

class CaptureSink : public telemetry::Sink {
 public:
  void write(const telemetry::Event& e) override {
    std::lock_guard lock(mutex);
    Captured c{e.level, std::string(e.target), std::string(e.message), {}, 0};
    for (const auto& f : e.fields) {
      // `std::get` throws when the field holds another type, so a changed field type fails the
      // test too.
      if (f.name == "app_id") c.app_id = std::get<std::string>(f.value);
      if (f.name == "req_id") c.req_id = std::get<std::uint64_t>(f.value);
    }
    events.push_back(std::move(c));
  }
  std::mutex mutex;
  std::vector<Captured> events;
};

class LogStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sinks are registered through free functions and not per stream, so one left over from
    // elsewhere is removed first.
    telemetry::clear_sinks();
    telemetry::add_sink(sink);
  }
  void TearDown() override { telemetry::clear_sinks(); }
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<const std::string> app = std::make_shared<const std::string>("org:proj:app:1.0.0");
};

using kelv::wasi::LogStream;
using kelv::wasi::StreamKind;

TEST_F(LogStreamTest, HelloAndFlushGiveOneTrimmedInfoEvent) {
  LogStream out(app, 7, StreamKind::Stdout);
  out.write("hello\n");
  // Six bytes are far below a chunk, so nothing is emitted before the flush.
  EXPECT_TRUE(sink->events.empty());
  out.flush();
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].level, telemetry::Level::Info);
  EXPECT_EQ(sink->events[0].target, "application_log");
  EXPECT_EQ(sink->events[0].message, "hello");
  EXPECT_EQ(sink->events[0].app_id, *app);
  EXPECT_EQ(sink->events[0].req_id, 7u);
  out.flush();               // nothing buffered: no event
  out.write(" \t\n\u00a0");  // only white space: no event
  out.flush();
  EXPECT_EQ(sink->events.size(), 1u);
}

TEST_F(LogStreamTest, FiveThousandBytesInChunksAndTheRestWhenDropped) {
  {
    LogStream out(app, 1, StreamKind::Stdout);
    std::string text(5000, 'x');
    // 5000 = 2048 + 2048 + 904: two full chunks go out during the write, and the 904 bytes left
    // wait for the destructor at the end of the block.
    out.write(text);
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_EQ(sink->events[0].message.size(), 2048u);
    EXPECT_EQ(sink->events[1].message.size(), 2048u);
  }
  ASSERT_EQ(sink->events.size(), 3u);
  EXPECT_EQ(sink->events[2].message.size(), 904u);
}

TEST_F(LogStreamTest, StandardErrorIsLoggedAtError) {
  LogStream err(app, 3, StreamKind::Stderr);
  err.write("boom");
  err.flush();
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].level, telemetry::Level::Error);
  EXPECT_EQ(sink->events[0].message, "boom");
}

TEST_F(LogStreamTest, MultiByteCharacterAcrossAChunkBoundaryIsKept) {
  LogStream out(app, 1, StreamKind::Stdout);
  std::string text(2047, 'a');
  text += "\xe2\x82\xac";  // the euro sign crosses byte 2048
  text += "bc";
  // The first chunk fills up with 2047 letters and the byte E2. That byte is held back, so the
  // first event has 2047 bytes and the second starts with the whole character.
  out.write(text);
  out.flush();
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].message, std::string(2047, 'a'));
  EXPECT_EQ(sink->events[1].message,
            "\xe2\x82\xac"
            "bc");
  // Written byte by byte, the character survives a flush between its bytes too.
  out.write("\xf0\x9f");
  // The buffer holds only F0 9F, an unfinished character, so this flush gives no event and keeps
  // both bytes.
  out.flush();
  out.write("\x98\x80!");
  out.flush();
  ASSERT_EQ(sink->events.size(), 3u);
  EXPECT_EQ(sink->events[2].message, "\xf0\x9f\x98\x80!");
}

TEST_F(LogStreamTest, InvalidUtf8GivesNoEvent) {
  LogStream out(app, 1, StreamKind::Stdout);
  out.write(
      "a\xff"
      "b");
  // FF can't begin a character, so nothing is held back and all three bytes are dropped. The "ok"
  // below shows that the stream goes on working.
  out.flush();
  EXPECT_TRUE(sink->events.empty());
  out.write("ok");
  out.flush();
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].message, "ok");
}

TEST(Utf8Helpers, TailsValidityAndTrimming) {
  auto b = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(kelv::wasi::incomplete_utf8_tail(b("abc")), 0u);
  EXPECT_EQ(kelv::wasi::incomplete_utf8_tail(b("ab\xe2\x82")), 2u);
  EXPECT_EQ(kelv::wasi::incomplete_utf8_tail(b("ab\xf0")), 1u);
  // The lead byte decodes to a full length of 3 and the two bytes after it are skipped as
  // continuations, so no tail is left.
  EXPECT_EQ(kelv::wasi::incomplete_utf8_tail(b("\xe2\x82\xac")), 0u);
  EXPECT_EQ(kelv::wasi::incomplete_utf8_tail(b("a\xff")), 0u);  // broken, not unfinished
  EXPECT_FALSE(support::utf8::valid("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(support::utf8::valid("\xc0\xaf"));      // overlong
  // Covers multi-byte white space at both ends, while the blank between the words stays.
  EXPECT_EQ(kelv::wasi::trim_unicode_whitespace("\u3000 hi there\u2028\n"), "hi there");
}

TEST_F(LogStreamTest, PeriodicFlusherEmitsAndEndsWithTheStream) {
  boost::asio::io_context io;
  auto out = std::make_unique<LogStream>(app, 1, StreamKind::Stdout);
  out->start_periodic_flusher(io.get_executor(), std::chrono::milliseconds(20));
  out->write("tick");
  // Several ticks fit into 100 ms, but the first one empties the buffer, so there is one event.
  // The timer is still pending at the end, so the context has not stopped and can run again
  // without a restart.
  io.run_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].message, "tick");
  // The destructor finds an empty buffer. At the next tick the weak pointer gives nothing, the
  // coroutine returns, and the context runs out of work and stops.
  out.reset();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(io.stopped());  // the flusher ended after the stream was gone
}

}  // namespace
