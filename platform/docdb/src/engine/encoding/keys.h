// Order-preserving key encoding of everything the engine stores.
//
// Every key of a database starts with its prefix:  "/" ns-string db-string
// where each string is written escaped (0x00 → 0x00 0xFF) and terminated by 0x00 0x01, so the
// prefix of one database is never a prefix of another's and keys sort by name.
//
//   prefix "*" table-string key             a record (value: the record, value_codec.h)
//   prefix "!" kind table-string name-string a definition (kind: 't' table, 'f' field,
//                                            'i' index, 'e' event, 'n' function, 'p' param;
//                                            table-string empty for 'n', 't', 'p')
//   prefix "+" table-string index-string values [key]
//                                            an index entry; unique indexes end after the
//                                            values (value: the record key), plain ones append
//                                            the record key (value: empty)
//   prefix "~" table-string key dir edge-table-string edge-key
//                                            a graph entry of the record table:key; dir '>' for
//                                            an edge whose `in` is the record, '<' whose `out`
//                                            is it (value: empty)
//   "#root"                                  the store's root credentials (outside any database)
//
// `key` is the order-preserving encoding of a record key and `values` of index values
// (encode_ordered). Sorting by these bytes sorts by the language's value order within a kind;
// kinds sort by their tag: none < null < bool < number < string < duration < datetime < uuid <
// array < object < bytes < record. Ints and floats carry different tags, so an index holding
// both groups them by kind (lookups probe both forms of an integral number).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "docdb/value.h"

namespace docdb::enc {

// Tags of encode_ordered, in sort order.
enum Tag : std::uint8_t {
  kEnd = 0x00,  // end of an array or object
  kNone = 0x01,
  kNull = 0x02,
  kFalse = 0x03,
  kTrue = 0x04,
  kInt = 0x05,
  kFloat = 0x06,
  kString = 0x07,
  kDuration = 0x08,
  kDatetime = 0x09,
  kUuid = 0x0A,
  kArray = 0x0B,
  kObject = 0x0C,
  kBytes = 0x0D,
  kRecord = 0x0E,
};

void append_string(std::string& out, std::string_view s);   // escaped + terminator
void append_ordered(std::string& out, const Value& v);
void append_record_key(std::string& out, const RecordKey& k);
// Decoders advance `in`; nullopt on malformed input.
std::optional<std::string> read_string(std::string_view& in);
std::optional<Value> read_ordered(std::string_view& in);
std::optional<RecordKey> read_record_key(std::string_view& in);

// The first key after every key that starts with `prefix`.
std::string prefix_end(std::string_view prefix);

// Key builders. `db` is the database prefix (db_prefix()).
std::string db_prefix(std::string_view ns, std::string_view db);
std::string table_prefix(std::string_view db, std::string_view table);  // prefix "*" table
void record_key(std::string& out, std::string_view db, std::string_view table, const RecordKey& key);
std::string record_key(std::string_view db, const RecordId& id);
std::string def_key(std::string_view db, char kind, std::string_view table, std::string_view name);
std::string def_prefix(std::string_view db);
std::string index_prefix(std::string_view db, std::string_view table, std::string_view index);
std::string graph_prefix(std::string_view db, const RecordId& id, char dir);
std::string graph_key(std::string_view db, const RecordId& id, char dir, const RecordId& edge);
// The edge id at the end of a graph key whose prefix (graph_prefix) is `prefix_len` long.
std::optional<RecordId> graph_edge(std::string_view key, std::size_t prefix_len);
inline constexpr std::string_view kRootKey = "#root";

}  // namespace docdb::enc
