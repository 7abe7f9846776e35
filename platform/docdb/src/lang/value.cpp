/*
 * Gives document values their order, their text forms, their JSON forms and their literal parsers.
 * Ordering goes through compare(), which ranks kinds first and then compares contents; the
 * operators for values and record ids build on it, so equality and order agree. Rendering appends
 * recursively to one string and calls back and forth between values and record keys. Dates are
 * turned into day counts and back by one pair of functions, which the datetime parser also uses to
 * reject dates that don't exist. Nesting limits are applied by nesting_exceeds and from_json; the
 * other recursive functions here have none.
 */
#include "docdb/value.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace docdb {
namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Gives 0 to 15, or -1 for a character that is no hex digit; Uuid::parse relies on the negative
// value to reject bad text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rank of a kind in the cross-kind order; Int and Float share one.
int rank(Kind k) {
  switch (k) {
    case Kind::None:
      return 0;
    case Kind::Null:
      return 1;
    case Kind::Bool:
      return 2;
    // The shared rank is what lets compare() order 1, 1.5 and 2 by number. Kinds with equal rank
    // must be comparable there, so a new kind needs its own rank here and a case in that switch.
    case Kind::Int:
    case Kind::Float:
      return 3;
    case Kind::String:
      return 4;
    case Kind::Duration:
      return 5;
    case Kind::Datetime:
      return 6;
    case Kind::Uuid:
      return 7;
    case Kind::Array:
      return 8;
    case Kind::Object:
      return 9;
    case Kind::Bytes:
      return 10;
    case Kind::RecordId:
      return 11;
  }
  return 12;
}

