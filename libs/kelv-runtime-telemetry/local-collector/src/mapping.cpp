// Received OTLP records as the node database's log and metric records.
#include <unistd.h>

#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelv-runtime-conf/options.h"
#include "kelv-runtime-local-telemetry/collector.h"

namespace kelv::local_telemetry {

namespace common = opentelemetry::proto::common::v1;
namespace pb_log = opentelemetry::proto::logs::v1;
namespace pb_metric = opentelemetry::proto::metrics::v1;
using db::node_db::Attribute;
using db::node_db::Log;
using db::node_db::Metric;
using db::node_db::MetricsType;

namespace {

// With kReservedProject this makes up the app id that runtime_app_id builds for records naming no
// application of their own.
constexpr std::string_view kReservedOrganization = "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64";
constexpr std::string_view kReservedProject = "5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58";

// Calls itself for lists and maps, so nesting in the input becomes nesting in the JSON.
nlohmann::json to_json(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue: return v.string_value();
    case common::AnyValue::kBoolValue: return v.bool_value();
    case common::AnyValue::kIntValue: return v.int_value();
    case common::AnyValue::kDoubleValue: return v.double_value();
    case common::AnyValue::kArrayValue: {
      auto out = nlohmann::json::array();
      for (const auto& x : v.array_value().values()) out.push_back(to_json(x));
      return out;
    }
    case common::AnyValue::kKvlistValue: {
      auto out = nlohmann::json::object();
      // A key sent twice keeps its last value. The JSON object sorts its keys, so the dumped text
      // does not depend on the order they were sent in.
      for (const auto& kv : v.kvlist_value().values()) out[kv.key()] = to_json(kv.value());
      return out;
    }
    case common::AnyValue::kBytesValue: {
      std::string hex;
      // JSON strings must be UTF-8, which raw bytes may not be. Two digits per byte keep leading
      // zeros: bytes 10 and 255 give "0aff".
      for (unsigned char c : v.bytes_value()) hex += fmt::format("{:02x}", c);
      return hex;
    }
    // An unset value becomes null. It shows up inside lists and maps, as in "[1,null]"; at the top
    // level text_of answers it before coming here.
    default: return nullptr;
  }
}

// Texts stay texts; every other kind is written as JSON.
std::string text_of(const common::AnyValue& v) {
  // Returned as it is, because a dump would put quotes around it and escape it.
  if (v.value_case() == common::AnyValue::kStringValue) return v.string_value();
  if (v.value_case() == common::AnyValue::VALUE_NOT_SET) return "";
  // By default dump throws on text that is not valid UTF-8; the replace handler writes the
  // replacement character instead, so one bad string cannot fail a whole export.
  return to_json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The sender's text wins over its number. Without text the number falls into bands: 21 and up is
// FATAL, 17 to 20 ERROR, 13 to 16 WARN, 9 to 12 INFO, 1 to 8 DEBUG. Zero means unspecified and
// counts as INFO, so it must be caught before the final DEBUG.
std::string severity_of(const pb_log::LogRecord& r) {
  if (!r.severity_text().empty()) return db::node_db::normalize_severity(r.severity_text());
  const int n = r.severity_number();
  if (n >= 21) return "FATAL";
  if (n >= 17) return "ERROR";
  if (n >= 13) return "WARN";
  if (n >= 9 || n == 0) return "INFO";
  return "DEBUG";
}

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives 0 for whatever cannot be read as a number, booleans and lists included.
std::int64_t request_id_of(const common::AnyValue& v) {
  if (v.value_case() == common::AnyValue::kIntValue) return v.int_value();
  if (v.value_case() == common::AnyValue::kStringValue) {
    try {
      // Reads leading digits and ignores what follows, so "42abc" gives 42. It throws on text
      // without a number and on one past 64 bits, hence the catch.
      return std::stoll(v.string_value());
    } catch (...) {
      return 0;
    }
  }
  if (v.value_case() == common::AnyValue::kDoubleValue) return std::llround(v.double_value());
  return 0;
}

// A handed-over field's value as `text_of` gives the protocol value `to_proto` makes of it (an
// unsigned number goes as a signed one there).
using LocalValue = decltype(telemetry::otlp::LocalLogField::value);
std::string text_of(const LocalValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Strings skip the JSON step to stay unquoted. The unsigned branch wraps large values:
        // 18446744073709551615 is written as "-1", while a boolean goes on to the last branch as
        // "true".
        if constexpr (std::is_same_v<T, std::string_view>) return std::string(x);
        else if constexpr (std::is_same_v<T, std::uint64_t>) return nlohmann::json(static_cast<std::int64_t>(x)).dump();
        else return nlohmann::json(x).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      },
      v);
}

