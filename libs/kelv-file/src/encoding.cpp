/*
 * Converts application settings, triggers, target triples, address tables and raw byte blocks to a
 * compact binary stream and back. Encoder appends to one growing buffer, while Decoder moves a
 * single cursor forward over a byte span and checks the remaining length before each read. The
 * encode overloads and the decode_* functions are built on these two and must visit fields in the
 * same order, since the stream holds lengths, presence flags and kind indexes but no field names.
 * The first failure stops the work: encoders return false and decoders return an unexpected value
 * holding a message.
 */
#include "encoding.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "text_forms.h"

namespace kelv::file::detail {

// ---- Encoder ------------------------------------------------------------------------------------

namespace {

// Shifting emits the lowest byte first whatever the byte order of the host, so the 16-bit value
// 0x012C becomes 2C 01. T alone decides how many bytes are written, so a caller must pass exactly
// the width the reader expects.
template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Values up to 250 are their own single byte, while the lead bytes 251, 252 and 253 announce 2, 4
// or 8 further bytes. The shortest form that fits is chosen: 250 gives FA, 251 gives FB FB 00, and
// 65536 gives FC 00 00 01 00.
void Encoder::varint(std::uint64_t v) {
  if (v <= 250) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    u8(251);
    put_le(out_, static_cast<std::uint16_t>(v));
  } else if (v <= 0xFFFFFFFF) {
    u8(252);
    put_le(out_, static_cast<std::uint32_t>(v));
  } else {
    u8(253);
    put_le(out_, v);
  }
}

// Interleaves negative and positive numbers so that small magnitudes stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3. The right shift by 63 yields all ones for a negative v and zero
// otherwise, which flips the doubled value only when v is negative.
void Encoder::zigzag(std::int64_t v, int width) {
  // Shifting a 64-bit one by 64 is undefined, so the full width gets its own all-ones mask. For
  // narrower widths the mask keeps the result within what the decoder accepts: -32768 at width 16
  // becomes 65535.
  const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << width) - 1);
  const std::uint64_t encoded = ((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)) & mask;
  varint(encoded);
}

// The bit pattern is written as it stands, in a fixed four bytes with no lead byte, so negative
// zero and NaN payloads are kept.
void Encoder::f32(float v) {
  put_le(out_, std::bit_cast<std::uint32_t>(v));
}
void Encoder::f64(double v) {
  put_le(out_, std::bit_cast<std::uint64_t>(v));
}

// No length is written, because the first UTF-8 byte already tells the decoder how many bytes
// follow. A rejected value leaves the buffer unchanged.
bool Encoder::character(char32_t c) {
  if (!is_scalar(c)) return false;
  std::string s;
  append_utf8(s, c);
  out_.insert(out_.end(), s.begin(), s.end());
  return true;
}

// Validity is checked before the length goes out, so refused text adds nothing to the buffer. The
// length counts bytes, not characters: a two-byte character such as U+00E9 is written as 02 C3 A9.
bool Encoder::text(std::string_view s) {
  if (!support::utf8::valid(s)) return false;
  varint(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
  return true;
}

void Encoder::bytes(std::span<const std::uint8_t> b) {
  varint(b.size());
  raw(b);
}

// ---- Decoder ------------------------------------------------------------------------------------

namespace {

std::unexpected<std::string> end_error() {
  return std::unexpected(std::string(kUnexpectedEnd));
}

// Rebuilds an unsigned value from its lowest byte upwards, mirroring put_le. The span must hold at
// least sizeof(T) bytes; callers ensure this by passing the result of a take of that exact size.
template <class T>
T get_le(std::span<const std::uint8_t> b) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
  return v;
}

}  // namespace

