/*
 * Packs a value into a tag byte and a short payload, and rebuilds it from those bytes. Unlike the
 * key encoding, the result is made for size and not for sorting: small integers take few bytes,
 * and lengths or counts stand before their content, so nothing is escaped. encode_value and
 * decode_value recurse through nested values and must agree on the tag numbers. encode_record and
 * decode_record wrap them with a format byte for a whole stored record.
 */
#include "encoding/value_codec.h"

#include <cstring>

namespace docdb::enc {
namespace {

// Writes seven bits at a time, lowest first, with the top bit set while more bytes follow: 300
// becomes AC 02. A full 64-bit number takes ten bytes.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
std::optional<std::uint64_t> get_varint(std::string_view& in) {
  std::uint64_t v = 0;
  // The limit on `shift` stops after ten bytes, since a shift by 64 or more is undefined. Input
  // that ends early, or still asks for more after the tenth byte, gives nullopt.
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto b = static_cast<std::uint8_t>(in[0]);
    in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}
// Moves the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. Written directly, -1 would have all 64 bits set and take ten bytes.
void put_signed(std::string& out, std::int64_t v) {
  put_varint(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}
std::optional<std::int64_t> get_signed(std::string_view& in) {
  auto u = get_varint(in);
  if (!u) return std::nullopt;
  // The right-hand side is 0 for an even number and all ones for an odd one, which inverts the
  // bits back: 3 gives 1 with all bits flipped, that is -2.
  return static_cast<std::int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
}
void put_bytes(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}
// The returned view points into the caller's buffer, so callers copy it into the value they build.
// A length beyond the remaining input is refused before anything is cut off.
std::optional<std::string_view> get_bytes(std::string_view& in) {
  auto n = get_varint(in);
  if (!n || *n > in.size()) return std::nullopt;
  auto s = in.substr(0, *n);
  in.remove_prefix(*n);
  return s;
}

}  // namespace

void encode_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::None: out.push_back(0); return;
    case Kind::Null: out.push_back(1); return;
    case Kind::Bool: out.push_back(*v.as_bool() ? 3 : 2); return;
    case Kind::Int: out.push_back(4); put_signed(out, *v.as_int()); return;
    case Kind::Float: {
      out.push_back(5);
      char b[8];
      // Copies the bytes as they lie in memory, so -0 stays -0 here, whereas append_f64 turns it
      // into 0.
      std::memcpy(b, v.as_float(), 8);
      out.append(b, 8);
      return;
    }
    case Kind::String: out.push_back(6); put_bytes(out, *v.as_string()); return;
    case Kind::Duration: out.push_back(7); put_signed(out, v.as_duration()->nanos); return;
    case Kind::Datetime: out.push_back(8); put_signed(out, v.as_datetime()->nanos); return;
    case Kind::Uuid: out.push_back(9); out.append(reinterpret_cast<const char*>(v.as_uuid()->bytes.data()), 16); return;
    case Kind::Array:
      out.push_back(10);
      put_varint(out, v.as_array()->size());
      for (const auto& e : *v.as_array()) encode_value(out, e);
      return;
    case Kind::Object:
      out.push_back(11);
      put_varint(out, v.as_object()->size());
      for (const auto& [k, e] : *v.as_object()) {
        put_bytes(out, k);
        encode_value(out, e);
      }
      return;
    case Kind::Bytes: {
      out.push_back(12);
      const auto& d = v.as_bytes()->data;
      put_bytes(out, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
      return;
    }
    case Kind::RecordId: {
      out.push_back(13);
      const auto& r = *v.as_record();
      put_bytes(out, r.table);
      // The key is written as a complete value with its own tag, so decoding can tell its type:
      // the integer key 5 becomes 04 0A.
      std::visit([&](const auto& k) { encode_value(out, Value(k)); }, r.key);
      return;
    }
  }
}

std::optional<Value> decode_value(std::string_view& in) {
  if (in.empty()) return std::nullopt;
  auto tag = static_cast<std::uint8_t>(in[0]);
  in.remove_prefix(1);
  switch (tag) {
    case 0: return Value();
    case 1: return Value::null();
    case 2: return Value(false);
    case 3: return Value(true);
    case 4: { auto i = get_signed(in); if (!i) return std::nullopt; return Value(*i); }
    case 5: {
      if (in.size() < 8) return std::nullopt;
      double d;
      std::memcpy(&d, in.data(), 8);
      in.remove_prefix(8);
      return Value(d);
    }
    case 6: { auto s = get_bytes(in); if (!s) return std::nullopt; return Value(std::string(*s)); }
    case 7: { auto i = get_signed(in); if (!i) return std::nullopt; return Value(Duration{*i}); }
    case 8: { auto i = get_signed(in); if (!i) return std::nullopt; return Value(Datetime{*i}); }
    case 9: {
      if (in.size() < 16) return std::nullopt;
      Uuid u;
      std::memcpy(u.bytes.data(), in.data(), 16);
      in.remove_prefix(16);
      return Value(u);
    }
    case 10: {
      auto n = get_varint(in);
      // An element takes at least one byte, its tag, so a count above the remaining bytes cannot
      // be right. Checking it here makes a damaged count fail before reserve asks for the memory.
      if (!n || *n > in.size()) return std::nullopt;
      Array a;
      a.reserve(*n);
      for (std::uint64_t i = 0; i < *n; ++i) {
        auto e = decode_value(in);
        if (!e) return std::nullopt;
        a.push_back(std::move(*e));
      }
      return Value(std::move(a));
    }
    case 11: {
      auto n = get_varint(in);
      if (!n || *n > in.size()) return std::nullopt;
      Object o;
      for (std::uint64_t i = 0; i < *n; ++i) {
        auto k = get_bytes(in);
        if (!k) return std::nullopt;
        auto e = decode_value(in);
        if (!e) return std::nullopt;
        // Entries were written in the object's own order, so each key belongs at the end and the
        // hint spares a search.
        o.emplace_hint(o.end(), std::string(*k), std::move(*e));
      }
      return Value(std::move(o));
    }
    case 12: {
      auto s = get_bytes(in);
      if (!s) return std::nullopt;
      return Value(Bytes{std::vector<std::uint8_t>(s->begin(), s->end())});
    }
    case 13: {
      auto t = get_bytes(in);
      if (!t) return std::nullopt;
      auto k = decode_value(in);
      if (!k) return std::nullopt;
      // The key 0 only fills the field until the switch sets the decoded one; a kind that cannot
      // be a record key returns nullopt instead.
      RecordId r{std::string(*t), RecordKey{std::int64_t{0}}};
      switch (k->kind()) {
        case Kind::Int: r.key = *k->as_int(); break;
        case Kind::String: r.key = std::move(*k->as_string()); break;
        case Kind::Uuid: r.key = *k->as_uuid(); break;
        case Kind::Array: r.key = std::move(*k->as_array()); break;
        case Kind::Object: r.key = std::move(*k->as_object()); break;
        default: return std::nullopt;
      }
      return Value(std::move(r));
    }
    default: return std::nullopt;
  }
}

std::string encode_record(const Value& v) {
  std::string out;
  out.push_back(kRecordFormat);
  encode_value(out, v);
  return out;
}

// Refuses an unknown format byte and also bytes left over after the value: 01 03 is a stored
// `true`, while 01 03 00 is rejected. decode_value cannot check this itself, because inside an
// array or object more bytes normally follow.
std::optional<Value> decode_record(std::string_view in) {
  if (in.empty() || in[0] != kRecordFormat) return std::nullopt;
  in.remove_prefix(1);
  auto v = decode_value(in);
  if (!v || !in.empty()) return std::nullopt;
  return v;
}

}  // namespace docdb::enc
