#include "telemetry/otlp.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../src/local.h"
#include "support/testing/silent_listener.h"
#include "telemetry/handoff.h"

namespace {

using namespace std::chrono_literals;
namespace logs = opentelemetry::proto::logs::v1;

struct Inbox {
  std::mutex m;
  std::vector<logs::LogRecord> records;
  std::vector<std::string> scopes;
  std::vector<opentelemetry::proto::trace::v1::Span> spans;
  std::vector<opentelemetry::proto::metrics::v1::Metric> metrics;
  std::string resource_service;

  telemetry::otlp::ReceiverCallbacks callbacks() {
    return {
        .on_logs =
            [this](const auto& req) {
              std::lock_guard l(m);
              for (const auto& rl : req.resource_logs()) {
                for (const auto& kv : rl.resource().attributes())
                  if (kv.key() == "service.name") resource_service = kv.value().string_value();
                for (const auto& sl : rl.scope_logs()) {
                  for (const auto& r : sl.log_records()) {
                    records.push_back(r);
                    scopes.push_back(sl.scope().name());
                  }
                }
              }
            },
        .on_metrics =
            [this](const auto& req) {
              std::lock_guard l(m);
              for (const auto& rm : req.resource_metrics())
                for (const auto& sm : rm.scope_metrics())
                  for (const auto& x : sm.metrics()) metrics.push_back(x);
            },
        .on_traces =
            [this](const auto& req) {
              std::lock_guard l(m);
              for (const auto& rs : req.resource_spans())
                for (const auto& ss : rs.scope_spans())
                  for (const auto& s : ss.spans()) spans.push_back(s);
            },
    };
  }
  template <class F>
  bool wait_for(F done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard l(m);
        if (done()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

const opentelemetry::proto::common::v1::AnyValue* attr(const auto& attrs, std::string_view key) {
  for (const auto& kv : attrs)
    if (kv.key() == key) return &kv.value();
  return nullptr;
}

TEST(Otlp, NpmExporterReachesOurReceiver) {
  Inbox inbox;
  auto receiver = telemetry::otlp::Receiver::start("http://127.0.0.1:0", inbox.callbacks());
  ASSERT_TRUE(receiver) << receiver.error().display();
  auto cmd = fmt::format("NODE_PATH={}/tests/tools/node_modules node {}/send_logs.cjs {} 2>&1", KELV_SOURCE_DIR,
                         KELV_OTLP_TEST_DIR, (*receiver)->port());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(::pclose(p), 0) << out;
  ASSERT_TRUE(inbox.wait_for([&] { return inbox.records.size() == 2; })) << out;
  // The exporter may send its two records in separate requests, in either order.
  const bool in_order = inbox.records[0].body().string_value() == "hello from node";
  const auto& first = inbox.records[in_order ? 0 : 1];
  const auto& second = inbox.records[in_order ? 1 : 0];
  EXPECT_EQ(first.body().string_value(), "hello from node");
  EXPECT_EQ(first.severity_number(), logs::SEVERITY_NUMBER_WARN);
  EXPECT_EQ(first.severity_text(), "WARN");
  ASSERT_NE(attr(first.attributes(), "app_id"), nullptr);
  EXPECT_EQ(attr(first.attributes(), "app_id")->string_value(), "a1");
  EXPECT_EQ(attr(first.attributes(), "count")->int_value(), 3);
  EXPECT_EQ(inbox.scopes[in_order ? 0 : 1], "npm-peer");
  EXPECT_EQ(second.body().string_value(), "second record");
  (*receiver)->shutdown();
}

// Our exporter and receiver in one process: over the network, or handed over in process.
class OtlpTransport : public ::testing::TestWithParam<bool> {
 protected:
  bool in_process() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Otlp, OtlpTransport, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InProcess" : "Network"; });

TEST_P(OtlpTransport, OurExporterDeliversLogsSpansAndMetricsIntact) {
  Inbox inbox;
  auto callbacks = inbox.callbacks();
  // Both ways the credentials reach the check; only the network adds gRPC's own metadata.
  std::atomic<bool> key_seen{false}, agent_seen{false};
  callbacks.authorize = [&](const telemetry::otlp::MetadataLookup& metadata) {
    if (metadata("x-api-key") == std::optional<std::string_view>("k")) key_seen = true;
    if (metadata("user-agent")) agent_seen = true;
    return true;
  };
  auto receiver = telemetry::otlp::Receiver::start("127.0.0.1:0", std::move(callbacks));
  ASSERT_TRUE(receiver);
  auto exporter = telemetry::otlp::Exporter::create(
      {.endpoint = fmt::format("http://127.0.0.1:{}", (*receiver)->port()),
       .headers = {{"x-api-key", "k"}},
       .resource = {{"service.name", std::string("kelv-runtime")}},
       .batch_delay = 50ms,
       .in_process = in_process()});
  ASSERT_TRUE(exporter);
  auto meter = std::make_shared<telemetry::Meter>("kelv-test");
  meter->counter("application_executions").add(2, {{"result", "Success"}});
  meter->histogram("execution_time", "", "ns", {100, 1000}).record(150, {{"layer", "Memory"}});
  (*exporter)->watch_metrics(meter, 1h);  // sent on flush

  telemetry::SpanContext span_ctx;
  std::chrono::system_clock::time_point logged_at;
  {
    telemetry::Span span(telemetry::Level::Info, "Kelv::Cache", "get_module", {{"key", "abc"}});
    span_ctx = span.context();
    auto in = span.enter();
    telemetry::Event e{telemetry::Level::Error, "kelv_wasi_http", "Outbound HTTP denied", {}, std::chrono::system_clock::now()};
    std::vector<telemetry::Field> fields{{"message", "Outbound HTTP denied"}, {"app_id", "a1"}, {"req_id", std::uint64_t{7}},
                                         {"ok", false}, {"ms", 1.5}, {"delta", std::int64_t{-3}},
                                         {"empty", ""}};
    e.fields = fields;
    logged_at = e.time;
    (*exporter)->enqueue(e);
    (*exporter)->span_sink()->on_end([&] {
      telemetry::SpanRecord r;
      r.context = span_ctx;
      r.name = "inner";
      r.target = "t";
      r.start = r.end = std::chrono::system_clock::now();
      return r;
    }());
  }
  ASSERT_TRUE((*exporter)->flush(5s));
  ASSERT_TRUE(inbox.wait_for([&] { return inbox.records.size() == 1 && inbox.spans.size() == 1 && inbox.metrics.size() == 2; }));
  const auto& r = inbox.records[0];
  EXPECT_EQ(r.body().string_value(), "Outbound HTTP denied");
  EXPECT_EQ(r.severity_number(), logs::SEVERITY_NUMBER_ERROR);
  EXPECT_EQ(attr(r.attributes(), "target")->string_value(), "kelv_wasi_http");
  EXPECT_EQ(attr(r.attributes(), "app_id")->string_value(), "a1");
  EXPECT_EQ(attr(r.attributes(), "req_id")->int_value(), 7);
  EXPECT_FALSE(attr(r.attributes(), "ok")->bool_value());
  EXPECT_EQ(attr(r.attributes(), "ms")->double_value(), 1.5);
  EXPECT_EQ(attr(r.attributes(), "delta")->int_value(), -3);
  EXPECT_EQ(attr(r.attributes(), "empty")->string_value(), "");
  EXPECT_EQ(r.time_unix_nano(), static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                               logged_at.time_since_epoch())
                                                               .count()));
  EXPECT_EQ(attr(r.attributes(), "message"), nullptr);  // the body already carries the event's text
  EXPECT_EQ(r.trace_id(), std::string(reinterpret_cast<const char*>(span_ctx.trace_id.data()), 16));
  EXPECT_EQ(r.span_id(), std::string(reinterpret_cast<const char*>(span_ctx.span_id.data()), 8));
  EXPECT_EQ(inbox.resource_service, "kelv-runtime");
  EXPECT_EQ(inbox.spans[0].name(), "inner");
  const auto& counter = inbox.metrics[0];
  EXPECT_EQ(counter.name(), "application_executions");
  ASSERT_EQ(counter.sum().data_points_size(), 1);
  EXPECT_EQ(counter.sum().data_points(0).as_int(), 2);
  EXPECT_TRUE(counter.sum().is_monotonic());
  const auto& hist = inbox.metrics[1].histogram().data_points(0);
  EXPECT_EQ(hist.count(), 1u);
  EXPECT_EQ(hist.sum(), 150);
  ASSERT_EQ(hist.bucket_counts_size(), 3);
  EXPECT_EQ(hist.bucket_counts(1), 1u);
  auto stats = (*exporter)->stats();
  EXPECT_EQ(stats.exported_logs, 1u);
  EXPECT_EQ(stats.dropped_logs, 0u);
  EXPECT_TRUE(key_seen);
  EXPECT_EQ(agent_seen, !in_process());
  (*exporter)->shutdown();
  (*receiver)->shutdown();
}

TEST(Otlp, FullQueueDropsAndCountsWithoutBlocking) {
  // Nobody listens: exports fail; the queue is small and the caller never waits. Every drop is
  // told, in few calls: at most one per interval, and the rest as the exporter stops.
  std::mutex told_mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
  auto exporter = telemetry::otlp::Exporter::create({.endpoint = "http://127.0.0.1:9",
                                                     .timeout = 200ms,
                                                     .max_queue = 10,
                                                     .max_batch = 100,
                                                     .batch_delay = 10s,
                                                     .shutdown_timeout = 300ms,
                                                     .on_dropped =
                                                         [&](std::uint64_t logs, std::uint64_t spans) {
                                                           std::lock_guard lock(told_mutex);
                                                           told.emplace_back(logs, spans);
                                                         },
                                                     .drop_report_interval = 1h});
  ASSERT_TRUE(exporter);
  telemetry::Event e{telemetry::Level::Info, "t", "m", {}, std::chrono::system_clock::now()};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) (*exporter)->enqueue(e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ((*exporter)->stats().dropped_logs, 990u);
  EXPECT_FALSE((*exporter)->flush(3s));  // the ten queued ones cannot be sent: kept for a retry
  auto stats = (*exporter)->stats();
  EXPECT_EQ(stats.dropped_logs, 990u);
  EXPECT_GE(stats.failed_exports, 1u);
  (*exporter)->shutdown();  // tries for at most shutdown_timeout, then gives them up
  EXPECT_EQ((*exporter)->stats().dropped_logs, 1000u);
  (*exporter)->enqueue(e);  // after shutdown: dropped, no crash
  EXPECT_EQ((*exporter)->stats().dropped_logs, 1001u);
  std::lock_guard lock(told_mutex);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], std::make_pair(std::uint64_t{990}, std::uint64_t{0}));  // once the worker looked
  EXPECT_EQ(told[1], std::make_pair(std::uint64_t{10}, std::uint64_t{0}));   // as it stopped
}

// A collector that takes the connection and never answers: a stop with a deadline returns by it
// plus the one export under way, drops what is left and counts it, where a plain stop keeps
// trying for its whole shutdown_timeout.
TEST(Otlp, AStopWithADeadlineGivesUpOnACollectorThatNeverAnswers) {
  support::testing::SilentListener collector;
  ASSERT_TRUE(collector.listening());
  for (auto protocol : {telemetry::otlp::Protocol::Grpc, telemetry::otlp::Protocol::HttpProtobuf}) {
    SCOPED_TRACE(protocol == telemetry::otlp::Protocol::Grpc ? "grpc" : "http");
    std::atomic<std::uint64_t> told{0};
    auto exporter = telemetry::otlp::Exporter::create({.endpoint = collector.url(),
                                                       .protocol = protocol,
                                                       .timeout = 500ms,
                                                       .batch_delay = 10s,
                                                       .shutdown_timeout = 30s,
                                                       .in_process = false,
                                                       .on_dropped = [&](std::uint64_t logs, std::uint64_t) { told += logs; },
                                                       .drop_report_interval = 1h});
    ASSERT_TRUE(exporter);
    telemetry::Event e{telemetry::Level::Info, "t", "m", {}, std::chrono::system_clock::now()};
    for (int i = 0; i < 3; ++i) (*exporter)->enqueue(e);
    const auto began = std::chrono::steady_clock::now();
    (*exporter)->shutdown(began + 1s);
    const auto took = std::chrono::steady_clock::now() - began;
    // The deadline and one export's time-out make 1.5 s; the rest is room for a loaded machine.
    EXPECT_LT(took, 8s);
    EXPECT_EQ((*exporter)->stats().dropped_logs, 3u);
    EXPECT_EQ((*exporter)->stats().exported_logs, 0u);
    EXPECT_EQ(told.load(), 3u);
  }
}

// A full batch goes out as soon as it is full, without waiting for the batch delay; a smaller
// remainder waits for the delay (or a flush).
TEST_P(OtlpTransport, AFullBatchIsSentWithoutWaitingForTheDelay) {
  Inbox inbox;
  auto receiver = telemetry::otlp::Receiver::start("127.0.0.1:0", inbox.callbacks());
  ASSERT_TRUE(receiver);
  auto exporter = telemetry::otlp::Exporter::create({.endpoint = fmt::format("http://127.0.0.1:{}", (*receiver)->port()),
                                                     .max_batch = 3,
                                                     .batch_delay = 30s,
                                                     .in_process = in_process()});
  ASSERT_TRUE(exporter);
  const std::string texts[] = {"r0", "r1", "r2", "r3"};  // an event only views its texts
  const auto event = [&](int i) {
    return telemetry::Event{telemetry::Level::Info, "t", texts[i], {}, std::chrono::system_clock::now()};
  };
  for (int i = 0; i < 3; ++i) (*exporter)->enqueue(event(i));
  EXPECT_TRUE(inbox.wait_for([&] { return inbox.records.size() == 3; }, 10s));  // long before 30 s
  // The receiver has the records before the sender has its answer: a record queued before the
  // worker is back would go out in the same round.
  for (int i = 0; i < 1000 && (*exporter)->stats().exported_logs < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ((*exporter)->stats().exported_logs, 3u);
  (*exporter)->enqueue(event(3));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard l(inbox.m);
    EXPECT_EQ(inbox.records.size(), 3u);
  }
  EXPECT_TRUE((*exporter)->flush(10s));
  (*exporter)->shutdown();
  (*receiver)->shutdown();
  EXPECT_EQ(inbox.records.size(), 4u);
}

// A log receiver that refuses its first `refusals` exports (UNAVAILABLE) and keeps the bodies of
// the records of those it takes, in order of arrival.
class RefusingReceiver {
 public:
  explicit RefusingReceiver(int refusals) {
    telemetry::otlp::ReceiverCallbacks cb;
    cb.accept_logs = [this, refusals](const telemetry::otlp::pb_logs::ExportLogsServiceRequest& req, auto) {
      std::lock_guard l(m_);
      if (++calls_ <= refusals) return false;
      for (const auto& r : req.resource_logs(0).scope_logs(0).log_records()) bodies_.push_back(r.body().string_value());
      return true;
    };
    auto receiver = telemetry::otlp::Receiver::start("127.0.0.1:0", std::move(cb));
    if (receiver) receiver_ = std::move(*receiver);
  }
  ~RefusingReceiver() {
    if (receiver_) receiver_->shutdown();
  }
  bool started() const { return receiver_ != nullptr; }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", receiver_->port()); }
  int calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard l(m_);
    return bodies_;
  }
  // Polls (10 ms steps, at most 10 s) until `done` holds; the ceiling only stops a hung test.
  template <class Done>
  bool wait_for(Done done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

 private:
  std::mutex m_;
  int calls_ = 0;
  std::vector<std::string> bodies_;
  std::unique_ptr<telemetry::otlp::Receiver> receiver_;
};

void enqueue_record(telemetry::otlp::Exporter& exporter, int i) {
  exporter.enqueue(
      telemetry::Event{telemetry::Level::Info, "t", fmt::format("record {}", i), {}, std::chrono::system_clock::now()});
}

// A receiver that refuses for a while (UNAVAILABLE) loses nothing: the batch stays queued, in
// order, and goes out once it is taken.
TEST_P(OtlpTransport, RefusedBatchesAreSentAgainInOrder) {
  RefusingReceiver receiver(2);
  ASSERT_TRUE(receiver.started());
  auto exporter = telemetry::otlp::Exporter::create(
      {.endpoint = receiver.endpoint(), .max_batch = 2, .batch_delay = 20ms, .in_process = in_process()});
  ASSERT_TRUE(exporter);
  for (int i = 0; i < 5; ++i) enqueue_record(**exporter, i);
  (*exporter)->shutdown();
  EXPECT_EQ(receiver.bodies(),
            (std::vector<std::string>{"record 0", "record 1", "record 2", "record 3", "record 4"}));
  EXPECT_EQ((*exporter)->stats().dropped_logs, 0u);
  EXPECT_EQ((*exporter)->stats().exported_logs, 5u);
}

// Records that come while a refused batch waits for its retry are woken for by no one (the batch
// filled before): once the back-off is over they still go out as full batches, in order, long
// before the batch delay.
TEST_P(OtlpTransport, RecordsQueuedDuringABackOffGoOutWithoutTheDelay) {
  RefusingReceiver receiver(1);
  ASSERT_TRUE(receiver.started());
  auto exporter = telemetry::otlp::Exporter::create(
      {.endpoint = receiver.endpoint(), .max_batch = 2, .batch_delay = 30s, .in_process = in_process()});
  ASSERT_TRUE(exporter);
  enqueue_record(**exporter, 0);
  enqueue_record(**exporter, 1);  // a full batch: sent at once, and refused
  ASSERT_TRUE(receiver.wait_for([&] { return receiver.calls() >= 1; }));
  for (int i = 2; i < 6; ++i) enqueue_record(**exporter, i);
  EXPECT_TRUE(receiver.wait_for([&] { return receiver.bodies().size() == 6; }));  // 10 s, well before 30 s
  (*exporter)->shutdown();
  EXPECT_EQ(receiver.bodies(),
            (std::vector<std::string>{"record 0", "record 1", "record 2", "record 3", "record 4", "record 5"}));
  EXPECT_EQ((*exporter)->stats().dropped_logs, 0u);
}

// The time and thread of each delivered event, and the span each ended span was delivered as.
struct Delivered final : telemetry::Sink, telemetry::SpanSink {
  void write(const telemetry::Event& e) override {
    std::lock_guard l(m);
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
    return changed.wait_for(l, 10s, [&] { return times.size() >= events && spans.size() >= ended; });
  }
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::chrono::system_clock::time_point> times;
  std::vector<telemetry::SpanRecord> spans;
};

// Records handed over by the thread that made them are exported exactly as that thread's own
// export would have made them.
TEST_P(OtlpTransport, ARecordHandedOverIsExportedAsItsThreadWouldHaveMadeIt) {
  Inbox received;
  auto receiver = telemetry::otlp::Receiver::start("127.0.0.1:0", received.callbacks());
  ASSERT_TRUE(receiver);
  auto exporter = telemetry::otlp::Exporter::create({.endpoint = fmt::format("http://127.0.0.1:{}", (*receiver)->port()),
                                                     .batch_delay = 20ms,
                                                     .in_process = in_process()});
  ASSERT_TRUE(exporter);
  auto delivered = std::make_shared<Delivered>();
  telemetry::clear_sinks();
  telemetry::clear_span_sinks();
  telemetry::add_sink(delivered);
  telemetry::add_sink((*exporter)->log_sink());
  telemetry::add_span_sink(delivered);
  telemetry::add_span_sink((*exporter)->span_sink());
  telemetry::start_handoff();

  const std::string app_id = "org:proj:app:1.0.0:kelv-localhost:pipe:1:hash::";
  const std::vector<telemetry::Field> fields{{"message", "Outbound HTTP denied"}, {"app_id", app_id},
                                             {"req_id", std::uint64_t{7}},        {"ok", false},
                                             {"ms", 1.5},                         {"delta", std::int64_t{-3}},
                                             {"empty", ""},                       {"max", std::numeric_limits<std::uint64_t>::max()}};
  const std::vector<telemetry::FieldView> views{{"message", "Outbound HTTP denied"}, {"app_id", app_id},
                                                {"req_id", std::uint64_t{7}},        {"ok", false},
                                                {"ms", 1.5},                         {"delta", std::int64_t{-3}},
                                                {"empty", ""},                       {"max", std::numeric_limits<std::uint64_t>::max()}};
  telemetry::SpanContext span_ctx;
  {
    telemetry::Span span(telemetry::Level::Info, "Kelv::Cache", "get_module", {{"key", "abc"}, {"app_id", app_id}},
                         telemetry::SpanKind::Server);
    span_ctx = span.context();
    auto in = span.enter();
    telemetry::emit(telemetry::Level::Error, "kelv_wasi_http", "Outbound HTTP denied",
                    std::span<const telemetry::Field>(fields));
    telemetry::emit_view(telemetry::Level::Info, "kelv_wasi_http", "Outbound HTTP denied",
                         std::span<const telemetry::FieldView>(views));
  }
  // Delivered by the hand-off's thread, which has no span of its own.
  ASSERT_TRUE(delivered->wait_for(2, 1));
  ASSERT_TRUE((*exporter)->flush(5s));
  ASSERT_TRUE(received.wait_for([&] { return received.records.size() == 2 && received.spans.size() == 1; }));
  telemetry::stop_handoff();
  telemetry::clear_sinks();
  telemetry::clear_span_sinks();

  const telemetry::Level levels[] = {telemetry::Level::Error, telemetry::Level::Info};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i ? "views" : "fields");
    const telemetry::Event original{levels[i], "kelv_wasi_http", "Outbound HTTP denied", fields, delivered->times[i]};
    const std::string expected = telemetry::otlp::to_proto(original, span_ctx).SerializeAsString();
    EXPECT_EQ(received.records[i].SerializeAsString(), expected) << received.records[i].DebugString();
  }
  const auto& span = delivered->spans[0];
  EXPECT_EQ(received.spans[0].SerializeAsString(), telemetry::otlp::to_proto(span).SerializeAsString());
  EXPECT_EQ(span.context.span_id, span_ctx.span_id);
  EXPECT_EQ(span.name, "get_module");
  ASSERT_EQ(span.fields.size(), 2u);
  EXPECT_EQ(std::get<std::string>(span.fields[1].second), app_id);
  (*exporter)->shutdown();
  (*receiver)->shutdown();
}


