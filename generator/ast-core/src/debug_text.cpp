/*
 * Turns the syntax model into one readable text by recursion over the tree. The `debug_text`
 * functions pick a record or kind name and hand their members to the `show` overloads, which deal
 * with scalars and containers and call back into `debug_text` for nested model types. `record` and
 * `kind` give the pieces their common form. The recursion ends because the tree owns its parts by
 * value and a named type is shown as its key, without being looked up. Several name tables are
 * indexed by enumeration value or variant index, so their order must follow the declarations.
 */
#include "ast-core/debug_text.h"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "support/debug_text.h"

namespace kelv::ast {

namespace {

std::string quoted(const std::string& text) { return support::debug_quoted(text); }

// Gives every scalar one spelling, chosen at compile time from its type.
template <class T>
std::string number(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    // NaN and infinities leave before the fraction check below: "inf" holds neither "." nor "e"
    // and would come out as "inf.0".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // A float always shows a fraction or an exponent, so 1.0 does not read as an integer.
    std::string text = fmt::format("{}", value);
    // 2.0 formatted as "2" becomes "2.0", while "0.5" and "1e+30" already show what they are and
    // stay.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Has to come before the integer branch, which would widen `true` and print 1.
    return value ? "true" : "false";
  } else {
    // Widening by signedness leaves two integer types to format: an `int8_t` of -5 goes through
    // `long long`, a `uint8_t` of 200 through `unsigned long long`.
    return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(value));
  }
}

// Each overload below shows one value; `show` dispatches to them so that containers compose.
std::string show(const std::string& text) { return quoted(text); }
// A string literal passed to `show` would land here and print "true", since pointer to bool is
// preferred over building a `std::string`. Texts must arrive as `std::string`.
std::string show(bool value) { return number(value); }
std::string show(std::int8_t v) { return number(v); }
std::string show(std::int16_t v) { return number(v); }
std::string show(std::int32_t v) { return number(v); }
std::string show(std::int64_t v) { return number(v); }
std::string show(std::uint8_t v) { return number(v); }
std::string show(std::uint16_t v) { return number(v); }
std::string show(std::uint32_t v) { return number(v); }
std::string show(std::uint64_t v) { return number(v); }
// Kept apart from `double`: 0.1f prints as "0.1", but widened first it would print as
// 0.10000000149011612.
std::string show(float v) { return number(v); }
std::string show(double v) { return number(v); }
// JSON values keep their compact JSON spelling, so a null reads `null` and not None. `dump` throws
// when a string in the value is not valid UTF-8.
std::string show(const nlohmann::json& v) { return v.dump(); }
std::string show(const Type& v) { return debug_text(v); }
std::string show(const Field& v) { return debug_text(v); }
std::string show(const ValidationRule& v) { return debug_text(v); }
std::string show(const DefaultValue& v) { return debug_text(v); }
std::string show(const AdditionalProperties& v) { return debug_text(v); }
std::string show(const AnySchema& v) { return debug_text(v); }
std::string show(const FieldMetadata& v) { return debug_text(v); }
std::string show(FieldLocation v) { return debug_text(v); }
std::string show(const Operation& v) { return debug_text(v); }
std::string show(const HttpRoute& v) { return debug_text(v); }
// Written without quotes, like the name of a kind: `GET`, where a path shows as a quoted text.
std::string show(HttpMethod v) { return std::string(v.text()); }
// Declared ahead of the template bodies below. A template finds only the `show` overloads declared
// before it, because argument-dependent lookup does not reach into an unnamed namespace. A new
// overload that is to work inside a box, optional, vector or pair therefore belongs above those
// bodies.
std::string show(const EnumCase& v);
std::string show(const VariantCase& v);
std::string show(const Annotation& v);
template <class T>
std::string show(const Box<T>& v);
template <class T>
std::string show(const std::optional<T>& v);
template <class T>
std::string show(const std::vector<T>& items);
template <class A, class B>
std::string show(const std::pair<A, B>& pair);
// A box leaves no trace in the text; the held value appears as if it stood there directly.
template <class T>
std::string show(const Box<T>& v) { return show(*v); }
// The lambda picks the overload for `T`, so wrappers nest: a string enumeration with a null entry
// reads `[Some("a"), None]`.
template <class T>
std::string show(const std::optional<T>& v) {
  return support::debug_optional(v, [](const T& value) { return show(value); });
}
// Elements keep their order; an empty vector gives `[]`, which stays distinct from the None of an
// absent one.
template <class T>
std::string show(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}
// An object default's entry without a value reads `("a", None)`.
template <class A, class B>
std::string show(const std::pair<A, B>& pair) { return "(" + show(pair.first) + ", " + show(pair.second) + ")"; }

