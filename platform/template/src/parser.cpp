// Recursive-descent parser from tokens to the template tree. A failure deep inside an expression
// unwinds to parse() as a private exception that never leaves this file; parse() returns it as an
// Error value.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "ast.h"
#include "lexer.h"
#include "text.h"

namespace tmpl::detail {

namespace {

// One row describes how a filter may be called. filters() relies on `required` <= `count` <= 3 and
// on the required parameters coming first.
struct FilterInfo {
  std::string_view name;
  FilterId id;
  std::array<std::string_view, 3> params;  // argument names after the filtered value
  std::uint8_t count;                      // how many of params exist
  std::uint8_t required;                   // how many of them must be given
};

// The place of a name in `params` is the argument's slot number in the tree, so reordering the
// names changes what each slot means. For `replace`, `old` is slot 0, `new` slot 1 and the
// optional `count` slot 2.
constexpr FilterInfo kFilters[] = {
    {"lower", FilterId::Lower, {}, 0, 0},
    {"upper", FilterId::Upper, {}, 0, 0},
    {"capitalize", FilterId::Capitalize, {}, 0, 0},
    {"title", FilterId::Title, {}, 0, 0},
    {"trim", FilterId::Trim, {"chars"}, 1, 0},
    {"replace", FilterId::Replace, {"old", "new", "count"}, 3, 2},
    {"default", FilterId::Default, {"default_value", "boolean"}, 2, 0},
    {"length", FilterId::Length, {}, 0, 0},
    {"join", FilterId::Join, {"d", "attribute"}, 2, 0},
    {"first", FilterId::First, {}, 0, 0},
    {"last", FilterId::Last, {}, 0, 0},
    {"safe", FilterId::Safe, {}, 0, 0},
    {"escape", FilterId::Escape, {}, 0, 0},
};

// Thrown by Parser::fail and caught in parse(). It does not derive from std::exception, so a
// handler for that type would miss it.
struct ParseFailure {
  Error error;
};

// Walks the tokens once with the index i_ and fills the Template. Expressions are not linked by
// pointers: nodes lie in t_.exprs and refer to each other, and to strings, constants and kids, by
// index. The parse functions for expressions append their nodes and return the index of the
// topmost one, so operands stand before the node that uses them.
class Parser {
 public:
  Parser(Template& t, std::vector<Token> tokens) : t_(t), toks_(std::move(tokens)) {}

  void run() {
    std::string_view stopped;
    // Without stop words body() returns only at Eof, so `stopped` stays empty here and a stray
    // closing tag ends up in statement(), which reports it.
    t_.body = body({}, stopped, 0, {});
  }

 private:
  // Being noreturn, it may stand at the end of a function that has to return a value, as in
  // statement() and primary().
  [[noreturn]] void fail(std::size_t pos, std::string message, ErrorKind kind = ErrorKind::Syntax) const {
    throw ParseFailure{make_error(kind, t_, pos, std::move(message))};
  }

  // Lookahead past the end yields the last token, which is Eof. The token vector must not be
  // empty, or size() - 1 would wrap around.
  const Token& peek(std::size_t ahead = 0) const { return toks_[std::min(i_ + ahead, toks_.size() - 1)]; }
  const Token& next() {
    const Token& t = toks_[i_];
    // Stays on the last token instead of running off the end. The reference returned remains good
    // because toks_ is not changed after construction; body() and primary() keep such references
    // while they move on.
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  bool is_op(std::string_view op, std::size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Op && peek(ahead).text == op;
  }
  bool is_name(std::string_view name, std::size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Name && peek(ahead).text == name;
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::Text: return "text";
      case Tok::VarBegin: return "`{{`";
      case Tok::VarEnd: return "`}}`";
      case Tok::BlockBegin: return "`{%`";
      case Tok::BlockEnd: return "`%}`";
      case Tok::String: return "a string";
      case Tok::Int:
      case Tok::Float: return fmt::format("`{}`", t.text);
      case Tok::Name:
      case Tok::Op: return fmt::format("`{}`", t.text);
      case Tok::Eof: return "the end of the template";
    }
    return "a token";
  }

