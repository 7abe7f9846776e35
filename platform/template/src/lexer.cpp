/*
 * Turns a template source into a flat token vector in one left-to-right pass. run() alternates
 * between text and tags: it finds the next opening delimiter, emits the text before it, then goes
 * to the comment, raw or tag branch. A branch that succeeds moves `pos` past its closing delimiter
 * and tells through `strip_next` whether the text that follows loses its leading white space.
 * Tokens gather in the Lexer's own vector, which is moved out at the end, so a Lexer serves one
 * run. The first error ends the pass and is returned with its line and column in place of the
 * tokens.
 */
#include "lexer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "ast.h"
#include "text.h"

namespace tmpl::detail {

namespace {

// Inside tags, white space and names are plain ASCII, so a non-ASCII letter outside a string is an
// unexpected character there. Trimming of text goes through is_space on whole code points instead.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool name_char(char c) { return name_start(c) || digit(c); }

// Text without its trailing (or leading) white space, as `-` inside a tag asks.
std::string_view strip_right(std::string_view s) {
  // Scans forward because code points vary in length; `end` is the offset just past the last one
  // that is not a space. For "ab  " it stops moving at 2, and for all-space text it stays 0,
  // giving an empty view.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_space(next_code_point(s, i))) end = i;
  }
  return s.substr(0, end);
}

std::string_view strip_left(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // `k` runs ahead by one code point and `begin` follows only once that point proved to be a
    // space, so the first other character is kept.
    std::size_t k = begin;
    if (!is_space(next_code_point(s, k))) break;
    begin = k;
  }
  return s.substr(begin);
}

