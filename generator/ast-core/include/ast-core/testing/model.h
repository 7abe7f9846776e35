// Test support: small syntax models built by hand for the project generators' tests (Rust and C#).
#pragma once

#include <string>
#include <vector>

#include "ast-core/ast.h"

namespace kelv::gentest {

// Without a location the whole metadata stays absent, rather than present with an empty location.
inline ast::Field param(std::string name, ast::Type ty, std::optional<ast::FieldLocation> location) {
  ast::Field field{{}, std::move(name), std::move(ty), std::nullopt, std::nullopt, std::nullopt};
  if (location) field.metadata = ast::FieldMetadata{std::nullopt, location};
  return field;
}

// Both sides are references by registry key and both are present; a result that lacks a side has
// to be built through `ast::Type::result` itself.
inline ast::Field result(std::string ok, std::string err) {
  return ast::Field{{}, "result", ast::Type::result(ast::Type::type_id(std::move(ok)), ast::Type::type_id(std::move(err))),
                    std::nullopt, std::nullopt, std::nullopt};
}

inline ast::VariantCase variant_case(std::string name, std::optional<ast::Type> payload = std::nullopt,
                                     std::optional<std::string> docs = std::nullopt) {
  return ast::VariantCase{std::move(docs), std::move(name), std::move(payload)};
}

// `name` serves as registry key and as the definition's own name, so the two agree. A second call
// with the same name replaces the earlier definition.
inline void add_variant(ast::Ast& ast, const std::string& name, std::vector<ast::VariantCase> cases) {
  ast.insert_type(name, ast::TypeDefinition{ast::TypeDefinition::Variant{std::nullopt, name, std::move(cases)}});
}

// `fields` is taken by value so that the loop can move each type out of it; the order given
// becomes the order of the record's fields.
inline void add_record(ast::Ast& ast, const std::string& name, std::vector<std::pair<std::string, ast::Type>> fields) {
  ast::TypeDefinition::Object object{std::nullopt, name, {}, std::nullopt};
  for (auto& [field_name, ty] : fields) {
    object.fields.push_back(ast::Field{{}, field_name, std::move(ty), std::nullopt, std::nullopt, std::nullopt});
  }
  ast.insert_type(name, ast::TypeDefinition{std::move(object)});
}

inline ast::Operation operation(std::string name, ast::HttpMethod method, std::string path,
                                std::vector<ast::Field> params, std::optional<ast::Field> res,
                                std::optional<std::string> docs = std::nullopt) {
  ast::Operation op;
  op.name = std::move(name);
  op.docs = std::move(docs);
  // An empty list leaves `parameters` absent, because an `Operation` holds either no list or a
  // non-empty one.
  if (!params.empty()) op.parameters = std::move(params);
  if (res) op.results = std::vector<ast::Field>{std::move(*res)};
  op.route = ast::HttpRoute::make(method, path);
  return op;
}

// The version is fixed to a valid semantic version, as the WIT generator requires one.
inline ast::ApplicationInformation info(std::string title, std::optional<std::string> description = std::nullopt) {
  return ast::ApplicationInformation{std::move(title), "0.1.0", std::move(description)};
}

}  // namespace kelv::gentest
