// Small syntax trees shared by the WIT generator's tests.
#pragma once

#include <string>
#include <vector>

#include "ast-core/ast.h"

namespace kelv::wit::testing {

// Sets just the name and type, which are what the generator reads from a field; the rest stays
// empty.
inline ast::Field field(std::string name, ast::Type ty) {
  return ast::Field{ast::Docs{}, std::move(name), std::move(ty), {}, {}, {}};
}

// The inner name does not reach the output, since the generator names a definition after its
// registration key: `pet_store` passes "A pet" here and still gets `record pet`.
inline ast::TypeDefinition object(std::vector<ast::Field> fields, std::string name = "ignored") {
  return {ast::TypeDefinition::Object{std::nullopt, std::move(name), std::move(fields), std::nullopt}};
}

inline ast::TypeDefinition variant(std::vector<ast::VariantCase> cases) {
  return {ast::TypeDefinition::Variant{std::nullopt, "ignored", std::move(cases)}};
}

inline ast::Type s32() { return ast::Type{ast::Type::S32{}}; }
inline ast::Type s64() { return ast::Type{ast::Type::S64{}}; }
inline ast::Type str() { return ast::Type{ast::Type::String{}}; }
inline ast::Type id(std::string name) { return ast::Type::type_id(std::move(name)); }

inline ast::Operation operation(std::string name, std::vector<ast::Field> parameters, std::optional<ast::Type> result,
                                std::optional<std::string> docs = std::nullopt) {
  ast::Operation op;
  op.name = std::move(name);
  op.docs = std::move(docs);
  // An empty list leaves `parameters` unset, so a plain call gives the form without a parameter
  // list.
  if (!parameters.empty()) op.parameters = std::move(parameters);
  // The result is a list of one field; its name "result" does not appear in the WIT.
  if (result) op.results = std::vector<ast::Field>{field("result", std::move(*result))};
  return op;
}

// What the OpenAPI reader makes of a small pet store: a record, the success and error variants of
// each operation, two tagged interfaces.
inline ast::Ast pet_store(std::string title = "Pet Store", std::string version = "1.0.0") {
  ast::Ast ast;
  ast.application_information = ast::ApplicationInformation{std::move(title), std::move(version), "A store.\nOf pets."};
  // Registration order is the order of definitions in the expected types file.
  ast.register_type("Pet", object({field("petId", s64()), field("tag", ast::Type::option(str()))}, "A pet"));
  ast.register_type("list-pets-ok", variant({{std::nullopt, "Ok", ast::Type::list(id("Pet"))}}));
  // Both operations of `pets` refer to this error type, which shows that a `use` clause lists a
  // repeated name once.
  ast.register_type("list-pets-error", variant({{std::nullopt, "NotFound", std::nullopt},
                                                {std::nullopt, "Internal Server Error", str()}}));
  ast.register_type("get-pet-ok", variant({{std::nullopt, "Ok", id("Pet")}}));
  ast::Interface pets{"pets", {}, std::nullopt};
  pets.operations.push_back(operation("list-pets", {field("limit", ast::Type::option(s32()))},
                                      ast::Type::result(id("list-pets-ok"), id("list-pets-error")),
                                      "List all pets, newest first"));
  pets.operations.push_back(operation("get-pet", {field("petId", s64())},
                                      ast::Type::result(id("get-pet-ok"), id("list-pets-error"))));
  ast::Interface store{"store", {}, std::nullopt};
  store.operations.push_back(operation("ping", {}, std::nullopt));
  // Tests edit these by position: `interfaces[0]` is `pets`, and `interfaces[1].operations[0]` is
  // `ping`, so keep this order.
  ast.interfaces = {std::move(pets), std::move(store)};
  return ast;
}

}  // namespace kelv::wit::testing
