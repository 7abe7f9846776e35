// Index entries: what an index holds for one record, and the rebuild of indexes written in an
// older entry format.
//
// A column whose value is an array contributes each distinct element (an empty array contributes
// itself), any other value contributes itself; a record gets one entry per combination of its
// columns' contributions. An entry of a UNIQUE index is keyed by its values alone (value: the
// record key), unless all of its values are NONE, NULL or an empty array, which never collide
// and are kept like plain entries, keyed by values and record key (value: empty).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "docdb/client.h"
#include "docdb/kv.h"
#include "docdb/value.h"

namespace docdb::engine {

// The entry format stores hold, kept under the format key of each database that has indexes.
// Stores written before it existed held one entry per whole array; they are rebuilt on first use.
inline constexpr std::string_view kIndexFormat = "2";
std::string index_format_key(std::string_view db);

// A key inside the index's range, before every entry, present once a record held an array in
// the index's first field: entries then no longer follow the order of that field's values.
std::string index_array_marker(std::string_view index_prefix);

// Composite indexes over several arrays hold the cross product of their elements; a record whose
// product exceeds this is refused rather than indexed.
inline constexpr std::size_t kMaxIndexEntriesPerRecord = 100000;

struct IndexEntry {
  std::string key;  // the index prefix, the encoded values and, unless `unique`, the record key
  bool unique = false;
  std::vector<Value> values;  // of a UNIQUE index's entry, for the duplicate error's text
};

struct IndexEntries {
  std::vector<IndexEntry> entries;
  bool first_is_array = false;  // the first field holds an array (see index_array_marker)
};

// The entries of index `ix` for `doc`, whose encoded record key is `rkey` and index prefix
// `prefix`. Fails only when the record would need more than kMaxIndexEntriesPerRecord entries.
std::expected<IndexEntries, std::string> index_entries(std::string_view prefix, const ast::DefineIndexStmt& ix,
                                                       const Value& doc, std::string_view rkey);

// What an equality lookup of `value` in one column probes: the value itself, or for an array the
// first element (every record equal to a non-empty array holds an entry of its first element).
const Value& equality_probe(const Value& value);

// Whether a probe finds every entry that compares equal to it. Entries hold the exact encoding,
// where 1 and 1.0 differ; lookups try both forms of an integral number at the top, but not inside
// an array or object, so such probes are left to a scan.
bool probe_is_exact(const Value& probe);

// Brings the indexes of database `db` to the current entry format in `tx` and records it. Only
// records holding an array in an indexed field have other entries in the older format, so only
// theirs are replaced. Entries that the older format let two records share in a UNIQUE index are
// kept for both (the second one keyed like a plain entry) so that no record drops out of the
// index; their count is returned.
std::expected<std::size_t, DbError> rebuild_indexes(kv::Transaction& tx, const std::string& db, const Catalog& catalog);

}  // namespace docdb::engine
