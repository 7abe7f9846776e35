/*
 * Builds and reads the byte strings used as store keys, laid out so that plain byte comparison
 * gives the wanted order. Numbers become eight-byte words with their bits adjusted for sorting,
 * strings are escaped and terminated, and arrays and objects recurse through append_ordered. The
 * builders near the end put these parts behind a database prefix and a marker byte, which gives
 * each sort of entry its own range to scan. Readers take parts off the front of the view they are
 * given, so parts must be read in the order they were appended.
 */
#include "encoding/keys.h"

#include <bit>
#include <cstring>

namespace docdb::enc {
namespace {

// Writes the most significant byte first, since byte comparison decides at the first difference:
// 255 ends in 00 FF and 256 in 01 00, so 256 sorts later.
void append_u64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
}
std::optional<std::uint64_t> read_u64(std::string_view& in) {
  if (in.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[static_cast<std::size_t>(i)]);
  in.remove_prefix(8);
  return v;
}
void append_i64(std::string& out, std::int64_t v) {
  // Flipping the sign bit puts negative numbers below the others: -1 starts with 7F, while 0
  // becomes 80 followed by zeros.
  append_u64(out, static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63));
}
std::optional<std::int64_t> read_i64(std::string_view& in) {
  auto u = read_u64(in);
  if (!u) return std::nullopt;
  return static_cast<std::int64_t>(*u ^ (std::uint64_t{1} << 63));
}
void append_f64(std::string& out, double d) {
  if (d == 0) d = 0.0;  // -0 and 0 are one key
  auto bits = std::bit_cast<std::uint64_t>(d);
  // Non-negative numbers get the top bit set and so sort above negative ones. Negative ones are
  // inverted whole, because a larger magnitude must sort lower: -2.0 (C0 00…) becomes 3F FF…, -1.0
  // (BF F0…) becomes 40 0F…, and 1.0 (3F F0…) becomes BF F0….
  bits = (bits & (std::uint64_t{1} << 63)) ? ~bits : bits | (std::uint64_t{1} << 63);
  append_u64(out, bits);
}
std::optional<double> read_f64(std::string_view& in) {
  auto u = read_u64(in);
  if (!u) return std::nullopt;
  // Here a set top bit means the number was not negative, so only that bit is cleared; otherwise
  // all bits are inverted back.
  std::uint64_t bits = (*u & (std::uint64_t{1} << 63)) ? *u & ~(std::uint64_t{1} << 63) : ~*u;
  return std::bit_cast<double>(bits);
}

}  // namespace

// The terminator 00 01 sorts below an escaped zero 00 FF and below any other byte, so a string
// comes before its own extensions: "a" is 61 00 01, "a" plus a zero byte is 61 00 FF 00 01. It
// also keeps neighbours apart: "ab","c" and "a","bc" give different keys.
void append_string(std::string& out, std::string_view s) {
  for (char c : s) {
    out.push_back(c);
    if (c == '\0') out.push_back('\xFF');
  }
  out.push_back('\0');
  out.push_back('\x01');
}

// Undoes append_string and moves `in` past the terminator, ready for the next part. On failure
// `in` stays where it was.
std::optional<std::string> read_string(std::string_view& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\0') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 1 >= in.size()) return std::nullopt;
    if (in[i + 1] == '\xFF') {
      out.push_back('\0');
      ++i;
      continue;
    }
    // After a zero byte only FF (an escaped zero) or 01 (the end) can follow; anything else was
    // not written by append_string.
    if (in[i + 1] != '\x01') return std::nullopt;
    in.remove_prefix(i + 2);
    return out;
  }
  return std::nullopt;
}

