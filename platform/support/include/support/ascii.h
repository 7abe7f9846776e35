// ASCII text helpers for protocol and file texts (header names, keywords, version files): only the
// ASCII letters and white space are touched, every other byte (UTF-8 included) stays as it is,
// whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace support::ascii {

// `text` with the letters A-Z lower-cased.
inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether `text` is `lower_word` (written in lower case) in any letter case; compared in place,
// nothing allocated.
constexpr bool equals_lower(std::string_view text, std::string_view lower_word) noexcept {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// `text` without leading and trailing white space (space, \t, \n, \v, \f, \r).
inline std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// `text` without leading and trailing blanks (space and \t).
inline std::string_view trim_blanks(std::string_view text) noexcept {
  constexpr std::string_view kBlank = " \t";
  const auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

}  // namespace support::ascii
