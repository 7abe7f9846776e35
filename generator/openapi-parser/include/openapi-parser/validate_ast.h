// The last step of a parse: the filled syntax model is checked for what the generators cannot
// render (empty records and cases, unnamed interfaces and operations, unusable routes, type ids
// that no reference registered, results without types, asynchronous types, structured header
// and query parameters). Every finding is one line of one message; nothing stops early.
#pragma once

#include <expected>

#include "ast-core/ast.h"
#include "openapi-parser/error.h"

namespace kelv::openapi {

// Success, or `AstValidationFailed` carrying every finding, one line each, each ending in "\n".
// Reads the model only.
std::expected<void, OpenApiParserError> validate_ast(const ast::Ast& ast);

}  // namespace kelv::openapi
