// The value model of the query language.
//
// A `Value` is what an expression evaluates to, what a record holds and what a statement returns.
// Kinds, in the order the language sorts values of different kinds:
//
//   None < Null < Bool < Number (Int, Float) < String < Duration < Datetime < Uuid < Array
//        < Object < Bytes < RecordId
//
// Within a kind: numbers compare numerically across Int and Float (1 == 1.0); strings, object
// keys and table names compare bytewise (UTF-8); arrays compare element by element, then by
// length; objects compare as sorted (key, value) sequences; record ids compare table first, then
// key (a number key < a string key < a uuid key < an array key < an object key).
//
// None and Null are distinct: None is "no value" (a missing field, a statement without result);
// Null is an explicit null. Objects never store None: setting a field to None removes it.
//
// Decimal numbers are not a kind of their own: a `dec` literal becomes a Float (the query texts
// the system runs never depend on decimal precision).
//
// Durations are signed 64-bit nanoseconds (about ±292 years); datetimes are UTC nanoseconds since
// the Unix epoch (years 1677 to 2262). Values outside these ranges are refused where they are made.
//
// Thread safety: a Value is a plain value type; distinct objects may be used from distinct
// threads, a shared one only for reading.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace docdb {

class Value;

struct NoneValue {
  friend bool operator==(NoneValue, NoneValue) { return true; }
};
struct NullValue {
  friend bool operator==(NullValue, NullValue) { return true; }
};

struct Duration {
  std::int64_t nanos = 0;
  friend bool operator==(Duration, Duration) = default;
  friend auto operator<=>(Duration, Duration) = default;
};

struct Datetime {
  std::int64_t nanos = 0;  // since 1970-01-01T00:00:00Z
  friend bool operator==(Datetime, Datetime) = default;
  friend auto operator<=>(Datetime, Datetime) = default;
};

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lowercase.
  std::string to_string() const;
  static std::optional<Uuid> parse(std::string_view text);
};

struct Bytes {
  std::vector<std::uint8_t> data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
  friend auto operator<=>(const Bytes&, const Bytes&) = default;
};

using Array = std::vector<Value>;
// Keys ordered bytewise, as the language orders object keys.
using Object = std::map<std::string, Value, std::less<>>;

// The key of a record id. Ints, strings, uuids, arrays and objects (the generated-id forms of the
// language are resolved before a key is made).
using RecordKey = std::variant<std::int64_t, std::string, Uuid, Array, Object>;

struct RecordId {
  std::string table;
  RecordKey key;
  friend bool operator==(const RecordId& a, const RecordId& b);
};

enum class Kind : std::uint8_t {
  None,
  Null,
  Bool,
  Int,
  Float,
  String,
  Duration,
  Datetime,
  Uuid,
  Array,
  Object,
  Bytes,
  RecordId,
};

// The kind's name as the language's type names spell it ("none", "null", "bool", "int",
// "float", "string", "duration", "datetime", "uuid", "array", "object", "bytes", "record").
std::string_view kind_name(Kind kind);

class Value {
 public:
  using Storage = std::variant<NoneValue, NullValue, bool, std::int64_t, double, std::string, Duration, Datetime, Uuid,
                               Array, Object, Bytes, RecordId>;

