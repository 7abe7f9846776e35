// Expression evaluation, paths and the control-flow statements.
#include "docdb/eval.h"

#include <fmt/format.h>

#include "docdb/functions.h"

namespace docdb {
namespace {

using namespace ast;

using Result = std::expected<Value, LangError>;

LangError too_deep() {
  return LangError(LangErrorCode::TooDeep, "The query is nested too deeply to evaluate");
}

// Depth accounting for one nested call.
struct Depth {
  // A reference, because the count belongs to the caller's Env: sibling calls each add one and
  // take it back, so only nesting adds up.
  Env& env;
  explicit Depth(Env& e) : env(e) { ++env.depth; }
  ~Depth() { --env.depth; }
  // Checked after the constructor has counted this call, so a call at exactly `max_depth` still
  // runs and the next one down is refused. The destructor gives the level back on the refused path
  // too.
  bool exceeded() const { return env.depth > env.max_depth; }
};

// Out of line: inlined into evaluation, GCC 12 takes the moved key for uninitialized.
[[gnu::noinline]] Value record_value(const std::string& table, RecordKey key) {
  return Value(RecordId{table, std::move(key)});
}

// Evaluates a key expression into `out`, converting to one of the kinds a record key can hold. The
// returned Value is only a success marker; callers look at the error and then use `out`.
Result eval_key(const Expr& key, Env& env, RecordKey& out) {
  auto v = evaluate(key, env);
  if (!v) return v;
  switch (v->kind()) {
    case Kind::Int:
      out = *v->as_int();
      break;
    case Kind::String:
      out = *v->as_string();
      break;
    case Kind::Uuid:
      out = *v->as_uuid();
      break;
    case Kind::Array:
      out = *v->as_array();
      break;
    case Kind::Object:
      out = *v->as_object();
      break;
    case Kind::Float: {
      double d = *v->as_float();
      // Whole floats become integer keys, so 3.0 names the same record as 3, while 3.5 falls
      // through to the error. The bound stays below 2^63 (about 9.22e18), which keeps the cast in
      // range. NaN fails the first test and infinity the second.
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
        out = static_cast<std::int64_t>(d);
        break;
      }
      [[fallthrough]];
    }
    default:
      return std::unexpected(
          LangError(LangErrorCode::InvalidOperation, fmt::format("A record key cannot be {}", v->render())));
  }
  return Value();
}

// The record a value stands for, fetched when it is a record id.
Result deref(const Value& v, Env& env) {
  if (auto rid = v.as_record()) return env.ctx.fetch(*rid);
  return v;
}

Result get_parts(Value cur, std::span<const Part> parts, Env& env);

// Follows one graph part from a single value and returns the record ids reached, not their
// documents. The start is a record id, or an object whose `id` is one; anything else gives an
// empty array rather than an error, so paths over mixed lists go on.
Result graph_step(const Value& from, const Part& part, Env& env) {
  const RecordId* rid = from.as_record();
  if (!rid) {
    if (auto o = from.as_object()) {
      auto it = o->find("id");
      if (it != o->end()) rid = it->second.as_record();
    }
  }
  if (!rid) return Value(Array{});
  auto ids = env.ctx.graph(*rid, part.dir, part.tables);
  if (!ids) return std::unexpected(ids.error());
  // Only a condition makes the loop below fetch the targets, so without one there is nothing to
  // prefetch. A single target gains nothing from a batch.
  if (part.expr && ids->size() > 1 && env.ctx.prefetches()) {
    std::vector<Value> targets(ids->begin(), ids->end());
    env.ctx.prefetch_records(targets);
  }
  Array out;
  out.reserve(ids->size());
  for (auto& id : *ids) {
    if (part.expr) {
      auto doc = env.ctx.fetch(id);
      if (!doc) return doc;
      Scope scope(&env.scope);
      // The condition sees the target record as its document, in a scope of its own whose parent
      // is the caller's, so outer variables stay readable.
      Env inner = env.nested(scope, &*doc);
      auto keep = evaluate(*part.expr, inner);
      if (!keep) return keep;
      if (!keep->truthy()) continue;
    }
    out.push_back(Value(std::move(id)));
  }
  return Value(std::move(out));
}

// Calls a method as a built-in function with the receiver as first argument. Arguments are
// evaluated left to right, and the first failure ends the call before the function runs.
Result method_call(const Value& cur, const Part& part, Env& env) {
  std::vector<Value> args;
  args.push_back(cur);
  for (const auto& a : part.args) {
    auto v = evaluate(*a, env);
    if (!v) return v;
    args.push_back(std::move(*v));
  }
  std::string name;
  // A name that already holds `::` is taken whole. Otherwise the receiver's kind picks the
  // namespace: both number kinds share `math`, so `round` on a Float calls `math::round`, and
  // datetimes use `time`.
  if (part.name.find("::") != std::string::npos) {
    name = part.name;
  } else {
    std::string_view prefix = kind_name(cur.kind());
    if (cur.kind() == Kind::Int || cur.kind() == Kind::Float) prefix = "math";
    if (cur.kind() == Kind::Datetime) prefix = "time";
    name = fmt::format("{}::{}", prefix, part.name);
  }
  return call_builtin(name, args, env);
}

// Builds a new object from several paths read off the same value. Each result is stored under the
// last field name of its path, so `a.b` lands under `b`; a path ending in another kind of part
// lands under `*`. When two paths end alike the later one wins, and None results leave no key.
Result destructure(const Value& obj, const Part& part, Env& env) {
  Object out;
  for (const auto& path : part.fields) {
    auto v = get_parts(obj, path, env);
    if (!v) return v;
    if (path.empty()) continue;
    const Part& last = path.back();
    std::string key = last.kind == Part::Kind::Field ? last.name : std::string("*");
    if (!v->is_none()) out.insert_or_assign(std::move(key), std::move(*v));
  }
  return Value(std::move(out));
}

// Applies a WHERE part. An array keeps the elements that pass; any other value is returned whole
// when it passes and becomes None when it does not.
Result filter(const Value& cur, const Expr& cond, Env& env) {
  auto test = [&](const Value& e) -> std::expected<bool, LangError> {
    // The condition is tested against the fetched record, but the caller keeps the element itself,
    // so a filtered list of record ids is still a list of ids.
    auto doc = deref(e, env);
    if (!doc) return std::unexpected(doc.error());
    Scope scope(&env.scope);
    Env inner = env.nested(scope, &*doc);
    auto r = evaluate(cond, inner);
    if (!r) return std::unexpected(r.error());
    return r->truthy();
  };
  if (auto arr = cur.as_array()) {
    if (arr->size() > 1 && env.ctx.prefetches()) env.ctx.prefetch_records(*arr);
    Array out;
    for (const auto& e : *arr) {
      auto keep = test(e);
      if (!keep) return std::unexpected(keep.error());
      if (*keep) out.push_back(e);
    }
    return Value(std::move(out));
  }
  auto keep = test(cur);
  if (!keep) return std::unexpected(keep.error());
  return *keep ? cur : Value();
}

// Walks a path over a value it owns. Each pass either applies the first part and drops it from
// `parts`, or replaces `cur` (a record by its document or its key) and retries the same part.
// Mapping over an array recurses per element, so every level counts against the depth limit.
Result get_parts(Value cur, std::span<const Part> parts, Env& env) {
  Depth depth(env);
  if (depth.exceeded()) return std::unexpected(too_deep());
  while (!parts.empty()) {
    const Part& part = parts.front();
    auto rest = parts.subspan(1);
    // Methods come before the array case because they take the whole value: on a list the method
    // receives the list, not each element in turn.
    if (part.kind == Part::Kind::Method) {
      auto r = method_call(cur, part, env);
      if (!r) return r;
      cur = std::move(*r);
      parts = rest;
      continue;
    }
    if (auto arr = cur.as_array()) {
      switch (part.kind) {
        case Part::Kind::Field:
        case Part::Kind::Destructure: {
          // Maps over the elements; the rest of the path applies to each.
          if (arr->size() > 1 && env.ctx.prefetches() && !(part.kind == Part::Kind::Field && part.name == "id"))
            env.ctx.prefetch_records(*arr);
          Array out;
          out.reserve(arr->size());
          for (const auto& e : *arr) {
            // Passes `parts`, not `rest`: the element still has to take the current step. Nested
            // arrays are thereby mapped at every level, so `x` on [[{x:1}],[{x:2}]] gives
            // [[1],[2]].
            auto r = get_parts(e, parts, env);
            if (!r) return r;
            out.push_back(std::move(*r));
          }
          return Value(std::move(out));
        }
        case Part::Kind::All: {
          Array out;
          out.reserve(arr->size());
          for (const auto& e : *arr) {
            // The All part is used up by the array itself, so elements get only `rest`. With
            // nothing left, each element comes back as it is.
            auto r = get_parts(e, rest, env);
            if (!r) return r;
            out.push_back(std::move(*r));
          }
          return Value(std::move(out));
        }
        case Part::Kind::Graph: {
          // Steps from every element; the results are joined into one list.
          if (arr->size() > 1 && env.ctx.prefetches()) env.ctx.prefetch_graph(*arr, part.dir, part.tables);
          Array out;
          for (const auto& e : *arr) {
            auto r = graph_step(e, part, env);
            if (!r) return r;
            if (auto a = r->as_array()) {
              // graph_step returns an array whenever it succeeds, so its ids can be moved over one
              // by one. Duplicates stay: a target reached from two elements is listed twice.
              for (auto& x : *r->as_array()) out.push_back(std::move(x));
              (void)a;
            }
          }
          cur = Value(std::move(out));
          parts = rest;
          continue;
        }
        case Part::Kind::Index: {
          auto idx = evaluate(*part.expr, env);
          if (!idx) return idx;
          if (auto i = idx->as_int()) {
            std::int64_t n = static_cast<std::int64_t>(arr->size());
            // Negative indexes count from the end: with three elements, -1 becomes 2, and -4
            // becomes -1, which the check below turns into None.
            std::int64_t k = *i < 0 ? n + *i : *i;
            if (k < 0 || k >= n) return Value();
            // `arr` points into `cur`, so the element is copied out first; assigning it to `cur`
            // directly would destroy the array it is being read from. The same two-step copy
            // recurs below wherever a part of `cur` replaces `cur`.
            Value e = (*arr)[static_cast<std::size_t>(k)];
            cur = std::move(e);
          } else if (auto f = idx->as_float()) {
            // Range-check before converting: a huge or NaN index must not reach the cast.
            if (!(*f >= 0 && *f < static_cast<double>(arr->size()))) return Value();
            // The fraction is cut off, so an index of 1.7 reads element 1.
            std::int64_t k = static_cast<std::int64_t>(*f);
            Value e = (*arr)[static_cast<std::size_t>(k)];
            cur = std::move(e);
          } else {
            return Value();
          }
          parts = rest;
          continue;
        }
        case Part::Kind::Last: {
          if (arr->empty()) return Value();
          Value e = arr->back();
          cur = std::move(e);
          parts = rest;
          continue;
        }
        case Part::Kind::Where: {
          auto r = filter(cur, *part.expr, env);
          if (!r) return r;
          cur = std::move(*r);
          parts = rest;
          continue;
        }
        case Part::Kind::Method:
          break;
      }
    }
    // A record id is handled without a read where the id alone is enough (graph steps, `id`, an
    // indexed key). Everything else fetches the document and retries the part on it.
    if (cur.as_record()) {
      if (part.kind == Part::Kind::Graph) {
        auto r = graph_step(cur, part, env);
        // The ids reached are now in `cur` as an array, so a following field step takes the array
        // branch and maps over them.
        if (!r) return r;
        cur = std::move(*r);
        parts = rest;
        continue;
      }
      if (part.kind == Part::Kind::Field && part.name == "id") {
        // A record's id is the record id itself: no need to read it.
        parts = rest;
        continue;
      }
      if (part.kind == Part::Kind::Index || part.kind == Part::Kind::Last || part.kind == Part::Kind::All) {
        // `id[0]` indexes an array (or object) key without reading the record.
        const RecordKey& key = cur.as_record()->key;
        if (auto arr = std::get_if<Array>(&key)) {
          Value k(*arr);
          cur = std::move(k);
          // The part is not consumed: the key has taken the place of `cur`, and the next pass
          // indexes it. With the key ['a', 5], `[1]` gives 5.
          continue;
        }
        // Object keys are used for Index alone; Last and All on such a record go on to the fetch
        // below.
        if (auto obj = std::get_if<Object>(&key); obj && part.kind == Part::Kind::Index) {
          Value k(*obj);
          cur = std::move(k);
          continue;
        }
      }
      auto doc = env.ctx.fetch(*cur.as_record());
      if (!doc) return doc;
      // A record that does not exist reads as None and ends the path, so a dangling link is not an
      // error.
      if (doc->is_none()) return Value();
      cur = std::move(*doc);
      continue;  // the same part, now on the record
    }
    switch (part.kind) {
      case Part::Kind::Field: {
        if (!cur.as_object()) return Value();
        Value next = cur.field(part.name);
        cur = std::move(next);
        break;
      }
      case Part::Kind::Index: {
        auto idx = evaluate(*part.expr, env);
        if (!idx) return idx;
        // Outside arrays an index works only as a field name: the value must be an object and the
        // index a string. Any other pairing gives None.
        if (!cur.as_object() || !idx->as_string()) return Value();
        Value next = cur.field(*idx->as_string());
        cur = std::move(next);
        break;
      }
      case Part::Kind::All: {
        if (auto o = cur.as_object()) {
          Array vals;
          for (const auto& [k, v] : *o) vals.push_back(v);
          cur = Value(std::move(vals));
          break;
        }
        return Value();
      }
      case Part::Kind::Where: {
        auto r = filter(cur, *part.expr, env);
        if (!r) return r;
        cur = std::move(*r);
        break;
      }
      // Records and arrays were dealt with above, so this is a step from a document, which
      // graph_step resolves through its `id`.
      case Part::Kind::Graph: {
        auto r = graph_step(cur, part, env);
        if (!r) return r;
        cur = std::move(*r);
        break;
      }
      case Part::Kind::Destructure: {
        if (!cur.as_object()) return Value();
        auto r = destructure(cur, part, env);
        if (!r) return r;
        cur = std::move(*r);
        break;
      }
      // Last needs an array, which was handled above, and Method is taken at the top of the loop,
      // so a value arriving here has no last element to give.
      case Part::Kind::Last:
      case Part::Kind::Method:
        return Value();
    }
    // None ends the path at once, so the remaining parts, methods among them, are not run on it.
    if (cur.is_none()) return cur;
    parts = rest;
  }
  return cur;
}

// The value a parameter names, without copying it; nullptr when it is not set.
const Value* param_ref(const Param& p, const Env& env) {
  // Scopes are searched first, so a variable that was set as `this` or `parent` hides the document
  // of that name.
  if (const Value* v = env.scope.get(p.name)) return v;
  if (p.name == "this") return env.doc;
  if (p.name == "parent") return env.parent ? env.parent->doc : nullptr;
  return nullptr;
}

// Evaluates a path from its start: a parameter, an expression, or the current document when no
// start is written. Leading fields are followed by pointer and get_parts takes over at the first
// step that needs more.
Result eval_idiom(const Idiom& idiom, Env& env) {
  std::span<const Part> parts = idiom.parts;
  // Walk leading field steps through objects in place, so that `$after.id` or `time.created`
  // copies only what it reads, not the whole document.
  const Value* base = nullptr;
  // Holds the start value when nothing else owns it, and doubles as the None that an unset
  // parameter or an absent document stands for. It must outlive `base`, which may point into it.
  Value owned;
  if (idiom.start) {
    if (const auto* p = std::get_if<Param>(&idiom.start->node)) {
      base = param_ref(*p, env);
      if (!base) base = &owned;  // unset: None, which paths still step through
    } else {
      auto v = evaluate(*idiom.start, env);
      if (!v) return v;
      owned = std::move(*v);
      base = &owned;
    }
  } else {
    base = env.doc ? env.doc : &owned;
  }
  // Stops at the first part that is not a plain field, or at a value that is not an object. Arrays
  // and record ids thus reach get_parts, which knows how to map over or fetch them.
  while (!parts.empty() && parts.front().kind == Part::Kind::Field && base->as_object()) {
    base = &base->field(parts.front().name);
    parts = parts.subspan(1);
    if (base->is_none()) return Value();
  }
  // Only an untouched `owned` may be moved from. In other cases `base` points into a document, a
  // variable or the inside of `owned`, and the value is copied.
  if (parts.empty()) return base == &owned ? std::move(owned) : *base;
  return get_parts(base == &owned ? std::move(owned) : *base, parts, env);
}

Result eval_body(const Expr& body, Env& env, Flow::Kind& flow);

// Runs the body of the first branch whose condition is truthy; later conditions are not evaluated.
// With no match and no ELSE the result is None, and `flow` keeps what the caller set.
Result eval_if(const IfElse& node, Env& env, Flow::Kind& flow) {
  for (const auto& [cond, body] : node.branches) {
    auto c = evaluate(*cond, env);
    if (!c) return c;
    if (c->truthy()) return eval_body(*body, env, flow);
  }
  if (node.otherwise) return eval_body(*node.otherwise, env, flow);
  return Value();
}

// A body of IF: a block (whose RETURN/BREAK/CONTINUE reaches the caller through `flow`), a
// statement, or an expression.
Result eval_body(const Expr& body, Env& env, Flow::Kind& flow) {
  if (auto block = std::get_if<Block>(&body.node)) {
    auto r = execute_block(*block, env);
    if (!r) return std::unexpected(r.error());
    // Handing the kind on instead of swallowing it lets a RETURN or BREAK inside an IF end the
    // enclosing function or loop.
    flow = r->kind;
    return std::move(r->value);
  }
  if (auto sub = std::get_if<Subquery>(&body.node)) {
    auto r = execute(*sub->stmt, env);
    if (!r) return std::unexpected(r.error());
    flow = r->kind;
    return std::move(r->value);
  }
  if (auto nested = std::get_if<IfElse>(&body.node)) return eval_if(*nested, env, flow);
  return evaluate(body, env);
}

// Evaluates the arguments left to right, stopping at the first error, then dispatches to a user
// function or a built-in.
Result eval_call(const Call& call, Env& env) {
  std::vector<Value> args;
  args.reserve(call.args.size());
  for (const auto& a : call.args) {
    auto v = evaluate(*a, env);
    if (!v) return v;
    args.push_back(std::move(*v));
  }
  // User functions are looked up without their four-character prefix, so `fn::add` is passed on as
  // `add`.
  if (call.user) return env.ctx.call_user(std::string_view(call.name).substr(4), std::move(args), env);
  return call_builtin(call.name, args, env);
}

}  // namespace

