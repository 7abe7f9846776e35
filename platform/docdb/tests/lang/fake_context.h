// An in-memory evaluation context for the language tests: records by id, edges as records with
// `in`/`out`, user functions from DEFINE FUNCTION texts, a fixed clock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "docdb/eval.h"
#include "docdb/parser.h"

namespace docdb::testing {

// Records and edges share one map keyed by the rendered id, so scans visit them in the text order
// of those ids. Functions live in a second map, which owns their parsed statements.
class FakeContext : public EvalContext {
 public:
  // Overwrites any `id` the caller passed, so each stored record carries the id it is filed under;
  // graph() relies on that. A second put for the same id replaces the whole record instead of
  // merging fields.
  void put(const RecordId& id, Object fields) {
    fields.insert_or_assign("id", Value(id));
    records_[render_record_id(id)] = Value(std::move(fields));
  }
  void relate(const RecordId& edge, const RecordId& from, const RecordId& to) {
    put(edge, Object{{"in", Value(from)}, {"out", Value(to)}});
  }
  // Throws on text that does not parse. Statements other than DEFINE FUNCTION are dropped, and a
  // later definition replaces an earlier one of the same name.
  void define(std::string_view text) {
    auto q = parse(text);
    if (!q) throw std::runtime_error(q.error().display());
    for (auto& s : q->statements)
      if (auto* fn = std::get_if<ast::DefineFunctionStmt>(&s->node)) functions_[fn->name] = std::move(s);
  }

  // Misses count as fetches too, and give NONE, not an error.
  std::expected<Value, LangError> fetch(const RecordId& id) override {
    ++fetches;
    auto it = records_.find(render_record_id(id));
    return it == records_.end() ? Value() : it->second;
  }

  // One call makes half a hop: from a plain record it returns the ids of matching edges, from an
  // edge the record at its end. After relate(knows:1, person:1, person:2), Out from person:1 gives
  // knows:1, and Out from knows:1 gives person:2.
  std::expected<std::vector<RecordId>, LangError> graph(const RecordId& from, ast::GraphDir dir,
                                                        std::span<const std::string> tables) override {
    auto wanted = [&](const RecordId& r) {
      if (tables.empty()) return true;
      for (const auto& t : tables)
        if (t == r.table) return true;
      return false;
    };
    std::vector<RecordId> out;
    // The lookup adds an empty value when `from` was never stored, so edges can be found from a
    // record that exists only as their endpoint.
    const Value& self = records_[render_record_id(from)];
    const Value& in = self.field("in");
    const Value& o = self.field("out");
    if (in.as_record() && o.as_record()) {
      // An edge: step to its end.
      const Value& end = dir == ast::GraphDir::Out ? o : in;
      if (wanted(*end.as_record())) out.push_back(*end.as_record());
      return out;
    }
    for (const auto& [key, rec] : records_) {
      const Value& rin = rec.field("in");
      const Value& rout = rec.field("out");
      if (!rin.as_record() || !rout.as_record()) continue;
      // Dereferenced unchecked because put() wrote an `id` into the record.
      const RecordId& id = *rec.field("id").as_record();
      // An outgoing edge holds the start record in its `in` field, hence the crossed names. A
      // direction that is neither In nor Out accepts a match at either end, and an edge from a
      // record to itself is still listed once.
      bool hit = (dir != ast::GraphDir::In && *rin.as_record() == from) ||
                 (dir != ast::GraphDir::Out && *rout.as_record() == from);
      if (hit && wanted(id)) out.push_back(id);
    }
    return out;
  }

  // Executes nothing; a test can only see that a statement arrived here, through the counter and
  // the fixed result.
  std::expected<Value, LangError> run(const ast::Statement&, Env&) override {
    ++runs;
    return Value("ran");
  }

  std::expected<Value, LangError> call_user(std::string_view name, std::vector<Value> args, Env& env) override {
    auto it = functions_.find(std::string(name));
    if (it == functions_.end()) return std::unexpected(LangError(LangErrorCode::UnknownFunction, "no such function"));
    return call_function(std::get<ast::DefineFunctionStmt>(it->second->node), std::move(args), env);
  }

  // Nanoseconds since 1970, which is 2023-11-14T22:13:20Z.
  Datetime now() override { return Datetime{1'700'000'000'000'000'000}; }

  int fetches = 0;
  int runs = 0;

 private:
  std::map<std::string, Value> records_;
  std::map<std::string, ast::StmtPtr> functions_;
};

// Parses and evaluates one expression with `doc` as the current document.
inline std::expected<Value, LangError> eval_text(FakeContext& ctx, std::string_view text, const Value* doc = nullptr,
                                                 Scope* scope = nullptr) {
  auto e = parse_expression(text);
  if (!e) return std::unexpected(e.error());
  // Used when the caller passes no scope; it must outlive `env`, and its bindings end with this
  // call.
  Scope local;
  Env env{ctx, scope ? *scope : local, doc};
  return evaluate(**e, env);
}

// Runs a whole text statement by statement, as the engine's executor would for control flow;
// the value of the last statement (or of a RETURN) is the result.
inline std::expected<Value, LangError> run_text(FakeContext& ctx, std::string_view text, Scope& scope) {
  auto q = parse(text);
  if (!q) return std::unexpected(q.error());
  Env env{ctx, scope};
  // Stays NONE when the text holds no statements.
  Value last;
  for (const auto& s : q->statements) {
    auto r = execute(*s, env);
    if (!r) return std::unexpected(r.error());
    last = std::move(r->value);
    // Other flow kinds do not stop the loop; an error does, and discards the earlier values.
    if (r->kind == Flow::Kind::Return) break;
  }
  return last;
}

}  // namespace docdb::testing
