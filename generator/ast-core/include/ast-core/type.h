// The value side of the syntax model: type expressions (`Type`, `List`, `Tuple`), fields and the
// data that travels with them (`Docs`, `FieldMetadata`, `DefaultValue`, `ValidationRule`,
// `AdditionalProperties`, `AnySchema`).
//
// These records refer to each other recursively (a list's rule owns its element type; an object
// rule owns schemas that own fields that own rules), so they live in one header, each nested value
// held by a `Box` or by a standard container. Every record is a plain value: copying it copies the
// whole tree beneath it, and nothing is shared. Named types are never embedded; `Type::TypeId`
// names a key of the registry (ast.h). No record here is compared, ordered or hashed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ast-core/box.h"

namespace kelv::ast {

struct Type;
struct Field;
struct AnySchema;
struct ValidationRule;
struct DefaultValue;

// ----- default values -------------------------------------------------------------------------

enum class DefaultValueKind : std::uint8_t {
  Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, String, List, Object, Enum, None
};

// A literal default. No reader of this system builds one; it travels with the tree.
struct DefaultValue {
  struct Enum { std::string value; };
  struct None {};
  using ObjectEntry = std::pair<std::string, std::optional<Box<DefaultValue>>>;
  using Value = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                             std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float,
                             double, std::string, std::vector<DefaultValue>,
                             std::vector<ObjectEntry>, Enum, None>;
  Value value;

  DefaultValueKind kind() const noexcept { return static_cast<DefaultValueKind>(value.index()); }
};

// ----- type expressions -----------------------------------------------------------------------

enum class TypeKind : std::uint8_t {
  Bool, S8, S16, S32, S64, U8, U16, U32, U64, F32, F64, String,
  TypeId, List, Tuple, Option, Result, Future, Stream
};

// The payload of `Type::List`: the element type and the constraints of the list.
struct List {
  Box<Type> ty;
  std::optional<Box<ValidationRule>> validation_rule;
};

// The payload of `Type::Tuple`: one type per position (possibly none) and a default that only
// travels with it.
struct Tuple {
  std::vector<Type> types;
  std::optional<Box<DefaultValue>> default_value;
};

struct Type {
  struct Bool {};
  struct S8 {};
  struct S16 {};
  struct S32 {};
  struct S64 {};
  struct U8 {};
  struct U16 {};
  struct U32 {};
  struct U64 {};
  struct F32 {};
  struct F64 {};
  struct String {};
  // A reference to a registered type by its exact (case-sensitive) key.
  struct TypeId { std::string name; };
  struct Option { Box<Type> ty; };
  // Success side first, error side second; each may be absent in the model.
  struct Result {
    std::optional<Box<Type>> ok;
    std::optional<Box<Type>> err;
  };
  // Declared only: nothing builds or translates these two.
  struct Future { std::optional<Box<Type>> ty; };
  struct Stream {
    std::optional<Box<Type>> first;
    std::optional<Box<Type>> second;
  };

  // The alternatives stand in the order of `TypeKind`.
  using Value = std::variant<Bool, S8, S16, S32, S64, U8, U16, U32, U64, F32, F64, String, TypeId,
                             ast::List, ast::Tuple, Option, Result, Future, Stream>;
  Value value;

  TypeKind kind() const noexcept { return static_cast<TypeKind>(value.index()); }
  template <class K>
  const K* as() const noexcept { return std::get_if<K>(&value); }

