/*
 * Implements the record and value readers over Cursor, plus the texts used in their messages. A
 * caller describes a record as a list of Field entries whose callbacks store into its output;
 * read_record matches keys or positions to them and runs the callbacks. The first failure is
 * passed straight up, and `located` converts its offset to a line and column.
 */
#include "pull_reader.h"

#include <cmath>

namespace kelv::file::pull {

std::string float_text(double v) {
  // Whole numbers below 1e16 keep one decimal, so 2 shows as 2.0 and is not mistaken for an
  // integer.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

std::string escape_text(std::string_view s) {
  std::string out;
  // The bytes must be unsigned: as negative chars, those of a UTF-8 sequence would pass the test
  // for control characters.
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

Ok read_record(Cursor& c, std::string_view expect, std::string_view length_text, std::span<const Field> fields) {
  int p = c.peek();
  if (p == '{') {
    if (auto e = c.enter(); !e) return e;
    ++c.pos();
    std::vector<bool> seen(fields.size(), false);
    if (!c.eat('}')) {
      while (true) {
        if (c.peek() != '"') return std::unexpected(c.unexpected("a string key"));
        // Kept so that a duplicate is reported at the key's opening quote, not after it.
        std::size_t key_at = c.pos();
        auto key = c.string();
        if (!key) return std::unexpected(key.error());
        if (auto e = c.expect(':', "`:`"); !e) return e;
        // For an unknown key the search ends with i equal to fields.size(), and the value is
        // skipped.
        std::size_t i = 0;
        while (i < fields.size() && fields[i].key != *key) ++i;
        if (i < fields.size()) {
          if (seen[i])
            return std::unexpected(
                Fail{KelvFileErrorCode::DuplicateField, fmt::format("duplicate field `{}`", *key), key_at});
          seen[i] = true;
          // The callback is not run for null, so the target keeps its earlier value, yet the key
          // counts as seen.
          if (fields[i].nullable && c.peek() == 'n') {
            if (auto e = c.literal("null"); !e) return e;
          } else if (auto r = fields[i].read(c); !r) {
            return r;
          }
        } else if (auto s = c.skip_value(); !s) {
          return s;
        }
        // After a comma the loop demands another key, so {"a":1,} fails.
        if (c.eat(',')) continue;
        if (c.eat('}')) break;
        return std::unexpected(c.unexpected("`,` or `}`"));
      }
    }
    c.leave();
    // Checked once the object is closed, since keys may come in any order.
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
    // In the array form each field needs a value, even one not marked required. With two fields,
    // [x] stops at i = 1 with "invalid length 1".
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
  // emplace() sets the optional before reading, so null has to be handled earlier, through
  // Field::nullable.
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

Ok read_i64(Cursor& c, std::int64_t& out) {
  return read_integer<std::int64_t>(c, out, "i64");
}
Ok read_optional_i64(Cursor& c, std::optional<std::int64_t>& out) {
  return read_i64(c, out.emplace());
}

Ok read_text_list(Cursor& c, std::vector<std::string>& out) {
  return read_array(c, out, read_text);
}

std::string expected_names(std::span<const std::string_view> names) {
  auto q = [](std::string_view n) { return fmt::format("`{}`", n); };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return fmt::format("{} or {}", q(names[0]), q(names[1]));
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + q(names[i]);
  return out;
}

Ok read_cors(Cursor& c, V1CorsTrigger& out) {
  // The callbacks capture `out` by reference; they run only during the read_record call below.
  const Field fields[] = {
      {"allow_origin", true, false, [&](Cursor& cc) { return read_text_list(cc, out.allow_origin); }},
      {"allow_headers", true, false, [&](Cursor& cc) { return read_text_list(cc, out.allow_headers); }},
  };
  return read_record(c, "struct CorsTrigger", "struct CorsTrigger with 2 elements", fields);
}

JsonReadError located(std::string_view text, const Fail& f) {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t end = std::min(f.offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return JsonReadError(f.kind, f.message, line, column);
}

}  // namespace kelv::file::pull
