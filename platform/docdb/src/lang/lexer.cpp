/*
 * Turns source text into tokens on demand: next() skips whitespace and comments, picks the token
 * kind from the first characters and returns one token. The read position and the whitespace flag
 * are shared state: skip_space_and_comments() sets the flag, and make() copies it into the token
 * and moves the position past it. Failures come back as tokens of kind Error whose text is the
 * message. Quoted text keeps its backslashes in the token, and string_value() decodes them when a
 * caller wants the value. describe() and line_col() turn a token and an offset into something a
 * message can show.
 */
#include "docdb/lexer.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <cctype>

namespace docdb {
namespace {

// ASCII classes by table: the lexer's inner loops must not call into the C locale.
struct CharClass {
  // Bytes that may begin a bare identifier: ASCII letters and the underscore.
  bool start[256] = {};
  // Bytes that may continue one. Digits count here but not in `start`, so `a1` is a name while
  // `1a` goes to number().
  bool ident[256] = {};
  constexpr CharClass() {
    for (int c = 'a'; c <= 'z'; ++c) start[c] = ident[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) start[c] = ident[c] = true;
    for (int c = '0'; c <= '9'; ++c) ident[c] = true;
    start['_'] = ident['_'] = true;
  }
};
constexpr CharClass kClass;

// The unsigned char parameter keeps the index within 0 to 255. Entries from 0x80 up stay false in
// both tables, so a bare name ends at the first non-ASCII character.
bool ident_start(unsigned char c) {
  return kClass.start[c];
}
bool ident_char(unsigned char c) {
  return kClass.ident[c];
}

// UTF-8 of the few non-ASCII symbols the language has.
constexpr std::string_view kLAngle = "⟨";
constexpr std::string_view kRAngle = "⟩";
constexpr std::string_view kContains = "∋";
constexpr std::string_view kNotContains = "∌";
constexpr std::string_view kInside = "∈";
constexpr std::string_view kNotInside = "∉";

// Value of one hex digit, or -1 for anything else; callers test for the negative before they widen
// it to unsigned.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Building a token also consumes it, because pos_ moves to start + len. Callers may replace `text`
// afterwards, to drop quotes or carry an error message, while `pos` and `len` go on describing the
// whole span in the source.
Token Lexer::make(Tok kind, std::uint32_t start, std::uint32_t len) {
  Token t;
  t.kind = kind;
  t.pos = start;
  t.len = len;
  t.space_before = space_;
  t.text = text_.substr(start, len);
  pos_ = start + len;
  return t;
}

// Returns false only for an unclosed block comment, with the error token in `err`. space_ is reset
// first, so it tells whether anything was skipped directly before the coming token; a comment
// counts as space.
bool Lexer::skip_space_and_comments(Token& err) {
  space_ = false;
  const std::uint32_t n = static_cast<std::uint32_t>(text_.size());
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++pos_;
      space_ = true;
      continue;
    }
    // A double minus is a comment wherever a token could start, so `a--b` yields just `a`.
    bool line_comment = c == '#' || (c == '-' && pos_ + 1 < n && text_[pos_ + 1] == '-') ||
                        (c == '/' && pos_ + 1 < n && text_[pos_ + 1] == '/');
    // The newline is left in place, and the next round skips it as whitespace.
    if (line_comment) {
      while (pos_ < n && text_[pos_] != '\n') ++pos_;
      space_ = true;
      continue;
    }
    if (c == '/' && pos_ + 1 < n && text_[pos_ + 1] == '*') {
      auto end = text_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) {
        err = make(Tok::Error, pos_, 2);
        err.text = "an unterminated comment";
        return false;
      }
      pos_ = static_cast<std::uint32_t>(end + 2);
      space_ = true;
      continue;
    }
    break;
  }
  return true;
}

// Reads up to an unescaped `quote`. For `d'ab'` at 0, content_start is 2 and the loop stops at 4,
// so the token spans 5 bytes and its text is `ab`. `escaped` records whether a backslash was seen,
// which tells string_value() that decoding may be needed.
Token Lexer::quoted(std::uint32_t start, std::uint32_t content_start, char quote, Tok kind) {
  const std::uint32_t n = static_cast<std::uint32_t>(text_.size());
  std::uint32_t i = content_start;
  bool escaped = false;
  while (i < n && text_[i] != quote) {
    if (text_[i] == '\\') {
      escaped = true;
      // Stepping over the escaped character keeps an escaped quote from ending the string. If the
      // backslash is the last byte, i still reaches n and the string counts as unterminated.
      if (i + 1 < n) ++i;
    }
    ++i;
  }
  if (i >= n) {
    // The span is the first byte of the literal, so the error points to where the string began and
    // not to the end of the text.
    Token t = make(Tok::Error, start, 1);
    t.text = "an unterminated string";
    return t;
  }
  Token t = make(kind, start, i + 1 - start);
  t.text = text_.substr(content_start, i - content_start);
  t.escaped = escaped;
  return t;
}