  void expect_op(std::string_view op) {
    if (!is_op(op)) fail(peek().pos, fmt::format("expected `{}`, found {}", op, describe(peek())));
    next();
  }
  void expect_end(Tok kind) {
    if (peek().kind != kind)
      fail(peek().pos, fmt::format("expected `{}`, found {}", kind == Tok::VarEnd ? "}}" : "%}", describe(peek())));
    next();
  }
  // Returns a copy of the name; `what` is the phrase for the error message, such as "a block
  // name".
  std::string expect_name(std::string_view what) {
    if (peek().kind != Tok::Name) fail(peek().pos, fmt::format("expected {}, found {}", what, describe(peek())));
    return next().text;
  }

  std::uint32_t intern(std::string s) {
    // Linear search, so equal names share one index. It may also hit an equal piece of template
    // text, which is harmless because the entries are plain strings.
    for (std::size_t k = 0; k < t_.strings.size(); ++k)
      if (t_.strings[k] == s) return static_cast<std::uint32_t>(k);
    t_.strings.push_back(std::move(s));
    return static_cast<std::uint32_t>(t_.strings.size() - 1);
  }

  // Statements --------------------------------------------------------------------------------

  // Parses statements until one of `stops` (returned in `stopped`, its name token consumed) or,
  // at the top level, the end of the template.
  std::vector<Stmt> body(std::initializer_list<std::string_view> stops, std::string_view& stopped, std::size_t open_pos,
                         std::string_view open_tag) {
    std::vector<Stmt> out;
    while (true) {
      const Token& tok = peek();
      switch (tok.kind) {
        case Tok::Eof:
          // The error names the last entry of `stops`, so callers must list the closing tag last:
          // {"elif", "else", "endif"} reports a missing `endif`.
          if (stops.size() != 0)
            fail(open_pos, fmt::format("`{}` is never closed (missing `{}`)", open_tag, *(stops.end() - 1)));
          return out;
        case Tok::Text: {
          Stmt s{StmtKind::Text, tok.pos};
          // Text is appended without a search, so t_.strings may hold duplicates.
          s.name = static_cast<std::uint32_t>(t_.strings.size());
          t_.strings.push_back(tok.text);
          out.push_back(std::move(s));
          next();
          break;
        }
        case Tok::VarBegin: {
          Stmt s{StmtKind::Output, next().pos};
          if (peek().kind == Tok::VarEnd) fail(peek().pos, "expected an expression, found `}}`");
          s.expr = expression();
          expect_end(Tok::VarEnd);
          out.push_back(std::move(s));
          break;
        }
        case Tok::BlockBegin: {
          const std::uint32_t pos = next().pos;
          if (peek().kind != Tok::Name) fail(peek().pos, fmt::format("expected a tag name, found {}", describe(peek())));
          const std::string& name = peek().text;
          for (auto stop : stops) {
            if (name == stop) {
              // `stopped` gets the caller's literal and not the token's text. Only the tag name is
              // consumed; the caller still has to read the rest of the tag up to `%}`.
              stopped = stop;
              next();
              return out;
            }
          }
          out.push_back(statement(pos));
          break;
        }
        default:
          fail(tok.pos, fmt::format("unexpected {}", describe(tok)));
      }
    }
  }

  // Counts the level down again on every way out of statement(), including a thrown failure.
  struct DepthGuard {
    std::size_t& depth;
    explicit DepthGuard(std::size_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  };

