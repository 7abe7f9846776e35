// The syntax tree of the query language.
//
// `parse()` (docdb/parser.h) turns a query text into a `Query`: a list of statements. Expressions
// are `Expr` nodes owned through `ExprPtr`; the tree owns all its strings, so it may outlive the
// text it came from (the catalog keeps DEFINE statements). Trees are move-only; a caller that
// needs to share one keeps it behind a `std::shared_ptr<const ...>`.
//
// Names: table, field and parameter names are stored without escapes (`` `a-b` `` → "a-b") and
// parameter names without the `$`. Function names are stored with their namespace path
// ("string::concat"; user functions "fn::generate_subdomain").
//
// Keywords are case-insensitive; identifiers are case-sensitive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "docdb/value.h"

namespace docdb::ast {

struct Expr;
struct Statement;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Statement>;

// ---- types (TYPE clauses, casts, function parameters) --------------------------------------

// A type as written: `string`, `option<string | null>`, `record<node>`, `array<object>`,
// `record<a | b>`, `number`, `any`.
struct Type {
  enum class Base : std::uint8_t {
    Any,
    Null,
    None,
    Bool,
    Bytes,
    Datetime,
    Decimal,
    Duration,
    Float,
    Int,
    Number,
    Object,
    String,
    Uuid,
    Record,  // tables: the allowed tables (empty: any table)
    Option,  // inner[0]: the type when present
    Either,  // inner: the alternatives (`a | b`)
    Array,   // inner[0] (Any when not given), size: optional maximum length
    Set,     // as Array, values kept distinct
  };
  Base base = Base::Any;
  std::vector<std::string> tables;
  std::vector<Type> inner;
  std::optional<std::uint64_t> size;
};

// ---- idioms (paths) ------------------------------------------------------------------------

enum class GraphDir : std::uint8_t { Out, In, Both };  // ->, <-, <->

// One step of a path.
struct Part {
  enum class Kind : std::uint8_t {
    Field,        // .name (or the first bare name of a path)
    Index,        // [expr] — an integer index, or a string key
    All,          // [*] or .*
    Last,         // [$]
    Where,        // [WHERE cond] (also `[? cond]`)
    Graph,        // ->e, <-e, <->e, ->(e1, e2 WHERE cond)
    Destructure,  // .{a, b}
    Method,       // .name(args) — method form of a function on the value so far
  };
  Kind kind = Kind::Field;
  std::string name;                       // Field, Method
  ExprPtr expr;                           // Index, Where; Graph: the optional WHERE of `->(t WHERE …)`
  GraphDir dir = GraphDir::Out;           // Graph
  std::vector<std::string> tables;        // Graph: the tables stepped to (empty: `?`, any)
  std::vector<std::vector<Part>> fields;  // Destructure: one path per field
  std::vector<ExprPtr> args;              // Method
};

// A path: a start, then parts. The start is either a bare field of the current document (`name`
// is the first part then and `start` is null), `@` (the current document, `start` null and
// `at_start` true), or any primary expression (`$param`, a record id, a call, a subquery, an
// array, ...). `->e->t` with nothing before it starts at the current document.
struct Idiom {
  ExprPtr start;
  bool at_start = false;
  std::vector<Part> parts;
};

// ---- expressions ---------------------------------------------------------------------------

enum class BinOp : std::uint8_t {
  Or,            // OR, ||
  And,           // AND, &&
  NullCoalesce,  // ??
  Truthy,        // ?:
  Eq,            // =, IS
  ExactEq,       // ==
  NotEq,         // !=, IS NOT
  AllEq,         // *=
  AnyEq,         // ?=
  Like,          // ~
  NotLike,       // !~
  Lt,
  Le,
  Gt,
  Ge,
  Add,
  Sub,
  Mul,
  Div,
  Rem,
  Pow,           // **
  Contains,      // CONTAINS, ∋
  NotContains,   // CONTAINSNOT, ∌
  ContainsAll,   // CONTAINSALL
  ContainsAny,   // CONTAINSANY
  ContainsNone,  // CONTAINSNONE
  Inside,        // INSIDE, IN, ∈
  NotInside,     // NOTINSIDE, NOT IN, ∉
  AllInside,     // ALLINSIDE
  AnyInside,     // ANYINSIDE
  NoneInside,    // NONEINSIDE
};

enum class UnOp : std::uint8_t { Not, Neg, Pos };

struct Literal {
  Value value;
};
struct Param {
  std::string name;  // without '$'
};
// A bare table name where the statement wants a table (`FROM audit`, `UPDATE project`).
struct Table {
  std::string name;
};
// `t:k`, `t:[a, b]`, `t:{…}`: the key is an expression so that `job:[$a, $b]` can be written;
// a constant key is a Literal. A range `t:[a]..[b]` (`t:a..=b`, `t:..b`, `t:a..`) names the
// records whose keys lie between the bounds: `key` is the lower bound (null: unbounded) and
// `range_end` the upper one (null: unbounded); the lower bound is inclusive, the upper one
// exclusive unless `end_inclusive`.
struct RecordIdExpr {
  std::string table;
  ExprPtr key;
  bool range = false;
  ExprPtr range_end;
  bool end_inclusive = false;
};
struct ArrayExpr {
  std::vector<ExprPtr> items;
};
struct ObjectExpr {
  std::vector<std::pair<std::string, ExprPtr>> entries;  // in written order
};
struct Unary {
  UnOp op;
  ExprPtr operand;
};
struct Binary {
  BinOp op;
  ExprPtr lhs;
  ExprPtr rhs;
};
struct Cast {
  Type type;
  ExprPtr operand;
};
// A built-in (`string::concat(...)`, `count()`) or user (`fn::name(...)`) function call.
struct Call {
  std::string name;
  std::vector<ExprPtr> args;
  bool user = false;  // fn::
};
// Statements in expression position: `(SELECT …)`, `(CREATE …)`, `(RETURN …)`, a LET-less
// statement used as a value.
struct Subquery {
  StmtPtr stmt;
};
// `{ stmt; stmt; }`: runs the statements in a new parameter scope; its value is the value of a
// RETURN, else of the last statement.
struct Block {
  std::vector<StmtPtr> stmts;
};
// IF c THEN a [ELSE IF c2 THEN b] [ELSE x] END   or   IF c { a } [ELSE IF c2 { b }] [ELSE { x }]
// Each body is an expression (a Block for braces).
struct IfElse {
  std::vector<std::pair<ExprPtr, ExprPtr>> branches;
  ExprPtr otherwise;  // may be null
};

struct Expr {
  using Node = std::variant<Literal, Param, Table, RecordIdExpr, ArrayExpr, ObjectExpr, Idiom, Unary, Binary, Cast,
                            Call, Subquery, Block, IfElse>;
  Node node;
  std::uint32_t pos = 0;  // byte offset in the text, for error messages
};

// ---- statement clauses --------------------------------------------------------------------

enum class AssignOp : std::uint8_t { Set, Add, Sub };  // =, +=, -=

struct Assignment {
  Idiom target;  // a path of fields
  AssignOp op = AssignOp::Set;
  ExprPtr value;
};

// The data clause of CREATE/UPDATE/UPSERT/RELATE/INSERT … ON DUPLICATE KEY UPDATE.
struct Data {
  enum class Kind : std::uint8_t { None, Set, Unset, Merge, Content, Replace };
  Kind kind = Kind::None;
  std::vector<Assignment> set;  // Set
  std::vector<Idiom> unset;     // Unset
  ExprPtr value;                // Merge, Content, Replace
};

// A projection of SELECT (or RETURN of a write): `expr [AS alias]`, or `*`.
struct Field {
  bool all = false;  // `*`
  ExprPtr expr;
  std::optional<Idiom> alias;
};

// RETURN NONE | NULL | BEFORE | AFTER | DIFF | fields
struct Output {
  enum class Kind : std::uint8_t { Default, None, Null, Before, After, Diff, Fields };
  Kind kind = Kind::Default;
  std::vector<Field> fields;
};

struct OrderItem {
  Idiom path;
  bool desc = false;
  bool collate = false;
  bool numeric = false;
  bool random = false;  // ORDER BY rand()
};

// ---- statements ----------------------------------------------------------------------------

struct SelectStmt {
  bool value = false;         // SELECT VALUE expr
  std::vector<Field> fields;  // with value: exactly one
  std::vector<Idiom> omit;
  bool only = false;
  std::vector<ExprPtr> from;  // Table, RecordIdExpr, Param, Subquery, Idiom, ...
  ExprPtr cond;               // WHERE
  std::vector<Idiom> split;
  bool group_all = false;
  std::vector<Idiom> group;
  std::vector<OrderItem> order;
  ExprPtr limit;
  ExprPtr start;
  std::vector<Idiom> fetch;
};

struct CreateStmt {
  bool only = false;
  std::vector<ExprPtr> what;
  Data data;
  Output output;
};

// UPDATE and UPSERT share a shape.
struct UpdateStmt {
  bool upsert = false;
  bool only = false;
  std::vector<ExprPtr> what;
  Data data;
  ExprPtr cond;
  Output output;
};

struct DeleteStmt {
  bool only = false;
  std::vector<ExprPtr> what;
  ExprPtr cond;
  Output output;
};

// INSERT [RELATION] [IGNORE] INTO t (a, b) VALUES (…), (…) | INSERT … INTO t {…} | [ {…}, … ]
// [ON DUPLICATE KEY UPDATE a = …, b += …] [RETURN …]
struct InsertStmt {
  bool relation = false;
  bool ignore = false;
  ExprPtr into;                            // Table or Param; may be null (ids name the table)
  std::vector<Idiom> columns;              // VALUES form
  std::vector<std::vector<ExprPtr>> rows;  // VALUES form
  ExprPtr data;                            // object/array/param form
  std::vector<Assignment> on_duplicate;
  Output output;
};

// RELATE [ONLY] from->kind->to [UNIQUE] [SET/CONTENT …] [RETURN …]
struct RelateStmt {
  bool only = false;
  ExprPtr from;
  ExprPtr kind;  // Table (or a RecordIdExpr for an explicit edge id)
  ExprPtr to;
  bool unique = false;
  Data data;
  Output output;
};

struct LetStmt {
  std::string name;
  std::optional<Type> type;  // LET $x: int = …
  ExprPtr value;
};

struct ForStmt {
  std::string param;
  ExprPtr iterable;
  Block body;
};

struct ReturnStmt {
  ExprPtr value;  // may be null (`RETURN;` gives None)
};
struct BreakStmt {};
struct ContinueStmt {};
struct ThrowStmt {
  ExprPtr value;
};
struct BeginStmt {};
struct CommitStmt {};
struct CancelStmt {};
// OPTION NAME [= true|false]
struct OptionStmt {
  std::string name;  // upper-cased ("IMPORT")
  bool value = true;
};
struct UseStmt {
  std::optional<std::string> ns;
  std::optional<std::string> db;
};
// INFO FOR ROOT | NS | DB | TABLE t [STRUCTURE]
struct InfoStmt {
  enum class Level : std::uint8_t { Root, Ns, Db, Table };
  Level level = Level::Db;
  std::string table;
  bool structure = false;
};

// Existence handling of DEFINE/REMOVE.
enum class Existence : std::uint8_t { Default, IfNotExists, Overwrite, IfExists };

struct DefineTableStmt {
  std::string name;
  Existence existence = Existence::Default;
  bool drop = false;
  std::optional<bool> schemafull;  // SCHEMAFULL / SCHEMALESS (default: schemaless)
  enum class TableType : std::uint8_t { Any, Normal, Relation } type = TableType::Any;
  std::vector<std::string> from;  // relation IN/FROM tables
  std::vector<std::string> to;    // relation OUT/TO tables
  bool enforced = false;
  std::optional<std::string> comment;
  std::string permissions;  // PERMISSIONS clause as written (not enforced: root only)
};

struct DefineFieldStmt {
  Idiom name;  // fields, `*`/`[*]` parts
  std::string table;
  Existence existence = Existence::Default;
  bool flexible = false;
  std::optional<Type> type;
  ExprPtr default_value;
  bool default_always = false;  // DEFAULT ALWAYS
  ExprPtr value;                // VALUE
  ExprPtr assert_cond;          // ASSERT
  bool readonly = false;
  std::optional<std::string> comment;
};

struct DefineIndexStmt {
  std::string name;
  std::string table;
  Existence existence = Existence::Default;
  std::vector<Idiom> fields;
  bool unique = false;
  std::optional<std::string> comment;
};

struct DefineEventStmt {
  std::string name;
  std::string table;
  Existence existence = Existence::Default;
  ExprPtr when;  // null: always
  std::vector<ExprPtr> then;
  std::optional<std::string> comment;
};

struct FunctionParam {
  std::string name;
  Type type;
};

struct DefineFunctionStmt {
  std::string name;  // without "fn::"
  Existence existence = Existence::Default;
  std::vector<FunctionParam> params;
  Block body;
  std::optional<Type> returns;
  std::optional<std::string> comment;
};

struct RemoveStmt {
  enum class What : std::uint8_t { Table, Field, Index, Event, Function, Namespace, Database };
  What what = What::Table;
  Idiom field;        // Field
  std::string name;   // Table/Index/Event/Function/Namespace/Database
  std::string table;  // Field/Index/Event
  bool if_exists = false;
};

// An expression used as a statement (`IF …`, a block, a function call, a bare value).
struct ExprStmt {
  ExprPtr expr;
};

struct Statement {
  using Node = std::variant<SelectStmt, CreateStmt, UpdateStmt, DeleteStmt, InsertStmt, RelateStmt, LetStmt, ForStmt,
                            ReturnStmt, BreakStmt, ContinueStmt, ThrowStmt, BeginStmt, CommitStmt, CancelStmt,
                            OptionStmt, UseStmt, InfoStmt, DefineTableStmt, DefineFieldStmt, DefineIndexStmt,
                            DefineEventStmt, DefineFunctionStmt, RemoveStmt, ExprStmt>;
  Node node;
  // The statement's place in the text: [pos, end) is its own source (without the `;`), which
  // the catalog keeps for DEFINE statements and export writes back.
  std::uint32_t pos = 0;
  std::uint32_t end = 0;
};

// A whole query text.
struct Query {
  std::vector<StmtPtr> statements;
};

}  // namespace docdb::ast