class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  std::expected<std::vector<Token>, Error> run() {
    std::size_t pos = 0;
    bool strip_next = false;
    while (true) {
      const std::size_t open = find_open(pos);
      std::string_view text = src_.substr(pos, (open == std::string_view::npos ? src_.size() : open) - pos);
      if (strip_next) text = strip_left(text);
      if (open == std::string_view::npos) {
        emit_text(text);
        break;
      }
      // Reading open + 1 is in bounds because find_open returns only a `{` that has a character
      // after it.
      const char kind = src_[open + 1];
      const bool strip_before = open + 2 < src_.size() && src_[open + 2] == '-';
      emit_text(strip_before ? strip_right(text) : text);
      // A `-` right after the opening delimiter belongs to the delimiter, so `{{-5}}` trims the
      // text before it and yields 5, not minus 5.
      const std::size_t inner = open + 2 + (strip_before ? 1 : 0);
      if (kind == '#') {
        const auto close = src_.find("#}", inner);
        if (close == std::string_view::npos) return fail(open, "comment is never closed (missing `#}`)");
        // `close > inner` keeps one dash from counting twice: in `{#-#}` the dash belongs to the
        // opening, so the text after the comment is not trimmed.
        strip_next = close > inner && src_[close - 1] == '-';
        pos = close + 2;
        continue;
      }
      if (kind == '%') {
        std::size_t after = 0;
        bool strip_after = false;
        // Raw sections must be caught before tag() sees them, as their content need not be valid
        // tokens. Something like `{% raw x %}` does not match and is read as an ordinary tag,
        // which the parser then rejects as unknown.
        if (tag_named(inner, "raw", after, strip_after)) {
          auto r = raw(open, after, strip_after, pos, strip_next);
          if (!r) return std::unexpected(r.error());
          continue;
        }
      }
      auto r = tag(open, inner, kind == '{', pos, strip_next);
      if (!r) return std::unexpected(r.error());
    }
    // The parser relies on this closing Eof: its lookahead stops at the last token. Offsets are
    // narrowed to 32 bits, so the source has to stay below 4 GiB; parse() checks its size limit
    // before it calls tokenize().
    tokens_.push_back({Tok::Eof, static_cast<std::uint32_t>(src_.size()), {}});
    return std::move(tokens_);
  }

 private:
  std::unexpected<Error> fail(std::size_t at, std::string message) const {
    std::size_t line = 0, column = 0;
    line_column(src_, at, line, column);
    return std::unexpected(Error{ErrorKind::Syntax, std::string(name_), line, column, std::move(message)});
  }

  std::size_t find_open(std::size_t from) const {
    // A `{` not followed by `{`, `%` or `#` is ordinary text: in `a { b {{ c }}` the tag opens at
    // offset 6.
    for (auto at = src_.find('{', from); at != std::string_view::npos; at = src_.find('{', at + 1)) {
      if (at + 1 < src_.size() && (src_[at + 1] == '{' || src_[at + 1] == '%' || src_[at + 1] == '#')) return at;
    }
    return std::string_view::npos;
  }

  // `text` is a view into the source, which gives its position.
  void emit_text(std::string_view text) {
    if (text.empty()) return;
    // The pointer subtraction holds because trimming only narrows the view, so a trimmed text
    // reports the position of its first kept character.
    const auto at = static_cast<std::uint32_t>(text.data() - src_.data());
    tokens_.push_back({Tok::Text, at, std::string(text)});
  }

  // Whether a block tag starting its inside at `at` is exactly `{% word %}` (dashes allowed);
  // `after` is then the offset just past its `%}`.
  bool tag_named(std::size_t at, std::string_view word, std::size_t& after, bool& strip_after) const {
    while (at < src_.size() && ascii_space(src_[at])) ++at;
    if (src_.substr(at, word.size()) != word) return false;
    at += word.size();
    // Rejects a longer name that merely begins with `word`, such as `rawx`.
    if (at < src_.size() && name_char(src_[at])) return false;
    while (at < src_.size() && ascii_space(src_[at])) ++at;
    strip_after = at < src_.size() && src_[at] == '-';
    if (strip_after) ++at;
    // The substr calls cannot throw, since `at` never passes the end of the source; near the end
    // they return a short view that fails the comparison.
    if (src_.substr(at, 2) != "%}") return false;
    after = at + 2;
    return true;
  }

  // A raw section: everything up to the matching `{% endraw %}` is text.
  std::expected<void, Error> raw(std::size_t open, std::size_t body, bool strip_start, std::size_t& pos,
                                 bool& strip_next) {
    // Only an `endraw` tag ends the section, so `{{ x }}`, comments and even another `{% raw %}`
    // inside stay text. With `{% raw -%} {{ x }} {%- endraw %}` both dashes trim and the text is
    // `{{ x }}`.
    for (auto at = src_.find("{%", body); at != std::string_view::npos; at = src_.find("{%", at + 2)) {
      const bool strip_end = at + 2 < src_.size() && src_[at + 2] == '-';
      std::size_t after = 0;
      bool strip_after = false;
      if (!tag_named(at + 2 + (strip_end ? 1 : 0), "endraw", after, strip_after)) continue;
      std::string_view text = src_.substr(body, at - body);
      if (strip_start) text = strip_left(text);
      if (strip_end) text = strip_right(text);
      emit_text(text);
      pos = after;
      strip_next = strip_after;
      return {};
    }
    return fail(open, "`raw` is never closed (missing `endraw`)");
  }

  // The tokens of one `{{ }}` or `{% %}` tag.
  std::expected<void, Error> tag(std::size_t open, std::size_t at, bool is_var, std::size_t& pos, bool& strip_next) {
    tokens_.push_back({is_var ? Tok::VarBegin : Tok::BlockBegin, static_cast<std::uint32_t>(open), {}});
    const std::string_view end = is_var ? "}}" : "%}";
    // Brackets still open, innermost last. They decide whether a closing delimiter counts: in `{{
    // {'a': {'b': 1}} }}` the first `}}` closes two dicts, because the stack is not empty there.
    std::vector<char> open_brackets;
    while (true) {
      while (at < src_.size() && ascii_space(src_[at])) ++at;
      if (at >= src_.size())
        return fail(open, fmt::format("`{}` is never closed (missing `{}`)", is_var ? "{{" : "{%", end));
      if (open_brackets.empty()) {
        // The dash counts as trimming only directly before the closing delimiter; in any other
        // place it is the minus operator.
        const bool dash = src_[at] == '-' && src_.substr(at + 1, 2) == end;
        if (dash || src_.substr(at, 2) == end) {
          tokens_.push_back({is_var ? Tok::VarEnd : Tok::BlockEnd, static_cast<std::uint32_t>(at), {}});
          pos = at + 2 + (dash ? 1 : 0);
          strip_next = dash;
          return {};
        }
      }
      const char c = src_[at];
      const auto start = static_cast<std::uint32_t>(at);
      if (name_start(c)) {
        while (at < src_.size() && name_char(src_[at])) ++at;
        tokens_.push_back({Tok::Name, start, std::string(src_.substr(start, at - start))});
      } else if (digit(c)) {
        auto r = number(at);
        if (!r) return std::unexpected(r.error());
      } else if (c == '\'' || c == '"') {
        auto r = string(at);
        if (!r) return std::unexpected(r.error());
      } else {
        static constexpr std::string_view two[] = {"//", "**", "==", "!=", "<=", ">="};
        std::string_view op;
        // Two-character operators are tried first, otherwise `<=` would come out as `<` and `=`.
        for (auto t : two)
          if (src_.substr(at, 2) == t) op = t;
        if (op.empty()) {
          if (std::string_view("+-*/%~<>()[]{}.,:|=").find(c) == std::string_view::npos) {
            std::size_t k = at;
            std::string shown;
            // Decodes the whole code point so that the message does not show a lone byte of a
            // multi-byte character.
            append_utf8(shown, next_code_point(src_, k));
            return fail(at, fmt::format("unexpected character `{}`", shown));
          }
          op = src_.substr(at, 1);
        }
        if (c == '(' || c == '[' || c == '{') open_brackets.push_back(c);
        if (c == ')' || c == ']' || c == '}') {
          const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
          // Also catches a tag closed too early: in `{{ (a }}` the `}` meets an open `(` and is
          // reported.
          if (open_brackets.empty() || open_brackets.back() != want) return fail(at, fmt::format("unexpected `{}`", c));
          open_brackets.pop_back();
        }
        at += op.size();
        tokens_.push_back({Tok::Op, start, std::string(op)});
      }
    }
  }

  // Digits with single underscores between them.
  void digits(std::size_t& at, std::string& out) const {
    // An underscore is dropped only between two digits: `1_000` gives "1000", while `1__2` stops
    // after the 1.
    while (at < src_.size()) {
      if (digit(src_[at])) {
        out += src_[at++];
      } else if (src_[at] == '_' && at + 1 < src_.size() && digit(src_[at + 1]) && !out.empty()) {
        ++at;
      } else {
        break;
      }
    }
  }

  std::expected<void, Error> number(std::size_t& at) {
    const auto start = static_cast<std::uint32_t>(at);
    std::string text;
    digits(at, text);
    bool is_float = false;
    // The point needs a digit after it, so `1.x` stays an Int followed by the operator `.` and a
    // name.
    if (at + 1 < src_.size() && src_[at] == '.' && digit(src_[at + 1])) {
      is_float = true;
      text += src_[at++];
      std::string frac;
      digits(at, frac);
      text += frac;
    }
    if (at < src_.size() && (src_[at] == 'e' || src_[at] == 'E')) {
      // Looks ahead with `k` and commits only if a digit follows; `2e` is therefore the Int 2 and
      // then the name `e`.
      std::size_t k = at + 1;
      if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) ++k;
      if (k < src_.size() && digit(src_[k])) {
        is_float = true;
        text += 'e';
        text.append(src_.substr(at + 1, k - at - 1));
        at = k;
        std::string exp;
        digits(at, exp);
        text += exp;
      }
    }
    Token t{is_float ? Tok::Float : Tok::Int, start, text};
    if (is_float) {
      const auto r = std::from_chars(text.data(), text.data() + text.size(), t.d);
      // from_chars leaves the value untouched when it is out of range, so it is set here: 1e-400
      // becomes 0.0 and 1e400 becomes HUGE_VAL.
      if (r.ec == std::errc::result_out_of_range) t.d = text.find("e-") != std::string::npos ? 0.0 : HUGE_VAL;
    } else {
      const auto r = std::from_chars(text.data(), text.data() + text.size(), t.i);
      // The sign is a separate token, so the limit is 9223372036854775807 even after a minus.
      if (r.ec != std::errc()) return fail(start, fmt::format("integer `{}` is out of range", text));
    }
    tokens_.push_back(std::move(t));
    return {};
  }

  std::expected<void, Error> string(std::size_t& at) {
    const std::size_t start = at;
    const char quote = src_[at++];
    std::string value;
    // Reads exactly `n` hex digits and moves `at` only on success; eight digits just fill a
    // char32_t.
    const auto hex = [&](std::size_t n, char32_t& out) {
      out = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (at + k >= src_.size()) return false;
        const char h = src_[at + k];
        const int v = digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (v < 0) return false;
        out = out * 16 + static_cast<char32_t>(v);
      }
      at += n;
      return true;
    };
    while (true) {
      if (at >= src_.size()) return fail(start, "string is never closed");
      const char c = src_[at++];
      if (c == quote) break;
      // Copying byte by byte is enough, since no byte of a multi-byte UTF-8 character equals a
      // quote or a backslash. Line breaks are copied too, so a string may span lines.
      if (c != '\\') {
        value += c;
        continue;
      }
      if (at >= src_.size()) return fail(start, "string is never closed");
      const char e = src_[at++];
      char32_t cp = 0;
      switch (e) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'v': value += '\v'; break;
        case 'a': value += '\a'; break;
        case '\\': value += '\\'; break;
        case '\'': value += '\''; break;
        case '"': value += '"'; break;
        case '\n': break;  // a backslash at the end of a line continues the string
        case 'x':
        case 'u':
        case 'U':
          // Surrogates and values above 0x10FFFF have no UTF-8 form. `\x` names a code point, not
          // a byte: `\xe9` appends the two bytes of U+00E9.
          if (!hex(e == 'x' ? 2 : e == 'u' ? 4 : 8, cp) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return fail(at - 2, fmt::format("invalid `\\{}` escape in a string", e));
          append_utf8(value, cp);
          break;
        default:
          // Takes up to three octal digits: `\101` is 1 * 64 + 0 * 8 + 1 = 65, the letter A. Any
          // other unknown escape keeps its backslash.
          if (e >= '0' && e <= '7') {
            cp = static_cast<char32_t>(e - '0');
            for (int k = 0; k < 2 && at < src_.size() && src_[at] >= '0' && src_[at] <= '7'; ++k)
              cp = cp * 8 + static_cast<char32_t>(src_[at++] - '0');
            append_utf8(value, cp);
          } else {
            value += '\\';
            value += e;
          }
      }
    }
    tokens_.push_back({Tok::String, static_cast<std::uint32_t>(start), std::move(value)});
    return {};
  }

  std::string_view name_;
  // A view, so the caller's source must outlive run(); the tokens own copies of their text and do
  // not depend on it.
  std::string_view src_;
  std::vector<Token> tokens_;
};

}  // namespace

std::expected<std::vector<Token>, Error> tokenize(std::string_view name, std::string_view source) {
  return Lexer(name, source).run();
}

}  // namespace tmpl::detail
