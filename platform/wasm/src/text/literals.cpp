// Numeric literals of the text format.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "text/sexpr.h"

namespace wasm::text {

namespace {

std::string strip_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

bool is_digit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Consumes `digit ('_'? digit)*` from the front of `s`; false when there is no digit.
bool take_num(std::string_view& s, bool hex) {
  std::size_t i = 0;
  if (s.empty() || !is_digit(s[0], hex)) return false;
  while (i < s.size()) {
    if (is_digit(s[i], hex)) {
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1], hex)) {
      i += 2;
    } else {
      break;
    }
  }
  s.remove_prefix(i);
  return true;
}

// The shapes the text format allows for a finite float (after its sign): `num(.frac?)?(e±num)?`
// in decimal or `0x hexnum(.hexfrac?)?(p±num)?`, underscores only between digits.
bool well_formed_float(std::string_view t) {
  const bool hex = t.starts_with("0x");
  if (hex) t.remove_prefix(2);
  if (!take_num(t, hex)) return false;
  if (t.starts_with('.')) {
    t.remove_prefix(1);
    take_num(t, hex);
  }
  if (!t.empty() && (hex ? (t[0] == 'p' || t[0] == 'P') : (t[0] == 'e' || t[0] == 'E'))) {
    t.remove_prefix(1);
    if (t.starts_with('+') || t.starts_with('-')) t.remove_prefix(1);
    if (!take_num(t, false)) return false;
  }
  return t.empty();
}

}  // namespace

// Integers of the text format: sign, decimal or 0x hex, `_` separators. `bits` bounds the value:
// unsigned up to 2^bits-1, signed down to -2^(bits-1).
std::optional<std::uint64_t> parse_int_bits(std::string_view text, int bits) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) neg = text[0] == '-', text.remove_prefix(1);
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) base = 16, text.remove_prefix(2);
  if (text.empty() || text[0] == '_' || text.back() == '_') return std::nullopt;
  unsigned __int128 v = 0;
  bool prev_us = false;
  for (char c : text) {
    if (c == '_') {
      if (prev_us) return std::nullopt;
      prev_us = true;
      continue;
    }
    prev_us = false;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
  }
  const unsigned __int128 umax = (static_cast<unsigned __int128>(1) << bits) - 1;
  if (neg) {
    if (v > (static_cast<unsigned __int128>(1) << (bits - 1))) return std::nullopt;
    return (std::uint64_t{0} - static_cast<std::uint64_t>(v)) & static_cast<std::uint64_t>(umax);
  }
  if (v > umax) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Floats: decimal, hex, inf, nan, nan:0x...; returned as bit patterns.
template <class F, class U, int Mant>
std::optional<U> parse_float(std::string_view text) {
  bool neg = false;
  std::string_view t = text;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) neg = t[0] == '-', t.remove_prefix(1);
  constexpr int kBits = sizeof(U) * 8;
  const U sign = neg ? U{1} << (kBits - 1) : 0;
  const U exp_all = ((U{1} << (kBits - 1 - Mant)) - 1) << Mant;
  if (t == "inf") return sign | exp_all;
  if (t == "nan") return sign | exp_all | (U{1} << (Mant - 1));
  if (t.starts_with("nan:0x")) {
    auto p = parse_int_bits(t.substr(4), 64);
    if (!p || *p == 0 || *p >= (std::uint64_t{1} << Mant)) return std::nullopt;
    return sign | exp_all | static_cast<U>(*p);
  }
  if (!well_formed_float(t)) return std::nullopt;
  const std::string s = strip_underscores(t);
  char* end = nullptr;
  F v;
  if constexpr (sizeof(F) == 4) v = std::strtof(s.c_str(), &end);
  else v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (std::isinf(v)) return std::nullopt;  // a literal too large for the type
  U bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits | sign;
}


std::optional<std::uint32_t> parse_f32_bits(std::string_view text) { return parse_float<float, std::uint32_t, 23>(text); }
std::optional<std::uint64_t> parse_f64_bits(std::string_view text) { return parse_float<double, std::uint64_t, 52>(text); }

}  // namespace wasm::text
