// Reading specification texts into generic JSON values, with the limits that keep hostile input
// from crashing or stalling the reader: the schema validator matches patterns with a recursive
// regular-expression engine, and every later stage walks the value recursively, so size, depth,
// member-name length and YAML alias expansion are refused before anything else looks at a text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "openapi-parser/error.h"

namespace kelv::openapi::input {

inline constexpr std::size_t kMaxTextBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxMemberNameBytes = 4096;
inline constexpr std::size_t kMaxOpenApiValueBytes = 64;
inline constexpr std::size_t kMaxYamlValues = 1'000'000;

// A limit that a text breaks: where (a JSON Pointer, shortened for display; empty for the whole
// text) and what.
struct LimitViolation {
  std::string location;
  std::string what;
};

// The outcome of reading a JSON text: the value, the reader's syntax error, or a broken limit.
// A limit broken before a syntax error is reported as the limit; a syntax error first ends the
// reading there, and no later limit is looked for.
using JsonReadResult = std::variant<nlohmann::json, JsonError, LimitViolation>;

// Reads one JSON value (a non-blank character after it is an error). Objects keep their members
// in ascending byte order of the names; duplicate names are a limit violation rather than a silent
// overwrite, so that what is validated is exactly what was written.
JsonReadResult read_json(std::string_view text);

// A JSON reader failure from nlohmann's exception text: the message without its
// "[json.exception...] parse error at line L, column C: " prefix, with L and C as the position.
JsonError json_error_from_exception(const std::exception& error);

// The JSON Pointer of a location as shown in messages: long member names are cut, so that a
// refused 1 MiB name does not fill the terminal.
std::string shorten_for_display(std::string_view pointer);

// The YAML reader: one generic value from the first document of a YAML text, with YAML 1.2
// core-schema scalars and mapping keys taken as text. Failures: the YAML reader's text
// (FacilityError) or a broken limit (depth, alias expansion past kMaxYamlValues, duplicate keys).
using YamlReadResult = std::variant<nlohmann::json, FacilityError, LimitViolation>;
YamlReadResult read_yaml(std::string_view text);

// The compact JSON text of a value (no insignificant blanks, members in ascending byte order).
std::expected<std::string, JsonError> write_json(const nlohmann::json& value);

}  // namespace kelv::openapi::input
