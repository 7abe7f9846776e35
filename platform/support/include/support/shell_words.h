// Command lines that are split into words and handed to `sh -c` again without letting inserted
// values turn into shell syntax.
//
//   auto lines = support::shell::split_command_line("cc -o \"%%OUT%%/a b\" x.c > log 2>&1",
//                                                   lookup);
//   support::shell::sh_command_text((*lines)[0]);
//     // cc -o '/tmp/out/a b' x.c > log 2>&1
//
// The split follows sh's word rules: blanks separate words, '...' and "..." quote, a backslash
// escapes one character, a '#' at the start of a word begins a comment. A bare "&&" (outside
// quotes) separates commands. "%%NAME%%" placeholders are replaced inside words after the split,
// so a value always stays part of one word, whatever blanks, quotes or ';' it holds.
//
// A word that came wholly or partly from a quoted stretch, a backslash escape or a placeholder is
// single-quoted when the command is joined again, so the shell reads it literally (no `$VAR`, no
// globbing, no splitting). A bare word passes unchanged, so redirections (`>`, `2>&1`), pipes,
// globs and `$VAR` written by the user keep their shell meaning.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support::shell {

enum class ShellWordsErrorCode {
  UnclosedQuote,  // a ' or " left open
  MissingValue,   // a placeholder whose lookup gave nothing
};
std::string_view debug_name(ShellWordsErrorCode code) noexcept;
using ShellWordsError = support::Error<ShellWordsErrorCode>;

struct Word {
  std::string text;
  // True when any part of the word was quoted, escaped or a placeholder value: the shell must
  // take it literally.
  bool literal = false;

  friend bool operator==(const Word&, const Word&) = default;
};

using Command = std::vector<Word>;

// The value of the placeholder NAME, or none when it has none (the split then fails with
// MissingValue naming it). NAME is one or more word characters: ASCII letters, digits, '_' and
// any non-ASCII character.
using PlaceholderLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Splits `text` at bare "&&" into commands and each command into words. Empty commands (only
// blanks or a comment) are kept as empty word lists so callers can skip them visibly. Without a
// lookup, "%%NAME%%" is ordinary text. Errors: UnclosedQuote (display names the text),
// MissingValue (display "Missing value for NAME").
std::expected<std::vector<Command>, ShellWordsError> split_command_line(
    std::string_view text, const PlaceholderLookup& lookup = {});

// How placeholders are written: "<open>NAME<close>", NAME made of word characters and
// `extra_name_chars`.
struct PlaceholderStyle {
  std::string_view open = "%%";
  std::string_view close = "%%";
  std::string_view extra_name_chars = "";
};

// The same split with placeholders written in `style` (e.g. "{{name}}").
std::expected<std::vector<Command>, ShellWordsError> split_command_line(std::string_view text,
                                                                        const PlaceholderLookup& lookup,
                                                                        const PlaceholderStyle& style);

// `text` in single quotes for sh (a ' inside becomes '\''); the empty text gives ''.
std::string sh_quote(std::string_view text);

// The words joined by single blanks, literal words single-quoted: the argument for `sh -c`.
std::string sh_command_text(const Command& words);

}  // namespace support::shell
