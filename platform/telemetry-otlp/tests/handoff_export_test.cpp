// Records handed over by the thread that made them are exported exactly as that thread's own
// export would have made them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "telemetry/handoff.h"
#include "telemetry/otlp.h"

namespace {

using namespace std::chrono_literals;
namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;

// The collecting end. Callbacks arrive on other threads than the test's, so both vectors are
// guarded by `m`, and `changed` wakes the test to count again.
struct Received {
  std::mutex m;
  std::condition_variable changed;
  std::vector<logs::LogRecord> records;
  std::vector<trace::Span> spans;

  telemetry::otlp::ReceiverCallbacks callbacks() {
    // Only the on_ callbacks are set, so the receiver takes every export and none is refused. They
    // capture `this`, so the Received must outlive the receiver; the test declares it first for
    // that.
    return {.on_logs =
                [this](const auto& req) {
                  std::lock_guard l(m);
                  for (const auto& rl : req.resource_logs())
                    for (const auto& sl : rl.scope_logs())
                      for (const auto& r : sl.log_records()) records.push_back(r);
                  changed.notify_all();
                },
            .on_traces =
                [this](const auto& req) {
                  std::lock_guard l(m);
                  for (const auto& rs : req.resource_spans())
                    for (const auto& ss : rs.scope_spans())
                      for (const auto& s : ss.spans()) spans.push_back(s);
                  changed.notify_all();
                }};
  }
};

// The time and thread of each delivered event, and the span each ended span was delivered as.
struct Delivered final : telemetry::Sink, telemetry::SpanSink {
  void write(const telemetry::Event& e) override {
    std::lock_guard l(m);
    // The time is all the test lacks: emit is given none, while level, target, message and fields
    // are known from the call.
    times.push_back(e.time);
    changed.notify_all();
  }
  void on_end(const telemetry::SpanRecord& s) override {
    std::lock_guard l(m);
    spans.push_back(s);
    changed.notify_all();
  }
  bool wait_for(std::size_t events, std::size_t ended) {
    std::unique_lock l(m);
    // The counts are checked under the lock before sleeping, so deliveries made before the call
    // are not missed. Gives false after 10 seconds.
    return changed.wait_for(l, 10s, [&] { return times.size() >= events && spans.size() >= ended; });
  }
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::chrono::system_clock::time_point> times;
  std::vector<telemetry::SpanRecord> spans;
};

// The parameter is the exporter's in_process option: true for the "InProcess" run, false for
// "Network". Both must yield the same bytes.
class HandoffExport : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Otlp, HandoffExport, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InProcess" : "Network"; });

TEST_P(HandoffExport, ARecordHandedOverIsExportedAsItsThreadWouldHaveMadeIt) {
  Received received;
  // Port 0 lets the system choose a free port, which the exporter's endpoint then reads back
  // through port().
  auto receiver = telemetry::otlp::Receiver::start("127.0.0.1:0", received.callbacks());
  ASSERT_TRUE(receiver);
  auto exporter = telemetry::otlp::Exporter::create({.endpoint = fmt::format("http://127.0.0.1:{}", (*receiver)->port()),
                                                     .batch_delay = 20ms,
                                                     .in_process = GetParam()});
  ASSERT_TRUE(exporter);
  auto delivered = std::make_shared<Delivered>();
  // Sinks are global to the process, so those left by an earlier test would otherwise receive
  // these records too.
  telemetry::clear_sinks();
  telemetry::clear_span_sinks();
  telemetry::add_sink(delivered);
  telemetry::add_sink((*exporter)->log_sink());
  telemetry::add_span_sink(delivered);
  telemetry::add_span_sink((*exporter)->span_sink());
  telemetry::start_handoff();

  const std::string app_id = "org:proj:app:1.0.0:kelv-localhost:pipe:1:hash::";
  // One field for each kind of value: text, unsigned, bool, floating point, negative, and empty
  // text. The last, 18446744073709551615, is above the signed 64-bit maximum of
  // 9223372036854775807, so a conversion that differs between the two paths would show.
  const std::vector<telemetry::Field> fields{{"message", "Outbound HTTP denied"}, {"app_id", app_id},
                                             {"req_id", std::uint64_t{7}},        {"ok", false},
                                             {"ms", 1.5},                         {"delta", std::int64_t{-3}},
                                             {"empty", ""},                       {"max", std::numeric_limits<std::uint64_t>::max()}};
  // Must repeat `fields` key for key and in the same order, because the expected bytes of both
  // records are built from `fields`.
  const std::vector<telemetry::FieldView> views{{"message", "Outbound HTTP denied"}, {"app_id", app_id},
                                                {"req_id", std::uint64_t{7}},        {"ok", false},
                                                {"ms", 1.5},                         {"delta", std::int64_t{-3}},
                                                {"empty", ""},                       {"max", std::numeric_limits<std::uint64_t>::max()}};
  telemetry::SpanContext span_ctx;
  {
    // The inner block ends the span at its closing brace, which produces the one ended span the
    // waits below count on.
    telemetry::Span span(telemetry::Level::Info, "Kelv::Cache", "get_module", {{"key", "abc"}, {"app_id", app_id}},
                         telemetry::SpanKind::Server);
    // Copied out because the span is gone by the time the expected records are built.
    span_ctx = span.context();
    // Makes the span current on this thread, the context both records must carry although another
    // thread exports them. Declared after `span`, so it is left before the span ends.
    auto in = span.enter();
    telemetry::emit(telemetry::Level::Error, "kelv_wasi_http", "Outbound HTTP denied",
                    std::span<const telemetry::Field>(fields));
    // The same record through the view overload, at another level so that the two can be told
    // apart.
    telemetry::emit_view(telemetry::Level::Info, "kelv_wasi_http", "Outbound HTTP denied",
                         std::span<const telemetry::FieldView>(views));
  }
  // Delivered by the hand-off's thread, which has no span of its own.
  ASSERT_TRUE(delivered->wait_for(2, 1));
  // The wait above proves delivery to `delivered` only; the exporter may still hold its batch.
  ASSERT_TRUE((*exporter)->flush(5s));
  {
    std::unique_lock l(received.m);
    // Asks for exactly two records and one span, so a duplicate that arrived early fails the test
    // by timeout instead of passing unnoticed.
    ASSERT_TRUE(received.changed.wait_for(l, 10s, [&] { return received.records.size() == 2 && received.spans.size() == 1; }));
  }
  // The comparisons below read the vectors without their mutexes, so deliveries have to be over by
  // this point.
  telemetry::stop_handoff();
  telemetry::clear_sinks();
  telemetry::clear_span_sinks();

  // In the order of the two emit calls: index i picks the level, the delivered time and the
  // received record of the same event.
  const telemetry::Level levels[] = {telemetry::Level::Error, telemetry::Level::Info};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i ? "views" : "fields");
    // Rebuilds the event as the emitting thread had it, then converts it directly with the saved
    // span context, bypassing the hand-off.
    const telemetry::Event original{levels[i], "kelv_wasi_http", "Outbound HTTP denied", fields, delivered->times[i]};
    const std::string expected = telemetry::otlp::to_proto(original, span_ctx).SerializeAsString();
    // Comparing serialized bytes also catches differences in attribute order and value type; the
    // readable form is printed only on failure.
    EXPECT_EQ(received.records[i].SerializeAsString(), expected) << received.records[i].DebugString();
  }
  const auto& span = delivered->spans[0];
  EXPECT_EQ(received.spans[0].SerializeAsString(), telemetry::otlp::to_proto(span).SerializeAsString());
  EXPECT_EQ(span.context.span_id, span_ctx.span_id);
  EXPECT_EQ(span.name, "get_module");
  // An ASSERT, since the next check indexes the second field. That one must hold a std::string of
  // its own, or std::get throws.
  ASSERT_EQ(span.fields.size(), 2u);
  EXPECT_EQ(std::get<std::string>(span.fields[1].second), app_id);
  (*exporter)->shutdown();
  (*receiver)->shutdown();
}

}  // namespace
