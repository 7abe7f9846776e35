// The one function that turns a name written by a person (a tag, an operation id, a reason phrase,
// a title) into a lower-case, dash-separated WIT identifier. The reader, the WIT generator and the
// project generators all call it, so a name comes out alike in every generated file.
#pragma once

#include <string>
#include <string_view>

namespace kelv::ast {

// Capitals start a new word (a run of capitals stays one word), blanks and underscores become
// "-", a digit is dropped when it is the first input character or follows a "-", every other
// character outside a-z, 0-9 and "-" is dropped; an exact WIT keyword gets a leading "%"; then each
// "--" becomes "-" in one left-to-right pass. Leading/trailing dashes stay. Never fails; the result
// may be empty.
std::string sanitize(std::string_view name);

}  // namespace kelv::ast