// ---- Scope ---------------------------------------------------------------------------------

const Value* Scope::get(std::string_view name) const {
  // Searches from the innermost scope outwards, so the nearest binding wins. A view, when set, is
  // returned in place of the stored value.
  for (const Scope* s = this; s != nullptr; s = s->parent_) {
    for (auto it = s->vars_.rbegin(); it != s->vars_.rend(); ++it)
      if (it->name == name) return it->view ? it->view : &it->value;
  }
  return nullptr;
}

// Only this scope is searched, so setting a name that an outer scope also has creates a new
// variable that hides the outer one and leaves it unchanged.
void Scope::set(std::string_view name, Value value) {
  for (auto& var : vars_) {
    if (var.name == name) {
      var.value = std::move(value);
      // Clearing the view matters because get() prefers it: a name first bound with set_view()
      // would otherwise go on showing the old value.
      var.view = nullptr;
      return;
    }
  }
  vars_.push_back(Var{std::string(name), std::move(value), nullptr});
}

// Binds a name to a value owned elsewhere, without a copy. The caller must keep that value alive
// and in place for as long as the name can be read.
void Scope::set_view(std::string_view name, const Value* value) {
  for (auto& var : vars_) {
    if (var.name == name) {
      var.value = Value();
      var.view = value;
      return;
    }
  }
  vars_.push_back(Var{std::string(name), Value(), value});
}

