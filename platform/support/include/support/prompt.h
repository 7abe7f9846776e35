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
#include <cstdio>
#include <expected>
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

}  // namespace support::prompt
