// Diagnostic texts of fields and everything a field contains: a record is its name and its
// members by name between braces, a kind its name with its payload in parentheses, absent values
// None, present ones Some(...), texts quoted. For diagnostics and golden tests only; nothing
// parses them.
#pragma once

#include <string>

#include "ast-core/ast.h"
#include "ast-core/type.h"

namespace kelv::ast {

std::string debug_text(const Field& field);
std::string debug_text(const Type& type);
std::string debug_text(const ValidationRule& rule);
std::string debug_text(const DefaultValue& value);
std::string debug_text(const FieldMetadata& metadata);
std::string debug_text(const Docs& docs);
std::string debug_text(const AdditionalProperties& value);
std::string debug_text(const AnySchema& schema);
std::string debug_text(FieldLocation location);

// The same form for the rest of the tree, so that a whole filled tree can be shown (and compared
// against a golden text) in one piece.
std::string debug_text(const TypeDefinition& definition);
std::string debug_text(const Operation& operation);
std::string debug_text(const Interface& interface);
std::string debug_text(const HttpRoute& route);
std::string debug_text(const ApplicationInformation& information);
// The registry as a list of (key, definition) pairs in its order, then interfaces and information;
// one line per registered type and per interface so that golden diffs stay readable.
std::string debug_text(const Ast& ast);

}  // namespace kelv::ast
