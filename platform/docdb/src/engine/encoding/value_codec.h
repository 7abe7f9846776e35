// The compact binary form of stored values (records, definitions' values).
//
// One tag byte per value, then:
//   0 none | 1 null | 2 false | 3 true
//   4 int      zig-zag varint
//   5 float    8 bytes little-endian IEEE 754
//   6 string   varint length, UTF-8 bytes
//   7 duration zig-zag varint nanoseconds
//   8 datetime zig-zag varint nanoseconds since the epoch
//   9 uuid     16 bytes
//  10 array    varint count, values
//  11 object   varint count, (varint key length, key bytes, value) in key order
//  12 bytes    varint length, bytes
//  13 record   varint table length, table bytes, the key as a value (int/string/uuid/array/object)
// A stored record value starts with a format byte (currently 1) so the form can change later.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "docdb/value.h"

namespace docdb::enc {

inline constexpr char kRecordFormat = 1;

void encode_value(std::string& out, const Value& v);
std::optional<Value> decode_value(std::string_view& in);

// A whole stored record: the format byte and the value.
std::string encode_record(const Value& v);
std::optional<Value> decode_record(std::string_view in);

}  // namespace docdb::enc