  Value() = default;  // None
  Value(NoneValue) {}
  Value(NullValue v) : v_(v) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Duration d) : v_(d) {}
  Value(Datetime d) : v_(d) {}
  Value(Uuid u) : v_(u) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(RecordId r) : v_(std::move(r)) {}

  static Value none() { return Value(); }
  static Value null() { return Value(NullValue{}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_none() const noexcept { return kind() == Kind::None; }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  // None or Null.
  bool is_nullish() const noexcept { return v_.index() <= 1; }
  bool is_number() const noexcept { return kind() == Kind::Int || kind() == Kind::Float; }

  // Typed access: nullptr when the value is of another kind.
  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::int64_t* as_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const double* as_float() const noexcept { return std::get_if<double>(&v_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Duration* as_duration() const noexcept { return std::get_if<Duration>(&v_); }
  const Datetime* as_datetime() const noexcept { return std::get_if<Datetime>(&v_); }
  const Uuid* as_uuid() const noexcept { return std::get_if<Uuid>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  const Bytes* as_bytes() const noexcept { return std::get_if<Bytes>(&v_); }
  const RecordId* as_record() const noexcept { return std::get_if<RecordId>(&v_); }
  std::string* as_string() noexcept { return std::get_if<std::string>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  // Int or Float as a double.
  std::optional<double> as_number() const noexcept;

  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

  // The language's truthiness: None, Null, false, 0, 0.0, "", [], {} and a zero duration are
  // false; everything else is true.
  bool truthy() const noexcept;

  // Object field access: the field's value, or None when this is not an object or has no such
  // field.
  const Value& field(std::string_view name) const noexcept;

  // The language's text form: strings quoted ('a', or "it's"), record ids `t:k` / `t:⟨k k⟩`,
  // durations 1h30m, datetimes d'2024-01-02T03:04:05Z', uuids u'…', bytes b"HEX", objects
  // { a: 1, b: 'x' }, None as NONE and Null as NULL.
  std::string render() const;
  // The form a `<string>` cast gives: a string stays as it is (no quotes); any other value is
  // rendered; a record id renders as `t:k`, a datetime as its bare RFC 3339 text, a uuid and a
  // duration bare.
  std::string to_raw_string() const;

  // JSON: None and Null become null (None fields of objects are left out), durations/datetimes/
  // uuids/record ids their bare text forms, bytes an array of byte values, floats JSON numbers.
  nlohmann::json to_json() const;
  // JSON → Value: null → Null, integers that fit i64 → Int (larger ones → Float), strings stay
  // strings (a JSON string is never guessed to be a datetime or record id). nullopt when arrays
  // and objects nest deeper than `max_depth` (values are processed recursively).
  static std::optional<Value> from_json(const nlohmann::json& json, unsigned max_depth = 256);

  friend bool operator==(const Value& a, const Value& b);
  friend std::strong_ordering operator<=>(const Value& a, const Value& b);

 private:
  Storage v_;
};

static_assert(std::variant_size_v<Value::Storage> == 13);

// True when arrays, objects and record keys nest deeper than `limit` levels. Values are
// processed recursively (compare, render, encode, destroy), so writes refuse documents that nest
// deeper than `kMaxValueDepth`; the check itself recurses at most `limit` levels.
bool nesting_exceeds(const Value& value, unsigned limit);
inline constexpr unsigned kMaxValueDepth = 256;

// Total order of values as the language sorts them (see the top of this file).
std::strong_ordering compare(const Value& a, const Value& b);
std::strong_ordering compare(const RecordKey& a, const RecordKey& b);
bool operator<(const RecordId& a, const RecordId& b);

// Text forms of the parts of values, as the language writes them.
std::string render_duration(Duration d);           // "1h30m", "0ns", "-5s"
std::string render_datetime_bare(Datetime d);      // "2024-01-02T03:04:05.123Z" (digits as needed)
std::string render_record_id(const RecordId& id);  // "t:k", "t:⟨a-b⟩", "t:[1, 'x']"
// Merges `patch` into `target` the way MERGE does: objects deeply, NONE removes a key, anything
// else replaces.
void merge_object(Object& target, Object patch);
// A table or field name: as it is when it is a plain identifier, else in backticks.
std::string escape_ident(std::string_view name);
// A string literal: single quotes unless the text holds a single quote and no double quote.
std::string quote_string(std::string_view text);

// Parsers of the literal texts (used by the lexer and by casts from strings).
// "1h30m", "10d", "1.5s" is not allowed (integers per unit, units y w d h m s ms us µs ns).
std::optional<Duration> parse_duration(std::string_view text);
// RFC 3339 date-times ("2024-01-02T03:04:05Z", "+01:00" offsets, up to 9 fraction digits) and
// plain dates ("2024-01-02", midnight UTC).
std::optional<Datetime> parse_datetime(std::string_view text);

// Convenience makers.
inline RecordId make_record_id(std::string table, std::string key) {
  return RecordId{std::move(table), RecordKey{std::move(key)}};
}
inline RecordId make_record_id(std::string table, std::int64_t key) {
  return RecordId{std::move(table), RecordKey{key}};
}

}  // namespace docdb
