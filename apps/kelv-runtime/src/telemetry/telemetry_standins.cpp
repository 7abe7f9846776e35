// Until the telemetry set-up is built: providers without export, a collector that waits for its
// token, meter records that go nowhere.
#include "kelv-runtime/telemetry_setup.h"

namespace kelv::runtime {

// Empty but complete types: make_shared below needs a full definition, and nothing in this file
// reads a member.
struct LoggerProvider {};
struct TracerProvider {};
struct MeterProvider {};

void write_node_info_file(const runtime_conf::TrackedRuntimeConfig&) {}
void telemetry_resource(const runtime_conf::Uuid&, std::string_view) {}
void telemetry_config(const runtime_conf::TrackedOpenTelemetry&) {}

// The three functions succeed and return a non-null pointer, so start-up passes its error checks
// and stores providers as usual.
std::expected<TracerProviderPtr, TaskError> init_trace_exporter() { return std::make_shared<TracerProvider>(); }
std::expected<LoggerProviderPtr, TaskError> init_log_exporter() { return std::make_shared<LoggerProvider>(); }
std::expected<MeterProviderPtr, TaskError> init_metrics_exporter() { return std::make_shared<MeterProvider>(); }

void init_telemetry(LoggerProviderPtr, TracerProviderPtr, MeterProviderPtr, bool, std::string_view) {}

boost::asio::awaitable<TaskResult> run_telemetry_collector(std::string, net::CancelToken token,
                                                           std::shared_ptr<kelv::db::pool::runtime::RuntimePool>,
                                                           bool) {
  // Returning at once would make the task's handle ready during start-up; waiting keeps the
  // collector running until it is told to stop, as a real one would.
  co_await token.wait();
  co_return TaskResult{};
}

void shutdown_telemetry(LoggerProviderPtr, TracerProviderPtr, MeterProviderPtr) {}

// Both recorders accept a run and discard it, so callers need no special case when there is no
// telemetry.
void record_execution_metrics(const runtime_conf::AppId&, std::string_view, std::string_view, const ExecutionMetrics&,
                              std::string_view) {}
void record_execution_result(const runtime_conf::AppId&, std::string_view, bool, std::string_view) {}

}  // namespace kelv::runtime
