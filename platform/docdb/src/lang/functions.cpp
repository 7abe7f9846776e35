// The built-in functions.
#include "docdb/functions.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "docdb/eval.h"
#include "support/ascii.h"

namespace docdb {
namespace {

using Args = std::span<Value>;
using Result = std::expected<Value, LangError>;
using Fn = Result (*)(Args, Env&);

// Builds the InvalidArgument error that the argument checks below share. `fn` is quoted with "()"
// appended, so callers pass the bare function name, and `why` should be a full sentence because it
// follows a full stop.
LangError bad_args(std::string_view fn, std::string_view why) {
  return LangError(LangErrorCode::InvalidArgument, fmt::format("Incorrect arguments for function {}(). {}", fn, why));
}

// Both bounds are inclusive, so a fixed count is written as lo == hi.
bool arity_ok(std::size_t n, std::size_t lo, std::size_t hi) {
  return n >= lo && n <= hi;
}

// Expands to a check that returns from the enclosing function, so it needs a parameter named
// `args` and a return type that accepts std::unexpected. Lambdas that use it spell out `->
// Result`, since their return statements otherwise have different types and deduction fails. It
// expands to a bare `if`, so don't place it directly before an `else`. Call it before indexing
// `args`; it is what guarantees that the fixed positions exist.
#define DOCDB_ARITY(name, lo, hi)                                                                  \
  if (!arity_ok(args.size(), lo, hi))                                                              \
    return std::unexpected(bad_args(name, (lo) == (hi) ? fmt::format("Expected {} arguments.", lo) \
                                                       : fmt::format("Expected {} to {} arguments.", lo, hi)));

// Serves as a check more than a conversion: on success it hands back a copy of the same value, and
// the caller still reads the text from its own argument. The error shows the rendered value so
// that the user can see what was passed.
Result expect_string(std::string_view fn, const Value& v) {
  if (!v.as_string()) return std::unexpected(bad_args(fn, fmt::format("Argument {} is not a string.", v.render())));
  return v;
}

// UTF-8 code points of a text, as byte offsets (the last entry is the text's size).
std::vector<std::size_t> char_offsets(std::string_view s) {
  // For "aé" (bytes 61 C3 A9) the result is [0, 1, 3]: two characters, with character i spanning
  // offs[i] to offs[i + 1]. The vector is never empty, so callers may take size() - 1 as the
  // character count, which is 0 for an empty text.
  std::vector<std::size_t> out;
  // UTF-8 continuation bytes have the form 10xxxxxx, so a byte that doesn't match that pattern
  // starts a code point. The cast avoids sign extension of bytes from 0x80 up. The text isn't
  // validated; stray continuation bytes just don't count as characters.
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  // The closing sentinel lets the last character be measured like the others, and lets a slice
  // start or end exactly at the end of the text.
  out.push_back(s.size());
  return out;
}

// Writes two lowercase digits for each byte, high nibble first, so 0xAB becomes "ab" and leading
// zeros are kept.
std::string hex_of(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// Common body of the crypto:: entries: hashes one argument in a single call and returns the digest
// as lowercase hex. `fn` is used only in error messages; `md` alone selects the algorithm.
Result digest(const EVP_MD* md, std::string_view fn, Args args) {
  DOCDB_ARITY(fn, 1, 1);
  // A string is hashed by its own bytes, without quotes. Other kinds are hashed through their raw
  // text form, so a change to to_raw_string() would change those digests.
  std::string input = args[0].as_string() ? *args[0].as_string() : args[0].to_raw_string();
  // The buffer has room for the largest digest OpenSSL supports, and `len` receives the real size.
  // Only `len` bytes are turned into hex: 32 for SHA-256, giving 64 characters.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), out, &len, md, nullptr) != 1)
    return std::unexpected(LangError(LangErrorCode::InvalidOperation, fmt::format("{} failed", fn)));
  return Value(hex_of(out, len));
}

// Fills all 16 bytes with random data first and then overwrites the fixed fields. The order
// matters, because a later fill would wipe out the version, variant and timestamp bits. `env` is
// read only for version 7.
Uuid random_uuid(bool v7, Env& env) {
  Uuid u;
  RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size()));
  if (v7) {
    // The clock is the one from the execution context, the same that time::now returns, reduced
    // from nanoseconds to milliseconds.
    auto ms = static_cast<std::uint64_t>(env.ctx.now().nanos / 1'000'000);
    // Stores the low 48 bits of the millisecond count big-endian: i = 0 takes the shift by 40 and
    // i = 5 the shift by 0. With the most significant byte first, comparing such ids byte by byte
    // orders them by creation time down to the millisecond.
    for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    // The version sits in the high nibble of byte 6, and the low nibble keeps its random bits. A
    // random 0xAB becomes 0x7B here and 0x4B in the version 4 branch.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x70);
  } else {
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  }
  // Sets the top two bits of byte 8 to 10, the RFC variant, for both versions. That byte therefore
  // ends up between 0x80 and 0xBF.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

// Backs both type::thing and type::record, and its errors name type::thing in either case. With
// one argument it accepts a finished record id or a string to parse as one; with two it assembles
// the id from a table and a key.
Result make_thing(Args args) {
  DOCDB_ARITY("type::thing", 1, 2);
  if (args.size() == 1) {
    if (args[0].as_record()) return args[0];
    if (auto s = args[0].as_string()) {
      // Parsing is left to the language's own cast to a record. If the cast fails, its error is
      // dropped and the general message below is returned instead.
      auto r = cast(ast::Type{ast::Type::Base::Record, {}, {}, {}}, args[0]);
      if (r) return r;
      (void)s;
    }
    return std::unexpected(bad_args("type::thing", "Expected a record id."));
  }
  // This pointer refers into args[0], either to the string itself or to the table of a record
  // passed in its place. It stays usable because args[0] isn't modified before the name is copied
  // into `out`.
  const std::string* table = args[0].as_string();
  if (!table) {
    if (auto r = args[0].as_record())
      table = &r->table;
    else
      return std::unexpected(bad_args("type::thing", "The table name must be a string."));
  }
  RecordId out;
  out.table = *table;
  Value& key = args[1];
  // Picks the key's type from the value's kind. Integers, strings, UUIDs, arrays and objects keep
  // their type, so the integer 1 and the string "1" produce different keys.
  switch (key.kind()) {
    case Kind::Int:
      out.key = *key.as_int();
      break;
    case Kind::String:
      out.key = *key.as_string();
      break;
    case Kind::Uuid:
      out.key = *key.as_uuid();
      break;
    case Kind::Array:
      out.key = *key.as_array();
      break;
    case Kind::Object:
      out.key = *key.as_object();
      break;
    case Kind::RecordId:
      // Only the inner key is taken. The table of the record passed as key is ignored in favour of
      // the one from the first argument.
      out.key = key.as_record()->key;
      break;
    case Kind::Float:
      // A whole float becomes an integer key, so 3.0 gives the key 3, while 3.5 goes on to the
      // text form. The limit lies just below 2^63 (about 9.223e18) and keeps the cast to int64
      // defined. NaN fails the first test, as it isn't equal to itself, and infinity fails the
      // second.
      if (std::trunc(*key.as_float()) == *key.as_float() && std::fabs(*key.as_float()) < 9.2e18) {
        out.key = static_cast<std::int64_t>(*key.as_float());
        break;
      }
      [[fallthrough]];
    default:
      // Other values are used through their text form.
      out.key = key.to_raw_string();
      break;
  }
  return Value(std::move(out));
}

// Shared by math::max and math::min. A value that isn't an array is returned unchanged. An array
// that is empty or holds only nullish elements gives a default Value. Elements aren't required to
// be numbers: whatever isn't nullish takes part through compare().
Result fold_numbers(std::string_view fn, const Value& v, bool want_max) {
  const Array* arr = v.as_array();
  if (!arr) return v;
  const Value* best = nullptr;
  for (const auto& e : *arr) {
    if (e.is_nullish()) continue;
    // The comparison is strict, so among equal elements the first one is kept. `best` points into
    // the array, and the value is copied only on return.
    if (!best || (want_max ? compare(e, *best) > 0 : compare(e, *best) < 0)) best = &e;
  }
  (void)fn;
  return best ? *best : Value();
}

// Lowercases, turns other characters into hyphens, collapses runs of hyphens and trims them at
// both ends. "Hello, World!" becomes "hello-world": the comma and the space share one hyphen, and
// the one from "!" is trimmed.
std::string slug(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    char lower = static_cast<char>(std::tolower(c));
    bool simple = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' || lower == '_';
    // Works byte by byte, so each byte of a non-ASCII character becomes a hyphen. The collapse
    // below then reduces the whole character to a single one: "aéb" gives "a-b".
    char put = simple && c < 0x80 ? lower : '-';
    // Hyphens present in the input collapse as well, since the test looks at the output character.
    // Underscores are kept as they are, even when repeated.
    if (put == '-' && !out.empty() && out.back() == '-') continue;
    out += put;
  }
  std::size_t b = out.find_first_not_of('-');
  // Nothing but hyphens was produced, or the input was empty. Returning here also keeps npos out
  // of the substr arithmetic.
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string base64(const std::vector<std::uint8_t>& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four characters, which is enough for the unpadded text too.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size() is unsigned: size() - 2 would wrap around for inputs
  // shorter than two bytes. The loop leaves zero, one or two bytes for the tail.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // No padding: the language's base64 leaves it off.
  if (i + 1 == in.size()) {
    std::uint32_t n = in[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == in.size()) {
    // Two remaining bytes hold 16 bits and need three characters, with the last two bits zero.
    // "Ma" (4D 61) gives the indices 19, 22 and 4, hence "TWE". One remaining byte needs two
    // characters in the same way.
    std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Accepts the standard and the URL-safe alphabet, even mixed, with or without trailing '='. Any
// other character, including whitespace or a '=' in the middle, makes the whole decode return
// nullopt. Empty input yields an empty byte vector.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    // The accumulator is never cleared. Bits already written move up and finally fall off the top,
    // which is well defined for an unsigned type, and the mask below hides those still present.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // At most one byte becomes ready per character, as `bits` is below 8 before each step. For
    // "TWE" it runs 6, 12 to 4, 10 to 2, writing 4D and then 61. The bits left over at the end are
    // dropped unchecked.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Compares the kind tag exactly, without conversion: a string holding digits isn't an int. Errors
// name the common prefix type::is, since the helper isn't told which entry called it.
Result type_is(Args args, Kind kind) {
  if (args.size() != 1) return std::unexpected(bad_args("type::is", "Expected 1 argument."));
  if (kind == Kind::Int && args[0].kind() == Kind::Float) return Value(false);
  return Value(args[0].kind() == kind);
}

// Gives the type:: conversion functions the same rules as the language's own casts. Only the base
// of the type is set; its other members keep their defaults.
Result cast_to(Args args, ast::Type::Base base, std::string_view fn) {
  DOCDB_ARITY(fn, 1, 1);
  ast::Type t;
  t.base = base;
  return cast(t, args[0]);
}

// Multiplies a count by `unit`, the unit's length in nanoseconds, which is also how Duration
// stores its value.
Result duration_from(Args args, std::int64_t unit, std::string_view fn) {
  DOCDB_ARITY(fn, 1, 1);
  auto n = args[0].as_int();
  std::int64_t out;
  // The multiplication is checked because large units exhaust 64 bits early: 106751 days still
  // fit, while 106752 days overflow and are reported as out of range. The short-circuit keeps `n`
  // from being read when the argument isn't an integer.
  if (!n || __builtin_mul_overflow(*n, unit, &out))
    return std::unexpected(bad_args(fn, "Expected an integer in range."));
  return Value(Duration{out});
}

// Gives the whole duration in the requested unit, not one component of it: 90 minutes are 5400
// seconds and 1 hour. Integer division truncates toward zero, so -1500 ms is -1 second.
Result duration_in(Args args, std::int64_t unit, std::string_view fn) {
  DOCDB_ARITY(fn, 1, 1);
  auto d = args[0].as_duration();
  if (!d) return std::unexpected(bad_args(fn, "Expected a duration."));
  return Value(d->nanos / unit);
}

constexpr std::int64_t kSec = 1'000'000'000;

// Maps each function name to its implementation. It is built on the first call and only read
// afterwards. The keys are views, so they must point at text that outlives the map, as string
// literals do. The lambdas must not capture anything, or they no longer convert to Fn. Write new
// keys in lowercase, since call_builtin falls back to a lowercased name, and keep them unique,
// because a second entry with the same key is silently dropped.
const std::unordered_map<std::string_view, Fn>& table() {
  static const std::unordered_map<std::string_view, Fn> kTable = {
      // ---- aggregates and counting ----
      {"count",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("count", 0, 1);
         // Without an argument each call counts as 1.
         if (args.empty()) return Value(std::int64_t{1});
         // An array yields the number of its truthy elements, not its length; array::len gives the
         // latter.
         if (auto arr = args[0].as_array())
           return Value(static_cast<std::int64_t>(
               std::count_if(arr->begin(), arr->end(), [](const Value& v) { return v.truthy(); })));
         return Value(std::int64_t{args[0].truthy() ? 1 : 0});
       }},
      {"math::sum",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("math::sum", 1, 1);
         auto arr = args[0].as_array();
         if (!arr) {
           if (args[0].is_number()) return args[0];
           return std::unexpected(bad_args("math::sum", "Expected an array of numbers."));
         }
         // Starts from an integer zero, so an empty array sums to the integer 0. apply_binary
         // decides the result type of each step, and its error ends the sum. Elements that aren't
         // numbers are skipped.
         Value acc(std::int64_t{0});
         for (const auto& e : *arr) {
           if (!e.is_number()) continue;
           auto r = apply_binary(ast::BinOp::Add, acc, e);
           if (!r) return r;
           acc = std::move(*r);
         }
         return acc;
       }},
      {"math::max",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("math::max", 1, 1);
         return fold_numbers("math::max", args[0], true);
       }},
      {"math::min",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("math::min", 1, 1);
         return fold_numbers("math::min", args[0], false);
       }},
      {"math::mean",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("math::mean", 1, 1);
         auto arr = args[0].as_array();
         if (!arr) return std::unexpected(bad_args("math::mean", "Expected an array of numbers."));
         double sum = 0;
         std::size_t n = 0;
         for (const auto& e : *arr)
           if (auto d = e.as_number()) {
             // Only numeric elements raise `n`, so skipped ones don't pull the mean down. Adding
             // as double makes the result a float even for integers.
             sum += *d;
             ++n;
           }
         // With no numeric element the result is NaN, which avoids dividing by zero and doesn't
         // raise an error.
         return n ? Value(sum / static_cast<double>(n)) : Value(std::nan(""));
       }},
      {"math::abs",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("math::abs", 1, 1);
         // Negation goes through the language's unary minus instead of a plain C++ minus, because
         // the smallest 64-bit integer has no positive counterpart and negating it directly would
         // be undefined.
         if (auto i = args[0].as_int()) return *i < 0 ? apply_unary(ast::UnOp::Neg, args[0]) : args[0];
         if (auto f = args[0].as_float()) return Value(std::fabs(*f));
         return std::unexpected(bad_args("math::abs", "Expected a number."));
       }},
      // ---- arrays ----
      {"array::len",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("array::len", 1, 1);
         if (auto arr = args[0].as_array()) return Value(static_cast<std::int64_t>(arr->size()));
         return std::unexpected(bad_args("array::len", "Argument 1 was the wrong type. Expected a array."));
       }},
      {"array::first",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("array::first", 1, 1);
         if (auto arr = args[0].as_array()) return arr->empty() ? Value() : arr->front();
         return std::unexpected(bad_args("array::first", "Argument 1 was the wrong type. Expected a array."));
       }},
      {"array::last",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("array::last", 1, 1);
         if (auto arr = args[0].as_array()) return arr->empty() ? Value() : arr->back();
         return std::unexpected(bad_args("array::last", "Argument 1 was the wrong type. Expected a array."));
       }},
      {"array::distinct",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("array::distinct", 1, 1);
         auto arr = args[0].as_array();
         if (!arr) return args[0];
         // Keeps the first occurrence of each value in its original order. Every element is
         // compared with all those kept so far, so the time grows with the square of the number of
         // distinct values.
         Array out;
         for (const auto& e : *arr)
           if (std::none_of(out.begin(), out.end(), [&](const Value& x) { return loose_equal(x, e); }))
             out.push_back(e);
         return Value(std::move(out));
       }},
      {"array::append",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("array::append", 2, 2);
         auto arr = args[0].as_array();
         if (!arr)
           return std::unexpected(bad_args("array::append", "Argument 1 was the wrong type. Expected a array."));
         // Appends to a copy, so the array passed as argument is left as it was.
         Array out = *arr;
         out.push_back(args[1]);
         return Value(std::move(out));
       }},
      {"array::push",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("array::push", 2, 2);
         auto arr = args[0].as_array();
         if (!arr) return std::unexpected(bad_args("array::push", "Argument 1 was the wrong type. Expected a array."));
         Array out = *arr;
         out.push_back(args[1]);
         return Value(std::move(out));
       }},
      {"array::concat",
       [](Args args, Env&) -> Result {
         // Takes any number of arrays; with no arguments the result is an empty array. A single
         // argument that isn't an array fails the whole call.
         Array out;
         for (const auto& a : args) {
           auto arr = a.as_array();
           if (!arr) return std::unexpected(bad_args("array::concat", "Expected arrays."));
           out.insert(out.end(), arr->begin(), arr->end());
         }
         return Value(std::move(out));
       }},
      {"array::flatten",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("array::flatten", 1, 1);
         auto arr = args[0].as_array();
         if (!arr)
           return std::unexpected(bad_args("array::flatten", "Argument 1 was the wrong type. Expected a array."));
         Array out;
         for (const auto& e : *arr) {
           // Opens one level only: [1, [2, [3]]] becomes [1, 2, [3]].
           if (auto inner = e.as_array())
             out.insert(out.end(), inner->begin(), inner->end());
           else
             out.push_back(e);
         }
         return Value(std::move(out));
       }},
      {"array::group",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("array::group", 1, 1);
         auto arr = args[0].as_array();
         if (!arr) return args[0];
         Array out;
         // Adds a value only if no loosely equal one is present yet. Together with the loop below
         // this flattens one level and removes duplicates: [[1, 2], [2, 3], 1] gives [1, 2, 3].
         auto add = [&](const Value& v) {
           if (std::none_of(out.begin(), out.end(), [&](const Value& x) { return loose_equal(x, v); }))
             out.push_back(v);
         };
         for (const auto& e : *arr) {
           if (auto inner = e.as_array())
             for (const auto& x : *inner) add(x);
           else
             add(e);
         }
         return Value(std::move(out));
       }},
      {"array::sort",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("array::sort", 1, 2);
         auto arr = args[0].as_array();
         if (!arr) return args[0];
         Array out = *arr;
         // Only the exact string "desc" reverses the order. Any other second argument is accepted
         // and sorts ascending.
         bool desc = args.size() == 2 && args[1].as_string() && *args[1].as_string() == "desc";
         // Descending order flips the comparison instead of reversing the result, so equal
         // elements keep their input order in both directions. The comparison has to stay strict,
         // as std::stable_sort requires.
         std::stable_sort(out.begin(), out.end(),
                          [&](const Value& a, const Value& b) { return desc ? compare(a, b) > 0 : compare(a, b) < 0; });
         return Value(std::move(out));
       }},
      // ---- strings ----
      {"string::concat",
       [](Args args, Env&) -> Result {
         std::string out;
         for (const auto& a : args) out += a.to_raw_string();
         return Value(std::move(out));
       }},
      {"string::join",
       [](Args args, Env&) -> Result {
         if (args.empty()) return std::unexpected(bad_args("string::join", "Expected at least one argument."));
         std::string sep = args[0].to_raw_string();
         std::string out;
         for (std::size_t i = 1; i < args.size(); ++i) {
           // The separator goes in front of each item but the first, which is at index 1 because
           // index 0 holds the separator itself. A call with only the separator returns an empty
           // string.
           if (i > 1) out += sep;
           out += args[i].to_raw_string();
         }
         return Value(std::move(out));
       }},
      {"string::slice",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::slice", 1, 3);
         auto s = expect_string("string::slice", args[0]);
         if (!s) return s;
         const std::string& text = *args[0].as_string();
         auto offs = char_offsets(text);
         // Positions are counted in code points, so a slice never cuts a UTF-8 character in half.
         // The byte offsets come back in only for the final substr.
         std::int64_t n = static_cast<std::int64_t>(offs.size() - 1);
         std::int64_t beg = 0, lim = n;
         if (args.size() > 1 && !args[1].is_nullish()) {
           auto b = args[1].as_int();
           if (!b) return std::unexpected(bad_args("string::slice", "Expected an integer start."));
           // A negative start counts from the end and stops at 0; a start past the end is clamped
           // to n. For "hello", -3 gives 2 and 9 gives 5, the latter leaving an empty result.
           beg = *b < 0 ? std::max<std::int64_t>(0, n + *b) : std::min(*b, n);
         }
         std::int64_t end = n;
         if (args.size() > 2 && !args[2].is_nullish()) {
           auto l = args[2].as_int();
           if (!l) return std::unexpected(bad_args("string::slice", "Expected an integer length."));
           lim = *l;
           // A negative third argument sets the end relative to the end of the text: with "hello",
           // start 1 and -1, the end is 4 and the result "ell". Taking the maximum with `beg`
           // keeps the end from falling before the start, where the unsigned subtraction below
           // would wrap.
           end = lim < 0 ? std::max(beg, n + lim) : std::min(n, beg + lim);
         }
         return Value(text.substr(offs[static_cast<std::size_t>(beg)],
                                  offs[static_cast<std::size_t>(end)] - offs[static_cast<std::size_t>(beg)]));
       }},
      {"string::slug",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::slug", 1, 1);
         return Value(slug(args[0].to_raw_string()));
       }},
      {"string::len",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::len", 1, 1);
         std::string s = args[0].to_raw_string();
         // Counts code points, not bytes, and subtracts the closing sentinel. Values that aren't
         // strings are measured by their raw text form.
         return Value(static_cast<std::int64_t>(char_offsets(s).size() - 1));
       }},
      {"string::lowercase",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::lowercase", 1, 1);
         std::string s = support::ascii::lower(args[0].to_raw_string());
         return Value(std::move(s));
       }},
      {"string::uppercase",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::uppercase", 1, 1);
         std::string s = args[0].to_raw_string();
         // The cast to unsigned char is required: std::toupper is undefined for negative values,
         // which bytes from 0x80 up would be where char is signed. Characters are changed byte by
         // byte.
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return Value(std::move(s));
       }},
      {"string::starts_with",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::starts_with", 2, 2);
         return Value(args[0].to_raw_string().starts_with(args[1].to_raw_string()));
       }},
      {"string::ends_with",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::ends_with", 2, 2);
         return Value(args[0].to_raw_string().ends_with(args[1].to_raw_string()));
       }},
      {"string::contains",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::contains", 2, 2);
         return Value(args[0].to_raw_string().find(args[1].to_raw_string()) != std::string::npos);
       }},
      {"string::split",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::split", 2, 2);
         std::string s = args[0].to_raw_string(), sep = args[1].to_raw_string();
         Array out;
         // An empty separator splits into single code points, so an empty text gives an empty
         // array. This branch also protects the loop below, where an empty separator would match
         // without moving on.
         if (sep.empty()) {
           auto offs = char_offsets(s);
           for (std::size_t i = 0; i + 1 < offs.size(); ++i)
             out.push_back(Value(s.substr(offs[i], offs[i + 1] - offs[i])));
           return Value(std::move(out));
         }
         std::size_t pos = 0;
         for (;;) {
           auto next = s.find(sep, pos);
           // The piece after the last separator is always added, even when empty: "a,b," gives
           // "a", "b" and "". An empty text with a real separator therefore gives one empty
           // string.
           out.push_back(Value(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos)));
           if (next == std::string::npos) break;
           pos = next + sep.size();
         }
         return Value(std::move(out));
       }},
      {"string::trim",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::trim", 1, 1);
         std::string s = args[0].to_raw_string();
         auto b = s.find_first_not_of(" \t\r\n");
         // The text is empty or holds only these four whitespace characters. Returning here keeps
         // npos out of the length computation.
         if (b == std::string::npos) return Value(std::string());
         auto e = s.find_last_not_of(" \t\r\n");
         return Value(s.substr(b, e - b + 1));
       }},
      {"string::replace",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("string::replace", 3, 3);
         std::string s = args[0].to_raw_string(), from = args[1].to_raw_string(), to = args[2].to_raw_string();
         // An empty search text is found at every position and never advances `pos`, so the loop
         // wouldn't end. The input is returned unchanged.
         if (from.empty()) return Value(std::move(s));
         std::string out;
         std::size_t pos = 0;
         for (;;) {
           auto next = s.find(from, pos);
           if (next == std::string::npos) break;
           out.append(s, pos, next - pos);
           out += to;
           // The search resumes after the match in the source text, so inserted text isn't
           // searched again and matches don't overlap. Replacing "aa" by "b" in "aaa" gives "ba".
           pos = next + from.size();
         }
         out.append(s, pos);
         return Value(std::move(out));
       }},
      // ---- hashing and encoding ----
      {"crypto::sha256", [](Args args, Env&) -> Result { return digest(EVP_sha256(), "crypto::sha256", args); }},
      {"crypto::sha512", [](Args args, Env&) -> Result { return digest(EVP_sha512(), "crypto::sha512", args); }},
      {"crypto::md5", [](Args args, Env&) -> Result { return digest(EVP_md5(), "crypto::md5", args); }},
      {"encoding::base64::encode",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("encoding::base64::encode", 1, 1);
         // Bytes are encoded as they are, and a string by its stored bytes. Other kinds are
         // rejected instead of being converted to text first.
         if (auto b = args[0].as_bytes()) return Value(base64(b->data));
         if (auto s = args[0].as_string()) return Value(base64(std::vector<std::uint8_t>(s->begin(), s->end())));
         return std::unexpected(
             bad_args("encoding::base64::encode", "Argument 1 was the wrong type. Expected a bytes."));
       }},
      {"encoding::base64::decode",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("encoding::base64::decode", 1, 1);
         auto s = args[0].as_string();
         if (!s) return std::unexpected(bad_args("encoding::base64::decode", "Expected a string."));
         auto b = unbase64(*s);
         if (!b) return std::unexpected(bad_args("encoding::base64::decode", "Invalid base64 text."));
         // The result is a bytes value even where a string was encoded, because the encoded text
         // doesn't record which of the two it came from.
         return Value(Bytes{std::move(*b)});
       }},
      // ---- types ----
      {"type::thing", [](Args args, Env&) -> Result { return make_thing(args); }},
      {"type::record", [](Args args, Env&) -> Result { return make_thing(args); }},
      {"type::string", [](Args args, Env&) { return cast_to(args, ast::Type::Base::String, "type::string"); }},
      {"type::int", [](Args args, Env&) { return cast_to(args, ast::Type::Base::Int, "type::int"); }},
      {"type::float", [](Args args, Env&) { return cast_to(args, ast::Type::Base::Float, "type::float"); }},
      {"type::number", [](Args args, Env&) { return cast_to(args, ast::Type::Base::Number, "type::number"); }},
      {"type::bool", [](Args args, Env&) { return cast_to(args, ast::Type::Base::Bool, "type::bool"); }},
      {"type::datetime", [](Args args, Env&) { return cast_to(args, ast::Type::Base::Datetime, "type::datetime"); }},
      {"type::duration", [](Args args, Env&) { return cast_to(args, ast::Type::Base::Duration, "type::duration"); }},
      {"type::uuid", [](Args args, Env&) { return cast_to(args, ast::Type::Base::Uuid, "type::uuid"); }},
      {"type::is::none", [](Args args, Env&) { return type_is(args, Kind::None); }},
      {"type::is::null", [](Args args, Env&) { return type_is(args, Kind::Null); }},
      {"type::is::bool", [](Args args, Env&) { return type_is(args, Kind::Bool); }},
      {"type::is::int", [](Args args, Env&) { return type_is(args, Kind::Int); }},
      {"type::is::float", [](Args args, Env&) { return type_is(args, Kind::Float); }},
      {"type::is::number",
       [](Args args, Env&) -> Result {
         if (args.size() != 1) return std::unexpected(bad_args("type::is::number", "Expected 1 argument."));
         return Value(args[0].is_number());
       }},
      {"type::is::string", [](Args args, Env&) { return type_is(args, Kind::String); }},
      {"type::is::duration", [](Args args, Env&) { return type_is(args, Kind::Duration); }},
      {"type::is::datetime", [](Args args, Env&) { return type_is(args, Kind::Datetime); }},
      {"type::is::uuid", [](Args args, Env&) { return type_is(args, Kind::Uuid); }},
      {"type::is::array", [](Args args, Env&) { return type_is(args, Kind::Array); }},
      {"type::is::object", [](Args args, Env&) { return type_is(args, Kind::Object); }},
      {"type::is::bytes", [](Args args, Env&) { return type_is(args, Kind::Bytes); }},
      {"type::is::record", [](Args args, Env&) { return type_is(args, Kind::RecordId); }},
      {"record::id",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("record::id", 1, 1);
         auto r = args[0].as_record();
         if (!r) return std::unexpected(bad_args("record::id", "Expected a record id."));
         // The key is a variant, and the generic lambda wraps whichever alternative it holds, so
         // an integer key comes back as an integer. A new key type needs a matching Value
         // constructor for this to compile.
         return std::visit([](const auto& k) { return Value(k); }, r->key);
       }},
      {"record::tb",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("record::tb", 1, 1);
         auto r = args[0].as_record();
         if (!r) return std::unexpected(bad_args("record::tb", "Expected a record id."));
         return Value(r->table);
       }},
      // ---- time ----
      {"time::now",
       [](Args args, Env& env) -> Result {
         DOCDB_ARITY("time::now", 0, 0);
         return Value(env.ctx.now());
       }},
      {"time::unix",
       [](Args args, Env& env) -> Result {
         DOCDB_ARITY("time::unix", 0, 1);
         // The clock is read only when no argument is given; otherwise this is a placeholder that
         // the checked argument replaces.
         Datetime d = args.empty() ? env.ctx.now() : Datetime{};
         if (!args.empty()) {
           auto p = args[0].as_datetime();
           if (!p)
             return std::unexpected(bad_args("time::unix", "Argument 1 was the wrong type. Expected a datetime."));
           d = *p;
         }
         std::int64_t s = d.nanos / kSec;
         // C++ division truncates toward zero, so times before 1970 with a fractional second need
         // one more step down. At -1.5 s the quotient is -1 and the remainder negative, which
         // gives -2.
         if (d.nanos % kSec < 0) --s;
         return Value(s);
       }},
      {"time::millis",
       [](Args args, Env&) -> Result {
         DOCDB_ARITY("time::millis", 1, 1);
         auto p = args[0].as_datetime();
         if (!p) return std::unexpected(bad_args("time::millis", "Expected a datetime."));
         return Value(p->nanos / 1'000'000);
       }},
      {"duration::from::nanos", [](Args args, Env&) { return duration_from(args, 1, "duration::from::nanos"); }},
      {"duration::from::micros", [](Args args, Env&) { return duration_from(args, 1000, "duration::from::micros"); }},
      {"duration::from::millis",
       [](Args args, Env&) { return duration_from(args, 1'000'000, "duration::from::millis"); }},
      {"duration::from::secs", [](Args args, Env&) { return duration_from(args, kSec, "duration::from::secs"); }},
      {"duration::from::mins", [](Args args, Env&) { return duration_from(args, 60 * kSec, "duration::from::mins"); }},
      {"duration::from::hours",
       [](Args args, Env&) { return duration_from(args, 3600 * kSec, "duration::from::hours"); }},
      {"duration::from::days",
       [](Args args, Env&) { return duration_from(args, 86400 * kSec, "duration::from::days"); }},
      {"duration::secs", [](Args args, Env&) { return duration_in(args, kSec, "duration::secs"); }},
      {"duration::millis", [](Args args, Env&) { return duration_in(args, 1'000'000, "duration::millis"); }},
      {"duration::mins", [](Args args, Env&) { return duration_in(args, 60 * kSec, "duration::mins"); }},
      {"duration::hours", [](Args args, Env&) { return duration_in(args, 3600 * kSec, "duration::hours"); }},
      {"duration::days", [](Args args, Env&) { return duration_in(args, 86400 * kSec, "duration::days"); }},
      // ---- random ----
      {"rand",
       [](Args, Env&) -> Result {
         std::uint64_t r = 0;
         RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
         // Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly, and the
         // divisor is 2^53. The largest result is (2^53 - 1) / 2^53, so the range includes 0 but
         // never reaches 1.
         return Value(static_cast<double>(r >> 11) / 9007199254740992.0);
       }},
      {"rand::uuid", [](Args, Env& env) -> Result { return Value(random_uuid(false, env)); }},
      {"rand::uuid::v4", [](Args, Env& env) -> Result { return Value(random_uuid(false, env)); }},
      {"rand::uuid::v7", [](Args, Env& env) -> Result { return Value(random_uuid(true, env)); }},
  };
  return kTable;
}

}  // namespace

// Entry point for calling a function by name. The exact spelling is tried first, which spares
// names already in lowercase the extra string. Argument checks are left to each function, and an
// unknown name is reported as the caller wrote it.
std::expected<Value, LangError> call_builtin(std::string_view name, std::span<Value> args, Env& env) {
  const auto& t = table();
  auto it = t.find(name);
  if (it == t.end()) {
    // Function names are not case-sensitive in their namespace path.
    std::string lower = support::ascii::lower(name);
    it = t.find(lower);
    if (it == t.end())
      return std::unexpected(
          LangError(LangErrorCode::UnknownFunction, fmt::format("The function '{}' does not exist", name)));
  }
  // `args` is a view of the caller's values and isn't copied here, so the caller must keep them
  // alive for the duration of the call.
  return it->second(args, env);
}

// This list is kept by hand, apart from the table, so a new aggregate has to be added in both
// places. Taking an array isn't enough to be listed: array::len and array::flatten give false.
bool is_aggregate(std::string_view name) {
  return name == "count" || name == "math::sum" || name == "math::max" || name == "math::min" || name == "math::mean" ||
         name == "array::group" || name == "array::distinct";
}

}  // namespace docdb