TEST(Otlp, ReceiverRefusesBadAddresses) {
  auto r = telemetry::otlp::Receiver::start("nonsense", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), telemetry::otlp::ErrorCode::InvalidEndpoint);
}

telemetry::SpanRecord ended_span(std::string name) {
  telemetry::SpanRecord r;
  r.name = std::move(name);
  r.target = "t";
  r.start = r.end = std::chrono::system_clock::now();
  return r;
}

// Which receiver of this process an export reaches, by the two addresses.
TEST(OtlpInProcess, AddressesThatReachAReceiver) {
  using telemetry::otlp::detail::find_local;
  struct Case {
    const char* listening;
    const char* to;
    bool reaches;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true}, {"127.0.0.1", "localhost", true}, {"localhost", "127.0.0.1", true},
      {"0.0.0.0", "127.0.0.1", true},   {"::", "::1", true},              {"", "localhost", true},
      {"10.1.2.3", "10.1.2.3", true},   {"0.0.0.0", "10.1.2.3", false},   {"10.1.2.3", "127.0.0.1", false},
      {"127.0.0.1", "10.1.2.3", false},
  };
  telemetry::otlp::ReceiverCallbacks none;
  for (const auto& c : cases) {
    auto local = std::make_shared<telemetry::otlp::detail::LocalReceiver>(none);
    telemetry::otlp::detail::register_local(c.listening, 1, local);
    EXPECT_EQ(find_local(c.to, 1) == local, c.reaches) << c.listening << " <- " << c.to;
    EXPECT_EQ(find_local(c.to, 2), nullptr);
    telemetry::otlp::detail::unregister_local(local.get());
    EXPECT_EQ(find_local(c.to, 1), nullptr);
  }
}

