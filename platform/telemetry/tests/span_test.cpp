/*
 * Checks how spans find their parent, what reaches the registered sinks when they end, and how a
 * meter groups its measurements. The span tests register a collecting sink, let spans end by
 * leaving their scopes, clear the sinks and then read the collected records by index. Those
 * indexes follow the order in which spans end, not the order in which they start, so moving a
 * scope changes what a test reads. Registered sinks outlive a test body unless cleared, so each
 * span test removes its own before checking.
 */
#include "telemetry/span.h"

#include <thread>

#include <gtest/gtest.h>

#include "telemetry/metrics.h"

namespace {

// A sink that keeps a copy of each ended span. The tests hold it by shared_ptr, so its records can
// still be read after the sinks are cleared.
struct Collect final : telemetry::SpanSink {
  explicit Collect(bool reads = true) : reads(reads) {}
  const bool reads;  // whether it reads the spans' content, or only counts them
  std::mutex m;
  std::vector<telemetry::SpanRecord> spans;
  void on_end(const telemetry::SpanRecord& s) override {
    std::lock_guard l(m);
    // Stores a copy, because the thread may reuse the record for a later span.
    spans.push_back(s);
  }
  bool wants_records() const override { return reads; }
};

TEST(Span, NestsThroughTheThreadStackAndEndsWithDuration) {
  auto sink = std::make_shared<Collect>();
  telemetry::add_span_sink(sink);
  // Declared outside the block because the checks need the outer span's ids after that span has
  // ended.
  telemetry::SpanContext outer_ctx;
  {
    telemetry::Span outer(telemetry::Level::Info, "Kelv::Cache", "get_module_s3", {{"key", "k"}, {"name", "app"}});
    outer_ctx = outer.context();
    // Declared after the span it enters, so it is destroyed first and the span leaves the thread's
    // stack before it ends.
    auto entered = outer.enter();
    EXPECT_EQ(telemetry::current_span().span_id, outer_ctx.span_id);
    {
      // Takes its parent from the thread's current span, the outer one, without being entered
      // itself.
      telemetry::Span inner(telemetry::Level::Info, "kelv_wasi_http", "send", {{"n", 3}});
      // Recording a key that is already there replaces its value: the checks below expect one
      // field n holding 4, not two fields.
      inner.record("n", 4);
      inner.set_error("refused");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Another thread has its own stack: a span there is a new root unless given a parent.
    std::thread([&] {
      telemetry::Span root(telemetry::Level::Info, "t", "root");
      // Destroyed before root, as locals go in reverse order, so it is collected as spans[1] and
      // root as spans[2].
      telemetry::Span child(telemetry::Level::Info, "t", "child", outer_ctx);
    }).join();
  }
  EXPECT_FALSE(telemetry::current_span().valid());
  telemetry::Span off(telemetry::Level::Trace, "t", "disabled");  // below the default level
  EXPECT_FALSE(off.enabled());
  // Ending a disabled span must report nothing; the count of four below would otherwise be five.
  off.end();
  telemetry::clear_span_sinks();

  // Ends in this order: send, child, root, get_module_s3. The join inside the outer scope is what
  // puts both spans of the other thread before the outer one.
  ASSERT_EQ(sink->spans.size(), 4u);
  const auto& inner = sink->spans[0];
  EXPECT_EQ(inner.name, "send");
  EXPECT_EQ(inner.parent_span_id, outer_ctx.span_id);
  EXPECT_EQ(inner.context.trace_id, outer_ctx.trace_id);
  EXPECT_TRUE(inner.error);
  ASSERT_EQ(inner.fields.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(inner.fields[0].second), 4);
  // Only a lower bound is checked, since sleep_for may last longer than asked.
  EXPECT_GE(inner.end - inner.start, std::chrono::milliseconds(2));
  const auto& child = sink->spans[1];
  EXPECT_EQ(child.parent_span_id, outer_ctx.span_id);
  const auto& root = sink->spans[2];
  EXPECT_NE(root.context.trace_id, outer_ctx.trace_id);
  EXPECT_EQ(sink->spans[3].name, "get_module_s3");
}

// With no sink reading them, a span keeps its context (the events inside it carry that) but not
// its name, target or fields; one sink that reads them is enough to keep them all.
TEST(Span, KeepsItsContentOnlyWhileASinkReadsIt) {
  auto counting = std::make_shared<Collect>(false);
  telemetry::add_span_sink(counting);
  // Holds only while no reading sink is left over from an earlier test.
  EXPECT_FALSE(telemetry::span_records_wanted());
  {
    telemetry::Span bare(telemetry::Level::Info, "t", "bare", {{"key", "k"}});
    bare.record("n", 1);
    auto entered = bare.enter();
    EXPECT_TRUE(bare.enabled());
    EXPECT_TRUE(telemetry::current_span().valid());
  }
  auto reading = std::make_shared<Collect>();
  telemetry::add_span_sink(reading);
  EXPECT_TRUE(telemetry::span_records_wanted());
  { telemetry::Span full(telemetry::Level::Info, "t", "full", {{"key", "k"}}); }
  telemetry::clear_span_sinks();

  // The counting sink was there for both spans; the reading one was added after the first had
  // ended and so holds one record.
  ASSERT_EQ(counting->spans.size(), 2u);
  const auto& bare = counting->spans[0];
  EXPECT_TRUE(bare.bare);
  EXPECT_TRUE(bare.context.valid());
  EXPECT_EQ(bare.name, "");
  EXPECT_EQ(bare.target, "");
  EXPECT_TRUE(bare.fields.empty());
  ASSERT_EQ(reading->spans.size(), 1u);
  // The counting sink gets the full content too, because content is kept for all sinks as soon as
  // one reads it.
  for (const auto& full : {counting->spans[1], reading->spans[0]}) {
    EXPECT_FALSE(full.bare);
    EXPECT_EQ(full.name, "full");
    EXPECT_EQ(full.target, "t");
    ASSERT_EQ(full.fields.size(), 1u);
    EXPECT_EQ(full.fields[0].first, "key");
  }
}

// A thread's spans reuse the records of its ended ones: each still carries only its own.
TEST(Span, AThreadsNextSpanCarriesNothingOfItsLast) {
  auto sink = std::make_shared<Collect>();
  telemetry::add_span_sink(sink);
  // Too long for the inline buffer of the common std::string implementations, so the text sits in
  // allocated memory.
  const std::string long_text(40, 'v');
  telemetry::SpanContext parent;
  {
    telemetry::Span root(telemetry::Level::Info, "t", "root");
    parent = root.context();
  }
  {
    // Sets everything the next span must not inherit: a parent, three fields, a kind other than
    // Internal and an error.
    telemetry::Span first(telemetry::Level::Info, "a-long-target-name-for-the-first", "first-with-a-long-name", parent,
                          {{"a", long_text}, {"b", 1}, {"c", true}}, telemetry::SpanKind::Server);
    first.set_error("refused");
  }
  // Fewer fields, other types in the same places, borrowed or not, no parent, no error.
  { auto second = telemetry::Span::with_views(telemetry::Level::Info, "t2", "second", {{"a", 2}, {"b", long_text}}); }
  { telemetry::Span third(telemetry::Level::Info, "t3", "third", {{"x", "y"}}); }
  telemetry::clear_span_sinks();

  ASSERT_EQ(sink->spans.size(), 4u);
  const auto& first = sink->spans[1];
  EXPECT_EQ(first.parent_span_id, parent.span_id);
  EXPECT_TRUE(first.error);
  ASSERT_EQ(first.fields.size(), 3u);
  EXPECT_EQ(std::get<std::string>(first.fields[0].second), long_text);
  const auto& second = sink->spans[2];
  EXPECT_EQ(second.name, "second");
  EXPECT_EQ(second.target, "t2");
  EXPECT_EQ(second.kind, telemetry::SpanKind::Internal);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(second.status_message, "");
  EXPECT_EQ(second.parent_span_id, (std::array<std::uint8_t, 8>{}));
  EXPECT_NE(second.context.trace_id, parent.trace_id);
  ASSERT_EQ(second.fields.size(), 2u);
  EXPECT_EQ(second.fields[0].first, "a");
  EXPECT_EQ(std::get<std::int64_t>(second.fields[0].second), 2);
  // The collected field is an owned std::string, although the span was created through with_views.
  EXPECT_EQ(std::get<std::string>(second.fields[1].second), long_text);
  const auto& third = sink->spans[3];
  ASSERT_EQ(third.fields.size(), 1u);
  EXPECT_EQ(third.fields[0].first, "x");
  EXPECT_EQ(std::get<std::string>(third.fields[0].second), "y");
}

// The first two adds name the same set in different order and share a point of 3; the Failure set
// gets its own point of 1.
TEST(Meter, AggregatesByAttributeSetInAnyOrder) {
  telemetry::Meter meter;
  auto& c = meter.counter("application_executions", "runs", "1");
  c.add(1, {{"result", "Success"}, {"region", "eu"}});
  c.add(2, {{"region", "eu"}, {"result", "Success"}});
  c.add(1, {{"result", "Failure"}, {"region", "eu"}});
  // Asking again by name alone returns the same counter object.
  EXPECT_EQ(&c, &meter.counter("application_executions"));
  auto& h = meter.histogram("execution_time", "", "ns", {10, 100});
  for (double v : {5.0, 10.0, 50.0, 500.0}) h.record(v, {{"layer", "Memory"}});
  auto data = meter.collect();
  ASSERT_EQ(data.size(), 2u);
  const auto& counter = data[0];
  EXPECT_EQ(counter.name, "application_executions");
  ASSERT_EQ(counter.points.size(), 2u);
  // Adds the two points, 3 + 1, so that the check does not depend on their order.
  EXPECT_EQ(counter.points[0].value + counter.points[1].value, 4u);
  const auto& hist = data[1].points.at(0).histogram;
  EXPECT_EQ(hist.count, 4u);
  EXPECT_EQ(hist.sum, 565.0);
  EXPECT_EQ(hist.min, 5.0);
  EXPECT_EQ(hist.max, 500.0);
  // Upper bounds are inclusive: 5 and 10 fall in the first bucket, 50 in the second and 500 in the
  // last.
  EXPECT_EQ(hist.bucket_counts, (std::vector<std::uint64_t>{2, 1, 1}));
}

}  // namespace