// string_view::compare promises only the sign of its result, so just the sign is used.
std::strong_ordering from_int(int c) {
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering compare_double(double a, double b) {
  // NaN sorts after every number and equal to itself, so the order stays total.
  bool an = std::isnan(a), bn = std::isnan(b);
  // Without this branch both < and > would be false for NaN and it would come out equal to every
  // number, which breaks sorting.
  if (an || bn)
    return an == bn ? std::strong_ordering::equal : (an ? std::strong_ordering::greater : std::strong_ordering::less);
  if (a < b) return std::strong_ordering::less;
  if (a > b) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// Orders an integer against a double without losing precision. 9007199254740993 becomes
// 9007199254740992 as a double and would look equal to it; the integer comparison further down
// still finds it greater.
std::strong_ordering compare_int_double(std::int64_t i, double d) {
  if (std::isnan(d)) return std::strong_ordering::less;
  auto c = compare_double(static_cast<double>(i), d);
  if (c != std::strong_ordering::equal) return c;
  // Equal as doubles: large ints may still differ from the double's exact value.
  if (d >= 9.2233720368547758e18) return std::strong_ordering::less;
  if (d < -9.2233720368547758e18) return std::strong_ordering::greater;
  // The range tests come first because converting a double outside the int64 range is undefined.
  // The largest int64 rounds up to 2^63 as a double, so it can get this far with a d that doesn't
  // fit.
  auto di = static_cast<std::int64_t>(d);
  if (i != di) return i <=> di;
  double frac = d - static_cast<double>(di);
  return frac > 0 ? std::strong_ordering::less
                  : (frac < 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Compares bytes as unsigned values, with no locale or case folding; for UTF-8 text this is code
// point order.
std::strong_ordering compare_strings(std::string_view a, std::string_view b) {
  return from_int(a.compare(b));
}

// Compares element by element, and the first difference decides. If one array is the beginning of
// the other, the shorter sorts first: [1, 2] comes before [1, 2, 0], but after [1, 1, 9].
template <class Seq>
std::strong_ordering compare_arrays(const Seq& a, const Seq& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto c = compare(a[i], b[i]);
    if (c != std::strong_ordering::equal) return c;
  }
  return a.size() <=> b.size();
}

// Walks both objects in their iteration order and compares key, then value, at each step. {a: 2}
// therefore sorts after {a: 1, b: 0}, because the value of a decides before the sizes are looked
// at.
std::strong_ordering compare_objects(const Object& a, const Object& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    auto c = compare_strings(ia->first, ib->first);
    if (c != std::strong_ordering::equal) return c;
    c = compare(ia->second, ib->second);
    if (c != std::strong_ordering::equal) return c;
  }
  return a.size() <=> b.size();
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which plain char
// can give for bytes of non-ASCII text.
bool is_ident_char(unsigned char c) {
  return std::isalnum(c) || c == '_';
}

bool is_plain_ident(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_ident_char(c)) return false;
  return true;
}

// A name that reads back as one identifier token: a letter or '_' first.
bool is_name(std::string_view s) {
  // is_plain_ident has to run first: it refuses the empty string, so s[0] exists when it is read.
  return is_plain_ident(s) && !std::isdigit(static_cast<unsigned char>(s[0]));
}

// The shortest float text that reads back as the same number: "1", "1.5", "1e300", "Infinity", "NaN".
std::string float_text(double d) {
  // Handled before fmt, which would write nan and inf. For finite numbers its plain format gives
  // the shortest text that reads back to the same double.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", d);
}

// Days since 1970-01-01 → civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years are counted from March, so a leap day is the last day of its
  // year and does not shift the months before it. For 1970-01-01, z becomes 719468.
  z += 719468;
  // The calendar repeats after 400 years, or 146097 days. Division truncates toward zero, so
  // negative values are lowered first to round down: z = -1 gives era -1 and doe 146096, which
  // keeps doe in 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out so that dividing by 365 gives the year within the era. For 1970-01-01,
  // era is 4 and doe is 135080, so (135080 - 92 + 3 - 0) / 365 is 369 and y becomes 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Continuing the example, doy is 306, mp is 1532 / 153 = 10, which
  // is January, and d is 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1969 becomes 1970 here.
  y += (m <= 2);
}

// The inverse of civil_from_days, with the same March-based years; 1970-01-01 gives 4 * 146097 +
// 135080 - 719468 = 0. The day is not checked against the month: 30 February 2024 gives the count
// of 1 March 2024, and parse_datetime depends on that.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Declared ahead because the two functions call each other: a record key may be an array or
// object, whose elements may again be record ids.
void render_to(std::string& out, const Value& v);

void render_key_to(std::string& out, const RecordKey& key) {
  // The numbers are positions in the RecordKey variant: integer, string, uuid, array, object.
  // Reordering the variant would silently change this switch and the one in compare().
  switch (key.index()) {
    case 0:
      out += std::to_string(std::get<0>(key));
      break;
    case 1: {
      const auto& s = std::get<1>(key);
      // Text that could not stand as a name is bracketed. The string key 123 is written ⟨123⟩ and
      // so stays distinct from the integer key 123.
      if (is_name(s)) {
        out += s;
      } else {
        out += "⟨";
        for (std::size_t i = 0; i < s.size(); ++i) {
          // The closing bracket is three bytes long in UTF-8. Two are skipped here and the loop's
          // own increment takes the third. Near the end of the string compare() looks at fewer
          // bytes and finds no match.
          if (s.compare(i, 3, "⟩") == 0) {
            out += "\\⟩";
            i += 2;
          } else if (s[i] == '\\') {
            out += "\\\\";
          } else {
            out += s[i];
          }
        }
        out += "⟩";
      }
      break;
    }
    case 2:
      out += "u'" + std::get<2>(key).to_string() + "'";
      break;
    case 3:
      // Copies the array into a Value so that the general renderer can be used for it; the object
      // case below does the same.
      render_to(out, Value(std::get<3>(key)));
      break;
    case 4:
      render_to(out, Value(std::get<4>(key)));
      break;
  }
}

void render_to(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::None:
      out += "NONE";
      break;
    case Kind::Null:
      out += "NULL";
      break;
    case Kind::Bool:
      out += *v.as_bool() ? "true" : "false";
      break;
    case Kind::Int:
      out += std::to_string(*v.as_int());
      break;
    case Kind::Float: {
      double d = *v.as_float();
      out += float_text(d);
      // The suffix keeps a float apart from an integer: the float 1 is written 1f and the integer
      // 1 is written 1. NaN and the infinities are already distinct words and get none.
      if (std::isfinite(d)) out += 'f';
      break;
    }
    case Kind::String:
      out += quote_string(*v.as_string());
      break;
    case Kind::Duration:
      out += render_duration(*v.as_duration());
      break;
    case Kind::Datetime:
      out += "d'" + render_datetime_bare(*v.as_datetime()) + "'";
      break;
    case Kind::Uuid:
      out += "u'" + v.as_uuid()->to_string() + "'";
      break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        render_to(out, e);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      const auto& o = *v.as_object();
      if (o.empty()) {
        out += "{  }";
        break;
      }
      out += "{ ";
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out += ", ";
        first = false;
        // Keys that are not plain names are quoted, so {a: 1} stays bare while a key such as
        // my-key or 1st gets quotes.
        out += is_name(k) ? k : quote_string(k);
        out += ": ";
        render_to(out, e);
      }
      out += " }";
      break;
    }
    case Kind::Bytes: {
      out += "b\"";
      for (auto b : v.as_bytes()->data) out += fmt::format("{:02X}", b);
      out += '"';
      break;
    }
    case Kind::RecordId:
      out += render_record_id(*v.as_record());
      break;
  }
}

}  // namespace

