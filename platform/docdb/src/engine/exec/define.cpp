// DEFINE, REMOVE and INFO: definitions kept in the store with the data, so DDL commits or rolls
// back with the transaction it runs in.
#include <algorithm>
#include <cctype>

#include "encoding/keys.h"
#include "encoding/value_codec.h"
#include "exec/index.h"
#include "exec/run.h"

namespace docdb::engine {
namespace {

// The statement text without its IF NOT EXISTS / OVERWRITE clause: what is stored and exported.
std::string canonical_text(std::string_view text) {
  std::string s(text);
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';')) s.pop_back();
  // Upper-casing works byte by byte and keeps the length, so a position found in `upper` is valid
  // in `s` too.
  std::string upper = s;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view clause : {" IF NOT EXISTS", " OVERWRITE"}) {
    auto p = upper.find(clause);
    // Only the clause right after "DEFINE <KIND>" (within the first words).
    if (p != std::string::npos && p < 24) {
      // The clause is erased with its leading space, so "DEFINE TABLE IF NOT EXISTS user" becomes
      // "DEFINE TABLE user". Both copies are cut alike to keep their positions in step for the
      // next clause.
      s.erase(p, clause.size());
      upper.erase(p, clause.size());
    }
  }
  return s;
}

std::string what_name(char kind) {
  switch (kind) {
    case 't': return "table";
    case 'f': return "field";
    case 'i': return "index";
    case 'e': return "event";
    case 'n': return "function";
    default: return "definition";
  }
}

}  // namespace

