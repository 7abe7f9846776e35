// The guest stubs: one file per interface with a unit struct and one asynchronous method per
// operation, where the developer writes the API's behaviour.
#include <fmt/format.h>

#include "renders/common.h"
#include "rust-generator/names.h"

namespace kelv::rustgen {

namespace {

// The docs as the value of a `#[doc = ...]` attribute: a raw string with one more "#" than any
// run that follows a quote in the text, so that no text can end it early. A carriage return that
// ends no line is not allowed in a raw string; such a text is written as an escaped string.
std::string doc_literal(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
      return "\"" + rust_string_escape(text) + "\"";
    }
  }
  std::size_t hashes = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::size_t run = 0;
    while (i + 1 + run < text.size() && text[i + 1 + run] == '#') ++run;
    hashes = std::max(hashes, run + 1);
  }
  const std::string marks(hashes, '#');
  return fmt::format("r{}\"{}\"{}", marks, text, marks);
}

std::string render_stub_params(const ast::Operation& operation) {
  std::string out;
  if (!operation.parameters) return out;
  for (const auto& parameter : *operation.parameters) {
    if (!out.empty()) out += ", ";
    // "_" and a sanitised name is never a keyword, so it needs no raw form.
    out += "_" + sanitize_rust_name(parameter.name) + " :";
    to_rust_type(out, parameter.ty);
  }
  return out;
}

std::string render_stub_return(const ast::Operation& operation) {
  if (!operation.results || operation.results->empty()) return "";
  if (operation.results->size() == 1) return "-> " + to_rust_type(operation.results->front().ty);
  std::string out = "-> (";
  bool first = true;
  for (const auto& result : *operation.results) {
    if (!first) out += ",";
    first = false;
    to_rust_type(out, result.ty);
  }
  return out + ")";
}

std::string render_stub_body(const RustGenerator& generator, const ast::Operation& operation) {
  if (!operation.results || operation.results->size() != 1) return "todo!()";
  const auto* result = operation.results->front().ty.as<ast::Type::Result>();
  if (result == nullptr || !result->err) return "todo!()";
  const auto* error_id = (*result->err)->as<ast::Type::TypeId>();
  if (error_id == nullptr) return "todo!()";
  const auto* definition = generator.registered_types().get(error_id->name);
  const auto* variant = definition != nullptr ? definition->as<ast::TypeDefinition::Variant>() : nullptr;
  if (variant == nullptr || variant->cases.empty() || variant->cases.back().ty) return "todo!()";
  return fmt::format("Err({}::{})", to_rust_type(**result->err), binding_type_name(variant->cases.back().name));
}

std::string render_stub_functions(const RustGenerator& generator, const ast::Interface& interface,
                                  const Indentation& indentation) {
  const std::string i1 = indentation.at(1);
  const std::string i2 = indentation.at(2);
  std::string out;
  for (const auto& operation : interface.operations) {
    out += "\n";
    if (operation.docs) out += fmt::format("{}#[doc = {}] ", i1, doc_literal(" " + *operation.docs));
    out += fmt::format("\n{}pub async fn {}({}) {}\n", i1, function_name(operation), render_stub_params(operation),
                       render_stub_return(operation));
    out += i1 + "{\n";
    out += i2 + "// REPLACE WITH IMPLEMENTATION\n";
    out += i2 + render_stub_body(generator, operation) + "\n";
    out += i1 + "}\n";
  }
  return out;
}

}  // namespace

RenderResult render_interface_stubs(const RustRenderContext& context, const Indentation& indentation) {
  const std::string module = context.bindings_module();
  const std::string package = context.package_module();
  GeneratedFiles files;
  for (const auto& interface : context.generator.interfaces()) {
    const std::string s = struct_name(context.generator, interface);
    files[stub_path(interface)] =
        fmt::format("use crate::kelv::generated::{}::kelv::{}::types::*;\n\npub struct {};\n\nimpl {} {{\n{}\n}}\n\n", module,
                    package, s, s, render_stub_functions(context.generator, interface, indentation));
  }
  return files;
}

}  // namespace kelv::rustgen