// Scans digits, an optional fraction and an optional exponent, then lets the suffix decide the
// kind: `12` is Int, `1.5` and `2f` are Float, `3dec` is Decimal, `1h30m` is Duration. The text of
// suffixed floats and decimals leaves the suffix out; a duration keeps its units.
Token Lexer::number(std::uint32_t start) {
  const std::uint32_t n = static_cast<std::uint32_t>(text_.size());
  std::uint32_t i = start;
  while (i < n && std::isdigit(static_cast<unsigned char>(text_[i]))) ++i;
  bool is_float = false;
  // A fraction needs a digit after the dot: `1..2` and `a[0].b` stay as they are.
  if (i + 1 < n && text_[i] == '.' && std::isdigit(static_cast<unsigned char>(text_[i + 1]))) {
    is_float = true;
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text_[i]))) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    // Look ahead with a separate index and commit only when a digit follows. In `1e` the `e`
    // therefore stays behind and is treated as a suffix.
    std::uint32_t j = i + 1;
    if (j < n && (text_[j] == '+' || text_[j] == '-')) ++j;
    if (j < n && std::isdigit(static_cast<unsigned char>(text_[j]))) {
      is_float = true;
      i = j;
      while (i < n && std::isdigit(static_cast<unsigned char>(text_[i]))) ++i;
    }
  }
  std::uint32_t digits_end = i;
  // Suffixes: f, dec, or duration units (only after an integer).
  std::uint32_t j = i;
  // Take the whole run of name characters and non-ASCII bytes, so that `2fx` is not split into
  // `2f` and a name.
  while (j < n && (ident_char(static_cast<unsigned char>(text_[j])) || static_cast<unsigned char>(text_[j]) >= 0x80))
    ++j;
  std::string_view suffix = text_.substr(i, j - i);
  if (suffix.empty()) {
    Token t = make(is_float ? Tok::Float : Tok::Int, start, i - start);
    return t;
  }
  if (suffix == "f") {
    Token t = make(Tok::Float, start, j - start);
    t.text = text_.substr(start, digits_end - start);
    return t;
  }
  if (suffix == "dec") {
    Token t = make(Tok::Decimal, start, j - start);
    t.text = text_.substr(start, digits_end - start);
    return t;
  }
  if (!is_float) {
    // A duration: digits and units repeated ("1h30m"); the units are checked by the parser.
    // Only letters, digits and µ may follow; "µ" is two bytes.
    std::uint32_t k = i;
    while (k < n) {
      unsigned char c = static_cast<unsigned char>(text_[k]);
      if (std::isalnum(c)) {
        ++k;
      } else if (text_.substr(k).starts_with("µ")) {
        k += 2;
      } else {
        break;
      }
    }
    if (k < n && text_[k] == '_') {
      Token t = make(Tok::Error, start, k - start);
      t.text = "an invalid number";
      return t;
    }
    return make(Tok::Duration, start, k - start);
  }
  // Only a float with an unknown suffix gets here, such as `1.5h`: durations take whole numbers
  // only.
  Token t = make(Tok::Error, start, j - start);
  t.text = "an invalid number";
  return t;
}

// Index in the whole text of the first unescaped `close`, or npos. `close` may be several bytes
// long, as the right angle bracket is.
std::size_t Lexer::closing(std::uint32_t from, std::string_view close) const {
  // A backslash escapes the next character, so `a\\` ends at the backquote after the pair.
  for (std::size_t i = from; i < text_.size(); ++i) {
    if (text_[i] == '\\') {
      ++i;
      continue;
    }
    if (text_.substr(i, close.size()) == close) return i;
  }
  return std::string_view::npos;
}

