// The typed view of an OpenAPI 3.0 document that the conversions read: schemas decoded from the
// generic value (members of the wrong type are decoding errors with a location), references, and
// the position of a location in the text for error messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ast-core/box.h"

namespace kelv::openapi::document {

// Document order is kept for JSON specifications; YAML ones and separate files arrive sorted.
using Value = nlohmann::ordered_json;

struct Reference {
  std::string ref;
};

struct Schema;
using SchemaOrRef = std::variant<Reference, ast::Box<Schema>>;

enum class SchemaKind { Type, OneOf, AllOf, AnyOf, Not, Any };
enum class JsonType { String, Number, Integer, Boolean, Object, Array };

std::string_view kind_text(SchemaKind kind) noexcept;  // "OneOf", ... "Any"; "Type" for Type

// A schema as the conversions read it. A schema names a kind by its deciding member: `oneOf`,
// `allOf`, `anyOf` or `not` (in that order) win over `type`; without any of them a `type` naming
// one of the six JSON types gives `Type`, and everything else is `Any`.
struct Schema {
  SchemaKind kind = SchemaKind::Any;
  JsonType type = JsonType::String;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> format;
  std::optional<std::string> pattern;
  // Numbers as written: integers for an integer schema, any number for a number schema.
  std::optional<Value> multiple_of;
  std::optional<Value> minimum;
  std::optional<Value> maximum;
  bool exclusive_minimum = false;
  bool exclusive_maximum = false;
  // Strings or nulls for a string schema, numbers or nulls for number and integer schemas.
  std::vector<Value> enumeration;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  bool unique_items = false;
  std::optional<std::uint64_t> min_properties;
  std::optional<std::uint64_t> max_properties;
  std::vector<std::pair<std::string, SchemaOrRef>> properties;
  std::vector<std::string> required;
  std::optional<SchemaOrRef> items;
};

// A value that does not decode: what was expected, and where (JSON Pointer).
struct DecodeError {
  std::string message;
  std::string pointer;
};

std::expected<SchemaOrRef, DecodeError> decode_schema_or_ref(const Value& value, const std::string& pointer);
std::expected<Schema, DecodeError> decode_schema(const Value& value, const std::string& pointer);

// Decodes every schema the reader will meet in the main document (components, parameters,
// request bodies, responses and their headers), so that a document that cannot be read fails
// before anything is built from it.
std::optional<DecodeError> check_document(const Value& document);

// The 1-based line and column where the value at `pointer` starts in a JSON text; (0, 0) when it
// cannot be found.
std::pair<std::size_t, std::size_t> locate(std::string_view text, std::string_view pointer);

// Member access that tolerates other shapes: null when `value` is no object or lacks the member.
const Value* member(const Value* value, std::string_view name);
std::optional<std::string> string_member(const Value* value, std::string_view name);
std::string pointer_append(std::string pointer, std::string_view step);
// An RFC 6901 lookup; a non-empty pointer that does not begin with "/" finds nothing.
const Value* lookup(const Value& document, std::string_view pointer);

}  // namespace kelv::openapi::document
