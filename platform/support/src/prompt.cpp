/*
 * Asks questions on a pair of streams and reads the answers line by line, and also turns text into
 * integers, floats and booleans under strict rules. Each question first passes check, then writes
 * its prompt, reads a trimmed line and, except in input, repeats until the answer is acceptable.
 * The themed questions share the helpers in detail for asking, refusing and showing the final
 * answer. Failed streams and unreadable text come back as PromptError values, while a wrong answer
 * only leads to another round.
 */
#include "support/prompt.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "support/ascii.h"
#include "support/term.h"

namespace support::prompt {

std::string_view debug_name(PromptErrorCode code) noexcept {
  switch (code) {
    case PromptErrorCode::NotATerminal: return "NotATerminal";
    case PromptErrorCode::Io: return "Io";
    case PromptErrorCode::Interrupted: return "Interrupted";
    case PromptErrorCode::EmptyChoices: return "EmptyChoices";
    case PromptErrorCode::Unreadable:
      return "Unreadable";
  }
  return "Unknown";
}

namespace {

// Both streams must be terminals, so redirecting either one is refused. With check_tty off any
// stream will do, such as a pipe or a file.
Result<void> check(const Terminal& t) {
  if (!t.check_tty) return {};
  if (::isatty(::fileno(t.in)) != 1 || ::isatty(::fileno(t.out)) != 1)
    return std::unexpected(PromptError(PromptErrorCode::NotATerminal, "IO error: not a terminal"));
  return {};
}

// The flush is needed because prompts end without a newline and would otherwise sit in the buffer
// while the program waits for input.
Result<void> write(const Terminal& t, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), t.out) != text.size() || std::fflush(t.out) != 0)
    return std::unexpected(PromptError(PromptErrorCode::Io, fmt::format("IO error: {}", std::strerror(errno))));
  return {};
}

// Reads up to a newline and trims blanks at both ends, so "  yes \r\n" gives "yes". End of input
// is Interrupted only when nothing was read before it; a last line without a newline still counts
// as an answer.
Result<std::string> read_line(const Terminal& t) {
  std::string line;
  for (;;) {
    // Kept as an int so that EOF stays distinct from every byte value.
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

using ascii::lower;

}  // namespace

Result<bool> confirm(std::string_view question, std::optional<bool> default_answer, const Terminal& term) {
  if (auto ok = check(term); !ok) return std::unexpected(ok.error());
  // The capital letter marks what an empty line will mean.
  std::string_view hint = !default_answer ? "(y/n)" : *default_answer ? "(Y/n)" : "(y/N)";
  for (;;) {
    if (auto w = write(term, fmt::format("? {} {} ", question, hint)); !w) return std::unexpected(w.error());
    auto line = read_line(term);
    if (!line) return std::unexpected(line.error());
    std::string a = lower(*line);
    if (a == "y" || a == "yes") return true;
    if (a == "n" || a == "no") return false;
    // Without a default an empty line is treated like any other wrong answer and the question is
    // put again.
    if (a.empty() && default_answer) return *default_answer;
    if (auto w = write(term, "Please answer y or n.\n"); !w) return std::unexpected(w.error());
  }
}

// The menu counts from 1 and the result from 0, so typing "2" returns 1. An answer may also be the
// text of a choice, in any letter case.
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
    // The test on end refuses trailing text such as "2x". A number too large for strtoul comes
    // back as ULONG_MAX and fails the upper bound.
    if (!a.empty() && *end == '\0' && n >= 1 && n <= choices.size()) return n - 1;
    // Reached when the answer is no valid number. The first match wins, so of two choices that
    // differ only in case the later can be picked by number alone.
    for (std::size_t i = 0; i < choices.size(); ++i)
      if (lower(choices[i]) == a) return i;
    if (auto w = write(term, fmt::format("Please enter a number from 1 to {}.\n", choices.size())); !w)
      return std::unexpected(w.error());
  }
}