Token Lexer::next() {
  Token err;
  if (!skip_space_and_comments(err)) return err;
  const std::uint32_t n = static_cast<std::uint32_t>(text_.size());
  // pos_ stays at n, so further calls keep returning Eof.
  if (pos_ >= n) return make(Tok::Eof, n, 0);
  const std::uint32_t s = pos_;
  const char c = text_[s];
  // A zero byte stands in for characters past the end, so the operator cases below need no bounds
  // checks.
  const char c1 = s + 1 < n ? text_[s + 1] : '\0';
  const char c2 = s + 2 < n ? text_[s + 2] : '\0';
  std::string_view rest = text_.substr(s);

  if (ident_start(static_cast<unsigned char>(c))) {
    // Prefixed strings: d'…' u'…' r'…' s'…'
    if ((c1 == '\'' || c1 == '"') && (c == 'd' || c == 'u' || c == 'r' || c == 's' || c == 'b')) {
      // The quote must touch the prefix: `d'x'` is one token, while `d 'x'` is a name followed by
      // a string. The prefix `s` gives an ordinary string.
      Tok kind = c == 'd'   ? Tok::Datetime
                 : c == 'u' ? Tok::Uuid
                 : c == 'r' ? Tok::RecordStr
                 : c == 'b' ? Tok::Bytes
                            : Tok::String;
      return quoted(s, s + 2, c1, kind);
    }
    std::uint32_t i = s + 1;
    while (i < n && ident_char(static_cast<unsigned char>(text_[i]))) ++i;
    return make(Tok::Ident, s, i - s);
  }
  if (std::isdigit(static_cast<unsigned char>(c))) return number(s);
  switch (c) {
    case '\'':
    case '"':
      return quoted(s, s + 1, c, Tok::String);
    case '`': {
      auto end = closing(s + 1, "`");
      if (end == std::string_view::npos) {
        Token t = make(Tok::Error, s, 1);
        t.text = "an unterminated identifier";
        return t;
      }
      Token t = make(Tok::Ident, s, static_cast<std::uint32_t>(end + 1 - s));
      t.text = text_.substr(s + 1, end - s - 1);
      // Set even when there is no backslash, so quoted names can be told apart from bare ones. The
      // same holds for names in angle brackets.
      t.escaped = true;
      return t;
    }
    case '$': {
      std::uint32_t i = s + 1;
      while (i < n && ident_char(static_cast<unsigned char>(text_[i]))) ++i;
      // Digits are accepted straight after the dollar sign, so `$1` is a parameter; a lone `$` is
      // an error.
      if (i == s + 1) {
        Token t = make(Tok::Error, s, 1);
        t.text = "a parameter name after '$'";
        return t;
      }
      Token t = make(Tok::Param, s, i - s);
      t.text = text_.substr(s + 1, i - s - 1);
      return t;
    }
    case '(':
      return make(Tok::LParen, s, 1);
    case ')':
      return make(Tok::RParen, s, 1);
    case '{':
      return make(Tok::LBrace, s, 1);
    case '}':
      return make(Tok::RBrace, s, 1);
    case '[':
      return make(Tok::LBracket, s, 1);
    case ']':
      return make(Tok::RBracket, s, 1);
    case ',':
      return make(Tok::Comma, s, 1);
    case ';':
      return make(Tok::Semi, s, 1);
    case '@':
      return make(Tok::At, s, 1);
    case ':':
      return c1 == ':' ? make(Tok::ColonColon, s, 2) : make(Tok::Colon, s, 1);
    case '.':
      return c1 == '.' ? make(Tok::DotDot, s, 2) : make(Tok::Dot, s, 1);
    case '|':
      return c1 == '|' ? make(Tok::OrOr, s, 2) : make(Tok::Pipe, s, 1);
    case '&':
      if (c1 == '&') return make(Tok::AndAnd, s, 2);
      // A single `&` is no operator and ends up as an unexpected character.
      break;
    case '?':
      if (c1 == '?') return make(Tok::QQ, s, 2);
      if (c1 == ':') return make(Tok::QColon, s, 2);
      if (c1 == '=') return make(Tok::QEq, s, 2);
      return make(Tok::Question, s, 1);
    case '+':
      return c1 == '=' ? make(Tok::PlusEq, s, 2) : make(Tok::Plus, s, 1);
    case '-':
      if (c1 == '>') return make(Tok::ArrowOut, s, 2);
      if (c1 == '=') return make(Tok::MinusEq, s, 2);
      return make(Tok::Minus, s, 1);
    case '*':
      if (c1 == '*') return make(Tok::StarStar, s, 2);
      if (c1 == '=') return make(Tok::StarEq, s, 2);
      return make(Tok::Star, s, 1);
    case '/':
      return make(Tok::Slash, s, 1);
    case '%':
      return make(Tok::Percent, s, 1);
    case '=':
      return c1 == '=' ? make(Tok::EqEq, s, 2) : make(Tok::Eq, s, 1);
    case '!':
      if (c1 == '=') return make(Tok::NotEq, s, 2);
      if (c1 == '~') return make(Tok::NotTilde, s, 2);
      return make(Tok::Bang, s, 1);
    case '~':
      return make(Tok::Tilde, s, 1);
    case '<':
      // Longest match first: tested later, `<->` would come out as `<-` and `>`.
      if (c1 == '-' && c2 == '>') return make(Tok::ArrowBoth, s, 3);
      if (c1 == '-') return make(Tok::ArrowIn, s, 2);
      if (c1 == '=') return make(Tok::Le, s, 2);
      return make(Tok::Lt, s, 1);
    case '>':
      return c1 == '=' ? make(Tok::Ge, s, 2) : make(Tok::Gt, s, 1);
    default:
      break;
  }
  // Symbols outside ASCII span several bytes, so they are compared as strings and not in the
  // switch.
  if (rest.starts_with(kLAngle)) {
    auto end = closing(s + static_cast<std::uint32_t>(kLAngle.size()), kRAngle);
    if (end == std::string_view::npos) {
      Token t = make(Tok::Error, s, static_cast<std::uint32_t>(kLAngle.size()));
      t.text = "an unterminated identifier";
      return t;
    }
    Token t = make(Tok::Ident, s, static_cast<std::uint32_t>(end + kRAngle.size() - s));
    t.text = text_.substr(s + kLAngle.size(), end - s - kLAngle.size());
    t.escaped = true;
    return t;
  }
  // Each of these four symbols takes three bytes in UTF-8.
  if (rest.starts_with(kContains)) return make(Tok::Contains, s, 3);
  if (rest.starts_with(kNotContains)) return make(Tok::NotContains, s, 3);
  if (rest.starts_with(kInside)) return make(Tok::Inside, s, 3);
  if (rest.starts_with(kNotInside)) return make(Tok::NotInside, s, 3);
  Token t = make(Tok::Error, s, 1);
  t.text = "an unexpected character";
  return t;
}

