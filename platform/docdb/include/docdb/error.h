// Failures of the language layer: parsing, evaluation, casts and functions.
//
// The display texts follow the language's own wording where callers match on them (for example
// "Expected a string but found …" of casts, "Couldn't coerce value for field …" is the engine's).
#pragma once

#include <string_view>

#include "support/error.h"

namespace docdb {

enum class LangErrorCode {
  Parse,             // the text is not valid (position and expectation in the display)
  TooLong,           // the text is longer than the parser accepts
  TooDeep,           // nesting beyond the parser's or the evaluator's depth limit
  InvalidCast,       // a cast that cannot convert the value
  InvalidArgument,   // a function given arguments of the wrong kind or count
  UnknownFunction,   // a function name that does not exist
  InvalidOperation,  // an operator applied to values it cannot combine (overflow, kinds)
  Thrown,            // THROW: the display is the thrown text
  Engine,            // a failure of the engine behind the evaluation context (kept as cause)
};

std::string_view debug_name(LangErrorCode code);

using LangError = support::Error<LangErrorCode>;

}  // namespace docdb