// Asks once and accepts whatever comes. An empty line gives the default or, without one, an empty
// string.
Result<std::string> input(std::string_view question, std::optional<std::string> default_value, const Terminal& term) {
  if (auto ok = check(term); !ok) return std::unexpected(ok.error());
  std::string text = default_value ? fmt::format("? {} ({}) ", question, *default_value) : fmt::format("? {} ", question);
  if (auto w = write(term, text); !w) return std::unexpected(w.error());
  auto line = read_line(term);
  if (!line) return std::unexpected(line.error());
  if (line->empty() && default_value) return *default_value;
  return *line;
}

// ---------------------------------------------------------------------------------------------
// Themed questions

namespace {

// Leaves the text free of escape codes when the theme has no colours.
std::string styled(std::string_view text, const Theme& theme, term::Style style) {
  return theme.colorful ? term::paint(text, style) : std::string(text);
}

}  // namespace

namespace detail {

Result<void> check_terminal(const Terminal& term) { return check(term); }

// Returns an empty optional for an empty line and does not fill in default_text, which is only
// displayed; the caller decides what an empty answer means.
Result<std::optional<std::string>> ask_line(std::string_view question, const std::optional<std::string>& default_text,
                                            const Theme& theme, const Terminal& term) {
  std::string text = styled(theme.prefix, theme, term::bold(term::Color::Yellow)) + " " +
                     styled(question, theme, term::kBold);
  if (default_text) text += " " + styled(fmt::format("[{}]", *default_text), theme, {.color = term::Color::Cyan});
  text += " \u203a ";
  if (auto w = write(term, text); !w) return std::unexpected(w.error());
  auto line = read_line(term);
  if (!line) return std::unexpected(line.error());
  if (line->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*line));
}

Result<void> refuse(std::string_view message, const Theme& theme, const Terminal& term) {
  return write(term, styled(fmt::format("{} {}", theme.error, message), theme, {.color = term::Color::Red}) + "\n");
}

// After Enter the cursor is one row below the typed answer, so the escape codes move up a row and
// clear it. Only that row goes: the items listed by choose stay on screen above the result.
Result<void> answered(std::string_view question, std::string_view answer, const Theme& theme, const Terminal& term) {
  // On a terminal the typed line is replaced by the answered form; elsewhere it is only added.
  std::string text = term.check_tty && term::styling() ? "\x1b[1A\x1b[2K" : "";
  text += styled(theme.done, theme, {.color = term::Color::Green}) + " " + std::string(question) + " \u00b7 " +
          styled(answer, theme, {.color = term::Color::Green}) + "\n";
  return write(term, text);
}

}  // namespace detail

// Repeats until an answer passes. The default goes through validate like typed text, so a default
// that validate rejects is refused each time it is taken.
Result<std::string> ask_text(const TextQuestion& q, const Theme& theme, const Terminal& term) {
  if (auto ok = check(term); !ok) return std::unexpected(ok.error());
  for (;;) {
    auto line = detail::ask_line(q.question, q.default_value, theme, term);
    if (!line) return std::unexpected(line.error());
    std::string answer;
    if (*line) {
      answer = **line;
    } else if (q.default_value) {
      answer = *q.default_value;
    } else if (!q.allow_empty) {
      // Nothing was typed, there is no default and empty is not allowed: the question is simply
      // put again, without a message.
      continue;
    }
    if (q.validate) {
      // validate returns the message to show on refusal, or nothing when the answer is fine.
      if (auto message = q.validate(answer)) {
        if (auto w = detail::refuse(*message, theme, term); !w) return std::unexpected(w.error());
        continue;
      }
    }
    if (auto w = detail::answered(q.question, answer, theme, term); !w) return std::unexpected(w.error());
    return answer;
  }
}

