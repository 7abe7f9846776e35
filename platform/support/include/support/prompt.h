// Questions to the person at the terminal: a yes/no confirmation and a choice from a list.
//
// Questions are written to standard error and answers read from standard input, one line each,
// so standard output stays clean for a program's results. Both streams must be terminals: a
// command run from a script or with its input redirected gets PromptErrorCode::NotATerminal
// ("IO error: not a terminal") instead of hanging on a read, and must decide what that means
// (usually: do nothing). The streams are parameters so tests can drive a prompt with text.
//
//   auto yes = support::prompt::confirm("Delete everything?");
//   auto idx = support::prompt::select("Select template: ", {"rust", "csharp"});
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support::prompt {

enum class PromptErrorCode {
  NotATerminal,  // "IO error: not a terminal"
  Io,            // "IO error: <system text>"
  Interrupted,   // input ended (Ctrl+D): "IO error: unexpected end of input"
  EmptyChoices,  // a choice list without items: "IO error: there are no items to choose from"
  Unreadable,    // a typed answer its reader refuses; the text is shown before asking again
};
std::string_view debug_name(PromptErrorCode code) noexcept;
using PromptError = support::Error<PromptErrorCode>;

template <class T>
using Result = std::expected<T, PromptError>;

// The streams a prompt talks through. `check_tty` refuses streams that are not terminals.
struct Terminal {
  std::FILE* in = stdin;
  std::FILE* out = stderr;
  bool check_tty = true;
};

// "? <question> (y/n) "; y/yes/n/no in any case, an empty line takes `default_answer` when
// given, anything else asks again.
Result<bool> confirm(std::string_view question, std::optional<bool> default_answer = std::nullopt,
                     const Terminal& term = {});

// The question, then the choices numbered from 1; the answer is a number or a choice's text
// (case-insensitive); anything else asks again. Returns the chosen index.
Result<std::size_t> select(std::string_view question, std::span<const std::string> choices,
                           const Terminal& term = {});
inline Result<std::size_t> select(std::string_view question, std::initializer_list<std::string> choices,
                                  const Terminal& term = {}) {
  std::vector<std::string> v(choices);
  return select(question, std::span<const std::string>(v), term);
}

// One line of free text after "? <question> "; `default_value` answers an empty line.
Result<std::string> input(std::string_view question, std::optional<std::string> default_value = std::nullopt,
                          const Terminal& term = {});

// ---------------------------------------------------------------------------------------------
// Themed questions: typed answers with defaults, checks and re-asking, and choice lists.
//
// A question is drawn as "<prefix> <question> [<default>] › " on the terminal's output stream;
// an answer that does not read or that the check refuses shows "<error mark> <message>" and the
// same question again. An accepted answer is redrawn as "<done mark> <question> · <answer>".

struct Theme {
  std::string prefix = "?";        // before each question
  std::string done = "\u2714";     // before an answered question (check mark)
  std::string error = "\u2718";    // before a refusal message (cross)
  std::string active = "\u276f";   // before the highlighted item of a choice list (arrow)
  bool colorful = true;            // colours when the terminal styling switch is on
};
// The default colourful style.
inline Theme colorful_theme() { return Theme{}; }

// A reader of one typed answer: the value, or Unreadable with the message shown before asking again.
template <class T>
using Reader = std::function<Result<T>(std::string_view text)>;

// A check of an accepted text: nothing, or the message shown before asking again.
using Validator = std::function<std::optional<std::string>(std::string_view answer)>;

struct TextQuestion {
  std::string question;
  std::optional<std::string> default_value;  // answers an empty line (shown in brackets)
  bool allow_empty = false;                   // an empty line goes to the reader as ""
  Validator validate;                         // also judges an accepted default
};

// A text answer. Without a default and without `allow_empty`, an empty line is ignored.
Result<std::string> ask_text(const TextQuestion& q, const Theme& theme = {}, const Terminal& term = {});

// A typed answer read by `read`; the default is shown as `default_text`.
template <class T>
Result<T> ask_typed(const std::string& question, std::optional<T> default_value, std::string default_text,
                    bool allow_empty, const Reader<T>& read, const Theme& theme = {}, const Terminal& term = {});

// One of `items`; `start` is highlighted at the start and answers an empty line. Without items:
// EmptyChoices.
Result<std::size_t> choose(std::string_view question, std::span<const std::string> items,
                           std::optional<std::size_t> start, const Theme& theme = {}, const Terminal& term = {});

// The readers of the usual kinds, with their refusal messages (Unreadable).
Result<std::int64_t> read_i64(std::string_view text);
Result<double> read_f64(std::string_view text);
Result<bool> read_bool(std::string_view text);

namespace detail {
// One round of a themed question: shows it, reads a line; none when the line was empty.
Result<std::optional<std::string>> ask_line(std::string_view question, const std::optional<std::string>& default_text,
                                            const Theme& theme, const Terminal& term);
Result<void> refuse(std::string_view message, const Theme& theme, const Terminal& term);
Result<void> answered(std::string_view question, std::string_view answer, const Theme& theme, const Terminal& term);
Result<void> check_terminal(const Terminal& term);
}  // namespace detail

template <class T>
Result<T> ask_typed(const std::string& question, std::optional<T> default_value, std::string default_text,
                    bool allow_empty, const Reader<T>& read, const Theme& theme, const Terminal& term) {
  if (auto ok = detail::check_terminal(term); !ok) return std::unexpected(ok.error());
  std::optional<std::string> shown;
  if (default_value) shown = default_text;
  for (;;) {
    auto line = detail::ask_line(question, shown, theme, term);
    if (!line) return std::unexpected(line.error());
    if (!*line) {
      if (default_value) {
        if (auto w = detail::answered(question, default_text, theme, term); !w) return std::unexpected(w.error());
        return *default_value;
      }
      if (!allow_empty) continue;
    }
    std::string text = line->value_or("");
    auto value = read(text);
    if (!value) {
      if (auto w = detail::refuse(value.error().display(), theme, term); !w) return std::unexpected(w.error());
      continue;
    }
    if (auto w = detail::answered(question, text, theme, term); !w) return std::unexpected(w.error());
    return *value;
  }
}

}  // namespace support::prompt
