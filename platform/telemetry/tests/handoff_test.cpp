#include "telemetry/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/log.h"
#include "telemetry/span.h"

namespace {

using namespace std::chrono_literals;

// What a sink saw of one event, and on which thread.
struct Seen {
  std::string console;  // the console line made from the delivered event
  std::chrono::system_clock::time_point time;
  telemetry::SpanContext span;
  bool had_span = false;
  std::string file;
  std::uint32_t line = 0;
  std::thread::id thread;
};

class Capture final : public telemetry::Sink {
 public:
  void write(const telemetry::Event& e) override {
    std::lock_guard lock(mutex);
    events.push_back({telemetry::ConsoleSink::format(e, false), e.time, e.span ? *e.span : telemetry::SpanContext{},
                      e.span != nullptr, e.file ? e.file : "", e.line, std::this_thread::get_id()});
    changed.notify_all();
  }
  // Until `n` events have come (the ceiling only stops a hung test).
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> events;
};

class SpanCapture final : public telemetry::SpanSink {
 public:
  void on_end(const telemetry::SpanRecord& s) override {
    std::lock_guard lock(mutex);
    spans.push_back(s);
    changed.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return spans.size() >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<telemetry::SpanRecord> spans;
};

// Installs the sinks for one test and takes them (and the hand-off) away after it.
struct Installed {
  std::shared_ptr<Capture> events = std::make_shared<Capture>();
  std::shared_ptr<SpanCapture> spans = std::make_shared<SpanCapture>();
  Installed() {
    telemetry::clear_sinks();
    telemetry::clear_span_sinks();
    telemetry::add_sink(events);
    telemetry::add_span_sink(spans);
    telemetry::set_max_level(telemetry::Level::Trace);
  }
  ~Installed() {
    telemetry::stop_handoff();
    telemetry::clear_sinks();
    telemetry::clear_span_sinks();
    telemetry::set_max_level(telemetry::Level::Info);
  }
};

std::string text_of_long_line() {
  std::string s(100 * 1024, 'x');
  s += " end";
  return s;
}

TEST(Handoff, EventsAndSpansArriveOnItsThreadAsTheyWereMade) {
  Installed sinks;
  telemetry::start_handoff();
  const std::uint64_t dropped_before = telemetry::handoff_stats().dropped;
  const std::string owned = "owned text, longer than a short string";
  // Each row: the fields as made at the call, and the same as borrowed views.
  struct Row {
    const char* name;
    std::vector<telemetry::Field> fields;
    std::vector<telemetry::FieldView> views;
    std::string message;
  };
  const std::string with_nul("a\0b", 3);
  std::vector<Row> rows;
  rows.push_back({"none", {}, {}, "no fields"});
  rows.push_back({"scalars",
                  {{"t", true}, {"f", false}, {"neg", std::int64_t{-3}}, {"big", std::numeric_limits<std::uint64_t>::max()},
                   {"min", std::numeric_limits<std::int64_t>::min()}, {"ms", 1.0 / 3}},
                  {{"t", true}, {"f", false}, {"neg", std::int64_t{-3}}, {"big", std::numeric_limits<std::uint64_t>::max()},
                   {"min", std::numeric_limits<std::int64_t>::min()}, {"ms", 1.0 / 3}},
                  "scalars"});
  rows.push_back({"texts",
                  {{"empty", ""}, {"owned", owned}, {"nul", with_nul}, {"utf8", "héllo ✓"}, {"message", "same"}},
                  {{"empty", ""}, {"owned", owned}, {"nul", with_nul}, {"utf8", "héllo ✓"}, {"message", "same"}},
                  "same"});
  std::vector<telemetry::Field> many;
  std::vector<telemetry::FieldView> many_views;
  for (int i = 0; i < 20; ++i) {  // more than a delivery keeps off the heap
    many.emplace_back("k", i);
    many_views.emplace_back("k", i);
  }
  rows.push_back({"many", many, many_views, ""});

  telemetry::SpanContext outer_ctx;
  std::vector<std::uint32_t> lines;
  {
    telemetry::Span outer(telemetry::Level::Info, "Kelv::Cache", "get_module", {{"key", "abc"}, {"n", 3}},
                          telemetry::SpanKind::Server);
    outer_ctx = outer.context();
    auto entered = outer.enter();
    for (const auto& row : rows) {
      lines.push_back(__LINE__ + 1);
      telemetry::emit(telemetry::Level::Warn, "kelv_wasi_http", row.message, std::span<const telemetry::Field>(row.fields));
      lines.push_back(__LINE__ + 1);
      telemetry::emit_view(telemetry::Level::Info, "kelv_wasi_http", row.message,
                           std::span<const telemetry::FieldView>(row.views));
    }
    outer.record("n", 4);
    outer.set_error("refused");
  }
  // The hand-off's thread delivers them (a flush would deliver them in this thread).
  ASSERT_TRUE(sinks.events->wait_for(rows.size() * 2));
  ASSERT_TRUE(sinks.spans->wait_for(1));

  std::lock_guard lock(sinks.events->mutex);
  ASSERT_EQ(sinks.events->events.size(), rows.size() * 2);
  for (std::size_t i = 0; i < sinks.events->events.size(); ++i) {
    const Row& row = rows[i / 2];
    const Seen& seen = sinks.events->events[i];
    SCOPED_TRACE(std::string(row.name) + (i % 2 ? " (views)" : " (fields)"));
    // The line the logging thread would have printed, made from what it logged.
    const telemetry::Event original{i % 2 ? telemetry::Level::Info : telemetry::Level::Warn,
                                    "kelv_wasi_http", row.message, row.fields, seen.time};
    EXPECT_EQ(seen.console, telemetry::ConsoleSink::format(original, false));
    EXPECT_TRUE(seen.had_span);
    EXPECT_EQ(seen.span.trace_id, outer_ctx.trace_id);
    EXPECT_EQ(seen.span.span_id, outer_ctx.span_id);
    EXPECT_NE(seen.file.find("handoff_test.cpp"), std::string::npos);
    EXPECT_EQ(seen.line, lines[i]);
    EXPECT_NE(seen.thread, std::this_thread::get_id()) << "delivered by the logging thread";
  }
  std::lock_guard span_lock(sinks.spans->mutex);
  ASSERT_EQ(sinks.spans->spans.size(), 1u);
  const auto& s = sinks.spans->spans[0];
  EXPECT_EQ(s.name, "get_module");
  EXPECT_EQ(s.target, "Kelv::Cache");
  EXPECT_EQ(s.kind, telemetry::SpanKind::Server);
  EXPECT_EQ(s.level, telemetry::Level::Info);
  EXPECT_EQ(s.context.trace_id, outer_ctx.trace_id);
  EXPECT_EQ(s.context.span_id, outer_ctx.span_id);
  EXPECT_EQ(s.parent_span_id, (std::array<std::uint8_t, 8>{}));
  EXPECT_TRUE(s.error);
  EXPECT_EQ(s.status_message, "refused");
  ASSERT_EQ(s.fields.size(), 2u);
  EXPECT_EQ(s.fields[0].first, "key");
  EXPECT_EQ(std::get<std::string>(s.fields[0].second), "abc");
  EXPECT_EQ(std::get<std::int64_t>(s.fields[1].second), 4);
  EXPECT_LE(s.start, s.end);
  EXPECT_EQ(telemetry::handoff_stats().dropped, dropped_before);
}

TEST(Handoff, RecordsOfOneThreadKeepTheirOrder) {
  Installed sinks;
  telemetry::start_handoff({.interval = 200us});
  const std::uint64_t dropped_before = telemetry::handoff_stats().dropped;
  constexpr int kThreads = 4, kRecords = 3000;
  const std::string long_line = text_of_long_line();  // too large for the ring: delivered by its thread
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        if (i % 3 == 2) {
          telemetry::Span span(telemetry::Level::Info, "order", "s", {{"thread", t}, {"seq", i}});
        } else {
          telemetry::info("order", i == kRecords / 2 ? std::string_view(long_line) : std::string_view("e"),
                          {{"thread", t}, {"seq", i}});
        }
      }
    });
  for (auto& th : threads) th.join();
  telemetry::flush_handoff();

  // Every record, events and spans together, by thread, in the order the sinks saw them: spans
  // and events go through one buffer per thread, so a thread's spans and events keep their order
  // between themselves too. Sinks are told in delivery order under their own locks; a span's
  // sink and an event's sink are two, so the merged order is rebuilt from each one's own order.
  std::vector<std::vector<int>> events(kThreads), spans(kThreads);
  {
    std::lock_guard lock(sinks.events->mutex);
    for (const auto& e : sinks.events->events) {
      const auto at = e.console.find("thread=");
      ASSERT_NE(at, std::string::npos);
      const int t = std::stoi(e.console.substr(at + 7));
      events[t].push_back(std::stoi(e.console.substr(e.console.find("seq=", at) + 4)));
    }
  }
  {
    std::lock_guard lock(sinks.spans->mutex);
    for (const auto& s : sinks.spans->spans)
      spans[std::get<std::int64_t>(s.fields[0].second)].push_back(
          static_cast<int>(std::get<std::int64_t>(s.fields[1].second)));
  }
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> want_events, want_spans;
    for (int i = 0; i < kRecords; ++i) (i % 3 == 2 ? want_spans : want_events).push_back(i);
    EXPECT_EQ(events[t], want_events) << "thread " << t;
    EXPECT_EQ(spans[t], want_spans) << "thread " << t;
  }
  EXPECT_EQ(telemetry::handoff_stats().dropped, dropped_before);
}

