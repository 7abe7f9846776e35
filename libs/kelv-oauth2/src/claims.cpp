/*
 * Turns a JSON payload into Claims by way of field tables, and Claims back into JSON. read_claims
 * parses the text, then passes the document to read_record with a table whose readers write
 * straight into the result; nested records repeat this with tables of their own. A reader returns
 * a failure text or nothing, and the first failure travels up unchanged until read_claims wraps it
 * as InvalidClaims. Because the result fills up while reading goes on, it is handed out only after
 * the whole document has been read without a failure.
 */
#include "kelv-oauth2/claims.h"

#include <fmt/format.h>

#include <functional>
#include <set>
#include <span>

#include "json_limits.h"

namespace kelv::oauth2 {
namespace {

using J = nlohmann::json;
using Fail = std::optional<std::string>;  // a failure text, or none

// Table order matters: read_record finds object keys by name but array elements by position, so
// moving an entry changes what the array form means. The readers hold references to the record
// being filled, so a table must not outlive the call that built it.
struct Field {
  std::string_view name;
  bool required;
  std::function<Fail(const J&)> read;  // only called for present, non-null values of optional fields
};

// The parser stores integers as signed or unsigned, and the default case gives both the same word.
std::string_view kind_name(const J& j) {
  switch (j.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return "boolean";
    case J::value_t::string:
      return "string";
    case J::value_t::array:
      return "sequence";
    case J::value_t::object:
      return "map";
    case J::value_t::number_float:
      return "floating point";
    default:
      return "integer";
  }
}

Fail invalid_type(const J& j, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_name(j), expected);
}

// Objects are matched by key, arrays by position, and any other type is refused with `record` in
// the text. For a Host, ["a", 443] gives domain "a" and port 443, while ["a"] fails with "invalid
// length 1, expected struct Host with 2 elements".
Fail read_record(const J& j, std::string_view record, std::span<const Field> fields) {
  if (j.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : j.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        seen[i] = true;
        // A null optional field stays empty, as if its key were absent. A null required field goes
        // on to its reader, which refuses it as a wrong type.
        if (!fields[i].required && value.is_null()) break;
        if (auto f = fields[i].read(value)) return f;
      }
    }
    // This runs after the values are read, so a bad value is reported ahead of a missing field.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].name);
    }
    return std::nullopt;
  }
  if (j.is_array()) {
    // Optional fields keep their place in the array form: a missing one must be written as null,
    // since a shorter array would shift the later fields.
    if (j.size() != fields.size()) {
      return fmt::format("invalid length {}, expected {} with {} elements", j.size(), record, fields.size());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].required && j[i].is_null()) continue;
      if (auto f = fields[i].read(j[i])) return f;
    }
    return std::nullopt;
  }
  return invalid_type(j, record);
}

Fail read_string(const J& j, std::string& out) {
  if (!j.is_string()) return invalid_type(j, "a string");
  out = j.get<std::string>();
  return std::nullopt;
}