  Stmt statement(std::uint32_t pos) {
    const Token& name_tok = peek();
    const std::string name = name_tok.text;
    const std::uint32_t name_pos = name_tok.pos;
    next();
    DepthGuard guard(stmt_depth_);
    // Statements nest through body() and statement() calling each other, so this limit bounds that
    // recursion and, later, the one in collect_blocks().
    if (stmt_depth_ > kMaxStmtDepth) fail(pos, fmt::format("tags nest deeper than {} levels", kMaxStmtDepth));
    std::string_view stopped;
    if (name == "if") {
      Stmt s{StmtKind::If, pos};
      std::uint32_t cond = expression();
      expect_end(Tok::BlockEnd);
      // Each round pairs a condition with the body after it. `{% if a %}x{% elif b %}y{% else
      // %}z{% endif %}` gives the branches (a, x) and (b, y), and z becomes else_body.
      while (true) {
        auto b = body({"elif", "else", "endif"}, stopped, pos, "if");
        s.branches.push_back({cond, std::move(b)});
        if (stopped != "elif") break;
        cond = expression();
        expect_end(Tok::BlockEnd);
      }
      if (stopped == "else") {
        expect_end(Tok::BlockEnd);
        // Only `endif` may stop the body now, so a second `else` or a late `elif` reaches
        // statement() and is an unexpected tag.
        s.else_body = body({"endif"}, stopped, pos, "if");
      }
      expect_end(Tok::BlockEnd);
      return s;
    }
    if (name == "for") {
      Stmt s{StmtKind::For, pos};
      do {
        const std::uint32_t at = peek().pos;
        const std::string target = expect_name("a loop variable name");
        if (target == "loop") fail(at, "`loop` is the loop's own variable and cannot be a loop variable");
        s.targets.push_back(intern(target));
      } while (is_op(",") && (next(), true));
      // The targets were read as bare names and not with expression(), which would have taken `x
      // in items` as a comparison.
      if (!is_name("in")) fail(peek().pos, fmt::format("expected `in`, found {}", describe(peek())));
      next();
      s.expr = expression();
      expect_end(Tok::BlockEnd);
      s.body = body({"else", "endfor"}, stopped, pos, "for");
      if (stopped == "else") {
        expect_end(Tok::BlockEnd);
        s.else_body = body({"endfor"}, stopped, pos, "for");
      }
      expect_end(Tok::BlockEnd);
      return s;
    }
    if (name == "set") {
      const std::uint32_t at = peek().pos;
      const std::string target = expect_name("a variable name");
      if (target == "loop") fail(at, "`loop` is the loop's own variable and cannot be set");
      // The `=` tells the two forms apart: with it the value is an expression, without it the
      // value is the body up to `endset`.
      if (is_op("=")) {
        next();
        Stmt s{StmtKind::Set, pos};
        s.name = intern(target);
        s.expr = expression();
        expect_end(Tok::BlockEnd);
        return s;
      }
      expect_end(Tok::BlockEnd);
      Stmt s{StmtKind::SetBlock, pos};
      s.name = intern(target);
      s.body = body({"endset"}, stopped, pos, "set");
      expect_end(Tok::BlockEnd);
      return s;
    }
    if (name == "include" || name == "extends") {
      const bool extends = name == "extends";
      if (extends) {
        // The guard has already counted this statement, so at the top level stmt_depth_ is 1 and
        // inside an `if`, `for` or `block` it is at least 2.
        if (stmt_depth_ > 1) fail(pos, "`extends` must stand at the top level of a template");
        if (t_.has_extends) fail(pos, "a template can extend only one template");
        t_.has_extends = true;
      }
      Stmt s{extends ? StmtKind::Extends : StmtKind::Include, pos};
      s.expr = expression();
      expect_end(Tok::BlockEnd);
      return s;
    }
    if (name == "block") {
      const std::uint32_t at = peek().pos;
      const std::string block = expect_name("a block name");
      if (std::find(block_names_.begin(), block_names_.end(), block) != block_names_.end())
        fail(at, fmt::format("block `{}` is defined twice", block));
      // Recorded before the body is parsed, so a block nested in one of the same name is refused
      // too.
      block_names_.push_back(block);
      expect_end(Tok::BlockEnd);
      Stmt s{StmtKind::Block, pos};
      s.name = intern(block);
      s.body = body({"endblock"}, stopped, pos, "block");
      // The name after `endblock` is optional, but if given it must match.
      if (peek().kind == Tok::Name) {
        if (peek().text != block)
          fail(peek().pos, fmt::format("`endblock {}` closes the block `{}`", peek().text, block));
        next();
      }
      expect_end(Tok::BlockEnd);
      return s;
    }
    // Closing and middle tags get their own message when nothing is open for them. `endraw` is
    // listed because the lexer consumes only those that end a raw section.
    static constexpr std::string_view closers[] = {"elif", "else", "endif", "endfor", "endset", "endblock", "endraw"};
    for (auto c : closers)
      if (name == c) fail(name_pos, fmt::format("unexpected `{}`", name));
    fail(name_pos, fmt::format("unknown tag `{}`", name));
  }

  // Expressions -------------------------------------------------------------------------------

