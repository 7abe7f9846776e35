#include "exec/index.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "docdb/eval.h"
#include "encoding/keys.h"
#include "encoding/value_codec.h"
#include "telemetry/log.h"

namespace docdb::engine {

std::string index_format_key(std::string_view db) { return enc::def_key(db, 'v', "", "index"); }

std::string index_array_marker(std::string_view index_prefix) {
  std::string k(index_prefix);
  k.push_back('\0');  // entries start with a value tag, which is never zero
  return k;
}

namespace {

struct Contribution {
  std::string encoded;
  Value value;
  bool never_collides;  // NONE, NULL or an empty array
};

std::vector<Contribution> contributions(Value v) {
  std::vector<Contribution> out;
  auto add = [&](std::string encoded, Value x) {
    bool quiet = x.is_nullish() || (x.as_array() != nullptr && x.as_array()->empty());
    out.push_back({std::move(encoded), std::move(x), quiet});
  };
  auto* arr = v.as_array();
  if (arr == nullptr || arr->empty()) {
    std::string e;
    enc::append_ordered(e, v);
    add(std::move(e), std::move(v));
    return out;
  }
  // Repeated elements are one entry (by their encoding, the entry's identity).
  std::set<std::string_view> seen;
  out.reserve(arr->size());
  for (auto& x : *arr) {
    std::string e;
    enc::append_ordered(e, x);
    if (seen.contains(e)) continue;
    add(std::move(e), std::move(x));
    seen.insert(out.back().encoded);
  }
  return out;
}

}  // namespace

std::expected<IndexEntries, std::string> index_entries(std::string_view prefix, const ast::DefineIndexStmt& ix,
                                                       const Value& doc, std::string_view rkey) {
  IndexEntries result;
  std::vector<Value> values;
  values.reserve(ix.fields.size());
  bool single = true;  // no field holds a non-empty array: one entry of the values as they are
  for (const auto& f : ix.fields) {
    values.push_back(get_path(doc, f.parts));
    const auto* a = values.back().as_array();
    if (values.size() == 1) result.first_is_array = a != nullptr;
    single = single && (a == nullptr || a->empty());
  }
  if (single) {
    IndexEntry e;
    e.key = prefix;
    bool quiet = true;
    for (const auto& v : values) {
      enc::append_ordered(e.key, v);
      quiet = quiet && (v.is_nullish() || v.as_array() != nullptr);
    }
    e.unique = ix.unique && !quiet;
    if (e.unique) {
      e.values = std::move(values);
    } else {
      e.key += rkey;
    }
    result.entries.push_back(std::move(e));
    return result;
  }
  std::vector<std::vector<Contribution>> columns;
  columns.reserve(ix.fields.size());
  std::size_t total = 1;
  for (auto& v : values) {
    columns.push_back(contributions(std::move(v)));
    total *= columns.back().size();
    if (total > kMaxIndexEntriesPerRecord) {
      return std::unexpected("index `" + ix.name + "` would hold more than " + std::to_string(kMaxIndexEntriesPerRecord) +
                             " entries for one record (the product of its array columns' elements)");
    }
  }
  auto& out = result.entries;
  out.reserve(total);
  std::vector<std::size_t> at(columns.size(), 0);
  for (std::size_t n = 0; n < total; ++n) {
    IndexEntry e;
    e.key = prefix;
    bool quiet = true;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto& part = columns[c][at[c]];
      e.key += part.encoded;
      if (ix.unique) e.values.push_back(part.value);
      quiet = quiet && part.never_collides;
    }
    e.unique = ix.unique && !quiet;
    if (!e.unique) e.key += rkey;
    out.push_back(std::move(e));
    // The next combination: the last column varies fastest.
    for (std::size_t c = columns.size(); c-- > 0;) {
      if (++at[c] < columns[c].size()) break;
      at[c] = 0;
    }
  }
  return result;
}

const Value& equality_probe(const Value& value) {
  if (const auto* a = value.as_array(); a && !a->empty()) return a->front();
  return value;
}

namespace {

bool nested_exact(const Value& v) {
  if (v.as_int() != nullptr) return false;
  if (const auto* d = v.as_float()) return std::isfinite(*d) && *d != std::trunc(*d);
  if (const auto* a = v.as_array()) {
    for (const auto& e : *a) {
      if (!nested_exact(e)) return false;
    }
  }
  if (const auto* o = v.as_object()) {
    for (const auto& [k, e] : *o) {
      if (!nested_exact(e)) return false;
    }
  }
  return true;
}

}  // namespace

