// Expressions, paths and types.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "parser_impl.h"

namespace docdb::detail {
namespace {

using namespace ast;

// Builds a node by moving the syntax variant into a fresh Expr and stamping it with `pos`, an
// offset into the query text that the error helpers can turn into a line and column. The caller
// owns the result.
ExprPtr make_expr(Expr::Node node, std::uint32_t pos) {
  auto e = std::make_unique<Expr>();
  e->node = std::move(node);
  e->pos = pos;
  return e;
}

// Folds A to Z only, by the fixed distance of 32 between the ASCII cases ('A' 65 becomes 'a' 97).
// Bytes of multi-byte UTF-8 characters pass through untouched, and the result does not depend on
// the locale.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Binding powers, lowest first: OR, AND, equality, relation, + -, * / %, **, ?? ?:.
enum Bp : int { kOr = 1, kAnd, kEquality, kRelation, kAddSub, kMulDiv, kPower, kNullish, kUnary };

}  // namespace

// ---- tokens --------------------------------------------------------------------------------

Parser::Parser(std::string_view text, ParseLimits limits) : text_(text), limits_(limits), lex_(text) {
  // The limit counts bytes, not characters, and a text of exactly max_length passes. The check
  // comes before the first token is read, so an oversized query is refused without being scanned.
  if (text.size() > limits.max_length)
    throw ParseFailure{
        LangError(LangErrorCode::TooLong,
                  fmt::format("The query text is too long ({} bytes; at most {})", text.size(), limits.max_length))};
  // Loads the first token, because the parsing methods expect tok_ to hold the token they are
  // about to judge.
  advance();
}

// Counts guards that are alive, not brackets in the query. parse_expr, parse_unary and
// parse_primary each hold one, so from parse_expr a plain `1` reaches 3 levels and `((1))` reaches
// 9. A new recursive method needs its own guard, or it could recurse past max_depth.
Parser::DepthGuard::DepthGuard(Parser& parser) : p(parser) {
  if (++p.depth_ > p.limits_.max_depth) {
    auto [line, col] = p.lex_.line_col(p.tok_.pos);
    throw ParseFailure{
        LangError(LangErrorCode::TooDeep,
                  fmt::format("Parse error at line {}, column {}: the query is nested too deeply (more than {} levels)",
                              line, col, p.limits_.max_depth))};
  }
}

// Buffers one token beyond tok_ without changing tok_. Once the buffer is filled, lex_ stands
// after the peeked token, which is why code that repositions the lexer must clear has_peek_ first.
const Token& Parser::peek() {
  if (!has_peek_) {
    peek_ = lex_.next();
    has_peek_ = true;
  }
  return peek_;
}

// Returns the second token after tok_. The peek() call moves lex_ past the first one, and scanning
// goes on in a copy, so neither the lexer nor the buffered token is disturbed.
Token Parser::lookahead2() {
  peek();
  Lexer copy = lex_;
  return copy.next();
}

// Takes the buffered token if there is one, otherwise reads a new one. An error token is raised
// here, when it becomes current, so the grammar methods need not test for it and a bad token that
// was merely peeked at does not fail yet.
void Parser::advance() {
  if (has_peek_) {
    tok_ = peek_;
    has_peek_ = false;
  } else {
    tok_ = lex_.next();
  }
  if (tok_.kind == Tok::Error) fail_at(tok_.pos, fmt::format("found {}", tok_.text));
}

bool Parser::eat(Tok kind) {
  if (tok_.kind != kind) return false;
  advance();
  return true;
}

// Consumes the token or throws. `what` is the wording shown to the user after "expected", so it
// carries its own quotes where needed.
void Parser::expect(Tok kind, std::string_view what) {
  if (!eat(kind)) fail_expected(what);
}

// Keywords match in any letter case, but an escaped identifier is never a keyword. That lets a
// field or table share its name with one.
bool Parser::is_kw(const Token& t, std::string_view kw) {
  return t.kind == Tok::Ident && !t.escaped && iequals(t.text, kw);
}

bool Parser::eat_kw(std::string_view kw) {
  if (!is_kw(kw)) return false;
  advance();
  return true;
}

void Parser::expect_kw(std::string_view kw) {
  if (!eat_kw(kw)) fail_expected(kw);
}

// Always throws. Callers rely on this: they dereference optionals right after a failed check, and
// switch defaults fall through to code that needs a value.
void Parser::fail_at(std::uint32_t pos, std::string_view message) const {
  auto [line, col] = lex_.line_col(pos);
  throw ParseFailure{
      LangError(LangErrorCode::Parse, fmt::format("Parse error at line {}, column {}: {}", line, col, message))};
}

void Parser::fail_expected(std::string_view what) const {
  fail_at(tok_.pos, fmt::format("expected {}, found {}", what, describe(tok_)));
}

// Decodes a string or identifier token. A bad escape is reported at the start of the token, not at
// the escape itself.
std::string Parser::string_of(const Token& t) const {
  bool ok = true;
  std::string s = Lexer::string_value(t, ok);
  if (!ok) fail_at(t.pos, "invalid escape sequence in a string");
  return s;
}

// Accepts any identifier token, including words that are keywords elsewhere, because the caller's
// position in the grammar already says a name is due.
std::string Parser::ident(std::string_view what) {
  if (tok_.kind != Tok::Ident) fail_expected(what);
  std::string s = string_of(tok_);
  advance();
  return s;
}

// Looks at one token only and consumes nothing. An escaped identifier never matches, so a field
// named like one of these words can still be read by escaping it.
bool Parser::starts_statement(const Token& t) {
  static constexpr std::string_view kStatements[] = {"SELECT", "CREATE", "UPDATE", "UPSERT",  "DELETE", "INSERT",
                                                     "RELATE", "DEFINE", "REMOVE", "RETURN",  "INFO",   "LET",
                                                     "FOR",    "THROW",  "BREAK",  "CONTINUE"};
  for (auto kw : kStatements)
    if (is_kw(t, kw)) return true;
  return false;
}

// ---- expressions ---------------------------------------------------------------------------

ExprPtr Parser::parse_value_or_stmt() {
  if (starts_statement(tok_) && !is_kw("IF")) {
    std::uint32_t pos = tok_.pos;
    auto stmt = parse_statement();
    return make_expr(Subquery{std::move(stmt)}, pos);
  }
  return parse_expr();
}

namespace {

// Describes how the current token reads as a binary operator. parse_expr compares `bp` with its
// own minimum and then consumes `tokens` tokens.
struct InfixOp {
  BinOp op;
  int bp;
  int tokens;  // 1, or 2 for NOT IN / IS NOT
};

}  // namespace

// Classifies the current token without consuming it. Symbols and words lead to the same operators,
// so `||` and `OR` build identical nodes. An empty result means that no operator follows, which
// ends the expression in parse_expr.
static std::optional<InfixOp> infix_of(Parser& p) {
  const Token& t = p.tok();
  switch (t.kind) {
    case Tok::OrOr:
      return InfixOp{BinOp::Or, kOr, 1};
    case Tok::AndAnd:
      return InfixOp{BinOp::And, kAnd, 1};
    case Tok::Eq:
      return InfixOp{BinOp::Eq, kEquality, 1};
    case Tok::EqEq:
      return InfixOp{BinOp::ExactEq, kEquality, 1};
    case Tok::NotEq:
      return InfixOp{BinOp::NotEq, kEquality, 1};
    case Tok::StarEq:
      return InfixOp{BinOp::AllEq, kEquality, 1};
    case Tok::QEq:
      return InfixOp{BinOp::AnyEq, kEquality, 1};
    case Tok::Tilde:
      return InfixOp{BinOp::Like, kRelation, 1};
    case Tok::NotTilde:
      return InfixOp{BinOp::NotLike, kRelation, 1};
    case Tok::Lt:
      return InfixOp{BinOp::Lt, kRelation, 1};
    case Tok::Le:
      return InfixOp{BinOp::Le, kRelation, 1};
    case Tok::Gt:
      return InfixOp{BinOp::Gt, kRelation, 1};
    case Tok::Ge:
      return InfixOp{BinOp::Ge, kRelation, 1};
    case Tok::Contains:
      return InfixOp{BinOp::Contains, kRelation, 1};
    case Tok::NotContains:
      return InfixOp{BinOp::NotContains, kRelation, 1};
    case Tok::Inside:
      return InfixOp{BinOp::Inside, kRelation, 1};
    case Tok::NotInside:
      return InfixOp{BinOp::NotInside, kRelation, 1};
    case Tok::Plus:
      return InfixOp{BinOp::Add, kAddSub, 1};
    case Tok::Minus:
      return InfixOp{BinOp::Sub, kAddSub, 1};
    case Tok::Star:
      return InfixOp{BinOp::Mul, kMulDiv, 1};
    case Tok::Slash:
      return InfixOp{BinOp::Div, kMulDiv, 1};
    case Tok::Percent:
      return InfixOp{BinOp::Rem, kMulDiv, 1};
    case Tok::StarStar:
      return InfixOp{BinOp::Pow, kPower, 1};
    case Tok::QQ:
      return InfixOp{BinOp::NullCoalesce, kNullish, 1};
    case Tok::QColon:
      return InfixOp{BinOp::Truthy, kNullish, 1};
    case Tok::Ident: {
      if (t.escaped) return std::nullopt;
      static constexpr std::pair<std::string_view, InfixOp> kWords[] = {
          {"OR", {BinOp::Or, kOr, 1}},
          {"AND", {BinOp::And, kAnd, 1}},
          {"CONTAINS", {BinOp::Contains, kRelation, 1}},
          {"CONTAINSNOT", {BinOp::NotContains, kRelation, 1}},
          {"CONTAINSALL", {BinOp::ContainsAll, kRelation, 1}},
          {"CONTAINSANY", {BinOp::ContainsAny, kRelation, 1}},
          {"CONTAINSNONE", {BinOp::ContainsNone, kRelation, 1}},
          {"INSIDE", {BinOp::Inside, kRelation, 1}},
          {"IN", {BinOp::Inside, kRelation, 1}},
          {"NOTINSIDE", {BinOp::NotInside, kRelation, 1}},
          {"ALLINSIDE", {BinOp::AllInside, kRelation, 1}},
          {"ANYINSIDE", {BinOp::AnyInside, kRelation, 1}},
          {"NONEINSIDE", {BinOp::NoneInside, kRelation, 1}},
      };
      for (const auto& [w, op] : kWords)
        if (Parser::is_kw(t, w)) return op;
      // `IS` needs one more token to decide: `a IS NOT b` is a NotEq spanning two tokens, while `a
      // IS b` is an Eq spanning one. The reference `t` stays valid across peek(), which fills only
      // the separate buffer.
      if (Parser::is_kw(t, "IS")) {
        if (Parser::is_kw(p.peek(), "NOT")) return InfixOp{BinOp::NotEq, kEquality, 2};
        return InfixOp{BinOp::Eq, kEquality, 1};
      }
      // `NOT` counts as an infix operator only when `IN` follows. Otherwise it ends the expression
      // and is left for the caller.
      if (Parser::is_kw(t, "NOT") && Parser::is_kw(p.peek(), "IN")) return InfixOp{BinOp::NotInside, kRelation, 2};
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Precedence climbing: the loop takes operators that bind tighter than min_bp and leaves the rest
// to the caller. In `1 + 2 * 3 - 4`, `+` (5) calls parse_expr(5), which takes `*` (6) but stops at
// `-` (5). The outer loop then subtracts 4 from 1 + (2 * 3).
ExprPtr Parser::parse_expr(int min_bp) {
  DepthGuard guard(*this);
  ExprPtr lhs = parse_unary();
  for (;;) {
    auto op = infix_of(*this);
    // Stopping on an equal power makes operators of one level group to the left: `10 - 4 - 3` is
    // (10 - 4) - 3. With `<` here, it would become 10 - (4 - 3).
    if (!op || op->bp <= min_bp) break;
    // Taken before the operator is consumed, so a Binary node points at its operator and not at
    // its left operand.
    std::uint32_t pos = tok_.pos;
    for (int i = 0; i < op->tokens; ++i) advance();
    ExprPtr rhs = parse_expr(op->bp);
    lhs = make_expr(Binary{op->op, std::move(lhs), std::move(rhs)}, pos);
  }
  return lhs;
}

// Prefix operators bind tighter than every infix one, as the operand is read by parse_unary and
// not parse_expr: `-2 ** 2` is (-2) ** 2, and `<int> a + b` casts only `a`. Paths bind tighter
// still, so `-a.b` negates the whole path.
ExprPtr Parser::parse_unary() {
  DepthGuard guard(*this);
  std::uint32_t pos = tok_.pos;
  if (eat(Tok::Bang)) return make_expr(Unary{UnOp::Not, parse_unary()}, pos);
  if (eat(Tok::Minus)) {
    // The magnitude 9223372036854775808 is one above the largest i64. This check must come before
    // the operand is parsed, or int_literal would return a float and the smallest integer would
    // lose its type.
    if (at(Tok::Int) && tok_.text == "9223372036854775808") {
      advance();
      return make_expr(Literal{Value(std::numeric_limits<std::int64_t>::min())}, pos);
    }
    auto operand = parse_unary();
    // Fold a negative number literal, so that -9223372036854775808 and `t:-1` style keys work.
    if (auto* lit = std::get_if<Literal>(&operand->node)) {
      if (auto* i = lit->value.as_int()) {
        // The literal is changed in place and its position moved back to the minus sign, so `-5`
        // yields one Literal node. Operands that are not numbers, such as a field, fall through to
        // a Unary node.
        lit->value = Value(-*i);
        operand->pos = pos;
        return operand;
      }
      if (auto* f = lit->value.as_float()) {
        lit->value = Value(-*f);
        operand->pos = pos;
        return operand;
      }
    }
    return make_expr(Unary{UnOp::Neg, std::move(operand)}, pos);
  }
  if (eat(Tok::Plus)) return make_expr(Unary{UnOp::Pos, parse_unary()}, pos);
  if (at(Tok::Lt)) {
    advance();
    Type type = parse_type();
    expect(Tok::Gt, "'>' closing the cast");
    auto operand = parse_unary();
    return make_expr(Cast{std::move(type), std::move(operand)}, pos);
  }
  return parse_primary();
}

namespace {

// Expects plain digits without a sign. 9223372036854775807 gives an integer, and one more gives a
// float, so callers can detect an integer out of range by the kind of the result.
Value int_literal(std::string_view digits) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return Value(v);
  // Beyond i64 (9223372036854775808 is reachable only through negation): a float.
  return Value(std::strtod(std::string(digits).c_str(), nullptr));
}

}  // namespace

// Reads one operand and then its path. Numbers, datetimes, constants such as NONE, and a few
// others return early and take no path parts. The cases that `break` go on to parse_postfix. With
// allow_graph false, an arrow is left unread for the caller.
ExprPtr Parser::parse_primary(bool allow_graph) {
  DepthGuard guard(*this);
  const std::uint32_t pos = tok_.pos;
  ExprPtr base;
  switch (tok_.kind) {
    case Tok::Int: {
      Value v = int_literal(tok_.text);
      if (v.kind() == Kind::Float && tok_.text != "9223372036854775808") fail_at(pos, "number literal out of range");
      advance();
      return make_expr(Literal{std::move(v)}, pos);
    }
    case Tok::Float:
    case Tok::Decimal: {
      // strtod needs a terminated string, which a view into the query is not, hence the copy.
      // Float and Decimal tokens both end up as a double.
      double d = std::strtod(std::string(tok_.text).c_str(), nullptr);
      advance();
      return make_expr(Literal{Value(d)}, pos);
    }
    case Tok::Duration: {
      auto d = parse_duration(tok_.text);
      if (!d) fail_at(pos, fmt::format("invalid duration {}", describe(tok_)));
      advance();
      return make_expr(Literal{Value(*d)}, pos);
    }
    case Tok::String: {
      std::string s = string_of(tok_);
      advance();
      base = make_expr(Literal{Value(std::move(s))}, pos);
      break;
    }
    case Tok::Datetime: {
      auto d = parse_datetime(string_of(tok_));
      if (!d) fail_at(pos, "invalid datetime literal");
      advance();
      return make_expr(Literal{Value(*d)}, pos);
    }
    case Tok::Uuid: {
      auto u = Uuid::parse(string_of(tok_));
      if (!u) fail_at(pos, "invalid uuid literal");
      advance();
      return make_expr(Literal{Value(*u)}, pos);
    }
    case Tok::Bytes: {
      std::string hex = string_of(tok_);
      if (hex.size() % 2 != 0) fail_at(pos, "invalid bytes literal");
      Bytes b;
      // Each pair of hex digits becomes one byte: "4f2a" gives 79 and 42. Comparing `p` with the
      // end of the pair rejects input such as "4g", where from_chars succeeds after a single
      // digit.
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (ec != std::errc() || p != hex.data() + i + 2) fail_at(pos, "invalid bytes literal");
        b.data.push_back(static_cast<std::uint8_t>(v));
      }
      advance();
      return make_expr(Literal{Value(std::move(b))}, pos);
    }
    case Tok::RecordStr: {
      // r'table:key': parse the content as a record id.
      std::string s = string_of(tok_);
      advance();
      Parser inner(s, limits_);
      auto e = inner.parse_primary(false);
      // The string must hold a record id and nothing more. A path such as `t:1.name` comes back as
      // an Idiom and is refused, and a trailing arrow is left unread, so the Eof test refuses it.
      if (!std::holds_alternative<RecordIdExpr>(e->node) || !inner.at(Tok::Eof))
        fail_at(pos, "invalid record id string");
      // Positions inside the inner parser count from the start of the string's content, so the
      // node is given the position of the literal in the outer query.
      e->pos = pos;
      base = std::move(e);
      break;
    }
    case Tok::Param: {
      std::string name(tok_.text);
      advance();
      base = make_expr(Param{std::move(name)}, pos);
      break;
    }
    case Tok::LParen: {
      advance();
      if (starts_statement(tok_)) {
        auto stmt = parse_statement();
        // One semicolon is allowed between the statement and the closing parenthesis.
        eat(Tok::Semi);
        expect(Tok::RParen, "')'");
        base = make_expr(Subquery{std::move(stmt)}, pos);
      } else {
        base = parse_expr();
        expect(Tok::RParen, "')'");
        // Keep the parentheses visible to paths: `(a->b)[0]` indexes the whole result.
        if (std::holds_alternative<Idiom>(base->node)) {
          // The wrapper has a start and no parts of its own. parse_postfix appends to whatever
          // Idiom it is given, so later parts land on the wrapper and not on the inner path, where
          // they would apply to its last step.
          Idiom wrap;
          wrap.start = std::move(base);
          base = make_expr(std::move(wrap), pos);
        }
      }
      break;
    }
    case Tok::LBracket: {
      advance();
      ArrayExpr arr;
      while (!at(Tok::RBracket)) {
        arr.items.push_back(parse_value_or_stmt());
        if (!eat(Tok::Comma)) break;
      }
      expect(Tok::RBracket, "',' or ']'");
      base = make_expr(std::move(arr), pos);
      break;
    }
    case Tok::LBrace:
      base = parse_brace();
      break;
    case Tok::At: {
      advance();
      Idiom idiom;
      idiom.at_start = true;
      // `@name` reads a field of the current document, as `@.name`.
      if (at(Tok::Ident) && !tok_.space_before) {
        Part part;
        part.kind = Part::Kind::Field;
        part.name = ident("a field name");
        idiom.parts.push_back(std::move(part));
      }
      base = make_expr(std::move(idiom), pos);
      break;
    }
    case Tok::ArrowOut:
    case Tok::ArrowIn:
    case Tok::ArrowBoth: {
      // The arrow is not consumed here. This only supplies an empty path starting at the current
      // document, and parse_postfix then reads the arrow as its first part.
      Idiom idiom;
      idiom.at_start = true;
      base = make_expr(std::move(idiom), pos);
      break;
    }
    case Tok::Ident: {
      if (!tok_.escaped) {
        if (is_kw("NONE")) {
          advance();
          return make_expr(Literal{Value()}, pos);
        }
        if (is_kw("NULL")) {
          advance();
          return make_expr(Literal{Value::null()}, pos);
        }
        if (is_kw("true") || is_kw("false")) {
          bool b = is_kw("true");
          advance();
          return make_expr(Literal{Value(b)}, pos);
        }
        if (is_kw("IF")) return parse_if();
        // Non-finite floats, as values render them.
        if (tok_.text == "NaN" || tok_.text == "Infinity") {
          double d = tok_.text == "NaN" ? std::nan("") : HUGE_VAL;
          advance();
          return make_expr(Literal{Value(d)}, pos);
        }
        if (starts_statement(tok_)) {
          auto stmt = parse_statement();
          return make_expr(Subquery{std::move(stmt)}, pos);
        }
      }
      bool escaped = tok_.escaped;
      std::string name = string_of(tok_);
      advance();
      // Only unescaped names can be calls. A name with `::` must be followed by a parenthesis,
      // with or without a space, whereas a plain name needs the parenthesis to touch it:
      // `count(x)` is a call, but in `count (x)` the name is read as a field.
      if (!escaped && at(Tok::ColonColon)) {
        while (eat(Tok::ColonColon)) {
          if (at(Tok::Ident)) {
            name += "::";
            name += tok_.text;
            advance();
          } else {
            fail_expected("a function name after '::'");
          }
        }
        if (!at(Tok::LParen)) fail_expected("'(' after a function name");
        base = parse_call(std::move(name), pos);
      } else if (!escaped && at(Tok::LParen) && !tok_.space_before) {
        // A colon directly after the name makes it a table name, escaped or not. A name followed
        // by none of these becomes a path with a single field.
        base = parse_call(std::move(name), pos);
      } else if (at(Tok::Colon) && !tok_.space_before) {
        base = parse_record_id(std::move(name), pos);
      } else {
        Idiom idiom;
        Part part;
        part.kind = Part::Kind::Field;
        part.name = std::move(name);
        idiom.parts.push_back(std::move(part));
        base = make_expr(std::move(idiom), pos);
      }
      break;
    }
    default:
      fail_expected("a value");
  }
  return parse_postfix(std::move(base), allow_graph);
}

// The argument list may be empty and may end with a comma. The `fn::` prefix is compared in exact
// case and marks the call as user-defined, while the name keeps the prefix.
ExprPtr Parser::parse_call(std::string name, std::uint32_t pos) {
  expect(Tok::LParen, "'('");
  Call call;
  if (name.starts_with("fn::")) {
    call.user = true;
  }
  while (!at(Tok::RParen)) {
    call.args.push_back(parse_value_or_stmt());
    if (!eat(Tok::Comma)) break;
  }
  expect(Tok::RParen, "',' or ')'");
  call.name = std::move(name);
  return make_expr(std::move(call), pos);
}

// Reads a key starting at a byte offset, not at the current token, and leaves tok_ on the token
// after it. The buffered token is dropped because it was cut by the normal rules from text that is
// now scanned again.
ExprPtr Parser::parse_record_key(std::uint32_t key_pos) {
  // Lexes the key by hand: bare keys like `2025_08_20_x` are neither numbers nor names.
  ExprPtr key;
  std::uint32_t n = lex_.bare_key_length(key_pos);
  const std::string_view txt = text();
  has_peek_ = false;
  // `u'…'` is a uuid key, not the key "u".
  if (n == 1 && key_pos + 1 < txt.size() && (txt[key_pos + 1] == '\'' || txt[key_pos + 1] == '"')) n = 0;
  if (n > 0) {
    std::string_view k = txt.substr(key_pos, n);
    bool digits = std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::int64_t v = 0;
    // A key made only of digits becomes an integer if it fits in i64, so `t:42` has the key 42. A
    // longer run of digits fails in from_chars and is kept as a string, as is a mixed key like
    // `42a`.
    if (digits && std::from_chars(k.data(), k.data() + k.size(), v).ec == std::errc())
      key = make_expr(Literal{Value(v)}, key_pos);
    else
      key = make_expr(Literal{Value(std::string(k))}, key_pos);
    lex_.seek(key_pos + n);
    advance();
    return key;
  }
  // No bare key was found, so the text after the colon is read as ordinary tokens: an escaped
  // name, a string, a uuid, a negative number, an array or an object.
  lex_.seek(key_pos);
  advance();
  if (tok_.space_before) fail_expected("a record key after ':'");
  switch (tok_.kind) {
    case Tok::Ident:  // `k` or ⟨k⟩
    case Tok::String: {
      key = make_expr(Literal{Value(string_of(tok_))}, key_pos);
      advance();
      break;
    }
    case Tok::Uuid: {
      auto u = Uuid::parse(string_of(tok_));
      if (!u) fail_at(tok_.pos, "invalid uuid literal");
      key = make_expr(Literal{Value(*u)}, key_pos);
      advance();
      break;
    }
    case Tok::Minus: {
      advance();
      if (!at(Tok::Int) || tok_.space_before) fail_expected("a record key after ':'");
      Value v = int_literal(tok_.text);
      if (!v.as_int()) fail_at(tok_.pos, "record key out of range");
      key = make_expr(Literal{Value(-*v.as_int())}, key_pos);
      advance();
      break;
    }
    case Tok::LBracket: {
      // Array keys may hold expressions (`job:[$id, $node]`).
      std::uint32_t apos = tok_.pos;
      advance();
      ArrayExpr arr;
      while (!at(Tok::RBracket)) {
        arr.items.push_back(parse_expr());
        if (!eat(Tok::Comma)) break;
      }
      // The closing bracket may be followed directly by `..` of a range.
      if (!at(Tok::RBracket)) fail_expected("',' or ']'");
      key = make_expr(std::move(arr), apos);
      // Scanning restarts just behind the bracket, so whatever follows it is read afresh from the
      // text and parse_record_id can see a range.
      has_peek_ = false;
      lex_.seek(tok_.pos + 1);
      advance();
      break;
    }
    case Tok::LBrace: {
      // parse_brace may also return a block, which is no key. Only an object literal is accepted.
      key = parse_brace();
      if (!std::holds_alternative<ObjectExpr>(key->node)) fail_at(key_pos, "expected a record key after ':'");
      break;
    }
    default:
      fail_expected("a record key after ':'");
  }
  return key;
}

// Handles `t:key` and the ranges `t:a..b`, `t:a..=b`, `t:a..` and `t:..b`. A missing bound leaves
// its key pointer empty while `range` is set. In `t:1..=5` the dots are at offset 3, the `=` at 5
// marks the end as inclusive, and the end key is read from 6.
ExprPtr Parser::parse_record_id(std::string table, std::uint32_t pos) {
  // The current token is the ':'; the key follows it directly.
  RecordIdExpr rid;
  rid.table = std::move(table);
  const std::string_view txt = text();
  std::uint32_t key_pos = tok_.pos + 1;
  if (txt.substr(key_pos).starts_with("..")) {
    rid.range = true;
    has_peek_ = false;
    lex_.seek(key_pos);
    advance();
  } else {
    rid.key = parse_record_key(key_pos);
  }
  if (at(Tok::DotDot) && !tok_.space_before) {
    rid.range = true;
    std::uint32_t end_pos = tok_.pos + 2;
    if (end_pos < txt.size() && txt[end_pos] == '=') {
      rid.end_inclusive = true;
      ++end_pos;
    }
    // Decides from the raw text whether an end key follows, since a range may stop at the dots.
    // The cast to unsigned char is needed because isalnum is undefined for negative values, which
    // UTF-8 bytes can be. `⟨` takes several bytes and so is compared as a string.
    auto starts_key = [&](std::uint32_t p) {
      if (p >= txt.size()) return false;
      unsigned char c = static_cast<unsigned char>(txt[p]);
      return std::isalnum(c) || c == '_' || c == '[' || c == '{' || c == '`' || c == '-' ||
             txt.substr(p).starts_with("⟨");
    };
    if (starts_key(end_pos)) {
      rid.range_end = parse_record_key(end_pos);
    } else {
      // With no end key, scanning resumes behind `..` or `..=`, so that the next token is whatever
      // follows the range.
      has_peek_ = false;
      lex_.seek(end_pos);
      advance();
    }
  }
  return make_expr(std::move(rid), pos);
}

// Collects all parts first. With none, the operand is returned unchanged. A path is extended, so
// `a.b[0]` becomes one Idiom with three parts, while any other operand becomes the `start` of a
// new one, as in `'x'.len()`.
ExprPtr Parser::parse_postfix(ExprPtr base, bool allow_graph) {
  std::vector<Part> parts;
  while (parse_part(parts, allow_graph)) {
  }
  if (parts.empty()) return base;
  if (auto* idiom = std::get_if<Idiom>(&base->node)) {
    for (auto& p : parts) idiom->parts.push_back(std::move(p));
    return base;
  }
  std::uint32_t pos = base->pos;
  Idiom idiom;
  idiom.start = std::move(base);
  idiom.parts = std::move(parts);
  return make_expr(std::move(idiom), pos);
}

// Appends one path step and returns true, or returns false with the token unread when no step
// starts here. The guard ends with each call, so a long chain of steps does not add up in depth,
// but nested brackets do.
bool Parser::parse_part(std::vector<Part>& parts, bool allow_graph) {
  DepthGuard guard(*this);
  Part part;
  switch (tok_.kind) {
    case Tok::Dot: {
      advance();
      if (eat(Tok::Star)) {
        part.kind = Part::Kind::All;
      } else if (at(Tok::LBrace)) {
        advance();
        part.kind = Part::Kind::Destructure;
        while (!at(Tok::RBrace)) {
          Idiom f = parse_plain_idiom("a field name");
          part.fields.push_back(std::move(f.parts));
          if (!eat(Tok::Comma)) break;
        }
        expect(Tok::RBrace, "',' or '}'");
      } else if (at(Tok::Ident)) {
        part.name = string_of(tok_);
        bool escaped = tok_.escaped;
        advance();
        // A parenthesis must touch the name for a method call, and an escaped name is always a
        // field.
        if (!escaped && at(Tok::LParen) && !tok_.space_before) {
          part.kind = Part::Kind::Method;
          advance();
          while (!at(Tok::RParen)) {
            part.args.push_back(parse_expr());
            if (!eat(Tok::Comma)) break;
          }
          expect(Tok::RParen, "',' or ')'");
        } else {
          part.kind = Part::Kind::Field;
        }
      } else {
        fail_expected("a field name after '.'");
      }
      break;
    }
    case Tok::LBracket: {
      // `[$]`: the last element (a lone `$` is not a token of its own).
      if (text_.substr(tok_.pos).starts_with("[$]")) {
        // `[$]` is matched in the raw text and skipped as three bytes, so the buffered token,
        // which may lie inside it, has to be dropped.
        has_peek_ = false;
        lex_.seek(tok_.pos + 3);
        advance();
        part.kind = Part::Kind::Last;
        break;
      }
      advance();
      if (eat(Tok::Star)) {
        part.kind = Part::Kind::All;
      } else if (is_kw("WHERE") || at(Tok::Question)) {
        advance();
        part.kind = Part::Kind::Where;
        part.expr = parse_expr();
      } else {
        part.kind = Part::Kind::Index;
        part.expr = parse_expr();
      }
      expect(Tok::RBracket, "']'");
      break;
    }
    case Tok::ArrowOut:
    case Tok::ArrowIn:
    case Tok::ArrowBoth:
      if (!allow_graph) return false;
      part = parse_graph_part();
      break;
    default:
      return false;
  }
  parts.push_back(std::move(part));
  return true;
}

// Entered with the arrow as current token. Accepts `->t`, `->?`, `->(a, b)` and `->(? WHERE
// cond)`. For `?` the table list stays empty, and a condition is possible only inside parentheses.
Part Parser::parse_graph_part() {
  Part part;
  part.kind = Part::Kind::Graph;
  part.dir = at(Tok::ArrowOut) ? GraphDir::Out : at(Tok::ArrowIn) ? GraphDir::In : GraphDir::Both;
  advance();
  if (eat(Tok::Question)) return part;
  if (at(Tok::LParen)) {
    advance();
    if (!eat(Tok::Question)) {
      part.tables.push_back(ident("a table name"));
      while (eat(Tok::Comma)) part.tables.push_back(ident("a table name"));
    }
    if (eat_kw("WHERE")) part.expr = parse_expr();
    expect(Tok::RParen, "')'");
    return part;
  }
  part.tables.push_back(ident("a table name after the arrow"));
  return part;
}

// The first branch's syntax is tested anew on each turn of the loop: a body after THEN, or a block
// in braces. `IF a THEN 1 ELSE IF b THEN 2 ELSE 3 END` gives two branches and `otherwise` 3, with
// a single END closing the whole chain. The brace form takes no END.
ExprPtr Parser::parse_if() {
  const std::uint32_t pos = tok_.pos;
  expect_kw("IF");
  IfElse node;
  for (;;) {
    auto cond = parse_expr();
    if (eat_kw("THEN")) {
      // IF … THEN … [ELSE IF … THEN …] [ELSE …] END
      auto body = parse_value_or_stmt();
      eat(Tok::Semi);
      node.branches.emplace_back(std::move(cond), std::move(body));
      if (eat_kw("ELSE")) {
        if (eat_kw("IF")) continue;
        node.otherwise = parse_value_or_stmt();
        eat(Tok::Semi);
      }
      expect_kw("END");
      break;
    }
    if (!at(Tok::LBrace)) fail_expected("THEN or '{'");
    std::uint32_t bpos = tok_.pos;
    node.branches.emplace_back(std::move(cond), make_expr(parse_block(), bpos));
    if (eat_kw("ELSE")) {
      if (eat_kw("IF")) continue;
      bpos = tok_.pos;
      if (!at(Tok::LBrace)) fail_expected("'{' after ELSE");
      node.otherwise = make_expr(parse_block(), bpos);
    }
    break;
  }
  return make_expr(std::move(node), pos);
}

// Stray semicolons are skipped, so `{ ; }` is an empty block. Statements must be separated by one,
// but the last may go without.
Block Parser::parse_block() {
  DepthGuard guard(*this);
  expect(Tok::LBrace, "'{'");
  Block block;
  for (;;) {
    while (eat(Tok::Semi)) {
    }
    if (eat(Tok::RBrace)) break;
    block.stmts.push_back(parse_statement());
    if (!eat(Tok::Semi)) {
      expect(Tok::RBrace, "';' or '}'");
      break;
    }
  }
  return block;
}

// Tells an object from a block by looking at most two tokens past the brace. `{ a: 1 }` is an
// object, as a name, string or integer is followed by a colon, while `{ a }` is a block. A block
// that opens with a record id like `t:1` matches the object form too.
ExprPtr Parser::parse_brace() {
  const std::uint32_t pos = tok_.pos;
  // `{}` and `{ key: …` are objects; anything else is a block.
  const Token& next = peek();
  if (next.kind == Tok::RBrace) {
    advance();
    advance();
    return make_expr(ObjectExpr{}, pos);
  }
  bool keyish = next.kind == Tok::Ident || next.kind == Tok::String || next.kind == Tok::Int;
  if (keyish && lookahead2().kind == Tok::Colon) {
    advance();
    return parse_object_after_brace(pos);
  }
  return make_expr(parse_block(), pos);
}

// Expects the opening brace to be consumed already. Number keys keep their source text, so `{ 1: x
// }` has the key "1". Entries stay in source order, and repeated keys are all kept. A trailing
// comma is allowed.
ExprPtr Parser::parse_object_after_brace(std::uint32_t pos) {
  ObjectExpr obj;
  while (!at(Tok::RBrace)) {
    std::string key;
    if (at(Tok::Ident) || at(Tok::String)) {
      key = string_of(tok_);
    } else if (at(Tok::Int) || at(Tok::Float)) {
      key = std::string(tok_.text);
    } else {
      fail_expected("an object key");
    }
    advance();
    expect(Tok::Colon, "':' after an object key");
    obj.entries.emplace_back(std::move(key), parse_value_or_stmt());
    if (!eat(Tok::Comma)) break;
  }
  expect(Tok::RBrace, "',' or '}'");
  return make_expr(std::move(obj), pos);
}

// Reads the restricted path form: fields, `.*`, `.{…}`, `[*]` and `[n]` with an unsigned integer.
// Method calls, filters, arrows and computed indexes are not part of it, and parsing stops at the
// first token that cannot continue the path.
Idiom Parser::parse_plain_idiom(std::string_view what) {
  DepthGuard guard(*this);
  Idiom idiom;
  Part first;
  first.kind = Part::Kind::Field;
  first.name = ident(what);
  idiom.parts.push_back(std::move(first));
  for (;;) {
    if (at(Tok::Dot)) {
      advance();
      Part p;
      if (eat(Tok::Star)) {
        p.kind = Part::Kind::All;
      } else if (at(Tok::LBrace)) {
        // a.{b, c}
        advance();
        p.kind = Part::Kind::Destructure;
        while (!at(Tok::RBrace)) {
          p.fields.push_back(parse_plain_idiom("a field name").parts);
          if (!eat(Tok::Comma)) break;
        }
        expect(Tok::RBrace, "',' or '}'");
      } else {
        p.kind = Part::Kind::Field;
        p.name = ident("a field name after '.'");
      }
      idiom.parts.push_back(std::move(p));
    } else if (at(Tok::LBracket)) {
      advance();
      Part p;
      if (eat(Tok::Star)) {
        p.kind = Part::Kind::All;
      } else if (at(Tok::Int)) {
        p.kind = Part::Kind::Index;
        std::uint32_t ipos = tok_.pos;
        p.expr = make_expr(Literal{int_literal(tok_.text)}, ipos);
        advance();
      } else {
        fail_expected("'*' or an index");
      }
      expect(Tok::RBracket, "']'");
      idiom.parts.push_back(std::move(p));
    } else {
      break;
    }
  }
  return idiom;
}

// ---- types ---------------------------------------------------------------------------------

Type Parser::parse_type() {
  DepthGuard guard(*this);
  auto one = [&]() -> Type {
    Type t;
    if (!at(Tok::Ident)) fail_expected("a type name");
    struct Name {
      std::string_view word;
      Type::Base base;
    };
    static constexpr Name kNames[] = {
        {"any", Type::Base::Any},         {"null", Type::Base::Null},         {"none", Type::Base::None},
        {"bool", Type::Base::Bool},       {"bytes", Type::Base::Bytes},       {"datetime", Type::Base::Datetime},
        {"decimal", Type::Base::Decimal}, {"duration", Type::Base::Duration}, {"float", Type::Base::Float},
        {"int", Type::Base::Int},         {"number", Type::Base::Number},     {"object", Type::Base::Object},
        {"string", Type::Base::String},   {"uuid", Type::Base::Uuid},         {"record", Type::Base::Record},
        {"option", Type::Base::Option},   {"array", Type::Base::Array},       {"set", Type::Base::Set},
    };
    bool found = false;
    for (const auto& n : kNames) {
      if (is_kw(n.word)) {
        t.base = n.base;
        found = true;
        break;
      }
    }
    if (!found) fail_expected("a type name");
    advance();
    if (t.base == Type::Base::Record) {
      // The pipes inside `record<a | b>` separate table names and are consumed here, so they do
      // not form an Either. A plain `record` leaves the table list empty.
      if (eat(Tok::Lt)) {
        t.tables.push_back(ident("a table name"));
        while (eat(Tok::Pipe)) t.tables.push_back(ident("a table name"));
        expect(Tok::Gt, "'>'");
      }
    } else if (t.base == Type::Base::Option) {
      // `option` has no bare form, unlike `array` and `set`, whose element type may be left out.
      expect(Tok::Lt, "'<' after option");
      t.inner.push_back(parse_type());
      expect(Tok::Gt, "'>'");
    } else if (t.base == Type::Base::Array || t.base == Type::Base::Set) {
      if (eat(Tok::Lt)) {
        t.inner.push_back(parse_type());
        // The length can only follow an element type, as in `array<int, 5>`. Without it, `size` is
        // not assigned here.
        if (eat(Tok::Comma)) {
          if (!at(Tok::Int)) fail_expected("a maximum length");
          t.size = static_cast<std::uint64_t>(std::strtoull(std::string(tok_.text).c_str(), nullptr, 10));
          advance();
        }
        expect(Tok::Gt, "'>'");
      }
    }
    return t;
  };
  Type first = one();
  if (!at(Tok::Pipe)) return first;
  Type either;
  either.base = Type::Base::Either;
  either.inner.push_back(std::move(first));
  while (eat(Tok::Pipe)) either.inner.push_back(one());
  return either;
}

}  // namespace docdb::detail
