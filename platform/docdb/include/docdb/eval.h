// Expression evaluation and the control-flow statements of the language.
//
// The language layer evaluates expressions and runs LET, IF, FOR, RETURN, BREAK, CONTINUE,
// THROW, blocks and bare expressions itself. Everything that touches stored data goes through
// `EvalContext`, which the engine implements: reading a record, one step of a graph path, running
// a data or schema statement (SELECT, CREATE, UPDATE, DEFINE, …) and calling a user function.
//
//   engine                                   language layer
//   ------                                   --------------
//   for each statement of a query:
//     data/schema statement → run it itself  (uses evaluate() for WHERE, SET values, …)
//     anything else          → execute(stmt, env)
//                                              → ctx.run(stmt, env) for nested data statements
//                                              → ctx.fetch / ctx.graph for paths
//
// Semantics kept here: NONE vs NULL (a missing field is NONE; `??` takes the right side for
// both), truthiness (value.h), Int/Float promotion (Int op Int stays Int and fails on overflow;
// a Float on either side gives Float; `/` of two Ints gives an Int when exact, else a Float),
// string + string concatenation, array + array concatenation, object + object merge,
// datetime ± duration, datetime - datetime = duration, duration ± duration, comparisons across
// kinds by the total order of value.h.
//
// Paths: a field of a record id reads the record (`billing_package.max_applications` where
// `billing_package` holds `billing_package:basic`); a field of an array maps over its elements;
// `->e` on a record gives the records one step away (the engine's `graph`), on an array maps and
// flattens.
//
// Thread safety: an Env and its Scope belong to one evaluation; evaluate() keeps no global state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docdb/ast.h"
#include "docdb/error.h"
#include "docdb/value.h"

namespace docdb {

struct Env;

// Parameters visible to an evaluation: a chain of scopes, innermost first. LET defines in the
// innermost scope; a block opens a new scope.
class Scope {
 public:
  explicit Scope(const Scope* parent = nullptr) : parent_(parent) {}
  // nullptr when no scope of the chain defines `name`.
  const Value* get(std::string_view name) const;
  // Defines or replaces `name` in this scope.
  void set(std::string_view name, Value value);
  // Defines or replaces `name` as a view of `*value`, which the caller keeps alive and unchanged
  // while the scope is read (a whole document bound per field would otherwise be copied).
  void set_view(std::string_view name, const Value* value);
  const Scope* parent() const { return parent_; }

 private:
  struct Var {
    std::string name;
    Value value;
    const Value* view = nullptr;  // when set, what `name` reads instead of `value`
  };
  const Scope* parent_;
  std::vector<Var> vars_;
};

// What the engine provides to the evaluator. Every call may fail; an engine failure is reported
// as a LangError (code Engine, with the engine's display text) and ends the evaluation.
class EvalContext {
 public:
  virtual ~EvalContext() = default;

  // The stored record (an Object including its `id`), or None when it does not exist.
  virtual std::expected<Value, LangError> fetch(const RecordId& id) = 0;

  // One graph step from `from`: for an ordinary record and dir Out, the edges whose `in` is it
  // (In: whose `out` is it; Both: either); for an edge record and dir Out, its `out` (In: its
  // `in`). Only records of `tables` are kept (all when empty). Order: as stored (by edge key).
  virtual std::expected<std::vector<RecordId>, LangError> graph(const RecordId& from, ast::GraphDir dir,
                                                                std::span<const std::string> tables) = 0;

  // Says that the records among `values` are about to be read (`prefetch_records`), or stepped
  // from along edges of `tables` in `dir` (`prefetch_graph`): a store whose reads are round trips
  // fetches what that needs together instead of one read at a time. Only a hint: by default,
  // nothing, and a failure here is left for the reads themselves to report.
  virtual bool prefetches() const { return false; }  // whether the two below do anything
  virtual void prefetch_records(std::span<const Value> values) { (void)values; }
  virtual void prefetch_graph(std::span<const Value> values, ast::GraphDir dir, std::span<const std::string> tables) {
    (void)values;
    (void)dir;
    (void)tables;
  }