TEST(OtlpInProcess, HostAndPortOfAnEndpoint) {
  struct Case {
    const char* address;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4317/", "127.0.0.1", 4317}, {"127.0.0.1:0", "127.0.0.1", 0}, {"[::1]:80", "::1", 80},
      {"localhost:50051", "localhost", 50051},        {"localhost", "localhost", -1}, {"h:99999", "h", -1},
      {"h:", "h", -1},                                {"h:12x", "h", -1},
  };
  for (const auto& c : cases) {
    auto [host, port] = telemetry::otlp::detail::split_host_port(c.address);
    EXPECT_EQ(port, c.port) << c.address;
    if (c.port >= 0) {
      EXPECT_EQ(host, c.host) << c.address;
    }
  }
  EXPECT_EQ(telemetry::otlp::detail::split_host_port("::1:80").second, -1);  // a v6 address needs its brackets
}

// A receiver that does nothing with spans: in process they count as sent when they end, and are
// never queued; over the network they wait for their batch.
TEST_P(OtlpTransport, SpansForAReceiverWithoutATraceCallback) {
  Inbox inbox;
  auto callbacks = inbox.callbacks();
  callbacks.on_traces = nullptr;
  auto receiver = telemetry::otlp::Receiver::start("127.0.0.1:0", std::move(callbacks));
  ASSERT_TRUE(receiver);
  auto exporter = telemetry::otlp::Exporter::create({.endpoint = fmt::format("http://127.0.0.1:{}", (*receiver)->port()),
                                                     .timeout = 500ms,
                                                     .batch_delay = 30s,
                                                     .shutdown_timeout = 200ms,
                                                     .in_process = in_process()});
  ASSERT_TRUE(exporter);
  auto sink = (*exporter)->span_sink();
  // In process nothing reads a span's content, so spans need not keep it.
  EXPECT_EQ(sink->wants_records(), !in_process());
  for (int i = 0; i < 3; ++i) sink->on_end(ended_span(fmt::format("s{}", i)));
  EXPECT_EQ((*exporter)->stats().exported_spans, in_process() ? 3u : 0u);
  EXPECT_TRUE((*exporter)->flush(10s));
  EXPECT_EQ((*exporter)->stats().exported_spans, 3u);
  EXPECT_EQ((*exporter)->stats().dropped_spans, 0u);
  (*receiver)->shutdown();
  // Its receiver gone, the exporter builds and queues spans again (and finds nobody to take them).
  EXPECT_TRUE(sink->wants_records());
  sink->on_end(ended_span("after"));
  EXPECT_EQ((*exporter)->stats().exported_spans, 3u);
  // A span that started bare while the receiver dropped spans has nothing left to send.
  auto bare = ended_span("bare");
  bare.bare = true;
  const auto dropped = (*exporter)->stats().dropped_spans;
  sink->on_end(bare);
  EXPECT_EQ((*exporter)->stats().dropped_spans, dropped + 1);
  (*exporter)->shutdown();
}

