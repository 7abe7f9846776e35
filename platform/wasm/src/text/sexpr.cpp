/*
 * Turns source text into a tree of nodes in a single pass from left to right, without recursion.
 * The main loop skips white space and comments, looks at the next character and reads one token or
 * parenthesis; two parallel stacks hold the lists still open. Atoms are sorted only roughly into
 * identifiers, strings, numbers and keywords, so a malformed number is not noticed here. Position,
 * line number and start of line move together, and errors take their line and column from them.
 * The first error ends the pass.
 */
#include "text/sexpr.h"

#include <fmt/format.h>

#include "support/utf8.h"

namespace wasm::text {

TextError syntax_error(std::uint32_t line, std::uint32_t column, std::string_view what) {
  return TextError(TextErrorCode::Syntax, fmt::format("{}:{}: {}", line, column, what));
}
TextError syntax_error(const Node& at, std::string_view what) { return syntax_error(at.line, at.column, what); }

namespace {

bool is_idchar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case ',': case ';': case '[': case ']': case '(': case ')': case '{': case '}': return false;
    default: return true;
  }
}

// Returns -1 for anything that is not a hex digit; callers use the sign as their test.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 1000th nested list is accepted and the 1001st refused. Comments and annotations do not
// count, since they are skipped with a plain counter and leave no nodes.
constexpr std::size_t kMaxListDepth = 1000;

// Holds a view of the text, which must stay alive until `run()` has returned.
class Lexer {
 public:
  explicit Lexer(std::string_view t) : t_(t) {}

  std::expected<std::vector<Node>, TextError> run() {
    // `stack[0]` collects the top-level nodes, and each open list adds one level for its items.
    // The stack is therefore one longer than `open`, and `stack.back()` is where the next node
    // goes.
    std::vector<std::vector<Node>> stack(1);
    std::vector<Node> open;  // the list nodes being filled (without their items)
    while (true) {
      if (auto r = skip_space(); !r) return std::unexpected(r.error());
      if (pos_ >= t_.size()) break;
      const char c = t_[pos_];
      if (c == '(' && pos_ + 1 < t_.size() && t_[pos_ + 1] == '@') {
        // Annotations `(@name ...)` carry nothing the reader uses: their payload is any balanced
        // sequence of tokens (reserved characters included) and is dropped.
        if (auto r = skip_annotation(); !r) return std::unexpected(r.error());
      } else if (c == '(') {
        // Everything that reads the tree (and its destruction) walks it recursively: a bound on
        // the nesting keeps hostile text from exhausting the stack.
        if (open.size() >= kMaxListDepth)
          return std::unexpected(syntax_error(line_, col(), fmt::format("lists nested more than {} deep", kMaxListDepth)));
        Node n;
        n.is_list = true;
        n.line = line_, n.column = col();
        open.push_back(std::move(n));
        stack.emplace_back();
        ++pos_;
      } else if (c == ')') {
        if (open.empty()) return std::unexpected(syntax_error(line_, col(), "unexpected \")\""));
        ++pos_;
        // The list takes its items from the top level, which is then removed, so that the finished
        // node lands in its parent. For `(a (b))`, closing `(b)` appends it after `a`.
        Node n = std::move(open.back());
        open.pop_back();
        n.items = std::move(stack.back());
        stack.pop_back();
        stack.back().push_back(std::move(n));
      } else if (c == '"') {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        if (auto r = separated(); !r) return std::unexpected(r.error());
        stack.back().push_back(std::move(*s));
      } else {
        Node n;
        n.line = line_, n.column = col();
        const std::size_t start = pos_;
        while (pos_ < t_.size() && is_idchar(static_cast<unsigned char>(t_[pos_]))) ++pos_;
        // A character that starts no token would leave the position unchanged and the loop would
        // not advance.
        if (pos_ == start) return std::unexpected(syntax_error(line_, col(), fmt::format("unexpected character \"{}\"", c)));
        std::string_view tok = t_.substr(start, pos_ - start);
        // Has to come before the general `$` case, which would report a lone `$` as empty. The
        // node keeps the position of the `$` and takes only the text of the string.
        if (tok == "$" && pos_ < t_.size() && t_[pos_] == '"') {
          // A quoted identifier `$"..."` is the same identifier as the plain one with the same
          // UTF-8 text.
          auto s = string();
          if (!s) return std::unexpected(s.error());
          if (s->text.empty()) return std::unexpected(syntax_error(n, "empty identifier"));
          if (!support::utf8::valid(s->text)) return std::unexpected(syntax_error(n, "malformed UTF-8 encoding"));
          n.kind = AtomKind::Id;
          n.text = std::move(s->text);
        } else if (tok[0] == '$') {
          if (tok.size() == 1) return std::unexpected(syntax_error(n, "empty identifier"));
          n.kind = AtomKind::Id;
          n.text = tok.substr(1);
        } else if ((tok[0] >= '0' && tok[0] <= '9') || tok[0] == '+' || tok[0] == '-' || tok == "inf" ||
                   tok == "nan" || tok.starts_with("nan:")) {
          // Chosen by the first character or the special names alone: `12`, `-x` and `nan:0x1` all
          // count as numbers here.
          n.kind = AtomKind::Number;
          n.text = tok;
        } else {
          n.kind = AtomKind::Keyword;
          n.text = tok;
        }
        if (auto r = separated(); !r) return std::unexpected(r.error());
        stack.back().push_back(std::move(n));
      }
    }
    // Reports the innermost list still open, at its opening parenthesis.
    if (!open.empty()) return std::unexpected(syntax_error(open.back(), "unclosed \"(\""));
    return std::move(stack[0]);
  }

