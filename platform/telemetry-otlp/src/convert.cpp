// Our records as OTLP protocol messages.
#include "telemetry/otlp.h"

namespace telemetry::otlp {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

namespace {

// Nanoseconds since the clock's epoch, as OTLP's unsigned time fields hold them: one second after
// it gives 1000000000. A time before the epoch would wrap to a huge value.
std::uint64_t nanos(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Picks the protocol's value case from the alternative held. OTLP has only a signed integer, so an
// unsigned value keeps its bits and changes its reading above the signed range:
// 18446744073709551615 goes out as -1.
void set_value(const FieldValue& v, common::AnyValue& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) out.set_bool_value(x);
        else if constexpr (std::is_same_v<T, std::int64_t>) out.set_int_value(x);
        else if constexpr (std::is_same_v<T, std::uint64_t>) out.set_int_value(static_cast<std::int64_t>(x));
        else if constexpr (std::is_same_v<T, double>) out.set_double_value(x);
        else out.set_string_value(x);
      },
      v);
}

// Appends without looking for the key, so a name given twice gives two attributes, in the order of
// the calls.
template <class Repeated>
void add_attribute(Repeated& attrs, std::string_view key, const FieldValue& v) {
  auto* kv = attrs.Add();
  kv->set_key(std::string(key));
  set_value(v, *kv->mutable_value());
}

// A text attribute straight from its characters, with no value made on the way.
template <class Repeated>
void add_text_attribute(Repeated& attrs, std::string_view key, std::string_view text) {
  auto* kv = attrs.Add();
  kv->set_key(std::string(key));
  kv->mutable_value()->set_string_value(std::string(text));
}

// Each level maps to the lowest number of its OTLP severity range; a level not listed goes out as
// unspecified, while its text is still sent beside it.
logs::SeverityNumber severity(Level level) {
  switch (level) {
    case Level::Trace: return logs::SEVERITY_NUMBER_TRACE;
    case Level::Debug: return logs::SEVERITY_NUMBER_DEBUG;
    case Level::Info: return logs::SEVERITY_NUMBER_INFO;
    case Level::Warn: return logs::SEVERITY_NUMBER_WARN;
    case Level::Error: return logs::SEVERITY_NUMBER_ERROR;
    default: return logs::SEVERITY_NUMBER_UNSPECIFIED;
  }
}

}  // namespace

logs::LogRecord to_proto(const Event& event, const SpanContext& span) {
  logs::LogRecord r;
  to_proto(event, span, r);
  return r;
}

// Attribute order is part of the contract: `target` first, then the event's fields as given. A
// receiver that takes LocalLogRecord must arrive at the same result, so a change here has to be
// matched there.
void to_proto(const Event& event, const SpanContext& span, logs::LogRecord& r) {
  auto t = nanos(event.time);
  r.set_time_unix_nano(t);
  // The event's own time, not the time of conversion, so a record built again for a retry is the
  // same.
  r.set_observed_time_unix_nano(t);
  r.set_severity_number(severity(event.level));
  r.set_severity_text(std::string(level_name(event.level)));
  r.mutable_body()->set_string_value(std::string(event.message));
  // One slot for `target` plus one per field; a skipped `message` field just leaves a slot unused.
  r.mutable_attributes()->Reserve(static_cast<int>(1 + event.fields.size()));
  add_text_attribute(*r.mutable_attributes(), "target", event.target);
  for (const auto& f : event.fields) {
    // A `message` field holding the event's text is the body, already sent as such. As an
    // attribute it would also give every captured output line a merge key of its own, so that
    // the lines of one request would never be merged into one stored record.
    if (f.name == "message") {
      // Only a string equal to the body is skipped; a number, or a different text, under the same
      // name stays an attribute.
      const auto* text = std::get_if<std::string>(&f.value);
      if (text && *text == event.message) continue;
    }
    add_attribute(*r.mutable_attributes(), f.name, f.value);
  }
  // Ids go out as raw bytes, not hex text; without a valid span both stay unset.
  if (span.valid()) {
    r.set_trace_id(reinterpret_cast<const char*>(span.trace_id.data()), span.trace_id.size());
    r.set_span_id(reinterpret_cast<const char*>(span.span_id.data()), span.span_id.size());
  }
}

