/*
 * Turns the application records into Json values, and a Json value into text. The to_json
 * overloads nest: an application's overload calls those for its env table, capabilities, triggers
 * and scaling, which in turn handle the single values. A choice between kinds, such as an env
 * value or a trigger, becomes an object whose one key is the kind's name. Unset optionals mostly
 * become null, but a few keys are left out instead.
 */
#include "kelv-file/json.h"

#include <cmath>
#include <cstdlib>

#include "text_forms.h"

namespace kelv::file {

namespace {

// A float as the JSON number of its shortest text, so an F32 of 0.1 is written 0.1 and not as
// the nearest double's digits.
Json float_json(float v) {
  // JSON has no form for NaN or the infinities, so they become null.
  if (!std::isfinite(v)) return nullptr;
  // Widening 0.1f directly would give 0.10000000149011612; going through the text "0.1" gives the
  // double that prints as 0.1.
  return std::strtod(detail::float_plain(v).c_str(), nullptr);
}

// Overload resolution picks this one for doubles, which need no detour through text.
Json float_json(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

Json optional_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}
Json optional_i64(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The result has one key: a value whose kind name is K becomes {"K": value}.
Json to_json(const ApplicationEnvValue& value) {
  Json inner = std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, float> || std::is_same_v<V, double>) {
          // The type of v picks the float or the double overload above.
          return float_json(v);
        } else if constexpr (std::is_same_v<V, char32_t>) {
          // char32_t is a type distinct from uint32_t, so without this branch it would reach the
          // last one and come out as a number. U+0041 gives "A".
          std::string s;
          detail::append_utf8(s, v);
          return s;
        } else if constexpr (std::is_same_v<V, std::int8_t> || std::is_same_v<V, std::int16_t> ||
                             std::is_same_v<V, std::int32_t> || std::is_same_v<V, std::int64_t>) {
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<V, std::uint8_t> || std::is_same_v<V, std::uint16_t> ||
                             std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t>) {
          // Signed and unsigned values are widened separately, so that 18446744073709551615 keeps
          // its value instead of turning negative.
          return static_cast<std::uint64_t>(v);
        } else {
          return v;
        }
      },
      value.value);
  Json out = Json::object();
  out[std::string(kind_name(value.kind()))] = std::move(inner);
  return out;
}

Json to_json(const ApplicationEnvTable& table) {
  // Starting from an object makes an empty table {} rather than null, which a default Json would
  // be.
  Json env = Json::object();
  for (const auto& [name, value] : table.env) env[name] = to_json(value);
  Json out = Json::object();
  out["env"] = std::move(env);
  return out;
}

Json to_json(const V1CorsTrigger& cors) {
  Json out = Json::object();
  out["allow_origin"] = cors.allow_origin;
  out["allow_headers"] = cors.allow_headers;
  return out;
}

Json to_json(const V1Trigger& trigger) {
  Json record = std::visit(
      [](const auto& r) -> Json {
        using R = std::decay_t<decltype(r)>;
        Json o = Json::object();
        if constexpr (std::is_same_v<R, GraphQl>) {
          o["path"] = r.path;
          o["schema"] = r.schema;
        } else if constexpr (std::is_same_v<R, Http>) {
          o["path"] = r.path;
          o["method"] = r.method;
          // The key is left out when there is no cors record, whereas an unset domain below is
          // written as null.
          if (r.cors) o["cors"] = to_json(*r.cors);
        } else if constexpr (std::is_same_v<R, LongRunning>) {
          o["domain"] = optional_text(r.domain);
        } else if constexpr (std::is_same_v<R, CronJob>) {
          o["schedule"] = r.schedule;
          o["timeout"] = r.timeout;
        } else {
          o["timeout"] = r.timeout;
          o["allow_parallel"] = r.allow_parallel;
        }
        return o;
      },
      trigger);
  Json out = Json::object();
  out[std::string(kind_name(kind_of(trigger)))] = std::move(record);
  return out;
}

