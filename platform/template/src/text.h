// Text helpers of the engine: UTF-8, HTML escaping, case mapping and the printed forms of values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tmpl::detail {

// Offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view s);
// Decodes the code point at `i` and advances `i`; a malformed byte decodes as itself.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);
std::size_t code_point_count(std::string_view s);
bool is_space(char32_t c);

// Appends `s` with & < > " ' replaced by their HTML entities.
void append_escaped(std::string& out, std::string_view s);

std::string to_upper(std::string_view s);
// First character in title case, the rest lower case.
std::string capitalize(std::string_view s);
// Every word upper-cased at its start and lower-cased after; words begin after white space and
// after any of - ( { [ <.
std::string title(std::string_view s);
// Removes white space (or, when `chars` is given, any of its characters) from both ends.
std::string trim(std::string_view s, const std::string* chars);
// Replaces up to `count` occurrences (all when negative); an empty `from` inserts `to` around
// every character.
std::string replace(std::string_view s, std::string_view from, std::string_view to, long long count);

// Shortest text that reads back as the same double: "1.0", "0.5", "1e+16", "inf", "nan".
std::string float_text(double d);
// A text quoted for display inside a printed list or map: in single quotes, or in double quotes
// when it holds a single quote and no double quote; backslashes and control characters escaped.
std::string quoted(std::string_view s);

}  // namespace tmpl::detail
