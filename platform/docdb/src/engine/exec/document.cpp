// The write path of one record: schema, storage, indexes, graph entries and events.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include "encoding/keys.h"
#include "encoding/value_codec.h"
#include "exec/index.h"
#include "exec/run.h"

namespace docdb::engine {
namespace {

bool has_wildcard(std::span<const ast::Part> parts) {
  return std::any_of(parts.begin(), parts.end(), [](const ast::Part& p) { return p.kind != ast::Part::Kind::Field; });
}

// The text of a clause inside a definition text: what follows `keyword` up to the next clause.
std::string clause_text(const std::string& def, std::string_view keyword) {
  auto pos = def.find(keyword);
  if (pos == std::string::npos) return {};
  std::string rest = def.substr(pos + keyword.size());
  for (std::string_view stop : {" PERMISSIONS", " COMMENT", " READONLY", " DEFAULT", " VALUE ", " TYPE "}) {
    if (auto p = rest.find(stop); p != std::string::npos) rest.resize(p);
  }
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == ';')) rest.pop_back();
  while (!rest.empty() && rest.front() == ' ') rest.erase(rest.begin());
  return rest;
}

std::vector<Value> index_values(const Definition& index, const Value& doc) {
  std::vector<Value> vals;
  for (const auto& f : index.as<ast::DefineIndexStmt>().fields) vals.push_back(get_path(doc, f.parts));
  return vals;
}

std::string render_values(const std::vector<Value>& vals) {
  if (vals.size() == 1) return vals[0].render();
  return Value(Array(vals)).render();
}

// How a SCHEMAFULL table's definitions see one nested path of a record.
enum class Nested { Undeclared, Declared, Flexible };

// `path` (names from the record's top) against every field definition: Flexible when a FLEXIBLE
// definition names it or one of its ancestors (its contents are schemaless), Declared when a
// definition names it or something below it, Undeclared otherwise. `*` matches any name.
Nested classify(const TableInfo& table, const std::vector<std::string>& path) {
  Nested out = Nested::Undeclared;
  for (const auto& [name, def] : table.fields) {
    const auto& f = def->as<ast::DefineFieldStmt>();
    const auto& parts = f.name.parts;
    std::size_t n = std::min(parts.size(), path.size());
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i) {
      same = parts[i].kind == ast::Part::Kind::All || (parts[i].kind == ast::Part::Kind::Field && parts[i].name == path[i]);
    }
    if (!same) continue;
    if (f.flexible && parts.size() <= path.size()) return Nested::Flexible;
    if (parts.size() >= path.size()) out = Nested::Declared;
  }
  return out;
}

// Drops the undeclared keys of the objects inside `v` (at `path`), keeping FLEXIBLE contents.
// Arrays are kept as they are.
void drop_undeclared(const TableInfo& table, Value& v, std::vector<std::string>& path) {
  auto* obj = v.as_object();
  if (obj == nullptr) return;
  for (auto it = obj->begin(); it != obj->end();) {
    path.push_back(it->first);
    Nested c = classify(table, path);
    if (c == Nested::Undeclared) {
      it = obj->erase(it);
    } else {
      if (c == Nested::Declared) drop_undeclared(table, it->second, path);
      ++it;
    }
    path.pop_back();
  }
}

// Where a path of plain field names lies in `doc`, when it can be found without copying: true with
// `slot` the value (nullptr when absent), false when a step is an array (get_path maps over its
// elements, making a new value).
bool path_slot(Value& doc, std::span<const ast::Part> parts, Value*& slot) {
  Value* cur = &doc;
  for (const auto& part : parts) {
    if (part.kind != ast::Part::Kind::Field || cur->as_array()) return false;
    auto* obj = cur->as_object();
    if (obj == nullptr) {
      slot = nullptr;
      return true;
    }
    auto it = obj->find(part.name);
    if (it == obj->end()) {
      slot = nullptr;
      return true;
    }
    cur = &it->second;
  }
  slot = cur;
  return true;
}

}  // namespace

