/*
 * Handles UTF-8 text held as plain bytes: code points, HTML escaping, case changes, trimming,
 * replacing, and printed numbers and quoted strings. The functions that must see whole characters
 * walk the text with next_code_point, which moves their index forward by at least one byte, so
 * their loops end even on malformed input. Upper and title case go through map_case, which hands
 * non-ASCII text to ICU as UTF-16 and converts the result back. No state is kept between calls.
 */
#include "text.h"

#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/unicode.h"
#include "support/utf8.h"

namespace tmpl::detail {

std::size_t invalid_utf8_at(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = support::utf8::decode(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Needs i < s.size(). The lead byte gives the length; a stray continuation byte, a sequence cut
// off by the end of the text or a bad continuation byte yields just the first byte, and decoding
// resumes at the one after it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return c;
  }
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four. For
  // C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i += len;
  return cp;
}

// Does no range check, so c must be at most 0x10FFFF. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

// The same set as Python's str.isspace, which counts 0x1C to 0x1F; the zero-width space U+200B is
// outside it.
bool is_space(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Going byte by byte is enough, as the bytes of multi-byte characters are 0x80 or above and match
// no case. In a single pass the & of an inserted entity is not escaped again.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

namespace {

enum class Case { Upper, Title };

// Full Unicode case mapping (one letter may become several, as "ß" upper-cases to "SS"); lower
// case is support's.
std::string map_case(std::string_view s, Case which) {
  if (s.empty()) return {};
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && which != Case::Title) {
    std::string out(s);
    for (char& c : out) {
      if (which == Case::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t len16 = 0;
  // With no buffer this call only measures, which ICU reports as an overflow error. ICU functions
  // do nothing when err already holds a failure, so it is cleared before the real conversion.
  u_strFromUTF8Lenient(nullptr, 0, &len16, s.data(), static_cast<std::int32_t>(s.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> in(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8Lenient(in.data(), len16 + 1, &len16, s.data(), static_cast<std::int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  std::vector<UChar> mapped(static_cast<std::size_t>(len16) * 3 + 8);
  std::int32_t n = 0;
  // On overflow ICU still returns the full length needed, so a second attempt with n + 1 units
  // fits.
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    const auto cap = static_cast<std::int32_t>(mapped.size());
    if (which == Case::Upper) n = u_strToUpper(mapped.data(), cap, in.data(), len16, "", &err);
    if (which == Case::Title) n = u_strToTitle(mapped.data(), cap, in.data(), len16, nullptr, "", &err);
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
    mapped.resize(static_cast<std::size_t>(n) + 1);
  }
  if (U_FAILURE(err)) return std::string(s);
  std::int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, mapped.data(), n, &err);
  std::string out(static_cast<std::size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  // The buffer has no room for ICU's terminator; that sets only a warning, which U_FAILURE does
  // not count.
  u_strToUTF8(out.data(), len8, &len8, mapped.data(), n, &err);
  return U_FAILURE(err) ? std::string(s) : out;
}

// The first code point mapped with `first`, the rest lower-cased.
std::string first_then_lower(std::string_view s, Case first) {
  if (s.empty()) return {};
  std::size_t i = 0;
  const char32_t c = next_code_point(s, i);
  // An ASCII letter's title case is its upper case; only others need the Unicode tables.
  if (c < 0x80 && first == Case::Title) first = Case::Upper;
  return map_case(s.substr(0, i), first) + support::unicode::unicode_lower(s.substr(i));
}

}  // namespace

std::string to_upper(std::string_view s) { return map_case(s, Case::Upper); }
// Title case differs from upper case for some letters: U+01C6 becomes U+01C5 here, while title()
// asks for Case::Upper and gets U+01C4.
std::string capitalize(std::string_view s) { return first_then_lower(s, Case::Title); }

std::string title(std::string_view s) {
  const auto separator = [](char32_t c) {
    return is_space(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
  };
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of separators is copied unchanged, the word after it starts upper-case.
    std::size_t start = i;
    std::size_t j = i;
    // The first code point decides the kind of this run. The inner loop reads ahead with k and
    // moves i only on a match, so it takes at least that one. "foo(bar" splits into "foo", "(" and
    // "bar", giving "Foo(Bar".
    const bool sep = separator(next_code_point(s, j));
    while (i < s.size()) {
      std::size_t k = i;
      if (separator(next_code_point(s, k)) != sep) break;
      i = k;
    }
    const auto piece = s.substr(start, i - start);
    out += sep ? std::string(piece) : first_then_lower(piece, Case::Upper);
  }
  return out;
}

std::string trim(std::string_view s, const std::string* chars) {
  const auto strip = [&](char32_t c) {
    if (chars == nullptr) return is_space(c);
    // An empty but non-null `chars` strips nothing.
    for (std::size_t k = 0; k < chars->size();)
      if (next_code_point(*chars, k) == c) return true;
    return false;
  };
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t k = begin;
    if (!strip(next_code_point(s, k))) break;
    begin = k;
  }
  // UTF-8 is decoded forwards, so the end is found by noting the offset after the last kept code
  // point. Trimming x from "xxhixx" gives begin 2 and end 4; if everything is stripped, end stays
  // at begin and the result is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    if (!strip(next_code_point(s, i))) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string replace(std::string_view s, std::string_view from, std::string_view to, long long count) {
  std::string out;
  long long done = 0;
  const auto more = [&] { return count < 0 || done < count; };
  if (from.empty()) {
    std::size_t i = 0;
    // Inserting before the end test puts one more copy after the last character: "abc" with "."
    // gives ".a.b.c.". Once count is used up, the remaining characters are still copied.
    while (true) {
      if (more()) {
        out += to;
        ++done;
      }
      if (i >= s.size()) break;
      const std::size_t start = i;
      next_code_point(s, i);
      out += s.substr(start, i - start);
    }
    return out;
  }
  std::size_t i = 0;
  // The search resumes after the match in s, so matches do not overlap and inserted text is not
  // searched. Replacing a by b in "aaa" with count 2 gives "bba".
  while (more()) {
    const auto hit = s.find(from, i);
    if (hit == std::string_view::npos) break;
    out += s.substr(i, hit - i);
    out += to;
    i = hit + from.size();
    ++done;
  }
  out += s.substr(i);
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as d, at most 17, so the
  // buffer is ample.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // The same limits as Python's repr: 0.0001 has exponent -4 and prints in full, 1e16 switches to
  // "1e+16".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
      // Digits before the point: 123456789.125 has exponent 8, so nine. 100.0 has the single digit
      // "1" and needs three, so two zeros are added.
      const auto point = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= point) {
        out += digits + std::string(point - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, point) + "." + digits.substr(point);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exponent < 0 ? "e-" : "e+";
  const int mag = exponent < 0 ? -exponent : exponent;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
  return out;
}

std::string quoted(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Text with both kinds of quote goes in single quotes; its single quotes are escaped and its
  // double quotes stay as they are.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(s, i);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[(c >> 4) & 0xF];
      out += hex[c & 0xF];
    } else {
      out += s.substr(start, i - start);
    }
  }
  out += quote;
  return out;
}

}  // namespace tmpl::detail