// Adds one more level around the kind object: {"trigger": {"<kind>": {...}}}.
Json to_json(const Trigger& trigger) {
  Json out = Json::object();
  out["trigger"] = to_json(trigger.trigger);
  return out;
}

Json to_json(const std::vector<Trigger>& triggers) {
  Json out = Json::array();
  for (const auto& t : triggers) out.push_back(to_json(t));
  return out;
}

// The four keys are present even when unset, with null as their value.
Json to_json(const V1Scaling& s) {
  Json out = Json::object();
  out["max_parallel"] = optional_i64(s.max_parallel);
  out["max_memory"] = optional_text(s.max_memory);
  out["max_cpu"] = optional_i64(s.max_cpu);
  out["timeout"] = optional_text(s.timeout);
  return out;
}

Json to_json(const V1Capabilities& c) {
  Json out = Json::object();
  out["allowed_outgoing_urls"] = c.allowed_outgoing_urls;
  return out;
}

Json to_json(const std::optional<V1Capabilities>& c) {
  return c ? to_json(*c) : Json(nullptr);
}

Json to_json(const KelvApplication& a) {
  Json out = Json::object();
  // A constant, not taken from the record.
  out["file_version"] = "V1";
  out["correlation_id"] = a.correlation_id;
  out["name"] = a.name;
  out["application_version"] = a.application_version;
  out["application_env_table"] = to_json(a.application_env_table);
  out["capabilities"] = to_json(a.capabilities);
  out["triggers"] = to_json(a.triggers);
  out["scaling"] = a.scaling ? to_json(*a.scaling) : Json(nullptr);
  out["regions"] = a.regions;
  out["target_triple"] = a.target_triple ? Json(a.target_triple->to_string()) : Json(nullptr);
  Json code = Json::array();
  // Each byte becomes a Json element of its own, so the space is reserved once. get_ref throws
  // unless the value already holds an array, hence Json::array() first.
  code.get_ref<Json::array_t&>().reserve(a.compiled_application.size());
  // The code is written as numbers: the bytes 0x00 0x61 become [0,97].
  for (auto b : a.compiled_application) code.push_back(static_cast<std::uint64_t>(b));
  out["compiled_application"] = std::move(code);
  out["target_wasi_version"] = a.target_wasi_version.to_string();
  return out;
}

Json to_json(const KelvApplicationMetadata& m) {
  Json out = Json::object();
  out["name"] = m.name;
  out["hash"] = m.hash;
  out["max_parallel"] = m.max_parallel;
  out["max_memory"] = m.max_memory;
  out["max_cpu"] = m.max_cpu;
  out["timeout"] = m.timeout;
  out["envs"] = to_json(m.envs);
  out["capabilities"] = to_json(m.capabilities);
  out["regions"] = m.regions;
  out["triggers"] = to_json(m.triggers);
  out["version"] = m.version;
  out["wasmtype"] = m.wasmtype == Wasmtype::Core ? "Core" : "Component";
  // Left out when unset, unlike the same key of KelvApplication, which is then null.
  if (m.target_triple) out["target_triple"] = m.target_triple->to_string();
  out["pipeline_id"] = m.pipeline_id;
  out["target_wasi_version"] = m.target_wasi_version.to_string();
  return out;
}

Json to_json(const KelvNonCompiledApplicationData& d) {
  Json out = Json::object();
  out["appplication_metadata"] = to_json(d.appplication_metadata);
  out["application"] = to_json(d.application);
  return out;
}

Json to_json(const std::vector<KelvNonCompiledApplicationData>& list) {
  Json out = Json::array();
  for (const auto& d : list) out.push_back(to_json(d));
  return out;
}

// Writes compact text on one line, with non-ASCII characters kept as UTF-8. With the replace
// handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
std::string to_json_text(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelv::file