// ---- evaluate ------------------------------------------------------------------------------

std::expected<Value, LangError> evaluate(const Expr& expr, Env& env) {
  // Each nested expression passes through here, so this one check bounds the recursion of the
  // whole evaluator and turns runaway depth into an error before the stack runs out.
  Depth depth(env);
  if (depth.exceeded()) return std::unexpected(too_deep());
  return std::visit(
      [&](const auto& node) -> Result {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Literal>) {
          return node.value;
        } else if constexpr (std::is_same_v<T, Param>) {
          const Value* v = param_ref(node, env);
          return v ? *v : Value();
        } else if constexpr (std::is_same_v<T, Table>) {
          // A bare table name used as an expression is simply its name as a value; no rows are
          // read.
          return Value(node.name);
        } else if constexpr (std::is_same_v<T, RecordIdExpr>) {
          if (node.range)
            return std::unexpected(
                LangError(LangErrorCode::InvalidOperation, "A record range can only be selected from"));
          RecordKey key;
          auto k = eval_key(*node.key, env, key);
          if (!k) return k;
          return record_value(node.table, std::move(key));
        } else if constexpr (std::is_same_v<T, ArrayExpr>) {
          Array out;
          out.reserve(node.items.size());
          for (const auto& item : node.items) {
            auto v = evaluate(*item, env);
            if (!v) return v;
            out.push_back(std::move(*v));
          }
          return Value(std::move(out));
        } else if constexpr (std::is_same_v<T, ObjectExpr>) {
          Object out;
          for (const auto& [k, e] : node.entries) {
            auto v = evaluate(*e, env);
            if (!v) return v;
            // None entries are dropped, so `{a: NONE}` evaluates to an empty object. Arrays, by
            // contrast, keep None items, since dropping one would shift the positions after it.
            if (!v->is_none()) out.insert_or_assign(k, std::move(*v));
          }
          return Value(std::move(out));
        } else if constexpr (std::is_same_v<T, Idiom>) {
          return eval_idiom(node, env);
        } else if constexpr (std::is_same_v<T, Unary>) {
          auto v = evaluate(*node.operand, env);
          if (!v) return v;
          return apply_unary(node.op, *v);
        } else if constexpr (std::is_same_v<T, Binary>) {
          auto a = evaluate(*node.lhs, env);
          if (!a) return a;
          // Short-circuits: the right side is not evaluated when the left decides.
          switch (node.op) {
            case BinOp::Or:
            case BinOp::Truthy:
              // The logical operators return an operand, not a boolean. Or and Truthy give the
              // left value when it is truthy, And gives it when it is not, and NullCoalesce keeps
              // any left value that is not nullish, even a falsy one.
              if (a->truthy()) return a;
              return evaluate(*node.rhs, env);
            case BinOp::And:
              if (!a->truthy()) return a;
              return evaluate(*node.rhs, env);
            case BinOp::NullCoalesce:
              if (!a->is_nullish()) return a;
              return evaluate(*node.rhs, env);
            default:
              break;
          }
          auto b = evaluate(*node.rhs, env);
          if (!b) return b;
          return apply_binary(node.op, *a, *b);
        } else if constexpr (std::is_same_v<T, Cast>) {
          auto v = evaluate(*node.operand, env);
          if (!v) return v;
          return cast(node.type, std::move(*v));
        } else if constexpr (std::is_same_v<T, Call>) {
          return eval_call(node, env);
        } else if constexpr (std::is_same_v<T, Subquery>) {
          auto r = execute(*node.stmt, env);
          if (!r) return std::unexpected(r.error());
          // Only the value is taken: a RETURN inside the subquery ends that subquery and does not
          // travel into the surrounding statement.
          return std::move(r->value);
        } else if constexpr (std::is_same_v<T, Block>) {
          auto r = execute_block(node, env);
          if (!r) return std::unexpected(r.error());
          return std::move(r->value);
        } else if constexpr (std::is_same_v<T, IfElse>) {
          // An IF in expression position has nowhere to pass a RETURN or BREAK, so the kind is
          // received and dropped and only the value counts. The statement form in execute() passes
          // it on.
          Flow::Kind flow = Flow::Kind::Normal;
          return eval_if(node, env, flow);
        } else {
          return Value();
        }
      },
      expr.node);
}