void append_ordered(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::None: out.push_back(kNone); return;
    case Kind::Null: out.push_back(kNull); return;
    case Kind::Bool: out.push_back(*v.as_bool() ? kTrue : kFalse); return;
    case Kind::Int: out.push_back(kInt); append_i64(out, *v.as_int()); return;
    case Kind::Float: out.push_back(kFloat); append_f64(out, *v.as_float()); return;
    case Kind::String: out.push_back(kString); append_string(out, *v.as_string()); return;
    case Kind::Duration: out.push_back(kDuration); append_i64(out, v.as_duration()->nanos); return;
    case Kind::Datetime: out.push_back(kDatetime); append_i64(out, v.as_datetime()->nanos); return;
    case Kind::Uuid:
      out.push_back(kUuid);
      // A fixed 16 bytes, so neither a length nor a terminator is needed.
      out.append(reinterpret_cast<const char*>(v.as_uuid()->bytes.data()), 16);
      return;
    case Kind::Array:
      out.push_back(kArray);
      for (const auto& e : *v.as_array()) append_ordered(out, e);
      // kEnd is lower than the tag of any element, so a shorter array sorts before one that
      // continues it: after the shared 1, [1] has 00 where [1, 2] has 05.
      out.push_back(kEnd);
      return;
    case Kind::Object:
      out.push_back(kObject);
      for (const auto& [k, e] : *v.as_object()) {
        append_string(out, k);
        append_ordered(out, e);
      }
      out.push_back(kEnd);
      return;
    case Kind::Bytes: {
      out.push_back(kBytes);
      const auto& d = v.as_bytes()->data;
      // Raw bytes may contain zeros and therefore need the string escaping too: 01 00 02 is
      // written as 01 00 FF 02 00 01.
      append_string(out, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
      return;
    }
    case Kind::RecordId:
      out.push_back(kRecord);
      append_string(out, v.as_record()->table);
      append_record_key(out, v.as_record()->key);
      return;
  }
}

// Uses the same tags and layouts as append_ordered, which is what lets read_record_key decode a
// key through read_ordered. The case numbers are the positions of the alternatives in RecordKey,
// so reordering that type changes what is written here.
void append_record_key(std::string& out, const RecordKey& k) {
  switch (k.index()) {
    case 0: out.push_back(kInt); append_i64(out, std::get<0>(k)); return;
    case 1: out.push_back(kString); append_string(out, std::get<1>(k)); return;
    case 2: out.push_back(kUuid); out.append(reinterpret_cast<const char*>(std::get<2>(k).bytes.data()), 16); return;
    case 3:
      out.push_back(kArray);
      for (const auto& e : std::get<3>(k)) append_ordered(out, e);
      out.push_back(kEnd);
      return;
    default:
      out.push_back(kObject);
      for (const auto& [key, e] : std::get<4>(k)) {
        append_string(out, key);
        append_ordered(out, e);
      }
      out.push_back(kEnd);
      return;
  }
}

// The tag is consumed before its payload is checked, so after a nullopt `in` may be partly
// advanced and should not be read further.
std::optional<Value> read_ordered(std::string_view& in) {
  if (in.empty()) return std::nullopt;
  auto tag = static_cast<std::uint8_t>(in[0]);
  in.remove_prefix(1);
  switch (tag) {
    case kNone: return Value();
    case kNull: return Value::null();
    case kFalse: return Value(false);
    case kTrue: return Value(true);
    case kInt: { auto i = read_i64(in); if (!i) return std::nullopt; return Value(*i); }
    case kFloat: { auto d = read_f64(in); if (!d) return std::nullopt; return Value(*d); }
    case kString: { auto s = read_string(in); if (!s) return std::nullopt; return Value(std::move(*s)); }
    case kDuration: { auto i = read_i64(in); if (!i) return std::nullopt; return Value(Duration{*i}); }
    case kDatetime: { auto i = read_i64(in); if (!i) return std::nullopt; return Value(Datetime{*i}); }
    case kUuid: {
      if (in.size() < 16) return std::nullopt;
      Uuid u;
      std::memcpy(u.bytes.data(), in.data(), 16);
      in.remove_prefix(16);
      return Value(u);
    }
    case kArray: {
      Array a;
      while (!in.empty() && in[0] != kEnd) {
        auto e = read_ordered(in);
        if (!e) return std::nullopt;
        a.push_back(std::move(*e));
      }
      // The loop also stops when the input runs out; without a closing kEnd the array is cut short
      // and refused.
      if (in.empty()) return std::nullopt;
      in.remove_prefix(1);
      return Value(std::move(a));
    }
    case kObject: {
      Object o;
      while (!in.empty() && in[0] != kEnd) {
        auto k = read_string(in);
        if (!k) return std::nullopt;
        auto e = read_ordered(in);
        if (!e) return std::nullopt;
        o.emplace(std::move(*k), std::move(*e));
      }
      if (in.empty()) return std::nullopt;
      in.remove_prefix(1);
      return Value(std::move(o));
    }
    case kBytes: {
      auto s = read_string(in);
      if (!s) return std::nullopt;
      return Value(Bytes{std::vector<std::uint8_t>(s->begin(), s->end())});
    }
    case kRecord: {
      auto t = read_string(in);
      if (!t) return std::nullopt;
      auto k = read_record_key(in);
      if (!k) return std::nullopt;
      return Value(RecordId{std::move(*t), std::move(*k)});
    }
    default: return std::nullopt;
  }
}

