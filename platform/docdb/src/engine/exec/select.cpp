// SELECT: sources, the planner's access paths, filtering, grouping, projection and ordering.
//
// Access paths for a single table source, tried in this order:
//   1. `id = <record id>` (or `id IN [<record id>, …]`) in the WHERE conjunction: point reads;
//   2. `=`, `IN [list]` or (on fields typed as lists) `CONTAINS` on the fields of an index (all of
//      them, or a leading part): index lookups (exec/index.h says why they are exact);
//   3. `in = x` / `out = x` on a relation table: the graph entries of x;
//   4. ORDER BY one indexed field with a LIMIT: the index in order, stopping at the limit;
//   5. otherwise the whole table.
// Every path still applies the whole WHERE condition to the records it yields.
#include <algorithm>
#include <random>
#include <set>

#include "docdb/functions.h"
#include "encoding/keys.h"
#include "exec/collate.h"
#include "exec/plan.h"
#include "exec/run.h"

namespace docdb::engine {

// Runs SELECT and holds the expression analysis its planning rests on. `is_constant` and
// `uncorrelated` decide whether an expression has one value for the whole statement, and
// `equalities` and `index_terms` use that to pull `field = constant` style terms out of a WHERE
// condition. `Run::select` gathers matching documents from each source into `rows`, then splits,
// groups and projects them into `out`, and after that orders, trims and fetches. The order of
// these stages matters, since each works on what the one before left behind. The switches returned
// here are one function-local static, so a change made through the reference is seen by every
// later caller in the process.
PlannerSwitches& planner_switches() {
  static PlannerSwitches switches;
  return switches;
}

namespace {

// Declared ahead because the three functions call each other: a part can hold an expression, an
// expression a subquery, and a subquery further expressions.
bool uncorrelated_select(const ast::SelectStmt& s);
bool uncorrelated(const ast::Expr& e);

// Looks at what a path step carries, not at its kind: a filter or index expression, the arguments
// of a method, and nested field paths, which recurse here. A null argument counts as dependent,
// whereas a missing `expr` simply has nothing to check.
bool uncorrelated_part(const ast::Part& p) {
  if (p.expr && !uncorrelated(*p.expr)) return false;
  if (!std::all_of(p.args.begin(), p.args.end(), [](const ast::ExprPtr& a) { return a && uncorrelated(*a); }))
    return false;
  for (const auto& path : p.fields) {
    if (!std::all_of(path.begin(), path.end(), uncorrelated_part)) return false;
  }
  return true;
}

// Whether `e`, inside a subquery, depends on nothing but its own rows and parameters the outer row
// does not bind: bare field paths are the subquery's own rows, `$this` and `$parent` (anywhere)
// may be the outer one. Anything not known here counts as dependent.
bool uncorrelated(const ast::Expr& e) {
  // Errs towards "dependent". A wrong false only keeps a term out of what `equalities` and
  // `index_terms` collect, while a wrong true would let one value stand in for a value that
  // changes from row to row. Record ids, arrays and objects have no branch here and so give false,
  // although `is_constant` accepts them.
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ast::Literal> || std::is_same_v<T, ast::Table>) {
          return true;
        } else if constexpr (std::is_same_v<T, ast::Param>) {
          return n.name != "this" && n.name != "parent";
        } else if constexpr (std::is_same_v<T, ast::Idiom>) {
          // A path from the subquery's own row (`id[0].organization`, `->edge[WHERE …]`) reads
          // only what that row leads to.
          if (n.at_start) return false;
          if (n.start && !uncorrelated(*n.start)) return false;
          return std::all_of(n.parts.begin(), n.parts.end(), uncorrelated_part);
        } else if constexpr (std::is_same_v<T, ast::Binary>) {
          return uncorrelated(*n.lhs) && uncorrelated(*n.rhs);
        } else if constexpr (std::is_same_v<T, ast::Unary> || std::is_same_v<T, ast::Cast>) {
          return uncorrelated(*n.operand);
        } else if constexpr (std::is_same_v<T, ast::Call>) {
          // A user function's body is not looked into, and a `rand…` function may give a new value
          // on each call, so neither can count as one value per statement.
          if (n.user || n.name.starts_with("rand")) return false;
          return std::all_of(n.args.begin(), n.args.end(), [](const ast::ExprPtr& a) { return a && uncorrelated(*a); });
        } else if constexpr (std::is_same_v<T, ast::Subquery>) {
          const auto* select = n.stmt ? std::get_if<ast::SelectStmt>(&n.stmt->node) : nullptr;
          return select != nullptr && uncorrelated_select(*select);
        } else {
          return false;
        }
      },
      e.node);
}

