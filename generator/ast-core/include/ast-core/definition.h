// A named type of the registry: a record of fields, flags, an enumeration, a tuple or a variant.
// Every kind starts with its documentation and its own name; where a generator needs the name of
// a registered type it uses the registry key, not this member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ast-core/type.h"

namespace kelv::ast {

enum class TypeDefinitionKind : std::uint8_t { Object, Flags, Enum, Tuple, Variant };

struct EnumCase {
  std::optional<std::string> docs;
  std::string name;
};

struct VariantCase {
  std::optional<std::string> docs;
  std::string name;
  std::optional<Type> ty;  // absent: the case carries nothing
  // The media type the document gives the payload (the first of its response), absent when it
  // names none. The generators answer with it when it is a JSON one.
  std::optional<std::string> media_type = std::nullopt;
};

struct TypeDefinition {
  struct Object {
    std::optional<std::string> docs;
    std::string name;
    std::vector<Field> fields;
    std::optional<ValidationRule> validation_rule;
    // Set when the record stands for a schema that is no object (an array or a scalar component):
    // its one field is the value itself, which travels bare, not as a member.
    bool wraps_value = false;
  };
  struct Flags {
    std::optional<std::string> docs;
    std::string name;
    std::vector<std::string> flags;
  };
  struct Enum {
    std::optional<std::string> docs;
    std::string name;
    std::optional<std::vector<EnumCase>> cases;  // absent and empty both mean no cases
  };
  struct Tuple {
    std::optional<std::string> docs;
    std::string name;
    std::vector<Type> types;
  };
  struct Variant {
    std::optional<std::string> docs;
    std::string name;
    std::vector<VariantCase> cases;
  };

  // The alternatives stand in the order of `TypeDefinitionKind`.
  using Value = std::variant<Object, Flags, Enum, Tuple, Variant>;
  Value value;

  TypeDefinitionKind kind() const noexcept { return static_cast<TypeDefinitionKind>(value.index()); }
  template <class K>
  const K* as() const noexcept { return std::get_if<K>(&value); }
  const std::optional<std::string>& docs() const noexcept {
    return std::visit([](const auto& d) -> const std::optional<std::string>& { return d.docs; }, value);
  }
  const std::string& name() const noexcept {
    return std::visit([](const auto& d) -> const std::string& { return d.name; }, value);
  }
};

}  // namespace kelv::ast
