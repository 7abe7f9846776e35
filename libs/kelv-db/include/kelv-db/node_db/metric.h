// Metric series of the node database: what the local telemetry collector makes of every received
// metric, and the writer the runtime pool calls for a `StoreMetrics` message.
//
// A series is identified by a hash of its node, scope, name, kind, application, layer and
// attributes; it is inserted once (later messages of the same series are ignored, a changed unit
// or description included) and its points accumulate in `metric_value` /
// `metric_histogram_value`. Every text of a series reaches the statement as a bound parameter.
//
// Thread safety: `store_metrics` may run on any thread; the runtime pool calls it from its one task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docdb/client.h"
#include "docdb/value.h"
#include "kelv-db/error.h"
#include "kelv-db/node_db/log.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/config.h"

namespace kelv::db::node_db {

enum class MetricsType : std::uint8_t { None, Gauge, Sum, Histogram, ExponentialHistogram, Summary };
// "" for None, else the value's name.
std::string_view metrics_type_name(MetricsType type) noexcept;

struct MetricValue {
  docdb::Datetime timestamp;
  std::int64_t value = 0;
  std::string text;  // not written
};

struct MetricHistogramValue {
  docdb::Datetime timestamp;
  std::int64_t count = 0;
  std::int64_t sum = 0;
  std::int64_t max = 0;
  std::int64_t min = 0;
  std::string text;  // not written
};

struct Metric {
  std::string unique_hash;
  std::string node_version;
  std::string node_id;
  std::string node_name;
  std::string name;
  std::string unit;
  std::string description;
  std::string app_name;
  std::string project_id;
  std::string organization_id;
  std::vector<Attribute> attributes;
  std::vector<MetricValue> values;
  std::vector<MetricHistogramValue> histogram_values;
  std::optional<std::string> scope_name;
  std::optional<std::string> layer;
  MetricsType metrics_type = MetricsType::None;

  // `Metric::new`: node fields and the application's name, project and organisation; the rest empty.
  static Metric create(std::string_view node_version, const kelv::runtime_conf::Uuid& node_id,
                       std::string_view node_name, const AppId& app_id);
  void set_unique_hash();
};

// The statement text of one message (metric, value and histogram statements) and its bindings.
struct MetricInsert {
  std::string text;
  docdb::Params params;
};
Result<MetricInsert> metric_insert_query(std::vector<Metric>& metrics);

// Writes one `StoreMetrics` message in one transaction. Only a missing node database (or a text
// that cannot be built) fails the call; a refused request or statement is reported on standard
// error ("Metrics query structure error: ...", "Metrics error: ...") and the call succeeds.
Result<void> store_metrics(std::vector<Metric>& metrics);

}  // namespace kelv::db::node_db
