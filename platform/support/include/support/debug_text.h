// Texts in the debug form used by error payloads and listings: backslash escapes for the quote,
// the backslash, newline, tab and carriage return, `\u{…}` for other control bytes. Error texts
// name values from outside (file keys, domains), so control bytes must never reach a terminal raw.
#pragma once

#include <string>
#include <string_view>

namespace support {

// The escaped body, without surrounding quotes.
std::string escape_debug(std::string_view text);

// The escaped text inside double quotes.
std::string debug_quoted(std::string_view text);

}  // namespace support
