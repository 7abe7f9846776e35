/*
 * Turns the command text of a build profile or a named command into lists of words, one list per
 * command. A profile's text goes through variable substitution, then is cut at "&&", then each
 * piece is split by shell quoting rules; a named command skips the substitution. The steps share
 * no state, and the first failure ends the whole conversion.
 */
#include "kelv-config/build_command.h"

#include <re2/re2.h>

#include <cstdlib>

#include "kelv-config/component.h"
#include "utf8.h"

namespace kelv::config {

// Replaces each %%NAME%% with the environment value of NAME. Names are found in the original text
// while replacements are made in a working copy, so text brought in by a value does not start a
// lookup of its own.
Result<std::string> substitute_build_variables(std::string_view text) {
  // Word characters as Unicode defines them (letters, marks, decimal digits, connector
  // punctuation, joiners), like the usual `\w` of Unicode-aware engines.
  std::string working(text);
  // The consuming search moves this view past each match; it points into text, which stays
  // unchanged while working is rebuilt.
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece whole;
  re2::StringPiece name;
  static const RE2 full(R"((%%([\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]+)%%))");
  while (RE2::FindAndConsume(&input, full, &whole, &name)) {
    std::string variable(name.data(), name.size());
    const char* value = std::getenv(variable.c_str());
    // An unset variable and one that is not UTF-8 give the same error. An empty value is accepted
    // and removes the placeholder.
    if (value == nullptr || !utf8::valid(value)) {
      return std::unexpected(KelvConfigError::missing_environment_value(variable));
    }
    std::string replacement(value);
    // The word splitter reads a backslash as an escape, so C:\tools would lose its separator; as
    // C:/tools it survives.
    for (char& c : replacement) {
      if (c == '\\') c = '/';
    }
    std::string match(whole.data(), whole.size());
    std::string next;
    std::size_t pos = 0;
    // Replaces every occurrence in one pass and resumes after the inserted value, so the loop ends
    // even if the value contains the placeholder itself.
    while (true) {
      std::size_t found = working.find(match, pos);
      if (found == std::string::npos) {
        next.append(working, pos, std::string::npos);
        break;
      }
      next.append(working, pos, found - pos);
      next += replacement;
      pos = found + match.size();
    }
    working = std::move(next);
  }
  return working;
}

// A state machine over bytes that returns the words, or nothing when a quote is still open at the
// end. Nothing is expanded: $, * and the like stay as plain characters.
std::optional<CommandWords> split_words(std::string_view piece) {
  enum class State {
    Delimiter,
    Backslash,
    Unquoted,
    UnquotedBackslash,
    SingleQuoted,
    DoubleQuoted,
    DoubleQuotedBackslash,
    Comment
  };
  CommandWords words;
  std::string word;
  State state = State::Delimiter;
  std::size_t i = 0;
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (true) {
    bool end = i >= piece.size();
    // The end flag, not the zero character, marks the end of input, so a zero byte in the text
    // counts as an ordinary character.
    char c = end ? '\0' : piece[i++];
    switch (state) {
      case State::Delimiter:
        if (end) return words;
        if (c == '\'')
          state = State::SingleQuoted;
        else if (c == '"')
          state = State::DoubleQuoted;
        else if (c == '\\')
          state = State::Backslash;
        else if (is_blank(c))
          state = State::Delimiter;
        else if (c == '#')
          state = State::Comment;
        else {
          word += c;
          state = State::Unquoted;
        }
        break;
      case State::Backslash:
        if (end) {
          word += '\\';
          words.push_back(std::move(word));
          return words;
        }
        // Backslash and line feed join two lines. Before a word starts this returns to Delimiter,
        // so that no empty word is produced.
        if (c == '\n') {
          state = State::Delimiter;
        } else {
          word += c;
          state = State::Unquoted;
        }
        break;
      // A closing quote also leads here, so a"b c"d gives the single word ab cd, and '' gives an
      // empty word.
      case State::Unquoted:
        if (end) {
          words.push_back(std::move(word));
          return words;
        }
        if (c == '\'')
          state = State::SingleQuoted;
        else if (c == '"')
          state = State::DoubleQuoted;
        else if (c == '\\')
          state = State::UnquotedBackslash;
        else if (is_blank(c)) {
          words.push_back(std::move(word));
          // The moved-from string has an unspecified value, so it is cleared before the next word
          // uses it.
          word.clear();
          state = State::Delimiter;
        } else {
          word += c;
        }
        break;
      case State::UnquotedBackslash:
        if (end) {
          word += '\\';
          words.push_back(std::move(word));
          return words;
        }
        if (c != '\n') word += c;
        state = State::Unquoted;
        break;
      case State::SingleQuoted:
        if (end) return std::nullopt;
        if (c == '\'')
          state = State::Unquoted;
        else
          word += c;
        break;
      case State::DoubleQuoted:
        if (end) return std::nullopt;
        if (c == '"')
          state = State::Unquoted;
        else if (c == '\\')
          state = State::DoubleQuotedBackslash;
        else
          word += c;
        break;
      case State::DoubleQuotedBackslash:
        if (end) return std::nullopt;
        // Inside double quotes a backslash escapes only these four characters and the line feed;
        // before others it is kept, so "\n" stays two characters.
        if (c == '$' || c == '`' || c == '"' || c == '\\') {
          word += c;
        } else if (c != '\n') {
          word += '\\';
          word += c;
        }
        state = State::DoubleQuoted;
        break;
      // Reached only from Delimiter, so # starts a comment at the start of a word while a#b is one
      // word.
      case State::Comment:
        if (end) return words;
        if (c == '\n') state = State::Delimiter;
        break;
    }
  }
}

// Cuts at "&&" first and reads quotes afterwards, so each piece must close its own quotes. Empty
// text gives one command without words.
Result<std::vector<CommandWords>> split_build_commands(std::string_view text) {
  std::vector<CommandWords> commands;
  std::size_t start = 0;
  while (true) {
    std::size_t sep = text.find("&&", start);
    std::string_view piece = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    auto words = split_words(piece);
    if (!words) {
      return std::unexpected(
          KelvConfigError::unknown_command(std::string(text) + " (unclosed quote in \"" + std::string(piece) + "\")"));
    }
    commands.push_back(std::move(*words));
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return commands;
}

Result<std::vector<CommandWords>> named_command(const std::map<std::string, std::string>& commands,
                                                std::string_view name) {
  auto it = commands.find(std::string(name));
  if (it == commands.end()) {
    return std::unexpected(KelvConfigError::unknown_command("Unknown command id \"" + std::string(name) + "\""));
  }
  return split_build_commands(it->second);
}

Result<std::vector<CommandWords>> BuildCommand::commands() const {
  // Substitution comes before splitting, so a value with blanks outside quotes becomes several
  // words.
  auto substituted = substitute_build_variables(build);
  if (!substituted) return std::unexpected(std::move(substituted.error()));
  return split_build_commands(*substituted);
}

}  // namespace kelv::config
