// Unicode case mapping of UTF-8 texts, with the root locale's full mappings (ICU): the same
// result whatever the process's locale (a Turkish locale must not make "I" a dotless i), and a
// text's length may change ("İ" lower-cases to "i" and a combining dot above).
#pragma once

#include <string>
#include <string_view>

namespace support::unicode {

// `text` lower-cased. Bytes that are not UTF-8 become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace support::unicode