// Returns a view into the input, not a copy, and moves the cursor only on success. Comparing n
// with the remaining count avoids the overflow that adding n to the position could cause, and it
// also makes the later casts to size_t lossless.
Decoded<std::span<const std::uint8_t>> Decoder::take(std::uint64_t n) {
  if (n > remaining()) return end_error();
  auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Decoded<std::uint8_t> Decoder::u8() {
  if (remaining() < 1) return end_error();
  return bytes_[pos_++];
}

// The width limits which lead bytes are accepted, so the result always fits the type the caller
// narrows it to. At width 16 the lead bytes 252 and 253 are refused, at width 32 only 253 of these
// is, and 254 and 255 are errors at every width.
Decoded<std::uint64_t> Decoder::varint(int width) {
  auto tag = u8();
  if (!tag) return std::unexpected(tag.error());
  const auto invalid = [&] {
    return std::unexpected(
        fmt::format("invalid integer encoding: a {}-bit number cannot start with the byte {}", width, *tag));
  };
  if (*tag <= 250) return *tag;
  if (*tag == 251) {
    auto b = take(2);
    if (!b) return std::unexpected(b.error());
    return get_le<std::uint16_t>(*b);
  }
  if (*tag == 252 && width >= 32) {
    auto b = take(4);
    if (!b) return std::unexpected(b.error());
    return get_le<std::uint32_t>(*b);
  }
  if (*tag == 253 && width >= 64) {
    auto b = take(8);
    if (!b) return std::unexpected(b.error());
    return get_le<std::uint64_t>(*b);
  }
  return invalid();
}

// The lowest bit carries the sign: 3 becomes 1 ^ -1, which is -2, and 4 becomes 2. Because varint
// bounds its result by width, the signed value fits the same width; 65535 at width 16 gives 32767
// ^ -1, or -32768.
Decoded<std::int64_t> Decoder::zigzag(int width) {
  auto n = varint(width);
  if (!n) return std::unexpected(n.error());
  return static_cast<std::int64_t>(*n >> 1) ^ -static_cast<std::int64_t>(*n & 1);
}

Decoded<bool> Decoder::boolean() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(fmt::format("invalid boolean value: {}", *b));
  return *b == 1;
}

Decoded<float> Decoder::f32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return std::bit_cast<float>(get_le<std::uint32_t>(*b));
}

Decoded<double> Decoder::f64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return std::bit_cast<double>(get_le<std::uint64_t>(*b));
}

// Reads one UTF-8 sequence by hand, since no length precedes it. For E2 82 AC the lead byte
// selects three bytes and contributes 2; the next byte makes that 0x82 and the last makes it
// 0x20AC.
Decoded<char32_t> Decoder::character() {
  auto lead = u8();
  if (!lead) return std::unexpected(lead.error());
  const std::uint8_t c = *lead;
  // The high bits of the lead byte give the sequence length. Zero marks a byte that cannot start a
  // character, such as a continuation byte from 0x80 to 0xBF.
  const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0) return std::unexpected(std::string("invalid character encoding"));
  auto rest = take(n - 1);
  if (!rest) return std::unexpected(rest.error());
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (auto d : *rest) {
    if ((d & 0xC0) != 0x80) return std::unexpected(std::string("invalid character encoding"));
    cp = (cp << 6) | (d & 0x3F);
  }
  // Each code point has one accepted spelling. C0 80 would decode to 0 in two bytes, which is
  // below the two-byte minimum of 0x80, so it is rejected.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || !is_scalar(cp))
    return std::unexpected(std::string("invalid character encoding"));
  return cp;
}

// Serves both as a byte length and as an element count. Every element of the lists read below
// takes at least one byte, so a count above the remaining bytes can never be met and is refused
// before any loop starts.
Decoded<std::uint64_t> Decoder::length() {
  auto n = varint(64);
  if (!n) return std::unexpected(n.error());
  if (*n > remaining()) return end_error();
  return *n;
}

Decoded<std::string> Decoder::text() {
  auto n = length();
  if (!n) return std::unexpected(n.error());
  auto b = take(*n);
  if (!b) return std::unexpected(b.error());
  // The bytes are copied into an owned string, so the result does not depend on the lifetime of
  // the input.
  std::string s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!support::utf8::valid(s)) return std::unexpected(std::string("invalid UTF-8 in text"));
  return s;
}

Decoded<std::vector<std::uint8_t>> Decoder::bytes() {
  auto n = length();
  if (!n) return std::unexpected(n.error());
  auto b = take(*n);
  if (!b) return std::unexpected(b.error());
  return std::vector<std::uint8_t>(b->begin(), b->end());
}

