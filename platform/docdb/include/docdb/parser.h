// The parser: query text → syntax tree (docdb/ast.h).
//
// One pass over the text, linear in its length. Errors carry the line and column (1-based,
// columns in bytes) and what was expected; they quote at most the offending token (cut to a few
// characters), never the rest of the text, since query texts may hold secrets.
//
// Limits: texts longer than `max_length` are refused with `TooLong`; expressions or blocks
// nested deeper than `max_depth` are refused with `TooDeep` (the parser recurses, so the limit
// also bounds its stack use).
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "docdb/ast.h"
#include "docdb/error.h"

namespace docdb {

struct ParseLimits {
  std::size_t max_length = 16 * 1024 * 1024;
  unsigned max_depth = 128;
};

std::expected<ast::Query, LangError> parse(std::string_view text, ParseLimits limits = {});

// One expression alone (used for field DEFAULT/VALUE texts kept by the catalog and by tests).
std::expected<ast::ExprPtr, LangError> parse_expression(std::string_view text, ParseLimits limits = {});

// A type alone ("option<string>", "record<node>").
std::expected<ast::Type, LangError> parse_type(std::string_view text);

}  // namespace docdb
