#include "support/prompt.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace support::prompt {

std::string_view debug_name(PromptErrorCode code) noexcept {
  switch (code) {
    case PromptErrorCode::NotATerminal: return "NotATerminal";
    case PromptErrorCode::Io: return "Io";
    case PromptErrorCode::Interrupted: return "Interrupted";
  }
  return "Unknown";
}

namespace {

Result<void> check(const Terminal& t) {
  if (!t.check_tty) return {};
  if (::isatty(::fileno(t.in)) != 1 || ::isatty(::fileno(t.out)) != 1)
    return std::unexpected(PromptError(PromptErrorCode::NotATerminal, "IO error: not a terminal"));
  return {};
}

Result<void> write(const Terminal& t, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), t.out) != text.size() || std::fflush(t.out) != 0)
    return std::unexpected(PromptError(PromptErrorCode::Io, fmt::format("IO error: {}", std::strerror(errno))));
  return {};
}

Result<std::string> read_line(const Terminal& t) {
  std::string line;
  for (;;) {
    int c = std::fgetc(t.in);
    if (c == EOF) {
      if (std::ferror(t.in))
        return std::unexpected(PromptError(PromptErrorCode::Io, fmt::format("IO error: {}", std::strerror(errno))));
      if (line.empty()) return std::unexpected(PromptError(PromptErrorCode::Interrupted, "IO error: unexpected end of input"));
      break;
    }
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  std::size_t start = line.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : line.substr(start);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<bool> confirm(std::string_view question, std::optional<bool> default_answer, const Terminal& term) {
  if (auto ok = check(term); !ok) return std::unexpected(ok.error());
  std::string_view hint = !default_answer ? "(y/n)" : *default_answer ? "(Y/n)" : "(y/N)";
  for (;;) {
    if (auto w = write(term, fmt::format("? {} {} ", question, hint)); !w) return std::unexpected(w.error());
    auto line = read_line(term);
    if (!line) return std::unexpected(line.error());
    std::string a = lower(*line);
    if (a == "y" || a == "yes") return true;
    if (a == "n" || a == "no") return false;
    if (a.empty() && default_answer) return *default_answer;
    if (auto w = write(term, "Please answer y or n.\n"); !w) return std::unexpected(w.error());
  }
}

Result<std::size_t> select(std::string_view question, std::span<const std::string> choices, const Terminal& term) {
  if (auto ok = check(term); !ok) return std::unexpected(ok.error());
  std::string menu = fmt::format("? {}\n", question);
  for (std::size_t i = 0; i < choices.size(); ++i) menu += fmt::format("  {}) {}\n", i + 1, choices[i]);
  menu += "> ";
  for (;;) {
    if (auto w = write(term, menu); !w) return std::unexpected(w.error());
    auto line = read_line(term);
    if (!line) return std::unexpected(line.error());
    std::string a = lower(*line);
    char* end = nullptr;
    unsigned long n = std::strtoul(a.c_str(), &end, 10);
    if (!a.empty() && *end == '\0' && n >= 1 && n <= choices.size()) return n - 1;
    for (std::size_t i = 0; i < choices.size(); ++i)
      if (lower(choices[i]) == a) return i;
    if (auto w = write(term, fmt::format("Please enter a number from 1 to {}.\n", choices.size())); !w)
      return std::unexpected(w.error());
  }
}

Result<std::string> input(std::string_view question, std::optional<std::string> default_value, const Terminal& term) {
  if (auto ok = check(term); !ok) return std::unexpected(ok.error());
  std::string text = default_value ? fmt::format("? {} ({}) ", question, *default_value) : fmt::format("? {} ", question);
  if (auto w = write(term, text); !w) return std::unexpected(w.error());
  auto line = read_line(term);
  if (!line) return std::unexpected(line.error());
  if (line->empty() && default_value) return *default_value;
  return *line;
}

}  // namespace support::prompt
