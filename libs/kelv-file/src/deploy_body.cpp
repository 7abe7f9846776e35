#include "kelv-file/deploy_body.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace kelv::file {

std::string BodyError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {


struct Fail {
  KelvFileErrorCode kind;
  std::string message;
  std::size_t offset;
};
using Ok = std::expected<void, Fail>;
template <class T>
using R = std::expected<T, Fail>;

struct Number {
  enum class Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  double as_double() const {
    return kind == Kind::Unsigned ? static_cast<double>(u) : kind == Kind::Signed ? static_cast<double>(i) : f;
  }
};

std::string float_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

std::string escape_text(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}

  std::string_view input() const { return in_; }
  std::size_t& pos() { return pos_; }
  void ws() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  int peek() {
    ws();
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
  }
  bool eat(char c) {
    if (peek() == static_cast<unsigned char>(c)) {
      ++pos_;
      return true;
    }
    return false;
  }
  Fail fail(KelvFileErrorCode kind, std::string message) const { return Fail{kind, std::move(message), pos_}; }
  Fail unexpected(std::string_view what) {
    if (peek() < 0) return fail(KelvFileErrorCode::EndOfInput, fmt::format("EOF while parsing {}", what));
    return fail(KelvFileErrorCode::Malformed, fmt::format("expected {}", what));
  }
  Ok expect(char c, std::string_view what) {
    if (eat(c)) return {};
    return std::unexpected(unexpected(what));
  }
  Ok enter() {
    if (++depth_ > kMaxBodyDepth)
      return std::unexpected(fail(KelvFileErrorCode::RecursionLimit, "recursion limit exceeded"));
    return {};
  }
  void leave() { --depth_; }

  // A JSON string at the cursor (peek() == '"').
  R<std::string> string() {
    ++pos_;
    std::string out;
    while (true) {
      std::size_t start = pos_;
      while (pos_ < in_.size()) {
        auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(in_.substr(start, pos_ - start));
      if (pos_ >= in_.size()) return std::unexpected(fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a string"));
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) {
        return std::unexpected(
            fail(KelvFileErrorCode::Malformed, "control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c >= 0x80) {
        std::size_t n = support::utf8::decode(in_, pos_, nullptr);
        if (n == 0) return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid unicode code point"));
        out.append(in_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      // Escape.
      if (pos_ + 1 >= in_.size())
        return std::unexpected(fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a string"));
      char e = in_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto hex4 = [&]() -> std::optional<char32_t> {
            if (pos_ + 4 > in_.size()) return std::nullopt;
            char32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              char h = in_[pos_ + k];
              int d = (h >= '0' && h <= '9')   ? h - '0'
                      : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                      : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                               : -1;
              if (d < 0) return std::nullopt;
              v = (v << 4) | static_cast<char32_t>(d);
            }
            pos_ += 4;
            return v;
          };
          auto hi = hex4();
          if (!hi) return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid escape"));
          char32_t cp = *hi;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
              return std::unexpected(fail(KelvFileErrorCode::Malformed, "lone leading surrogate in hex escape"));
            }
            pos_ += 2;
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF)
              return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid unicode code point"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid unicode code point"));
          }
          support::utf8::append(out, cp);
          break;
        }
        default:
          return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid escape"));
      }
    }
  }

  // A JSON number at the cursor.
  R<Number> number() {
    std::size_t start = pos_;
    bool negative = false;
    if (pos_ < in_.size() && in_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    std::size_t digits = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid number"));
    if (in_[digits] == '0' && pos_ - digits > 1)
      return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid number"));
    bool fraction = false;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      fraction = true;
      ++pos_;
      std::size_t f = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      if (pos_ == f) return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid number"));
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      fraction = true;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      std::size_t f = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      if (pos_ == f) return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid number"));
    }
    std::string text(in_.substr(start, pos_ - start));
    Number n{Number::Kind::Float};
    if (!fraction) {
      std::uint64_t v = 0;
      bool overflow = false;
      for (std::size_t k = digits; k < pos_; ++k) {
        auto d = static_cast<std::uint64_t>(in_[k] - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        v = v * 10 + d;
      }
      if (!overflow && !negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = v;
        return n;
      }
      if (!overflow && negative && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Signed;
        n.i = v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                  ? std::numeric_limits<std::int64_t>::min()
                  : -static_cast<std::int64_t>(v);
        return n;
      }
    }
    // Fractions, exponents and integers beyond 64 bits are floating-point numbers.
    n.f = std::strtod(text.c_str(), nullptr);
    return n;
  }

  Ok literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) {
      if (pos_ + word.size() > in_.size() && word.starts_with(in_.substr(pos_))) {
        return std::unexpected(fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
      }
      return std::unexpected(fail(KelvFileErrorCode::Malformed, "expected value"));
    }
    pos_ += word.size();
    return {};
  }

  Ok skip_value() {
    int c = peek();
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '[' || c == '{') {
      char close = c == '[' ? ']' : '}';
      if (auto e = enter(); !e) return e;
      ++pos_;
      if (eat(close)) {
        leave();
        return {};
      }
      while (true) {
        if (close == '}') {
          if (peek() != '"') return std::unexpected(unexpected("a string key"));
          auto k = string();
          if (!k) return std::unexpected(k.error());
          if (auto e = expect(':', "`:`"); !e) return e;
        }
        if (auto v = skip_value(); !v) return v;
        if (eat(',')) continue;
        if (eat(close)) break;
        return std::unexpected(unexpected(close == ']' ? "`,` or `]`" : "`,` or `}`"));
      }
      leave();
      return {};
    }
    if (c < 0) return std::unexpected(fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
    return std::unexpected(fail(KelvFileErrorCode::Malformed, "expected value"));
  }

  // How the value at the cursor is named in an invalid-type message (consumes scalars).
  R<std::string> found() {
    std::size_t at = pos_;
    int c = peek();
    std::string out;
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      out = fmt::format("string \"{}\"", escape_text(*s));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      if (n->kind == Number::Kind::Unsigned)
        out = fmt::format("integer `{}`", n->u);
      else if (n->kind == Number::Kind::Signed)
        out = fmt::format("integer `{}`", n->i);
      else
        out = fmt::format("floating point `{}`", float_text(n->f));
    } else if (c == 't' || c == 'f') {
      out = fmt::format("boolean `{}`", c == 't' ? "true" : "false");
    } else if (c == 'n') {
      out = "null";
    } else if (c == '[') {
      out = "sequence";
    } else if (c == '{') {
      out = "map";
    } else if (c < 0) {
      return std::unexpected(fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
    } else {
      return std::unexpected(fail(KelvFileErrorCode::Malformed, "expected value"));
    }
    pos_ = at;
    return out;
  }

  Fail invalid_type(std::string_view expected) {
    auto f = found();
    if (!f) return f.error();
    return fail(KelvFileErrorCode::InvalidType, fmt::format("invalid type: {}, expected {}", *f, expected));
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- records ----

struct Field {
  std::string_view key;
  bool required;
  bool nullable;  // null leaves the field unset
  std::function<Ok(Cursor&)> read;
};

Ok read_record(Cursor& c, std::string_view expect, std::string_view length_text, std::span<const Field> fields) {
  int p = c.peek();
  if (p == '{') {
    if (auto e = c.enter(); !e) return e;
    ++c.pos();
    std::vector<bool> seen(fields.size(), false);
    if (!c.eat('}')) {
      while (true) {
        if (c.peek() != '"') return std::unexpected(c.unexpected("a string key"));
        std::size_t key_at = c.pos();
        auto key = c.string();
        if (!key) return std::unexpected(key.error());
        if (auto e = c.expect(':', "`:`"); !e) return e;
        std::size_t i = 0;
        while (i < fields.size() && fields[i].key != *key) ++i;
        if (i < fields.size()) {
          if (seen[i])
            return std::unexpected(
                Fail{KelvFileErrorCode::DuplicateField, fmt::format("duplicate field `{}`", *key), key_at});
          seen[i] = true;
          if (fields[i].nullable && c.peek() == 'n') {
            if (auto e = c.literal("null"); !e) return e;
          } else if (auto r = fields[i].read(c); !r) {
            return r;
          }
        } else if (auto s = c.skip_value(); !s) {
          return s;
        }
        if (c.eat(',')) continue;
        if (c.eat('}')) break;
        return std::unexpected(c.unexpected("`,` or `}`"));
      }
    }
    c.leave();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected(
            c.fail(KelvFileErrorCode::MissingField, fmt::format("missing field `{}`", fields[i].key)));
      }
    }
    return {};
  }
  if (p == '[') {
    if (auto e = c.enter(); !e) return e;
    ++c.pos();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (c.peek() == ']') {
        return std::unexpected(
            c.fail(KelvFileErrorCode::InvalidLength, fmt::format("invalid length {}, expected {}", i, length_text)));
      }
      if (i > 0) {
        if (auto e = c.expect(',', "`,` or `]`"); !e) return e;
      }
      if (fields[i].nullable && c.peek() == 'n') {
        if (auto e = c.literal("null"); !e) return e;
      } else if (auto r = fields[i].read(c); !r) {
        return r;
      }
    }
    if (c.peek() == ',') return std::unexpected(c.fail(KelvFileErrorCode::TrailingCharacters, "trailing characters"));
    if (auto e = c.expect(']', "`]`"); !e) return e;
    c.leave();
    return {};
  }
  return std::unexpected(c.invalid_type(expect));
}

