// OTLP over gRPC: an exporter for logs, spans and metrics, and the receiving side of the local
// collector. Separate library (`telemetry_otlp`); the plain facade does not depend on gRPC.
//
// An exporter whose endpoint is a Receiver of the same process hands its exports over in process
// (see ExporterOptions::in_process).
//
// The exporter never blocks the caller: records are converted and queued (a bounded queue; when
// it is full the record is dropped and counted) and a worker thread sends them in batches, every
// `batch_delay` or as soon as a batch is full. It never logs through the facade itself (that
// would feed its own queue); failures are counted in stats().
//
//   auto exporter = telemetry::otlp::Exporter::create({.endpoint = "http://127.0.0.1:4317"});
//   telemetry::add_sink(exporter->log_sink());
//   telemetry::add_span_sink(exporter->span_sink());
//   exporter->watch_metrics(meter, std::chrono::seconds(10));
//   ...
//   exporter->shutdown();   // flushes what is queued
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "support/error.h"
#include "telemetry/log.h"
#include "telemetry/metrics.h"
#include "telemetry/span.h"

namespace telemetry::otlp {

namespace pb_logs = opentelemetry::proto::collector::logs::v1;
namespace pb_trace = opentelemetry::proto::collector::trace::v1;
namespace pb_metrics = opentelemetry::proto::collector::metrics::v1;

enum class ErrorCode { InvalidEndpoint, Bind };
std::string_view debug_name(ErrorCode code) noexcept;
using Error = support::Error<ErrorCode>;

enum class Protocol { Grpc, HttpProtobuf };

struct ExporterOptions {
  // "http://host:port" (plain) or "https://host:port" (TLS with the system's trust store). For
  // HTTP/protobuf the signal paths "/v1/logs", "/v1/traces", "/v1/metrics" are appended.
  std::string endpoint = "http://127.0.0.1:50051";
  Protocol protocol = Protocol::Grpc;
  std::chrono::milliseconds timeout{4000};  // per export call
  // gRPC metadata sent with every export (e.g. credentials); names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  // Resource attributes, e.g. {"service.name", "kelv-runtime"}.
  std::vector<std::pair<std::string, FieldValue>> resource;
  std::string scope = "kelv";
  std::size_t max_queue = 4096;  // per signal
  std::size_t max_batch = 512;
  // Log records per batch while the peer is a receiver of this process that takes them as they
  // are (0: `max_batch`). Each batch handed over becomes one write of the receiver's store, so a
  // larger batch there means fewer synced writes for the same records; a batch sent over the
  // network stays at `max_batch`.
  std::size_t max_local_batch = 0;
  std::chrono::milliseconds batch_delay{1000};
  // A batch refused for a passing reason (UNAVAILABLE, DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED, ...;
  // HTTP 429/502/503/504 or no connection) stays queued, in order, and is sent again after a
  // back-off (100 ms doubling to 5 s); `shutdown` keeps trying for at most this long.
  std::chrono::milliseconds shutdown_timeout{30000};
  // Over gRPC to a `Receiver` of this same process (a node's own collector): hand each export to
  // the receiver's callbacks directly, with no encoding or connection; spans are not even built
  // for a receiver that has nothing to do with them. Off, every export takes the network.
  bool in_process = true;
  // Told, from the worker and at most once per `drop_report_interval` (and once more as it
  // stops), how many log records and spans were dropped since it was last told: the queue was
  // full, or an export failed for good. Records are never lost unnoticed; whatever it does must
  // not come back to this exporter.
  std::function<void(std::uint64_t logs, std::uint64_t spans)> on_dropped;
  std::chrono::milliseconds drop_report_interval{10000};
};

class Exporter : public std::enable_shared_from_this<Exporter> {
 public:
  static std::expected<std::shared_ptr<Exporter>, Error> create(ExporterOptions options);
  ~Exporter();

  // Adapters to install with telemetry::add_sink / add_span_sink.
  std::shared_ptr<Sink> log_sink();
  std::shared_ptr<SpanSink> span_sink();
  // Exports the meter's cumulative values every `interval` (and at flush/shutdown).
  void watch_metrics(std::shared_ptr<Meter> meter, std::chrono::milliseconds interval);