// Stores the statement's cleaned text under its definition key and puts the parsed form into the
// catalog. The existence checks come before the definition is written, and the table's catalog
// entry is replaced last, after an index has been filled.
Result Run::define(const ast::Statement& stmt, Env& env) {
  // `pos` and `end` index into this request's source. A statement parsed from some other text may
  // carry positions outside it, and the subtraction below needs `end` to be the larger.
  if (stmt.end <= stmt.pos || stmt.end > source_.size()) return std::unexpected(fail("a definition without its text"));
  std::string text = canonical_text(source_.substr(stmt.pos, stmt.end - stmt.pos));
  // Parsed again from the cleaned text instead of taken from `stmt`, so the definition in the
  // catalog and the text in the store say the same.
  auto def = make_definition(text);
  // A definition inside a stored event or function body has no text of this request; refuse it
  // rather than store a text that says something else.
  if (!def || def->stmt().node.index() != stmt.node.index()) {
    return std::unexpected(fail("a definition can only be made by a statement of the request itself"));
  }
  auto t = tx(true);
  if (!t) return std::unexpected(t.error());

  char kind = 't';
  std::string table, name, shown;
  ast::Existence existence = ast::Existence::Default;
  // Fields, indexes and events belong to a table and fill `table`; tables and functions leave it
  // empty. A field's name is a path, joined by path_name here and in remove_def so that both reach
  // the same key.
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ast::DefineTableStmt>) {
          kind = 't', name = s.name, existence = s.existence;
        } else if constexpr (std::is_same_v<T, ast::DefineFieldStmt>) {
          kind = 'f', table = s.table, name = path_name(s.name.parts), existence = s.existence;
        } else if constexpr (std::is_same_v<T, ast::DefineIndexStmt>) {
          kind = 'i', table = s.table, name = s.name, existence = s.existence;
        } else if constexpr (std::is_same_v<T, ast::DefineEventStmt>) {
          kind = 'e', table = s.table, name = s.name, existence = s.existence;
        } else if constexpr (std::is_same_v<T, ast::DefineFunctionStmt>) {
          kind = 'n', name = s.name, existence = s.existence;
        }
      },
      stmt.node);
  // The "fn::" form is for messages only; the store key and the catalog use the bare name.
  shown = kind == 'n' ? "fn::" + name : name;

  // Does it exist already?
  DefPtr current;
  const TableInfo* info = nullptr;
  if (kind == 'n') {
    if (auto it = catalog().functions.find(name); it != catalog().functions.end()) current = it->second;
  } else if (kind == 't') {
    info = catalog().table(name);
    // A table that only exists through its records may be defined as if it did not.
    if (info && info->table && info->table->text != implicit_table_text(name)) current = info->table;
  } else {
    // The lines below use `info` directly, so they rely on ensure_table having left the table in
    // the catalog.
    if (auto e = ensure_table(table, false); !e) return std::unexpected(e.error());
    info = catalog().table(table);
    const auto& m = kind == 'f' ? info->fields : kind == 'i' ? info->indexes : info->events;
    if (auto it = m.find(name); it != m.end()) current = it->second;
  }
  // The order of these checks matters. IF NOT EXISTS succeeds even when the existing text differs,
  // and repeating an identical definition without OVERWRITE is still an error.
  if (current) {
    if (existence == ast::Existence::IfNotExists) return Value();
    // An import replaces what it defines.
    if (existence != ast::Existence::Overwrite && !import_) {
      std::string msg = "The " + what_name(kind) + " '" + shown + "' already exists";
      if (kind == 'f' || kind == 'i' || kind == 'e') msg = "The " + what_name(kind) + " '" + name + "' already exists";
      return std::unexpected(fail(msg));
    }
    // With OVERWRITE or during an import, an unchanged text ends here, so an index that stays the
    // same is not built again.
    if (current->text == text) return Value();  // nothing changes
  }

  std::string key = enc::def_key(db_, kind, kind == 't' || kind == 'n' ? "" : table, name);
  if (auto r = (*t)->put(key, text); !r) return std::unexpected(fail(r.error().display()));
  // Goes through the same transaction as the definition, so the two commit or roll back together.
  if (auto r = bump_catalog_version(**t); !r) return std::unexpected(r.error());

  auto& cat = mutable_catalog();
  if (kind == 'n') {
    cat.functions[name] = def;
    // A function belongs to no table, so the table entry below does not concern it.
    return Value();
  }
  const std::string& tname = kind == 't' ? name : table;
  std::shared_ptr<TableInfo> copy;
  if (auto it = cat.tables.find(tname); it != cat.tables.end()) {
    // The table entry is copied, changed and swapped in at the end, so whoever still holds the old
    // pointer keeps seeing the old definitions.
    copy = std::make_shared<TableInfo>(*it->second);
  } else {
    copy = std::make_shared<TableInfo>();
    copy->name = tname;
  }
  switch (kind) {
    case 't': copy->table = def; break;
    case 'f': copy->fields[name] = def; break;
    case 'e': copy->events[name] = def; break;
    case 'i': {
      // Remove the entries of a replaced index, then index the records already stored.
      std::string prefix = enc::index_prefix(db_, tname, name);
      // Keys are collected first and deleted after the scan, so the range does not change while it
      // is being walked. This has to come before the new entries are written: they share the
      // prefix and would be deleted with the old ones.
      std::vector<std::string> old;
      auto r = (*t)->scan(prefix, enc::prefix_end(prefix), {}, [&](std::string_view k, std::string_view) {
        old.emplace_back(k);
        return true;
      });
      if (!r) return std::unexpected(fail(r.error().display()));
      for (const auto& k : old) (void)(*t)->del(k);
      copy->indexes[name] = def;
      built_index_ = true;
      // Records another process writes meanwhile would miss this index (their writes know only
      // the old definitions, and the scan below cannot see them): the commit requires the table
      // unchanged since this snapshot.
      {
        std::string records = enc::table_prefix(db_, tname);
        if (auto u = (*t)->require_unchanged(records, enc::prefix_end(records)); !u) {
          return std::unexpected(fail(u.error().display()));
        }
      }
      // The entries written below are of the current format (a database gets the key with its
      // first index; one loaded without it is rebuilt first).
      if (auto f = (*t)->put(index_format_key(db_), kIndexFormat); !f) return std::unexpected(fail(f.error().display()));
      // A table description holding just the new index, so maintain_indexes adds entries for this
      // one and leaves the table's other indexes, already filled, alone.
      TableInfo only;
      only.name = tname;
      only.indexes[name] = def;
      // The records are read into memory before any entry is written, which keeps writes out of
      // the running scan but costs memory in proportion to the table.
      std::vector<std::pair<RecordId, Value>> records;
      auto s = table_scan(tname, [&](RecordId id, Value doc) {
        records.emplace_back(std::move(id), std::move(doc));
        return true;
      });
      if (!s) return std::unexpected(s.error());
      for (const auto& [id, doc] : records) {
        // A failure on one record ends the whole define before the catalog entry is replaced.
        if (auto m = maintain_indexes(only, id, Value(), doc); !m) return std::unexpected(m.error());
      }
      break;
    }
    default: break;
  }
  cat.tables[tname] = copy;
  (void)env;
  return Value();
}

