// Helpers the render steps share: the names of an interface's module, file and struct, and the
// one check of every name the generated crate declares.
#pragma once

#include <string>

#include "ast-core/ast.h"
#include "rust-generator/generator.h"

namespace kelv::rustgen {

// The interface's module as written in `pub mod` and `use` lines (possibly raw: `r#type`).
std::string module_identifier(const ast::Interface& interface);
// Its stub file, "src/<module>.rs" (a raw module name's file has no "r#").
std::string stub_path(const ast::Interface& interface);
// The guest struct of the interface; "Interface" is added to a name that a registered type of the
// bindings already has.
std::string struct_name(const RustGenerator& generator, const ast::Interface& interface);
// The handler and guest method of an operation.
std::string function_name(const ast::Operation& operation);
// The router's variable of a parameter.
std::string variable_name(const ast::Field& parameter);

// Refuses what would not compile or would lose a file: names that leave no identifier, two
// parameters, operations, structs or stub files that come out alike, a stub file that is one of
// the crate's own files, and a parameter without a location.
std::expected<void, RustGeneratorError> check_names(const RustRenderContext& context);

// The wire layer (src/kelv/wire.rs): one struct per record of the document that carries the
// document's member names in JSON, with conversions to and from the bindings' struct, whose serde
// names are the bindings' snake-case field names. Other registered types travel as the bindings
// declare them.
//
// The Rust type of `type` in its wire form: a record's wire struct behind `wire_prefix`, the rest
// as `to_rust_type`.
std::string wire_type(const RustGenerator& generator, const ast::Type& type, std::string_view wire_prefix);
// An expression that converts `value` of `type` into the other form: each record by
// `<target_prefix><Name>::from(...)`, lists, options and tuples element by element. `value` itself
// when nothing in `type` is a record.
std::string convert_expression(const RustGenerator& generator, const ast::Type& type, const std::string& value,
                               std::string_view target_prefix, unsigned depth = 0);
// The Rust field name the bindings give a record member.
std::string binding_field_name(const ast::Field& field);
RenderResult render_wire_module(const RustRenderContext& context, const Indentation& indentation);

}  // namespace kelv::rustgen