 private:
  // Counts bytes from 1, so a character of several bytes moves the column by more than one.
  std::uint32_t col() const noexcept { return static_cast<std::uint32_t>(pos_ - line_start_ + 1); }
  // Must be called while the position is still on the line feed, since the next line is taken to
  // start one byte later.
  void newline() {
    ++line_;
    line_start_ = pos_ + 1;
  }

  std::expected<void, TextError> skip_space() {
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      if (c == '\n') {
        newline();
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == ';' && pos_ + 1 < t_.size() && t_[pos_ + 1] == ';') {
        // A line comment ends at a line feed or a carriage return (CR LF, LF and CR all end lines).
        while (pos_ < t_.size() && t_[pos_] != '\n' && t_[pos_] != '\r') ++pos_;
      } else if (c == '(' && pos_ + 1 < t_.size() && t_[pos_ + 1] == ';') {
        const std::uint32_t l = line_, cc = col();
        // Block comments nest, so the first `;)` need not be the last: `(; a (; b ;) c ;)` is one
        // comment. An unclosed one is reported where the outermost began.
        int depth = 0;
        while (true) {
          if (pos_ + 1 >= t_.size()) return std::unexpected(syntax_error(l, cc, "unclosed block comment"));
          if (t_[pos_] == '(' && t_[pos_ + 1] == ';') {
            ++depth, pos_ += 2;
          } else if (t_[pos_] == ';' && t_[pos_ + 1] == ')') {
            pos_ += 2;
            if (--depth == 0) break;
          } else {
            if (t_[pos_] == '\n') newline();
            ++pos_;
          }
        }
      } else {
        break;
      }
    }
    return {};
  }

  // Tokens are separated by white space, comments or parentheses: `data"a"`, `"a""b"` or `$l"a"`
  // are not two tokens.
  std::expected<void, TextError> separated() {
    if (pos_ < t_.size() && (t_[pos_] == '"' || is_idchar(static_cast<unsigned char>(t_[pos_]))))
      return std::unexpected(syntax_error(line_, col(), "unknown operator (tokens must be separated)"));
    return {};
  }

  // Skips `(@id ...)` from its "(" to the matching ")": strings, comments, nested lists and every
  // token, reserved characters included. The id is a non-empty run of identifier characters or a
  // non-empty string of valid UTF-8.
  std::expected<void, TextError> skip_annotation() {
    const std::uint32_t l = line_, cc = col();
    // The caller has already seen `(@`. The id must follow at once, so `(@ x)` is refused as
    // having an empty id.
    pos_ += 2;
    if (pos_ < t_.size() && t_[pos_] == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      if (s->text.empty()) return std::unexpected(syntax_error(l, cc, "empty annotation id"));
      if (!support::utf8::valid(s->text)) return std::unexpected(syntax_error(l, cc, "malformed UTF-8 encoding"));
    } else {
      const std::size_t start = pos_;
      while (pos_ < t_.size() && is_idchar(static_cast<unsigned char>(t_[pos_]))) ++pos_;
      if (pos_ == start) return std::unexpected(syntax_error(l, cc, "empty annotation id"));
    }
    // Starts at 1 for the annotation's own parenthesis.
    int depth = 1;
    while (true) {
      if (auto r = skip_space(); !r) return std::unexpected(r.error());
      if (pos_ >= t_.size()) return std::unexpected(syntax_error(l, cc, "unclosed annotation"));
      const char c = t_[pos_];
      if (c == '(') {
        ++depth, ++pos_;
      } else if (c == ')') {
        ++pos_;
        if (--depth == 0) return {};
      } else if (c == '"') {
        // Read as a real string, so that a parenthesis or `;;` inside the quotes is not taken for
        // structure. The text is discarded.
        if (auto s = string(); !s) return std::unexpected(s.error());
      } else if (is_idchar(static_cast<unsigned char>(c))) {
        while (pos_ < t_.size() && is_idchar(static_cast<unsigned char>(t_[pos_]))) ++pos_;
      } else if (c == ',' || c == ';' || c == '[' || c == ']' || c == '{' || c == '}') {
        ++pos_;
      } else {
        return std::unexpected(syntax_error(line_, col(), illegal(c)));
      }
    }
  }

  static std::string illegal(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return "malformed UTF-8 encoding or illegal character";
    return fmt::format("illegal character \\{:02x}", u);
  }

  // Expects the position on the opening quote and leaves it after the closing one. The node holds
  // the decoded bytes, which escapes can make invalid as UTF-8; that is why identifiers are
  // checked again by their callers.
  std::expected<Node, TextError> string() {
    Node n;
    n.kind = AtomKind::String;
    n.line = line_, n.column = col();
    ++pos_;
    while (true) {
      if (pos_ >= t_.size() || t_[pos_] == '\n') return std::unexpected(syntax_error(n, "unclosed string"));
      const char c = t_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        // Control characters must be escaped; other bytes are the source's UTF-8, checked below.
        const auto u = static_cast<unsigned char>(c);
        // The character has already been consumed, hence the column minus one.
        if (u < 0x20 || u == 0x7f) return std::unexpected(syntax_error(line_, col() - 1, illegal(c)));
        if (u >= 0x80) {
          const std::size_t len = support::utf8::decode(t_, pos_ - 1);
          if (len == 0) return std::unexpected(syntax_error(line_, col() - 1, "malformed UTF-8 encoding"));
          n.text.append(t_.substr(pos_ - 1, len));
          // The first byte was consumed above, so only the rest of the sequence is skipped.
          pos_ += len - 1;
          continue;
        }
        n.text += c;
        continue;
      }
      if (pos_ >= t_.size()) return std::unexpected(syntax_error(n, "unclosed string"));
      const char e = t_[pos_++];
      switch (e) {
        case 'n': n.text += '\n'; break;
        case 't': n.text += '\t'; break;
        case 'r': n.text += '\r'; break;
        case '"': n.text += '"'; break;
        case '\'': n.text += '\''; break;
        case '\\': n.text += '\\'; break;
        case 'u': {
          if (pos_ >= t_.size() || t_[pos_] != '{') return std::unexpected(syntax_error(n, "malformed \\u escape"));
          // The value is clamped to 0x110000 after each digit, one past the last code point. A
          // long run of digits cannot overflow and still fails the range test, which also refuses
          // surrogates.
          std::uint32_t cp = 0;
          ++pos_;
          while (pos_ < t_.size() && hexval(t_[pos_]) >= 0) cp = cp * 16 + hexval(t_[pos_++]), cp = std::min(cp, 0x110000u);
          if (pos_ >= t_.size() || t_[pos_] != '}' || cp >= 0x110000 || (cp >= 0xd800 && cp < 0xe000))
            return std::unexpected(syntax_error(n, "malformed \\u escape"));
          ++pos_;
          if (cp < 0x80) n.text += static_cast<char>(cp);
          else if (cp < 0x800) n.text += static_cast<char>(0xc0 | (cp >> 6)), n.text += static_cast<char>(0x80 | (cp & 0x3f));
          else if (cp < 0x10000)
            n.text += static_cast<char>(0xe0 | (cp >> 12)), n.text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                n.text += static_cast<char>(0x80 | (cp & 0x3f));
          else
            n.text += static_cast<char>(0xf0 | (cp >> 18)), n.text += static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
                n.text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), n.text += static_cast<char>(0x80 | (cp & 0x3f));
          break;
        }
        default: {
          // Two hex digits make one raw byte: `\0a` gives 0 * 16 + 10, a line feed. The first
          // digit is already consumed and the second only once both are known to be valid.
          const int hi = hexval(e), lo = pos_ < t_.size() ? hexval(t_[pos_]) : -1;
          if (hi < 0 || lo < 0) return std::unexpected(syntax_error(n, "unknown escape in string"));
          ++pos_;
          n.text += static_cast<char>(hi * 16 + lo);
        }
      }
    }
    return n;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

// Returns the top-level nodes in source order; text with nothing but space and comments gives an
// empty vector.
std::expected<std::vector<Node>, TextError> parse_sexprs(std::string_view text) { return Lexer(text).run(); }

}  // namespace wasm::text