trace::Span to_proto(const SpanRecord& s) {
  trace::Span out;
  out.set_trace_id(reinterpret_cast<const char*>(s.context.trace_id.data()), s.context.trace_id.size());
  out.set_span_id(reinterpret_cast<const char*>(s.context.span_id.data()), s.context.span_id.size());
  // An all-zero parent id means a root span, for which the protocol wants the field left empty.
  bool has_parent = false;
  for (auto b : s.parent_span_id) has_parent |= b != 0;
  if (has_parent) out.set_parent_span_id(reinterpret_cast<const char*>(s.parent_span_id.data()), s.parent_span_id.size());
  out.set_name(s.name);
  // The protocol keeps 0 for an unspecified kind, so ours move up by one: 0 becomes 1 (internal).
  // This holds only while our kinds stand in the protocol's order.
  out.set_kind(static_cast<trace::Span::SpanKind>(static_cast<int>(s.kind) + 1));
  out.set_start_time_unix_nano(nanos(s.start));
  out.set_end_time_unix_nano(nanos(s.end));
  // The 2 stands for `target` and `level`, added ahead of the span's own fields.
  out.mutable_attributes()->Reserve(static_cast<int>(2 + s.fields.size()));
  add_text_attribute(*out.mutable_attributes(), "target", s.target);
  add_text_attribute(*out.mutable_attributes(), "level", level_name(s.level));
  for (const auto& [k, v] : s.fields) add_attribute(*out.mutable_attributes(), k, v);
  // Without an error the status stays unset, and any status message is not sent.
  if (s.error) {
    out.mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
    out.mutable_status()->set_message(s.status_message);
  }
  return out;
}

// Counters become a monotonic sum; every other kind is sent as a histogram. Both are cumulative
// since `m.start`, so a reading that fails to go out is made up for by the next one.
void to_proto(const MetricData& m, metrics::Metric& out) {
  out.set_name(m.name);
  out.set_description(m.description);
  out.set_unit(m.unit);
  auto start = nanos(m.start), now = nanos(m.time);
  if (m.kind == MetricData::Kind::Counter) {
    auto* sum = out.mutable_sum();
    sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    sum->set_is_monotonic(true);
    for (const auto& p : m.points) {
      auto* dp = sum->add_data_points();
      dp->set_start_time_unix_nano(start);
      dp->set_time_unix_nano(now);
      dp->set_as_int(static_cast<std::int64_t>(p.value));
      for (const auto& [k, v] : p.attributes) add_attribute(*dp->mutable_attributes(), k, v);
    }
  } else {
    auto* h = out.mutable_histogram();
    h->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    for (const auto& p : m.points) {
      auto* dp = h->add_data_points();
      dp->set_start_time_unix_nano(start);
      dp->set_time_unix_nano(now);
      dp->set_count(p.histogram.count);
      dp->set_sum(p.histogram.sum);
      dp->set_min(p.histogram.min);
      dp->set_max(p.histogram.max);
      // OTLP pairs N bounds with N + 1 counts: bounds 10 and 20 go with three counts, the last for
      // values above 20. The bounds belong to the metric and are repeated in each point.
      for (auto c : p.histogram.bucket_counts) dp->add_bucket_counts(c);
      for (auto b : m.bounds) dp->add_explicit_bounds(b);
      for (const auto& [k, v] : p.attributes) add_attribute(*dp->mutable_attributes(), k, v);
    }
  }
}

std::string_view debug_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::InvalidEndpoint: return "InvalidEndpoint";
    case ErrorCode::Bind: return "Bind";
  }
  // Reached only by a value that is none of the enumerators.
  return "Unknown";
}

}  // namespace telemetry::otlp