  void enqueue(const Event& event);
  void enqueue(const SpanRecord& span);
  // Whether its spans are read (false while its peer is a receiver of this process that drops
  // them).
  bool wants_spans();

  // Sends everything queued so far; true when it all went out before `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes, then stops the worker. Idempotent. Records enqueued later are dropped.
  void shutdown();
  // The same, over by `by`: the flush waits until then at most, and once it has passed no export
  // is begun; what is still queued is dropped (and counted). An export under way at `by` is
  // waited for, so the call returns by `by` plus one export's `timeout`. The greatest time point
  // is `shutdown()`.
  void shutdown(std::chrono::steady_clock::time_point by);

  struct Stats {
    std::uint64_t exported_logs = 0, exported_spans = 0, metric_exports = 0;
    std::uint64_t dropped_logs = 0, dropped_spans = 0;  // queue full or export failed
    std::uint64_t failed_exports = 0;
  };
  Stats stats() const;

  struct Impl;

 private:
  explicit Exporter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A log record as an exporter hands it to a receiver of this process: the event's own values,
// viewed where the exporter keeps them (valid for the call only), no protocol message built.
// What the receiver makes of it must be what it makes of the record `to_proto` gives for the
// same event: the same texts, the same fields in the same order.
struct LocalLogField {
  std::string_view name;
  std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view> value;
};
struct LocalLogRecord {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string_view target;
  std::string_view message;
  std::span<const LocalLogField> fields;
};
// One export's records, with the instrumentation scope the protocol message would name.
struct LocalLogs {
  std::string_view scope;
  std::span<const LocalLogRecord> records;
};

// The metadata of one call: the value of a key (lower case), or nothing.
using MetadataLookup = std::function<std::optional<std::string_view>(std::string_view key)>;

// What a receiver hands over: the decoded export requests, as sent.
struct ReceiverCallbacks {
  std::function<void(const pb_logs::ExportLogsServiceRequest&)> on_logs;
  std::function<void(const pb_metrics::ExportMetricsServiceRequest&)> on_metrics;
  std::function<void(const pb_trace::ExportTraceServiceRequest&)> on_traces;
  // When set, used instead of on_logs / on_metrics: the call is answered when they return, and
  // false refuses it (UNAVAILABLE), so the sender keeps its records and tries again. `deadline` is
  // the caller's (time_point::max() when it set none): an answer after it is lost to the caller.
  // `accept_metrics` may fill the answer (a partial success for points it does not keep).
  std::function<bool(const pb_logs::ExportLogsServiceRequest&, std::chrono::system_clock::time_point deadline)>
      accept_logs;
  std::function<bool(const pb_metrics::ExportMetricsServiceRequest&, std::chrono::system_clock::time_point deadline,
                     pb_metrics::ExportMetricsServiceResponse& answer)>
      accept_metrics;
  // When set, an exporter of this process hands its log records over as they are (LocalLogs),
  // instead of building the protocol message for accept_logs / on_logs; answered as accept_logs.
  std::function<bool(const LocalLogs&, std::chrono::system_clock::time_point deadline)> accept_local_logs;
  // When set, asked first for every call; false refuses it (UNAUTHENTICATED) before anything is
  // decoded or handed over.
  std::function<bool(const MetadataLookup&)> authorize;
};

// The gRPC service side of the OTLP logs, metrics and trace services (the local collector's
// transport). Callbacks run on gRPC's threads, concurrently; they must be thread-safe.
class Receiver {
 public:
  // `address`: "host:port" or "http://host:port"; port 0 picks a free one.
  static std::expected<std::unique_ptr<Receiver>, Error> start(std::string_view address, ReceiverCallbacks callbacks);
  ~Receiver();
  int port() const noexcept;
  // Stops accepting and waits up to `grace` for calls in progress.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  struct Impl;

 private:
  explicit Receiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Conversions, public for tests and for sinks that build their own batches.
opentelemetry::proto::logs::v1::LogRecord to_proto(const Event& event, const SpanContext& span);
// The same into `out` (a fresh record), which may live on an arena.
void to_proto(const Event& event, const SpanContext& span, opentelemetry::proto::logs::v1::LogRecord& out);
opentelemetry::proto::trace::v1::Span to_proto(const SpanRecord& span);
void to_proto(const MetricData& metric, opentelemetry::proto::metrics::v1::Metric& out);

}  // namespace telemetry::otlp