// Accepts the same two byte values as boolean, but words the error for a presence flag so that a
// damaged option can be told from a damaged bool.
Decoded<bool> Decoder::option_tag() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(fmt::format("invalid tag for an optional value: {}", *b));
  return *b == 1;
}

// Guarantees a result below count, so callers can cast it to an enum after this one check. With a
// count of 5, the indexes 0 to 4 pass and 5 is an error.
Decoded<std::uint32_t> Decoder::kind_index(std::uint32_t count) {
  auto n = varint(32);
  if (!n) return std::unexpected(n.error());
  if (*n >= count)
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", *n, count));
  return static_cast<std::uint32_t>(*n);
}

// ---- Field encoders -----------------------------------------------------------------------------

bool encode(Encoder& e, const ApplicationEnvValue& v, std::string& error) {
  // The numeric value of the kind is part of the stored format, so reordering the enumerators
  // would change the meaning of existing data. std::get throws if the held alternative does not
  // match kind().
  e.varint(static_cast<std::uint32_t>(v.kind()));
  switch (v.kind()) {
    case EnvKind::S8:
      // Eight-bit values are stored as one raw byte, not as a varint, which would need three bytes
      // from 251 upwards. Here -1 is simply FF, and the decoder casts it back.
      e.u8(static_cast<std::uint8_t>(std::get<std::int8_t>(v.value)));
      return true;
    case EnvKind::S16:
      e.zigzag(std::get<std::int16_t>(v.value), 16);
      return true;
    case EnvKind::S32:
      e.zigzag(std::get<std::int32_t>(v.value), 32);
      return true;
    case EnvKind::S64:
      e.zigzag(std::get<std::int64_t>(v.value), 64);
      return true;
    case EnvKind::U8:
      e.u8(std::get<std::uint8_t>(v.value));
      return true;
    case EnvKind::U16:
      e.varint(std::get<std::uint16_t>(v.value));
      return true;
    case EnvKind::U32:
      e.varint(std::get<std::uint32_t>(v.value));
      return true;
    case EnvKind::U64:
      e.varint(std::get<std::uint64_t>(v.value));
      return true;
    case EnvKind::F32:
      e.f32(std::get<float>(v.value));
      return true;
    case EnvKind::F64:
      e.f64(std::get<double>(v.value));
      return true;
    case EnvKind::Char:
      if (e.character(std::get<char32_t>(v.value))) return true;
      error = "character is not a Unicode scalar value";
      return false;
    case EnvKind::String:
      if (e.text(std::get<std::string>(v.value))) return true;
      error = "text is not valid UTF-8";
      return false;
    case EnvKind::Bool:
      e.boolean(std::get<bool>(v.value));
      return true;
  }
  return false;
}

namespace {

bool put_text(Encoder& e, std::string_view s, std::string& error) {
  if (e.text(s)) return true;
  error = "text is not valid UTF-8";
  return false;
}

bool put_text_list(Encoder& e, const std::vector<std::string>& list, std::string& error) {
  e.varint(list.size());
  for (const auto& s : list)
    if (!put_text(e, s, error)) return false;
  return true;
}

// The flag is always written, and the text follows only when present. An absent value counts as
// success because the left side of the || ends the expression.
bool put_optional_text(Encoder& e, const std::optional<std::string>& s, std::string& error) {
  e.boolean(s.has_value());
  return !s || put_text(e, *s, error);
}

void put_optional_i64(Encoder& e, const std::optional<std::int64_t>& v) {
  e.boolean(v.has_value());
  if (v) e.zigzag(*v, 64);
}

}  // namespace

bool encode(Encoder& e, const EnvMap& env, std::string& error) {
  // The count goes out before the entries, and nothing is rolled back when one fails. After a
  // false return the buffer holds a partial map, so the caller must not use it as finished output.
  e.varint(env.size());
  for (const auto& [name, value] : env) {
    if (!put_text(e, name, error)) return false;
    if (!encode(e, value, error)) {
      // The new message is fully built from the old one before the assignment replaces it, so
      // reading and writing error in one statement works.
      error = fmt::format("environment value `{}`: {}", name, error);
      return false;
    }
  }
  return true;
}

