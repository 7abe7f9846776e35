// The text patch RETURN DIFF gives for a changed string (the `value` of a `change` operation).
#pragma once

#include <string>
#include <string_view>

namespace docdb::engine {

// A patch that turns `before` into `after`: "@@ -a,b +c,d @@" hunks of context (' '), deleted
// ('-') and inserted ('+') lines, each line's text URI-escaped (spaces kept).
std::string text_patch(std::string_view before, std::string_view after);

}  // namespace docdb::engine