// Follows the same rules as the overload for protocol values, so a record gets the same request id
// by either way in. Keep the two in step.
std::int64_t request_id_of(const LocalValue& v) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) return x;
        else if constexpr (std::is_same_v<T, std::uint64_t>) return static_cast<std::int64_t>(x);
        else if constexpr (std::is_same_v<T, double>) return std::llround(x);
        else if constexpr (std::is_same_v<T, std::string_view>) {
          try {
            return std::stoll(std::string(x));
          } catch (...) {
            return 0;
          }
        } else return 0;
      },
      v);
}

// The result of llround is unspecified outside the 64-bit range, so large values are pinned first.
// The limit lies a little inside the range: 9.21e18 already gives INT64_MAX. NaN and both
// infinities give 0, and halves round away from zero, 2.5 to 3.
std::int64_t whole(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return std::llround(v);
}

// Pins instead of casting, since a plain cast would turn a huge count or time negative.
std::int64_t clamp_u64(std::uint64_t v) { return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v); }

}  // namespace

NodeInfo local_node(const kelv::runtime_conf::Uuid& node_id) {
  char host[256] = {};
  // The buffer is zeroed and its last byte is withheld from the call, so a name cut short still
  // ends in a null. On failure the node name is empty.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return NodeInfo{std::string(kelv::runtime_conf::runtime_version()), node_id, host};
}

// Falls back to the placeholder id when create refuses the parts, so callers need no error path.
kelv::runtime_conf::AppId runtime_app_id() {
  auto id = kelv::runtime_conf::AppId::create("", kReservedOrganization, kReservedProject, "Kelv-runtime", "", "0.0.1", "");
  return id ? *id : kelv::runtime_conf::AppId::placeholder();
}

// Flattens resources and scopes into one list, one Log per record in the order sent. An empty
// result means there was nothing to store, which the receivers answer as success.
std::vector<Log> logs_from_export(const telemetry::otlp::pb_logs::ExportLogsServiceRequest& request,
                                  const NodeInfo& node) {
  std::vector<Log> out;
  std::size_t count = 0;
  // Counted beforehand so that the list is allocated once.
  for (const auto& rl : request.resource_logs())
    for (const auto& sl : rl.scope_logs()) count += static_cast<std::size_t>(sl.log_records_size());
  out.reserve(count);
  const auto own = runtime_app_id();
  // The node fields are the same for every record, and an export's records mostly name one
  // application: both are made once, not per record.
  const Log blank = Log::create(node.version, node.node_id, node.name);
  // The text last_app was parsed from. The two change together, and the text means nothing while
  // last_app is empty.
  std::string last_app_text;
  std::optional<kelv::runtime_conf::AppId> last_app;
  for (const auto& rl : request.resource_logs()) {
    for (const auto& sl : rl.scope_logs()) {
      for (const auto& r : sl.log_records()) {
        Log log = blank;
        log.severity = severity_of(r);
        if (sl.has_scope()) log.scope_name = sl.scope().name();
        // The event's own time comes first, then the time it was observed. If both are zero, the
        // next line takes the current time.
        const std::uint64_t t = r.time_unix_nano() ? r.time_unix_nano() : r.observed_time_unix_nano();
        log.timestamp = docdb::Datetime{t ? clamp_u64(t) : now_nanos()};
        log.body = text_of(r.body());
        // Holds unless an app_id attribute below parses; of several that do, the last one wins.
        log.app_id = own;
        for (const auto& kv : r.attributes()) {
          if (kv.key() == "app_id") {
            std::string text = text_of(kv.value());
            // The test for an empty last_app is needed because an empty text would equal the
            // initial last_app_text. Records naming A, A, B, A parse three times.
            if (!last_app || text != last_app_text) {
              auto id = kelv::runtime_conf::AppId::from_text(text);
              // An id that does not parse leaves the record's app id and the remembered one as
              // they were, and the attribute is not stored.
              if (!id) continue;
              last_app = *id;
              last_app_text = std::move(text);
            }
            log.app_id = *last_app;
          } else if (kv.key() == "req_id") {
            log.request_id = request_id_of(kv.value());
          } else {
            log.attributes.push_back(Attribute{kv.key(), text_of(kv.value())});
          }
        }
        out.push_back(std::move(log));
      }
    }
  }
  return out;
}