// Null `expr` is allowed for projected fields, as with `*`, but a null source is not. A FETCH
// clause makes the subquery count as dependent whatever its paths are.
bool uncorrelated_select(const ast::SelectStmt& s) {
  for (const auto& f : s.fields) {
    if (f.expr && !uncorrelated(*f.expr)) return false;
  }
  for (const auto& f : s.from) {
    if (!f || !uncorrelated(*f)) return false;
  }
  return (!s.cond || uncorrelated(*s.cond)) && (!s.limit || uncorrelated(*s.limit)) &&
         (!s.start || uncorrelated(*s.start)) && s.fetch.empty();
}

}  // namespace

// Asks about the row being tested by the WHERE clause, so unlike in `uncorrelated` a bare field
// path is not constant: it belongs to that row. In `age = $min`, `$min` passes and `age` does not.
// Node kinds without a branch give false, which leaves the term to the ordinary filter.
bool is_constant(const ast::Expr& e) {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ast::Literal>) {
          return true;
        } else if constexpr (std::is_same_v<T, ast::Param>) {
          // (`$value` is bound by a field clause or an event for the whole statement; a SELECT's
          // rows bind `$this` and `$parent` only.)
          return n.name != "this" && n.name != "parent";
        } else if constexpr (std::is_same_v<T, ast::Idiom>) {
          // A path of fields into a constant (`$value.id`).
          if (n.at_start || !n.start || !is_constant(*n.start)) return false;
          // Only field steps are followed. `$value.id` passes, while a graph step or a filter
          // after `$value` gives false.
          return std::all_of(n.parts.begin(), n.parts.end(),
                             [](const ast::Part& p) { return p.kind == ast::Part::Kind::Field; });
        } else if constexpr (std::is_same_v<T, ast::Subquery>) {
          // A SELECT that reads nothing of the row under test has one value for the whole
          // statement (an event's `in IN (SELECT … WHERE in = $value.id)` finds its edges by
          // index instead of scanning the relation and running the subquery for each edge).
          const auto* select = n.stmt ? std::get_if<ast::SelectStmt>(&n.stmt->node) : nullptr;
          return select != nullptr && uncorrelated_select(*select);
        } else if constexpr (std::is_same_v<T, ast::RecordIdExpr>) {
          return !n.key || is_constant(*n.key);
        } else if constexpr (std::is_same_v<T, ast::Cast>) {
          return is_constant(*n.operand);
        } else if constexpr (std::is_same_v<T, ast::Unary>) {
          return is_constant(*n.operand);
        } else if constexpr (std::is_same_v<T, ast::Call>) {
          if (n.user || n.name.starts_with("rand")) return false;
          return std::all_of(n.args.begin(), n.args.end(), [](const ast::ExprPtr& a) { return a && is_constant(*a); });
        } else if constexpr (std::is_same_v<T, ast::ArrayExpr>) {
          return std::all_of(n.items.begin(), n.items.end(), [](const ast::ExprPtr& a) { return a && is_constant(*a); });
        } else if constexpr (std::is_same_v<T, ast::ObjectExpr>) {
          return std::all_of(n.entries.begin(), n.entries.end(), [](const auto& a) { return a.second && is_constant(*a.second); });
        } else {
          return false;
        }
      },
      e.node);
}

