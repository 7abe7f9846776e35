// The pull reader of this library's JSON texts (the deploy endpoints' bodies, the stored trigger
// form): a cursor that takes tokens straight from the text's bytes, and the readers of records and
// plain values over it. Records are read strictly by value kind and leniently by key: unknown keys
// are skipped, a key given twice fails, a nullable value may be null, only the first missing
// required key (in field order) is reported, and a record may also be an array of its values in
// field order. Nesting is limited to kMaxJsonDepth levels.
//
// A failure carries the byte offset where the reader stopped; `located` turns it into the public
// error with its line and column.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-file/error.h"
#include "kelv-file/records.h"
#include "support/utf8.h"

namespace kelv::file::pull {

// The 127th nested array or object is still accepted; the 128th fails.
inline constexpr int kMaxJsonDepth = 127;

// The offset counts bytes from the start of the text and stays without a line number until
// `located` is called, so line counting costs nothing on a successful read.
struct Fail {
  KelvFileErrorCode kind;
  std::string message;
  std::size_t offset;
};
using Ok = std::expected<void, Fail>;
template <class T>
using R = std::expected<T, Fail>;

// `kind` tells which one of u, i and f holds the value; the other two stay 0. An integer without a
// minus sign is Unsigned, one with it is Signed.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // Integers beyond 2^53 may be rounded here, as a double cannot hold each of them exactly.
  double as_double() const {
    return kind == Kind::Unsigned ? static_cast<double>(u) : kind == Kind::Signed ? static_cast<double>(i) : f;
  }
};

// Texts of a value in an invalid-type or invalid-value message.
std::string float_text(double v);
std::string escape_text(std::string_view s);