// ---- statements ----------------------------------------------------------------------------

namespace {

// One pass of a FOR's body, `bind` setting the loop's variable in the pass's own scope: what the
// loop ends with (a break, a return or a failure), nothing to go on.
template <class Bind>
std::optional<std::expected<Flow, LangError>> for_pass(const ForStmt& f, Env& env, Bind&& bind) {
  // A fresh scope for each pass keeps a LET in the body from leaking into the next pass or out of
  // the loop.
  Scope scope(&env.scope);
  bind(scope);
  Env inner{env.ctx, scope, env.doc, env.parent, env.depth, env.max_depth};
  auto r = execute_block(f.body, inner);
  if (!r || r->kind == Flow::Kind::Return) return r;
  // A break is consumed here: the loop ends with a normal, empty Flow, so an enclosing loop goes
  // on. Continue needs no case of its own, since it has already ended the block and falls to the
  // nullopt below.
  if (r->kind == Flow::Kind::Break) return Flow{};
  return std::nullopt;
}

}  // namespace

// Runs one statement and reports how it ended. The Flow's kind tells the enclosing block whether
// to go on, and its value is the statement's result; failures travel separately as errors.
std::expected<Flow, LangError> execute(const Statement& stmt, Env& env) {
  Depth depth(env);
  if (depth.exceeded()) return std::unexpected(too_deep());
  auto value_flow = [](Result r) -> std::expected<Flow, LangError> {
    if (!r) return std::unexpected(r.error());
    return Flow{Flow::Kind::Normal, std::move(*r)};
  };
  if (auto let = std::get_if<LetStmt>(&stmt.node)) {
    auto v = evaluate(*let->value, env);
    if (!v) return std::unexpected(v.error());
    if (let->type) {
      auto c = coerce(*let->type, std::move(*v));
      if (!c) return std::unexpected(c.error());
      v = std::move(*c);
    }
    // The variable goes into the scope of the current block, where later statements see it. The
    // value was evaluated before that, so `LET $x = $x + 1` reads the old one.
    env.scope.set(let->name, std::move(*v));
    return Flow{};
  }
  if (auto ret = std::get_if<ReturnStmt>(&stmt.node)) {
    Value v;
    if (ret->value) {
      auto r = evaluate(*ret->value, env);
      if (!r) return std::unexpected(r.error());
      v = std::move(*r);
    }
    return Flow{Flow::Kind::Return, std::move(v)};
  }
  if (std::holds_alternative<BreakStmt>(stmt.node)) return Flow{Flow::Kind::Break, Value()};
  if (std::holds_alternative<ContinueStmt>(stmt.node)) return Flow{Flow::Kind::Continue, Value()};
  if (auto th = std::get_if<ThrowStmt>(&stmt.node)) {
    auto v = evaluate(*th->value, env);
    if (!v) return std::unexpected(v.error());
    // THROW shares the error path of real failures, so it unwinds blocks, loops and functions
    // alike; the code Thrown is what tells it apart.
    return std::unexpected(LangError(LangErrorCode::Thrown, "An error occurred: " + v->to_raw_string()));
  }
  if (auto f = std::get_if<ForStmt>(&stmt.node)) {
    // A bound array is walked where it lies: the scope that holds it outlives the loop, and the
    // loop's body sets its own variables in scopes of its own, so its items stay as they are.
    if (const auto* p = std::get_if<Param>(&f->iterable->node)) {
      // Looks in the scopes only, so `$this` and `$parent` normally miss here and take the copying
      // path below.
      if (const Value* bound = env.scope.get(p->name); bound && bound->as_array()) {
        for (const Value& item : *bound->as_array())
          if (auto end = for_pass(*f, env, [&](Scope& scope) { scope.set_view(f->param, &item); })) return *end;
        return Flow{};
      }
    }
    auto it = evaluate(*f->iterable, env);
    if (!it) return std::unexpected(it.error());
    Array items;
    // Anything that is not an array is looped over as a single item, so `FOR $x IN 5` makes one
    // pass. None and null make no pass at all.
    if (it->as_array())
      items = std::move(*it->as_array());
    else if (!it->is_nullish())
      items.push_back(std::move(*it));
    for (auto& item : items)
      if (auto end = for_pass(*f, env, [&](Scope& scope) { scope.set(f->param, std::move(item)); })) return *end;
    return Flow{};
  }
  if (auto es = std::get_if<ExprStmt>(&stmt.node)) {
    const Expr& e = *es->expr;
    if (auto node = std::get_if<IfElse>(&e.node)) {
      Flow::Kind flow = Flow::Kind::Normal;
      // Calls eval_if directly rather than evaluate(), which would drop the kind and let
      // statements after a `RETURN` inside the IF still run.
      auto r = eval_if(*node, env, flow);
      if (!r) return std::unexpected(r.error());
      return Flow{flow, std::move(*r)};
    }
    if (auto block = std::get_if<Block>(&e.node)) return execute_block(*block, env);
    return value_flow(evaluate(e, env));
  }
  // Data and schema statements belong to the engine.
  return value_flow(env.ctx.run(stmt, env));
}

