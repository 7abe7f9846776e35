/*
 * Turns names and texts of an API description into pieces of Rust source. sanitize_rust_name
 * reduces a name to lower-case snake form; its result can still be empty, a keyword or digit-led,
 * which rust_identifier then repairs. binding_snake_name keeps to the bindings' own rule, so one
 * word can come out two ways: `type` becomes `r#type` from rust_identifier but `type_` here.
 * rust_string_escape prepares text for a quoted literal.
 */
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "rust-generator/names.h"

namespace kelv::rustgen {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The first byte of a UTF-8 character (continuation bytes are 10xxxxxx).
bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Each "__" becomes "_", non-overlapping, left to right, once.
std::string merge_underscore_pairs(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '_' && i + 1 < text.size() && text[i + 1] == '_') ++i;
  }
  return out;
}

}  // namespace

// `capital` stays set through a run of capitals, so the run gets one underscore: "userID" gives
// "user_id". In "my-Name" the hyphen and the capital each write one, and the final merge turns
// "my__name" into "my_name".
std::string sanitize_rust_name(std::string_view name) {
  std::string out;
  bool capital = false;
  std::size_t position = 0;  // of the current character, counting from 1
  for (char c : name) {
    if (!starts_character(c)) continue;  // the rest of a non-ASCII character, dropped with it
    ++position;
    if (is_upper(c)) {
      if (position != 1 && !capital) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      capital = true;
    } else if (c == ' ' || c == '-') {
      out.push_back('_');
      capital = false;
    } else if (is_digit(c)) {
      // "user_2" gives "user_", but "123abc" loses only its first digit and gives "23abc".
      if (position == 1 || (!out.empty() && out.back() == '_')) continue;
      out.push_back(c);
      capital = false;
    } else if (c == '_' || is_lower(c)) {
      out.push_back(c);
      capital = false;
    }
  }
  // The alphabet filter of the word pass's output removes nothing more: only a-z, 0-9 and "_" are
  // ever written above.
  return merge_underscore_pairs(out);
}

bool is_rust_keyword(std::string_view word) {
  // The size must match the number of entries: a larger one would leave empty views at the end and
  // make "" a keyword.
  static constexpr std::array<std::string_view, 51> kKeywords = {
      "as",     "break",  "const",    "continue", "crate",   "else",  "enum",  "extern", "false",
      "fn",     "for",    "if",       "impl",     "in",      "let",   "loop",  "match",  "mod",
      "move",   "mut",    "pub",      "ref",      "return",  "self",  "Self",  "static", "struct",
      "super",  "trait",  "true",     "type",     "unsafe",  "use",   "where", "while",  "async",
      "await",  "dyn",    "abstract", "become",   "box",     "do",    "final", "macro",  "override",
      "priv",   "typeof", "unsized",  "virtual",  "yield",   "try"};
  for (auto keyword : kKeywords) {
    if (keyword == word) return true;
  }
  return false;
}

std::string binding_snake_name(std::string_view wit_identifier) {
  std::string out(wit_identifier);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  if (is_rust_keyword(out)) out.push_back('_');
  return out;
}

std::string rust_identifier(std::string_view sanitized) {
  std::string text(sanitized);
  // These four are in the keyword table too but cannot be raw identifiers in Rust, so they must be
  // caught before the `r#` line.
  if (text == "self" || text == "super" || text == "crate" || text == "Self") return text + "_";
  if (is_rust_keyword(text)) return "r#" + text;
  if (text.empty() || is_digit(text.front())) return "_" + text;
  return text;
}

std::string rust_string_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{{{:x}}}", byte);
        else out.push_back(c);
    }
  }
  return out;
}

}  // namespace kelv::rustgen