// Walks the text once, front to back, with a position and a nesting depth as its state. Readers
// look at the next token with peek() and then call the matching method. After a failure neither
// position nor depth is rewound, so the cursor should not be used for further reading.
class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}

  std::string_view input() const { return in_; }
  // Returned by reference because record and array readers step over the opening bracket
  // themselves, after enter() has succeeded.
  std::size_t& pos() { return pos_; }
  void ws() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  // Skips whitespace first, so it moves the position. It returns -1 at the end; converting through
  // unsigned char keeps the byte 0xFF apart from that value.
  int peek() {
    ws();
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
  }
  // Consumes the character on a match only, although leading whitespace is skipped either way.
  bool eat(char c) {
    if (peek() == static_cast<unsigned char>(c)) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Uses the position as it is; callers that want the offset of the next token call peek() first.
  Fail fail(KelvFileErrorCode kind, std::string message) const { return Fail{kind, std::move(message), pos_}; }
  // The peek() moves past whitespace, so the offset is that of the character in the way. Text that
  // simply ends is reported as EndOfInput, so truncated input can be told from wrong input.
  Fail unexpected(std::string_view what) {
    if (peek() < 0) return fail(KelvFileErrorCode::EndOfInput, fmt::format("EOF while parsing {}", what));
    return fail(KelvFileErrorCode::Malformed, fmt::format("expected {}", what));
  }
  Ok expect(char c, std::string_view what) {
    if (eat(c)) return {};
    return std::unexpected(unexpected(what));
  }
  // Called before the bracket is consumed, so a failure points at it. The limit also bounds the
  // native recursion of skip_value. Each successful call needs a leave() once the container is
  // closed; error paths omit it because reading ends there.
  Ok enter() {
    if (++depth_ > kMaxJsonDepth)
      return std::unexpected(fail(KelvFileErrorCode::RecursionLimit, "recursion limit exceeded"));
    return {};
  }
  void leave() { --depth_; }

  // A JSON string at the cursor (peek() == '"').
  R<std::string> string() {
    // Steps over the opening quote without testing it, which is why the caller must have seen it.
    ++pos_;
    std::string out;
    while (true) {
      // Plain ASCII is copied a run at a time; the loop stops at a quote, a backslash, a control
      // character or a non-ASCII byte, each handled below.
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
      // JSON allows these characters in a string only in escaped form, so a raw line break inside
      // quotes fails.
      if (c < 0x20) {
        return std::unexpected(
            fail(KelvFileErrorCode::Malformed, "control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c >= 0x80) {
        // Gives the length of the sequence, with 0 taken as invalid UTF-8. The bytes are copied
        // unchanged, so there is no need for the decoded character.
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
      // Moves past the backslash and the letter before the switch, so the failure for an unknown
      // escape lies just after that letter.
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
          // Reads exactly four hex digits and advances only if they are all valid. Each digit
          // shifts the earlier ones by four bits: "00e9" gives 0xE9.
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
            // A low surrogate with no high one before it is not a character and could not be
            // written as valid UTF-8.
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
    // Kept to cut out the number's whole text, sign included, for strtod.
    std::size_t start = pos_;
    bool negative = false;
    if (pos_ < in_.size() && in_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    std::size_t digits = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid number"));
    // JSON forbids leading zeros: 0 and 0.5 pass, 01 does not.
    if (in_[digits] == '0' && pos_ - digits > 1)
      return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid number"));
    bool fraction = false;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      fraction = true;
      ++pos_;
      std::size_t f = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      // A point needs at least one digit after it, so "1." is refused.
      if (pos_ == f) return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid number"));
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      // An exponent makes the number a Float even if its value is whole, so read_integer refuses
      // 1e3.
      fraction = true;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      std::size_t f = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      if (pos_ == f) return std::unexpected(fail(KelvFileErrorCode::Malformed, "invalid number"));
    }
    // strtod needs a terminating NUL, which a view into the middle of the input does not have.
    std::string text(in_.substr(start, pos_ - start));
    Number n{Number::Kind::Float};
    if (!fraction) {
      std::uint64_t v = 0;
      bool overflow = false;
      for (std::size_t k = digits; k < pos_; ++k) {
        auto d = static_cast<std::uint64_t>(in_[k] - '0');
        // Tests whether v * 10 + d would exceed the maximum without computing it. With v =
        // 1844674407370955161, d = 5 just fits and d = 6 overflows. The product may wrap
        // afterwards, but the flag stays set and v is then not used.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        v = v * 10 + d;
      }
      if (!overflow && !negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = v;
        return n;
      }
      // The negative range reaches one further than the positive one, so a magnitude of
      // 9223372036854775808 is admitted.
      if (!overflow && negative && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Signed;
        // That magnitude does not fit in int64_t before negation, so the minimum is given
        // directly. Anything larger falls through to floating point.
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

  // Does not skip whitespace, so the caller must have called peek() before.
  Ok literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) {
      // If the text ends inside the word, as with "tru", it counts as truncated; "trux" is
      // malformed.
      if (pos_ + word.size() > in_.size() && word.starts_with(in_.substr(pos_))) {
        return std::unexpected(fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
      }
      return std::unexpected(fail(KelvFileErrorCode::Malformed, "expected value"));
    }
    pos_ += word.size();
    return {};
  }

  // Checks the syntax of what it passes over, so a malformed value fails even under an unknown
  // key. Keys inside a skipped object are not tested for duplicates.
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
      // An empty container is settled here, because the loop below demands an element on each
      // pass.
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
        // A comma leads back to the top, where a key or value is required; [1,] therefore fails at
        // the bracket.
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
    // Remembered because naming a string or number means reading it to its end.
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
    // Going back makes the invalid-type failure point at the start of the value instead of behind
    // it.
    pos_ = at;
    return out;
  }

  Fail invalid_type(std::string_view expected) {
    auto f = found();
    // A broken token takes precedence: an unterminated string is reported as such, not as a value
    // of the wrong type.
    if (!f) return f.error();
    return fail(KelvFileErrorCode::InvalidType, fmt::format("invalid type: {}, expected {}", *f, expected));
  }

 private:
  // A view only: the text must outlive the cursor.
  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- records ----

struct Field {
  std::string_view key;
  // Applies to the object form; in the array form read_record asks for a value at each position.
  bool required;
  bool nullable;  // null leaves the field unset
  // Called with the cursor at the value, and expected to consume it and store the result itself.
  std::function<Ok(Cursor&)> read;
};

// `expect` names the record when the value is neither an object nor an array; `length_text`
// completes the message for an array that is too short.
Ok read_record(Cursor& c, std::string_view expect, std::string_view length_text, std::span<const Field> fields);

// ---- values ----

Ok read_text(Cursor& c, std::string& out);
// Leaves the optional set after a successful read and does not accept null itself.
Ok read_optional_text(Cursor& c, std::optional<std::string>& out);
Ok read_bool(Cursor& c, bool& out);
// An integer of a range; a fraction or exponent is an invalid type, a value outside the range an
// invalid value.
template <class T>
Ok read_integer(Cursor& c, T& out, std::string_view type_name) {
  int p = c.peek();
  if (p != '-' && !(p >= '0' && p <= '9')) return std::unexpected(c.invalid_type(type_name));
  // Taken after peek() has skipped whitespace, so failures point at the first character of the
  // number, which number() moves past.
  std::size_t at = c.pos();
  auto n = c.number();
  if (!n) return std::unexpected(n.error());
  auto invalid_value = [&](std::string found) {
    return std::unexpected(Fail{KelvFileErrorCode::InvalidValue,
                                fmt::format("invalid value: integer `{}`, expected {}", found, type_name), at});
  };
  // This also catches integers beyond 64 bits, which number() returns as Float:
  // 18446744073709551616 is an invalid type, not an invalid value.
  if (n->kind == Number::Kind::Float) {
    return std::unexpected(
        Fail{KelvFileErrorCode::InvalidType,
             fmt::format("invalid type: floating point `{}`, expected {}", float_text(n->f), type_name), at});
  }
  if (n->kind == Number::Kind::Unsigned) {
    // Compared before narrowing: for int8_t, 200 exceeds 127 and fails, whereas casting first
    // would turn it into -56.
    if (n->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(std::to_string(n->u));
    out = static_cast<T>(n->u);
    return {};
  }
  // Signed numbers come only from a leading minus sign. An unsigned type refuses them outright,
  // and a signed type needs just the lower bound checked.
  if constexpr (std::is_unsigned_v<T>) {
    return invalid_value(std::to_string(n->i));
  } else {
    if (n->i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return invalid_value(std::to_string(n->i));
    out = static_cast<T>(n->i);
    return {};
  }
}

Ok read_i64(Cursor& c, std::int64_t& out);
Ok read_optional_i64(Cursor& c, std::optional<std::int64_t>& out);
// One array of T at the cursor (what `out` held is replaced), each element read by `read`.
template <class T, class Read>
Ok read_array(Cursor& c, std::vector<T>& out, Read read) {
  if (c.peek() != '[') return std::unexpected(c.invalid_type("a sequence"));
  if (auto e = c.enter(); !e) return e;
  ++c.pos();
  // The old content is dropped only once an array has been found; a value of another type leaves
  // `out` as it was.
  out.clear();
  if (!c.eat(']')) {
    while (true) {
      // The element is created first and filled in place, so after a failed read `out` still ends
      // with the unfinished one.
      if (auto r = read(c, out.emplace_back()); !r) return r;
      if (c.eat(',')) continue;
      if (c.eat(']')) break;
      return std::unexpected(c.unexpected("`,` or `]`"));
    }
  }
  c.leave();
  return {};
}

Ok read_text_list(Cursor& c, std::vector<std::string>& out);
Ok read_cors(Cursor& c, V1CorsTrigger& out);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_names(std::span<const std::string_view> names);

// The failure as the public error, with the line and column of its offset in `text`.
JsonReadError located(std::string_view text, const Fail& f);

// A whole text that is one array of T, each read by `read`; nothing may follow it.
template <class T>
std::expected<std::vector<T>, JsonReadError> read_list(std::string_view body, Ok (*read)(Cursor&, T&)) {
  Cursor c(body);
  std::vector<T> out;
  auto run = [&]() -> Ok {
    // Covers an empty body and one of whitespace alone.
    if (c.peek() < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
    if (auto r = read_array(c, out, read); !r) return r;
    // Whitespace after the array is accepted, since peek() skips it; any other byte fails.
    if (c.peek() >= 0) return std::unexpected(c.fail(KelvFileErrorCode::TrailingCharacters, "trailing characters"));
    return {};
  };
  // The caller gets either the complete list or the error; elements read before a failure are
  // discarded.
  if (auto r = run(); !r) return std::unexpected(located(body, r.error()));
  return out;
}

}  // namespace kelv::file::pull