// Refused credentials in process are a failed export, as over the network: not tried again.
// A receiver of this process that takes log records as they are gets the events' own values, and
// no protocol message is built for it; one it refuses stays queued and comes again, in order.
TEST(OtlpInProcess, LogRecordsGoToAReceiverThatTakesThemAsTheyAre) {
  struct Seen {
    std::string scope, target, message;
    telemetry::Level level;
    std::chrono::system_clock::time_point time;
    std::vector<std::pair<std::string, std::string>> fields;  // name, value as text
  };
  for (const int refusals : {0, 2}) {
    SCOPED_TRACE(refusals);
    std::mutex m;
    std::vector<Seen> seen;
    int calls = 0;
    std::atomic<int> messages{0};
    telemetry::otlp::ReceiverCallbacks cb;
    cb.accept_logs = [&](const auto&, auto) {
      ++messages;
      return true;
    };
    cb.accept_local_logs = [&](const telemetry::otlp::LocalLogs& logs, auto) {
      std::lock_guard l(m);
      if (++calls <= refusals) return false;
      for (const auto& r : logs.records) {
        Seen s{std::string(logs.scope), std::string(r.target), std::string(r.message), r.level, r.time, {}};
        for (const auto& f : r.fields)
          s.fields.emplace_back(std::string(f.name),
                                std::visit([](const auto& v) { return fmt::format("{}", v); }, f.value));
        seen.push_back(std::move(s));
      }
      return true;
    };
    auto receiver = telemetry::otlp::Receiver::start("127.0.0.1:0", std::move(cb));
    ASSERT_TRUE(receiver);
    auto exporter = telemetry::otlp::Exporter::create(
        {.endpoint = fmt::format("http://127.0.0.1:{}", (*receiver)->port()), .batch_delay = 10ms});
    ASSERT_TRUE(exporter);
    const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1767261630'000000001));
    const telemetry::Field fields[] = {{"app_id", "org:proj:app"}, {"req_id", 42}, {"ok", true}, {"ratio", 0.5},
                                       {"big", std::uint64_t{18446744073709551615u}}};
    (*exporter)->enqueue(telemetry::Event{telemetry::Level::Warn, "kelv::one", "first", fields, at});
    (*exporter)->enqueue(telemetry::Event{telemetry::Level::Info, "kelv::two", "second", {}, at});
    (*exporter)->shutdown();  // sends what is queued, again after each refusal
    (*receiver)->shutdown();
    EXPECT_EQ(messages.load(), 0);
    EXPECT_EQ(calls, refusals + 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].scope, "kelv");
    EXPECT_EQ(seen[0].target, "kelv::one");
    EXPECT_EQ(seen[0].message, "first");
    EXPECT_EQ(seen[0].level, telemetry::Level::Warn);
    EXPECT_EQ(seen[0].time, at);
    EXPECT_EQ(seen[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"app_id", "org:proj:app"}, {"req_id", "42"}, {"ok", "true"}, {"ratio", "0.5"},
                                  {"big", "18446744073709551615"}}));
    EXPECT_EQ(seen[1].message, "second");
    EXPECT_TRUE(seen[1].fields.empty());
    EXPECT_EQ((*exporter)->stats().exported_logs, 2u);
  }
}