// The counterpart of logs_from_export for records handed over within the process. Scope, message,
// target and field names arrive as views, so each is copied into the Log.
std::vector<Log> logs_from_records(const telemetry::otlp::LocalLogs& logs, const NodeInfo& node) {
  std::vector<Log> out;
  out.reserve(logs.records.size());
  // What every record of the export shares is set once in `blank`, and each record is made in
  // its place from it (this runs on the exporter's thread for every line the node logs).
  Log blank = Log::create(node.version, node.node_id, node.name);
  blank.app_id = runtime_app_id();
  blank.scope_name = std::string(logs.scope);
  std::string last_app_text;
  std::optional<kelv::runtime_conf::AppId> last_app;
  std::optional<telemetry::Level> last_level;  // the severity of the last record's level
  std::string last_severity;
  for (const auto& r : logs.records) {
    Log& log = out.emplace_back(blank);
    // last_level starts empty, so the first record always fills last_severity. Levels then cost a
    // normalization only when they change.
    if (r.level != last_level) {
      last_severity = db::node_db::normalize_severity(telemetry::level_name(r.level));
      last_level = r.level;
    }
    log.severity = last_severity;
    const auto t = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(r.time.time_since_epoch()).count());
    log.timestamp = docdb::Datetime{t ? clamp_u64(t) : now_nanos()};
    log.body = std::string(r.message);
    // One extra place for the target, which is stored as the first attribute.
    log.attributes.reserve(1 + r.fields.size());
    log.attributes.push_back(Attribute{"target", std::string(r.target)});
    for (const auto& f : r.fields) {
      const auto* text = std::get_if<std::string_view>(&f.value);
      // Dropped only when it equals the body; a "message" field with other text is kept as an
      // attribute.
      if (f.name == "message" && text && *text == r.message) continue;  // the body already
      if (f.name == "app_id") {
        // Compares the view directly, so a repeated id needs no new string. A value that is not
        // text takes the long way through text_of each time.
        if (!last_app || !text || *text != last_app_text) {
          std::string id_text = text_of(f.value);
          auto id = kelv::runtime_conf::AppId::from_text(id_text);
          if (!id) continue;
          last_app = *id;
          last_app_text = std::move(id_text);
        }
        log.app_id = *last_app;
      } else if (f.name == "req_id") {
        log.request_id = request_id_of(f.value);
      } else {
        log.attributes.push_back(Attribute{std::string(f.name), text_of(f.value)});
      }
    }
  }
  return out;
}

namespace {

// The series of one metric: one `Metric` per attribute set, in the order first seen.
struct SeriesBuilder {
  // The references are borrowed, so node, scope, metric and out must outlive the builder. One
  // builder serves one metric: equal attributes under two metrics give two series.
  const NodeInfo& node;
  const std::string& scope;
  const pb_metric::Metric& metric;
  MetricsType type;
  std::vector<Metric>& out;
  // Maps an attribute set to a position in `out`, not to a pointer, because growing the vector
  // moves its elements.
  std::map<std::vector<std::pair<std::string, std::string>>, std::size_t> index{};

  // The returned reference holds until the next call, which may grow `out`; callers append their
  // point at once.
  Metric& series_for(const google::protobuf::RepeatedPtrField<common::KeyValue>& attributes) {
    std::vector<std::pair<std::string, std::string>> key;
    for (const auto& kv : attributes) key.emplace_back(kv.key(), text_of(kv.value()));
    // Records the place the new series will take, so exactly one push_back to `out` must follow
    // before returning.
    auto [it, fresh] = index.try_emplace(key, out.size());
    if (!fresh) return out[it->second];
    Metric m = Metric::create(node.version, node.node_id, node.name, runtime_app_id());
    bool has_app = false;
    for (const auto& [k, v] : key) {
      // The comma also sets has_app. A layer alone does not, since it names no application.
      if (k == "organization_id") m.organization_id = v, has_app = true;
      else if (k == "project_id") m.project_id = v, has_app = true;
      else if (k == "application") m.app_name = v, has_app = true;
      else if (k == "layer") m.layer = v;
      // The naming attributes are stored here too, besides filling their own fields.
      m.attributes.push_back(Attribute{k, v});
    }
    if (has_app) {  // the series names its application: no part of the runtime's own id stays
      // A series with only project_id "p" keeps "p" and has its organization and application name
      // emptied, so it is not filed under a mix of two ids.
      for (auto [field, name] : {std::pair{&m.organization_id, "organization_id"}, std::pair{&m.project_id, "project_id"},
                                 std::pair{&m.app_name, "application"}}) {
        bool given = false;
        for (const auto& [k, v] : key) given |= k == name;
        if (!given) field->clear();
      }
    }
    m.name = metric.name();
    m.unit = metric.unit();
    m.description = metric.description();
    m.scope_name = scope;
    m.metrics_type = type;
    out.push_back(std::move(m));
    return out.back();
  }
};

docdb::Datetime point_time(std::uint64_t t) { return docdb::Datetime{t ? clamp_u64(t) : now_nanos()}; }

}  // namespace