// ---- Uuid ----------------------------------------------------------------------------------

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // The dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Accepts the 36-character form with dashes and nothing else. Upper and lower case digits both
// parse, while to_string writes lower case, so the text may differ after a round trip.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  int bi = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading i + 1 stays in bounds: the groups have even lengths, so a pair doesn't run into a
    // dash, and the last pair starts at 34.
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[bi++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

// ---- kinds and access ----------------------------------------------------------------------

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::None:
      return "none";
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "string";
    case Kind::Duration:
      return "duration";
    case Kind::Datetime:
      return "datetime";
    case Kind::Uuid:
      return "uuid";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::Bytes:
      return "bytes";
    case Kind::RecordId:
      return "record";
  }
  return "unknown";
}

// Integers beyond 2^53 may be rounded here, which is why compare() does not use it for mixed
// numbers.
std::optional<double> Value::as_number() const noexcept {
  if (auto i = as_int()) return static_cast<double>(*i);
  if (auto f = as_float()) return *f;
  return std::nullopt;
}

bool Value::truthy() const noexcept {
  switch (kind()) {
    case Kind::None:
    case Kind::Null:
      return false;
    case Kind::Bool:
      return *as_bool();
    case Kind::Int:
      return *as_int() != 0;
    case Kind::Float:
      // NaN differs from 0.0 and so counts as true.
      return *as_float() != 0.0;
    case Kind::String:
      return !as_string()->empty();
    case Kind::Duration:
      return as_duration()->nanos != 0;
    case Kind::Datetime:
      return true;
    case Kind::Uuid:
      return true;
    case Kind::Array:
      return !as_array()->empty();
    case Kind::Object:
      return !as_object()->empty();
    case Kind::Bytes:
      return !as_bytes()->data.empty();
    case Kind::RecordId:
      return true;
  }
  return false;
}

// Yields a shared empty value when the key is missing or this is not an object, so lookups can be
// chained without checks. Otherwise the reference points into this value and lasts only as long as
// the entry does.
const Value& Value::field(std::string_view name) const noexcept {
  static const Value kNone;
  if (auto o = as_object()) {
    auto it = o->find(name);
    if (it != o->end()) return it->second;
  }
  return kNone;
}

// ---- ordering ------------------------------------------------------------------------------

std::strong_ordering compare(const RecordKey& a, const RecordKey& b) {
  // Keys of different types are ordered by their position in the variant, so the integer key 1 and
  // the string key "1" are different records, and integer keys sort before string keys.
  if (a.index() != b.index()) return a.index() <=> b.index();
  switch (a.index()) {
    case 0:
      return std::get<0>(a) <=> std::get<0>(b);
    case 1:
      return compare_strings(std::get<1>(a), std::get<1>(b));
    case 2:
      return std::get<2>(a) <=> std::get<2>(b);
    case 3:
      return compare_arrays(std::get<3>(a), std::get<3>(b));
    default:
      return compare_objects(std::get<4>(a), std::get<4>(b));
  }
}

