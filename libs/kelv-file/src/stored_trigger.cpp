#include "kelv-file/stored_trigger.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <span>

namespace kelv::file {
namespace {

using J = nlohmann::json;
using Ok = std::expected<void, StoredReadError>;

StoredReadError err(KelvFileErrorCode kind, std::string message) {
  return StoredReadError{kind, std::move(message)};
}

std::string found(const J& j) {
  switch (j.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    case J::value_t::string:
      return fmt::format("string {}", j.dump());
    case J::value_t::array:
      return "sequence";
    case J::value_t::object:
      return "map";
    case J::value_t::number_float:
      return fmt::format("floating point `{}`", j.dump());
    default:
      return fmt::format("integer `{}`", j.dump());
  }
}

std::unexpected<StoredReadError> invalid_type(const J& j, std::string_view expected) {
  return std::unexpected(
      err(KelvFileErrorCode::InvalidType, fmt::format("invalid type: {}, expected {}", found(j), expected)));
}

Ok text(const J& j, std::string& out) {
  if (!j.is_string()) return invalid_type(j, "a string");
  out = j.get<std::string>();
  return {};
}

Ok integer(const J& j, std::int64_t& out) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(
          err(KelvFileErrorCode::InvalidValue, fmt::format("invalid value: integer `{}`, expected i64", v)));
    }
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
    return {};
  }
  return invalid_type(j, "i64");
}

Ok boolean(const J& j, bool& out) {
  if (!j.is_boolean()) return invalid_type(j, "a boolean");
  out = j.get<bool>();
  return {};
}

Ok text_list(const J& j, std::vector<std::string>& out) {
  if (!j.is_array()) return invalid_type(j, "a sequence");
  out.clear();
  for (const auto& e : j) {
    if (auto r = text(e, out.emplace_back()); !r) return r;
  }
  return {};
}

struct Field {
  std::string_view key;
  bool required;
  std::function<Ok(const J&)> read;  // not called for null/absent optional values
};

// Reads the fields of an object (other keys skipped) or of the positional rest of an array.
Ok read_fields(const J& j, std::span<const Field> fields, std::size_t first, std::string_view length_text) {
  if (j.is_object()) {
    for (const auto& f : fields) {
      auto it = j.find(std::string(f.key));
      if (it == j.end() || (!f.required && it->is_null())) {
        if (f.required)
          return std::unexpected(err(KelvFileErrorCode::MissingField, fmt::format("missing field `{}`", f.key)));
        continue;
      }
      if (auto r = f.read(*it); !r) return r;
    }
    return {};
  }
  std::size_t count = j.size() - first;
  if (count != fields.size()) {
    return std::unexpected(
        err(KelvFileErrorCode::InvalidLength, fmt::format("invalid length {}, expected {}", count, length_text)));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const J& v = j[first + i];
    if (!fields[i].required && v.is_null()) continue;
    if (auto r = fields[i].read(v); !r) return r;
  }
  return {};
}

Ok cors(const J& j, file::V1CorsTrigger& out) {
  if (!j.is_object() && !j.is_array()) return invalid_type(j, "struct CorsTrigger");
  const Field fields[] = {{"allow_origin", true, [&](const J& v) { return text_list(v, out.allow_origin); }},
                          {"allow_headers", true, [&](const J& v) { return text_list(v, out.allow_headers); }}};
  return read_fields(j, fields, 0, "struct CorsTrigger with 2 elements");
}

std::expected<StoredTrigger, StoredReadError> read_one(const J& j) {
  std::string ty;
  std::size_t first = 0;
  if (j.is_object()) {
    auto it = j.find("ty");
    if (it == j.end()) return std::unexpected(err(KelvFileErrorCode::MissingField, "missing field `ty`"));
    if (!it->is_string()) return invalid_type(*it, "variant identifier");
    ty = it->get<std::string>();
  } else if (j.is_array()) {
    if (j.empty()) return std::unexpected(err(KelvFileErrorCode::MissingField, "missing field `ty`"));
    if (!j[0].is_string()) return invalid_type(j[0], "variant identifier");
    ty = j[0].get<std::string>();
    first = 1;
  } else {
    return invalid_type(j, "internally tagged enum Trigger");
  }
  if (ty == "Http") {
    StoredHttp h;
    const Field f[] = {{"path", true, [&](const J& v) { return text(v, h.path); }},
                       {"domain", true, [&](const J& v) { return text(v, h.domain); }},
                       {"method", true, [&](const J& v) { return text(v, h.method); }},
                       {"cors", false, [&](const J& v) { return cors(v, h.cors.emplace()); }}};
    if (auto r = read_fields(j, f, first, "struct variant Trigger::Http with 4 elements"); !r)
      return std::unexpected(r.error());
    return h;
  }
  if (ty == "Cronjob") {
    StoredCronjob c;
    const Field f[] = {{"schedule", true, [&](const J& v) { return text(v, c.schedule); }},
                       {"timeout", true, [&](const J& v) { return integer(v, c.timeout); }}};
    if (auto r = read_fields(j, f, first, "struct variant Trigger::Cronjob with 2 elements"); !r)
      return std::unexpected(r.error());
    return c;
  }
  if (ty == "LongRunning") {
    StoredLongRunning l;
    const Field f[] = {{"domain", false, [&](const J& v) { return text(v, l.domain.emplace()); }}};
    if (auto r = read_fields(j, f, first, "struct variant Trigger::LongRunning with 1 element"); !r)
      return std::unexpected(r.error());
    return l;
  }
  if (ty == "Job") {
    StoredJob jb;
    const Field f[] = {{"timeout", true, [&](const J& v) { return integer(v, jb.timeout); }},
                       {"allow_parallel", true, [&](const J& v) { return boolean(v, jb.allow_parallel); }}};
    if (auto r = read_fields(j, f, first, "struct variant Trigger::Job with 2 elements"); !r)
      return std::unexpected(r.error());
    return jb;
  }
  return std::unexpected(
      err(KelvFileErrorCode::UnknownVariant,
          fmt::format("unknown variant `{}`, expected one of `Http`, `Cronjob`, `LongRunning`, `Job`", ty)));
}

}  // namespace

std::expected<std::vector<StoredTrigger>, StoredReadError> read_stored_triggers(const nlohmann::json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<StoredTrigger> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    auto t = read_one(e);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

nlohmann::ordered_json stored_trigger_to_json(const StoredTrigger& trigger) {
  using O = nlohmann::ordered_json;
  return std::visit(
      [](const auto& t) -> O {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, StoredHttp>) {
          O o{{"ty", "Http"}, {"path", t.path}, {"domain", t.domain}, {"method", t.method}};
          if (t.cors) o["cors"] = O{{"allow_origin", t.cors->allow_origin}, {"allow_headers", t.cors->allow_headers}};
          return o;
        } else if constexpr (std::is_same_v<T, StoredCronjob>) {
          return O{{"ty", "Cronjob"}, {"schedule", t.schedule}, {"timeout", t.timeout}};
        } else if constexpr (std::is_same_v<T, StoredLongRunning>) {
          O o{{"ty", "LongRunning"}};
          if (t.domain) o["domain"] = *t.domain;
          return o;
        } else {
          return O{{"ty", "Job"}, {"timeout", t.timeout}, {"allow_parallel", t.allow_parallel}};
        }
      },
      trigger);
}

}  // namespace kelv::file