// Runs statements in order in a scope of their own. The result is that of the last statement; an
// error or any kind other than Normal stops the block and is handed up unchanged.
std::expected<Flow, LangError> execute_block(const Block& block, Env& env) {
  Scope scope(&env.scope);
  // The new Env starts from a copy of the depth, so nested work counts on from the caller's level
  // without touching the caller's own count.
  Env inner{env.ctx, scope, env.doc, env.parent, env.depth, env.max_depth};
  Flow last;
  for (const auto& stmt : block.stmts) {
    auto r = execute(*stmt, inner);
    if (!r) return r;
    if (r->kind != Flow::Kind::Normal) return r;
    last = std::move(*r);
  }
  return last;
}

// Calls a user-defined function: checks and coerces the arguments, runs the body, then coerces the
// result if a return type is declared. RETURN stops here, because only the value of the body's
// Flow is used.
std::expected<Value, LangError> call_function(const DefineFunctionStmt& fn, std::vector<Value> args, Env& env) {
  if (args.size() > fn.params.size()) {
    return std::unexpected(
        LangError(LangErrorCode::InvalidArgument,
                  fmt::format("Incorrect arguments for function fn::{}(). The function expects {} arguments.", fn.name,
                              fn.params.size())));
  }
  Scope scope(&env.scope);
  for (std::size_t i = 0; i < fn.params.size(); ++i) {
    // A missing argument becomes None and goes through the same coercion, so the parameter's type
    // decides whether it may be left out.
    Value v = i < args.size() ? std::move(args[i]) : Value();
    auto c = coerce(fn.params[i].type, std::move(v));
    if (!c) {
      return std::unexpected(
          LangError(LangErrorCode::InvalidArgument,
                    fmt::format("Incorrect arguments for function fn::{}(). Failed to coerce argument `${}`: {}",
                                fn.name, fn.params[i].name, c.error().display())));
    }
    scope.set(fn.params[i].name, std::move(*c));
  }
  Env inner{env.ctx, scope, env.doc, env.parent, env.depth + 1, env.max_depth};
  // Checked before the body starts, so a function that calls itself without end gets the too-deep
  // error instead of exhausting the stack.
  if (inner.depth > inner.max_depth) return std::unexpected(too_deep());
  auto r = execute_block(fn.body, inner);
  if (!r) return std::unexpected(r.error());
  Value out = std::move(r->value);
  if (fn.returns) {
    auto c = coerce(*fn.returns, std::move(out));
    if (!c) return std::unexpected(c.error());
    out = std::move(*c);
  }
  return out;
}