std::string Lexer::string_value(const Token& tok, bool& ok) {
  ok = true;
  std::string_view in = tok.text;
  // The search for a backslash is needed as well, because quoted names have `escaped` set without
  // containing one.
  if (!tok.escaped || in.find('\\') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    char e = in[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case '0':
        out += '\0';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        std::size_t j = i + 1;
        if (j < in.size() && in[j] == '{') {
          ++j;
          int digits = 0;
          // Seven hex digits fill at most 28 bits, so `cp` cannot overflow before the range check
          // below. An eighth digit fails the test for the closing brace.
          while (j < in.size() && in[j] != '}' && digits < 7) {
            int h = hex(in[j]);
            if (h < 0) {
              ok = false;
              return {};
            }
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++j;
            ++digits;
          }
          if (j >= in.size() || in[j] != '}' || digits == 0) {
            ok = false;
            return {};
          }
          // i is left on the last character consumed, here the brace, and the loop's own increment
          // moves past it. The four-digit form does the same with j - 1.
          i = j;
        } else {
          for (int k = 0; k < 4; ++k, ++j) {
            int h = j < in.size() ? hex(in[j]) : -1;
            if (h < 0) {
              ok = false;
              return {};
            }
            cp = cp * 16 + static_cast<std::uint32_t>(h);
          }
          i = j - 1;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          ok = false;
          return {};
        }
        support::utf8::append(out, static_cast<char32_t>(cp));
        break;
      }
      // For a multi-byte character only its first byte is added here; the following rounds copy
      // the rest unchanged.
      default:
        // \\ \' \" \` \⟩ and any other escaped character stand for themselves.
        out += e;
        break;
    }
  }
  return out;
}

// Length of the run of name characters at `pos`, without moving the lexer. Unlike next(), it
// accepts a leading digit as part of the run: `8abc` gives 4. The result is 0 when no such
// character stands there.
std::uint32_t Lexer::bare_key_length(std::uint32_t pos) const {
  std::uint32_t i = pos;
  while (i < text_.size() && ident_char(static_cast<unsigned char>(text_[i]))) ++i;
  return i - pos;
}

std::pair<std::uint32_t, std::uint32_t> Lexer::line_col(std::uint32_t pos) const {
  std::uint32_t line = 1, col = 1;
  for (std::uint32_t i = 0; i < pos && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

std::string describe(const Token& tok) {
  auto cut = [](std::string_view s) {
    constexpr std::size_t kMax = 12;
    if (s.size() <= kMax) return std::string(s);
    // Cut at a character boundary.
    std::size_t n = kMax;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n)) + "…";
  };
  switch (tok.kind) {
    case Tok::Eof:
      return "the end of the text";
    // For an error token the text is already the message.
    case Tok::Error:
      return std::string(tok.text);
    case Tok::String:
    case Tok::Datetime:
    case Tok::Uuid:
    case Tok::RecordStr:
    case Tok::Bytes:
      return "a string";
    case Tok::Param:
      return fmt::format("'${}'", cut(tok.text));
    case Tok::Int:
    case Tok::Float:
    case Tok::Decimal:
    case Tok::Duration:
      return fmt::format("'{}'", cut(tok.text));
    case Tok::Ident:
      return fmt::format("'{}'", cut(tok.text));
    default:
      return fmt::format("'{}'", tok.text);
  }
}

}  // namespace docdb