  // Appends a node; `kids` are stored in the template's kids array. The node's depth in the tree
  // is bounded, since rendering walks it recursively. `arg_slots` marks kids stored as index + 1
  // with 0 for an argument left out (a filter's arguments).
  std::uint32_t add(Expr e, std::initializer_list<std::uint32_t> children, std::span<const std::uint32_t> kids = {},
                    bool arg_slots = false) {
    // depths_ holds the depth of each node in t_.exprs under the same index. A leaf has depth 1
    // and a parent one more than its deepest child: in `1 + 2 + 3` the inner sum has depth 2 and
    // the outer one 3. Long chains like this come from loops, which enter() does not count, so the
    // limit here is the one that catches them.
    std::size_t depth = 0;
    for (auto c : children) depth = std::max<std::size_t>(depth, depths_[c]);
    for (auto c : kids) {
      if (arg_slots && c == 0) continue;
      depth = std::max<std::size_t>(depth, depths_[arg_slots ? c - 1 : c]);
    }
    ++depth;
    if (depth > kMaxExprDepth) fail(e.pos, fmt::format("expression nests deeper than {} levels", kMaxExprDepth));
    if (!kids.empty()) {
      e.kids_begin = static_cast<std::uint32_t>(t_.kids.size());
      e.kids_count = static_cast<std::uint32_t>(kids.size());
      // The kids are inserted in one go after all of them were parsed, so a node's range is
      // contiguous even when its items are lists with kids of their own.
      t_.kids.insert(t_.kids.end(), kids.begin(), kids.end());
    }
    t_.exprs.push_back(e);
    depths_.push_back(static_cast<std::uint16_t>(depth));
    return static_cast<std::uint32_t>(t_.exprs.size() - 1);
  }

  std::uint32_t binary(Op op, std::uint32_t pos, std::uint32_t a, std::uint32_t b) {
    // The operands are given twice: once as fields of the node and once as children for the depth
    // count.
    return add({op, 0, pos, a, b}, {a, b});
  }

  std::uint32_t constant(Value v, std::uint32_t pos) {
    t_.consts.push_back(std::move(v));
    // The operand is an index into t_.consts and not a node, so it must not be passed as a child.
    // Equal literals are not merged.
    return add({Op::Const, 0, pos, static_cast<std::uint32_t>(t_.consts.size() - 1)}, {});
  }

  // Bounds the parser's own recursion (parentheses, brackets, unary operators).
  void enter(std::uint32_t pos) {
    // add() cannot replace this check: `((1))` makes a single node but two levels of calls.
    // Callers lower nesting_ themselves once the nested part is parsed; after a failure it stays
    // raised, which does not matter because the parser is dropped.
    if (++nesting_ > kMaxExprDepth) fail(pos, fmt::format("expression nests deeper than {} levels", kMaxExprDepth));
  }

  // Each level parses its operands with the next tighter one. From loosest to tightest: `or`,
  // `and`, `not`, comparisons, `+ -`, `~`, `* / // %`, `**`, then filters, unary signs and finally
  // `.` and `[]`.
  std::uint32_t expression() { return parse_or(); }

  std::uint32_t parse_or() {
    std::uint32_t left = parse_and();
    while (is_name("or")) {
      const std::uint32_t pos = next().pos;
      // Folding into `left` makes the operator left-associative; the other binary levels work the
      // same way. The node's position is that of the operator.
      left = binary(Op::Or, pos, left, parse_and());
    }
    return left;
  }

  std::uint32_t parse_and() {
    std::uint32_t left = parse_not();
    while (is_name("and")) {
      const std::uint32_t pos = next().pos;
      left = binary(Op::And, pos, left, parse_not());
    }
    return left;
  }

  std::uint32_t parse_not() {
    if (is_name("not")) {
      const std::uint32_t pos = next().pos;
      enter(pos);
      // Calls itself so that `not not x` works; `not a == b` negates the whole comparison.
      const std::uint32_t operand = parse_not();
      --nesting_;
      return add({Op::Not, 0, pos, operand}, {operand});
    }
    return parse_compare();
  }

