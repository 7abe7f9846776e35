/*
 * Records application executions as counters and histograms, over two paths that produce points
 * with the same attributes. The free record functions look up the installed meter on each call and
 * reuse a per-thread attribute set. ExecutionInstruments instead binds the attributes of one route
 * once and then records through prepared handles, and execution_instruments keeps a few such
 * objects per thread. Both need install_application_meter to have run with a meter, since
 * required_meter aborts the process otherwise. Installing another meter raises a generation
 * number, which makes the cached routes stale.
 */
#include "kelv-runtime-telemetry/meter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kelv::runtime::otel {

namespace {

// Readers load their own shared reference, so a meter that is replaced in the middle of a
// recording lives until that recording is done.
std::atomic<std::shared_ptr<ApplicationMeter>> g_meter;
// Changes with every installed meter: the routes' prepared instruments of an earlier one are made anew.
std::atomic<std::uint64_t> g_generation{1};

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

// The values stay in the order of the fields while the attributes are sorted by name, so the two
// can't be matched by position.
struct CachedAttributes {
  std::array<std::string, kExecutionAttributes> values;
  telemetry::Attributes attributes;  // in name order
  bool made = false;
};

// Compares the values only, not the names, so one cache may serve just one fixed list of names. If
// a single value differs, such as "Success" after "Failure" in the first field, the whole set is
// rebuilt. The returned reference holds until the next call with the same cache.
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

// The instruments are made from the parameter before it is moved into meter_. Members are
// initialized in the order of their declaration, so meter_ has to be declared after the
// instruments.
ApplicationMeter::ApplicationMeter(std::string region, std::shared_ptr<telemetry::Meter> meter)
    : application_executions(meter->counter("application_executions", "Executions of applications", "1")),
      execution_time(meter->histogram("execution_time", "Time spent executing an application", "ns")),
      load_time(meter->histogram("load_time", "Time spent loading an application", "ns")),
      fuel_usage(meter->histogram("fuel_usage", "Fuel an execution used", "1")),
      memory_usage(meter->histogram("memory_usage", "Linear memory an execution used", "By")),
      region_(std::move(region)),
      meter_(std::move(meter)) {}

// The meter is stored before the generation is raised, so a thread that sees the new generation
// also finds the new meter. A null meter is accepted and uninstalls the current one.
void install_application_meter(std::shared_ptr<ApplicationMeter> meter) {
  g_meter.store(std::move(meter));
  g_generation.fetch_add(1, std::memory_order_release);
}

// The prepared handles of one layer. It is filled before it is published and not changed
// afterwards, so readers need no lock.
struct ExecutionInstruments::Layer {
  std::string name;
  telemetry::HistogramHandle load_time, fuel_usage, memory_usage, execution_time;
};

namespace {

telemetry::Attributes with(telemetry::Attributes set, std::string_view name, std::string_view value) {
  set.emplace_back(std::string(name), telemetry::FieldValue(std::string(value)));
  return set;
}

}  // namespace

// Takes the meter's shared pointer into keep_, so the telemetry meter stays alive as long as the
// handles prepared from it. The base set leaves out "result" and "layer", which are added for each
// prepared handle.
ExecutionInstruments::ExecutionInstruments(const ApplicationMeter& meter, const kelv::runtime_conf::AppId& app_id,
                                           std::string_view node_id, std::string_view application_type)
    : keep_(meter.meter()),
      execution_time_(meter.execution_time),
      load_time_(meter.load_time),
      fuel_usage_(meter.fuel_usage),
      memory_usage_(meter.memory_usage) {
  // The same sets as record_execution_result and record_execution_metrics make.
  for (auto [name, value] : {std::pair{"organization_id", app_id.organization_id()},
                             {"project_id", app_id.project_id()},
                             {"application", app_id.name()},
                             {"node_id", node_id},
                             {"region", std::string_view(meter.region())},
                             {"application_type", application_type}})
    base_ = with(std::move(base_), name, value);
  // Both outcomes are prepared up front, so record_result has only to choose one and add to it.
  success_ = meter.application_executions.prepare(with(base_, "result", "Success"));
  failure_ = meter.application_executions.prepare(with(base_, "result", "Failure"));
}

// Relaxed loads are enough because no other thread may still use the object when it is destroyed.
// The layers in more_ are freed by their own unique pointers.
ExecutionInstruments::~ExecutionInstruments() {
  for (auto& slot : layers_) delete slot.load(std::memory_order_relaxed);
}

void ExecutionInstruments::record_result(bool success) const noexcept { (success ? success_ : failure_).add(1); }

// Finds the handles of a layer or makes them on first use. The first pass takes no lock and may
// stop at an empty slot, because slots are filled from the front and are not emptied before
// destruction. Layers keep their heap address, so the reference stays valid as long as this
// object.
const ExecutionInstruments::Layer& ExecutionInstruments::layer(std::string_view name) const {
  for (const auto& slot : layers_) {
    const Layer* l = slot.load(std::memory_order_acquire);
    if (!l) break;
    if (l->name == name) return *l;
  }
  std::lock_guard lock(making_);
  // Searches again under the lock, since another thread may have added the same layer after the
  // first pass. The mutex already orders the stores, so relaxed loads suffice.
  for (auto& slot : layers_) {
    const Layer* l = slot.load(std::memory_order_relaxed);
    if (l && l->name == name) return *l;
    if (l) continue;
    // The release store pairs with the acquire load of the first pass: a reader that sees the
    // pointer also sees the filled layer.
    slot.store(new Layer{std::string(name), load_time_.prepare(with(base_, "layer", name)),
                         fuel_usage_.prepare(with(base_, "layer", name)),
                         memory_usage_.prepare(with(base_, "layer", name)),
                         execution_time_.prepare(with(base_, "layer", name))},
               std::memory_order_release);
    return *slot.load(std::memory_order_relaxed);
  }
  // Reached once every slot holds another layer. Layers kept here are found only under the lock,
  // so each recording for them takes it.
  for (const auto& l : more_)
    if (l->name == name) return *l;
  auto attributes = with(base_, "layer", name);
  more_.push_back(std::make_unique<Layer>(Layer{std::string(name), load_time_.prepare(attributes),
                                                fuel_usage_.prepare(attributes), memory_usage_.prepare(attributes),
                                                execution_time_.prepare(attributes)}));
  return *more_.back();
}

void ExecutionInstruments::record_metrics(std::string_view layer_name, const ApplicationExecutionMetrics& metrics) const {
  const Layer& l = layer(layer_name);
  l.load_time.record(static_cast<double>(metrics.load_time));
  l.fuel_usage.record(static_cast<double>(metrics.fuel_usage));
  l.memory_usage.record(static_cast<double>(metrics.memory_usage));
  l.execution_time.record(static_cast<double>(metrics.execution_time));
}

// The reference points into this thread's table. A filled slot is reused by the sixteenth miss
// after the one that filled it, so callers should use the reference at once and not keep it or
// pass it to another thread.
const ExecutionInstruments& execution_instruments(const kelv::runtime_conf::AppId& app_id, std::string_view node_id,
                                                  std::string_view application_type) {
  // A few routes per thread: a worker serves the same few over and over.
  struct Route {
    std::uint64_t generation = 0;
    kelv::runtime_conf::SharedText text;  // held, so that its address names this route alone
    std::string node_id, application_type;
    std::unique_ptr<ExecutionInstruments> instruments;
  };
  constexpr std::size_t kRoutes = 16;
  thread_local std::array<Route, kRoutes> routes;
  thread_local std::size_t next = 0;
  // Read before the meter is loaded. If a new meter is installed in between, the route is stored
  // under the older number and merely rebuilt at the next lookup; the other order could label an
  // old meter's instruments as current.
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  const std::string* text = app_id.shared_text().get();
  // The application is matched by the address of its shared text, not by content. Two ids with
  // equal text in separate strings therefore take separate slots.
  for (const auto& r : routes)
    if (r.instruments && r.text.get() == text && r.generation == generation && r.node_id == node_id &&
        r.application_type == application_type)
      return *r.instruments;
  auto m = required_meter();
  // Slots are replaced in turn whatever their use: after slot 15, (15 + 1) % 16 leads back to slot
  // 0.
  Route& r = routes[next];
  next = (next + 1) % kRoutes;
  r.instruments = std::make_unique<ExecutionInstruments>(*m, app_id, node_id, application_type);
  r.generation = generation;
  r.text = app_id.shared_text();
  r.node_id = std::string(node_id);
  r.application_type = std::string(application_type);
  return *r.instruments;
}

// Returns null while no meter is installed, where the recording functions abort.
std::shared_ptr<ApplicationMeter> application_meter() { return g_meter.load(); }

void record_execution_result(const kelv::runtime_conf::AppId& app_id, std::string_view node_id, bool success,
                             std::string_view application_type) {
  auto m = required_meter();
  // This cache belongs to this function alone, because its first field is "result" while the one
  // in record_execution_metrics begins with "layer".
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
  // The reference into the cache serves all four recordings below, as nothing rebuilds the set
  // between them.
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
