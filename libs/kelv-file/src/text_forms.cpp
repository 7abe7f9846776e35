/*
 * Turns floats and quoted text into strings. The float and double overloads stay separate so that
 * the shortest digits are found for the type given: 0.1f yields 0.1, while widening it to double
 * first would yield 0.10000000149011612. Both number forms deal with NaN and the infinities first,
 * then let std::to_chars pick the digits, independent of the locale.
 */
#include "text_forms.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace kelv::file::detail {
namespace {

template <class F>
std::string to_chars_text(F value, std::chars_format format) {
  // The longest fixed text of a double, for a value near 2e-308, takes about 330 characters, so
  // 512 leaves room.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, format);
  return std::string(buf, r.ptr);
}

template <class F>
std::string special(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

template <class F>
std::string debug_impl(F value) {
  if (!std::isfinite(value)) return special(value);
  const F magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude >= F(1e16) || magnitude < F(1e-4))) {
    std::string sci = to_chars_text(value, std::chars_format::scientific);  // 1.5e+16, 1e-05
    const auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // Reading the exponent as an int drops the plus sign and the zero padding, so "-05" becomes -5
    // and "+16" becomes 16.
    int exponent = std::stoi(sci.substr(e + 1));
    return fmt::format("{}e{}", mantissa, exponent);
  }
  std::string fixed = to_chars_text(value, std::chars_format::fixed);
  if (fixed.find('.') == std::string::npos) fixed += ".0";
  return fixed;
}

template <class F>
std::string plain_impl(F value) {
  if (!std::isfinite(value)) return special(value);
  return to_chars_text(value, std::chars_format::fixed);
}

}  // namespace

std::string float_debug(double value) {
  return debug_impl(value);
}
std::string float_debug(float value) {
  return debug_impl(value);
}
std::string float_plain(double value) {
  return plain_impl(value);
}
std::string float_plain(float value) {
  return plain_impl(value);
}

std::string escape_debug(std::string_view text, char quote) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));  // C1 controls
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kelv::file::detail
