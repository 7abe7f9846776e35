// Text forms of numbers and characters shared by the records' debug form, the listing and JSON.
#pragma once

#include "support/utf8.h"

#include <string>
#include <string_view>

namespace kelv::file::detail {

// Shortest text that reads back to the same value, at least one digit after the point, exponent
// form (1e16, 1e-5) when |x| >= 1e16 or 0 < |x| < 1e-4; NaN, inf, -inf.
std::string float_debug(double value);
std::string float_debug(float value);
// Shortest text that reads back to the same value, never an exponent, no fraction for whole
// numbers (2.0 -> "2"); NaN, inf, -inf.
std::string float_plain(double value);
std::string float_plain(float value);

inline void append_utf8(std::string& out, char32_t c) { support::utf8::append(out, c); }
// Backslash escapes for a quoted debug form: the quote, the backslash, newline as \n, other
// control characters as \u{1b}.
std::string escape_debug(std::string_view text, char quote);

// A Unicode scalar value (no surrogates, at most U+10FFFF).
inline bool is_scalar(char32_t c) noexcept { return support::utf8::is_scalar(c); }

}  // namespace kelv::file::detail