// The buffers of records sent are packed again by later records: each later record reads as it
// was logged, shorter or longer than the one before it in that buffer, with other fields or none.
TEST(OtlpInProcess, LaterRecordsReadAsLoggedInTheBuffersOfEarlierOnes) {
  std::mutex m;
  std::vector<std::string> seen;  // "target|message|field=value,..."
  telemetry::otlp::ReceiverCallbacks cb;
  cb.accept_local_logs = [&](const telemetry::otlp::LocalLogs& logs, auto) {
    std::lock_guard l(m);
    for (const auto& r : logs.records) {
      std::string text = fmt::format("{}|{}|", r.target, r.message);
      for (const auto& f : r.fields)
        text += fmt::format("{}={},", f.name, std::visit([](const auto& v) { return fmt::format("{}", v); }, f.value));
      seen.push_back(std::move(text));
    }
    return true;
  };
  auto receiver = telemetry::otlp::Receiver::start("127.0.0.1:0", std::move(cb));
  ASSERT_TRUE(receiver);
  auto exporter = telemetry::otlp::Exporter::create(
      {.endpoint = fmt::format("http://127.0.0.1:{}", (*receiver)->port()), .max_batch = 2, .batch_delay = 10ms});
  ASSERT_TRUE(exporter);
  const std::string long_text(3000, 'y');
  const telemetry::Field many[] = {{"app_id", "org:proj:a-rather-long-application-name"}, {"n", 7}, {"t", long_text}};
  const telemetry::Field one[] = {{"k", "v"}};
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    (*exporter)->enqueue(telemetry::Event{telemetry::Level::Info, "kelv::a", "first of the round", many, now});
    (*exporter)->enqueue(telemetry::Event{telemetry::Level::Info, "b", "", round == 1 ? one : std::span<const telemetry::Field>{}, now});
    expected.push_back("kelv::a|first of the round|app_id=org:proj:a-rather-long-application-name,n=7,t=" + long_text + ",");
    expected.push_back(round == 1 ? "b||k=v," : "b||");
    ASSERT_TRUE((*exporter)->flush(std::chrono::seconds(10)));  // sent: their buffers go back
  }
  (*exporter)->enqueue(telemetry::Event{telemetry::Level::Info, "c", "last", one, now});
  expected.push_back("c|last|k=v,");
  (*exporter)->shutdown();
  (*receiver)->shutdown();
  std::lock_guard l(m);
  EXPECT_EQ(seen, expected);
}