// On each path the stored keys go first, then the catalog version is raised, and the catalog in
// memory changes last, so an early error return leaves that catalog as it was.
Result Run::remove_def(const ast::RemoveStmt& s, Env& env) {
  (void)env;
  auto t = tx(true);
  if (!t) return std::unexpected(t.error());
  // Deletes whatever starts with `prefix`, collecting the keys before the first delete so that the
  // scan is not disturbed. It stops at the first failure.
  auto del_range = [&](const std::string& prefix) -> std::expected<void, LangError> {
    std::vector<std::string> keys;
    auto r = (*t)->scan(prefix, enc::prefix_end(prefix), {}, [&](std::string_view k, std::string_view) {
      keys.emplace_back(k);
      return true;
    });
    if (!r) return std::unexpected(fail(r.error().display()));
    for (const auto& k : keys) {
      if (auto d = (*t)->del(k); !d) return std::unexpected(fail(d.error().display()));
    }
    return {};
  };
  auto bump = [&]() -> std::expected<void, LangError> {
    if (auto r = bump_catalog_version(**t); !r) return std::unexpected(r.error());
    return {};
  };
  using W = ast::RemoveStmt::What;
  // With IF EXISTS a missing target counts as success and gives an empty result; otherwise it is
  // an error.
  auto missing = [&](const std::string& what, const std::string& name) -> Result {
    if (s.if_exists) return Value();
    return std::unexpected(fail("The " + what + " '" + name + "' does not exist"));
  };
  if (s.what == W::Function) {
    if (!catalog().functions.contains(s.name)) return missing("function", "fn::" + s.name);
    (void)(*t)->del(enc::def_key(db_, 'n', "", s.name));
    if (auto b = bump(); !b) return std::unexpected(b.error());
    mutable_catalog().functions.erase(s.name);
    return Value();
  }
  if (s.what == W::Namespace || s.what == W::Database) {
    return std::unexpected(fail("removing a namespace or database is not supported"));
  }
  // When a table itself is removed its name is in `s.name`; for a field, index or event `s.table`
  // names the owner.
  const std::string& tname = s.what == W::Table ? s.name : s.table;
  const TableInfo* info = catalog().table(tname);
  if (info == nullptr) return missing("table", tname);
  if (s.what == W::Table) {
    // The kind byte precedes the table name in a definition key, so the table's definitions are
    // not one range and need a pass per kind. The prefix is a def_key without its last part, the
    // name, and so covers all names of that kind. The string terminator keeps a table "users" out
    // of reach when "user" is removed.
    for (char k : {'f', 'i', 'e'}) {
      std::string p = db_ + "!" + std::string(1, k);
      enc::append_string(p, tname);
      if (auto r = del_range(p); !r) return std::unexpected(r.error());
    }
    (void)(*t)->del(enc::def_key(db_, 't', "", tname));
    // Index entries lie under their own marker, outside the definition and record ranges, so each
    // index is cleared by name. The names come from `info`, which points into the catalog; that is
    // why the table is erased from it only at the end.
    for (const auto& [name, def] : info->indexes) {
      if (auto r = del_range(enc::index_prefix(db_, tname, name)); !r) return std::unexpected(r.error());
    }
    if (auto r = del_range(enc::table_prefix(db_, tname)); !r) return std::unexpected(r.error());
    if (auto b = bump(); !b) return std::unexpected(b.error());
    mutable_catalog().tables.erase(tname);
    return Value();
  }
  auto copy = std::make_shared<TableInfo>(*info);
  char kind = s.what == W::Field ? 'f' : s.what == W::Index ? 'i' : 'e';
  std::string name = s.what == W::Field ? path_name(s.field.parts) : s.name;
  // `m` refers to a map inside the copy, so the erase below does not show in the catalog until the
  // copy is put in place.
  auto& m = kind == 'f' ? copy->fields : kind == 'i' ? copy->indexes : copy->events;
  if (!m.contains(name)) return missing(what_name(kind), name);
  m.erase(name);
  (void)(*t)->del(enc::def_key(db_, kind, tname, name));
  if (kind == 'i') {
    // A field or event consists of its definition key alone, while an index also has entries in a
    // separate range.
    if (auto r = del_range(enc::index_prefix(db_, tname, name)); !r) return std::unexpected(r.error());
  }
  if (auto b = bump(); !b) return std::unexpected(b.error());
  mutable_catalog().tables[tname] = copy;
  return Value();
}

// Answers from the catalog without scanning the store, giving each definition as its stored text,
// which has no IF NOT EXISTS or OVERWRITE clause.
Result Run::info(const ast::InfoStmt& s, Env& env) {
  (void)env;
  auto texts = [](const std::map<std::string, DefPtr>& m, const std::string& prefix = "") {
    Object o;
    for (const auto& [k, d] : m) o[prefix + k] = Value(d->text);
    return Value(std::move(o));
  };
  if (s.level == ast::InfoStmt::Level::Table) {
    const TableInfo* t = catalog().table(s.table);
    if (t == nullptr) return std::unexpected(fail("The table '" + s.table + "' does not exist"));
    // The groups are present even when empty, so the result has the same keys for any table.
    return Value(Object{{"events", texts(t->events)},
                        {"fields", texts(t->fields)},
                        {"indexes", texts(t->indexes)},
                        {"lives", Value(Object{})},
                        {"tables", Value(Object{})}});
  }
  Object tables;
  for (const auto& [name, t] : catalog().tables) {
    // An entry without a table definition of its own has no text to show and is left out.
    if (t->table) tables[name] = Value(t->table->text);
  }
  Object functions;
  // Functions are listed under their bare names, without the "fn::" used in messages.
  for (const auto& [name, d] : catalog().functions) functions[name] = Value(d->text);
  return Value(Object{{"accesses", Value(Object{})},
                      {"analyzers", Value(Object{})},
                      {"functions", Value(std::move(functions))},
                      {"models", Value(Object{})},
                      {"params", texts(catalog().params)},
                      {"tables", Value(std::move(tables))},
                      {"users", Value(Object{})}});
}

}  // namespace docdb::engine