  // Runs a data or schema statement used inside an expression or block (`(SELECT …)`,
  // `CREATE …;` inside an IF body) and gives its result: an Array of records for a SELECT
  // (a single value with ONLY), the written records for writes, None for DEFINE/REMOVE.
  // `env.doc` is the enclosing document (`@` and `$parent` of the subquery).
  virtual std::expected<Value, LangError> run(const ast::Statement& stmt, Env& env) = 0;

  // Calls the user function `fn::name` (name without "fn::") with evaluated arguments.
  virtual std::expected<Value, LangError> call_user(std::string_view name, std::vector<Value> args, Env& env) = 0;

  // The time of the running statement: time::now() returns it (one value per statement).
  virtual Datetime now() = 0;
};

// One evaluation's surroundings.
struct Env {
  EvalContext& ctx;
  Scope& scope;
  const Value* doc = nullptr;   // the current document: bare fields and `@` read it
  const Env* parent = nullptr;  // the enclosing query's env (`$parent`)
  unsigned depth = 0;           // nesting of evaluate/execute calls; bounded by max_depth
  unsigned max_depth = 256;
  // A child env for a nested evaluation over `new_doc` in a new scope.
  Env nested(Scope& new_scope, const Value* new_doc) const {
    return Env{ctx, new_scope, new_doc, this, depth + 1, max_depth};
  }
};

std::expected<Value, LangError> evaluate(const ast::Expr& expr, Env& env);

// The result of running a statement: its value and how control leaves it.
struct Flow {
  enum class Kind : std::uint8_t { Normal, Return, Break, Continue };
  Kind kind = Kind::Normal;
  Value value;
};

// Runs LET, IF, FOR, RETURN, BREAK, CONTINUE, THROW and expression statements; any other
// statement goes to env.ctx.run(). A block's value: that of a RETURN in it, else of its last
// statement.
std::expected<Flow, LangError> execute(const ast::Statement& stmt, Env& env);
std::expected<Flow, LangError> execute_block(const ast::Block& block, Env& env);

// Operators, for callers that combine values outside an expression tree.
std::expected<Value, LangError> apply_binary(ast::BinOp op, const Value& a, const Value& b);
std::expected<Value, LangError> apply_unary(ast::UnOp op, const Value& a);
// `=`: loose equality (1 = 1.0, NONE = NULL is false).
bool loose_equal(const Value& a, const Value& b);

// `<type>value`: converts where the language's casts convert ('1' → 1 for <int>, a string in
// RFC 3339 → datetime for <datetime>, 't:k' → record id for <record>), else InvalidCast with
// "Expected a <type> but cannot convert <value> into a <type>".
std::expected<Value, LangError> cast(const ast::Type& type, Value value);

// The check of a field's TYPE: the value when it already is of the type (ints stay ints for
// `number`, NONE fits option<…>), with the conversions the language applies to field values
// (Int ↔ Float for int/float, a string for datetime/record is not converted); otherwise
// InvalidCast with "Expected `<type>` but found `<rendered value>`".
std::expected<Value, LangError> coerce(const ast::Type& type, Value value);

// A type as the language writes it ("option<string>", "record<node | account>").
std::string ast_type_text(const ast::Type& type);

// Runs a user function's body: checks the argument count, coerces each argument to its
// parameter's type (InvalidArgument on a mismatch, naming the function and parameter), binds
// the parameters in a new scope and gives the value of RETURN (or of the last statement).
std::expected<Value, LangError> call_function(const ast::DefineFunctionStmt& fn, std::vector<Value> args, Env& env);

// Reads a plain field path (Field, Index, All parts only; no records fetched): None where absent.
Value get_path(const Value& doc, std::span<const ast::Part> parts);
// Writes a plain field path, creating objects on the way; None removes the field. `[*]`/`.*`
// parts write into every element. Fails when a step is not an object/array.
std::expected<void, LangError> set_path(Value& doc, std::span<const ast::Part> parts, Value value);

// Applies SET/UNSET/MERGE/CONTENT/REPLACE of a write to `doc` (an Object), evaluating values in
// `env` with bare fields and `$this` reading the document as changed so far (`SET a = 1, b = a`
// gives b = 1). CONTENT/REPLACE replace everything but `id`. Refuses a result nested deeper than kMaxValueDepth. On
// failure `doc` may be partly changed: callers work on a copy and drop it.
std::expected<void, LangError> apply_data(const ast::Data& data, Value& doc, Env& env);

}  // namespace docdb