bool encode(Encoder& e, const std::optional<V1Capabilities>& c, std::string& error) {
  e.boolean(c.has_value());
  return !c || put_text_list(e, c->allowed_outgoing_urls, error);
}

bool encode(Encoder& e, const std::vector<Trigger>& triggers, std::string& error) {
  e.varint(triggers.size());
  for (const auto& entry : triggers) {
    const V1Trigger& t = entry.trigger;
    // The position of the alternative in the variant is stored as the kind. decode_trigger reads
    // it as a TriggerKind, so the variant order and the enumerator values must agree.
    e.varint(t.index());
    bool ok = std::visit(
        [&](const auto& r) -> bool {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, GraphQl>) {
            return put_text(e, r.path, error) && put_text(e, r.schema, error);
          } else if constexpr (std::is_same_v<R, Http>) {
            if (!put_text(e, r.path, error) || !put_text(e, r.method, error)) return false;
            e.boolean(r.cors.has_value());
            return !r.cors ||
                   (put_text_list(e, r.cors->allow_origin, error) && put_text_list(e, r.cors->allow_headers, error));
          } else if constexpr (std::is_same_v<R, LongRunning>) {
            return put_optional_text(e, r.domain, error);
          } else if constexpr (std::is_same_v<R, CronJob>) {
            if (!put_text(e, r.schedule, error)) return false;
            e.zigzag(r.timeout, 64);
            return true;
          } else {
            // This branch handles jobs, but it takes whatever alternative was not matched above. A
            // new trigger type needs its own branch before it, along with a new case and a higher
            // count in decode_trigger.
            e.zigzag(r.timeout, 64);
            e.boolean(r.allow_parallel);
            return true;
          }
        },
        t);
    if (!ok) return false;
  }
  return true;
}

bool encode(Encoder& e, const std::optional<V1Scaling>& s, std::string& error) {
  e.boolean(s.has_value());
  if (!s) return true;
  // The order here is fixed by decode_scaling, which reads max_parallel, max_memory, max_cpu and
  // timeout in turn. Each field has its own presence flag, separate from the flag for the whole
  // struct.
  put_optional_i64(e, s->max_parallel);
  if (!put_optional_text(e, s->max_memory, error)) return false;
  put_optional_i64(e, s->max_cpu);
  return put_optional_text(e, s->timeout, error);
}

bool encode(Encoder& e, const std::vector<std::string>& list, std::string& error) {
  return put_text_list(e, list, error);
}
bool encode(Encoder& e, const std::string& text, std::string& error) {
  return put_text(e, text, error);
}

bool encode(Encoder& e, const std::optional<TargetTriple>& t, std::string& error) {
  e.boolean(t.has_value());
  // A triple travels as its text form, which decode_triple parses again, so to_string and parse
  // must agree for a value to survive the round trip.
  return !t || put_text(e, t->to_string(), error);
}

bool encode(Encoder& e, const TargetTriple& t, std::string& error) {
  return put_text(e, t.to_string(), error);
}

bool encode(Encoder& e, const std::vector<std::uint8_t>& bytes, std::string&) {
  e.bytes(bytes);
  return true;
}

bool encode(Encoder& e, const std::vector<AddressTableEntry>& table, std::string&) {
  e.varint(table.size());
  for (const auto& entry : table) {
    // Length comes before offset, and decode_address_table depends on that order because both are
    // plain varints that nothing else tells apart.
    e.varint(entry.length);
    e.varint(entry.offset);
  }
  return true;
}

// ---- Field decoders -----------------------------------------------------------------------------

#define KELV_TRY(var, expr)                                                   \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

Decoded<std::string> decode_text(Decoder& d) {
  return d.text();
}