  std::uint32_t parse_compare() {
    const std::uint32_t left = parse_math1();
    // A chain becomes one Compare node and not nested ones: `1 < x <= 3` has the left operand 1
    // and the kids (<, x) and (<=, 3), in source order.
    std::vector<std::uint32_t> parts;
    const std::uint32_t pos = peek().pos;
    while (true) {
      CmpOp op;
      const std::uint32_t at = peek().pos;
      if (is_op("==")) op = CmpOp::Eq;
      else if (is_op("!=")) op = CmpOp::Ne;
      else if (is_op("<")) op = CmpOp::Lt;
      else if (is_op("<=")) op = CmpOp::Le;
      else if (is_op(">")) op = CmpOp::Gt;
      else if (is_op(">=")) op = CmpOp::Ge;
      else if (is_name("in")) op = CmpOp::In;
      else if (is_name("not") && is_name("in", 1)) op = CmpOp::NotIn;
      else break;
      next();
      if (op == CmpOp::NotIn) next();
      const std::uint32_t operand = parse_math1();
      parts.push_back(add({Op::CmpPart, static_cast<std::uint8_t>(op), at, operand}, {operand}));
    }
    if (parts.empty()) return left;
    return add({Op::Compare, 0, pos, left}, {left}, parts);
  }

  std::uint32_t parse_math1() {
    std::uint32_t left = parse_concat();
    while (is_op("+") || is_op("-")) {
      const Op op = is_op("+") ? Op::Add : Op::Sub;
      const std::uint32_t pos = next().pos;
      left = binary(op, pos, left, parse_concat());
    }
    return left;
  }

  std::uint32_t parse_concat() {
    std::uint32_t left = parse_math2();
    // Binds tighter than `+` and looser than `*`, so `1 + 2 ~ 3` is 1 + (2 ~ 3).
    while (is_op("~")) {
      const std::uint32_t pos = next().pos;
      left = binary(Op::Concat, pos, left, parse_math2());
    }
    return left;
  }

  std::uint32_t parse_math2() {
    std::uint32_t left = parse_pow();
    while (true) {
      Op op;
      if (is_op("*")) op = Op::Mul;
      else if (is_op("/")) op = Op::Div;
      else if (is_op("//")) op = Op::FloorDiv;
      else if (is_op("%")) op = Op::Mod;
      else break;
      const std::uint32_t pos = next().pos;
      left = binary(op, pos, left, parse_pow());
    }
    return left;
  }

  std::uint32_t parse_pow() {
    std::uint32_t left = parse_unary(true);
    while (is_op("**")) {
      const std::uint32_t pos = next().pos;
      // The loop makes powers group from the left: `2 ** 3 ** 2` is (2 ** 3) ** 2. A sign binds
      // tighter still, so `-2 ** 2` is (-2) ** 2.
      left = binary(Op::Pow, pos, left, parse_unary(true));
    }
    return left;
  }

  // A unary minus or plus applies before the filters: `-x|f` is f(-x).
  std::uint32_t parse_unary(bool with_filters) {
    std::uint32_t node;
    if (is_op("-") || is_op("+")) {
      const Op op = is_op("-") ? Op::Neg : Op::Pos;
      const std::uint32_t pos = next().pos;
      enter(pos);
      // The operand is parsed without filters, which leaves them to the outer call. Filters also
      // bind tighter than the binary operators: in `a + b|upper` only b is filtered.
      const std::uint32_t operand = parse_unary(false);
      --nesting_;
      node = add({op, 0, pos, operand}, {operand});
    } else {
      node = postfix(primary());
    }
    return with_filters ? filters(node) : node;
  }

