// Start-up's and shutdown's view of the runtime's telemetry: the node information file, the
// process-wide resource and configuration, the three OTLP exporters, the logging facility, the
// local collector task and the application meter. These are the `kelv::runtime::otel` functions
// of kelv-runtime-telemetry (kelv-runtime-telemetry/setup.h and beside it) with the failures
// start-up keeps (`TaskError`, the telemetry or collector error as its cause).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/config.h"
#include "kelv-routes/task.h"
#include "kelv-runtime-telemetry/meter.h"
#include "kelv-runtime-telemetry/setup.h"
#include "net/cancel.h"

namespace kelv::db::pool::runtime {
class RuntimePool;
}

namespace kelv::runtime {

// The providers of the three signals.
using otel::LoggerProvider;
using otel::MeterProvider;
using otel::TracerProvider;
using LoggerProviderPtr = std::shared_ptr<LoggerProvider>;
using TracerProviderPtr = std::shared_ptr<TracerProvider>;
using MeterProviderPtr = std::shared_ptr<MeterProvider>;

// Writes the node information file; reports its own failures.
void write_node_info_file(const runtime_conf::TrackedRuntimeConfig& config);

// The first call of each stores the process-wide value.
void telemetry_resource(const runtime_conf::Uuid& node_id, std::string_view region);
void telemetry_config(const runtime_conf::TrackedOpenTelemetry& section);

std::expected<TracerProviderPtr, TaskError> init_trace_exporter();
std::expected<LoggerProviderPtr, TaskError> init_log_exporter();
std::expected<MeterProviderPtr, TaskError> init_metrics_exporter();

// Installs the logging and tracing facility and creates the application meter.
void init_telemetry(LoggerProviderPtr logger, TracerProviderPtr tracer, MeterProviderPtr meter, bool verbose,
                    std::string_view region);

// The local OTLP collector on `traces_endpoint`, in the exporters' protocol, until the token is
// cancelled.
boost::asio::awaitable<TaskResult> run_telemetry_collector(std::string traces_endpoint,
                                                           runtime_conf::OpenTelemetryEndpoint protocol,
                                                           net::CancelToken token,
                                                           std::shared_ptr<kelv::db::pool::runtime::RuntimePool> pool,
                                                           bool verbose);

// Flushes and shuts the three providers down (logger, tracer, meter), printing each failure.
void shutdown_telemetry(LoggerProviderPtr logger, TracerProviderPtr tracer, MeterProviderPtr meter);

// The application meter's records of one execution ("Http" for requests); recording before
// `init_telemetry` stops the process with "Metrics are not initialized".
using ExecutionMetrics = otel::ApplicationExecutionMetrics;
void record_execution_metrics(const runtime_conf::AppId& app_id, std::string_view node_id, std::string_view layer,
                              const ExecutionMetrics& metrics, std::string_view application_type);
void record_execution_result(const runtime_conf::AppId& app_id, std::string_view node_id, bool success,
                             std::string_view application_type);

}  // namespace kelv::runtime