static std::expected<void, LangError> apply_data_unchecked(const Data& data, Value& doc, Env& env);

// ---- plain paths ---------------------------------------------------------------------------

Value get_path(const Value& doc, std::span<const Part> parts) {
  if (parts.empty()) return doc;
  const Part& part = parts.front();
  auto rest = parts.subspan(1);
  switch (part.kind) {
    case Part::Kind::Field:
      if (auto arr = doc.as_array()) {
        Array out;
        // Passes `parts` so that the same field is read from each element: `tags.name` over two
        // tags gives an array of two names, with None where a tag lacks it.
        for (const auto& e : *arr) out.push_back(get_path(e, parts));
        return Value(std::move(out));
      }
      return get_path(doc.field(part.name), rest);
    case Part::Kind::All:
      if (auto arr = doc.as_array()) {
        Array out;
        for (const auto& e : *arr) out.push_back(get_path(e, rest));
        return Value(std::move(out));
      }
      if (auto o = doc.as_object()) {
        Array out;
        for (const auto& [k, v] : *o) out.push_back(get_path(v, rest));
        return Value(std::move(out));
      }
      return Value();
    case Part::Kind::Index: {
      auto* lit = part.expr ? std::get_if<Literal>(&part.expr->node) : nullptr;
      if (!lit) return Value();
      if (auto i = lit->value.as_int(); i && doc.as_array()) {
        const auto& arr = *doc.as_array();
        // Negative literals are not counted from the end here; like an index past the end, they
        // read as None.
        if (*i < 0 || static_cast<std::size_t>(*i) >= arr.size()) return Value();
        return get_path(arr[static_cast<std::size_t>(*i)], rest);
      }
      if (auto s = lit->value.as_string()) return get_path(doc.field(*s), rest);
      return Value();
    }
    default:
      return Value();
  }
}