// The plain field path of an expression (`a.b`), or nullptr.
const ast::Idiom* field_path(const ast::Expr& e) {
  // Accepts only a bare path relative to the row: no start expression, no leading position marker,
  // at least one part, and nothing but field steps. `a.b` gives its idiom, while `a[0]` and `$p.a`
  // give nullptr. The pointer leads into the expression, so it lives as long as the syntax tree.
  const auto* id = std::get_if<ast::Idiom>(&e.node);
  if (id == nullptr || id->start || id->at_start || id->parts.empty()) return nullptr;
  for (const auto& p : id->parts) {
    if (p.kind != ast::Part::Kind::Field) return nullptr;
  }
  return id;
}

// Flattens nested ANDs, left side first, and keeps only binary terms. `a = 1 AND b > 2 AND c`
// gives `a = 1` and `b > 2`; the bare `c` is dropped without notice. The result is therefore a set
// of necessary conditions, not the whole condition, and records found through it still have to
// pass the full WHERE.
void conjuncts(const ast::Expr* e, std::vector<const ast::Binary*>& out) {
  if (e == nullptr) return;
  const auto* b = std::get_if<ast::Binary>(&e->node);
  if (b == nullptr) return;
  if (b->op == ast::BinOp::And) {
    conjuncts(b->lhs.get(), out);
    conjuncts(b->rhs.get(), out);
  } else {
    out.push_back(b);
  }
}

// Takes the field from either side, so `5 = age` gives the same entry as `age = 5`. A comparison
// of two fields gives nothing, as neither side is constant. The value pointers borrow from `cond`,
// which must outlive the result.
std::vector<Equality> equalities(const ast::Expr* cond) {
  std::vector<const ast::Binary*> terms;
  conjuncts(cond, terms);
  std::vector<Equality> out;
  for (const auto* b : terms) {
    if (b->op != ast::BinOp::Eq && b->op != ast::BinOp::ExactEq) continue;
    if (const auto* p = field_path(*b->lhs); p && is_constant(*b->rhs)) {
      out.push_back({path_name(p->parts), b->rhs.get()});
    } else if (const auto* q = field_path(*b->rhs); q && is_constant(*b->lhs)) {
      out.push_back({path_name(q->parts), b->lhs.get()});
    }
  }
  return out;
}

// Equalities come first whatever their place in the text: `a IN [1, 2] AND b = 3` gives `b` as
// Equal, then `a` as Inside. For CONTAINS and IN the field must be on the left, because these
// operators change meaning when their sides are swapped.
std::vector<IndexTerm> index_terms(const ast::Expr* cond) {
  std::vector<IndexTerm> out;
  for (auto& e : equalities(cond)) out.push_back({std::move(e.field), e.value, IndexTerm::Kind::Equal});
  std::vector<const ast::Binary*> terms;
  conjuncts(cond, terms);
  for (const auto* b : terms) {
    if (b->op != ast::BinOp::Contains && b->op != ast::BinOp::Inside) continue;
    auto kind = b->op == ast::BinOp::Contains ? IndexTerm::Kind::Contains : IndexTerm::Kind::Inside;
    if (const auto* p = field_path(*b->lhs); p && is_constant(*b->rhs)) out.push_back({path_name(p->parts), b->rhs.get(), kind});
  }
  return out;
}