std::expected<const TableInfo*, LangError> Run::ensure_table(std::string_view name, bool relation) {
  if (const auto* t = catalog().table(name)) return t;
  std::string text = implicit_table_text(name);
  if (relation) {
    text = "DEFINE TABLE " + escape_ident(name) + " TYPE RELATION SCHEMALESS PERMISSIONS NONE";
  }
  auto def = make_definition(text);
  if (!def) return std::unexpected(fail("cannot define table " + std::string(name)));
  auto t = tx(true);
  if (!t) return std::unexpected(t.error());
  if (auto r = (*t)->put(enc::def_key(db_, 't', "", name), text); !r) return std::unexpected(fail(r.error().display()));
  if (auto r = bump_catalog_version(**t); !r) return std::unexpected(r.error());
  auto info = std::make_shared<TableInfo>();
  info->name = std::string(name);
  info->table = def;
  auto& cat = mutable_catalog();
  cat.tables[info->name] = info;
  return info.get();
}

std::expected<Value, LangError> Run::enforce_schema(const TableInfo& table, const RecordId& id, const Value& before,
                                                    Value after, Env& env) {
  if (table.fields.empty() && !table.schemafull()) return after;
  // The record's text is only needed for a failure.
  auto rid = [&id] { return render_record_id(id); };
  if (table.schemafull()) {
    Value out = Object{};
    out.as_object()->emplace("id", Value(id));
    if (table.relation()) {
      for (const char* f : {"in", "out"}) {
        if (!after.field(f).is_none()) out.as_object()->emplace(f, after.field(f));
      }
    }
    for (const auto& [name, def] : table.fields) {
      const auto& parts = def->as<ast::DefineFieldStmt>().name.parts;
      if (has_wildcard(parts)) continue;
      Value v = get_path(after, parts);
      if (v.is_none()) continue;
      if (auto r = set_path(out, parts, std::move(v)); !r) return std::unexpected(r.error());
    }
    after = std::move(out);
  }
  // Paths of typed fields that ended up absent: the definitions below them describe the inside
  // of a value that is not there (`option<object>`), so they are neither checked nor filled in.
  // Parents sort before their children, so a parent is settled before its children are seen.
  std::vector<std::span<const ast::Part>> absent;
  auto under_absent = [&](const std::vector<ast::Part>& parts) {
    return std::any_of(absent.begin(), absent.end(), [&](std::span<const ast::Part> a) {
      return a.size() < parts.size() && std::equal(a.begin(), a.end(), parts.begin(), [](const ast::Part& x, const ast::Part& y) {
               return x.kind == y.kind && x.name == y.name;
             });
    });
  };
  for (const auto& [name, def] : table.fields) {
    const auto& f = def->as<ast::DefineFieldStmt>();
    const auto& parts = f.name.parts;
    if (under_absent(parts)) continue;
    if (has_wildcard(parts)) {
      // An element type (`tags[*]`): check every element of the array it names.
      if (!f.type || parts.empty() || parts.back().kind != ast::Part::Kind::All || has_wildcard(std::span<const ast::Part>(parts).first(parts.size() - 1))) {
        continue;
      }
      std::vector<ast::Part> parent;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        ast::Part p;
        p.kind = parts[i].kind;
        p.name = parts[i].name;
        parent.push_back(std::move(p));
      }
      Value arr = get_path(after, parent);
      if (auto* a = arr.as_array()) {
        for (auto& e : *a) {
          auto c = coerce(*f.type, std::move(e));
          if (!c) {
            return std::unexpected(fail("Couldn't coerce value for field `" + name + "` of `" + rid() + "`: " + c.error().display()));
          }
          e = std::move(*c);
        }
        if (auto r = set_path(after, parent, std::move(arr)); !r) return std::unexpected(r.error());
      }
      continue;
    }
    // A field with nothing to evaluate is checked where its value lies (moved out and back,
    // rather than copied, with no scope for expressions).
    Value* slot = nullptr;
    const bool in_place = !f.default_value && !f.value && !f.assert_cond && path_slot(after, parts, slot);
    Value v = in_place ? (slot != nullptr ? std::move(*slot) : Value()) : get_path(after, parts);
    Value old = in_place || before.is_none() ? Value() : get_path(before, parts);
    // Otherwise the document is seen through a view: it stays unchanged until this field is set
    // below. `$value` reads `v` as it is at each evaluation, `$after` the value the write brought.
    const Value brought = in_place ? Value() : v;
    Scope scope(&root_);
    if (!in_place) {
      scope.set_view("value", &v);
      scope.set_view("before", &old);
      scope.set_view("after", &brought);
      scope.set_view("this", &after);
    }
    Env inner = env.nested(scope, &after);
    if (f.default_value && (v.is_none() && (before.is_none() || f.default_always || !f.readonly))) {
      if (v.is_none()) {
        auto d = evaluate(*f.default_value, inner);
        if (!d) return std::unexpected(d.error());
        v = std::move(*d);
      }
    }
    if (f.value) {
      auto d = evaluate(*f.value, inner);
      if (!d) return std::unexpected(d.error());
      v = std::move(*d);
    }
    if (f.type) {
      auto c = coerce(*f.type, std::move(v));
      if (!c) {
        return std::unexpected(fail("Couldn't coerce value for field `" + name + "` of `" + rid() + "`: " + c.error().display()));
      }
      v = std::move(*c);
    }
    if (f.assert_cond) {
      auto a = evaluate(*f.assert_cond, inner);
      if (!a) return std::unexpected(a.error());
      if (!a->truthy()) {
        return std::unexpected(fail("Found " + v.render() + " for field `" + name + "`, with record `" + rid() +
                                    "`, but field must conform to: " + clause_text(def->text, "ASSERT ")));
      }
    }
    if (f.readonly && !before.is_none() && !(v == (in_place ? get_path(before, parts) : old))) {
      return std::unexpected(fail("Found changed value for field `" + name + "`, with record `" + rid() +
                                  "`, but field is readonly"));
    }
    if (f.type && v.is_none()) absent.emplace_back(parts);
    if (auto r = set_path(after, parts, std::move(v)); !r) return std::unexpected(r.error());
  }
  if (table.schemafull()) {
    // Undeclared top-level fields went above; the insides of declared objects are settled after
    // DEFAULT and VALUE ran, since those may build objects too.
    if (auto* obj = after.as_object()) {
      std::vector<std::string> path;
      for (auto& [key, value] : *obj) {
        if (key == "id" || (table.relation() && (key == "in" || key == "out"))) continue;
        path.assign(1, key);
        if (classify(table, path) == Nested::Declared) drop_undeclared(table, value, path);
      }
    }
  }
  return after;
}

