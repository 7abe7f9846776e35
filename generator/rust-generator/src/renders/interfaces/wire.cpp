// src/kelv/wire.rs: the document's records as they travel in JSON. The bindings derive serde on
// their own structs, whose field names are the WIT's snake case (`photo_urls`, `type_`), so a
// client written against the document (`photoUrls`, `type`) would be refused and would read
// renamed members. The router reads and writes these structs instead and converts at the call.
#include <fmt/format.h>

#include "renders/common.h"
#include "rust-generator/names.h"

namespace kelv::rustgen {

namespace {

const ast::TypeDefinition::Object* record_of(const RustGenerator& generator, const ast::Type& type) {
  const auto* id = type.as<ast::Type::TypeId>();
  if (id == nullptr) return nullptr;
  const auto* definition = generator.registered_types().get(id->name);
  return definition != nullptr ? definition->as<ast::TypeDefinition::Object>() : nullptr;
}

bool mentions_record(const RustGenerator& generator, const ast::Type& type) {
  if (record_of(generator, type) != nullptr) return true;
  if (const auto* list = type.as<ast::List>()) return mentions_record(generator, *list->ty);
  if (const auto* option = type.as<ast::Type::Option>()) return mentions_record(generator, *option->ty);
  if (const auto* tuple = type.as<ast::Tuple>()) {
    for (const auto& element : tuple->types) {
      if (mentions_record(generator, element)) return true;
    }
  }
  return false;
}

void write_wire_type(std::string& out, const RustGenerator& generator, const ast::Type& type,
                     std::string_view wire_prefix) {
  if (record_of(generator, type) != nullptr) {
    out += wire_prefix;
    out += binding_type_name(type.as<ast::Type::TypeId>()->name);
  } else if (const auto* list = type.as<ast::List>()) {
    out += "Vec<";
    write_wire_type(out, generator, *list->ty, wire_prefix);
    out += ">";
  } else if (const auto* option = type.as<ast::Type::Option>()) {
    out += "Option<";
    write_wire_type(out, generator, *option->ty, wire_prefix);
    out += ">";
  } else if (const auto* tuple = type.as<ast::Tuple>()) {
    out += "(";
    for (std::size_t i = 0; i < tuple->types.size(); ++i) {
      if (i != 0) out += ", ";
      write_wire_type(out, generator, tuple->types[i], wire_prefix);
    }
    // A one-element tuple needs its comma to stay a tuple.
    out += tuple->types.size() == 1 ? ",)" : ")";
  } else {
    to_rust_type(out, type);
  }
}

}  // namespace

std::string binding_field_name(const ast::Field& field) { return binding_snake_name(wit_name(field.name)); }

std::string wire_type(const RustGenerator& generator, const ast::Type& type, std::string_view wire_prefix) {
  std::string out;
  write_wire_type(out, generator, type, wire_prefix);
  return out;
}

std::string convert_expression(const RustGenerator& generator, const ast::Type& type, const std::string& value,
                               std::string_view target_prefix, unsigned depth) {
  if (!mentions_record(generator, type)) return value;
  if (record_of(generator, type) != nullptr) {
    return fmt::format("{}{}::from({})", target_prefix, binding_type_name(type.as<ast::Type::TypeId>()->name), value);
  }
  const std::string v = fmt::format("v{}", depth);
  if (const auto* list = type.as<ast::List>()) {
    return fmt::format("{}.into_iter().map(|{}| {}).collect::<Vec<_>>()", value, v,
                       convert_expression(generator, *list->ty, v, target_prefix, depth + 1));
  }
  if (const auto* option = type.as<ast::Type::Option>()) {
    return fmt::format("{}.map(|{}| {})", value, v, convert_expression(generator, *option->ty, v, target_prefix, depth + 1));
  }
  const auto& elements = type.as<ast::Tuple>()->types;
  std::string names;
  std::string converted;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string element = fmt::format("{}_{}", v, i);
    names += element + ", ";
    converted += convert_expression(generator, elements[i], element, target_prefix, depth + 1) + ", ";
  }
  return fmt::format("{{ let ({}) = {}; ({}) }}", names, value, converted);
}

RenderResult render_wire_module(const RustRenderContext& context, const Indentation& indentation) {
  if (!context.http_router) return GeneratedFiles{};
  const auto& generator = context.generator;
  const std::string i1 = indentation.at(1);
  const std::string i2 = indentation.at(2);
  const std::string i3 = indentation.at(3);
  std::string out =
      "// The document's records as they travel in JSON: each member under the document's own name.\n"
      "// The router reads and writes these and converts them to and from the bindings' types.\n";
  // The glob brings the types that travel as the bindings declare them; the structs below shadow
  // the bindings' records of the same names, which are reached through `types::`.
  const std::string types = fmt::format("super::generated::{}::kelv::{}::types", context.bindings_module(),
                                        context.package_module());
  out += fmt::format("#[allow(unused_imports)]\nuse {}::*;\nuse {};\n", types, types);
  for (const auto& [id, definition] : generator.registered_types()) {
    const auto* record = definition.as<ast::TypeDefinition::Object>();
    if (record == nullptr) continue;
    const std::string name = binding_type_name(id);
    // A record that wraps an array or scalar component travels as that value.
    const bool transparent = record->wraps_value && record->fields.size() == 1;
    out += fmt::format("\n#[derive(Clone, Debug, serde::Serialize, serde::Deserialize)]\n{}pub struct {} {{\n",
                       transparent ? "#[serde(transparent)]\n" : "", name);
    std::string into_bindings;
    std::string from_bindings;
    for (const auto& field : record->fields) {
      const std::string member = binding_field_name(field);
      std::string attributes;
      if (member != field.name && !transparent) {
        attributes += fmt::format("rename = \"{}\"", rust_string_escape(field.name));
      }
      // An absent optional member is left out rather than written as null, which a schema that is
      // not nullable does not allow; reading takes either.
      if (field.ty.kind() == ast::TypeKind::Option && !transparent) {
        if (!attributes.empty()) attributes += ", ";
        attributes += "default, skip_serializing_if = \"Option::is_none\"";
      }
      if (!attributes.empty()) out += fmt::format("{}#[serde({})]\n", i1, attributes);
      out += fmt::format("{}pub {}: {},\n", i1, member, wire_type(generator, field.ty, ""));
      into_bindings += fmt::format("{}{}: {},\n", i3, member,
                                   convert_expression(generator, field.ty, "value." + member, "types::"));
      from_bindings += fmt::format("{}{}: {},\n", i3, member,
                                   convert_expression(generator, field.ty, "value." + member, ""));
    }
    out += "}\n";
    const std::string value = record->fields.empty() ? "_value" : "value";
    out += fmt::format("\nimpl From<{0}> for types::{0} {{\n{1}fn from({3}: {0}) -> Self {{\n{2}types::{0} {{\n{4}{2}}}\n"
                       "{1}}}\n}}\n",
                       name, i1, i2, value, into_bindings);
    out += fmt::format("\nimpl From<types::{0}> for {0} {{\n{1}fn from({3}: types::{0}) -> Self {{\n{2}{0} {{\n{4}{2}}}\n"
                       "{1}}}\n}}\n",
                       name, i1, i2, value, from_bindings);
  }
  GeneratedFiles files;
  files.emplace("src/kelv/wire.rs", std::move(out));
  return files;
}

}  // namespace kelv::rustgen