Fail read_strings(const J& j, std::vector<std::string>& out) {
  if (!j.is_array()) return invalid_type(j, "a sequence");
  out.clear();
  for (const auto& e : j) {
    std::string s;
    if (auto f = read_string(e, s)) return f;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

// The parser marks only integers without a minus sign as unsigned. Thus -1 is refused as
// "integer", and 1.0, 1e3 or a number beyond 64 bits as "floating point".
Fail read_u64(const J& j, std::uint64_t& out) {
  if (!j.is_number_unsigned()) return invalid_type(j, "u64");
  out = j.get<std::uint64_t>();
  return std::nullopt;
}

Fail read_u16(const J& j, std::uint16_t& out) {
  if (!j.is_number_unsigned()) return invalid_type(j, "u16");
  auto v = j.get<std::uint64_t>();
  // Checked at full width before narrowing, as the cast would wrap: 65536 would become port 0.
  if (v > 65535) return fmt::format("invalid value: integer `{}`, expected u16", v);
  out = static_cast<std::uint16_t>(v);
  return std::nullopt;
}

Fail read_uuid(const J& j, Uuid& out) {
  if (!j.is_string()) return invalid_type(j, "a UUID string");
  auto u = Uuid::parse(j.get_ref<const std::string&>());
  if (!u) return "UUID parsing failed: " + u.error().display();
  out = *u;
  return std::nullopt;
}

Fail read_host(const J& j, Host& out) {
  const Field fields[] = {
      {"domain", true, [&](const J& v) { return read_string(v, out.domain); }},
      {"port", true, [&](const J& v) { return read_u16(v, out.port); }},
  };
  return read_record(j, "struct Host", fields);
}

Fail read_project(const J& j, Project& out) {
  // emplace makes the host present before its fields are read. A failure there leaves a
  // half-filled host behind, which does no harm because the failure makes read_claims drop the
  // whole result.
  const Field fields[] = {
      {"host", false, [&](const J& v) { return read_host(v, out.host.emplace()); }},
      {"project_id", true, [&](const J& v) { return read_string(v, out.project_id); }},
      {"name", true, [&](const J& v) { return read_string(v, out.name); }},
      {"regions", true, [&](const J& v) { return read_strings(v, out.regions); }},
  };
  return read_record(j, "struct Project", fields);
}

Fail read_organization(const J& j, Organization& out) {
  const Field fields[] = {
      {"host", true, [&](const J& v) { return read_host(v, out.host); }},
      {"organization_id", true, [&](const J& v) { return read_string(v, out.organization_id); }},
      {"name", true, [&](const J& v) { return read_string(v, out.name); }},
      {"projects", true,
       [&](const J& v) -> Fail {
         if (!v.is_array()) return invalid_type(v, "a sequence");
         out.projects.clear();
         for (const auto& e : v) {
           // A fresh value for each element keeps a project without a host from inheriting the
           // host of the one before.
           Project p;
           if (auto f = read_project(e, p)) return f;
           out.projects.push_back(std::move(p));
         }
         return std::nullopt;
       }},
      {"claims", true, [&](const J& v) { return read_strings(v, out.claims); }},
  };
  return read_record(j, "struct Organization", fields);
}

}  // namespace

// decode compares these texts exactly with the aud claim, so changing one makes it refuse tokens
// that carry the former text. A value outside the enumeration gives an empty text.
std::string_view token_kind_text(TokenKind kind) noexcept {
  switch (kind) {
    case TokenKind::Deployment:
      return "deployment";
    case TokenKind::Access:
      return "access";
    case TokenKind::Refresh:
      return "refresh";
  }
  return "";
}

std::expected<Claims, OAuth2Error> read_claims(std::string_view payload_json) {
  auto invalid = [](std::string text) {
    return std::unexpected(OAuth2Error(OAuth2ErrorCode::InvalidClaims, std::move(text)));
  };
  auto doc = parse_strict_json(payload_json, kMaxClaimsDepth);
  if (!doc) return invalid(std::move(doc.error()));
  Claims out;
  const Field fields[] = {
      {"aud", true, [&](const J& v) { return read_string(v, out.aud); }},
      {"exp", true, [&](const J& v) { return read_u64(v, out.exp); }},
      {"iat", true, [&](const J& v) { return read_u64(v, out.iat); }},
      {"sub", true, [&](const J& v) { return read_uuid(v, out.sub); }},
      {"session_id", false, [&](const J& v) { return read_uuid(v, out.session_id.emplace()); }},
      {"api_key_id", false, [&](const J& v) { return read_uuid(v, out.api_key_id.emplace()); }},
      {"organizations", true,
       [&](const J& v) -> Fail {
         if (!v.is_array()) return invalid_type(v, "a sequence");
         out.organizations.clear();
         for (const auto& e : v) {
           Organization o;
           if (auto f = read_organization(e, o)) return f;
           out.organizations.push_back(std::move(o));
         }
         return std::nullopt;
       }},
  };
  // The readers have been writing into `out` all along; on failure it is discarded and only the
  // text leaves.
  if (auto f = read_record(*doc, "struct Claims", fields)) return invalid(std::move(*f));
  return out;
}

// ordered_json keeps insertion order, so the keys come out in the order written here, the same as
// in the reading tables. Absent optional values are written as null, which read_record takes as
// absent, so read_claims can read the result back.
nlohmann::ordered_json claims_to_json(const Claims& c) {
  using O = nlohmann::ordered_json;
  auto host = [](const Host& h) { return O{{"domain", h.domain}, {"port", h.port}}; };
  O orgs = O::array();
  for (const auto& o : c.organizations) {
    O projects = O::array();
    for (const auto& p : o.projects) {
      projects.push_back(O{{"host", p.host ? host(*p.host) : O(nullptr)},
                           {"project_id", p.project_id},
                           {"name", p.name},
                           {"regions", p.regions}});
    }
    orgs.push_back(O{{"host", host(o.host)},
                     {"organization_id", o.organization_id},
                     {"name", o.name},
                     {"projects", projects},
                     {"claims", o.claims}});
  }
  return O{{"aud", c.aud},
           {"exp", c.exp},
           {"iat", c.iat},
           {"sub", c.sub.to_string()},
           {"session_id", c.session_id ? O(c.session_id->to_string()) : O(nullptr)},
           {"api_key_id", c.api_key_id ? O(c.api_key_id->to_string()) : O(nullptr)},
           {"organizations", orgs}};
}

}  // namespace kelv::oauth2