// Built on compare() like operator< below, so two ids are equal exactly when neither sorts before
// the other.
bool operator==(const RecordId& a, const RecordId& b) {
  return a.table == b.table && compare(a.key, b.key) == std::strong_ordering::equal;
}

bool operator<(const RecordId& a, const RecordId& b) {
  auto c = compare_strings(a.table, b.table);
  if (c != std::strong_ordering::equal) return c < 0;
  return compare(a.key, b.key) < 0;
}

// A total order over all values. Once the ranks are equal, both sides have the same kind except
// for integer against float, so the cases can read b with the accessor for a's kind; the two
// numeric cases check kb first.
std::strong_ordering compare(const Value& a, const Value& b) {
  Kind ka = a.kind(), kb = b.kind();
  int ra = rank(ka), rb = rank(kb);
  if (ra != rb) return ra <=> rb;
  switch (ka) {
    case Kind::None:
    case Kind::Null:
      return std::strong_ordering::equal;
    case Kind::Bool:
      return *a.as_bool() <=> *b.as_bool();
    case Kind::Int:
      if (kb == Kind::Int) return *a.as_int() <=> *b.as_int();
      return compare_int_double(*a.as_int(), *b.as_float());
    case Kind::Float:
      if (kb == Kind::Float) return compare_double(*a.as_float(), *b.as_float());
      // The helper takes the integer first, so its answer is for b against a; comparing 0 with it
      // turns the result around.
      return 0 <=> compare_int_double(*b.as_int(), *a.as_float());
    case Kind::String:
      return compare_strings(*a.as_string(), *b.as_string());
    case Kind::Duration:
      return *a.as_duration() <=> *b.as_duration();
    case Kind::Datetime:
      return *a.as_datetime() <=> *b.as_datetime();
    case Kind::Uuid:
      return *a.as_uuid() <=> *b.as_uuid();
    case Kind::Array:
      return compare_arrays(*a.as_array(), *b.as_array());
    case Kind::Object:
      return compare_objects(*a.as_object(), *b.as_object());
    case Kind::Bytes:
      return *a.as_bytes() <=> *b.as_bytes();
    case Kind::RecordId: {
      const auto& x = *a.as_record();
      const auto& y = *b.as_record();
      auto c = compare_strings(x.table, y.table);
      if (c != std::strong_ordering::equal) return c;
      return compare(x.key, y.key);
    }
  }
  return std::strong_ordering::equal;
}

// Equality follows the order and not the kind: the integer 1 equals the float 1.0, also inside
// arrays and record keys.
bool operator==(const Value& a, const Value& b) {
  return compare(a, b) == std::strong_ordering::equal;
}
std::strong_ordering operator<=>(const Value& a, const Value& b) {
  return compare(a, b);
}

namespace {

bool array_exceeds(const Array& a, unsigned limit);
bool object_exceeds(const Object& o, unsigned limit);

// A record id adds no level of its own, but an array or object used as its key counts as if it
// stood in the id's place.
bool key_exceeds(const RecordKey& key, unsigned limit) {
  if (auto a = std::get_if<Array>(&key)) return array_exceeds(*a, limit);
  if (auto o = std::get_if<Object>(&key)) return object_exceeds(*o, limit);
  return false;
}

bool array_exceeds(const Array& a, unsigned limit) {
  // Checked before the elements, so even an empty array needs one level. With limit 1, [1] is fine
  // and [[1]] exceeds it, because the inner array is reached with limit 0. The recursion stops
  // there and goes no deeper than the limit.
  if (limit == 0) return true;
  for (const auto& e : a)
    if (nesting_exceeds(e, limit - 1)) return true;
  return false;
}

bool object_exceeds(const Object& o, unsigned limit) {
  if (limit == 0) return true;
  for (const auto& [k, e] : o)
    if (nesting_exceeds(e, limit - 1)) return true;
  return false;
}

}  // namespace

