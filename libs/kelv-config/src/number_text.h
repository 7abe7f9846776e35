// Number texts shared by the writers and the listing (private).
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace kelv::config::detail {

// The shortest decimal text that reads back to the same value, written without an exponent
// ("1" for 1.0, "0.0001" for 1e-4, "1000000000000000000000" for 1e21).
template <class F>
std::string plain_float_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", value);  // shortest round-trip digits
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  // s = [-]d[.ddd]e[+-]xx
  bool negative = s[0] == '-';
  if (negative) {
    s.erase(0, 1);
    --e;
  }
  int exponent = std::atoi(s.c_str() + e + 1);
  std::string digits = s.substr(0, e);
  if (auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  int point = exponent + 1;  // digits before the decimal point
  if (digits == "0") {
    out = "0";
  } else if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

// A float as the double whose shortest text equals the float's shortest text, so that JSON
// writers print 0.1 for 0.1f instead of 0.10000000149011612.
inline double float_as_json_double(float value) {
  std::string text = fmt::format("{}", value);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace kelv::config::detail