// Works like select, with an optional preselected item that an empty line accepts. The result is
// an index into items, counted from 0.
Result<std::size_t> choose(std::string_view question, std::span<const std::string> items,
                           std::optional<std::size_t> start, const Theme& theme, const Terminal& term) {
  if (auto ok = check(term); !ok) return std::unexpected(ok.error());
  // With no items no answer could be accepted, and the loop below would not end.
  if (items.empty())
    return std::unexpected(PromptError(PromptErrorCode::EmptyChoices, "IO error: there are no items to choose from"));
  // start is later used as an index into items, so one beyond the end is dropped and the question
  // is asked without a preselection.
  if (start && *start >= items.size()) start.reset();
  std::string menu = styled(theme.prefix, theme, term::bold(term::Color::Yellow)) + " " +
                     styled(question, theme, term::kBold) + "\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    bool active = start == i;
    std::string mark = active ? styled(theme.active, theme, {.color = term::Color::Cyan}) : " ";
    menu += fmt::format("{} {}) {}\n", mark, i + 1, active ? styled(items[i], theme, {.color = term::Color::Cyan}) : items[i]);
  }
  menu += start ? fmt::format("Number or name [{}] \u203a ", *start + 1) : "Number or name \u203a ";
  for (;;) {
    if (auto w = write(term, menu); !w) return std::unexpected(w.error());
    auto line = read_line(term);
    if (!line) return std::unexpected(line.error());
    std::optional<std::size_t> chosen;
    if (line->empty()) {
      // Without a preselection chosen stays empty, and the empty line is refused below.
      chosen = start;
    } else {
      std::string a = lower(*line);
      char* end = nullptr;
      unsigned long n = std::strtoul(a.c_str(), &end, 10);
      // A number in range wins over an item whose name is that number. With three items, "7" is
      // out of range and is then tried as a name.
      if (*end == '\0' && n >= 1 && n <= items.size()) chosen = n - 1;
      for (std::size_t i = 0; !chosen && i < items.size(); ++i)
        if (lower(items[i]) == a) chosen = i;
    }
    if (chosen) {
      if (auto w = detail::answered(question, items[*chosen], theme, term); !w) return std::unexpected(w.error());
      return *chosen;
    }
    if (auto w = detail::refuse(fmt::format("Please enter a number from 1 to {} or an item's name", items.size()),
                                theme, term);
        !w)
      return std::unexpected(w.error());
  }
}

namespace {

std::unexpected<PromptError> unreadable(std::string text) {
  return std::unexpected(PromptError(PromptErrorCode::Unreadable, std::move(text)));
}

}  // namespace

// Accepts one optional sign and then ASCII digits only; blanks, separators and a lone sign are
// refused.
Result<std::int64_t> read_i64(std::string_view text) {
  if (text.empty()) return unreadable("cannot parse integer from empty string");
  bool negative = text[0] == '-';
  std::string_view digits = text[0] == '-' || text[0] == '+' ? text.substr(1) : text;
  if (digits.empty()) return unreadable("invalid digit found in string");
  for (char c : digits)
    if (c < '0' || c > '9') return unreadable("invalid digit found in string");
  // from_chars takes a minus but no plus, so "+7" is rebuilt as "7". The minus stays in the text
  // because -9223372036854775808 fits while its positive counterpart does not.
  std::string whole = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  // With the digits already checked, being out of range is the one way left for the conversion to
  // fail.
  if (ec == std::errc::result_out_of_range)
    return unreadable(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  (void)ptr;
  return value;
}

// Checks the whole form by hand before strtod sees it, since strtod alone would also take leading
// blanks, hexadecimal such as "0x10" and trailing text.
Result<double> read_f64(std::string_view text) {
  if (text.empty()) return unreadable("cannot parse float from empty string");
  bool negative = text[0] == '-';
  std::string_view body = text[0] == '-' || text[0] == '+' ? text.substr(1) : text;
  std::string low = lower(body);
  if (low == "inf" || low == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // The sign is dropped here, so "-nan" and "nan" give the same value.
  if (low == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] | . digits, then an optional exponent
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return unreadable("invalid float literal");
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return unreadable("invalid float literal");
  }
  if (i != body.size()) return unreadable("invalid float literal");
  // strtod needs a terminating null, which a string_view does not promise.
  std::string number(body);
  double value = std::strtod(number.c_str(), nullptr);  // out of range gives infinity or zero, as wanted
  // The sign was cut off earlier and is put back here, so "-0" gives negative zero.
  return negative ? -value : value;
}

// Exact match only: "True", "1" and " true" are refused.
Result<bool> read_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return unreadable("provided string was not `true` or `false`");
}

}  // namespace support::prompt