  // Defined below, once the rules are complete: a `Type` made here would destroy a list's rule
  // box while `ValidationRule` is still only declared.
  static Type type_id(std::string name);
  static Type option(Type inner);
  static Type list(Type element);
  static Type list(Type element, ValidationRule rule);
  static Type tuple(std::vector<Type> types);
  static Type result(std::optional<Type> ok, std::optional<Type> err);
};

// ----- validation rules -----------------------------------------------------------------------

// One shape for every number kind; all bounds are of the kind's value type.
template <class T>
struct NumberValidationRules {
  std::optional<T> multiple_of;
  bool exclusive_minimum = false;
  bool exclusive_maximum = false;
  std::optional<T> minimum;
  std::optional<T> maximum;
  std::optional<std::vector<T>> enumeration;  // absent: no restriction
};

struct StringValidationRules {
  std::optional<std::string> pattern;  // kept as written; never compiled here
  std::vector<std::optional<std::string>> enumeration;  // empty: no restriction; null entries kept
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
};

struct ListValidationRules {
  std::optional<Box<Type>> items;
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  bool unique_items = false;
};

// What members beyond the declared ones may hold: any (or none) at all, or those of a schema.
struct AdditionalProperties {
  struct Any { bool allowed = false; };
  struct Schema { Box<AnySchema> schema; };
  std::variant<Any, Schema> value;
};

struct ObjectValidationRules {
  std::vector<std::string> required;
  std::optional<std::vector<AdditionalProperties>> additional_properties;
  std::optional<std::uint64_t> min_properties;
  std::optional<std::uint64_t> max_properties;
};

enum class ValidationRuleKind : std::uint8_t {
  S8, S16, S32, S64, U8, U16, U32, U64, F32, F64, String, List, Object
};

struct ValidationRule {
  // The alternatives stand in the order of `ValidationRuleKind`.
  using Value = std::variant<NumberValidationRules<std::int8_t>, NumberValidationRules<std::int16_t>,
                             NumberValidationRules<std::int32_t>, NumberValidationRules<std::int64_t>,
                             NumberValidationRules<std::uint8_t>, NumberValidationRules<std::uint16_t>,
                             NumberValidationRules<std::uint32_t>, NumberValidationRules<std::uint64_t>,
                             NumberValidationRules<float>, NumberValidationRules<double>,
                             StringValidationRules, ListValidationRules, ObjectValidationRules>;
  Value value;

  ValidationRuleKind kind() const noexcept { return static_cast<ValidationRuleKind>(value.index()); }
};

// ----- fields ---------------------------------------------------------------------------------

// Always present on a field; `contents` is absent when there is no documentation.
struct Docs {
  std::optional<std::string> contents;
};

// Where an operation parameter travels in an HTTP request.
enum class FieldLocation : std::uint8_t { HEADER, COOKIE, PATH, QUERY, BODY };

// The language an annotation is meant for. Distinct from the driver's `Language`, which has an
// `Unsupported` value in front.
enum class AnnotationLanguage : std::uint8_t { TypeScript, Rust, CSharp };

struct Annotation {
  AnnotationLanguage language = AnnotationLanguage::TypeScript;
  std::string value;
};

struct FieldMetadata {
  std::optional<std::vector<Annotation>> annotations;
  std::optional<FieldLocation> location;
};

// A member of a record, or a parameter or result of an operation. `name` stays as the API
// description writes it; generators derive identifiers from it through `sanitize`.
struct Field {
  Docs docs;
  std::string name;
  Type ty;
  std::optional<DefaultValue> default_value;
  std::optional<ValidationRule> validation_rule;
  std::optional<FieldMetadata> metadata;
};

// A schema of the API description carried as data (an object rule's further members).
struct AnySchema {
  std::optional<std::string> typ;
  std::optional<std::string> pattern;
  std::optional<double> multiple_of;
  std::optional<bool> exclusive_minimum;
  std::optional<bool> exclusive_maximum;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::map<std::string, Field> properties;  // ordered by key, byte-wise
  std::vector<std::string> required;
  std::optional<std::vector<AdditionalProperties>> additional_properties;
  std::optional<std::uint64_t> min_properties;
  std::optional<std::uint64_t> max_properties;
  std::optional<std::vector<Field>> items;
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  std::optional<bool> unique_items;
  std::vector<nlohmann::json> enumeration;
  std::optional<std::string> format;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::vector<Field> one_of;
  std::vector<Field> all_of;
  std::vector<Field> any_of;
  std::optional<Box<Field>> not_;
};

inline Type Type::type_id(std::string name) { return Type{TypeId{std::move(name)}}; }

inline Type Type::option(Type inner) { return Type{Option{Box<Type>(std::move(inner))}}; }

inline Type Type::tuple(std::vector<Type> types) { return Type{ast::Tuple{std::move(types), std::nullopt}}; }

inline Type Type::list(Type element) { return Type{ast::List{Box<Type>(std::move(element)), std::nullopt}}; }

inline Type Type::list(Type element, ValidationRule rule) {
  return Type{ast::List{Box<Type>(std::move(element)), Box<ValidationRule>(std::move(rule))}};
}

inline Type Type::result(std::optional<Type> ok, std::optional<Type> err) {
  Result r;
  if (ok) r.ok.emplace(std::move(*ok));
  if (err) r.err.emplace(std::move(*err));
  return Type{std::move(r)};
}

}  // namespace kelv::ast