// "Name { a: ..., b: ... }" from pairs of member name and shown value.
std::string record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out(name);
  out += " {";
  bool first = true;
  for (const auto& [member, value] : members) {
    out += first ? " " : ", ";
    first = false;
    out += member;
    out += ": ";
    out += value;
  }
  // `first` is still true only when there were no members, and then no blank goes before the
  // brace.
  return out + (first ? "}" : " }");
}

// The payload is a format argument and not part of the format string, so the braces that records
// put into it are not taken for placeholders.
std::string kind(std::string_view name, const std::string& payload) { return fmt::format("{}({})", name, payload); }

std::string show(const EnumCase& v) { return record("EnumCase", {{"docs", show(v.docs)}, {"name", show(v.name)}}); }
std::string show(const VariantCase& v) {
  return record("VariantCase", {{"docs", show(v.docs)}, {"name", show(v.name)}, {"ty", show(v.ty)}});
}
std::string show(const Annotation& v) {
  // Indexed by the enumeration value: the order must be that of `AnnotationLanguage`, and a new
  // language needs its name here or the lookup reads past the end.
  static constexpr std::string_view kLanguages[] = {"TypeScript", "Rust", "CSharp"};
  return record("Annotation", {{"language", std::string(kLanguages[static_cast<int>(v.language)])},
                               {"value", show(v.value)}});
}

// Serves all ten number kinds under one record name; the bound type is told only by the kind name
// the caller puts around it, as in `S32(NumberValidationRules { ... })`.
template <class T>
std::string number_rules(const NumberValidationRules<T>& r) {
  return record("NumberValidationRules", {{"multiple_of", show(r.multiple_of)},
                                          {"exclusive_minimum", show(r.exclusive_minimum)},
                                          {"exclusive_maximum", show(r.exclusive_maximum)},
                                          {"minimum", show(r.minimum)},
                                          {"maximum", show(r.maximum)},
                                          {"enumeration", show(r.enumeration)}});
}

}  // namespace

// Docs are always present on a field, so missing documentation shows as `contents: None` inside
// the record.
std::string debug_text(const Docs& docs) { return record("Docs", {{"contents", show(docs.contents)}}); }

std::string debug_text(FieldLocation location) {
  // Same order as `FieldLocation`, whose value is the index.
  static constexpr std::string_view kNames[] = {"HEADER", "COOKIE", "PATH", "QUERY", "BODY"};
  return std::string(kNames[static_cast<int>(location)]);
}

std::string debug_text(const FieldMetadata& metadata) {
  return record("FieldMetadata", {{"annotations", show(metadata.annotations)}, {"location", show(metadata.location)}});
}

std::string debug_text(const Type& type) {
  // One name per alternative of `Type::Value`, in the same order. An alternative inserted in one
  // place only would shift the names after it.
  static constexpr std::string_view kNames[] = {"Bool", "S8",  "S16",    "S32",    "S64",   "U8",   "U16",
                                                "U32",  "U64", "F32",    "F64",    "String", "TypeId", "List",
                                                "Tuple", "Option", "Result", "Future", "Stream"};
  const auto name = kNames[type.value.index()];
  return std::visit(
      [&](const auto& v) -> std::string {
        using K = std::decay_t<decltype(v)>;
        // Only the key is printed. Following it to the definition would never end for a record
        // that refers to itself, and would need the registry.
        if constexpr (std::is_same_v<K, Type::TypeId>) {
          return kind(name, quoted(v.name));
        } else if constexpr (std::is_same_v<K, List>) {
          return kind(name, record("List", {{"ty", show(v.ty)}, {"validation_rule", show(v.validation_rule)}}));
        } else if constexpr (std::is_same_v<K, Tuple>) {
          return kind(name, record("Tuple", {{"types", show(v.types)}, {"default", show(v.default_value)}}));
        } else if constexpr (std::is_same_v<K, Type::Option>) {
          // The inner type is boxed, not optional, so no Some appears: `Option(TypeId("Pet"))`.
          return kind(name, show(v.ty));
        } else if constexpr (std::is_same_v<K, Type::Result>) {
          // Each side may be absent and shows that itself, success first:
          // `Result(Some(TypeId("Pet")), None)`.
          return kind(name, show(v.ok) + ", " + show(v.err));
        } else if constexpr (std::is_same_v<K, Type::Future>) {
          return kind(name, show(v.ty));
        } else if constexpr (std::is_same_v<K, Type::Stream>) {
          return kind(name, show(v.first) + ", " + show(v.second));
        } else {
          // What remains are the empty scalar alternatives, for which the name says everything. A
          // new alternative with a payload needs its own branch above, or its payload would be
          // dropped without a compile error.
          return std::string(name);
        }
      },
      type.value);
}