Result Run::write_record(const RecordId& id, const Value& before, Value after, WriteKind kind, Env& env) {
  auto table = ensure_table(id.table, false);
  if (!table) return std::unexpected(table.error());
  // The table's definition may be replaced while events run; hold it.
  std::shared_ptr<const TableInfo> info = catalog().tables.at(id.table);
  if (!after.is_none()) {
    if (!after.as_object()) return std::unexpected(fail("Can not write a record that is not an object: " + after.render()));
    (*after.as_object())["id"] = Value(id);
    auto e = enforce_schema(*info, id, before, std::move(after), env);
    if (!e) return std::unexpected(e.error());
    after = std::move(*e);
    (*after.as_object())["id"] = Value(id);
  }
  auto t = tx(true);
  if (!t) return std::unexpected(t.error());
  std::string key = enc::record_key(db_, id);
  auto r = after.is_none() ? (*t)->del(key) : (*t)->put(key, enc::encode_record(after));
  if (!r) return std::unexpected(fail(r.error().display()));
  if (auto m = maintain_indexes(*info, id, before, after); !m) return std::unexpected(m.error());
  if (info->relation() || !before.field("in").is_none() || !after.field("in").is_none()) {
    if (auto m = maintain_edges(id, before, after); !m) return std::unexpected(m.error());
  }
  if (!import_ && !info->events.empty()) {
    if (auto m = run_events(*info, id, before, after, kind, env); !m) return std::unexpected(m.error());
  }
  return after;
}

