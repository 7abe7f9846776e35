/*
 * Converts decoded schemas into AST types and their validation rules. Components and body objects
 * become named definitions, while schemas inside fields and lists become plain types, for which an
 * inline object is an error. Lists and properties lead back into parse_schema_type for inline
 * schemas and into resolve_reference for references, so the conversion is recursive; guards on the
 * resolver bound the depth of nested lists and keep the pointer used to place errors. Each guard
 * must therefore be alive while the part it describes is converted.
 */
#include <cstdint>
#include <limits>


#include "conversion.h"
#include "support/unicode.h"

namespace kelv::openapi {

namespace {

using document::JsonType;
using document::Schema;
using document::SchemaKind;
using document::SchemaOrRef;

// There is no general definition, so using a number type without a specialization below fails to
// build instead of converting in some unintended way.
template <class T>
std::optional<T> number_as(const std::optional<document::Value>& v);

template <>
std::optional<std::int64_t> number_as(const std::optional<document::Value>& v) {
  if (!v) return std::nullopt;
  return v->get<std::int64_t>();
}
// A limit of 3000000000 becomes 3000000000 - 4294967296 = -1294967296. Enumeration values are
// treated differently: number_rules leaves out those beyond the range.
template <>
std::optional<std::int32_t> number_as(const std::optional<document::Value>& v) {
  if (!v) return std::nullopt;
  // Only the low 32 bits are kept: a value beyond the range wraps around rather than clamps.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->get<std::int64_t>())));
}
template <>
std::optional<double> number_as(const std::optional<document::Value>& v) {
  if (!v) return std::nullopt;
  return v->get<double>();
}
template <>
std::optional<float> number_as(const std::optional<document::Value>& v) {
  if (!v) return std::nullopt;
  return static_cast<float>(v->get<double>());
}

template <class T>
ast::NumberValidationRules<T> number_rules(const Schema& s) {
  ast::NumberValidationRules<T> rules;
  rules.multiple_of = number_as<T>(s.multiple_of);
  rules.minimum = number_as<T>(s.minimum);
  rules.maximum = number_as<T>(s.maximum);
  rules.exclusive_minimum = s.exclusive_minimum;
  rules.exclusive_maximum = s.exclusive_maximum;
  std::vector<T> values;
  for (const auto& entry : s.enumeration) {
    // A null entry has no number form and is dropped, whereas scalar keeps it for strings.
    if (entry.is_null()) continue;
    if constexpr (std::is_same_v<T, std::int32_t>) {
      const std::int64_t v = entry.get<std::int64_t>();
      // Wrapping would let a wrong value in: 4294967297 would turn into 1 and be accepted as a
      // listed value.
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) continue;
      values.push_back(static_cast<std::int32_t>(v));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      values.push_back(entry.get<std::int64_t>());
    } else {
      values.push_back(static_cast<T>(entry.get<double>()));
    }
  }
  // The rule stays unset when no value is left, so a set enumeration has at least one entry.
  if (!values.empty()) rules.enumeration = std::move(values);
  return rules;
}

// Step A: the scalar JSON types with their formats.
Result<Converted> scalar(const Schema& s) {
  // Without a format the 64-bit type is chosen, and an unknown number format is an error rather
  // than a fallback. A string's format is not looked at. The errors carry no place, as no resolver
  // is at hand; the callers add it.
  switch (s.type) {
    case JsonType::String: {
      ast::StringValidationRules rules;
      rules.pattern = s.pattern;
      for (const auto& entry : s.enumeration) {
        // A null entry is kept as an empty optional, so null remains one of the listed values.
        rules.enumeration.push_back(entry.is_null() ? std::nullopt : std::optional<std::string>(entry.get<std::string>()));
      }
      rules.min_length = s.min_length;
      rules.max_length = s.max_length;
      return Converted{ast::Type{ast::Type::String{}}, ast::ValidationRule{std::move(rules)}};
    }
    case JsonType::Integer:
      if (s.format && *s.format == "int32")
        return Converted{ast::Type{ast::Type::S32{}}, ast::ValidationRule{number_rules<std::int32_t>(s)}};
      if (!s.format || *s.format == "int64")
        return Converted{ast::Type{ast::Type::S64{}}, ast::ValidationRule{number_rules<std::int64_t>(s)}};
      return std::unexpected(OpenApiParserError::unsupported_number_format("integer", *s.format));
    case JsonType::Number:
      if (s.format && *s.format == "float")
        return Converted{ast::Type{ast::Type::F32{}}, ast::ValidationRule{number_rules<float>(s)}};
      if (!s.format || *s.format == "double")
        return Converted{ast::Type{ast::Type::F64{}}, ast::ValidationRule{number_rules<double>(s)}};
      return std::unexpected(OpenApiParserError::unsupported_number_format("number", *s.format));
    case JsonType::Boolean:
      return Converted{ast::Type{ast::Type::Bool{}}, std::nullopt};
    // Objects and arrays also end here; the callers handle both before calling.
    default:
      break;
  }
  return std::unexpected(OpenApiParserError::unsupported_schema_kind_to_resolve("Any"));
}

// The reference is resolved before its id is returned, so a component schema is registered by the
// time a field or list names it. No validation rule comes back, as the rules stay with the
// referenced type.
Result<ast::Type> referenced_type(Resolver& resolver, const std::string& reference) {
  if (auto resolved = resolve_reference(resolver, reference); !resolved) return std::unexpected(resolved.error());
  auto id = extract_type_id(reference);
  if (!id) return std::unexpected(id.error());
  return ast::Type::type_id(std::move(*id));
}

// Step B.4: the list type of an array schema; `missing_items` names it when it has no items.
Result<ast::Type> list_type(Resolver& resolver, const Schema& s, const std::string& missing_items) {
  // Each array level holds a guard, so arrays nested inside arrays run into the depth limit
  // instead of exhausting the stack.
  const NestingGuard guard(resolver);
  if (auto deep = guard.exceeded()) return std::unexpected(std::move(*deep));
  // This is tested before the "items" step is added, so the error points at the array itself.
  if (!s.items)
    return std::unexpected(
        placed(resolver, OpenApiParserError::unsupported_none_declared_arrays_for_type_definitions(missing_items)));
  std::optional<ast::Type> item;
  const PointerGuard items(resolver, "items");
  if (const auto* ref = std::get_if<document::Reference>(&*s.items)) {
    auto t = referenced_type(resolver, ref->ref);
    if (!t) return std::unexpected(placed(resolver, std::move(t.error())));
    item = std::move(*t);
  } else {
    auto converted = parse_schema_type(resolver, *std::get<ast::Box<Schema>>(*s.items));
    if (!converted) return std::unexpected(placed(resolver, std::move(converted.error())));
    item = std::move(converted->ty);  // the items' own rule is dropped
  }
  ast::ListValidationRules rules;
  // The element type is copied into the rules here and moved into the list in the return
  // statement; the copy has to come first, or the rules would hold a moved-from type.
  rules.items = ast::Box<ast::Type>(*item);
  rules.min_items = s.min_items;
  rules.max_items = s.max_items;
  rules.unique_items = s.unique_items;
  return ast::Type::list(std::move(*item), ast::ValidationRule{std::move(rules)});
}

// Steps C.3.1 and D.2.1: one field per property, in property order.
Result<std::vector<ast::Field>> property_fields(Resolver& resolver, const Schema& s, bool with_docs) {
  std::vector<ast::Field> fields;
  for (const auto& [name, property] : s.properties) {
    // Two steps are added per property, so a fault in `age` is placed under `properties/age`, and
    // both are dropped before the next property.
    const PointerGuard member(resolver, "properties");
    const PointerGuard named(resolver, name);
    ast::Field field{};
    field.name = name;
    // A property given by reference takes only the type id; the rule and the description are
    // filled in for inline schemas alone.
    if (const auto* ref = std::get_if<document::Reference>(&property)) {
      auto t = referenced_type(resolver, ref->ref);
      if (!t) return std::unexpected(placed(resolver, std::move(t.error())));
      field.ty = std::move(*t);
    } else {
      const Schema& inner = *std::get<ast::Box<Schema>>(property);
      auto converted = parse_schema_type(resolver, inner);
      if (!converted) return std::unexpected(placed(resolver, std::move(converted.error())));
      field.ty = std::move(converted->ty);
      field.validation_rule = std::move(converted->rule);
      if (with_docs) field.docs.contents = inner.description;
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

// Wraps each field not listed in `required`: with the fields `id` and `name` and the list [`id`],
// only `name` becomes an option. A required name that matches no field has no effect here but
// stays in the rule made by object_rule.
void make_optional_unless_required(std::vector<ast::Field>& fields, const std::vector<std::string>& required) {
  for (auto& field : fields) {
    bool is_required = false;
    for (const auto& r : required) is_required = is_required || r == field.name;
    if (!is_required) field.ty = ast::Type::option(std::move(field.ty));
  }
}

ast::ValidationRule object_rule(const Schema& s) {
  ast::ObjectValidationRules rules;
  rules.required = s.required;
  rules.min_properties = s.min_properties;
  rules.max_properties = s.max_properties;
  return ast::ValidationRule{std::move(rules)};
}

}  // namespace

// Takes the text after the last slash: `pets.yaml#/components/schemas/Pet` gives `Pet`, and a
// reference without a slash, such as `pet.json`, is returned whole. The callers check for an
// error, but this function does not produce one.
Result<std::string> extract_type_id(std::string_view reference) {
  const std::size_t slash = reference.rfind('/');
  if (slash == std::string_view::npos) return std::string(reference);
  return std::string(reference.substr(slash + 1));
}

// Converts a schema used inside a field or list. An inline object is an error here; an object type
// has to be reached through a reference or be a body of its own.
Result<Converted> parse_schema_type(Resolver& resolver, const Schema& s) {
  if (s.kind != SchemaKind::Type)
    return std::unexpected(placed(
        resolver, OpenApiParserError::unsupported_schema_kind_to_resolve(std::string(document::kind_text(s.kind)))));
  switch (s.type) {
    case JsonType::Object:
      return std::unexpected(
          placed(resolver, OpenApiParserError::unsupported_cant_include_object_in_a_object(s.title.value_or(""))));
    case JsonType::Array: {
      auto list = list_type(resolver, s, s.title.value_or(""));
      if (!list) return std::unexpected(list.error());
      // The list type already contains its rule, so none is returned beside it.
      return Converted{std::move(*list), std::nullopt};
    }
    default: {
      auto converted = scalar(s);
      if (!converted) return std::unexpected(placed(resolver, std::move(converted.error())));
      return converted;
    }
  }
}

// The schema's kind must already be known to be Type, which both callers in the resolver check.
// The result is an object in every case: a scalar or array component is wrapped in a single field
// and marked with wraps_value. The title, if present, replaces the name inside the definition,
// while the caller still registers it under the reference's id.
Result<ast::TypeDefinition> parse_component_schema(Resolver& resolver, const Schema& s, std::string_view name) {
  ast::TypeDefinition::Object object;
  object.name = s.title.value_or(std::string(name));
  object.docs = s.description;
  // The field is named after the object in lower case, so a component titled `PetId` gets the
  // field `petid`.
  auto single_field = [&](ast::Type ty, std::optional<ast::ValidationRule> rule) {
    ast::Field field{};
    field.name = support::unicode::unicode_lower(object.name);
    field.ty = std::move(ty);
    field.validation_rule = std::move(rule);
    object.fields.push_back(std::move(field));
    object.wraps_value = true;
  };
  switch (s.type) {
    case JsonType::Object: {
      auto fields = property_fields(resolver, s, true);
      if (!fields) return std::unexpected(fields.error());
      // This compares the field names with the schema's list, so it runs while the fields are
      // still in hand, before they are moved into the object.
      make_optional_unless_required(*fields, s.required);
      object.fields = std::move(*fields);
      object.validation_rule = object_rule(s);
      break;
    }
    case JsonType::Array: {
      auto list = list_type(resolver, s, std::string(name));
      if (!list) return std::unexpected(list.error());
      single_field(std::move(*list), std::nullopt);
      break;
    }
    default: {
      auto converted = scalar(s);
      if (!converted) return std::unexpected(placed(resolver, std::move(converted.error())));
      single_field(std::move(converted->ty), std::move(converted->rule));
      break;
    }
  }
  return ast::TypeDefinition{std::move(object)};
}

// An empty optional means that no type was made, and the caller chooses what to use instead. That
// covers kinds other than Type, scalars, and arrays whose items are missing or inline.
Result<std::optional<ast::Type>> parse_body_schema(Resolver& resolver, const Schema& s, std::string_view name,
                                                   const std::string& place) {
  if (s.kind != SchemaKind::Type) return std::optional<ast::Type>();
  if (s.type == JsonType::Object) {
    auto fields = property_fields(resolver, s, false);
    if (!fields) return std::unexpected(fields.error());
    // An inline body object is read like a component object: members that are not required stay
    // optional, or valid requests without them would be refused.
    make_optional_unless_required(*fields, s.required);
    ast::TypeDefinition::Object object;
    object.name = s.title.value_or(std::string(name));
    object.docs = s.description;
    object.fields = std::move(*fields);
    object.validation_rule = object_rule(s);
    // The type is registered under `name` even when a title gives the object another one, so the
    // id returned below matches the registered name.
    if (auto registered = register_type(resolver, name, ast::TypeDefinition{std::move(object)}, place); !registered)
      return std::unexpected(registered.error());
    return std::optional<ast::Type>(ast::Type::type_id(std::string(name)));
  }
  // An array of references becomes an unnamed list type without registering anything under `name`,
  // and its length and uniqueness limits are not carried over.
  if (s.type == JsonType::Array && s.items) {
    if (const auto* ref = std::get_if<document::Reference>(&*s.items)) {
      auto t = referenced_type(resolver, ref->ref);
      if (!t) return std::unexpected(t.error());
      return std::optional<ast::Type>(ast::Type::list(std::move(*t)));
    }
  }
  return std::optional<ast::Type>();
}

}  // namespace kelv::openapi
