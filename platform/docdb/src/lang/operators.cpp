// Binary and unary operators, casts and field-type coercion.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "docdb/eval.h"
#include "docdb/parser.h"

namespace docdb {
namespace {

using ast::BinOp;
using ast::Type;

LangError op_error(std::string_view what, const Value& a, const Value& b) {
  return LangError(LangErrorCode::InvalidOperation,
                   fmt::format("Cannot perform {} with '{}' and '{}'", what, a.render(), b.render()));
}

// Strings are searched for a substring, so a needle that is not a string is never found in them,
// and an empty string is found in every string.
bool contains_value(const Value& hay, const Value& needle) {
  if (auto arr = hay.as_array()) {
    for (const auto& e : *arr)
      if (loose_equal(e, needle)) return true;
    return false;
  }
  if (auto s = hay.as_string()) {
    if (auto n = needle.as_string()) return s->find(*n) != std::string::npos;
    return false;
  }
  if (auto o = hay.as_object()) {
    // An object contains a value when one of its fields holds it.
    for (const auto& [k, v] : *o)
      if (loose_equal(v, needle)) return true;
    return false;
  }
  // Other kinds hold nothing. That is not an error, so NotContains and NotInside come out true for
  // them.
  return false;
}

// Elements of `v` as a list (a non-array is a list of itself).
std::vector<const Value*> elements(const Value& v) {
  // The list holds addresses, not copies, so it is usable only while `v` lives.
  std::vector<const Value*> out;
  if (auto arr = v.as_array()) {
    for (const auto& e : *arr) out.push_back(&e);
  } else {
    out.push_back(&v);
  }
  return out;
}

// Tries operand kinds from narrow to wide: two integers, then any two numbers, then dates and
// durations, then joining strings, arrays and objects. Pairs that match none of these, and results
// that do not fit, give an error naming the operation and both operands.
std::expected<Value, LangError> arith(BinOp op, const Value& a, const Value& b) {
  static constexpr std::string_view kNames[] = {"addition", "subtraction", "multiplication",
                                                "division", "remainder",   "power"};
  auto name = [&] {
    switch (op) {
      case BinOp::Add:
        return kNames[0];
      case BinOp::Sub:
        return kNames[1];
      case BinOp::Mul:
        return kNames[2];
      case BinOp::Div:
        return kNames[3];
      case BinOp::Rem:
        return kNames[4];
      default:
        return kNames[5];
    }
  };
  // Integers stay integers; overflow is an error, not a silent wrap.
  if (auto x = a.as_int()) {
    if (auto y = b.as_int()) {
      std::int64_t r = 0;
      switch (op) {
        case BinOp::Add:
          if (__builtin_add_overflow(*x, *y, &r)) return std::unexpected(op_error(name(), a, b));
          return Value(r);
        case BinOp::Sub:
          if (__builtin_sub_overflow(*x, *y, &r)) return std::unexpected(op_error(name(), a, b));
          return Value(r);
        case BinOp::Mul:
          if (__builtin_mul_overflow(*x, *y, &r)) return std::unexpected(op_error(name(), a, b));
          return Value(r);
        case BinOp::Div:
          if (*y == 0) return std::unexpected(op_error(name(), a, b));
          // The smallest integer divided by -1 does not fit in 64 bits. This must be ruled out
          // before the `%` below, which is undefined for the same pair.
          if (*y == -1 && *x == std::numeric_limits<std::int64_t>::min())
            return std::unexpected(op_error(name(), a, b));
          // An exact quotient stays an integer and any other becomes a float: 6 / 3 is 2, but 7 /
          // 2 is 3.5.
          if (*x % *y == 0) return Value(*x / *y);
          return Value(static_cast<double>(*x) / static_cast<double>(*y));
        case BinOp::Rem:
          if (*y == 0 || (*y == -1 && *x == std::numeric_limits<std::int64_t>::min()))
            return std::unexpected(op_error(name(), a, b));
          // The remainder takes the sign of the left operand: -7 % 3 is -1.
          return Value(*x % *y);
        case BinOp::Pow: {
          // A negative exponent leaves the integers: 2 to the power -1 is 0.5.
          if (*y < 0) return Value(std::pow(static_cast<double>(*x), static_cast<double>(*y)));
          // Square and multiply: at most 63 rounds whatever the exponent.
          std::int64_t acc = 1, base = *x, e = *y;
          while (e > 0) {
            if ((e & 1) && __builtin_mul_overflow(acc, base, &acc)) return std::unexpected(op_error(name(), a, b));
            // Shift first and square only if bits remain. For 2 to the power 62, the last round
            // multiplies acc = 2^30 by base = 2^32; squaring that base once more would overflow
            // although the result fits.
            e >>= 1;
            if (e > 0 && __builtin_mul_overflow(base, base, &base)) {
              // The base only overflows when it is not 0, 1 or -1, and then the result does too.
              return std::unexpected(op_error(name(), a, b));
            }
          }
          return Value(acc);
        }
        default:
          break;
      }
    }
  }
  // Reached when at least one operand is not an integer. There is no zero check here: division
  // follows floating-point rules, so 1.0 / 0 is infinity where 1 / 0 is an error.
  auto x = a.as_number(), y = b.as_number();
  if (x && y) {
    switch (op) {
      case BinOp::Add:
        return Value(*x + *y);
      case BinOp::Sub:
        return Value(*x - *y);
      case BinOp::Mul:
        return Value(*x * *y);
      case BinOp::Div:
        return Value(*x / *y);
      case BinOp::Rem:
        return Value(std::fmod(*x, *y));
      case BinOp::Pow:
        return Value(std::pow(*x, *y));
      default:
        break;
    }
  }
  // Time arithmetic.
  auto add_checked = [&](std::int64_t p, std::int64_t q, bool sub) -> std::optional<std::int64_t> {
    std::int64_t r;
    if (sub ? __builtin_sub_overflow(p, q, &r) : __builtin_add_overflow(p, q, &r)) return std::nullopt;
    return r;
  };
  if (op == BinOp::Add || op == BinOp::Sub) {
    bool sub = op == BinOp::Sub;
    // A datetime plus or minus a duration is a datetime, and the difference of two datetimes is a
    // duration. The sum of two datetimes has no meaning and falls through to the error.
    if (auto d = a.as_datetime()) {
      if (auto dur = b.as_duration()) {
        auto r = add_checked(d->nanos, dur->nanos, sub);
        if (!r) return std::unexpected(op_error(name(), a, b));
        return Value(Datetime{*r});
      }
      if (auto e = b.as_datetime(); e && sub) {
        auto r = add_checked(d->nanos, e->nanos, true);
        if (!r) return std::unexpected(op_error(name(), a, b));
        return Value(Duration{*r});
      }
    }
    if (auto d = a.as_duration()) {
      if (auto e = b.as_duration()) {
        auto r = add_checked(d->nanos, e->nanos, sub);
        if (!r) return std::unexpected(op_error(name(), a, b));
        return Value(Duration{*r});
      }
      // Addition works in either order, but a duration minus a datetime is refused.
      if (auto t = b.as_datetime(); t && !sub) {
        auto r = add_checked(t->nanos, d->nanos, false);
        if (!r) return std::unexpected(op_error(name(), a, b));
        return Value(Datetime{*r});
      }
    }
  }
  if (op == BinOp::Add) {
    if (a.as_string() && b.as_string()) return Value(*a.as_string() + *b.as_string());
    if (a.as_array() && b.as_array()) {
      Array out = *a.as_array();
      out.insert(out.end(), b.as_array()->begin(), b.as_array()->end());
      return Value(std::move(out));
    }
    if (a.as_object() && b.as_object()) {
      Object out = *a.as_object();
      // The right side wins for shared keys: {a: 1, b: 2} + {b: 3} is {a: 1, b: 3}. Nested objects
      // are replaced whole, not merged.
      for (const auto& [k, v] : *b.as_object()) out.insert_or_assign(k, v);
      return Value(std::move(out));
    }
  }
  return std::unexpected(op_error(name(), a, b));
}

// Case-insensitive fuzzy match: every character of the pattern appears in order.
bool fuzzy_match(std::string_view text, std::string_view pattern) {
  // i counts the pattern characters matched so far. Taking the earliest match for each is enough:
  // `hlo` matches "Hello", while `oh` fails because no h follows the o. An empty pattern matches
  // any text.
  std::size_t i = 0;
  for (char c : text) {
    if (i < pattern.size() &&
        std::tolower(static_cast<unsigned char>(c)) == std::tolower(static_cast<unsigned char>(pattern[i])))
      ++i;
  }
  return i == pattern.size();
}

std::string type_name(const Type& t) {
  return ast_type_text(t);
}

}  // namespace

// A type as the language writes it ("option<string>", "record<node>"); used in messages.
std::string ast_type_text(const ast::Type& t) {
  using B = Type::Base;
  switch (t.base) {
    case B::Any:
      return "any";
    case B::Null:
      return "null";
    case B::None:
      return "none";
    case B::Bool:
      return "bool";
    case B::Bytes:
      return "bytes";
    case B::Datetime:
      return "datetime";
    case B::Decimal:
      return "decimal";
    case B::Duration:
      return "duration";
    case B::Float:
      return "float";
    case B::Int:
      return "int";
    case B::Number:
      return "number";
    case B::Object:
      return "object";
    case B::String:
      return "string";
    case B::Uuid:
      return "uuid";
    case B::Record: {
      // An empty table list means a record of any table.
      if (t.tables.empty()) return "record";
      std::string out = "record<";
      for (std::size_t i = 0; i < t.tables.size(); ++i) {
        if (i) out += " | ";
        out += t.tables[i];
      }
      return out + ">";
    }
    case B::Option:
      return "option<" + (t.inner.empty() ? std::string("any") : ast_type_text(t.inner[0])) + ">";
    case B::Either: {
      // Alternatives are joined without brackets of their own, so an either inside an option reads
      // `option<string | int>`.
      std::string out;
      for (std::size_t i = 0; i < t.inner.size(); ++i) {
        if (i) out += " | ";
        out += ast_type_text(t.inner[i]);
      }
      return out;
    }
    case B::Array:
    case B::Set: {
      std::string out = t.base == B::Array ? "array" : "set";
      // Without an element type the size is not written either.
      if (t.inner.empty()) return out;
      out += "<" + ast_type_text(t.inner[0]);
      // A sized array reads `array<int, 3>`.
      if (t.size) out += fmt::format(", {}", *t.size);
      return out + ">";
    }
  }
  return "any";
}

// Equality is defined by the ordering in compare(), so it agrees with the sort used for sets:
// equal elements end up side by side.
bool loose_equal(const Value& a, const Value& b) {
  return compare(a, b) == std::strong_ordering::equal;
}

std::expected<Value, LangError> apply_unary(ast::UnOp op, const Value& a) {
  switch (op) {
    case ast::UnOp::Not:
      return Value(!a.truthy());
    // Unary plus returns its operand unchanged, whatever its kind.
    case ast::UnOp::Pos:
      return a;
    case ast::UnOp::Neg:
      if (auto i = a.as_int()) {
        // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
        if (*i == std::numeric_limits<std::int64_t>::min())
          return std::unexpected(LangError(LangErrorCode::InvalidOperation, "Cannot negate the smallest integer"));
        return Value(-*i);
      }
      if (auto f = a.as_float()) return Value(-*f);
      if (auto d = a.as_duration()) return Value(Duration{-d->nanos});
      return std::unexpected(LangError(LangErrorCode::InvalidOperation, fmt::format("Cannot negate '{}'", a.render())));
  }
  return a;
}

// Both operands arrive already evaluated, so nothing is short-circuited here; a caller that wants
// that must decide before evaluating the right side. Among these operators only arithmetic can
// return an error.
std::expected<Value, LangError> apply_binary(BinOp op, const Value& a, const Value& b) {
  switch (op) {
    case BinOp::Or:
      // The logical operators return one of the operands, not a bool.
      return a.truthy() ? a : b;
    case BinOp::And:
      return a.truthy() ? b : a;
    case BinOp::NullCoalesce:
      // Only a nullish left side is replaced; a value that is merely falsy is kept, unlike with
      // Or.
      return a.is_nullish() ? b : a;
    case BinOp::Truthy:
      return a.truthy() ? a : b;
    case BinOp::Eq:
    case BinOp::ExactEq:
      return Value(loose_equal(a, b));
    case BinOp::NotEq:
      return Value(!loose_equal(a, b));
    case BinOp::AllEq: {
      // A left side that is not an array is compared as a whole. For an empty array AllEq is true
      // and AnyEq is false.
      auto arr = a.as_array();
      if (!arr) return Value(loose_equal(a, b));
      for (const auto& e : *arr)
        if (!loose_equal(e, b)) return Value(false);
      return Value(true);
    }
    case BinOp::AnyEq: {
      auto arr = a.as_array();
      if (!arr) return Value(loose_equal(a, b));
      for (const auto& e : *arr)
        if (loose_equal(e, b)) return Value(true);
      return Value(false);
    }
    case BinOp::Like:
    case BinOp::NotLike: {
      bool m = false;
      // Anything but two strings counts as no match, so NotLike is true for them.
      if (a.as_string() && b.as_string()) m = fuzzy_match(*a.as_string(), *b.as_string());
      return Value(op == BinOp::Like ? m : !m);
    }
    case BinOp::Lt:
      return Value(compare(a, b) < 0);
    case BinOp::Le:
      return Value(compare(a, b) <= 0);
    case BinOp::Gt:
      return Value(compare(a, b) > 0);
    case BinOp::Ge:
      return Value(compare(a, b) >= 0);
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
    case BinOp::Div:
    case BinOp::Rem:
    case BinOp::Pow:
      return arith(op, a, b);
    case BinOp::Contains:
      return Value(contains_value(a, b));
    case BinOp::NotContains:
      return Value(!contains_value(a, b));
    case BinOp::Inside:
      // Inside is Contains with the operands swapped: the container stands on the right.
      return Value(contains_value(b, a));
    case BinOp::NotInside:
      return Value(!contains_value(b, a));
    case BinOp::ContainsAll:
    case BinOp::ContainsAny:
    case BinOp::ContainsNone:
    case BinOp::AllInside:
    case BinOp::AnyInside:
    case BinOp::NoneInside: {
      bool inside = op == BinOp::AllInside || op == BinOp::AnyInside || op == BinOp::NoneInside;
      const Value& hay = inside ? b : a;
      const Value& needles = inside ? a : b;
      std::size_t found = 0, total = 0;
      // Count how many needles the container holds. For [1, 2, 3] against [1, 4], found is 1 of 2:
      // All is false, Any is true, None is false. With no needles, All and None are true and Any
      // is false. A repeated needle adds to both counts and changes nothing.
      for (const Value* n : elements(needles)) {
        ++total;
        if (contains_value(hay, *n)) ++found;
      }
      if (op == BinOp::ContainsAll || op == BinOp::AllInside) return Value(found == total);
      if (op == BinOp::ContainsAny || op == BinOp::AnyInside) return Value(found > 0);
      return Value(found == 0);
    }
  }
  return Value();
}

// ---- casts ---------------------------------------------------------------------------------

namespace {

LangError cast_error(const Type& t, const Value& v) {
  std::string name = type_name(t);
  return LangError(LangErrorCode::InvalidCast,
                   fmt::format("Expected a {} but cannot convert {} into a {}", name, v.render(), name));
}

// Reads a record id by running the string through the language's own parser and inspecting the
// tree; nothing is evaluated. Only a single record id with a literal integer, string or uuid key
// is accepted, and the key keeps that kind.
std::optional<RecordId> record_from_string(std::string_view s) {
  auto e = parse_expression(s);
  if (!e) return std::nullopt;
  auto* rid = std::get_if<ast::RecordIdExpr>(&(*e)->node);
  // A range can cover many records, so it is no id.
  if (!rid || rid->range) return std::nullopt;
  auto* lit = std::get_if<ast::Literal>(&rid->key->node);
  if (!lit) return std::nullopt;
  RecordId out;
  out.table = rid->table;
  const Value& k = lit->value;
  if (auto i = k.as_int())
    out.key = *i;
  else if (auto str = k.as_string())
    out.key = *str;
  else if (auto u = k.as_uuid())
    out.key = *u;
  else
    return std::nullopt;
  return out;
}

bool table_allowed(const Type& t, const RecordId& id) {
  if (t.tables.empty()) return true;
  for (const auto& tb : t.tables)
    if (tb == id.table) return true;
  return false;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be used up, so `12a` is rejected, and so is a number too large for 64
  // bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view s) {
  // For an empty string strtod stops at the start, which is also the end, and the check below
  // would accept it as 0.
  if (s.empty()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string tmp(s);
  char* end = nullptr;
  double d = std::strtod(tmp.c_str(), &end);
  // strtod also reads words such as `inf` and `nan`, so callers that need a finite number must
  // test for it, as the cast to int does.
  if (end != tmp.c_str() + tmp.size()) return std::nullopt;
  return d;
}

}  // namespace

// Explicit conversion, more generous than coerce(): it parses strings and drops fractions. Cases
// that cannot convert break out of the switch to the shared error at the end, so `v` must still be
// intact there.
std::expected<Value, LangError> cast(const Type& t, Value v) {
  using B = Type::Base;
  switch (t.base) {
    case B::Any:
      return v;
    case B::Null:
      if (v.is_null()) return v;
      break;
    case B::None:
      if (v.is_none()) return v;
      break;
    case B::Option:
      if (v.is_nullish()) return v;
      // An error from the inner cast is passed on as it is and names the inner type, not the
      // option.
      return t.inner.empty() ? std::expected<Value, LangError>(std::move(v)) : cast(t.inner[0], std::move(v));
    case B::Either:
      // The first alternative that converts wins, so their order matters: the string "5" becomes
      // the integer 5 under `int | string` but stays a string under `string | int`. `v` is copied
      // for each try because later tries and the error still need it.
      for (const auto& alt : t.inner) {
        auto r = cast(alt, v);
        if (r) return r;
      }
      break;
    case B::String:
      // Null, none and bytes have no conversion to a string here; other kinds use their raw text.
      if (v.is_nullish() || v.kind() == Kind::Bytes) break;
      return Value(v.to_raw_string());
    case B::Bool:
      if (v.as_bool()) return v;
      if (auto s = v.as_string()) {
        if (*s == "true") return Value(true);
        if (*s == "false") return Value(false);
      }
      break;
    case B::Int:
      if (v.as_int()) return v;
      if (auto f = v.as_float()) {
        // The fraction is cut off towards zero: 3.9 gives 3 and -3.9 gives -3. The bound lies just
        // under 2^63, about 9.22e18, because converting a double outside the integer range is
        // undefined.
        if (std::isfinite(*f) && std::fabs(*f) < 9.2e18) return Value(static_cast<std::int64_t>(*f));
        break;
      }
      if (auto s = v.as_string()) {
        // Try the integer form first, since a double cannot hold every large integer:
        // "9007199254740993" would come back ending in 2. The float form then picks up strings
        // such as "3.7", which gives 3.
        if (auto i = parse_int(*s)) return Value(*i);
        if (auto f = parse_float(*s); f && std::isfinite(*f) && std::fabs(*f) < 9.2e18)
          return Value(static_cast<std::int64_t>(*f));
      }
      break;
    case B::Float:
    case B::Decimal:
      // Both types give a floating-point value; no separate decimal value is made.
      if (auto n = v.as_number()) return Value(*n);
      if (auto s = v.as_string())
        if (auto f = parse_float(*s)) return Value(*f);
      break;
    case B::Number:
      if (v.is_number()) return v;
      if (auto s = v.as_string()) {
        // "5" becomes an integer and "5.5" a float.
        if (auto i = parse_int(*s)) return Value(*i);
        if (auto f = parse_float(*s)) return Value(*f);
      }
      break;
    case B::Datetime:
      if (v.as_datetime()) return v;
      if (auto s = v.as_string())
        if (auto d = parse_datetime(*s)) return Value(*d);
      break;
    case B::Duration:
      if (v.as_duration()) return v;
      if (auto s = v.as_string())
        if (auto d = parse_duration(*s)) return Value(*d);
      break;
    case B::Uuid:
      if (v.as_uuid()) return v;
      if (auto s = v.as_string())
        if (auto u = Uuid::parse(*s)) return Value(*u);
      break;
    case B::Bytes:
      if (v.as_bytes()) return v;
      // The string's bytes are taken as they are, with no decoding.
      if (auto s = v.as_string()) return Value(Bytes{std::vector<std::uint8_t>(s->begin(), s->end())});
      if (auto arr = v.as_array()) {
        Bytes b;
        for (const auto& e : *arr) {
          auto i = e.as_int();
          // One element that is not an integer from 0 to 255 fails the whole cast.
          if (!i || *i < 0 || *i > 255) return std::unexpected(cast_error(t, v));
          b.data.push_back(static_cast<std::uint8_t>(*i));
        }
        return Value(std::move(b));
      }
      break;
    case B::Object:
      if (v.as_object()) return v;
      break;
    case B::Array:
    case B::Set: {
      auto arr = v.as_array();
      // A single value is not wrapped into a list; only arrays convert.
      if (!arr) break;
      Array out;
      out.reserve(arr->size());
      for (auto& e : *v.as_array()) {
        if (!t.inner.empty()) {
          auto r = cast(t.inner[0], e);
          // The error shows the whole list and the outer type instead of the one element that
          // failed.
          if (!r) return std::unexpected(cast_error(t, v));
          out.push_back(std::move(*r));
        } else {
          out.push_back(e);
        }
      }
      if (t.base == B::Set) {
        // unique() removes only neighbouring duplicates, so the list is sorted first: [3, 1, 3]
        // becomes [1, 3], and the original order is lost.
        std::sort(out.begin(), out.end(), [](const Value& x, const Value& y) { return compare(x, y) < 0; });
        out.erase(std::unique(out.begin(), out.end(), loose_equal), out.end());
      }
      // The size is an upper limit, not an exact length, and is checked after duplicates are gone:
      // [3, 1, 3] fits a set of at most 2.
      if (t.size && out.size() > *t.size) break;
      return Value(std::move(out));
    }
    case B::Record: {
      if (auto r = v.as_record()) {
        if (table_allowed(t, *r)) return v;
        // A record id from another table fails at once, with no further conversion tried.
        break;
      }
      if (auto s = v.as_string()) {
        if (auto r = record_from_string(*s); r && table_allowed(t, *r)) return Value(std::move(*r));
      }
      break;
    }
  }
  return std::unexpected(cast_error(t, v));
}

// ---- field type coercion -------------------------------------------------------------------

std::expected<Value, LangError> coerce(const Type& t, Value v) {
  using B = Type::Base;
  // Every failure below goes through here and shows the full type and the full value, so an error
  // inside an option, an either or an array is reported in terms of the outermost type. That is
  // why the recursive calls copy `v`.
  auto fail = [&]() {
    return std::unexpected(
        LangError(LangErrorCode::InvalidCast, fmt::format("Expected `{}` but found `{}`", type_name(t), v.render())));
  };
  switch (t.base) {
    case B::Any:
      return v;
    case B::Null:
      if (v.is_null()) return v;
      return fail();
    case B::None:
      if (v.is_none()) return v;
      return fail();
    case B::Option:
      // Only none passes unconditionally. Null has to suit the inner type, whereas cast() lets
      // both through.
      if (v.is_none()) return v;
      if (t.inner.empty()) return v;
      {
        auto r = coerce(t.inner[0], v);
        if (!r) return fail();
        return r;
      }
    case B::Either:
      // As in cast(), the first alternative that accepts the value decides the result.
      for (const auto& alt : t.inner) {
        auto r = coerce(alt, v);
        if (r) return r;
      }
      return fail();
    case B::String:
      // Coercion does not turn other kinds into strings, nor does it parse strings into numbers,
      // dates or ids.
      if (v.as_string()) return v;
      return fail();
    case B::Bool:
      if (v.as_bool()) return v;
      return fail();
    case B::Int:
      if (v.as_int()) return v;
      // A float passes only if it is whole: 3.0 becomes 3 and 3.5 fails. NaN fails because it does
      // not equal itself, and infinity fails the bound.
      if (auto f = v.as_float(); f && std::trunc(*f) == *f && std::fabs(*f) < 9.2e18)
        return Value(static_cast<std::int64_t>(*f));
      return fail();
    case B::Float:
    case B::Decimal:
      if (v.as_float()) return v;
      // Integers beyond 2^53 may be rounded here, as a double cannot hold all of them.
      if (auto i = v.as_int()) return Value(static_cast<double>(*i));
      return fail();
    case B::Number:
      if (v.is_number()) return v;
      return fail();
    case B::Datetime:
      if (v.as_datetime()) return v;
      return fail();
    case B::Duration:
      if (v.as_duration()) return v;
      return fail();
    case B::Uuid:
      if (v.as_uuid()) return v;
      return fail();
    case B::Bytes:
      if (v.as_bytes()) return v;
      return fail();
    case B::Object:
      if (v.as_object()) return v;
      return fail();
    case B::Record:
      if (auto r = v.as_record(); r && table_allowed(t, *r)) return v;
      return fail();
    case B::Array:
    case B::Set: {
      if (!v.as_array()) return fail();
      Array out;
      for (const auto& e : *v.as_array()) {
        if (t.inner.empty()) {
          out.push_back(e);
          continue;
        }
        // Elements are converted one by one, so [1, 2] for `array<float>` is stored as floats. The
        // first element that does not fit fails the whole list.
        auto r = coerce(t.inner[0], e);
        if (!r) return fail();
        out.push_back(std::move(*r));
      }
      if (t.base == B::Set) {
        std::sort(out.begin(), out.end(), [](const Value& x, const Value& y) { return compare(x, y) < 0; });
        out.erase(std::unique(out.begin(), out.end(), loose_equal), out.end());
      }
      // Checked after the set has dropped its duplicates, so repeated elements do not count
      // towards the limit.
      if (t.size && out.size() > *t.size) return fail();
      return Value(std::move(out));
    }
  }
  return fail();
}

}  // namespace docdb