std::expected<void, LangError> Run::maintain_indexes(const TableInfo& table, const RecordId& id, const Value& before,
                                                     const Value& after) {
  if (table.indexes.empty()) return {};
  auto t = tx(true);
  if (!t) return std::unexpected(t.error());
  std::string rkey;
  enc::append_record_key(rkey, id.key);
  std::string existing;
  for (const auto& [name, def] : table.indexes) {
    const auto& ix = def->as<ast::DefineIndexStmt>();
    if (!before.is_none() && !after.is_none() && index_values(*def, before) == index_values(*def, after)) continue;
    std::string prefix = enc::index_prefix(db_, table.name, name);
    IndexEntries old_entries, new_entries;
    if (!before.is_none()) {
      auto e = index_entries(prefix, ix, before, rkey);
      if (e) old_entries = std::move(*e);  // a record that was never indexed has nothing to remove
    }
    if (!after.is_none()) {
      auto e = index_entries(prefix, ix, after, rkey);
      if (!e) return std::unexpected(fail("Cannot store " + render_record_id(id) + ": " + e.error()));
      new_entries = std::move(*e);
    }
    // Whether `v` holds an entry keyed `key` (most records have one entry per index).
    auto holds = [](const IndexEntries& v, const std::string& key) {
      return std::any_of(v.entries.begin(), v.entries.end(), [&](const IndexEntry& e) { return e.key == key; });
    };
    std::set<std::string_view> old_keys, new_keys;
    bool many = old_entries.entries.size() > 8 || new_entries.entries.size() > 8;
    if (many) {
      for (const auto& e : old_entries.entries) old_keys.insert(e.key);
      for (const auto& e : new_entries.entries) new_keys.insert(e.key);
    }
    auto in_old = [&](const std::string& key) { return many ? old_keys.contains(key) : holds(old_entries, key); };
    auto in_new = [&](const std::string& key) { return many ? new_keys.contains(key) : holds(new_entries, key); };
    for (const auto& e : old_entries.entries) {
      if (in_new(e.key)) continue;
      std::string k = e.key;
      if (e.unique) {
        // An entry that a store of the older format let two records share is keyed like a plain
        // entry for the second record: remove only what is this record's.
        auto g = (*t)->get(k, &existing);
        if (!g) return std::unexpected(fail(g.error().display()));
        if (!*g || existing != rkey) k += rkey;
      }
      // A plain entry holds the record key, which this write changes too: no tracking needed.
      auto r = k.size() == e.key.size() && e.unique ? (*t)->del(k) : (*t)->del_untracked(k);
      if (!r) return std::unexpected(fail(r.error().display()));
    }
    if (new_entries.first_is_array) {
      // Only the first array pays the write; later ones find the marker.
      std::string marker = index_array_marker(prefix);
      auto g = (*t)->get(marker, &existing);
      if (!g) return std::unexpected(fail(g.error().display()));
      if (!*g) {
        if (auto r = (*t)->put(marker, ""); !r) return std::unexpected(fail(r.error().display()));
      }
    }
    for (const auto& e : new_entries.entries) {
      if (in_old(e.key)) continue;
      if (!e.unique) {
        // Whoever else writes this entry writes its record (in the key) too, and that conflict is
        // caught there.
        if (auto r = (*t)->put_untracked(e.key, ""); !r) return std::unexpected(fail(r.error().display()));
        continue;
      }
      auto g = get_expecting_absent(**t, e.key, &existing);
      if (!g) return std::unexpected(fail(g.error().display()));
      if (*g && existing != rkey) {
        std::string_view in = existing;
        auto other = enc::read_record_key(in);
        std::string other_id = other ? render_record_id(RecordId{table.name, *other}) : table.name;
        return std::unexpected(fail("Database index `" + name + "` already contains " + render_values(e.values) +
                                    ", with record `" + other_id + "`"));
      }
      if (auto r = (*t)->put(e.key, rkey); !r) return std::unexpected(fail(r.error().display()));
    }
  }
  return {};
}