// Decodes any value, then accepts just the five kinds a record key can have; a float or bool, for
// example, leaves `out` empty.
std::optional<RecordKey> read_record_key(std::string_view& in) {
  auto v = read_ordered(in);
  std::optional<RecordKey> out;
  if (!v) return out;
  switch (v->kind()) {
    case Kind::Int: out.emplace(std::in_place_index<0>, *v->as_int()); break;
    case Kind::String: out.emplace(std::in_place_index<1>, std::move(*v->as_string())); break;
    case Kind::Uuid: out.emplace(std::in_place_index<2>, *v->as_uuid()); break;
    case Kind::Array: out.emplace(std::in_place_index<3>, std::move(*v->as_array())); break;
    case Kind::Object: out.emplace(std::in_place_index<4>, std::move(*v->as_object())); break;
    default: break;
  }
  return out;
}

// Raises the last byte that can be raised and drops the FF bytes after it: "ab" gives "ac", and 61
// FF gives 62. A table prefix ending in 00 01 thus ends its range at 00 02.
std::string prefix_end(std::string_view prefix) {
  std::string out(prefix);
  while (!out.empty()) {
    auto c = static_cast<std::uint8_t>(out.back());
    if (c != 0xFF) {
      out.back() = static_cast<char>(c + 1);
      return out;
    }
    out.pop_back();
  }
  return out;  // empty: to the end of the key space
}

std::string db_prefix(std::string_view ns, std::string_view db) {
  std::string out = "/";
  append_string(out, ns);
  append_string(out, db);
  return out;
}

// `db` is already encoded and is copied as it is. The terminator after the table name keeps the
// range of "user" from taking in "users".
std::string table_prefix(std::string_view db, std::string_view table) {
  std::string out(db);
  out.push_back('*');
  append_string(out, table);
  return out;
}

// Replaces the contents of `out`, so one buffer can serve many keys. Neither `db` nor `table` may
// point into `out`, as it is cleared first.
void record_key(std::string& out, std::string_view db, std::string_view table, const RecordKey& key) {
  out.clear();
  out.append(db);
  out.push_back('*');
  append_string(out, table);
  append_record_key(out, key);
}

std::string record_key(std::string_view db, const RecordId& id) {
  std::string out;
  record_key(out, db, id.table, id.key);
  return out;
}

std::string def_prefix(std::string_view db) {
  std::string out(db);
  out.push_back('!');
  return out;
}

// The kind comes before the table, so one table's fields, indexes and events lie in three separate
// ranges. An empty table still writes its terminator, which keeps the layout the same for all
// kinds.
std::string def_key(std::string_view db, char kind, std::string_view table, std::string_view name) {
  std::string out(db);
  out.push_back('!');
  out.push_back(kind);
  append_string(out, table);
  append_string(out, name);
  return out;
}

std::string index_prefix(std::string_view db, std::string_view table, std::string_view index) {
  std::string out(db);
  out.push_back('+');
  append_string(out, table);
  append_string(out, index);
  return out;
}

// The direction follows the record key, so the entries of one direction form a range of their own,
// with '<' (3C) ahead of '>' (3E).
std::string graph_prefix(std::string_view db, const RecordId& id, char dir) {
  std::string out(db);
  out.push_back('~');
  append_string(out, id.table);
  append_record_key(out, id.key);
  out.push_back(dir);
  return out;
}

std::string graph_key(std::string_view db, const RecordId& id, char dir, const RecordId& edge) {
  std::string out = graph_prefix(db, id, dir);
  append_string(out, edge.table);
  append_record_key(out, edge.key);
  return out;
}

// Skips the prefix by length without comparing it, so `key` must come from a scan of the
// graph_prefix that `prefix_len` was taken from.
std::optional<RecordId> graph_edge(std::string_view key, std::size_t prefix_len) {
  if (key.size() < prefix_len) return std::nullopt;
  key.remove_prefix(prefix_len);
  auto t = read_string(key);
  if (!t) return std::nullopt;
  auto k = read_record_key(key);
  if (!k) return std::nullopt;
  return RecordId{std::move(*t), std::move(*k)};
}

}  // namespace docdb::enc