  std::uint32_t primary() {
    const Token& tok = peek();
    const std::uint32_t pos = tok.pos;
    switch (tok.kind) {
      case Tok::Name: {
        const std::string name = next().text;
        // Both spellings are constants, so variables of these names cannot be read by name.
        if (name == "true" || name == "True") return constant(Value(true), pos);
        if (name == "false" || name == "False") return constant(Value(false), pos);
        if (name == "none" || name == "None") return constant(Value(), pos);
        // The last field is an index into t_.strings, so there are no children to count.
        return add({Op::Name, 0, pos, 0, intern(name)}, {});
      }
      case Tok::String: {
        std::string s = next().text;
        while (peek().kind == Tok::String) s += next().text;  // adjacent strings join
        return constant(Value(std::move(s)), pos);
      }
      case Tok::Int: return constant(Value(next().i), pos);
      case Tok::Float: return constant(Value(next().d), pos);
      case Tok::Op:
        if (tok.text == "(") {
          next();
          enter(pos);
          const std::uint32_t inner = expression();
          --nesting_;
          expect_op(")");
          // Parentheses leave no node behind; they show only in how the nodes are nested.
          return inner;
        }
        if (tok.text == "[") {
          next();
          enter(pos);
          std::vector<std::uint32_t> items;
          // The check at the top of the loop allows an empty list and a trailing comma, as in `[1,
          // 2,]`. Without a comma the loop ends and expect_op demands the `]`.
          while (!is_op("]")) {
            items.push_back(expression());
            if (!is_op(",")) break;
            next();
          }
          --nesting_;
          expect_op("]");
          return add({Op::List, 0, pos}, {}, items);
        }
        if (tok.text == "{") {
          next();
          enter(pos);
          // Keys and values alternate, so {'a': 1, 'b': 2} has four kids and the count is even.
          // Repeated keys are not checked here.
          std::vector<std::uint32_t> items;
          while (!is_op("}")) {
            items.push_back(expression());
            expect_op(":");
            items.push_back(expression());
            if (!is_op(",")) break;
            next();
          }
          --nesting_;
          expect_op("}");
          return add({Op::Dict, 0, pos}, {}, items);
        }
        break;
      default:
        break;
    }
    fail(pos, fmt::format("expected an expression, found {}", describe(tok)));
  }

  std::uint32_t postfix(std::uint32_t node) {
    while (true) {
      if (is_op(".")) {
        next();
        const Token& key = peek();
        if (key.kind == Tok::Name) {
          node = add({Op::Attr, 0, key.pos, node, intern(key.text)}, {node});
          next();
        } else if (key.kind == Tok::Int) {
          // `x.0` builds the same kind of node as `x[0]`, with the number as a constant index.
          const std::uint32_t index = constant(Value(key.i), key.pos);
          node = add({Op::Item, 0, key.pos, node, index}, {node, index});
          next();
        } else {
          fail(key.pos, fmt::format("expected a name after `.`, found {}", describe(key)));
        }
      } else if (is_op("[")) {
        const std::uint32_t pos = next().pos;
        enter(pos);
        const std::uint32_t index = expression();
        --nesting_;
        if (is_op(":")) fail(peek().pos, "slices are not supported");
        expect_op("]");
        node = add({Op::Item, 0, pos, node, index}, {node, index});
      } else if (is_op("(")) {
        fail(peek().pos, "calling a value is not supported");
      } else {
        // Called from parse_unary() before the filters and not after them, so `x|first.name` is an
        // error while `(x|first).name` works.
        return node;
      }
    }
  }

  std::uint32_t filters(std::uint32_t node) {
    while (is_op("|")) {
      next();
      const std::uint32_t pos = peek().pos;
      const std::string name = expect_name("a filter name");
      const FilterInfo* info = nullptr;
      for (const auto& f : kFilters)
        if (f.name == name) info = &f;
      if (info == nullptr) fail(pos, fmt::format("unknown filter `{}`", name), ErrorKind::UnknownFilter);
      std::vector<std::uint32_t> args;  // by parameter position, 0 = not given
      // One entry per parameter of the filter. Node indexes start at 0, so each is stored as index
      // + 1 to leave 0 free for an argument not given.
      std::vector<std::uint32_t> given(info->count, 0);
      if (is_op("(")) {
        next();
        enter(pos);
        std::size_t positional = 0;
        bool named_seen = false;
        while (!is_op(")")) {
          const std::uint32_t at = peek().pos;
          std::size_t slot;
          // A name followed by `=` is a named argument; any other name begins an expression. The
          // lexer makes `==` a token of its own, so `a == b` is not mistaken for one.
          if (peek().kind == Tok::Name && is_op("=", 1)) {
            const std::string key = next().text;
            next();
            // `count` serves as the mark for "not found", being one past the last valid slot.
            slot = info->count;
            for (std::size_t k = 0; k < info->count; ++k)
              if (info->params[k] == key) slot = k;
            if (slot == info->count) fail(at, fmt::format("the filter `{}` has no argument `{}`", name, key));
            named_seen = true;
          } else {
            if (named_seen) fail(at, "a positional argument cannot follow a named one");
            slot = positional++;
            if (slot >= info->count)
              fail(at, info->count == 0 ? fmt::format("the filter `{}` takes no arguments", name)
                                        : fmt::format("the filter `{}` takes at most {} argument{}", name, info->count,
                                                      info->count == 1 ? "" : "s"));
          }
          // Catches a slot filled both by position and by name, as in `x|replace("a", old="b")`.
          if (given[slot] != 0) fail(at, fmt::format("the argument `{}` of `{}` is given twice", info->params[slot], name));
          given[slot] = expression() + 1;
          if (!is_op(",")) break;
          next();
        }
        --nesting_;
        expect_op(")");
      }
      // The required parameters are the first slots, so checking that prefix is enough.
      for (std::size_t k = 0; k < info->required; ++k)
        if (given[k] == 0) fail(pos, fmt::format("the filter `{}` needs the argument `{}`", name, info->params[k]));
      // Arguments by slot, 0 for an argument left out (each stored as expression index + 1).
      node = add({Op::Filter, static_cast<std::uint8_t>(info->id), pos, node}, {node}, given, true);
    }
    return node;
  }