// Holds the hand-off's thread inside the first event it delivers until released.
class BlockingSink final : public telemetry::Sink {
 public:
  void write(const telemetry::Event& e) override {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    messages.emplace_back(e.message);
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  std::vector<std::string> messages;
};

TEST(Handoff, AFullBufferDropsAndCountsWithoutBlocking) {
  telemetry::clear_sinks();
  auto sink = std::make_shared<BlockingSink>();
  telemetry::add_sink(sink);
  std::mutex told_mutex;
  std::vector<std::uint64_t> told;
  telemetry::start_handoff({.buffer_bytes = 4096,
                            .on_dropped =
                                [&](std::uint64_t n) {
                                  std::lock_guard lock(told_mutex);
                                  told.push_back(n);
                                },
                            .drop_report_interval = 1h});
  const std::uint64_t dropped_before = telemetry::handoff_stats().dropped;
  constexpr int kRecords = 1000;
  std::chrono::steady_clock::duration took{};
  // A thread of its own: its buffer is made with this test's size.
  std::thread([&] {
    telemetry::info("full", "0");
    ASSERT_TRUE(sink->wait_entered());  // the hand-off's thread is held in the sink from now on
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < kRecords; ++i) telemetry::info("full", std::to_string(i), {{"pad", "some text to fill"}});
    took = std::chrono::steady_clock::now() - start;
  }).join();
  const std::uint64_t dropped = telemetry::handoff_stats().dropped - dropped_before;
  EXPECT_LT(took, 5s) << "the logging thread waited for the held sink";
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kRecords - 1)) << "a 4 KiB buffer holds some";
  sink->release();
  telemetry::stop_handoff();
  telemetry::clear_sinks();

  // What was kept arrives in order; what was not is counted and told, once, as the hand-off stops.
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->messages.size() + dropped, static_cast<std::size_t>(kRecords));
  for (std::size_t i = 1; i < sink->messages.size(); ++i)
    EXPECT_LT(std::stoi(sink->messages[i - 1]), std::stoi(sink->messages[i]));
  std::lock_guard told_lock(told_mutex);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], dropped);
}

TEST(Handoff, WithoutItEventsGoToTheSinksInTheLoggingThread) {
  Installed sinks;
  EXPECT_FALSE(telemetry::handoff_running());
  telemetry::info("t", "direct", {{"k", 1}});
  telemetry::emit_view(telemetry::Level::Info, "t", "direct view", {{"k", "v"}});
  std::lock_guard lock(sinks.events->mutex);
  ASSERT_EQ(sinks.events->events.size(), 2u);
  for (const auto& e : sinks.events->events) {
    EXPECT_EQ(e.thread, std::this_thread::get_id());
    EXPECT_FALSE(e.had_span);
  }
  EXPECT_NE(sinks.events->events[1].console.find("t: direct view k=v"), std::string::npos);
}

}  // namespace