bool probe_is_exact(const Value& probe) {
  if (const auto* i = probe.as_int()) return std::abs(*i) < (std::int64_t{1} << 53);
  if (const auto* d = probe.as_float()) return std::isfinite(*d) && std::abs(*d) < 9e15;
  return nested_exact(probe);
}

std::expected<std::size_t, DbError> rebuild_indexes(kv::Transaction& tx, const std::string& db, const Catalog& catalog) {
  auto storage = [](const kv::KvError& e) { return DbError(DbErrorCode::Storage, e.display()); };
  auto holds_array = [](const ast::DefineIndexStmt& ix, const Value& doc) {
    return std::any_of(ix.fields.begin(), ix.fields.end(),
                       [&](const ast::Idiom& f) { return get_path(doc, f.parts).as_array() != nullptr; });
  };
  std::size_t shared = 0;
  for (const auto& [tname, table] : catalog.tables) {
    if (table->indexes.empty()) continue;
    // Entries of values other than arrays are the same in both formats: only records that hold an
    // array in an indexed field need new ones, so only those are kept here.
    std::vector<std::pair<std::string, Value>> records;  // encoded record key, record
    std::string tprefix = enc::table_prefix(db, tname);
    std::size_t unreadable = 0;
    auto s = tx.scan(tprefix, enc::prefix_end(tprefix), {}, [&](std::string_view key, std::string_view value) {
      // A record that cannot be decoded stays as it is (reading it fails as before) rather than
      // keeping the whole database from opening.
      auto v = enc::decode_record(value);
      if (!v) {
        ++unreadable;
        return true;
      }
      for (const auto& [iname, def] : table->indexes) {
        if (holds_array(def->as<ast::DefineIndexStmt>(), *v)) {
          records.emplace_back(std::string(key.substr(tprefix.size())), std::move(*v));
          break;
        }
      }
      return true;
    });
    if (!s) return std::unexpected(storage(s.error()));
    if (unreadable > 0) {
      telemetry::warn("docdb", "records that cannot be decoded left as they are while rebuilding indexes",
                      {{"table", tname}, {"records", unreadable}});
    }
    for (const auto& [iname, def] : table->indexes) {
      const auto& ix = def->as<ast::DefineIndexStmt>();
      std::string prefix = enc::index_prefix(db, tname, iname);
      std::vector<const std::pair<std::string, Value>*> affected;
      for (const auto& r : records) {
        if (holds_array(ix, r.second)) affected.push_back(&r);
      }
      if (affected.empty()) continue;
      // First every older entry of these records goes (its values whole; unique unless all of
      // them were NONE or NULL), then the new ones are written, so that no new entry meets an
      // older one that is about to go.
      for (const auto* r : affected) {
        std::string k = prefix;
        bool quiet = true;
        for (const auto& f : ix.fields) {
          Value v = get_path(r->second, f.parts);
          quiet = quiet && v.is_nullish();
          enc::append_ordered(k, v);
        }
        if (!ix.unique || quiet) k += r->first;
        if (auto d = tx.del(k); !d) return std::unexpected(storage(d.error()));
      }
      std::string existing;
      bool arrays = false;
      for (const auto* r : affected) {
        const auto& [rkey, doc] = *r;
        auto entries = index_entries(prefix, ix, doc, rkey);
        if (!entries) {
          // Such a record could not have been written with this format; it stays out of the index.
          telemetry::warn("docdb", "a record left out of an index while rebuilding it",
                          {{"table", tname}, {"index", iname}, {"reason", entries.error()}});
          continue;
        }
        arrays = arrays || entries->first_is_array;
        for (auto& e : entries->entries) {
          if (e.unique) {
            auto g = tx.get(e.key, &existing);
            if (!g) return std::unexpected(storage(g.error()));
            if (*g && existing != rkey) {
              ++shared;
              e.key += rkey;
              if (auto p = tx.put(e.key, ""); !p) return std::unexpected(storage(p.error()));
              continue;
            }
            if (auto p = tx.put(e.key, rkey); !p) return std::unexpected(storage(p.error()));
          } else if (auto p = tx.put(e.key, ""); !p) {
            return std::unexpected(storage(p.error()));
          }
        }
      }
      if (arrays) {
        if (auto p = tx.put(index_array_marker(prefix), ""); !p) return std::unexpected(storage(p.error()));
      }
    }
  }
  if (auto p = tx.put(index_format_key(db), kIndexFormat); !p) return std::unexpected(storage(p.error()));
  if (shared > 0) {
    telemetry::warn("docdb", "unique index entries shared by several records kept for each of them",
                    {{"entries", shared}});
  }
  return shared;
}

}  // namespace docdb::engine