std::string debug_text(const ValidationRule& rule) {
  // One name per alternative of `ValidationRule::Value`, in the same order; it is the only thing
  // that tells the number kinds apart.
  static constexpr std::string_view kNames[] = {"S8",  "S16", "S32", "S64",    "U8",   "U16",   "U32",
                                                "U64", "F32", "F64", "String", "List", "Object"};
  const auto name = kNames[rule.value.index()];
  return std::visit(
      [&](const auto& r) -> std::string {
        using K = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<K, StringValidationRules>) {
          return kind(name, record("StringValidationRules", {{"pattern", show(r.pattern)},
                                                             {"enumeration", show(r.enumeration)},
                                                             {"min_length", show(r.min_length)},
                                                             {"max_length", show(r.max_length)}}));
        } else if constexpr (std::is_same_v<K, ListValidationRules>) {
          return kind(name, record("ListValidationRules", {{"items", show(r.items)},
                                                           {"min_items", show(r.min_items)},
                                                           {"max_items", show(r.max_items)},
                                                           {"unique_items", show(r.unique_items)}}));
        } else if constexpr (std::is_same_v<K, ObjectValidationRules>) {
          return kind(name, record("ObjectValidationRules", {{"required", show(r.required)},
                                                             {"additional_properties", show(r.additional_properties)},
                                                             {"min_properties", show(r.min_properties)},
                                                             {"max_properties", show(r.max_properties)}}));
        } else {
          // Only the number rules are left. A new kind of rule without a branch of its own fails
          // to compile here, as `number_rules` cannot match it.
          return kind(name, number_rules(r));
        }
      },
      rule.value);
}

std::string debug_text(const DefaultValue& value) {
  // One name per alternative of `DefaultValue::Value`, in the same order.
  static constexpr std::string_view kNames[] = {"Bool", "I8",  "I16", "I32",    "I64",  "U8",     "U16",  "U32",
                                                "U64",  "F32", "F64", "String", "List", "Object", "Enum", "None"};
  const auto name = kNames[value.value.index()];
  return std::visit(
      [&](const auto& v) -> std::string {
        using K = std::decay_t<decltype(v)>;
        // None and Enum need their own branches because no `show` overload takes them.
        if constexpr (std::is_same_v<K, DefaultValue::None>) {
          return std::string(name);
        } else if constexpr (std::is_same_v<K, DefaultValue::Enum>) {
          return kind(name, quoted(v.value));
        } else {
          // Scalars, texts, lists and objects all go through overload resolution. List elements
          // are default values themselves and keep their kind: `List([I32(1), I32(2)])`. An object
          // reads `Object([("a", Some(I32(1)))])`.
          return kind(name, show(v));
        }
      },
      value.value);
}

std::string debug_text(const AdditionalProperties& value) {
  if (const auto* any = std::get_if<AdditionalProperties::Any>(&value.value)) return kind("Any", show(any->allowed));
  // With only two alternatives, `std::get` cannot fail once `Any` is ruled out.
  return kind("Schema", show(std::get<AdditionalProperties::Schema>(value.value).schema));
}

std::string debug_text(const AnySchema& s) {
  // The map is written by hand, as no `show` overload takes one. It iterates by key, so the text
  // does not depend on the order in which properties were added; an empty map gives `{}`.
  std::string properties = "{";
  bool first = true;
  for (const auto& [key, field] : s.properties) {
    properties += first ? "" : ", ";
    first = false;
    properties += quoted(key) + ": " + debug_text(field);
  }
  properties += "}";
  // `properties` is passed as built, since `show` would quote it as a text. The last member is
  // labelled "not"; the trailing underscore in the code is there because `not` is a reserved word
  // in C++.
  return record("AnySchema", {{"typ", show(s.typ)},
                              {"pattern", show(s.pattern)},
                              {"multiple_of", show(s.multiple_of)},
                              {"exclusive_minimum", show(s.exclusive_minimum)},
                              {"exclusive_maximum", show(s.exclusive_maximum)},
                              {"minimum", show(s.minimum)},
                              {"maximum", show(s.maximum)},
                              {"properties", properties},
                              {"required", show(s.required)},
                              {"additional_properties", show(s.additional_properties)},
                              {"min_properties", show(s.min_properties)},
                              {"max_properties", show(s.max_properties)},
                              {"items", show(s.items)},
                              {"min_items", show(s.min_items)},
                              {"max_items", show(s.max_items)},
                              {"unique_items", show(s.unique_items)},
                              {"enumeration", show(s.enumeration)},
                              {"format", show(s.format)},
                              {"min_length", show(s.min_length)},
                              {"max_length", show(s.max_length)},
                              {"one_of", show(s.one_of)},
                              {"all_of", show(s.all_of)},
                              {"any_of", show(s.any_of)},
                              {"not", show(s.not_)}});
}

