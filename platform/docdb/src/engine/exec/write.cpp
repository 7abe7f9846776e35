// CREATE, UPDATE/UPSERT, DELETE, INSERT and RELATE.
#include <algorithm>

#include "encoding/keys.h"
#include "exec/plan.h"
#include "exec/run.h"
#include "exec/text_patch.h"

namespace docdb::engine {
namespace {

struct Target {
  std::string table;           // a whole table (when id is empty)
  std::optional<RecordId> id;  // one record
};

// Turns the expressions after the statement's keyword into a flat list in the order given.
// Duplicates are kept, so the callers have to cope with the same record coming twice.
std::expected<std::vector<Target>, LangError> targets(const std::vector<ast::ExprPtr>& what, Env& env,
                                                     std::string_view statement) {
  std::vector<Target> out;
  std::optional<LangError> error;
  // A std::function, not a plain lambda, because it calls itself for arrays and nested arrays.
  std::function<void(Value)> add = [&](Value v) {
    if (const auto* id = v.as_record()) {
      out.push_back(Target{id->table, *id});
    } else if (const auto* s = v.as_string()) {
      // A string stands for a whole table and is not parsed as a record id.
      out.push_back(Target{*s, std::nullopt});
    } else if (auto* a = v.as_array()) {
      for (auto& e : *a) add(std::move(e));
    } else if (const auto* id = v.field("id").as_record(); id && v.as_object()) {
      out.push_back(Target{id->table, *id});
    } else if (!error) {
      // The lambda returns nothing, so the first failure is kept in `error` and reported after the
      // call. Targets already collected are then thrown away.
      error = fail("Can not execute " + std::string(statement) + " statement using value: " + v.render());
    }
  };
  for (const auto& w : what) {
    if (const auto* t = std::get_if<ast::Table>(&w->node)) {
      out.push_back(Target{t->name, std::nullopt});
      continue;
    }
    auto v = evaluate(*w, env);
    if (!v) return std::unexpected(v.error());
    add(std::move(*v));
    if (error) return std::unexpected(*error);
  }
  return out;
}

std::string exists_error(const RecordId& id) { return "Database record `" + render_record_id(id) + "` already exists"; }

// A record id from an `id` field value given for `table`.
std::optional<RecordId> id_from(const Value& v, const std::string& table) {
  // A record id comes back unchanged, even if its table is not `table`. insert() puts its own
  // table in afterwards.
  if (const auto* r = v.as_record()) return *r;
  if (const auto* i = v.as_int()) return RecordId{table, *i};
  if (const auto* s = v.as_string()) return RecordId{table, *s};
  if (const auto* a = v.as_array()) return RecordId{table, *a};
  if (const auto* o = v.as_object()) return RecordId{table, *o};
  if (const auto* u = v.as_uuid()) return RecordId{table, *u};
  // A float is a key only if it is whole: 3.0 gives the integer key 3, while 3.5 gives no id.
  if (const auto* d = v.as_float(); d && *d == static_cast<double>(static_cast<std::int64_t>(*d))) {
    return RecordId{table, static_cast<std::int64_t>(*d)};
  }
  return std::nullopt;
}

// Applies SET assignments in order to `doc`. On failure the ones already applied stay in `doc`, so
// the caller has to drop it.
std::expected<void, LangError> assign(const std::vector<ast::Assignment>& set, Value& doc, Env& env) {
  for (const auto& a : set) {
    // The expression reads the document as the earlier assignments left it: SET a = 1, b = a + 1
    // gives b = 2.
    const Value before = doc;
    Env inner = env;
    inner.doc = &before;
    auto v = evaluate(*a.value, inner);
    if (!v) return std::unexpected(v.error());
    Value next = std::move(*v);
    if (a.op != ast::AssignOp::Set) {
      Value cur = get_path(doc, a.target.parts);
      if (auto* arr = cur.as_array()) {
        if (a.op == ast::AssignOp::Add) {
          // [1] += [2, 3] gives [1, 2, 3], whereas a value that is no array is appended as one
          // element.
          if (const auto* more = next.as_array()) {
            arr->insert(arr->end(), more->begin(), more->end());
          } else {
            arr->push_back(std::move(next));
          }
        } else {
          // Removes each equal element, not just the first: [1, 2, 1] -= 1 leaves [2]. With an
          // array on the right, everything it contains is removed.
          std::erase_if(*arr, [&](const Value& e) {
            if (const auto* less = next.as_array()) return std::find(less->begin(), less->end(), e) != less->end();
            return e == next;
          });
        }
        next = std::move(cur);
      } else if (cur.is_none()) {
        // A field without a value counts as zero: += 5 stores 5 unchanged, -= 5 stores -5.
        if (a.op == ast::AssignOp::Sub) {
          auto r = apply_unary(ast::UnOp::Neg, next);
          if (!r) return std::unexpected(r.error());
          next = std::move(*r);
        }
      } else {
        auto r = apply_binary(a.op == ast::AssignOp::Add ? ast::BinOp::Add : ast::BinOp::Sub, cur, next);
        if (!r) return std::unexpected(r.error());
        next = std::move(*r);
      }
    }
    if (auto r = set_path(doc, a.target.parts, std::move(next)); !r) return std::unexpected(r.error());
  }
  return {};
}

// One step of a JSON pointer: `~` and `/` escaped.
std::string pointer_step(std::string_view key) {
  std::string out = "/";
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Without a value the key is left out altogether, as for `remove`. An empty path means the whole
// record and is written as "/".
Value patch_op(const char* op, const std::string& path, const Value* value) {
  Value o = Object{};
  o.as_object()->emplace("op", Value(op));
  o.as_object()->emplace("path", Value(path.empty() ? std::string("/") : path));
  if (value != nullptr) o.as_object()->emplace("value", *value);
  return o;
}

// The JSON-patch operations that turn `a` into `b`: objects key by key, arrays index by index
// (extra elements added or removed at the end), a string changed into another string as a text
// patch (op `change`), anything else replaced whole.
void diff(const Value& a, const Value& b, const std::string& path, Array& ops) {
  // Equal parts end here, so an unchanged record gives an empty list of operations.
  if (a == b) return;
  const auto* oa = a.as_object();
  const auto* ob = b.as_object();
  if (oa != nullptr && ob != nullptr) {
    for (const auto& [k, v] : *oa) {
      if (!ob->contains(k)) ops.push_back(patch_op("remove", path + pointer_step(k), nullptr));
    }
    for (const auto& [k, v] : *ob) {
      auto it = oa->find(k);
      if (it == oa->end()) {
        ops.push_back(patch_op("add", path + pointer_step(k), &v));
      } else {
        diff(it->second, v, path + pointer_step(k), ops);
      }
    }
    return;
  }
  const auto* xa = a.as_array();
  const auto* xb = b.as_array();
  if (xa != nullptr && xb != nullptr) {
    std::size_t n = std::min(xa->size(), xb->size());
    // [1, 2, 3] to [1, 5] gives a replace at /1 from this loop and then a remove at /2.
    for (std::size_t i = 0; i < n; ++i) diff((*xa)[i], (*xb)[i], path + "/" + std::to_string(i), ops);
    for (std::size_t i = n; i < xb->size(); ++i) ops.push_back(patch_op("add", path + "/" + std::to_string(i), &(*xb)[i]));
    // Removed from the end backwards, so that each index is still valid when its operation runs.
    for (std::size_t i = xa->size(); i > n; --i) ops.push_back(patch_op("remove", path + "/" + std::to_string(i - 1), nullptr));
    return;
  }
  if (b.is_none()) {
    ops.push_back(patch_op("remove", path, nullptr));  // a deleted record
  } else if (const auto* sa = a.as_string(), *sb = b.as_string(); sa != nullptr && sb != nullptr) {
    // text_patch returns its hunks as one string, which becomes the value of the `change`
    // operation.
    Value patch(text_patch(*sa, *sb));
    ops.push_back(patch_op("change", path, &patch));
  } else {
    // Also taken when the types differ, and for a created record: `a` is NONE then, so the new
    // record appears as one replace at "/".
    ops.push_back(patch_op("replace", path, &b));
  }
}

}  // namespace

// The RETURN clause over the written records.
static Result output(const ast::Output& o, ast::Output::Kind fallback, std::vector<std::pair<Value, Value>>& changes,
                     bool only, Env& env) {
  // The fallback is what a statement returns without a RETURN clause: nothing for DELETE, the
  // written record for the others.
  auto kind = o.kind == ast::Output::Kind::Default ? fallback : o.kind;
  Array out;
  // The values are moved out of `changes`, so the caller must not use the list after this call.
  for (auto& [before, after] : changes) {
    switch (kind) {
      case ast::Output::Kind::None: break;
      case ast::Output::Kind::Null: out.push_back(Value::null()); break;
      case ast::Output::Kind::Before: out.push_back(std::move(before)); break;
      case ast::Output::Kind::Diff: {
        Array ops;
        diff(before, after, "", ops);
        out.push_back(std::move(ops));
        break;
      }
      case ast::Output::Kind::Fields: {
        // A deleted record has no state after the statement, so plain field names then refer to
        // the record as it was.
        const Value& doc = after.is_none() ? before : after;
        Scope scope(&env.scope);
        scope.set("before", before);
        scope.set("after", after);
        scope.set("this", doc);
        Env inner = env.nested(scope, &doc);
        if (o.fields.size() == 1 && !o.fields[0].all && !o.fields[0].alias && !field_path(*o.fields[0].expr)) {
          // RETURN <expression>: the value itself, as `RETURN VALUE` would give.
          auto v = evaluate(*o.fields[0].expr, inner);
          if (!v) return std::unexpected(v.error());
          out.push_back(std::move(*v));
          break;
        }
        Value row = Object{};
        for (const auto& f : o.fields) {
          if (f.all) {
            if (const auto* obj = doc.as_object()) {
              // Fields are laid down in the order written, so a later entry in the list overwrites
              // a key that came from `*`.
              for (const auto& [k, v] : *obj) (*row.as_object())[k] = v;
            }
            continue;
          }
          auto v = evaluate(*f.expr, inner);
          if (!v) return std::unexpected(v.error());
          if (auto r = set_path(row, output_path(f), std::move(*v)); !r) return std::unexpected(r.error());
        }
        out.push_back(std::move(row));
        break;
      }
      default: out.push_back(std::move(after)); break;
    }
  }
  if (only) {
    // With ONLY, no result is NONE instead of an empty array, and more than one is an error. The
    // count is of output rows, after the writes are done.
    if (kind == ast::Output::Kind::None || out.empty()) return Value();
    if (out.size() > 1) return std::unexpected(fail("Expected a single result output when using the ONLY keyword"));
    return std::move(out.front());
  }
  return Value(std::move(out));
}

Result Run::create(const ast::CreateStmt& s, Env& env) {
  auto ts = targets(s.what, env, "CREATE");
  if (!ts) return std::unexpected(ts.error());
  // Write transaction from the start, so the existence checks below are validated at commit.
  auto txn = tx(true);
  if (!txn) return std::unexpected(txn.error());
  std::vector<std::pair<Value, Value>> changes;
  for (const auto& t : *ts) {
    Value doc = Object{};
    // While a new record is built, field names in the data have no earlier version to read, so
    // they are evaluated against an empty value.
    const Value empty;
    Env inner = env;
    inner.doc = &empty;
    if (auto r = apply_data(s.data, doc, inner); !r) return std::unexpected(r.error());
    RecordId id = t.id ? *t.id : RecordId{t.table, random_key()};
    // An `id` in the data counts only if the target is a bare table. CREATE person:1 keeps that id
    // whatever the data says, and without either the random key stays.
    if (!t.id) {
      if (auto given = id_from(doc.field("id"), t.table)) id = *given;
    }
    // key_buf_ belongs to the Run and not to this loop, so it is filled right before the read that
    // uses it.
    enc::record_key(key_buf_, db_, id.table, id.key);
    // Three outcomes: a failed read ends the statement with the storage error, an existing record
    // ends it with the "already exists" error, and only an absent one goes on to the write.
    auto existing = get_expecting_absent(**txn, key_buf_, &val_buf_);
    if (!existing) return std::unexpected(fail(existing.error().display()));
    if (*existing) return std::unexpected(fail(exists_error(id)));
    auto w = write_record(id, Value(), std::move(doc), WriteKind::Create, env);
    if (!w) return std::unexpected(w.error());
    // What write_record hands back is kept, not the document passed in, so that RETURN shows its
    // result.
    changes.emplace_back(Value(), std::move(*w));
  }
  return output(s.output, ast::Output::Kind::After, changes, s.only, env);
}

Result Run::update(const ast::UpdateStmt& s, Env& env) {
  auto ts = targets(s.what, env, s.upsert ? "UPSERT" : "UPDATE");
  if (!ts) return std::unexpected(ts.error());
  if (auto t = tx(true); !t) return std::unexpected(t.error());
  std::vector<std::pair<Value, Value>> changes;
  // Without a WHERE clause each record matches. A failing condition is passed on as an error and
  // not treated as false.
  auto matches = [&](const Value& doc) -> std::expected<bool, LangError> {
    if (!s.cond) return true;
    Scope scope(&env.scope);
    Env inner = env.nested(scope, &doc);
    auto c = evaluate(*s.cond, inner);
    if (!c) return std::unexpected(c.error());
    return c->truthy();
  };
  // Writes one record, new or existing; a `before` of NONE means that it does not exist yet. The
  // data works on a copy while its expressions read `before`, which is moved into `changes` only
  // after write_record has used it.
  auto change = [&](const RecordId& id, Value before) -> std::expected<void, LangError> {
    // A record that UPSERT creates starts with just its id, so the data can refer to it and add to
    // it.
    Value doc = before.is_none() ? Value(Object{{"id", Value(id)}}) : before;
    Env inner = env;
    inner.doc = &before;
    if (auto r = apply_data(s.data, doc, inner); !r) return std::unexpected(r.error());
    auto kind = before.is_none() ? WriteKind::Create : WriteKind::Update;
    auto w = write_record(id, before, std::move(doc), kind, env);
    if (!w) return std::unexpected(w.error());
    changes.emplace_back(std::move(before), std::move(*w));
    return {};
  };
  for (const auto& t : *ts) {
    if (t.id) {
      auto before = read_record(*t.id);
      if (!before) return std::unexpected(before.error());
      // UPDATE passes over a missing record silently. UPSERT creates it without testing the
      // condition, which has no record to look at yet.
      if (before->is_none() && !s.upsert) continue;
      if (!before->is_none()) {
        auto m = matches(*before);
        if (!m) return std::unexpected(m.error());
        if (!*m) continue;
      }
      if (auto r = change(*t.id, std::move(*before)); !r) return std::unexpected(r.error());
      continue;
    }
    // Matches are collected first and written after the scan has ended, so the scan does not run
    // over records this statement is changing.
    std::vector<std::pair<RecordId, Value>> found;
    auto plan = plan_where(*this, t.table, s.cond.get(), env);
    if (!plan) return std::unexpected(plan.error());
    std::optional<LangError> error;
    // The callback can only say go on or stop, so an error in the condition is stored outside and
    // checked after the loop. The condition is tested here even for ids that came from the plan.
    auto consider = [&](RecordId id, Value doc) {
      auto m = matches(doc);
      if (!m) {
        error = m.error();
        return false;
      }
      if (*m) found.emplace_back(std::move(id), std::move(doc));
      return true;
    };
    if (plan->kind == Plan::Kind::Ids) {
      for (const auto& id : plan->ids) {
        auto r = read_record(id);
        if (!r) return std::unexpected(r.error());
        // consider() returns false only after setting `error`, so leaving the loop here leads
        // straight to the error return below.
        if (!r->is_none() && !consider(id, std::move(*r))) break;
      }
    } else {
      auto r = table_scan(t.table, consider);
      if (!r) return std::unexpected(r.error());
    }
    if (error) return std::unexpected(*error);
    // UPSERT on a whole table creates a single record with a random key if nothing matched, and
    // otherwise only changes the matches.
    if (found.empty() && s.upsert) {
      if (auto r = change(RecordId{t.table, random_key()}, Value()); !r) return std::unexpected(r.error());
    }
    for (auto& [id, doc] : found) {
      if (auto r = change(id, std::move(doc)); !r) return std::unexpected(r.error());
    }
  }
  return output(s.output, ast::Output::Kind::After, changes, s.only, env);
}

Result Run::remove_records(const ast::DeleteStmt& s, Env& env) {
  auto ts = targets(s.what, env, "DELETE");
  if (!ts) return std::unexpected(ts.error());
  if (auto t = tx(true); !t) return std::unexpected(t.error());
  std::vector<std::pair<Value, Value>> changes;
  // Deletes a record and then, by calling itself, the edges attached to it, hence the
  // std::function. The WHERE condition is not applied to these edges.
  std::function<std::expected<void, LangError>(const RecordId&, Value)> erase = [&](const RecordId& id,
                                                                                     Value before) -> std::expected<void, LangError> {
    auto w = write_record(id, before, Value(), WriteKind::Delete, env);
    if (!w) return std::unexpected(w.error());
    // The edges of a deleted record go with it.
    const TableInfo* info = catalog().table(id.table);
    // A record in a relation table is an edge itself, so the cascade stops there. A table without
    // catalog entry is treated like a normal one.
    if (info == nullptr || !info->relation()) {
      auto edges = graph(id, ast::GraphDir::Both, {});
      if (!edges) return std::unexpected(edges.error());
      for (const auto& e : *edges) {
        auto doc = read_record(e);
        if (!doc) return std::unexpected(doc.error());
        // An edge can already be gone, for example if it links the record to itself and is listed
        // once for each direction.
        if (doc->is_none()) continue;
        if (auto r = erase(e, std::move(*doc)); !r) return r;
      }
    }
    // Added after the edges, so RETURN BEFORE lists the edges ahead of the record they belonged
    // to.
    changes.emplace_back(std::move(before), Value());
    return {};
  };
  auto matches = [&](const Value& doc) -> std::expected<bool, LangError> {
    if (!s.cond) return true;
    Scope scope(&env.scope);
    Env inner = env.nested(scope, &doc);
    auto c = evaluate(*s.cond, inner);
    if (!c) return std::unexpected(c.error());
    return c->truthy();
  };
  for (const auto& t : *ts) {
    // Candidates from a single id, a plan or a scan all end up in this list, and the condition is
    // tested in one place below.
    std::vector<std::pair<RecordId, Value>> found;
    if (t.id) {
      auto before = read_record(*t.id);
      if (!before) return std::unexpected(before.error());
      if (!before->is_none()) found.emplace_back(*t.id, std::move(*before));
    } else {
      auto plan = plan_where(*this, t.table, s.cond.get(), env);
      if (!plan) return std::unexpected(plan.error());
      if (plan->kind == Plan::Kind::Ids) {
        for (const auto& id : plan->ids) {
          auto r = read_record(id);
          if (!r) return std::unexpected(r.error());
          if (!r->is_none()) found.emplace_back(id, std::move(*r));
        }
      } else {
        auto r = table_scan(t.table, [&](RecordId id, Value doc) {
          found.emplace_back(std::move(id), std::move(doc));
          return true;
        });
        if (!r) return std::unexpected(r.error());
      }
    }
    for (auto& [id, doc] : found) {
      auto m = matches(doc);
      if (!m) return std::unexpected(m.error());
      if (!*m) continue;
      // An edge deleted with its node earlier in this statement is gone already.
      auto still = read_record(id);
      if (!still) return std::unexpected(still.error());
      if (still->is_none()) continue;
      // Erases the state just read and not the collected copy, so `before` in the output is
      // current.
      if (auto r = erase(id, std::move(*still)); !r) return std::unexpected(r.error());
    }
  }
  return output(s.output, ast::Output::Kind::None, changes, s.only, env);
}

Result Run::insert(const ast::InsertStmt& s, Env& env) {
  // May stay empty when there is no INTO; each row then has to name its table through a full
  // record id.
  std::string table;
  if (s.into) {
    if (const auto* t = std::get_if<ast::Table>(&s.into->node)) {
      table = t->name;
    } else {
      auto v = evaluate(*s.into, env);
      if (!v) return std::unexpected(v.error());
      if (const auto* str = v->as_string()) table = *str;
    }
  }
  std::vector<Value> rows;
  if (!s.rows.empty()) {
    for (const auto& row : s.rows) {
      Value obj = Object{};
      // Stops at the shorter of the two: columns without a value stay unset, and values without a
      // column are not evaluated.
      for (std::size_t i = 0; i < row.size() && i < s.columns.size(); ++i) {
        auto v = evaluate(*row[i], env);
        if (!v) return std::unexpected(v.error());
        if (auto r = set_path(obj, s.columns[i].parts, std::move(*v)); !r) return std::unexpected(r.error());
      }
      rows.push_back(std::move(obj));
    }
  } else if (s.data) {
    auto v = evaluate(*s.data, env);
    if (!v) return std::unexpected(v.error());
    // An array gives one row per element, any other value a single row, and NONE no rows at all.
    if (auto* a = v->as_array()) {
      for (auto& e : *a) rows.push_back(std::move(e));
    } else if (!v->is_none()) {
      rows.push_back(std::move(*v));
    }
  }
  if (auto t = tx(true); !t) return std::unexpected(t.error());
  std::vector<std::pair<Value, Value>> changes;
  for (auto& row : rows) {
    if (!row.as_object()) return std::unexpected(fail("Can not execute INSERT statement using value: " + row.render()));
    // A copy for each row, so that a table taken from one row's id does not carry over to the
    // next.
    std::string tb = table;
    std::optional<RecordId> id;
    if (!row.field("id").is_none()) {
      id = id_from(row.field("id"), tb);
      if (!id) return std::unexpected(fail("Can not execute INSERT statement using value: " + row.render()));
      // Only a full record id can supply the table: without INTO, an id of person:1 gives person,
      // but an id of 5 leaves it empty and fails below.
      if (tb.empty()) tb = id->table;
      // The table of the statement wins: INSERT INTO person with an id of other:1 writes person:1.
      if (id->table != tb) id->table = tb;
    }
    if (tb.empty()) return std::unexpected(fail("Can not execute INSERT statement without a table"));
    if (s.relation) {
      // Both ends are checked before ensure_table is called, so a bad row ends the statement
      // without touching the table.
      if (!row.field("in").as_record() || !row.field("out").as_record()) {
        return std::unexpected(fail("Can not execute INSERT RELATION statement without `in` and `out` record ids: " +
                                    row.render()));
      }
      if (auto e = ensure_table(tb, true); !e) return std::unexpected(e.error());
    }
    if (!id) id = RecordId{tb, random_key()};
    auto existing = read_record(*id);
    if (!existing) return std::unexpected(existing.error());
    if (!existing->is_none()) {
      // IGNORE is looked at first: the row is skipped without an output entry, even if there is
      // also an ON DUPLICATE KEY UPDATE part.
      if (s.ignore) continue;
      if (s.on_duplicate.empty()) return std::unexpected(fail(exists_error(*id)));
      Scope scope(&env.scope);
      // The assignments can reach the rejected row as $input, while plain field names refer to the
      // existing record, which assign() follows as it changes.
      scope.set("input", row);
      Env inner = env.nested(scope, &*existing);
      Value doc = *existing;
      if (auto r = assign(s.on_duplicate, doc, inner); !r) return std::unexpected(r.error());
      auto w = write_record(*id, *existing, std::move(doc), WriteKind::Update, env);
      if (!w) return std::unexpected(w.error());
      changes.emplace_back(std::move(*existing), std::move(*w));
      continue;
    }
    auto w = write_record(*id, Value(), std::move(row), WriteKind::Create, env);
    if (!w) return std::unexpected(w.error());
    changes.emplace_back(Value(), std::move(*w));
  }
  // INSERT passes no ONLY flag, so its result stays an array even for one row.
  return output(s.output, ast::Output::Kind::After, changes, false, env);
}

Result Run::relate(const ast::RelateStmt& s, Env& env) {
  // Resolves one side of the relation to record ids. A side may be an id, an object with a record
  // `id`, or an array of these; a single unusable element fails the whole statement.
  auto ends = [&](const ast::Expr& e) -> std::expected<std::vector<RecordId>, LangError> {
    auto v = evaluate(e, env);
    if (!v) return std::unexpected(v.error());
    std::vector<RecordId> out;
    auto add = [&](const Value& x) -> bool {
      if (const auto* r = x.as_record()) {
        out.push_back(*r);
        return true;
      }
      if (const auto* r = x.field("id").as_record()) {
        out.push_back(*r);
        return true;
      }
      return false;
    };
    if (const auto* a = v->as_array()) {
      for (const auto& x : *a) {
        if (!add(x)) return std::unexpected(fail("Can not execute RELATE statement using value: " + x.render()));
      }
    } else if (!add(*v)) {
      return std::unexpected(fail("Can not execute RELATE statement using value: " + v->render()));
    }
    return out;
  };
  auto froms = ends(*s.from);
  if (!froms) return std::unexpected(froms.error());
  if (auto t = tx(true); !t) return std::unexpected(t.error());
  auto tos = ends(*s.to);
  if (!tos) return std::unexpected(tos.error());
  std::string table;
  // Set if the relation is written as a record id and not as a table name; it then takes
  // precedence over an `id` in the data.
  std::optional<RecordId> explicit_id;
  if (const auto* t = std::get_if<ast::Table>(&s.kind->node)) {
    table = t->name;
  } else {
    auto v = evaluate(*s.kind, env);
    if (!v) return std::unexpected(v.error());
    if (const auto* r = v->as_record()) {
      explicit_id = *r;
      table = r->table;
    } else if (const auto* str = v->as_string()) {
      table = *str;
    } else {
      return std::unexpected(fail("Can not execute RELATE statement using value: " + v->render()));
    }
  }
  auto info = ensure_table(table, true);
  if (!info) return std::unexpected(info.error());
  // Empty lists allow any table. Without a table definition they stay empty and `enforced` stays
  // false, so nothing is restricted.
  std::vector<std::string> allowed_from, allowed_to;
  bool enforced = false;
  if ((*info)->table) {
    const auto& def = (*info)->table->as<ast::DefineTableStmt>();
    allowed_from = def.from;
    allowed_to = def.to;
    enforced = def.enforced;
  }
  // The table is compared first because that needs no read; the record itself is looked up only if
  // the definition asks for it.
  auto check_end = [&](const RecordId& r, const std::vector<std::string>& allowed, const char* side) -> std::expected<void, LangError> {
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), r.table) == allowed.end()) {
      return std::unexpected(fail("Found record: `" + render_record_id(r) + "` which is not allowed as the `" + side +
                                  "` of relation table `" + table + "`"));
    }
    if (enforced) {
      auto doc = read_record(r);
      if (!doc) return std::unexpected(doc.error());
      if (doc->is_none()) return std::unexpected(fail("The record '" + render_record_id(r) + "' does not exist"));
    }
    return {};
  };
  std::vector<std::pair<Value, Value>> changes;
  // An edge is made for each pair, so 2 records on the left and 3 on the right give up to 6 edges.
  for (const auto& f : *froms) {
    if (auto r = check_end(f, allowed_from, "in"); !r) return std::unexpected(r.error());
    for (const auto& t : *tos) {
      if (auto r = check_end(t, allowed_to, "out"); !r) return std::unexpected(r.error());
      // Looks through the edges of this table that leave `f` for one that ends at `t`. Such a pair
      // is skipped and adds nothing to the output.
      if (s.unique) {
        std::string tb = table;
        auto edges = graph(f, ast::GraphDir::Out, std::span<const std::string>(&tb, 1));
        if (!edges) return std::unexpected(edges.error());
        bool exists = false;
        for (const auto& e : *edges) {
          auto doc = read_record(e);
          if (!doc) return std::unexpected(doc.error());
          if (const auto* o = doc->field("out").as_record(); o && *o == t) exists = true;
        }
        if (exists) continue;
      }
      RecordId id = explicit_id ? *explicit_id : RecordId{table, random_key()};
      Value doc = Object{};
      const Value empty;
      Env inner = env;
      inner.doc = &empty;
      // The in and out fields are set after this, so values the data gives for them are
      // overwritten by the real ends.
      if (auto r = apply_data(s.data, doc, inner); !r) return std::unexpected(r.error());
      if (!explicit_id) {
        if (auto given = id_from(doc.field("id"), table)) id = *given;
      }
      (*doc.as_object())["in"] = Value(f);
      (*doc.as_object())["out"] = Value(t);
      // Checked for random keys too, so that a new edge does not replace an existing record.
      auto existing = read_record(id);
      if (!existing) return std::unexpected(existing.error());
      if (!existing->is_none()) return std::unexpected(fail(exists_error(id)));
      auto w = write_record(id, Value(), std::move(doc), WriteKind::Create, env);
      if (!w) return std::unexpected(w.error());
      changes.emplace_back(Value(), std::move(*w));
    }
  }
  return output(s.output, ast::Output::Kind::After, changes, s.only, env);
}

}  // namespace docdb::engine
