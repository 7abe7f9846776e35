// Small UTF-8 helpers shared by the readers (private to the library).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelv::config::utf8 {

// Decodes one scalar value at `pos`; on success advances `pos`. Surrogates, overlong forms and
// values above U+10FFFF are invalid.
inline std::optional<char32_t> next(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (pos >= s.size()) return std::nullopt;
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return std::nullopt;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

inline bool valid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!next(s, pos)) return false;
  }
  return true;
}

inline std::string encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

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
