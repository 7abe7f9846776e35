// The lexer of the query language: text → tokens, on demand.
//
// Tokens point into the text (no copies); a string's decoded value is produced only when the
// parser asks for it. Whitespace and comments (`-- …`, `// …`, `# …` to the end of the line,
// `/* … */`) are skipped; a comment may hold any character, quotes included.
//
// The lexer knows nothing of keywords: a keyword is an Ident the parser compares without regard
// to case. Record keys after `t:` are lexed by the parser with `lex_record_key`, because a key
// such as `2025_08_20_x` is neither a number nor an identifier elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace docdb {

enum class Tok : std::uint8_t {
  Eof,
  Error,      // text: the problem; pos: where
  Ident,      // name, or `name` / ⟨name⟩ when escaped is set
  Int,        // 123
  Float,      // 1.5, 1e3, 1f
  Decimal,    // 1dec, 1.5dec
  Duration,   // 1h30m
  String,     // '…' or "…"
  Datetime,   // d'…'
  Uuid,       // u'…'
  RecordStr,  // r'…'
  Bytes,      // b"HEX" (hexadecimal digits)
  Param,      // $name (text without '$')
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Comma,
  Semi,
  Colon,
  ColonColon,
  Dot,
  DotDot,
  At,
  Pipe,
  Question,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  StarStar,
  Eq,
  EqEq,
  NotEq,
  Lt,
  Le,
  Gt,
  Ge,
  Bang,
  Tilde,
  NotTilde,
  AndAnd,
  OrOr,
  QQ,
  QColon,
  PlusEq,
  MinusEq,
  StarEq,
  QEq,
  ArrowOut,
  ArrowIn,
  ArrowBoth,  // -> <- <->
  Contains,
  NotContains,
  Inside,
  NotInside,  // ∋ ∌ ∈ ∉
};

struct Token {
  Tok kind = Tok::Eof;
  std::uint32_t pos = 0;  // byte offset of the token's first character
  std::uint32_t len = 0;  // bytes of the whole token as written
  // Ident: written in backticks or ⟨⟩; strings: holds escapes (decode with string_value).
  bool escaped = false;
  bool space_before = false;  // whitespace or a comment directly before the token
  std::string_view text;      // Ident/Param/number/duration: the name or digits; strings: the
                              // raw content between the quotes; Error: the message
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token next();
  // Restarts lexing at byte offset `pos` (used after a record key was lexed by hand).
  void seek(std::uint32_t pos) { pos_ = pos; }
  std::uint32_t pos() const { return pos_; }
  std::string_view text() const { return text_; }

  // The decoded content of a String/Datetime/Uuid/RecordStr token or of an escaped Ident;
  // empty with `ok` false on a bad escape.
  static std::string string_value(const Token& tok, bool& ok);

  // A record key written bare at `pos`: [A-Za-z0-9_]+ ; returns its length (0 when none).
  std::uint32_t bare_key_length(std::uint32_t pos) const;

  // (line, column), 1-based, of byte offset `pos`.
  std::pair<std::uint32_t, std::uint32_t> line_col(std::uint32_t pos) const;

 private:
  bool skip_space_and_comments(Token& err);
  Token number(std::uint32_t start);
  Token quoted(std::uint32_t start, std::uint32_t content_start, char quote, Tok kind);
  Token make(Tok kind, std::uint32_t start, std::uint32_t len);
  // Offset of the first unescaped `close` at or after `from`, or npos.
  std::size_t closing(std::uint32_t from, std::string_view close) const;

  std::string_view text_;
  std::uint32_t pos_ = 0;
  bool space_ = false;
};

// A short, safe description of a token for error messages: punctuation and keywords as they are,
// names and strings cut to a few characters.
std::string describe(const Token& tok);

}  // namespace docdb
