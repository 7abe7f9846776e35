#include "ast-core/sanitize.h"

#include <array>

namespace kelv::ast {

namespace {

constexpr std::array<std::string_view, 12> kKeywords = {
    "enum", "func", "resource", "world", "import", "type",
    "package", "variant", "flags", "record", "interface", "export"};

}  // namespace

std::string sanitize(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  bool after_capital = false;
  // Bytes of a multi-byte UTF-8 character are all >= 0x80 and fall into the "dropped" class, so
  // walking bytes drops whole characters; `first` is about the first character, which is also the
  // first byte.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool first = i == 0;
    if (c >= 'A' && c <= 'Z') {
      if (!first && !after_capital) out.push_back('-');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      after_capital = true;
    } else if (c == ' ' || c == '_') {
      out.push_back('-');
      after_capital = false;
    } else if (c == '-' || (c >= 'a' && c <= 'z')) {
      out.push_back(c);
      after_capital = false;
    } else if (c >= '0' && c <= '9') {
      if (first || (!out.empty() && out.back() == '-')) continue;
      out.push_back(c);
      after_capital = false;
    }
    // Anything else is dropped and leaves the flag as it was.
  }
  for (auto keyword : kKeywords) {
    if (out == keyword) {
      out.insert(out.begin(), '%');
      break;
    }
  }
  std::string collapsed;
  collapsed.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '-' && i + 1 < out.size() && out[i + 1] == '-') {
      collapsed.push_back('-');
      ++i;  // the pair becomes one dash; the text after it is not rescanned with it
    } else {
      collapsed.push_back(out[i]);
    }
  }
  return collapsed;
}

}  // namespace kelv::ast
