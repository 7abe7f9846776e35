/*
 * Turns a batch of metrics into one parameterised insert and sends it to the node database as a
 * single transaction. Each metric is filled from its node and app identity, then hashed over its
 * identifying fields; that hash ends up in the record id, so the same series maps to the same
 * record in every batch. The query builder produces up to three statements: one for the metric
 * rows, one for plain values and one for histogram values, with the last two left out when there
 * are no points.
 */
#include "kelv-db/node_db/metric.h"

#include <cstdio>

#include <fmt/format.h>

#include "kelv-db/db.h"
#include "kelv-db/records.h"
#include "node_db/support.h"

namespace kelv::db::node_db {

namespace {

docdb::Value attributes_value(const std::vector<Attribute>& attributes) {
  docdb::Array list;
  list.reserve(attributes.size());
  for (const auto& a : attributes) list.emplace_back(docdb::Object{{"key", a.key}, {"value", a.value}});
  return list;
}

std::string datetime_literal(docdb::Datetime t) { return fmt::format("<datetime>'{}'", rfc3339_nanos(t)); }

}  // namespace

// These names are hashed into a metric's identity as well as stored in its row, so changing one
// gives existing series new ids.
std::string_view metrics_type_name(MetricsType type) noexcept {
  switch (type) {
    case MetricsType::None: return "";
    case MetricsType::Gauge: return "Gauge";
    case MetricsType::Sum: return "Sum";
    case MetricsType::Histogram: return "Histogram";
    case MetricsType::ExponentialHistogram: return "ExponentialHistogram";
    case MetricsType::Summary: return "Summary";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Sets only the node and app fields; the caller fills in the rest before the hash is taken.
Metric Metric::create(std::string_view node_version, const kelv::runtime_conf::Uuid& node_id,
                      std::string_view node_name, const AppId& app_id) {
  Metric m;
  m.node_version = std::string(node_version);
  m.node_id = node_id.to_string();
  m.node_name = std::string(node_name);
  m.app_name = std::string(app_id.name());
  m.project_id = std::string(app_id.project_id());
  m.organization_id = std::string(app_id.organization_id());
  return m;
}

// Must run after the identifying fields are final. Attributes are hashed in list order, so the
// same pairs in another order give another hash. Unit and description are left out: changing them
// keeps the id.
void Metric::set_unique_hash() {
  Sha256 h;
  h.update(node_version);
  h.update(node_id);
  h.update(node_name);
  if (scope_name) h.update(*scope_name);
  h.update(name);
  h.update(metrics_type_name(metrics_type));
  h.update(app_name);
  h.update(organization_id);
  h.update(project_id);
  if (layer) h.update(*layer);
  for (const auto& a : attributes) {
    h.update(a.key);
    h.update(a.value);
  }
  unique_hash = h.hex();
}

// Expects at least one metric, since the first statement is opened before the loop and would
// otherwise have no rows. The vector is not const because each metric's hash is written back into
// it.
Result<MetricInsert> metric_insert_query(std::vector<Metric>& metrics) {
  MetricInsert out;
  std::string metric_stmt =
      "INSERT IGNORE INTO metric (id, node_version, node_id, node_name, scope_name, name, unit, description, "
      "app_name, project_id, organization_id, layer, metrics_type, attributes) VALUES ";
  std::string value_stmt;
  std::string histogram_stmt;
  try {
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      Metric& m = metrics[i];
      m.set_unique_hash();
      // The index keeps parameter names apart within the batch: the name of metric 0 is bound as
      // `m0_name` and written in the text as `$m0_name`.
      const std::string p = fmt::format("m{}_", i);
      const std::string short_id = m.organization_id + ":" + m.project_id + ":" + m.app_name;
      auto bind = [&](std::string_view field, docdb::Value value) {
        out.params.emplace_back(p + std::string(field), std::move(value));
        return "$" + p + std::string(field);
      };
      const std::string short_param = bind("short", short_id);
      // For organization `o`, project `p` and app `a` the id is `o:p:a_` followed by the hash.
      const std::string id_param = bind("id", short_id + "_" + m.unique_hash);
      const std::string metric_record = fmt::format("type::thing('metric', {})", id_param);
      if (i > 0) metric_stmt += ", \n";
      // The bind calls may run in any order, as parameters are matched by name. An absent scope or
      // layer is written as NONE and binds nothing.
      metric_stmt += fmt::format(
          "({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, '{}', {})", metric_record, bind("node_version", m.node_version),
          bind("node_id", m.node_id), bind("node_name", m.node_name),
          m.scope_name ? bind("scope_name", *m.scope_name) : std::string("NONE"), bind("name", m.name),
          bind("unit", m.unit), bind("description", m.description), bind("app_name", m.app_name),
          bind("project_id", m.project_id), bind("organization_id", m.organization_id),
          m.layer ? bind("layer", *m.layer) : std::string("NONE"), metrics_type_name(m.metrics_type),
          bind("attributes", attributes_value(m.attributes)));
      for (const auto& v : m.values) {
        if (value_stmt.empty())
          value_stmt = "INSERT IGNORE INTO metric_value (id, unique_hash, timestamp, value) VALUES ";
        else
          value_stmt += " , \n";
        const std::string when = datetime_literal(v.timestamp);
        // The key combines app, time, hash and metric record, so points of one metric differ only
        // by timestamp. The two bound parameters are reused for every point.
        value_stmt += fmt::format("(type::thing('metric_value', [{}, {}, '{}', {}]), '{}', {}, {})", short_param, when,
                                  m.unique_hash, metric_record, m.unique_hash, when, v.value);
      }
      for (const auto& v : m.histogram_values) {
        if (histogram_stmt.empty())
          histogram_stmt =
              "INSERT IGNORE INTO metric_histogram_value (id, unique_hash, timestamp, count, sum, max, min) VALUES ";
        else
          histogram_stmt += " , \n";
        const std::string when = datetime_literal(v.timestamp);
        histogram_stmt += fmt::format("(type::thing('metric_histogram_value', [{}, {}, '{}', {}]), '{}', {}, {}, {}, {}, {})",
                                      short_param, when, m.unique_hash, metric_record, m.unique_hash, when, v.count,
                                      v.sum, v.max, v.min);
      }
    }
  } catch (const fmt::format_error&) {
    return std::unexpected(Error::fmt());
  }
  // Added once, after the last row; an empty statement stays empty.
  if (!value_stmt.empty()) value_stmt += " ON DUPLICATE KEY UPDATE value = $input.value;\n";
  if (!histogram_stmt.empty())
    histogram_stmt +=
        " ON DUPLICATE KEY UPDATE count = $input.count, sum = $input.sum, max = $input.max, min = $input.min;\n";
  out.text = metric_stmt + "; " + value_stmt + " " + histogram_stmt;
  return out;
}

Result<void> store_metrics(std::vector<Metric>& metrics) {
  if (metrics.empty()) return {};
  auto db = get_node_db();
  if (!db) return std::unexpected(db.error());
  auto insert = metric_insert_query(metrics);
  if (!insert) return std::unexpected(insert.error());
  // The transaction keeps points from being stored without their metric rows.
  auto response = db->query("BEGIN;\n" + insert->text + "\nCOMMIT;", insert->params);
  if (!response) {
    // A failed query is only printed, and the caller still gets success; errors are returned only
    // for a missing connection or a failed query build.
    std::fprintf(stderr, "Metrics query structure error: %s\n", response.error().display().c_str());
    return {};
  }
  if (auto error = request_failure(response))
    std::fprintf(stderr, "Metrics error: %s\n", error->display().c_str());
  return {};
}

}  // namespace kelv::db::node_db