// Scalars pass with any limit, zero included.
bool nesting_exceeds(const Value& v, unsigned limit) {
  switch (v.kind()) {
    case Kind::Array:
      return array_exceeds(*v.as_array(), limit);
    case Kind::Object:
      return object_exceeds(*v.as_object(), limit);
    case Kind::RecordId:
      return key_exceeds(v.as_record()->key, limit);
    default:
      return false;
  }
}

// ---- text forms ----------------------------------------------------------------------------

std::string quote_string(std::string_view text) {
  // Single quotes are the default. Double quotes are chosen when the text has a single quote and
  // no double one, so it's becomes "it's" without escapes. With both present, single quotes are
  // used and escaped.
  char q = (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += q;
  for (char c : text) {
    // The backslash has to be escaped as well, or one at the end of the text would cancel the
    // closing quote.
    if (c == q || c == '\\') out += '\\';
    out += c;
  }
  out += q;
  return out;
}

// A plain name is returned as it is; other text, the empty string included, goes between
// backquotes.
std::string escape_ident(std::string_view name) {
  if (is_name(name)) return std::string(name);
  std::string out = "`";
  for (char c : name) {
    if (c == '`' || c == '\\') out += '\\';
    out += c;
  }
  out += '`';
  return out;
}

std::string render_duration(Duration d) {
  if (d.nanos == 0) return "0ns";
  std::string out;
  // Work in unsigned magnitude so that INT64_MIN renders too.
  std::uint64_t n = d.nanos < 0 ? 0 - static_cast<std::uint64_t>(d.nanos) : static_cast<std::uint64_t>(d.nanos);
  if (d.nanos < 0) out += '-';
  constexpr std::uint64_t s = kNanosPerSec;
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{365 * 86400 * s, "y"}, {7 * 86400 * s, "w"}, {86400 * s, "d"},
                                    {3600 * s, "h"},        {60 * s, "m"},        {s, "s"},
                                    {1'000'000, "ms"},      {1'000, "µs"},        {1, "ns"}};
  // Runs from the largest unit to the smallest and passes the remainder on, leaving out units that
  // come to zero. 90 seconds gives 1m30s, and 366 days gives 1y1d, since a year is counted as 365
  // days. The last unit is 1, so nothing is left over.
  for (const auto& u : kUnits) {
    if (n >= u.size) {
      out += std::to_string(n / u.size);
      out += u.name;
      n %= u.size;
    }
  }
  return out;
}

std::string render_datetime_bare(Datetime d) {
  std::int64_t secs = d.nanos / kNanosPerSec;
  std::int64_t frac = d.nanos % kNanosPerSec;
  // Division truncates toward zero, so times before 1970 leave a negative remainder; one second is
  // borrowed to make it positive, and one day in the same way below. For -1 nanosecond this gives
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += kNanosPerSec;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t y;
  unsigned m, dd;
  civil_from_days(days, y, m, dd);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, dd, rem / 3600, (rem / 60) % 60, rem % 60);
  if (frac != 0) {
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: half a second is written .500. The
    // leading zeros matter, since 5 milliseconds has to come out as .005.
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out += 'Z';
  return out;
}

std::string render_record_id(const RecordId& id) {
  std::string out = escape_ident(id.table);
  out += ':';
  render_key_to(out, id.key);
  return out;
}

std::string Value::render() const {
  std::string out;
  render_to(out, *this);
  return out;
}

// Drops the quotes and prefixes from a string, datetime or uuid at the top level. Inside an array
// or object they remain, because the default case renders the whole value.
std::string Value::to_raw_string() const {
  switch (kind()) {
    case Kind::String:
      return *as_string();
    case Kind::Datetime:
      return render_datetime_bare(*as_datetime());
    case Kind::Uuid:
      return as_uuid()->to_string();
    default:
      return render();
  }
}

// ---- JSON ----------------------------------------------------------------------------------

nlohmann::json Value::to_json() const {
  using nlohmann::json;
  switch (kind()) {
    case Kind::None:
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return *as_bool();
    case Kind::Int:
      return *as_int();
    case Kind::Float:
      return *as_float();
    case Kind::String:
      return *as_string();
    case Kind::Duration:
      // Durations, datetimes, uuids and record ids turn into plain strings, so from_json gives
      // strings back for them.
      return render_duration(*as_duration());
    case Kind::Datetime:
      return render_datetime_bare(*as_datetime());
    case Kind::Uuid:
      return as_uuid()->to_string();
    case Kind::Array: {
      json out = json::array();
      // NONE becomes null here so that the other elements keep their positions, whereas an object
      // below leaves such an entry out.
      for (const auto& e : *as_array()) out.push_back(e.to_json());
      return out;
    }
    case Kind::Object: {
      json out = json::object();
      for (const auto& [k, e] : *as_object())
        if (!e.is_none()) out[k] = e.to_json();
      return out;
    }
    case Kind::Bytes: {
      json out = json::array();
      for (auto b : as_bytes()->data) out.push_back(b);
      return out;
    }
    case Kind::RecordId:
      return render_record_id(*as_record());
  }
  return nullptr;
}

// Scalars need no depth, while an array or object needs at least one level, even when empty. One
// branch that is too deep makes the whole conversion return nullopt; no partial value comes back.
std::optional<Value> Value::from_json(const nlohmann::json& j, unsigned max_depth) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value::null();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // Integers up to the int64 maximum stay exact. Larger ones become floats and may be rounded:
      // 18446744073709551615 turns into 2^64.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      if (max_depth == 0) return std::nullopt;
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) {
        auto v = from_json(e, max_depth - 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      if (max_depth == 0) return std::nullopt;
      Object o;
      for (const auto& [k, e] : j.items()) {
        auto v = from_json(e, max_depth - 1);
        if (!v) return std::nullopt;
        o.emplace(k, std::move(*v));
      }
      return Value(std::move(o));
    }
    case nlohmann::json::value_t::binary: {
      Bytes b;
      for (auto c : j.get_binary()) b.data.push_back(c);
      return Value(std::move(b));
    }
    default:
      return Value();
  }
}