std::expected<void, LangError> Run::maintain_edges(const RecordId& id, const Value& before, const Value& after) {
  auto t = tx(true);
  if (!t) return std::unexpected(t.error());
  auto ends = [](const Value& doc) {
    const RecordId* in = doc.field("in").as_record();
    const RecordId* out = doc.field("out").as_record();
    return std::pair(in, out);
  };
  auto [bin, bout] = ends(before);
  auto [ain, aout] = ends(after);
  auto same = [](const RecordId* a, const RecordId* b) { return (a == nullptr && b == nullptr) || (a && b && *a == *b); };
  if (same(bin, ain) && same(bout, aout)) return {};
  // Edge entries end with the edge's record id, and that record is written with them: its own
  // key catches every conflict on them.
  if (bin) (void)(*t)->del_untracked(enc::graph_key(db_, *bin, '>', id));
  if (bout) (void)(*t)->del_untracked(enc::graph_key(db_, *bout, '<', id));
  if (ain) {
    if (auto r = (*t)->put_untracked(enc::graph_key(db_, *ain, '>', id), ""); !r) return std::unexpected(fail(r.error().display()));
  }
  if (aout) {
    if (auto r = (*t)->put_untracked(enc::graph_key(db_, *aout, '<', id), ""); !r) return std::unexpected(fail(r.error().display()));
  }
  return {};
}

std::expected<void, LangError> Run::run_events(const TableInfo& table, const RecordId& /*id*/, const Value& before,
                                               const Value& after, WriteKind kind, Env& env) {
  if (event_depth_ > 16) return std::unexpected(fail("events nested too deeply"));
  ++event_depth_;
  struct Guard {
    unsigned& d;
    ~Guard() { --d; }
  } guard{event_depth_};
  const char* name = kind == WriteKind::Create ? "CREATE" : kind == WriteKind::Update ? "UPDATE" : "DELETE";
  for (const auto& [ename, def] : table.events) {
    const auto& ev = def->as<ast::DefineEventStmt>();
    Scope scope(&root_);
    scope.set("event", Value(name));
    const Value& doc = after.is_none() ? before : after;
    // Views, not copies: the write's values stay as they are while its events run.
    scope.set_view("before", &before);
    scope.set_view("after", &after);
    scope.set_view("value", &doc);
    scope.set_view("this", &doc);
    Env inner = env.nested(scope, &doc);
    if (ev.when) {
      auto w = evaluate(*ev.when, inner);
      if (!w) return std::unexpected(w.error());
      if (!w->truthy()) continue;
    }
    for (const auto& then : ev.then) {
      auto r = evaluate(*then, inner);
      if (!r) return std::unexpected(r.error());
    }
  }
  return {};
}

namespace {

// Reads the record key of an index entry whose key (after the index prefix) holds `n` values.
std::optional<RecordKey> entry_key(std::string_view rest, std::string_view value, std::size_t n) {
  if (!value.empty()) return enc::read_record_key(value);
  for (std::size_t i = 0; i < n; ++i) {
    if (!enc::read_ordered(rest)) return std::nullopt;
  }
  return enc::read_record_key(rest);
}

}  // namespace

