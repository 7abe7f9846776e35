#include "exec/collate.h"

#include <cstdint>
#include <vector>

namespace docdb::engine {
namespace {

// Code points of UTF-8 text (an invalid byte stands for itself).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      ok = ok && (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The ASCII letters a Latin-1 or Latin Extended-A letter is written with, lower case ("" when
// it is not one of them).
std::string_view fold_latin(char32_t c) {
  static constexpr std::string_view latin1[] = {
      // U+00C0 … U+00FF
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
      "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "ss",
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
      "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "y"};
  if (c >= 0xC0 && c <= 0xFF) return latin1[c - 0xC0];
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A comes in upper/lower pairs of one base letter each.
    static constexpr std::string_view ext =
        "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiiiiijjjjkkklllllllllllnnnnnnnnnoooooooooooorrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";
    std::size_t i = c - 0x100;
    if (i < ext.size()) return ext.substr(i, 1);
  }
  return {};
}

// The sequence a string compares by: under `collate` letters folded to lower-case ASCII.
std::vector<char32_t> sort_key(std::string_view s, bool collate) {
  auto cps = code_points(s);
  if (!collate) return cps;
  std::vector<char32_t> out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(c - 'A' + 'a');
    } else if (auto f = fold_latin(c); !f.empty()) {
      for (char x : f) out.push_back(static_cast<char32_t>(x));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_alnum(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }

std::strong_ordering compare_chars(char32_t a, char32_t b, bool collate) {
  if (collate) {
    bool x = is_alnum(a), y = is_alnum(b);
    if (x != y) return x ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return a <=> b;
}

}  // namespace

std::strong_ordering compare_text(std::string_view a, std::string_view b, bool collate, bool numeric) {
  auto x = sort_key(a, collate);
  auto y = sort_key(b, collate);
  std::size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (numeric && is_digit(x[i]) && is_digit(y[j])) {
      std::size_t ei = i, ej = j;
      while (ei < x.size() && is_digit(x[ei])) ++ei;
      while (ej < y.size() && is_digit(y[ej])) ++ej;
      std::size_t zi = i, zj = j;
      while (zi + 1 < ei && x[zi] == '0') ++zi;
      while (zj + 1 < ej && y[zj] == '0') ++zj;
      // Without leading zeros, the longer run is the larger number; else digit by digit.
      if (auto c = (ei - zi) <=> (ej - zj); c != 0) return c;
      for (std::size_t k = 0; k < ei - zi; ++k) {
        if (auto c = x[zi + k] <=> y[zj + k]; c != 0) return c;
      }
      if (auto c = (ei - i) <=> (ej - j); c != 0) return c;
      i = ei;
      j = ej;
      continue;
    }
    if (auto c = compare_chars(x[i], y[j], collate); c != 0) return c;
    ++i;
    ++j;
  }
  if (auto c = (x.size() - i) <=> (y.size() - j); c != 0) return c;
  return a <=> b;
}

}  // namespace docdb::engine