// Turns each stored metric into series, in which points with the same attributes share one Metric.
// A metric without points adds nothing, because series are made on their first point.
std::vector<Metric> metrics_from_export(const telemetry::otlp::pb_metrics::ExportMetricsServiceRequest& request,
                                        const NodeInfo& node) {
  std::vector<Metric> out;
  for (const auto& rm : request.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) {
      // A named copy, because the builders below keep a reference to it.
      const std::string scope = sm.scope().name();
      for (const auto& metric : sm.metrics()) {
        // Generic because gauges and sums both carry number points and differ only in the type
        // stored.
        auto numbers = [&](MetricsType type, const auto& points) {
          SeriesBuilder b{node, scope, metric, type, out};
          for (const auto& p : points) {
            // Values are stored as whole numbers, so a double of 2.6 becomes 3. A point without a
            // value reads as 0.0 and is stored as 0.
            const std::int64_t value = p.value_case() == pb_metric::NumberDataPoint::kAsInt ? p.as_int() : whole(p.as_double());
            b.series_for(p.attributes()).values.push_back({point_time(p.time_unix_nano()), value, ""});
          }
        };
        switch (metric.data_case()) {
          case pb_metric::Metric::kGauge: numbers(MetricsType::Gauge, metric.gauge().data_points()); break;
          case pb_metric::Metric::kSum: numbers(MetricsType::Sum, metric.sum().data_points()); break;
          case pb_metric::Metric::kHistogram: {
            SeriesBuilder b{node, scope, metric, MetricsType::Histogram, out};
            for (const auto& p : metric.histogram().data_points()) {
              // Keeps count, sum, max and min, but not the buckets. A missing sum, max or min is
              // stored as 0 and cannot be told from a real zero.
              b.series_for(p.attributes())
                  .histogram_values.push_back({point_time(p.time_unix_nano()), clamp_u64(p.count()),
                                               p.has_sum() ? whole(p.sum()) : 0, p.has_max() ? whole(p.max()) : 0,
                                               p.has_min() ? whole(p.min()) : 0, ""});
            }
            break;
          }
          default: break;  // exponential histograms and summaries are not stored
        }
      }
    }
  }
  return out;
}

// Must count exactly the kinds that metrics_from_export skips; when one becomes stored there,
// remove it here. A metric holds one kind of data, so no point counts twice.
std::int64_t unstored_points(const telemetry::otlp::pb_metrics::ExportMetricsServiceRequest& request) {
  std::int64_t points = 0;
  for (const auto& rm : request.resource_metrics())
    for (const auto& sm : rm.scope_metrics())
      for (const auto& metric : sm.metrics()) {
        if (metric.has_exponential_histogram()) points += metric.exponential_histogram().data_points_size();
        if (metric.has_summary()) points += metric.summary().data_points_size();
      }
  return points;
}

telemetry::otlp::pb_metrics::ExportMetricsServiceResponse metrics_answer(
    const telemetry::otlp::pb_metrics::ExportMetricsServiceRequest& request) {
  telemetry::otlp::pb_metrics::ExportMetricsServiceResponse answer;
  // The partial success is set only when something was skipped, as its absence tells the sender
  // that all was taken. Five gauge points and three summary points give a rejected count of 3.
  if (const auto skipped = unstored_points(request); skipped > 0) {
    answer.mutable_partial_success()->set_rejected_data_points(skipped);
    answer.mutable_partial_success()->set_error_message(
        "exponential histograms and summaries are not stored by this collector");
  }
  return answer;
}

}  // namespace kelv::local_telemetry
