// The built-in functions of the language (`string::concat`, `type::thing`, `count`, …).
//
// Aggregates (`count`, `math::sum`, `math::max`, `math::min`, `array::group`…) in a SELECT with
// GROUP BY/GROUP ALL: the engine evaluates the argument per row, collects the values of a group
// into an array and calls the function once with that array (count() counts the truthy ones).
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "docdb/error.h"
#include "docdb/value.h"

namespace docdb {

struct Env;

// Calls the built-in `name` ("string::concat"); UnknownFunction when there is none.
// `env` gives time::now() its statement time.
std::expected<Value, LangError> call_builtin(std::string_view name, std::span<Value> args, Env& env);

// True for the functions that aggregate over a group in a SELECT with GROUP BY/GROUP ALL.
bool is_aggregate(std::string_view name);

}  // namespace docdb