namespace {

// Builds the output name of an expression that has no alias. `->likes->person` becomes the single
// name `->likes->person`, `a[0]` becomes `a[]` since the index is not spelled out, and a call
// gives its bare name without arguments. Kinds without a spelling here are all named `expr`.
std::string expr_name(const ast::Expr& e) {
  if (const auto* id = std::get_if<ast::Idiom>(&e.node)) {
    std::string out;
    if (id->start) out = expr_name(*id->start);
    for (const auto& p : id->parts) {
      switch (p.kind) {
        case ast::Part::Kind::Field: out += (out.empty() ? "" : ".") + p.name; break;
        case ast::Part::Kind::Graph: {
          out += p.dir == ast::GraphDir::Out ? "->" : p.dir == ast::GraphDir::In ? "<-" : "<->";
          if (p.tables.empty()) out += "?";
          for (std::size_t i = 0; i < p.tables.size(); ++i) out += (i ? ", " : "") + p.tables[i];
          break;
        }
        case ast::Part::Kind::All: out += "[*]"; break;
        case ast::Part::Kind::Method: out += "." + p.name + "()"; break;
        default: out += "[]"; break;
      }
    }
    return out;
  }
  if (const auto* c = std::get_if<ast::Call>(&e.node)) return c->user ? "fn::" + c->name : c->name;
  if (const auto* p = std::get_if<ast::Param>(&e.node)) return "$" + p->name;
  return "expr";
}

}  // namespace

// Where a projection writes its value.
std::vector<ast::Part> output_path(const ast::Field& f) {
  // An alias wins, then a plain field path, which keeps its nesting (`a.b` writes into object
  // `a`), and last a generated name. That generated name is pushed as one part, so dots inside it
  // do not create nested objects. An alias without any field step falls through to the other two
  // cases.
  std::vector<ast::Part> parts;
  auto field = [&](std::string name) {
    ast::Part p;
    p.kind = ast::Part::Kind::Field;
    p.name = std::move(name);
    parts.push_back(std::move(p));
  };
  if (f.alias) {
    for (const auto& p : f.alias->parts) {
      if (p.kind == ast::Part::Kind::Field) field(p.name);
    }
    if (!parts.empty()) return parts;
  }
  if (const auto* id = field_path(*f.expr)) {
    for (const auto& p : id->parts) field(p.name);
    return parts;
  }
  field(expr_name(*f.expr));
  return parts;
}

namespace {

// Matches only when the call is the whole expression; an aggregate nested inside a larger
// expression is not recognised here and gets no collected rows.
const ast::Call* aggregate_call(const ast::Expr& e) {
  const auto* c = std::get_if<ast::Call>(&e.node);
  if (c != nullptr && !c->user && is_aggregate(c->name)) return c;
  return nullptr;
}

// Returns -1 for a clause that is not given, which is why callers test for `>= 0` or clamp with
// `max`. Zero is accepted, a fraction is cut off (2.9 gives 2), and a negative number or another
// kind of value fails the statement.
std::expected<std::int64_t, LangError> count_of(const ast::Expr* e, Env& env, const char* what) {
  if (e == nullptr) return -1;
  auto v = evaluate(*e, env);
  if (!v) return std::unexpected(v.error());
  if (const auto* i = v->as_int(); i && *i >= 0) return *i;
  if (const auto* d = v->as_float(); d && *d >= 0) return static_cast<std::int64_t>(*d);
  return std::unexpected(fail(std::string("Found ") + v->render() + " but the " + what +
                              " clause must evaluate to a positive integer"));
}

}  // namespace