Decoded<ApplicationEnvValue> decode_env_value(Decoder& d) {
  // KELV_TRY evaluates its expression once, returns the error from the enclosing function on
  // failure, and otherwise declares the named variable plus a second one with the suffix _result.
  // As it expands to several statements, it cannot be the body of an if without braces. The count
  // of 13 must match the number of cases below.
  KELV_TRY(kind, d.kind_index(13));
  switch (static_cast<EnvKind>(kind)) {
    // The braces are needed because KELV_TRY declares initialized variables, which a jump to a
    // later case label may not cross. They also let several cases reuse the names v and b.
    case EnvKind::S8: {
      KELV_TRY(b, d.u8());
      return ApplicationEnvValue::s8(static_cast<std::int8_t>(b));
    }
    case EnvKind::S16: {
      KELV_TRY(v, d.zigzag(16));
      // zigzag has already bounded the value to 16 bits, so this narrowing loses nothing.
      return ApplicationEnvValue::s16(static_cast<std::int16_t>(v));
    }
    case EnvKind::S32: {
      KELV_TRY(v, d.zigzag(32));
      return ApplicationEnvValue::s32(static_cast<std::int32_t>(v));
    }
    case EnvKind::S64: {
      KELV_TRY(v, d.zigzag(64));
      return ApplicationEnvValue::s64(v);
    }
    case EnvKind::U8: {
      KELV_TRY(b, d.u8());
      return ApplicationEnvValue::u8(b);
    }
    case EnvKind::U16: {
      KELV_TRY(v, d.varint(16));
      return ApplicationEnvValue::u16(static_cast<std::uint16_t>(v));
    }
    case EnvKind::U32: {
      KELV_TRY(v, d.varint(32));
      return ApplicationEnvValue::u32(static_cast<std::uint32_t>(v));
    }
    case EnvKind::U64: {
      KELV_TRY(v, d.varint(64));
      return ApplicationEnvValue::u64(v);
    }
    case EnvKind::F32: {
      KELV_TRY(v, d.f32());
      return ApplicationEnvValue::f32(v);
    }
    case EnvKind::F64: {
      KELV_TRY(v, d.f64());
      return ApplicationEnvValue::f64(v);
    }
    case EnvKind::Char: {
      KELV_TRY(c, d.character());
      return ApplicationEnvValue::character(c);
    }
    case EnvKind::String: {
      KELV_TRY(s, d.text());
      return ApplicationEnvValue::string(std::move(s));
    }
    case EnvKind::Bool: {
      KELV_TRY(b, d.boolean());
      return ApplicationEnvValue::boolean(b);
    }
  }
  // Reached only if an index below 13 matches no enumerator.
  return std::unexpected(std::string("kind index out of range"));
}

Decoded<EnvMap> decode_env_map(Decoder& d) {
  // This is a number of pairs, not of bytes. An empty map is a single zero byte and skips the
  // loop.
  KELV_TRY(count, d.length());
  EnvMap env;
  for (std::uint64_t i = 0; i < count; ++i) {
    KELV_TRY(name, d.text());
    KELV_TRY(value, decode_env_value(d));
    env.insert_or_assign(std::move(name), std::move(value));  // a repeated key: the later pair wins
  }
  return env;
}

Decoded<std::vector<std::string>> decode_text_list(Decoder& d) {
  KELV_TRY(count, d.length());
  std::vector<std::string> list;
  for (std::uint64_t i = 0; i < count; ++i) {
    KELV_TRY(s, d.text());
    list.push_back(std::move(s));
  }
  return list;
}

namespace {

// Absence is a successful result holding an empty optional, distinct from a read error, so callers
// must check the two levels separately.
Decoded<std::optional<std::string>> decode_optional_text(Decoder& d) {
  KELV_TRY(present, d.option_tag());
  if (!present) return std::optional<std::string>();
  KELV_TRY(s, d.text());
  return std::optional<std::string>(std::move(s));
}

Decoded<std::optional<std::int64_t>> decode_optional_i64(Decoder& d) {
  KELV_TRY(present, d.option_tag());
  if (!present) return std::optional<std::int64_t>();
  KELV_TRY(v, d.zigzag(64));
  return std::optional<std::int64_t>(v);
}

}  // namespace

Decoded<std::optional<V1Capabilities>> decode_capabilities(Decoder& d) {
  KELV_TRY(present, d.option_tag());
  if (!present) return std::optional<V1Capabilities>();
  KELV_TRY(urls, decode_text_list(d));
  return std::optional<V1Capabilities>(V1Capabilities{std::move(urls)});
}

