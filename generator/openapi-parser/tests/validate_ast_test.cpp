/*
 * Runs validate_ast on small hand-built models and compares the complete error text. Builder
 * functions make fields, operations and a tree with one interface, and a helper reduces the result
 * to one string that is empty on success, so passing and failing models are checked by the same
 * comparison. The expected strings fix the wording of the messages as well as their order.
 */
#include "openapi-parser/validate_ast.h"

#include <gtest/gtest.h>

namespace kelv::openapi {
namespace {

using ast::Type;

// Without a location the metadata is left as it was initialised, so such a field says nothing
// about its placement. The stream parameter and the return values below are built this way.
ast::Field field(std::string name, Type ty, std::optional<ast::FieldLocation> location = std::nullopt) {
  ast::Field f{};
  f.name = std::move(name);
  f.ty = std::move(ty);
  if (location) f.metadata = ast::FieldMetadata{std::nullopt, location};
  return f;
}

// Builds a GET operation. Empty lists are not assigned, which leaves the members in their default
// state instead of holding a list without elements. The path goes in unchecked, so braces or an
// empty string reach the validator as written.
ast::Operation operation(std::string name, std::string path, std::vector<ast::Field> parameters = {},
                         std::vector<ast::Field> results = {}) {
  ast::Operation op;
  op.name = std::move(name);
  op.route = ast::HttpRoute::make(ast::HttpMethod::GET, path);
  if (!parameters.empty()) op.parameters = std::move(parameters);
  if (!results.empty()) op.results = std::move(results);
  return op;
}

// The interface name `pets` matters: it shows up in the message about an operation without a name.
ast::Ast with_operations(std::vector<ast::Operation> operations) {
  ast::Ast tree;
  ast::Interface interface;
  interface.name = "pets";
  interface.operations = std::move(operations);
  tree.interfaces.push_back(std::move(interface));
  return tree;
}

// All findings arrive joined in the first text, so one string comparison covers them. The code is
// checked with EXPECT because the ASSERT macros return without a value and cannot be used in a
// function that returns a string. An error without texts makes at(0) throw, which fails the test.
std::string findings(const ast::Ast& tree) {
  auto result = validate_ast(tree);
  if (result) return {};
  EXPECT_EQ(result.error().code(), OpenApiParserErrorCode::AstValidationFailed);
  return result.error().texts().at(0);
}

TEST(ValidateAst, EmptyModelHasNoInterfaces) {
  EXPECT_EQ(findings(ast::Ast{}),
            "No interfaces has been generated from the OpanAPI-specification. Check on your Paths declarations.\n");
}

// The interfaces enter the tree before the types, yet the type messages are expected first, so the
// order comes from the validator. Among themselves the types are reported in the order of
// registration: `NoCases` precedes `Gaps`, which sorting by name would reverse.
TEST(ValidateAst, RegisteredTypesComeBeforeInterfaces) {
  ast::Ast tree = with_operations({operation("", "/pets/{petId}")});
  // Interfaces and operations are counted from 1 in the messages: this second interface is nr `2`,
  // and the unnamed operation is number `1`.
  tree.interfaces.push_back(ast::Interface{});
  tree.register_type("Empty", ast::TypeDefinition{ast::TypeDefinition::Object{std::nullopt, "Empty", {}, std::nullopt}});
  // The unknown id is wrapped in a list, so finding `Missing` takes a look at the element type and
  // not just at the type of the field.
  tree.register_type("Order", ast::TypeDefinition{ast::TypeDefinition::Object{
                                  std::nullopt, "Order", {field("items", Type::list(Type::type_id("Missing")))}, std::nullopt}});
  // The inner name is empty, so the messages can only identify this type by the key it is
  // registered under. The missing name and the missing cases are reported separately.
  tree.register_type("NoCases", ast::TypeDefinition{ast::TypeDefinition::Enum{std::nullopt, "", std::nullopt}});
  // Two of the three cases are empty, and the same message is expected twice: once for each empty
  // case, not once for the enum.
  tree.register_type("Gaps", ast::TypeDefinition{ast::TypeDefinition::Enum{
                                 std::nullopt, "Gaps", std::vector<ast::EnumCase>{{std::nullopt, ""}, {std::nullopt, "a"}, {std::nullopt, ""}}}});
  tree.register_type("V", ast::TypeDefinition{ast::TypeDefinition::Variant{std::nullopt, "", {}}});
  EXPECT_EQ(findings(tree),
            "Registered data-type `Empty` is an object but with empty properties which is not supported.\n"
            "We have failed to resolve the data-type `Missing`. Placed in the parent Order. We don't support "
            "referencing all return-types yet, try to structure this return type as inline instead.\n"
            "Registered data-type `NoCases` is an enum but the enum is missing a name\n"
            "Registered data-type `NoCases` is an enum but with empty cases this is not supported.\n"
            "Registered data-type `Gaps` is an enum but it contains an empty enum-case\n"
            "Registered data-type `Gaps` is an enum but it contains an empty enum-case\n"
            "Registered data-type `V` is an variant but the variant is missing a name\n"
            "Registered data-type `V` is a variant but with empty variant this is not supported.\n"
            "Operation number `1` in the interface `pets` (derived from the tag), has an empty OperationId\n"
            "OperationId `` has an invalid path registrered: `/pets/{petId}`, we only support the following syntax "
            "for now: ^(/[a-zA-Z0-9._~!$&'()*+,;=:@%-]*)*$ \n"
            "Interface (derived from tags) nr `2` has an empty name, which is invalid.\n");
}

TEST(ValidateAst, RoutesAndParameters) {
  // An empty `expected` stands for a model that passes, matching what the helper returns on
  // success.
  struct Case {
    const char* what;
    ast::Operation op;
    std::string expected;
  };
  ast::Operation no_route = operation("a", "/");
  // Dropping the whole route gives one combined message. Keeping the route but clearing both of
  // its members, as in the next operation, gives two separate ones.
  no_route.route.reset();
  ast::Operation no_method = operation("a", "/");
  no_method.route->method.reset();
  no_method.route->path.reset();
  // Lists are refused in query and also when wrapped in an option, but accepted in the body. An
  // unresolved header type yields two messages, since it also counts as an unsupported type for
  // that location. A result with neither side is an error, while one with only an error type is
  // faulted just for the unresolved `E`, not for the absent success type.
  const Case cases[] = {
      {"plain paths pass", operation("a", "/pets"), ""},
      {"the root passes", operation("a", "/"), ""},
      {"the empty path passes", operation("a", ""), ""},
      {"no route", no_route, "OperationId `a` is missing its path and http-method.\n"},
      {"no method and no path", no_method,
       "OperationId `a` is missing its http-method.\nOperationId `a` is missing its http-path.\n"},
      {"query list", operation("a", "/", {field("ids", Type::list(Type{Type::String{}}), ast::FieldLocation::QUERY)}),
       "OperationId `a` is expecting the parameter `ids` in header or query, with a unsupported type. We do not "
       "support arrays or complex types in the header and query location. Please consider to place this parameter "
       "in the requestbody instead.\n"},
      {"optional query list is looked through",
       operation("a", "/", {field("ids", Type::option(Type::list(Type{Type::String{}})), ast::FieldLocation::QUERY)}),
       "OperationId `a` is expecting the parameter `ids` in header or query, with a unsupported type. We do not "
       "support arrays or complex types in the header and query location. Please consider to place this parameter "
       "in the requestbody instead.\n"},
      {"body list passes", operation("a", "/", {field("ids", Type::list(Type{Type::String{}}), ast::FieldLocation::BODY)}),
       ""},
      {"unresolved header type", operation("a", "/", {field("h", Type::type_id("Nope"), ast::FieldLocation::HEADER)}),
       "OperationId `a` is expecting the parameter `h`, but we have failed to resolve the data-type `Nope`. We don't "
       "support referencing all parameters yet, try to structure this parameter as inline instead.\n"
       "OperationId `a` is expecting the parameter `h` in header or query, with a unsupported type. We do not "
       "support arrays or complex types in the header and query location. Please consider to place this parameter "
       "in the requestbody instead.\n"},
      {"stream parameter", operation("listPets", "/", {field("stream", Type{Type::Stream{}})}),
       "OperationId `listPets` is expecting the parameter `stream`. But we don't support Stream data-type `stream` "
       "placed in the object .\n"},
      {"empty result", operation("a", "/", {}, {field("r", Type::result(std::nullopt, std::nullopt))}),
       "OperationId `a` is expecting the return-value `r`, but we have failed to resolve the data-types for both "
       "success and error result. We don't support referencing all return-values yet, try to structure this "
       "return-value as inline instead.\n"},
      {"error-only result", operation("a", "/", {}, {field("r", Type::result(std::nullopt, Type::type_id("E")))}),
       "OperationId `a` is expecting the return-value `r`, but we have failed to resolve the data-type `E`. We don't "
       "support referencing all return-values yet, try to structure this return-value as inline instead.\n"},
      {"future result", operation("a", "/", {}, {field("r", Type{Type::Future{}})}),
       "OperationId `a` is expecting the return-value `r`. But we don't support Future data-type `r` placed in the "
       "parent .\n"},
  };
  // Each operation gets its own tree, so findings cannot mix between cases. EXPECT lets the
  // remaining cases run after a mismatch, and the trace names the one that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(findings(with_operations({c.op})), c.expected);
  }
}

}  // namespace
}  // namespace kelv::openapi