// A batch for a receiver of this process that takes the records as they are may hold up to
// `max_local_batch` records (a full one goes at once, without waiting for the delay); a batch
// for any other peer, the network or a receiver of this process that reads protocol messages,
// holds `max_batch`. Every record arrives once, in order.
TEST(OtlpInProcess, ALargerBatchOnlyForAReceiverThatTakesTheRecordsAsTheyAre) {
  struct Case {
    const char* name;
    bool takes_local_logs;
    bool in_process;
    std::vector<std::size_t> batches;
  } cases[] = {
      {"as they are: batches of max_local_batch", true, true, {5, 5}},
      {"protocol messages in this process: batches of max_batch", false, true, {2, 2, 2, 2, 2}},
      {"over the network: batches of max_batch", true, false, {2, 2, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<std::size_t> batches;
    std::vector<std::string> messages;
    telemetry::otlp::ReceiverCallbacks cb;
    cb.on_logs = [&](const auto& request) {
      std::lock_guard l(m);
      std::size_t n = 0;
      for (const auto& rl : request.resource_logs())
        for (const auto& sl : rl.scope_logs())
          for (const auto& r : sl.log_records()) messages.push_back(r.body().string_value()), ++n;
      batches.push_back(n);
    };
    if (c.takes_local_logs)
      cb.accept_local_logs = [&](const telemetry::otlp::LocalLogs& logs, auto) {
        std::lock_guard l(m);
        for (const auto& r : logs.records) messages.emplace_back(r.message);
        batches.push_back(logs.records.size());
        return true;
      };
    auto receiver = telemetry::otlp::Receiver::start("127.0.0.1:0", std::move(cb));
    ASSERT_TRUE(receiver);
    // The delay outlasts the test: only full batches go before the shutdown.
    auto exporter = telemetry::otlp::Exporter::create({.endpoint = fmt::format("http://127.0.0.1:{}", (*receiver)->port()),
                                                       .max_batch = 2,
                                                       .max_local_batch = 5,
                                                       .batch_delay = 30s,
                                                       .in_process = c.in_process});
    ASSERT_TRUE(exporter);
    // Queued one expected batch at a time, each once the one before has been sent: only a full
    // batch wakes the sender, so each goes out whole (long before the 30 s).
    std::vector<std::string> texts, expected;
    for (int i = 0; i < 10; ++i) texts.push_back(fmt::format("r{}", i));
    const auto now = std::chrono::system_clock::now();
    std::size_t queued = 0;
    for (const std::size_t size : c.batches) {
      for (std::size_t k = 0; k < size; ++k, ++queued) {
        (*exporter)->enqueue(telemetry::Event{telemetry::Level::Info, "t", texts[queued], {}, now});
        expected.push_back(texts[queued]);
      }
      for (int i = 0; i < 1000 && (*exporter)->stats().exported_logs < queued; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ((*exporter)->stats().exported_logs, queued);
    }
    ASSERT_EQ(queued, texts.size());
    (*exporter)->shutdown();
    (*receiver)->shutdown();
    std::lock_guard l(m);
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(messages, expected);
  }
}

TEST(OtlpInProcess, WrongCredentialsFailTheExport) {
  std::atomic<int> checks{0};
  telemetry::otlp::ReceiverCallbacks cb;
  cb.on_logs = [](const auto&) { ADD_FAILURE() << "an unauthorised export was handed over"; };
  cb.authorize = [&](const telemetry::otlp::MetadataLookup& metadata) {
    ++checks;
    return metadata("x-api-key") == std::optional<std::string_view>("right");
  };
  auto receiver = telemetry::otlp::Receiver::start("127.0.0.1:0", std::move(cb));
  ASSERT_TRUE(receiver);
  auto exporter = telemetry::otlp::Exporter::create({.endpoint = fmt::format("http://127.0.0.1:{}", (*receiver)->port()),
                                                     .headers = {{"x-api-key", "wrong"}},
                                                     .batch_delay = 30s});
  ASSERT_TRUE(exporter);
  for (int i = 0; i < 3; ++i) enqueue_record(**exporter, i);
  EXPECT_FALSE((*exporter)->flush(10s));
  auto stats = (*exporter)->stats();
  EXPECT_EQ(stats.dropped_logs, 3u);
  EXPECT_EQ(stats.exported_logs, 0u);
  EXPECT_EQ(checks.load(), 1);
  (*exporter)->shutdown();
  (*receiver)->shutdown();
}

}  // namespace

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/pool.h"
#include "net/server.h"

namespace {

// OTLP/HTTP: our exporter posts binary protobuf to our own HTTP server.
class OtlpHttpPeer final : public net::http::Handler {
 public:
  boost::asio::awaitable<net::http::Response> handle(net::http::Request& req) override {
    std::lock_guard l(m);
    paths.push_back(req.target);
    types.push_back(std::string(req.headers["content-type"]));
    if (req.target == "/v1/logs") {
      telemetry::otlp::pb_logs::ExportLogsServiceRequest logs;
      if (logs.ParseFromString(req.body) && logs.resource_logs_size() == 1)
        body = logs.resource_logs(0).scope_logs(0).log_records(0).body().string_value();
    }
    co_return net::http::Response::text(200, "");
  }
  std::mutex m;
  std::vector<std::string> paths, types;
  std::string body;
};

TEST(Otlp, HttpProtobufExportReachesAnHttpServer) {
  auto pool = std::move(net::WorkerPool::create("telemetry-pool", 1).value());
  auto peer = std::make_shared<OtlpHttpPeer>();
  auto server = net::http::Server::create(*pool, peer);
  auto bound = server->bind(pool->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound);
  net::CancelToken token;
  boost::asio::co_spawn(pool->executor(), server->run(token), boost::asio::detached);
  auto exporter = telemetry::otlp::Exporter::create({.endpoint = fmt::format("http://127.0.0.1:{}/", bound->port()),
                                                     .protocol = telemetry::otlp::Protocol::HttpProtobuf,
                                                     .batch_delay = 50ms});
  ASSERT_TRUE(exporter);
  telemetry::Event e{telemetry::Level::Warn, "t", "over http", {}, std::chrono::system_clock::now()};
  (*exporter)->enqueue(e);
  EXPECT_TRUE((*exporter)->flush(5s));
  {
    std::lock_guard l(peer->m);
    ASSERT_EQ(peer->paths.size(), 1u);
    EXPECT_EQ(peer->paths[0], "/v1/logs");
    EXPECT_EQ(peer->types[0], "application/x-protobuf");
    EXPECT_EQ(peer->body, "over http");
  }
  (*exporter)->shutdown();
  token.cancel();
  server->close_listener();
  std::this_thread::sleep_for(50ms);
  pool->shutdown();
  pool->join();
}

}  // namespace
