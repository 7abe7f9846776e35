// Small UTF-8 helpers shared by the readers (private to the library).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/utf8.h"

namespace kelv::config::utf8 {

using support::utf8::encode;
using support::utf8::next;
using support::utf8::valid;

// Invalid sequences become U+FFFD, one per offending byte.
inline std::u32string decode_lossy(std::string_view s) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (auto cp = next(s, pos)) {
      out += *cp;
    } else {
      out += U'\uFFFD';
      ++pos;
    }
  }
  return out;
}

inline std::string lossy(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  for (char32_t c : decode_lossy(s)) out += encode(c);
  return out;
}

// The number of scalar values, or none when the text is not valid UTF-8.
inline std::optional<std::size_t> count(std::string_view s) {
  std::size_t pos = 0, n = 0;
  while (pos < s.size()) {
    if (!next(s, pos)) return std::nullopt;
    ++n;
  }
  return n;
}

}  // namespace kelv::config::utf8