// Writes a value at a path inside `doc`, creating missing objects on the way. A None value removes
// the field that the path ends in, which is how UNSET is carried out.
std::expected<void, LangError> set_path(Value& doc, std::span<const Part> parts, Value value) {
  if (parts.empty()) {
    doc = std::move(value);
    return {};
  }
  const Part& part = parts.front();
  auto rest = parts.subspan(1);
  switch (part.kind) {
    case Part::Kind::Field: {
      // A missing or null step turns into an object, so setting `a.b` on a document without `a`
      // gives {a: {b: ...}}.
      if (doc.is_nullish()) doc = Value(Object{});
      if (auto arr = doc.as_array()) {
        for (auto& e : *arr) {
          // The field is set in each element, so `value` is copied rather than moved; a move would
          // leave later elements with an emptied one. An error stops midway, with earlier elements
          // already changed.
          auto r = set_path(e, parts, value);
          if (!r) return r;
        }
        return {};
      }
      auto* obj = doc.as_object();
      if (!obj)
        return std::unexpected(LangError(LangErrorCode::InvalidOperation,
                                         fmt::format("Cannot set field `{}` on {}", part.name, doc.render())));
      if (rest.empty()) {
        if (value.is_none())
          obj->erase(part.name);
        else
          obj->insert_or_assign(part.name, std::move(value));
        return {};
      }
      auto it = obj->find(part.name);
      if (it == obj->end()) {
        // Removing something below a field that does not exist is already done, so no empty parent
        // object is created for it.
        if (value.is_none()) return {};
        it = obj->emplace(part.name, Value(Object{})).first;
      }
      return set_path(it->second, rest, std::move(value));
    }
    case Part::Kind::All: {
      if (auto arr = doc.as_array()) {
        for (auto& e : *arr) {
          auto r = set_path(e, rest, value);
          if (!r) return r;
        }
        return {};
      }
      if (auto obj = doc.as_object()) {
        for (auto& [k, v] : *obj) {
          auto r = set_path(v, rest, value);
          if (!r) return r;
        }
        return {};
      }
      // A value with no elements has nothing to set, which counts as success.
      return {};
    }
    case Part::Kind::Index: {
      auto* lit = part.expr ? std::get_if<Literal>(&part.expr->node) : nullptr;
      if (lit) {
        if (auto i = lit->value.as_int(); i && doc.as_array()) {
          auto& arr = *doc.as_array();
          // An index outside the array is ignored without an error, and the array is not grown to
          // reach it.
          if (*i < 0 || static_cast<std::size_t>(*i) >= arr.size()) return {};
          return set_path(arr[static_cast<std::size_t>(*i)], rest, std::move(value));
        }
      }
      return std::unexpected(LangError(LangErrorCode::InvalidOperation, "Cannot set a value through this index"));
    }
    default:
      return std::unexpected(LangError(LangErrorCode::InvalidOperation, "Cannot set a value through this path"));
  }
}

namespace {

// A MERGE patch written as an object literal keeps its NONE values (at any depth), since there
// they mean "remove this key"; everywhere else an object literal drops them.
std::expected<Value, LangError> evaluate_patch(const Expr& e, Env& env) {
  // Only a literal at this level gets the special treatment. A parameter or other expression is
  // evaluated as usual, so an object literal nested inside, say, a function call still loses its
  // None entries.
  const auto* obj = std::get_if<ObjectExpr>(&e.node);
  if (obj == nullptr) return evaluate(e, env);
  Object out;
  for (const auto& [k, sub] : obj->entries) {
    // Recurses so that nested literals keep their None too: `{a: {b: NONE}}` must still carry `b`
    // when merge_object receives it.
    auto v = evaluate_patch(*sub, env);
    if (!v) return v;
    out.insert_or_assign(k, std::move(*v));
  }
  return Value(std::move(out));
}

}  // namespace