// Docs go to `debug_text` directly because there is no `show` overload for them. The default, rule
// and metadata are optional and read None or Some(...).
std::string debug_text(const Field& f) {
  return record("Field", {{"docs", debug_text(f.docs)},
                          {"name", show(f.name)},
                          {"ty", show(f.ty)},
                          {"default", show(f.default_value)},
                          {"validation_rule", show(f.validation_rule)},
                          {"metadata", show(f.metadata)}});
}

// The name appears twice, as kind and as record: `Flags(Flags { ... })`. No name table is needed
// here, since each branch spells its own.
std::string debug_text(const TypeDefinition& definition) {
  return std::visit(
      [](const auto& d) -> std::string {
        using K = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<K, TypeDefinition::Object>) {
          return kind("Object", record("Object", {{"docs", show(d.docs)}, {"name", show(d.name)},
                                                  {"fields", show(d.fields)},
                                                  {"validation_rule", show(d.validation_rule)}}));
        } else if constexpr (std::is_same_v<K, TypeDefinition::Flags>) {
          return kind("Flags", record("Flags", {{"docs", show(d.docs)}, {"name", show(d.name)}, {"flags", show(d.flags)}}));
        } else if constexpr (std::is_same_v<K, TypeDefinition::Enum>) {
          // An enumeration's case list is optional, so an absent list reads None and an empty one
          // `Some([])`, though both mean no cases.
          return kind("Enum", record("Enum", {{"docs", show(d.docs)}, {"name", show(d.name)}, {"cases", show(d.cases)}}));
        } else if constexpr (std::is_same_v<K, TypeDefinition::Tuple>) {
          return kind("Tuple", record("Tuple", {{"docs", show(d.docs)}, {"name", show(d.name)}, {"types", show(d.types)}}));
        } else {
          // Variant is the one alternative left.
          return kind("Variant", record("Variant", {{"docs", show(d.docs)}, {"name", show(d.name)}, {"cases", show(d.cases)}}));
        }
      },
      definition.value);
}

// A full route reads `HttpRoute { method: Some(GET), path: Some("/pets") }`.
std::string debug_text(const HttpRoute& route) {
  return record("HttpRoute", {{"method", show(route.method)}, {"path", show(route.path)}});
}

// An operation without parameters shows `parameters: None`.
std::string debug_text(const Operation& o) {
  return record("Operation", {{"name", show(o.name)}, {"docs", show(o.docs)}, {"parameters", show(o.parameters)},
                              {"results", show(o.results)}, {"route", show(o.route)}});
}

std::string debug_text(const Interface& i) {
  return record("Interface", {{"name", show(i.name)}, {"operations", show(i.operations)}, {"docs", show(i.docs)}});
}

std::string debug_text(const ApplicationInformation& a) {
  return record("ApplicationInformation",
                {{"title", show(a.title)}, {"version", show(a.version)}, {"description", show(a.description)}});
}

// Types come out in registry order, independent of the hash seed, so equal trees give equal text.
// The section headings are written even when a section is empty.
std::string debug_text(const Ast& ast) {
  std::string out = "types:\n";
  for (const auto& [key, definition] : ast.types) out += "  " + quoted(key) + ": " + debug_text(definition) + "\n";
  out += "interfaces:\n";
  for (const auto& interface : ast.interfaces) out += "  " + debug_text(interface) + "\n";
  out += "application_information: ";
  // Goes to the optional helper with its own lambda, as `show` has no overload for the application
  // information.
  out += support::debug_optional(ast.application_information,
                                 [](const ApplicationInformation& info) { return debug_text(info); });
  return out + "\n";
}

}  // namespace kelv::ast
