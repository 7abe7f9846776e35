// The application meter "kelv_application_meter": executions and their measurements, recorded
// by the request path and the scheduler after every run and exported by the meter provider.
//
// It is created by `init_telemetry`; recording before that is a programming error and stops the
// process with "Metrics are not initialized".
//
// Thread safety: the record functions may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The instruments of one route's executions (one application, node and run kind) with their
// attribute sets made once: the result counter's two sets, and the four histograms' set per
// layer (made on the layer's first execution). Recording through it builds, sorts and looks up
// no attribute set; it keeps its meter's instruments alive.
class ExecutionInstruments {
 public:
  ExecutionInstruments(const ApplicationMeter& meter, const kelv::runtime_conf::AppId& app_id, std::string_view node_id,
                       std::string_view application_type);
  ExecutionInstruments(const ExecutionInstruments&) = delete;
  ExecutionInstruments& operator=(const ExecutionInstruments&) = delete;
  ~ExecutionInstruments();
  // As record_execution_result / record_execution_metrics record them.
  void record_result(bool success) const noexcept;
  void record_metrics(std::string_view layer, const ApplicationExecutionMetrics& metrics) const;

 private:
  struct Layer;
  const Layer& layer(std::string_view name) const;
  std::shared_ptr<telemetry::Meter> keep_;  // the instruments the handles point into
  telemetry::Histogram& execution_time_;
  telemetry::Histogram& load_time_;
  telemetry::Histogram& fuel_usage_;
  telemetry::Histogram& memory_usage_;
  telemetry::Attributes base_;              // the set without result or layer
  telemetry::CounterHandle success_, failure_;
  static constexpr std::size_t kLayers = 8;
  mutable std::atomic<const Layer*> layers_[kLayers] = {};  // made once each, in order
  mutable std::mutex making_;                               // taken to make a layer's set
  mutable std::vector<std::unique_ptr<Layer>> more_;        // guarded by making_: past kLayers
};

// The instruments of the route `app_id` was served on: found by the identifier's shared text,
// which every request of a route shares (its route entry holds it), in a small per-thread table,
// so a route's sets are made once and a request only compares pointers. The reference is valid
// until the calling thread next asks (use it before the thread waits). Stops the process as
// record_execution_result does when no meter is installed.
const ExecutionInstruments& execution_instruments(const kelv::runtime_conf::AppId& app_id, std::string_view node_id,
                                                  std::string_view application_type);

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
