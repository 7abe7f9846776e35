// Strict UTF-8: decoding one scalar value, validation and encoding, shared by every reader that
// must refuse overlong forms, surrogates and values above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support::utf8 {

constexpr bool is_scalar(char32_t c) noexcept { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The length (1 to 4) of the valid scalar value starting at s[pos], stored in *out when given;
// 0 when the bytes there are not valid UTF-8 (or pos is at the end).
inline std::size_t decode(std::string_view s, std::size_t pos, char32_t* out = nullptr) noexcept {
  if (pos >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[pos]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || n > s.size() - pos) return 0;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[pos + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || !is_scalar(cp)) return 0;
  if (out != nullptr) *out = cp;
  return n;
}

// Decodes the scalar value at `pos` and advances past it; nothing (and `pos` unchanged) when the
// bytes there are not valid UTF-8.
inline std::optional<char32_t> next(std::string_view s, std::size_t& pos) noexcept {
  char32_t cp = 0;
  std::size_t n = decode(s, pos, &cp);
  if (n == 0) return std::nullopt;
  pos += n;
  return cp;
}

inline bool valid(std::string_view s) noexcept {
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t n = decode(s, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// Appends the UTF-8 form of `cp` (a scalar value).
inline void append(std::string& out, char32_t cp) {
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
}

inline std::string encode(char32_t cp) {
  std::string out;
  append(out, cp);
  return out;
}

}  // namespace support::utf8