// ---- values ----

Ok read_text(Cursor& c, std::string& out) {
  if (c.peek() != '"') return std::unexpected(c.invalid_type("a string"));
  auto s = c.string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

Ok read_optional_text(Cursor& c, std::optional<std::string>& out) {
  return read_text(c, out.emplace());
}

Ok read_bool(Cursor& c, bool& out) {
  int p = c.peek();
  if (p == 't') {
    out = true;
    return c.literal("true");
  }
  if (p == 'f') {
    out = false;
    return c.literal("false");
  }
  return std::unexpected(c.invalid_type("a boolean"));
}

// An integer of a range; a fraction or exponent is an invalid type, a value outside the range an
// invalid value.
template <class T>
Ok read_integer(Cursor& c, T& out, std::string_view type_name) {
  int p = c.peek();
  if (p != '-' && !(p >= '0' && p <= '9')) return std::unexpected(c.invalid_type(type_name));
  std::size_t at = c.pos();
  auto n = c.number();
  if (!n) return std::unexpected(n.error());
  auto invalid_value = [&](std::string found) {
    return std::unexpected(Fail{KelvFileErrorCode::InvalidValue,
                                fmt::format("invalid value: integer `{}`, expected {}", found, type_name), at});
  };
  if (n->kind == Number::Kind::Float) {
    return std::unexpected(
        Fail{KelvFileErrorCode::InvalidType,
             fmt::format("invalid type: floating point `{}`, expected {}", float_text(n->f), type_name), at});
  }
  if (n->kind == Number::Kind::Unsigned) {
    if (n->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(std::to_string(n->u));
    out = static_cast<T>(n->u);
    return {};
  }
  if constexpr (std::is_unsigned_v<T>) {
    return invalid_value(std::to_string(n->i));
  } else {
    if (n->i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return invalid_value(std::to_string(n->i));
    out = static_cast<T>(n->i);
    return {};
  }
}

Ok read_i64(Cursor& c, std::int64_t& out) {
  return read_integer<std::int64_t>(c, out, "i64");
}
Ok read_optional_i64(Cursor& c, std::optional<std::int64_t>& out) {
  return read_i64(c, out.emplace());
}

Ok read_text_list(Cursor& c, std::vector<std::string>& out) {
  if (c.peek() != '[') return std::unexpected(c.invalid_type("a sequence"));
  if (auto e = c.enter(); !e) return e;
  ++c.pos();
  out.clear();
  if (!c.eat(']')) {
    while (true) {
      if (auto r = read_text(c, out.emplace_back()); !r) return r;
      if (c.eat(',')) continue;
      if (c.eat(']')) break;
      return std::unexpected(c.unexpected("`,` or `]`"));
    }
  }
  c.leave();
  return {};
}

std::string expected_names(std::span<const std::string_view> names) {
  auto q = [](std::string_view n) { return fmt::format("`{}`", n); };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return fmt::format("{} or {}", q(names[0]), q(names[1]));
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + q(names[i]);
  return out;
}

// A unit enumeration: "Name" or {"Name": null}.
Ok read_unit_enum(Cursor& c, std::span<const std::string_view> names, std::string_view expect, std::size_t& index) {
  auto match = [&](const std::string& name, std::size_t at) -> Ok {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return {};
      }
    }
    return std::unexpected(Fail{KelvFileErrorCode::UnknownVariant,
                                fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)), at});
  };
  int p = c.peek();
  if (p == '"') {
    std::size_t at = c.pos();
    auto s = c.string();
    if (!s) return std::unexpected(s.error());
    return match(*s, at);
  }
  if (p == '{') {
    if (auto e = c.enter(); !e) return e;
    ++c.pos();
    if (c.peek() != '"') return std::unexpected(c.unexpected("a string key"));
    std::size_t at = c.pos();
    auto s = c.string();
    if (!s) return std::unexpected(s.error());
    if (auto m = match(*s, at); !m) return m;
    if (auto e = c.expect(':', "`:`"); !e) return e;
    if (c.peek() != 'n') return std::unexpected(c.invalid_type("unit variant"));
    if (auto e = c.literal("null"); !e) return e;
    if (auto e = c.expect('}', "`}`"); !e) return e;
    c.leave();
    return {};
  }
  return std::unexpected(c.invalid_type(expect));
}