  Template& t_;
  std::vector<Token> toks_;
  std::size_t i_ = 0;
  // Number of statements being parsed, one inside the other; 1 while a top-level one is read.
  std::size_t stmt_depth_ = 0;
  std::size_t nesting_ = 0;
  // Grows in step with t_.exprs, so nodes must be appended through add(). The 16-bit entries
  // require kMaxExprDepth to stay within 65535.
  std::vector<std::uint16_t> depths_;
  std::vector<std::string> block_names_;
};

// Finds blocks at every level, including those inside branches and loops. The entries point at
// statements inside the tree, so it has to run once the tree is complete, and the statement
// vectors must not change afterwards. The parser has already refused duplicate names, so emplace
// does not skip any.
void collect_blocks(Template& t, const std::vector<Stmt>& body) {
  for (const auto& s : body) {
    if (s.kind == StmtKind::Block) t.blocks.emplace(t.strings[s.name], &s);
    for (const auto& b : s.branches) collect_blocks(t, b.body);
    collect_blocks(t, s.body);
    collect_blocks(t, s.else_body);
  }
}

}  // namespace

bool autoescape_for(std::string_view name) {
  // Only the end of the name counts, and case matters: `a.html.txt` and `A.HTML` both give false.
  return name.ends_with(".html") || name.ends_with(".htm") || name.ends_with(".xml");
}

void line_column(std::string_view source, std::size_t offset, std::size_t& line, std::size_t& column) {
  // An offset past the end is treated as the end of the source.
  offset = std::min(offset, source.size());
  line = 1;
  std::size_t start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (source[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  column = code_point_count(source.substr(start, offset - start)) + 1;
}

Error make_error(ErrorKind kind, const Template& t, std::size_t offset, std::string message) {
  std::size_t line = 0, column = 0;
  // Reads t.source, so the source must be stored in the template before an error with a position
  // is made.
  line_column(t.source, offset, line, column);
  return Error{kind, t.name, line, column, std::move(message)};
}

std::expected<std::shared_ptr<const Template>, Error> parse(std::string name, std::string source) {
  auto t = std::make_shared<Template>();
  t->name = std::move(name);
  t->autoescape = autoescape_for(t->name);
  // Comes before any scan of the text and before offsets are narrowed to 32 bits. Line and column
  // 0 mean that the error has no position; the shift by 20 turns bytes into MiB.
  if (source.size() > kMaxSource)
    return std::unexpected(Error{ErrorKind::Syntax, t->name, 0, 0,
                                 fmt::format("the template is larger than {} MiB", kMaxSource >> 20)});
  if (const auto bad = invalid_utf8_at(source); bad != std::string::npos) {
    // Keeps only the valid part before the bad byte, so that the column is counted over
    // well-formed text.
    t->source = source.substr(0, bad);
    return std::unexpected(make_error(ErrorKind::Syntax, *t, bad, "the text is not valid UTF-8"));
  }
  // Moved into the template first, because the lexer works on a view of it and the parser's errors
  // look up positions in it.
  t->source = std::move(source);
  auto tokens = tokenize(t->name, t->source);
  if (!tokens) return std::unexpected(tokens.error());
  try {
    Parser(*t, std::move(*tokens)).run();
  } catch (ParseFailure& f) {
    // The half-built template is released on return; the caller gets either a complete tree or an
    // error.
    return std::unexpected(std::move(f.error));
  }
  collect_blocks(*t, t->body);
  return t;
}

}  // namespace tmpl::detail