std::expected<std::vector<RecordId>, LangError> Run::index_lookup(const TableInfo& table, const Definition& index,
                                                                  const std::vector<std::vector<Value>>& values,
                                                                  std::size_t limit) {
  auto t = tx(false);
  if (!t) return std::unexpected(t.error());
  const auto& ix = index.as<ast::DefineIndexStmt>();
  std::string prefix = enc::index_prefix(db_, table.name, ix.name);
  // Integral numbers are probed as int and as float (and zero with both signs), since the forms
  // sort apart but compare equal.
  std::vector<std::vector<Value>> probes{{}};
  for (const auto& alternatives : values) {
    std::vector<Value> forms;
    for (const auto& v : alternatives) {
      forms.push_back(v);
      if (const auto* i = v.as_int(); i && std::abs(*i) < (std::int64_t{1} << 53)) {
        forms.emplace_back(static_cast<double>(*i));
        if (*i == 0) forms.emplace_back(-0.0);
      }
      if (const auto* d = v.as_float(); d && *d == std::trunc(*d) && std::abs(*d) < 9e15) {
        forms.emplace_back(static_cast<std::int64_t>(*d));
        if (*d == 0) forms.emplace_back(std::signbit(*d) ? 0.0 : -0.0);
      }
    }
    std::vector<std::vector<Value>> next;
    for (const auto& p : probes) {
      for (const auto& f : forms) {
        auto a = p;
        a.push_back(f);
        next.push_back(std::move(a));
      }
    }
    probes = std::move(next);
  }
  engine_.index_reads.fetch_add(1, std::memory_order_relaxed);
  // An index over arrays holds a record once per element, and several probes may find it: each
  // record is given once, in key order, the order a scan of the table gives.
  std::size_t nfields = ix.fields.size();
  if (probes.size() == 1 && values.size() == nfields) {
    // One probe of every field: entries of one value combination, one per record, by record key.
    std::vector<RecordId> out;
    std::string k = prefix;
    for (const auto& v : probes[0]) enc::append_ordered(k, v);
    auto r = (*t)->scan(k, enc::prefix_end(k), {}, [&](std::string_view key, std::string_view value) {
      auto rk = entry_key(key.substr(prefix.size()), value, nfields);
      if (rk) out.push_back(RecordId{table.name, std::move(*rk)});
      return limit == 0 || out.size() < limit;
    });
    if (!r) return std::unexpected(fail(r.error().display()));
    return out;
  }
  std::vector<RecordId> out;
  std::vector<std::pair<std::string, std::string>> ranges;
  for (const auto& probe : probes) {
    std::string k = prefix;
    for (const auto& v : probe) enc::append_ordered(k, v);
    std::string end = enc::prefix_end(k);
    ranges.emplace_back(std::move(k), std::move(end));
  }
  // (one round trip for all of them where reads are round trips)
  if (auto p = (*t)->prefetch_scans(ranges); !p) return std::unexpected(fail(p.error().display()));
  for (const auto& [k, end] : ranges) {
    auto r = (*t)->scan(k, end, {}, [&](std::string_view key, std::string_view value) {
      auto rk = entry_key(key.substr(prefix.size()), value, nfields);
      if (rk) out.push_back(RecordId{table.name, std::move(*rk)});
      return true;
    });
    if (!r) return std::unexpected(fail(r.error().display()));
  }
  std::sort(out.begin(), out.end(), [](const RecordId& a, const RecordId& b) { return compare(a.key, b.key) < 0; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (limit != 0 && out.size() > limit) out.resize(limit);
  return out;
}

std::expected<bool, LangError> Run::index_order_exact(const TableInfo& table, const Definition& index) {
  auto t = tx(false);
  if (!t) return std::unexpected(t.error());
  std::string prefix = enc::index_prefix(db_, table.name, index.as<ast::DefineIndexStmt>().name);
  std::string value;
  auto g = (*t)->get(index_array_marker(prefix), &value);
  if (!g) return std::unexpected(fail(g.error().display()));
  if (*g) return false;
  // Ints sort apart from floats (and numbers inside objects by their form), while values compare
  // numerically: such an index walks in another order than ORDER BY sorts.
  auto any = [&](enc::Tag tag) -> std::expected<bool, LangError> {
    std::string from = prefix;
    from.push_back(static_cast<char>(tag));
    bool found = false;
    auto r = (*t)->scan(from, enc::prefix_end(from), {.limit = 1}, [&](std::string_view, std::string_view) {
      found = true;
      return false;
    });
    if (!r) return std::unexpected(fail(r.error().display()));
    return found;
  };
  auto objects = any(enc::kObject);
  if (!objects) return std::unexpected(objects.error());
  if (*objects) return false;
  auto ints = any(enc::kInt);
  if (!ints) return std::unexpected(ints.error());
  if (!*ints) return true;
  auto floats = any(enc::kFloat);
  if (!floats) return std::unexpected(floats.error());
  return !*floats;
}

std::expected<void, LangError> Run::index_scan(const TableInfo& table, const Definition& index, bool reverse,
                                               const std::function<bool(RecordId)>& visit) {
  auto t = tx(false);
  if (!t) return std::unexpected(t.error());
  const auto& ix = index.as<ast::DefineIndexStmt>();
  std::string prefix = enc::index_prefix(db_, table.name, ix.name);
  std::size_t nfields = ix.fields.size();
  engine_.index_reads.fetch_add(1, std::memory_order_relaxed);
  auto r = (*t)->scan(prefix, enc::prefix_end(prefix), {.reverse = reverse}, [&](std::string_view key, std::string_view value) {
    auto rk = entry_key(key.substr(prefix.size()), value, nfields);
    if (!rk) return true;
    return visit(RecordId{table.name, std::move(*rk)});
  });
  if (!r) return std::unexpected(fail(r.error().display()));
  return {};
}

// ---- reads announced ahead ----

// Only a store on other machines (etcd, the shared one) gains from reads announced ahead; on the
// local ones the keys are not even built.
void Run::prefetch_records(std::span<const Value> values) {
  if (!engine_.store().shared()) return;
  std::vector<std::string> keys;
  for (const auto& v : values) {
    if (const auto* id = v.as_record()) {
      std::string k;
      enc::record_key(k, db_, id->table, id->key);
      keys.push_back(std::move(k));
    }
  }
  if (keys.size() < 2) return;
  auto t = tx(false);
  if (!t) return;
  (void)(*t)->prefetch_gets(keys);
}

void Run::prefetch_graph(std::span<const Value> values, ast::GraphDir dir, std::span<const std::string> tables) {
  if (!engine_.store().shared()) return;
  // What graph() reads for each: an edge record's own value, or an ordinary record's edge entries.
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> ranges;
  for (const auto& v : values) {
    const auto* id = v.as_record();
    if (id == nullptr) continue;
    const TableInfo* info = catalog().table(id->table);
    if (info != nullptr && info->relation()) {
      std::string k;
      enc::record_key(k, db_, id->table, id->key);
      keys.push_back(std::move(k));
      continue;
    }
    for (char d : {'>', '<'}) {
      if (d == '>' && dir == ast::GraphDir::In) continue;
      if (d == '<' && dir == ast::GraphDir::Out) continue;
      if (tables.empty()) {
        std::string prefix = enc::graph_prefix(db_, *id, d);
        std::string end = enc::prefix_end(prefix);
        ranges.emplace_back(std::move(prefix), std::move(end));
        continue;
      }
      for (const auto& tb : tables) {
        std::string prefix = enc::graph_prefix(db_, *id, d);
        enc::append_string(prefix, tb);
        std::string end = enc::prefix_end(prefix);
        ranges.emplace_back(std::move(prefix), std::move(end));
      }
    }
  }
  if (keys.size() < 2 && ranges.size() < 2) return;
  auto t = tx(false);
  if (!t) return;
  if (keys.size() > 1) (void)(*t)->prefetch_gets(keys);
  if (ranges.size() > 1) (void)(*t)->prefetch_scans(ranges);
}

}  // namespace docdb::engine
