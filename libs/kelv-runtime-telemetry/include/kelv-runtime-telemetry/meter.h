// The application meter "kelv_application_meter": executions and their measurements, recorded
// by the request path and the scheduler after every run and exported by the meter provider.
//
// It is created by `init_telemetry`; recording before that is a programming error and stops the
// process with "Metrics are not initialized".
//
// Thread safety: the record functions may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelv-runtime-conf/app_id.h"
#include "telemetry/metrics.h"

namespace kelv::runtime::otel {

inline constexpr std::string_view kApplicationMeterName = "kelv_application_meter";

struct ApplicationExecutionMetrics {
  std::uint64_t execution_time = 0;  // nanoseconds
  std::uint64_t load_time = 0;       // nanoseconds
  std::uint64_t fuel_usage = 0;
  std::uint64_t memory_usage = 0;  // bytes
};

class ApplicationMeter {
 public:
  explicit ApplicationMeter(std::string region);
  const std::string& region() const noexcept { return region_; }
  const std::shared_ptr<telemetry::Meter>& meter() const noexcept { return meter_; }
  telemetry::Counter& application_executions;
  telemetry::Histogram& execution_time;
  telemetry::Histogram& load_time;
  telemetry::Histogram& fuel_usage;
  telemetry::Histogram& memory_usage;

 private:
  ApplicationMeter(std::string region, std::shared_ptr<telemetry::Meter> meter);
  std::string region_;
  std::shared_ptr<telemetry::Meter> meter_;
};

// Makes `meter` the process's application meter (init_telemetry does; tests may).
void install_application_meter(std::shared_ptr<ApplicationMeter> meter);
// The installed meter, or nothing.
std::shared_ptr<ApplicationMeter> application_meter();

// Adds 1 to `application_executions` with result ("Success"/"Failure"), organization_id,
// project_id, application, node_id, region and application_type (the run kind's text).
void record_execution_result(const kelv::runtime_conf::AppId& app_id, std::string_view node_id, bool success,
                             std::string_view application_type);
// Records load_time, fuel_usage, memory_usage and execution_time with layer, organization_id,
// project_id, application, node_id, region and application_type.
void record_execution_metrics(const kelv::runtime_conf::AppId& app_id, std::string_view node_id, std::string_view layer,
                              const ApplicationExecutionMetrics& metrics, std::string_view application_type);

}  // namespace kelv::runtime::otel