Ok read_target_triple(Cursor& c, TargetTriple& out) {
  std::size_t at = c.peek() >= 0 ? c.pos() : c.pos();
  std::string text;
  if (auto r = read_text(c, text); !r) return r;
  auto t = TargetTriple::parse(text);
  if (!t) return std::unexpected(Fail{KelvFileErrorCode::InvalidTargetTriple, t.error().display(), at});
  out = std::move(*t);
  return {};
}

Ok read_optional_target_triple(Cursor& c, std::optional<TargetTriple>& out) {
  TargetTriple t = TargetTriple::wasip2();
  if (auto r = read_target_triple(c, t); !r) return r;
  out = std::move(t);
  return {};
}

Ok read_env_value(Cursor& c, ApplicationEnvValue& out) {
  int p = c.peek();
  if (p != '{') return std::unexpected(c.invalid_type("enum ApplicationEnvValue"));
  if (auto e = c.enter(); !e) return e;
  ++c.pos();
  if (c.peek() != '"') {
    if (c.peek() < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
    return std::unexpected(c.fail(KelvFileErrorCode::Malformed, "expected a value with exactly one key"));
  }
  std::size_t at = c.pos();
  auto name = c.string();
  if (!name) return std::unexpected(name.error());
  std::size_t kind = 0;
  while (kind < kEnvKindNames.size() && kEnvKindNames[kind] != *name) ++kind;
  if (kind == kEnvKindNames.size()) {
    return std::unexpected(Fail{KelvFileErrorCode::UnknownVariant,
                                fmt::format("unknown variant `{}`, expected {}", *name, expected_names(kEnvKindNames)),
                                at});
  }
  if (auto e = c.expect(':', "`:`"); !e) return e;
  Ok r;
  switch (kind) {
    case 0: {
      std::int8_t v = 0;
      r = read_integer(c, v, "i8");
      out = ApplicationEnvValue::s8(v);
      break;
    }
    case 1: {
      std::int16_t v = 0;
      r = read_integer(c, v, "i16");
      out = ApplicationEnvValue::s16(v);
      break;
    }
    case 2: {
      std::int32_t v = 0;
      r = read_integer(c, v, "i32");
      out = ApplicationEnvValue::s32(v);
      break;
    }
    case 3: {
      std::int64_t v = 0;
      r = read_integer(c, v, "i64");
      out = ApplicationEnvValue::s64(v);
      break;
    }
    case 4: {
      std::uint8_t v = 0;
      r = read_integer(c, v, "u8");
      out = ApplicationEnvValue::u8(v);
      break;
    }
    case 5: {
      std::uint16_t v = 0;
      r = read_integer(c, v, "u16");
      out = ApplicationEnvValue::u16(v);
      break;
    }
    case 6: {
      std::uint32_t v = 0;
      r = read_integer(c, v, "u32");
      out = ApplicationEnvValue::u32(v);
      break;
    }
    case 7: {
      std::uint64_t v = 0;
      r = read_integer(c, v, "u64");
      out = ApplicationEnvValue::u64(v);
      break;
    }
    case 8:
    case 9: {
      int q = c.peek();
      if (q != '-' && !(q >= '0' && q <= '9')) {
        r = std::unexpected(c.invalid_type(kind == 8 ? "f32" : "f64"));
        break;
      }
      auto n = c.number();
      if (!n) return std::unexpected(n.error());
      out = kind == 8 ? ApplicationEnvValue::f32(static_cast<float>(n->as_double()))
                      : ApplicationEnvValue::f64(n->as_double());
      break;
    }
    case 10: {
      std::size_t char_at = c.pos();
      std::string s;
      r = read_text(c, s);
      if (!r) break;
      char32_t cp = 0;
      std::size_t n = s.empty() ? 0 : support::utf8::decode(s, 0, &cp);
      if (n == 0 || n != s.size()) {
        return std::unexpected(Fail{KelvFileErrorCode::InvalidValue,
                                    fmt::format("invalid value: string \"{}\", expected a character", escape_text(s)),
                                    char_at});
      }
      out = ApplicationEnvValue::character(cp);
      break;
    }
    case 11: {
      std::string s;
      r = read_text(c, s);
      out = ApplicationEnvValue::string(std::move(s));
      break;
    }
    default: {
      bool b = false;
      r = read_bool(c, b);
      out = ApplicationEnvValue::boolean(b);
      break;
    }
  }
  if (!r) return r;
  if (c.eat('}')) {
    c.leave();
    return {};
  }
  if (c.peek() < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
  return std::unexpected(
      c.fail(KelvFileErrorCode::Malformed, "expected `}` after the single key of an environment value"));
}

Ok read_env_table(Cursor& c, ApplicationEnvTable& out) {
  const Field fields[] = {{"env", true, false, [&](Cursor& cc) -> Ok {
                             if (cc.peek() != '{') return std::unexpected(cc.invalid_type("a map"));
                             if (auto e = cc.enter(); !e) return e;
                             ++cc.pos();
                             out.env.clear();
                             if (!cc.eat('}')) {
                               while (true) {
                                 if (cc.peek() != '"') return std::unexpected(cc.unexpected("a string key"));
                                 auto name = cc.string();
                                 if (!name) return std::unexpected(name.error());
                                 if (auto e = cc.expect(':', "`:`"); !e) return e;
                                 ApplicationEnvValue v;
                                 if (auto r = read_env_value(cc, v); !r) return r;
                                 out.env.insert_or_assign(std::move(*name), std::move(v));  // a later name replaces
                                 if (cc.eat(',')) continue;
                                 if (cc.eat('}')) break;
                                 return std::unexpected(cc.unexpected("`,` or `}`"));
                               }
                             }
                             cc.leave();
                             return {};
                           }}};
  return read_record(c, "struct ApplicationEnvTable", "struct ApplicationEnvTable with 1 element", fields);
}

Ok read_capabilities(Cursor& c, V1Capabilities& out) {
  const Field fields[] = {{"allowed_outgoing_urls", true, false,
                           [&](Cursor& cc) { return read_text_list(cc, out.allowed_outgoing_urls); }}};
  return read_record(c, "struct Capabilities", "struct Capabilities with 1 element", fields);
}

Ok read_cors(Cursor& c, V1CorsTrigger& out) {
  const Field fields[] = {
      {"allow_origin", true, false, [&](Cursor& cc) { return read_text_list(cc, out.allow_origin); }},
      {"allow_headers", true, false, [&](Cursor& cc) { return read_text_list(cc, out.allow_headers); }},
  };
  return read_record(c, "struct CorsTrigger", "struct CorsTrigger with 2 elements", fields);
}

Ok read_scaling(Cursor& c, V1Scaling& out) {
  const Field fields[] = {
      {"max_parallel", false, true, [&](Cursor& cc) { return read_optional_i64(cc, out.max_parallel); }},
      {"max_memory", false, true, [&](Cursor& cc) { return read_optional_text(cc, out.max_memory); }},
      {"max_cpu", false, true, [&](Cursor& cc) { return read_optional_i64(cc, out.max_cpu); }},
      {"timeout", false, true, [&](Cursor& cc) { return read_optional_text(cc, out.timeout); }},
  };
  return read_record(c, "struct Scaling", "struct Scaling with 4 elements", fields);
}

constexpr std::string_view kTriggerKinds[] = {"GraphQl", "Http", "LongRunning", "Cronjob", "Job"};

Ok read_trigger_kind(Cursor& c, V1Trigger& out) {
  int p = c.peek();
  if (p == '"') {
    std::size_t at = c.pos();
    auto s = c.string();
    if (!s) return std::unexpected(s.error());
    for (auto k : kTriggerKinds) {
      if (k == *s) {
        return std::unexpected(
            Fail{KelvFileErrorCode::InvalidType, "invalid type: unit variant, expected struct variant", at});
      }
    }
    return std::unexpected(Fail{KelvFileErrorCode::UnknownVariant,
                                fmt::format("unknown variant `{}`, expected {}", *s, expected_names(kTriggerKinds)),
                                at});
  }
  if (p != '{') {
    if (p < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
    return std::unexpected(c.fail(KelvFileErrorCode::Malformed, "expected value"));
  }
  if (auto e = c.enter(); !e) return e;
  ++c.pos();
  if (c.peek() != '"') {
    if (c.peek() < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
    return std::unexpected(c.fail(KelvFileErrorCode::Malformed, "expected value"));
  }
  std::size_t at = c.pos();
  auto name = c.string();
  if (!name) return std::unexpected(name.error());
  std::size_t kind = 0;
  while (kind < std::size(kTriggerKinds) && kTriggerKinds[kind] != *name) ++kind;
  if (kind == std::size(kTriggerKinds)) {
    return std::unexpected(Fail{KelvFileErrorCode::UnknownVariant,
                                fmt::format("unknown variant `{}`, expected {}", *name, expected_names(kTriggerKinds)),
                                at});
  }
  if (auto e = c.expect(':', "`:`"); !e) return e;
  Ok r;
  switch (kind) {
    case 0: {
      GraphQl g;
      const Field f[] = {{"path", true, false, [&](Cursor& cc) { return read_text(cc, g.path); }},
                         {"schema", true, false, [&](Cursor& cc) { return read_text(cc, g.schema); }}};
      r = read_record(c, "struct GraphQl", "struct GraphQl with 2 elements", f);
      out = std::move(g);
      break;
    }
    case 1: {
      Http h;
      const Field f[] = {{"path", true, false, [&](Cursor& cc) { return read_text(cc, h.path); }},
                         {"method", true, false, [&](Cursor& cc) { return read_text(cc, h.method); }},
                         {"cors", false, true, [&](Cursor& cc) { return read_cors(cc, h.cors.emplace()); }}};
      r = read_record(c, "struct Http", "struct Http with 3 elements", f);
      out = std::move(h);
      break;
    }
    case 2: {
      LongRunning l;
      const Field f[] = {{"domain", false, true, [&](Cursor& cc) { return read_optional_text(cc, l.domain); }}};
      r = read_record(c, "struct LongRunning", "struct LongRunning with 1 element", f);
      out = std::move(l);
      break;
    }
    case 3: {
      CronJob j;
      const Field f[] = {{"schedule", true, false, [&](Cursor& cc) { return read_text(cc, j.schedule); }},
                         {"timeout", true, false, [&](Cursor& cc) { return read_i64(cc, j.timeout); }}};
      r = read_record(c, "struct CronJob", "struct CronJob with 2 elements", f);
      out = std::move(j);
      break;
    }
    default: {
      Job j;
      const Field f[] = {{"timeout", true, false, [&](Cursor& cc) { return read_i64(cc, j.timeout); }},
                         {"allow_parallel", true, false, [&](Cursor& cc) { return read_bool(cc, j.allow_parallel); }}};
      r = read_record(c, "struct Job", "struct Job with 2 elements", f);
      out = std::move(j);
      break;
    }
  }
  if (!r) return r;
  if (c.eat('}')) {
    c.leave();
    return {};
  }
  if (c.peek() < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
  return std::unexpected(c.fail(KelvFileErrorCode::Malformed, "expected `}` after the single key of a trigger kind"));
}

Ok read_trigger(Cursor& c, Trigger& out) {
  const Field fields[] = {{"trigger", true, false, [&](Cursor& cc) { return read_trigger_kind(cc, out.trigger); }}};
  return read_record(c, "struct Trigger", "struct Trigger with 1 element", fields);
}

Ok read_triggers(Cursor& c, std::vector<Trigger>& out) {
  if (c.peek() != '[') return std::unexpected(c.invalid_type("a sequence"));
  if (auto e = c.enter(); !e) return e;
  ++c.pos();
  out.clear();
  if (!c.eat(']')) {
    while (true) {
      if (auto r = read_trigger(c, out.emplace_back()); !r) return r;
      if (c.eat(',')) continue;
      if (c.eat(']')) break;
      return std::unexpected(c.unexpected("`,` or `]`"));
    }
  }
  c.leave();
  return {};
}

// The module: an array of byte values, decoded into a vector reserved at its exact length.
Ok read_module_bytes(Cursor& c, std::vector<std::uint8_t>& out) {
  if (c.peek() != '[') return std::unexpected(c.invalid_type("a sequence"));
  if (auto e = c.enter(); !e) return e;
  std::string_view in = c.input();
  std::size_t& pos = c.pos();
  ++pos;
  out.clear();
  if (std::size_t close = in.find(']', pos); close != std::string_view::npos) {
    const char* begin = in.data() + pos;
    const char* end = in.data() + close;
    std::size_t commas = 0;
    for (const char* p = begin;
         (p = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
      ++commas;
    out.reserve(commas + 1);
  }
  if (c.eat(']')) {
    c.leave();
    return {};
  }
  while (true) {
    c.ws();
    // Fast path: up to three digits followed by a separator.
    std::size_t p = pos;
    unsigned value = 0;
    std::size_t n = 0;
    while (p < in.size() && n < 4 && in[p] >= '0' && in[p] <= '9') {
      value = value * 10 + static_cast<unsigned>(in[p] - '0');
      ++p;
      ++n;
    }
    bool plain = n >= 1 && n <= 3 && value <= 255 && !(n > 1 && in[pos] == '0') &&
                 (p >= in.size() || (in[p] != '.' && in[p] != 'e' && in[p] != 'E' && !(in[p] >= '0' && in[p] <= '9')));
    if (plain) {
      out.push_back(static_cast<std::uint8_t>(value));
      pos = p;
    } else {
      std::uint8_t b = 0;
      if (auto r = read_integer<std::uint8_t>(c, b, "u8"); !r) return r;
      out.push_back(b);
    }
    if (c.eat(',')) continue;
    if (c.eat(']')) break;
    return std::unexpected(c.unexpected("`,` or `]`"));
  }
  c.leave();
  return {};
}

Ok read_file_version(Cursor& c, FileVersion& out) {
  constexpr std::string_view names[] = {"V1"};
  std::size_t i = 0;
  if (auto r = read_unit_enum(c, names, "enum FileVersion", i); !r) return r;
  out = FileVersion::V1;
  return {};
}

Ok read_wasmtype(Cursor& c, Wasmtype& out) {
  constexpr std::string_view names[] = {"Core", "Component"};
  std::size_t i = 0;
  if (auto r = read_unit_enum(c, names, "enum Wasmtype", i); !r) return r;
  out = i == 0 ? Wasmtype::Core : Wasmtype::Component;
  return {};
}

Ok read_metadata(Cursor& c, KelvApplicationMetadata& m) {
  const Field fields[] = {
      {"name", true, false, [&](Cursor& cc) { return read_text(cc, m.name); }},
      {"hash", true, false, [&](Cursor& cc) { return read_text(cc, m.hash); }},
      {"max_parallel", true, false, [&](Cursor& cc) { return read_i64(cc, m.max_parallel); }},
      {"max_memory", true, false, [&](Cursor& cc) { return read_text(cc, m.max_memory); }},
      {"max_cpu", true, false, [&](Cursor& cc) { return read_i64(cc, m.max_cpu); }},
      {"timeout", true, false, [&](Cursor& cc) { return read_text(cc, m.timeout); }},
      {"envs", true, false, [&](Cursor& cc) { return read_env_table(cc, m.envs); }},
      {"capabilities", true, false, [&](Cursor& cc) { return read_capabilities(cc, m.capabilities); }},
      {"regions", true, false, [&](Cursor& cc) { return read_text_list(cc, m.regions); }},
      {"triggers", true, false, [&](Cursor& cc) { return read_triggers(cc, m.triggers); }},
      {"version", true, false, [&](Cursor& cc) { return read_text(cc, m.version); }},
      {"wasmtype", true, false, [&](Cursor& cc) { return read_wasmtype(cc, m.wasmtype); }},
      {"target_triple", false, true, [&](Cursor& cc) { return read_optional_target_triple(cc, m.target_triple); }},
      {"pipeline_id", true, false, [&](Cursor& cc) { return read_text(cc, m.pipeline_id); }},
      {"target_wasi_version", true, false, [&](Cursor& cc) { return read_target_triple(cc, m.target_wasi_version); }},
  };
  return read_record(c, "struct KelvApplicationMetadata", "struct KelvApplicationMetadata with 15 elements", fields);
}

Ok read_application(Cursor& c, KelvApplication& a) {
  const Field fields[] = {
      {"file_version", true, false, [&](Cursor& cc) { return read_file_version(cc, a.file_version); }},
      {"correlation_id", true, false, [&](Cursor& cc) { return read_text(cc, a.correlation_id); }},
      {"name", true, false, [&](Cursor& cc) { return read_text(cc, a.name); }},
      {"application_version", true, false, [&](Cursor& cc) { return read_text(cc, a.application_version); }},
      {"application_env_table", true, false, [&](Cursor& cc) { return read_env_table(cc, a.application_env_table); }},
      {"capabilities", false, true, [&](Cursor& cc) { return read_capabilities(cc, a.capabilities.emplace()); }},
      {"triggers", true, false, [&](Cursor& cc) { return read_triggers(cc, a.triggers); }},
      {"scaling", false, true, [&](Cursor& cc) { return read_scaling(cc, a.scaling.emplace()); }},
      {"regions", true, false, [&](Cursor& cc) { return read_text_list(cc, a.regions); }},
      {"target_triple", false, true, [&](Cursor& cc) { return read_optional_target_triple(cc, a.target_triple); }},
      {"compiled_application", true, false, [&](Cursor& cc) { return read_module_bytes(cc, a.compiled_application); }},
      {"target_wasi_version", true, false, [&](Cursor& cc) { return read_target_triple(cc, a.target_wasi_version); }},
  };
  return read_record(c, "struct KelvApplication", "struct KelvApplication with 12 elements", fields);
}

Ok read_non_compiled(Cursor& c, KelvNonCompiledApplicationData& d) {
  const Field fields[] = {
      {"appplication_metadata", true, false, [&](Cursor& cc) { return read_metadata(cc, d.appplication_metadata); }},
      {"application", true, false, [&](Cursor& cc) { return read_application(cc, d.application); }},
  };
  return read_record(c, "struct KelvNonCompiledApplicationData",
                     "struct KelvNonCompiledApplicationData with 2 elements", fields);
}

BodyError to_error(std::string_view body, const Fail& f) {
  BodyError e{f.kind, f.message, 1, 1};
  std::size_t end = std::min(f.offset, body.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (body[i] == '\n') {
      ++e.line;
      e.column = 1;
    } else {
      ++e.column;
    }
  }
  return e;
}

template <class T>
std::expected<std::vector<T>, BodyError> read_list(std::string_view body, Ok (*read)(Cursor&, T&)) {
  Cursor c(body);
  std::vector<T> out;
  auto run = [&]() -> Ok {
    int p = c.peek();
    if (p < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
    if (p != '[') return std::unexpected(c.invalid_type("a sequence"));
    if (auto e = c.enter(); !e) return e;
    ++c.pos();
    if (!c.eat(']')) {
      while (true) {
        if (auto r = read(c, out.emplace_back()); !r) return r;
        if (c.eat(',')) continue;
        if (c.eat(']')) break;
        return std::unexpected(c.unexpected("`,` or `]`"));
      }
    }
    c.leave();
    if (c.peek() >= 0) return std::unexpected(c.fail(KelvFileErrorCode::TrailingCharacters, "trailing characters"));
    return {};
  };
  if (auto r = run(); !r) return std::unexpected(to_error(body, r.error()));
  return out;
}

std::string_view as_text(std::span<const std::uint8_t> body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace

std::expected<std::vector<KelvApplicationMetadata>, BodyError> parse_application_metadata_list(std::string_view body) {
  return read_list<KelvApplicationMetadata>(body, &read_metadata);
}

std::expected<std::vector<KelvNonCompiledApplicationData>, BodyError> parse_non_compiled_application_list(
    std::string_view body) {
  return read_list<KelvNonCompiledApplicationData>(body, &read_non_compiled);
}

std::expected<std::vector<KelvApplicationMetadata>, BodyError> parse_application_metadata_list(
    std::span<const std::uint8_t> body) {
  return parse_application_metadata_list(as_text(body));
}

std::expected<std::vector<KelvNonCompiledApplicationData>, BodyError> parse_non_compiled_application_list(
    std::span<const std::uint8_t> body) {
  return parse_non_compiled_application_list(as_text(body));
}

std::string write_capabilities_json(const V1Capabilities& capabilities) {
  nlohmann::json urls = capabilities.allowed_outgoing_urls;
  return "{\"allowed_outgoing_urls\":" + urls.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

}  // namespace kelv::file
