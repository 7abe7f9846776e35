// The parsed form of a template: expressions in one flat array addressed by index, statements as
// a small tree. Positions are byte offsets into the source, turned into line and column only when
// an error is reported.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "template/template.h"

namespace tmpl::detail {

// Bounds that keep parsing and rendering off the end of the stack and memory.
inline constexpr std::size_t kMaxExprDepth = 128;      // nesting of one expression tree
inline constexpr std::size_t kMaxStmtDepth = 64;       // nesting of if/for/block/set tags
inline constexpr std::size_t kMaxTemplateDepth = 32;   // include and extends levels
inline constexpr std::size_t kMaxOutput = 64u << 20;   // bytes one rendering may produce
inline constexpr std::size_t kMaxSource = 64u << 20;   // bytes of one template text

enum class Op : std::uint8_t {
  Const,     // a = constant index
  Name,      // b = string index
  Attr,      // a = object, b = string index of the key
  Item,      // a = object, b = index expression
  Neg,       // a
  Pos,       // a
  Not,       // a
  Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Concat,  // a, b
  And, Or,   // a, b
  Compare,   // a = first operand, kids = CmpPart nodes
  CmpPart,   // sub = CmpOp, a = operand
  List,      // kids = items
  Dict,      // kids = key, value, key, value, ...
  Filter,    // sub = FilterId, a = input, kids = arguments (NamedArg nodes last)
  NamedArg,  // a = value, b = string index of the name
};

enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

enum class FilterId : std::uint8_t {
  Lower, Upper, Capitalize, Title, Trim, Replace, Default, Length, Join, First, Last, Safe, Escape,
};

struct Expr {
  Op op;
  std::uint8_t sub = 0;
  std::uint32_t pos = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t kids_begin = 0;
  std::uint32_t kids_count = 0;
};

enum class StmtKind : std::uint8_t { Text, Output, If, For, Set, SetBlock, Include, Extends, Block };

struct Stmt;
struct Branch {
  std::uint32_t cond;
  std::vector<Stmt> body;
};

struct Stmt {
  StmtKind kind;
  std::uint32_t pos = 0;
  std::uint32_t expr = 0;  // Output, For (the iterable), Set, Include, Extends
  std::uint32_t name = 0;  // string index: Text (the text), Set/SetBlock/Block (the name)
  std::vector<std::uint32_t> targets;  // For: loop variable names (string indices)
  std::vector<Branch> branches;        // If: if and elif branches in order
  std::vector<Stmt> body;              // For, SetBlock, Block
  std::vector<Stmt> else_body;         // If, For
};

struct Template {
  std::string name;
  std::string source;  // kept for line and column of errors found while rendering
  bool autoescape = false;
  std::vector<Expr> exprs;
  std::vector<std::uint32_t> kids;
  std::vector<Value> consts;
  std::vector<std::string> strings;
  std::vector<Stmt> body;
  std::map<std::string, const Stmt*, std::less<>> blocks;  // every block, at any depth
  bool has_extends = false;
};

// Whether output of a template with this name is escaped for HTML.
bool autoescape_for(std::string_view name);

// Line and column (1-based, columns in code points) of a byte offset.
void line_column(std::string_view source, std::size_t offset, std::size_t& line, std::size_t& column);
Error make_error(ErrorKind kind, const Template& t, std::size_t offset, std::string message);

// Parses `source` registered as `name`.
std::expected<std::shared_ptr<const Template>, Error> parse(std::string name, std::string source);

// Appends the printed form of `v` (Value::to_string); stops and answers false once `out` holds more
// than `limit` bytes, since shared lists can print far larger than they are stored.
bool append_printed(std::string& out, const Value& v, std::size_t limit);

using TemplateMap = std::map<std::string, std::shared_ptr<const Template>, std::less<>>;

// Renders `t`, whose includes and extends are looked up in `all`.
std::expected<std::string, Error> render(const Template& t, const TemplateMap& all, const Value& context);

// Internal access to Value's representation.
struct Undefined {
  std::string message;
  std::uint32_t pos;
};

struct Access {
  static bool is_undefined(const Value& v) { return std::holds_alternative<std::shared_ptr<const Undefined>>(v.data_); }
  static const Undefined& undefined(const Value& v) { return *std::get<std::shared_ptr<const Undefined>>(v.data_); }
  static Value make_undefined(std::string message, std::uint32_t pos) {
    Value v;
    v.data_ = std::make_shared<const Undefined>(Undefined{std::move(message), pos});
    return v;
  }
  static bool safe(const Value& v) { return v.safe_ && v.is_string(); }
  static Value safe_text(std::string s) {
    Value v(std::move(s));
    v.safe_ = true;
    return v;
  }
};

}  // namespace tmpl::detail
