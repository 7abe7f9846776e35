#include "text/sexpr.h"

#include <fmt/format.h>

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

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view t) : t_(t) {}

  std::expected<std::vector<Node>, TextError> run() {
    std::vector<std::vector<Node>> stack(1);
    std::vector<Node> open;  // the list nodes being filled (without their items)
    while (true) {
      if (auto r = skip_space(); !r) return std::unexpected(r.error());
      if (pos_ >= t_.size()) break;
      const char c = t_[pos_];
      if (c == '(') {
        Node n;
        n.is_list = true;
        n.line = line_, n.column = col();
        open.push_back(std::move(n));
        stack.emplace_back();
        ++pos_;
      } else if (c == ')') {
        if (open.empty()) return std::unexpected(syntax_error(line_, col(), "unexpected \")\""));
        ++pos_;
        Node n = std::move(open.back());
        open.pop_back();
        n.items = std::move(stack.back());
        stack.pop_back();
        // Annotations `(@name ...)` carry nothing the reader uses: they are dropped.
        const bool annotation = !n.items.empty() && n.items[0].is_atom() && n.items[0].kind == AtomKind::Keyword &&
                                n.items[0].text.starts_with('@');
        if (!annotation) stack.back().push_back(std::move(n));
      } else if (c == '"') {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        stack.back().push_back(std::move(*s));
      } else {
        Node n;
        n.line = line_, n.column = col();
        const std::size_t start = pos_;
        while (pos_ < t_.size() && is_idchar(static_cast<unsigned char>(t_[pos_]))) ++pos_;
        if (pos_ == start) return std::unexpected(syntax_error(line_, col(), fmt::format("unexpected character \"{}\"", c)));
        std::string_view tok = t_.substr(start, pos_ - start);
        if (tok[0] == '$') {
          if (tok.size() == 1) return std::unexpected(syntax_error(n, "empty identifier"));
          n.kind = AtomKind::Id;
          n.text = tok.substr(1);
        } else if ((tok[0] >= '0' && tok[0] <= '9') || tok[0] == '+' || tok[0] == '-' || tok == "inf" ||
                   tok == "nan" || tok.starts_with("nan:")) {
          n.kind = AtomKind::Number;
          n.text = tok;
        } else {
          n.kind = AtomKind::Keyword;
          n.text = tok;
        }
        stack.back().push_back(std::move(n));
      }
    }
    if (!open.empty()) return std::unexpected(syntax_error(open.back(), "unclosed \"(\""));
    return std::move(stack[0]);
  }

 private:
  std::uint32_t col() const noexcept { return static_cast<std::uint32_t>(pos_ - line_start_ + 1); }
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
        while (pos_ < t_.size() && t_[pos_] != '\n') ++pos_;
      } else if (c == '(' && pos_ + 1 < t_.size() && t_[pos_ + 1] == ';') {
        const std::uint32_t l = line_, cc = col();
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

std::expected<std::vector<Node>, TextError> parse_sexprs(std::string_view text) { return Lexer(text).run(); }

}  // namespace wasm::text
