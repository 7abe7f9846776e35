/*
 * Checks a license expression in two steps and returns the first problem as text, or nothing when
 * it is valid. The expression is first cut into tokens that remember their offsets, and a
 * recursive-descent parser then walks them with one method per precedence level. No tree is built,
 * since callers need only the verdict. Identifiers are looked up by binary search, which ties the
 * id tables to the ordering used by the comparison here.
 */
#include "spdx.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "spdx_ids.h"

namespace kelv::config::spdx {

namespace {

// Folds ASCII letters only, so the order does not depend on the locale.
bool iless(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) < lower(y);
  });
}

// The list must be sorted by iless, or the binary search will miss entries. Equality means that
// neither side is less, so "mit" finds "MIT".
template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view id) {
  auto it = std::lower_bound(std::begin(list), std::end(list), id, iless);
  return it != std::end(list) && !iless(id, *it) && !iless(*it, id);
}

bool idstring(std::string_view s) {
  // Needed because all_of is true for an empty range.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// The text is a view into the expression, so tokens are valid only while that string lives.
// Offsets count bytes from zero.
struct Token {
  enum Kind { Open, Close, And, Or, With, Term } kind;
  std::string_view text;
  std::size_t offset;
};

// Each parsing method returns nothing on success and leaves pos_ just past what it consumed. An
// instance serves one run, as pos_ is not reset.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::optional<std::string> run() {
    if (tokens_.empty()) return "empty license expression";
    if (auto e = or_expr(0)) return e;
    // Leftover tokens mean a missing operator or a stray parenthesis: "MIT MIT" reports the second
    // word at offset 4.
    if (pos_ != tokens_.size()) return unexpected();
    return std::nullopt;
  }

 private:
  // Limits recursion, since each parenthesis adds three nested calls. 64 levels are accepted and
  // the 65th is refused.
  static constexpr int kMaxDepth = 64;

  std::optional<std::string> unexpected() const {
    // The end must be tested first, because there is no token to quote there.
    if (pos_ >= tokens_.size()) return "unexpected end of license expression";
    return fmt::format("unexpected `{}` at offset {}", tokens_[pos_].text, tokens_[pos_].offset);
  }

  bool at(Token::Kind kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }

  // Lowest precedence: in "A OR B AND C" the second and_expr call consumes "B AND C" as one
  // operand. A trailing OR fails because an operand must follow.
  std::optional<std::string> or_expr(int depth) {
    if (auto e = and_expr(depth)) return e;
    while (at(Token::Or)) {
      ++pos_;
      if (auto e = and_expr(depth)) return e;
    }
    return std::nullopt;
  }

  std::optional<std::string> and_expr(int depth) {
    if (auto e = with_expr(depth)) return e;
    while (at(Token::And)) {
      ++pos_;
      if (auto e = with_expr(depth)) return e;
    }
    return std::nullopt;
  }

  std::optional<std::string> with_expr(int depth) {
    if (at(Token::Open)) {
      if (depth >= kMaxDepth) return "license expression nested too deeply";
      ++pos_;
      if (auto e = or_expr(depth + 1)) return e;
      if (!at(Token::Close)) return pos_ < tokens_.size() ? unexpected() : std::optional<std::string>("missing `)`");
      ++pos_;
      // Returns before the WITH test, so an exception can follow a single license but not a
      // parenthesized group.
      return std::nullopt;
    }
    if (auto e = license()) return e;
    if (at(Token::With)) {
      ++pos_;
      if (!at(Token::Term)) return unexpected();
      const Token& t = tokens_[pos_];
      if (!contains(kExceptionIds, t.text)) {
        return fmt::format("unknown license exception `{}` at offset {}", t.text, t.offset);
      }
      ++pos_;
    }
    return std::nullopt;
  }

  std::optional<std::string> license() {
    if (!at(Token::Term)) return unexpected();
    const Token& t = tokens_[pos_];
    std::string_view id = t.text;
    // The prefix has 12 characters, so in "DocumentRef-a:LicenseRef-b" the colon at 13 leaves "a"
    // to check. The part after the colon must then be a LicenseRef. Messages quote t.text because
    // id is shortened on the way.
    if (id.starts_with("DocumentRef-")) {
      auto colon = id.find(':');
      if (colon == std::string_view::npos || !idstring(id.substr(12, colon - 12))) {
        return fmt::format("invalid document reference `{}` at offset {}", id, t.offset);
      }
      id = id.substr(colon + 1);
      if (!id.starts_with("LicenseRef-"))
        return fmt::format("invalid document reference `{}` at offset {}", t.text, t.offset);
    }
    if (id.starts_with("LicenseRef-")) {
      // Skips the 11 characters of the prefix. A "+" is not allowed in this part, so
      // "LicenseRef-a+" fails.
      if (!idstring(id.substr(11))) return fmt::format("invalid license reference `{}` at offset {}", t.text, t.offset);
    } else {
      // "Apache-2.0+" is looked up as "Apache-2.0"; an error names the identifier without the
      // plus.
      if (id.ends_with('+')) id.remove_suffix(1);
      if (!contains(kLicenseIds, id)) return fmt::format("unknown license identifier `{}` at offset {}", id, t.offset);
    }
    ++pos_;
    return std::nullopt;
  }

  std::vector<Token> tokens_;
  // Index of the next unread token. It advances only after at() has confirmed a token, so it
  // cannot pass the end.
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> check_expression(std::string_view expression) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < expression.size()) {
    char c = expression[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    // Parentheses end a word and stand alone, so "(MIT)" gives three tokens without spaces.
    if (c == '(' || c == ')') {
      tokens.push_back(Token{c == '(' ? Token::Open : Token::Close, expression.substr(i, 1), i});
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < expression.size() && expression[i] != ' ' && expression[i] != '\t' && expression[i] != '\n' &&
           expression[i] != '\r' && expression[i] != '(' && expression[i] != ')') {
      ++i;
    }
    std::string_view word = expression.substr(start, i - start);
    // Operators count only in capitals. A lowercase "and" stays a term.
    Token::Kind kind = Token::Term;
    if (word == "AND")
      kind = Token::And;
    else if (word == "OR")
      kind = Token::Or;
    else if (word == "WITH")
      kind = Token::With;
    else {
      for (std::size_t k = 0; k < word.size(); ++k) {
        char w = word[k];
        // A plus is accepted only as the last character, so "GPL+2" fails at the plus.
        bool ok = (w >= 'a' && w <= 'z') || (w >= 'A' && w <= 'Z') || (w >= '0' && w <= '9') || w == '-' || w == '.' ||
                  w == ':' || (w == '+' && k + 1 == word.size());
        if (!ok) return fmt::format("invalid character `{}` at offset {}", w, start + k);
      }
    }
    tokens.push_back(Token{kind, word, start});
  }
  return Parser(std::move(tokens)).run();
}

}  // namespace kelv::config::spdx