// ---- literal parsers -----------------------------------------------------------------------

std::optional<Duration> parse_duration(std::string_view t) {
  // Adds up pairs of number and unit, so 1h30m is 3600 s + 1800 s. The units may come in any order
  // and may repeat. A number without a unit, a sign or a space makes the text invalid.
  if (t.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    std::int64_t n = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      // The builtins report overflow instead of wrapping, so a long run of digits is refused and
      // not turned into a wrong number.
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, t[i] - '0', &n)) return std::nullopt;
      ++i;
    }
    std::int64_t unit = 0;
    auto rest = t.substr(i);
    auto take = [&](std::string_view u, std::int64_t size) {
      if (rest.starts_with(u)) {
        // "m" must not eat the "m" of "ms".
        unit = size;
        i += u.size();
        return true;
      }
      return false;
    };
    // The first match wins, so the order counts: ms must be tried before m, or 10ms would be read
    // as ten minutes followed by a stray s.
    if (take("ns", 1) || take("us", 1000) || take("µs", 1000) || take("ms", 1'000'000) || take("s", kNanosPerSec) ||
        take("m", 60 * kNanosPerSec) || take("h", 3600 * kNanosPerSec) || take("d", 86400 * kNanosPerSec) ||
        take("w", 7 * 86400 * kNanosPerSec) || take("y", 365 * 86400 * kNanosPerSec)) {
    } else {
      return std::nullopt;
    }
    std::int64_t part;
    // The sum has to fit in an int64 of nanoseconds, about 292 years: 292y parses, 300y gives
    // nullopt.
    if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total, part, &total)) return std::nullopt;
  }
  return Duration{total};
}

