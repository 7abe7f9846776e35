// The runtime's telemetry set-up: the process-wide resource and configuration, one export
// provider per signal (traces, logs, metrics), the installation of the logging and tracing
// facility, and the orderly shutdown of the providers.
//
//   telemetry_resource(node_id, region);
//   telemetry_config(config.open_telemetry);
//   auto tracer = init_trace_exporter();     // each: its provider or a TelemetryError
//   auto logger = init_log_exporter();
//   auto meter = init_metrics_exporter();
//   init_telemetry(*logger, *tracer, *meter, verbose, region);
//   ...
//   shutdown_telemetry(*logger, *tracer, *meter);
//
// Protocols: `grpc` (OTLP/gRPC), `http` (OTLP over HTTP with protobuf bodies), `debug` (records
// written to standard error, nothing sent). Endpoints, the export time-out and the metric reader
// interval come from the open-telemetry section; with `api-key` / `api-secret` set, every export
// carries them as the metadata `x-api-key` / `x-api-secret`; `OTEL_EXPORTER_OTLP_HEADERS`
// ("k1=v1,k2=v2", values percent-decoded) adds metadata of its own.
//
// The failure events of the runtime pool and of the local collector go to the console only:
// exporting them would hand them back to the pool that failed (a loop while it fails).
//
// Thread safety: set-up runs once at start-up; the providers' members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelv-runtime-conf/config.h"
#include "support/error.h"
#include "telemetry/log.h"
#include "telemetry/metrics.h"
#include "telemetry/span.h"

namespace telemetry::otlp {
class Exporter;
}

namespace kelv::runtime::otel {

enum class TelemetryErrorCode : std::uint8_t { NotConfigured, InvalidEndpoint, ExportFailed, AlreadyShutdown };
std::string_view debug_name(TelemetryErrorCode code) noexcept;
using TelemetryError = support::Error<TelemetryErrorCode>;
// The error's variant and sentence laid out over indented lines, as shutdown failures print it.
std::string pretty_debug(const TelemetryError& error);

// Resource attributes every export carries: service.name "kelv-runtime", service.version,
// service.instance.id (the node id), host.name and region.
struct TelemetryResource {
  std::vector<std::pair<std::string, std::string>> attributes;
};
// The first call builds and keeps the resource; every call returns it.
const TelemetryResource& telemetry_resource(const kelv::runtime_conf::Uuid& node_id, std::string_view region);
// The first call keeps the section; every call returns the kept one. A collector endpoint beyond
// this host without credentials is reported as a WARN then.
const kelv::runtime_conf::TrackedOpenTelemetry& telemetry_config(const kelv::runtime_conf::TrackedOpenTelemetry& section);
// The kept section, or nothing before the first `telemetry_config`.
std::optional<kelv::runtime_conf::TrackedOpenTelemetry> kept_telemetry_config();

// `OTEL_EXPORTER_OTLP_HEADERS` as metadata pairs (names lower-cased; malformed pieces skipped).
std::vector<std::pair<std::string, std::string>> otlp_headers_from_env(const char* text);

// One signal's exporter. `flush` sends what is queued; `shutdown` flushes and stops (once).
class ExportProvider {
 public:
  enum class Signal : std::uint8_t { Traces, Logs, Metrics };
  virtual ~ExportProvider();
  Signal signal() const noexcept { return signal_; }
  std::expected<void, TelemetryError> force_flush();
  std::expected<void, TelemetryError> shutdown();
  // The same, over by `by` (the shutdown: plus one export under way then).
  std::expected<void, TelemetryError> force_flush(std::chrono::steady_clock::time_point by);
  std::expected<void, TelemetryError> shutdown(std::chrono::steady_clock::time_point by);
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  // The OTLP exporter behind the provider; none for the debug protocol.
  const std::shared_ptr<telemetry::otlp::Exporter>& exporter() const noexcept { return exporter_; }

  ExportProvider(Signal signal, std::shared_ptr<telemetry::otlp::Exporter> exporter,
                 std::chrono::milliseconds timeout);

 protected:
  Signal signal_;
  std::shared_ptr<telemetry::otlp::Exporter> exporter_;
  std::chrono::milliseconds timeout_;
  bool shut_down_ = false;
};

class TracerProvider : public ExportProvider {
 public:
  using ExportProvider::ExportProvider;
  std::shared_ptr<telemetry::SpanSink> span_sink();
};
class LoggerProvider : public ExportProvider {
 public:
  using ExportProvider::ExportProvider;
  // The export sink, leaving out the pool's and the collector's own failure events.
  std::shared_ptr<telemetry::Sink> log_sink();
};
class MeterProvider : public ExportProvider {
 public:
  MeterProvider(std::shared_ptr<telemetry::otlp::Exporter> exporter, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval);
  ~MeterProvider() override;
  // Exports the meter's values every reader interval (and at flush and shutdown).
  void watch(std::shared_ptr<telemetry::Meter> meter);
  std::chrono::milliseconds interval() const noexcept { return interval_; }

 private:
  std::chrono::milliseconds interval_;
  struct DebugReader;
  std::unique_ptr<DebugReader> debug_;
};

// Each reads the kept configuration and resource; NotConfigured before `telemetry_config`.
std::expected<std::shared_ptr<TracerProvider>, TelemetryError> init_trace_exporter();
std::expected<std::shared_ptr<LoggerProvider>, TelemetryError> init_log_exporter();
std::expected<std::shared_ptr<MeterProvider>, TelemetryError> init_metrics_exporter();

// Installs console output (DEBUG and up with `verbose`, else INFO) and the OTLP log and span
// export, and creates the application meter (region `region`) read by the meter provider.
void init_telemetry(const std::shared_ptr<LoggerProvider>& logger, const std::shared_ptr<TracerProvider>& tracer,
                    const std::shared_ptr<MeterProvider>& meter, bool verbose, std::string_view region);

// Turns the hand-off of log records and spans on (while serving: the serving threads only copy
// their records' fields, the console lines and export records are made on the hand-off's
// thread) or off (what waits is delivered first). Records a full hand-off buffer drops are told
// on the console only, as the exporters' drops are. The providers' flush and shutdown deliver
// what waits first.
void set_record_handoff(bool on);

// Flushes the three (results ignored), then shuts down the logger, the tracer and the meter
// provider in this order; a failure is printed on standard error ("Unexpected error when shutting
// down the logger_provider: " and the error's multi-line debug form). Never fails itself.
void shutdown_telemetry(const std::shared_ptr<LoggerProvider>& logger, const std::shared_ptr<TracerProvider>& tracer,
                        const std::shared_ptr<MeterProvider>& meter);

// Forgets the kept resource, configuration and application meter and removes the installed sinks,
// so that a test can set telemetry up again in the same process.
void forget_telemetry_setup();

// Targets whose events are never exported (the runtime pool's and the collector's own, and the
// exporters' reports of what they dropped).
bool is_console_only_target(std::string_view target) noexcept;

// What an exporter tells of the records it dropped (a full queue, or a collector that refused
// them for good): a warning on the console, never exported, since a full export queue would
// otherwise feed itself. Exporters call it at most every ten seconds.
void report_dropped_records(std::string_view signal, std::uint64_t logs, std::uint64_t spans);

}  // namespace kelv::runtime::otel
