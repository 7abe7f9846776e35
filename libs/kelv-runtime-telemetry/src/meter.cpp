#include "kelv-runtime-telemetry/meter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kelv::runtime::otel {

namespace {

std::atomic<std::shared_ptr<ApplicationMeter>> g_meter;

[[noreturn]] void not_initialized() {
  std::fputs("Metrics are not initialized\n", stderr);
  std::abort();
}

std::shared_ptr<ApplicationMeter> required_meter() {
  auto m = g_meter.load();
  if (!m) not_initialized();
  return m;
}

// The attributes of an execution's points, kept per thread while they stay the same: a node
// serves the same few applications over and over, and making the set costs more than recording.
constexpr std::size_t kExecutionAttributes = 7;
using Named = std::array<std::pair<std::string_view, std::string_view>, kExecutionAttributes>;

struct CachedAttributes {
  std::array<std::string, kExecutionAttributes> values;
  telemetry::Attributes attributes;  // in name order
  bool made = false;
};

const telemetry::Attributes& execution_attributes(CachedAttributes& cache, const Named& fields) {
  bool same = cache.made;
  for (std::size_t i = 0; same && i < fields.size(); ++i) same = cache.values[i] == fields[i].second;
  if (same) return cache.attributes;
  cache.attributes.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    cache.values[i] = std::string(fields[i].second);
    cache.attributes.emplace_back(std::string(fields[i].first), telemetry::FieldValue(cache.values[i]));
  }
  std::sort(cache.attributes.begin(), cache.attributes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  cache.made = true;
  return cache.attributes;
}

}  // namespace

ApplicationMeter::ApplicationMeter(std::string region)
    : ApplicationMeter(std::move(region), std::make_shared<telemetry::Meter>(std::string(kApplicationMeterName))) {}

ApplicationMeter::ApplicationMeter(std::string region, std::shared_ptr<telemetry::Meter> meter)
    : application_executions(meter->counter("application_executions", "Executions of applications", "1")),
      execution_time(meter->histogram("execution_time", "Time spent executing an application", "ns")),
      load_time(meter->histogram("load_time", "Time spent loading an application", "ns")),
      fuel_usage(meter->histogram("fuel_usage", "Fuel an execution used", "1")),
      memory_usage(meter->histogram("memory_usage", "Linear memory an execution used", "By")),
      region_(std::move(region)),
      meter_(std::move(meter)) {}

void install_application_meter(std::shared_ptr<ApplicationMeter> meter) { g_meter.store(std::move(meter)); }

std::shared_ptr<ApplicationMeter> application_meter() { return g_meter.load(); }

void record_execution_result(const kelv::runtime_conf::AppId& app_id, std::string_view node_id, bool success,
                             std::string_view application_type) {
  auto m = required_meter();
  thread_local CachedAttributes cache;
  m->application_executions.add(1, execution_attributes(cache, {{{"result", success ? "Success" : "Failure"},
                                                                 {"organization_id", app_id.organization_id()},
                                                                 {"project_id", app_id.project_id()},
                                                                 {"application", app_id.name()},
                                                                 {"node_id", node_id},
                                                                 {"region", std::string_view(m->region())},
                                                                 {"application_type", application_type}}}));
}

void record_execution_metrics(const kelv::runtime_conf::AppId& app_id, std::string_view node_id, std::string_view layer,
                              const ApplicationExecutionMetrics& metrics, std::string_view application_type) {
  auto m = required_meter();
  thread_local CachedAttributes cache;
  const auto& attributes = execution_attributes(cache, {{{"layer", layer},
                                                         {"organization_id", app_id.organization_id()},
                                                         {"project_id", app_id.project_id()},
                                                         {"application", app_id.name()},
                                                         {"node_id", node_id},
                                                         {"region", std::string_view(m->region())},
                                                         {"application_type", application_type}}});
  m->load_time.record(static_cast<double>(metrics.load_time), attributes);
  m->fuel_usage.record(static_cast<double>(metrics.fuel_usage), attributes);
  m->memory_usage.record(static_cast<double>(metrics.memory_usage), attributes);
  m->execution_time.record(static_cast<double>(metrics.execution_time), attributes);
}

}  // namespace kelv::runtime::otel