// Gives an array of output rows, or a single value with ONLY. LIMIT and START are evaluated before
// any source is read, in the outer environment, so they cannot refer to a row and a bad value
// fails before any record is read.
Result Run::select(const ast::SelectStmt& s, Env& env) {
  auto limit = count_of(s.limit.get(), env, "LIMIT");
  if (!limit) return std::unexpected(limit.error());
  auto start = count_of(s.start.get(), env, "START");
  if (!start) return std::unexpected(start.error());
  const bool grouped = s.group_all || !s.group.empty();
  // Rows can stop early when neither ordering nor grouping needs them all.
  std::size_t wanted = 0;
  // Skipped START rows must be gathered too: LIMIT 10 START 5 wants 15, and a missing START (-1)
  // counts as 0. Zero means "no early stop", which also covers LIMIT 0, whose rows are cut at the
  // end. SPLIT does not upset this, since each document gives at least one row.
  if (*limit >= 0 && s.order.empty() && !grouped) wanted = static_cast<std::size_t>(*limit + std::max<std::int64_t>(*start, 0));

  std::vector<Value> rows;  // matching source documents
  // The callbacks below can only answer "go on" or "stop", so a failure inside them is parked here
  // and picked up after the source loop.
  std::optional<LangError> error;
  Scope row_scope(&env.scope);
  // The one gate that source documents pass through, whichever path found them. A document failing
  // the condition returns true, because the search has to continue. `doc` is moved into `rows`
  // only after the condition has used it through `inner` and `$this`.
  auto consider = [&](Value doc) -> bool {  // false: stop
    if (s.cond) {
      Env inner = env.nested(row_scope, &doc);
      row_scope.set("this", doc);
      auto c = evaluate(*s.cond, inner);
      if (!c) {
        error = c.error();
        return false;
      }
      if (!c->truthy()) return true;
    }
    rows.push_back(std::move(doc));
    return wanted == 0 || rows.size() < wanted;
  };
  auto fetch_consider = [&](const RecordId& id) -> bool {
    auto r = read_record(id);
    if (!r) {
      error = r.error();
      return false;
    }
    // An id may lead to no record, for example one named directly in FROM. It is passed over and
    // does not count towards the limit.
    if (r->is_none()) return true;
    return consider(std::move(*r));
  };

  bool ordered_by_index = false;
  for (const auto& from : s.from) {
    if (error) break;
    // Rows from all sources share one count, so once an earlier source has filled it the later
    // ones are not read.
    if (wanted != 0 && rows.size() >= wanted) break;
    if (const auto* t = std::get_if<ast::Table>(&from->node)) {
      auto plan = plan_table(*this, t->name, s, env, *limit);
      if (!plan) return std::unexpected(plan.error());
      if (plan->kind == Plan::Kind::Ids) {
        // Fetching ahead is done only when every id will be read. With an early stop it could load
        // records that are never looked at, and for a single id there is nothing to batch.
        if (plan->ids.size() > 1 && wanted == 0 && engine_.store().shared()) {
          std::vector<Value> ids(plan->ids.begin(), plan->ids.end());
          prefetch_records(ids);
        }
        for (const auto& id : plan->ids) {
          if (!fetch_consider(id)) break;
        }
      } else if (plan->kind == Plan::Kind::IndexOrder) {
        // With several sources the rows of each are appended one after another, so index order
        // within one of them does not order the whole, and the sort further down must still run.
        ordered_by_index = s.from.size() == 1;
        // `wanted` is 0 here because ORDER BY is present, so the stop count is worked out again.
        // Stopping is right on this path since rows already arrive in the requested order.
        std::size_t need = static_cast<std::size_t>(*limit + std::max<std::int64_t>(*start, 0));
        std::set<std::string> seen;  // a composite index over an array holds a record more than once
        auto r = index_scan(*plan->table, *plan->index, plan->reverse, [&](RecordId id) {
          // Only the first entry of a record counts, which fixes its place in the order. The
          // encoded key alone identifies it, as the entries belong to one table.
          std::string key;
          enc::append_record_key(key, id.key);
          if (!seen.insert(std::move(key)).second) return true;
          if (!fetch_consider(id)) return false;
          return rows.size() < need;
        });
        if (!r) return std::unexpected(r.error());
      } else {
        // The scan hands over whole documents, so no second read per record is needed as it is for
        // ids.
        auto r = table_scan(t->name, [&](RecordId, Value v) { return consider(std::move(v)); });
        if (!r) return std::unexpected(r.error());
      }
      continue;
    }
    if (const auto* r = std::get_if<ast::RecordIdExpr>(&from->node); r && r->range) {
      // An absent bound is an empty optional, which leaves that side of the range open. Bounds are
      // evaluated once in the outer environment, and a value that cannot be a record key, such as
      // a boolean, is an error and not an open bound.
      auto bound = [&](const ast::ExprPtr& e) -> std::expected<std::optional<RecordKey>, LangError> {
        if (!e) return std::optional<RecordKey>();
        auto v = evaluate(*e, env);
        if (!v) return std::unexpected(v.error());
        auto k = to_record_key(std::move(*v));
        if (!k) return std::unexpected(fail("Found an invalid record range bound"));
        return std::optional<RecordKey>(std::move(*k));
      };
      auto lo = bound(r->key);
      if (!lo) return std::unexpected(lo.error());
      auto hi = bound(r->range_end);
      if (!hi) return std::unexpected(hi.error());
      auto scanned = range_scan(r->table, *lo, *hi, r->end_inclusive,
                                [&](RecordId, Value doc) { return consider(std::move(doc)); });
      if (!scanned) return std::unexpected(scanned.error());
      continue;
    }
    // Any other source is an expression. A record id is read from storage, an array gives one row
    // per item, an object or scalar is itself the row, and None gives no rows. Only one array
    // level is opened: an array inside an array is taken as a row.
    auto v = evaluate(*from, env);
    if (!v) return std::unexpected(v.error());
    auto take = [&](Value item) -> bool {
      if (const auto* id = item.as_record()) return fetch_consider(*id);
      return consider(std::move(item));
    };
    if (auto* a = v->as_array()) {
      if (a->size() > 1 && wanted == 0) prefetch_records(*a);
      for (auto& item : *a) {
        if (!take(std::move(item))) break;
      }
    } else if (!v->is_none()) {
      take(std::move(*v));
    }
  }
  // Must come before `rows` is used: a callback that stopped on an error looks to the scan just
  // like one that had enough, so `rows` may be incomplete.
  if (error) return std::unexpected(*error);

  // SPLIT: a document whose split field holds a non-empty array stands for one document per
  // element, with the field set to that element (before projection, so the projection sees the
  // element). Other values, empty arrays included, leave the document as it is.
  for (const auto& idiom : s.split) {
    // Each SPLIT field works on the result of the one before, so the counts multiply: a document
    // with two elements in the first field and three in the second ends as six rows.
    std::vector<Value> split_rows;
    split_rows.reserve(rows.size());
    for (auto& doc : rows) {
      Value v = get_path(doc, idiom.parts);
      const auto* elements = v.as_array();
      if (elements == nullptr || elements->empty()) {
        split_rows.push_back(std::move(doc));
        continue;
      }
      for (const auto& e : *elements) {
        Value copy = doc;
        if (auto r = set_path(copy, idiom.parts, e); !r) return std::unexpected(r.error());
        split_rows.push_back(std::move(copy));
      }
    }
    rows = std::move(split_rows);
  }

  // Projection (with grouping).
  std::vector<Value> out;
  // Turns one document into one output row. `group` is null without grouping; with it, `doc` is
  // the group's first member and supplies the fields that are not aggregates.
  auto project = [&](const Value& doc, const std::vector<Value>* group) -> std::expected<Value, LangError> {
    Scope scope(&env.scope);
    scope.set("this", doc);
    Env inner = env.nested(scope, &doc);
    auto eval_field = [&](const ast::Field& f) -> std::expected<Value, LangError> {
      if (group != nullptr) {
        if (const auto* call = aggregate_call(*f.expr)) {
          // Gathers the argument's value from each member into one array and calls the builtin
          // once on it. Each member gets its own environment, so the argument reads that row and
          // not the group's first one.
          Array collected;
          for (const auto& row : *group) {
            Scope rs(&env.scope);
            Env re = env.nested(rs, &row);
            if (call->args.empty()) {
              // A call without arguments, such as `count()`, has nothing to evaluate, so each row
              // adds one `true`: three rows give a three-element array.
              collected.emplace_back(true);
            } else {
              auto a = evaluate(*call->args[0], re);
              if (!a) return std::unexpected(a.error());
              // Lists are merged one level deep: members holding [1, 2] and [3] hand the function
              // [1, 2, 3]. `count` is excepted, because there each row has to stay one item.
              if (call->name != "count" && a->as_array()) {
                for (auto& x : *a->as_array()) collected.push_back(std::move(x));
              } else {
                collected.push_back(std::move(*a));
              }
            }
          }
          std::vector<Value> args{Value(std::move(collected))};
          return call_builtin(call->name, args, inner);
        }
      }
      return evaluate(*f.expr, inner);
    };
    if (s.value) {
      if (s.fields.empty()) return doc;
      return eval_field(s.fields[0]);
    }
    Value result = Object{};
    for (const auto& f : s.fields) {
      // Fields are applied in the order written, and `*` overwrites names already set: in `x AS b,
      // *` a field `b` of the document wins, while in `*, x AS b` the alias does. A row that is
      // not an object is passed through whole if `*` is the only field.
      if (f.all) {
        if (const auto* o = doc.as_object()) {
          for (const auto& [k, v] : *o) (*result.as_object())[k] = v;
        } else if (s.fields.size() == 1) {
          result = doc;
        }
        continue;
      }
      auto v = eval_field(f);
      if (!v) return std::unexpected(v.error());
      if (!result.as_object()) continue;
      auto path = output_path(f);
      if (v->is_none() && !f.alias && path.size() > 1) {
        // A selected nested field that is absent still gives its parent objects (`o.l` → `o: {}`).
        Object* at = result.as_object();
        // Stops one short of the last step, so the absent field itself is not created: `o.p.l`
        // gives `o: { p: {} }`. `try_emplace` keeps a parent that an earlier field already filled,
        // and the walk ends at a parent that is not an object.
        for (std::size_t i = 0; at != nullptr && i + 1 < path.size(); ++i) {
          auto it = at->try_emplace(path[i].name, Object{}).first;
          at = it->second.as_object();
        }
        continue;
      }
      if (auto r = set_path(result, path, std::move(*v)); !r) return std::unexpected(r.error());
    }
    // OMIT runs after all fields are in place, so it also removes from what `*` copied in. Its
    // paths therefore name output fields, aliases included.
    for (const auto& o : s.omit) {
      if (result.as_object()) (void)set_path(result, o.parts, Value());
    }
    return result;
  };

  // With GROUP ALL the key is an empty array for each row, so all rows fall into one group. No
  // rows means no group, and the output is empty.
  if (grouped) {
    std::vector<std::pair<Array, std::vector<Value>>> groups;
    for (auto& row : rows) {
      Array key;
      for (const auto& g : s.group) {
        // A group may name a projection's alias (`age > 25 AS old … GROUP BY old`).
        const ast::Field* aliased = nullptr;
        std::string gname = path_name(g.parts);
        // Aggregates are left out because their value depends on the finished group and cannot
        // help to form it. If several projections share the alias, the last one is used.
        for (const auto& f : s.fields) {
          if (f.alias && path_name(f.alias->parts) == gname && f.expr && !aggregate_call(*f.expr)) aliased = &f;
        }
        if (aliased == nullptr) {
          key.push_back(get_path(row, g.parts));
          continue;
        }
        Scope gs(&env.scope);
        Env ge = env.nested(gs, &row);
        auto v = evaluate(*aliased->expr, ge);
        if (!v) return std::unexpected(v.error());
        key.push_back(std::move(*v));
      }
      // A linear search by equality, so the cost grows with rows times groups. The iterator is
      // taken again after `emplace_back`, which may move the vector's storage.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& gr) { return gr.first == key; });
      if (it == groups.end()) {
        groups.emplace_back(std::move(key), std::vector<Value>{});
        it = groups.end() - 1;
      }
      it->second.push_back(std::move(row));
    }
    // Groups come out in key order, not in order of first appearance. `members.front()` below
    // relies on each group having been created together with its first row.
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
      return compare(Value(a.first), Value(b.first)) < 0;
    });
    for (auto& [key, members] : groups) {
      auto p = project(members.front(), &members);
      if (!p) return std::unexpected(p.error());
      out.push_back(std::move(*p));
    }
  } else {
    out.reserve(rows.size());
    for (const auto& row : rows) {
      auto p = project(row, nullptr);
      if (!p) return std::unexpected(p.error());
      out.push_back(std::move(*p));
    }
  }

  // Ordering comes before START and LIMIT, so a random order with LIMIT 3 picks three out of all
  // rows. The generator is per thread, so concurrent statements share no state through it.
  if (!s.order.empty() && !ordered_by_index) {
    if (s.order.size() == 1 && s.order[0].random) {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      std::shuffle(out.begin(), out.end(), rng);
    } else {
      // Order on the output rows; for SELECT VALUE on the source rows' fields.
      std::vector<std::size_t> idx(out.size());
      for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
      auto key_of = [&](std::size_t i, const ast::OrderItem& o) {
        // A `SELECT VALUE name … ORDER BY age` row no longer carries `age`, so the key comes from
        // the source document. Grouped output does not line up with `rows` and uses its own row.
        // If the path finds nothing, the selected value itself is the key.
        const Value& base = s.value && i < rows.size() && !grouped ? rows[i] : out[i];
        Value v = get_path(base, o.path.parts);
        if (v.is_none() && s.value) v = out[i];
        return v;
      };
      std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
        for (const auto& o : s.order) {
          Value x = key_of(a, o), y = key_of(b, o);
          const auto* sx = x.as_string();
          const auto* sy = y.as_string();
          // The text options apply only if both keys are strings; mixed kinds use the general
          // value order. Rows equal on every item keep their earlier order, also under DESC, since
          // the sort is stable.
          auto c = (o.collate || o.numeric) && sx && sy ? compare_text(*sx, *sy, o.collate, o.numeric) : compare(x, y);
          if (c != 0) return o.desc ? c > 0 : c < 0;
        }
        return false;
      });
      std::vector<Value> sorted;
      sorted.reserve(out.size());
      for (auto i : idx) sorted.push_back(std::move(out[i]));
      out = std::move(sorted);
    }
  }
  // START is cut before LIMIT, so LIMIT counts the rows after the skipped ones. The `min` covers a
  // START past the end: three rows with START 5 drop three and leave none.
  if (*start > 0) {
    auto n = std::min<std::size_t>(static_cast<std::size_t>(*start), out.size());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Still needed after an early stop, since SPLIT can turn the gathered documents into more rows
  // than were asked for.
  if (*limit >= 0 && out.size() > static_cast<std::size_t>(*limit)) out.resize(static_cast<std::size_t>(*limit));

  // Done last so that only rows that are returned cost a read. The consequence is that ORDER BY
  // and grouping see the record id and not the fetched record.
  for (const auto& f : s.fetch) {
    for (auto& row : out) {
      Value v = get_path(row, f.parts);
      if (const auto* id = v.as_record()) {
        auto r = read_record(*id);
        if (!r) return std::unexpected(r.error());
        (void)set_path(row, f.parts, std::move(*r));
      } else if (auto* a = v.as_array()) {
        // Elements that are record ids are replaced one by one and others stay as they are. An id
        // whose record is absent turns into None, so the array keeps its length.
        for (auto& e : *a) {
          if (const auto* id = e.as_record()) {
            auto r = read_record(*id);
            if (!r) return std::unexpected(r.error());
            e = std::move(*r);
          }
        }
        (void)set_path(row, f.parts, std::move(v));
      }
    }
  }
  // Counts rows after START and LIMIT, so LIMIT 1 makes a wider match acceptable. No row gives
  // None and not an error.
  if (s.only) {
    if (out.empty()) return Value();
    if (out.size() > 1) return std::unexpected(fail("Expected a single result output when using the ONLY keyword"));
    return std::move(out.front());
  }
  return Value(std::move(out));
}

}  // namespace docdb::engine