Decoded<V1Trigger> decode_trigger(Decoder& d) {
  // The limit of 5 has to grow with TriggerKind, or a newly added kind would be refused here
  // before the switch sees it.
  KELV_TRY(kind, d.kind_index(5));
  switch (static_cast<TriggerKind>(kind)) {
    case TriggerKind::GraphQl: {
      KELV_TRY(path, d.text());
      KELV_TRY(schema, d.text());
      return V1Trigger(GraphQl{std::move(path), std::move(schema)});
    }
    case TriggerKind::Http: {
      KELV_TRY(path, d.text());
      KELV_TRY(method, d.text());
      KELV_TRY(has_cors, d.option_tag());
      // Stays empty when the flag is 0. When it is 1, both lists follow, origins first, and either
      // may have zero entries.
      std::optional<V1CorsTrigger> cors;
      if (has_cors) {
        KELV_TRY(origin, decode_text_list(d));
        KELV_TRY(headers, decode_text_list(d));
        cors = V1CorsTrigger{std::move(origin), std::move(headers)};
      }
      return V1Trigger(Http{std::move(path), std::move(method), std::move(cors)});
    }
    case TriggerKind::LongRunning: {
      KELV_TRY(domain, decode_optional_text(d));
      return V1Trigger(LongRunning{std::move(domain)});
    }
    case TriggerKind::Cronjob: {
      KELV_TRY(schedule, d.text());
      KELV_TRY(timeout, d.zigzag(64));
      return V1Trigger(CronJob{std::move(schedule), timeout});
    }
    case TriggerKind::Job: {
      KELV_TRY(timeout, d.zigzag(64));
      KELV_TRY(parallel, d.boolean());
      return V1Trigger(Job{timeout, parallel});
    }
  }
  return std::unexpected(std::string("kind index out of range"));
}

Decoded<std::vector<Trigger>> decode_triggers(Decoder& d) {
  KELV_TRY(count, d.length());
  std::vector<Trigger> list;
  for (std::uint64_t i = 0; i < count; ++i) {
    // One bad trigger ends the whole decode, and the entries collected so far are discarded with
    // the local list.
    KELV_TRY(t, decode_trigger(d));
    list.emplace_back(std::move(t));
  }
  return list;
}

Decoded<std::optional<V1Scaling>> decode_scaling(Decoder& d) {
  KELV_TRY(present, d.option_tag());
  if (!present) return std::optional<V1Scaling>();
  KELV_TRY(max_parallel, decode_optional_i64(d));
  KELV_TRY(max_memory, decode_optional_text(d));
  KELV_TRY(max_cpu, decode_optional_i64(d));
  KELV_TRY(timeout, decode_optional_text(d));
  return std::optional<V1Scaling>(V1Scaling{max_parallel, std::move(max_memory), max_cpu, std::move(timeout)});
}

// Can fail in two ways: the text may be unreadable, or it may be readable but not a triple that
// parse accepts, in which case the message comes from the parser's own error.
Decoded<TargetTriple> decode_triple(Decoder& d) {
  KELV_TRY(text, d.text());
  auto triple = TargetTriple::parse(text);
  if (!triple) return std::unexpected(triple.error().display());
  return std::move(*triple);
}

Decoded<std::optional<TargetTriple>> decode_optional_triple(Decoder& d) {
  KELV_TRY(present, d.option_tag());
  if (!present) return std::optional<TargetTriple>();
  KELV_TRY(t, decode_triple(d));
  return std::optional<TargetTriple>(std::move(t));
}

Decoded<std::vector<std::uint8_t>> decode_bytes(Decoder& d) {
  return d.bytes();
}

Decoded<std::vector<AddressTableEntry>> decode_address_table(Decoder& d) {
  KELV_TRY(count, d.length());
  std::vector<AddressTableEntry> table;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Both fields are read at the full 64-bit width, so any of the four varint forms is accepted
    // for each.
    KELV_TRY(length, d.varint(64));
    KELV_TRY(offset, d.varint(64));
    table.push_back({length, offset});
  }
  return table;
}

#undef KELV_TRY

}  // namespace kelv::file::detail
