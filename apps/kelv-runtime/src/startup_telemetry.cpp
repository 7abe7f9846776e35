// Start-up's view of the telemetry set-up: the `otel` functions with TaskError failures.
#include "kelv-runtime/startup_telemetry.h"

#include "kelv-runtime-telemetry/collector_task.h"
#include "kelv-runtime-telemetry/node_info.h"

namespace kelv::runtime {

namespace {

// Converts a result's error type and leaves its value alone: a value is moved through, an error
// becomes a TaskFailed TaskError with the same text and the original as its cause. The three
// exporter functions below share it.
template <class T, class E>
std::expected<T, TaskError> as_task(std::expected<T, E> r) {
  if (r) return std::move(*r);
  return std::unexpected(TaskError(TaskErrorCode::TaskFailed, r.error().display(), r.error()));
}

}  // namespace

void write_node_info_file(const runtime_conf::TrackedRuntimeConfig& config) { otel::write_node_info_file(config); }

// The cast drops what the otel call returns, here and in telemetry_config(), so start-up gets
// nothing back to check from either step.
void telemetry_resource(const runtime_conf::Uuid& node_id, std::string_view region) {
  (void)otel::telemetry_resource(node_id, region);
}

void telemetry_config(const runtime_conf::TrackedOpenTelemetry& section) { (void)otel::telemetry_config(section); }

// The three exporters can fail, and run_runtime() stops the start if one does.
// telemetry_standins.cpp defines functions of the same names and parameters, so the two files
// can't be linked into one program.
std::expected<TracerProviderPtr, TaskError> init_trace_exporter() { return as_task(otel::init_trace_exporter()); }
std::expected<LoggerProviderPtr, TaskError> init_log_exporter() { return as_task(otel::init_log_exporter()); }
std::expected<MeterProviderPtr, TaskError> init_metrics_exporter() { return as_task(otel::init_metrics_exporter()); }

void init_telemetry(LoggerProviderPtr logger, TracerProviderPtr tracer, MeterProviderPtr meter, bool verbose,
                    std::string_view region) {
  otel::init_telemetry(logger, tracer, meter, verbose, region);
}

// Strings, token and pool are taken by value and moved on, so the collector doesn't depend on the
// caller's variables after it is spawned.
boost::asio::awaitable<TaskResult> run_telemetry_collector(std::string traces_endpoint,
                                                           runtime_conf::OpenTelemetryEndpoint protocol,
                                                           net::CancelToken token,
                                                           std::shared_ptr<kelv::db::pool::runtime::RuntimePool> pool,
                                                           bool verbose) {
  auto r = co_await otel::run_telemetry_collector(std::move(traces_endpoint), protocol, std::move(token),
                                                 std::move(pool), verbose);
  // Does by hand what as_task() does for the exporters, because success here has to become an
  // empty TaskResult instead of the otel value.
  if (r) co_return TaskResult{};
  co_return std::unexpected(TaskError(TaskErrorCode::TaskFailed, r.error().display(), r.error()));
}

void shutdown_telemetry(LoggerProviderPtr logger, TracerProviderPtr tracer, MeterProviderPtr meter) {
  otel::shutdown_telemetry(logger, tracer, meter);
}

// Like the result recorder below, this forwards its arguments unchanged, so PoolRecorder can
// report runs without including the otel headers.
void record_execution_metrics(const runtime_conf::AppId& app_id, std::string_view node_id, std::string_view layer,
                              const ExecutionMetrics& metrics, std::string_view application_type) {
  otel::record_execution_metrics(app_id, node_id, layer, metrics, application_type);
}

void record_execution_result(const runtime_conf::AppId& app_id, std::string_view node_id, bool success,
                             std::string_view application_type) {
  otel::record_execution_result(app_id, node_id, success, application_type);
}

}  // namespace kelv::runtime