// Applies a statement's data clause to `doc` in place, then checks the nesting of the result. On
// an error `doc` is not rolled back: it may hold the earlier assignments, or the whole change when
// only the depth check failed.
std::expected<void, LangError> apply_data(const Data& data, Value& doc, Env& env) {
  auto r = apply_data_unchecked(data, doc, env);
  // Checked on the finished document, since a small change can deepen it by any amount, for
  // instance by setting a field to a copy of the document itself.
  if (r && nesting_exceeds(doc, kMaxValueDepth)) {
    return std::unexpected(LangError(LangErrorCode::InvalidOperation,
                                     fmt::format("The document nests deeper than {} levels", kMaxValueDepth)));
  }
  return r;
}

static std::expected<void, LangError> apply_data_unchecked(const Data& data, Value& doc, Env& env) {
  // The code below relies on `doc` being an object, and the CONTENT and MERGE branch dereferences
  // it without a test. A None document, as for a new record, starts out empty.
  if (!doc.as_object()) doc = Value(Object{});
  switch (data.kind) {
    case Data::Kind::None:
      return {};
    case Data::Kind::Set: {
      for (const auto& a : data.set) {
        // Values see the document as it is so far (`SET a = 1, b = a + 1`).
        Value snapshot = doc;
        // Evaluation reads the snapshot as its document, while `doc` remains the one being
        // written.
        Env inner{env.ctx, env.scope, &snapshot, env.parent, env.depth, env.max_depth};
        auto v = evaluate(*a.value, inner);
        if (!v) return std::unexpected(v.error());
        Value next = std::move(*v);
        if (a.op != AssignOp::Set) {
          Value cur = get_path(doc, a.target.parts);
          if (a.op == AssignOp::Add) {
            // The empty branch leaves `next` as evaluated, so `SET n += 1` without an `n` stores
            // 1.
            if (cur.is_nullish()) {
              // Adding to a missing field sets it.
            } else if (auto arr = cur.as_array()) {
              Array out = *arr;
              // Adding an array joins the two, while any other value is appended: [1] += [2, 3]
              // gives [1, 2, 3], and [1] += 4 gives [1, 4].
              if (auto add = next.as_array())
                out.insert(out.end(), add->begin(), add->end());
              else
                out.push_back(std::move(next));
              next = Value(std::move(out));
            } else {
              auto r = apply_binary(BinOp::Add, cur, next);
              if (!r) return std::unexpected(r.error());
              next = std::move(*r);
            }
          } else {
            if (auto arr = cur.as_array()) {
              Array out;
              for (const auto& e : *arr) {
                // Subtracting an array drops every element it contains, so [1, 2, 1, 3] -= [1, 3]
                // leaves [2]; a single value drops all elements loosely equal to it. If the
                // containment test fails, the element is kept.
                bool drop = next.as_array() ? apply_binary(BinOp::Contains, next, e).value_or(Value(false)).truthy()
                                            : loose_equal(e, next);
                if (!drop) out.push_back(e);
              }
              next = Value(std::move(out));
            } else if (cur.is_nullish()) {
              // Subtracting from a missing field works as if it were zero: `SET n -= 2` stores -2.
              // A value that cannot be negated is an error.
              auto r = apply_unary(UnOp::Neg, next);
              if (!r) return std::unexpected(r.error());
              next = std::move(*r);
            } else {
              auto r = apply_binary(BinOp::Sub, cur, next);
              if (!r) return std::unexpected(r.error());
              next = std::move(*r);
            }
          }
        }
        auto r = set_path(doc, a.target.parts, std::move(next));
        if (!r) return r;
      }
      return {};
    }
    case Data::Kind::Unset: {
      for (const auto& path : data.unset) {
        // Setting None makes set_path erase the final field, and a path that leads nowhere is left
        // alone.
        auto r = set_path(doc, path.parts, Value());
        if (!r) return r;
      }
      return {};
    }
    case Data::Kind::Merge:
    case Data::Kind::Content:
    case Data::Kind::Replace: {
      Value snapshot = doc;
      Env inner{env.ctx, env.scope, &snapshot, env.parent, env.depth, env.max_depth};
      // MERGE needs the patch with its None entries intact, as they mark keys to remove. CONTENT
      // and REPLACE build the whole document, where an absent key says the same.
      auto v = data.kind == Data::Kind::Merge ? evaluate_patch(*data.value, inner) : evaluate(*data.value, inner);
      if (!v) return std::unexpected(v.error());
      if (!v->as_object()) {
        return std::unexpected(LangError(LangErrorCode::InvalidOperation,
                                         fmt::format("Can not use {} in a CONTENT or MERGE clause", v->render())));
      }
      Object& obj = *doc.as_object();
      if (data.kind == Data::Kind::Merge) {
        merge_object(obj, std::move(*v->as_object()));
      } else {
        // Read before the object is replaced, since the old document is the only source of this
        // id.
        Value id = doc.field("id");
        Object fresh = std::move(*v->as_object());
        // The existing id overrides one given in the new content, so replacing a document cannot
        // change which record it is. Without an existing id, the one in the content stands.
        if (!id.is_none()) fresh.insert_or_assign("id", std::move(id));
        obj = std::move(fresh);
      }
      return {};
    }
  }
  return {};
}

}  // namespace docdb