std::optional<Datetime> parse_datetime(std::string_view t) {
  // Reads exactly n digits at pos and checks the length itself, so callers can probe beyond the
  // end. Other characters are read by index and need their own size test first.
  auto digits = [&](std::size_t pos, std::size_t n, std::int64_t& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = t[pos + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  std::int64_t y, mo, d, h = 0, mi = 0, s = 0, frac = 0, off = 0;
  if (!digits(0, 4, y) || t.size() < 10 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d))
    return std::nullopt;
  // The limit of 31 is only a rough check that keeps the values usable for the day count; the
  // round trip below settles the length of the month.
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  std::size_t i = 10;
  // A date alone is accepted and means midnight UTC. Once a time starts, hours, minutes and a zone
  // are required, while seconds and fraction are optional.
  if (i < t.size()) {
    if (t[i] != 'T' && t[i] != 't' && t[i] != ' ') return std::nullopt;
    if (!digits(i + 1, 2, h) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, mi)) return std::nullopt;
    i += 6;
    if (i < t.size() && t[i] == ':') {
      if (!digits(i + 1, 2, s)) return std::nullopt;
      i += 3;
    }
    if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
      ++i;
      int n = 0;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
        // Digits past the ninth are read but dropped, so finer fractions are cut and not rounded.
        // The loop below fills up short ones: .5 becomes 500000000.
        if (n < 9) {
          frac = frac * 10 + (t[i] - '0');
          ++n;
        }
        ++i;
      }
      if (n == 0) return std::nullopt;
      for (; n < 9; ++n) frac *= 10;
    }
    if (h > 23 || mi > 59 || s > 60) return std::nullopt;
    if (i >= t.size()) return std::nullopt;  // a time needs a zone
    if (t[i] == 'Z' || t[i] == 'z') {
      ++i;
    } else if (t[i] == '+' || t[i] == '-') {
      std::int64_t oh, om;
      if (!digits(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, om)) return std::nullopt;
      // The offset is subtracted at the end, since local time runs ahead of UTC for a plus sign:
      // 12:00+02:00 is stored as 10:00 UTC.
      off = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
      i += 6;
    } else {
      return std::nullopt;
    }
    // Nothing may follow the zone.
    if (i != t.size()) return std::nullopt;
  }
  // Refuse dates that do not exist (2024-02-30) by a round trip through the day count.
  std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  std::int64_t ry;
  unsigned rm, rd;
  civil_from_days(days, ry, rm, rd);
  // 2024-02-30 comes back as 2024-03-01, which differs from what was read, so it is refused.
  if (ry != y || rm != mo || rd != d) return std::nullopt;
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - off;
  std::int64_t nanos;
  // Four-digit years reach further than int64 nanoseconds do, so a date such as 3000-01-01 ends
  // here with nullopt.
  if (__builtin_mul_overflow(secs, kNanosPerSec, &nanos) || __builtin_add_overflow(nanos, frac, &nanos))
    return std::nullopt;
  return Datetime{nanos};
}

// MERGE is deep: an object in the patch merges into the object already there (or into a new one)
// key by key, NONE removes a key, and any other value (arrays included) replaces what was there.
void merge_object(Object& target, Object patch) {
  // The patch was taken by value, so its entries can be moved into the target. Merging {a: {y: 3},
  // b: NONE} into {a: {x: 1}, b: 2} gives {a: {x: 1, y: 3}}; keys the patch doesn't mention stay
  // as they were.
  for (auto& [k, val] : patch) {
    if (val.is_none()) {
      target.erase(k);
    } else if (auto* sub = val.as_object()) {
      auto it = target.find(k);
      // A missing entry or one that is no object is first replaced by an empty object, and the
      // patch is merged into that. Storing the patch object directly would keep its NONE entries:
      // {a: {b: NONE}} merged into {} has to give {a: {}}.
      if (it == target.end() || !it->second.as_object()) it = target.insert_or_assign(k, Value(Object{})).first;
      merge_object(*it->second.as_object(), std::move(*sub));
    } else {
      target.insert_or_assign(k, std::move(val));
    }
  }
}


}  // namespace docdb
