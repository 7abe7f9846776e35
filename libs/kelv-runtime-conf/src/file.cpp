/*
 * Reads TOML text into a RuntimeConfig, laying the values found over a set of defaults. Each known
 * section is matched against its option rows, and each value is converted according to the row's
 * kind. Errors start at the offending node with a message and position, then gain key names on the
 * way out, so the final report can name the full path. Ids of options read from the text are
 * recorded in given_in_file, which lets a caller tell a written value from a default.
 */
#include "kelv-runtime-conf/file.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <limits>

#include "internal.h"
#include "support/debug_text.h"
#include "kelv-runtime-conf/options.h"

namespace kelv::runtime_conf {
namespace {

using Result = std::expected<Value, FileError>;

FileError error_at(const toml::node& node, std::string message) {
  FileError e(std::move(message));
  const auto& src = node.source();
  if (src.begin.line != 0) {
    e.line = src.begin.line;
    e.column = src.begin.column;
  }
  return e;
}


std::string float_text(double v) {
  // Whole numbers keep one decimal, so 3.0 is shown as "3.0" and is not mistaken for an integer in
  // a message. Fractions, infinities, NaN and magnitudes from 1e16 use the plain format.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

// How a found value is named in messages.
std::string found_name(const toml::node& n) {
  if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", float_text(f->get()));
  if (auto s = n.as_string()) return fmt::format("string \"{}\"", support::escape_debug(s->get()));
  // The remaining kinds share one name, so a date-time is called a map here just as a table is.
  if (n.is_array()) return "sequence";
  return "map";
}

FileError invalid_type(const toml::node& n, std::string_view expected) {
  return error_at(n, fmt::format("invalid type: {}, expected {}", found_name(n), expected));
}

// Accepts 0 to max inclusive. A wrong type and a wrong range get different messages: with a max of
// 65535, "80" in quotes is an invalid type, while 70000 is an invalid value.
std::expected<std::int64_t, FileError> read_integer(const toml::node& n, std::string_view type_name, std::int64_t max) {
  auto i = n.as_integer();
  if (i == nullptr) return std::unexpected(invalid_type(n, type_name));
  std::int64_t v = i->get();
  if (v < 0 || v > max)
    return std::unexpected(error_at(n, fmt::format("invalid value: integer `{}`, expected {}", v, type_name)));
  return v;
}

std::expected<std::string, FileError> read_string(const toml::node& n, std::string_view expected) {
  auto s = n.as_string();
  if (s == nullptr) return std::unexpected(invalid_type(n, expected));
  return s->get();
}

// Enumerations: a string naming the variant, or a table with exactly one entry whose key names
// it and whose value is empty.
template <class E>
std::expected<E, FileError> read_enum(const toml::node& n, std::optional<E> (*from_text)(std::string_view) noexcept,
                                      std::string_view names) {
  // The position is passed separately because in the table form the name is a key, and the error
  // points at the value beside it.
  auto by_name = [&](std::string_view name, const toml::node& at) -> std::expected<E, FileError> {
    if (auto v = from_text(name)) return *v;
    return std::unexpected(error_at(at, fmt::format("unknown variant `{}`, expected one of {}", name, names)));
  };
  if (auto s = n.as_string()) return by_name(s->get(), n);
  if (auto t = n.as_table()) {
    if (t->empty()) return std::unexpected(error_at(n, "wanted exactly 1 element, found 0 elements"));
    if (t->size() > 1) return std::unexpected(error_at(n, "wanted exactly 1 element, more than 1 element"));
    auto first = t->begin();
    const auto& [key, value] = *first;
    // The name is checked before the value, so an unknown variant is reported even if its value is
    // also malformed. A table like { Memory = {} } or { Memory = [] } means the same as the string
    // "Memory".
    auto e = by_name(key.str(), value);
    if (!e) return e;
    if (auto a = value.as_array()) {
      if (!a->empty()) return std::unexpected(error_at(value, "expected empty array"));
      return e;
    }
    if (auto vt = value.as_table()) {
      if (!vt->empty()) return std::unexpected(error_at(value, "expected empty table"));
      return e;
    }
    // Reached for a scalar or date-time value: { Memory = 1 } fails with "expected table, found
    // integer".
    std::string_view kind = value.is_string()           ? "string"
                            : value.is_integer()        ? "integer"
                            : value.is_floating_point() ? "float"
                            : value.is_boolean()        ? "boolean"
                                                        : "datetime";
    return std::unexpected(error_at(value, fmt::format("expected table, found {}", kind)));
  }
  return std::unexpected(error_at(n, "wanted string or table"));
}

// The file counterpart of read_cli_value. It demands the matching TOML type instead of parsing
// text, so a quoted "true" is no boolean and a quoted number no integer.
Result read_value(const OptionSpec& o, const toml::node& n) {
  switch (o.kind) {
    case ValueKind::Text: {
      auto s = read_string(n, "a string");
      if (!s) return std::unexpected(s.error());
      return Value(std::in_place_type<Text>, std::move(*s));
    }
    case ValueKind::OptionalText:
    case ValueKind::OptionalPath: {
      auto s = read_string(n, o.kind == ValueKind::OptionalPath ? "path string" : "a string");
      if (!s) return std::unexpected(s.error());
      return Value(std::in_place_type<OptionalText>, std::move(*s));
    }
    case ValueKind::TextList: {
      auto a = n.as_array();
      if (a == nullptr) return std::unexpected(invalid_type(n, "a sequence"));
      TextList out;
      // One element of the wrong type rejects the whole list. Strings are stored as written and
      // are not split at blanks.
      for (const auto& e : *a) {
        auto s = read_string(e, "a string");
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
      }
      return Value(std::in_place_type<TextList>, std::move(out));
    }
    case ValueKind::U16: {
      auto v = read_integer(n, "u16", 65535);
      if (!v) return std::unexpected(v.error());
      return Value(std::in_place_type<std::uint16_t>, static_cast<std::uint16_t>(*v));
    }
    case ValueKind::Size:
    case ValueKind::U64: {
      // TOML integers are signed 64-bit in toml++, so the upper bound here is the signed maximum,
      // half the range that the command line accepts for these kinds.
      auto v = read_integer(n, o.kind == ValueKind::Size ? "usize" : "u64", std::numeric_limits<std::int64_t>::max());
      if (!v) return std::unexpected(v.error());
      return Value(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(*v));
    }
    case ValueKind::Flag: {
      auto b = n.as_boolean();
      if (b == nullptr) return std::unexpected(invalid_type(n, "a boolean"));
      return Value(std::in_place_type<bool>, b->get());
    }
    case ValueKind::UuidText: {
      if (auto s = n.as_string()) {
        auto u = Uuid::parse(s->get());
        if (!u) return std::unexpected(error_at(n, "UUID parsing failed: " + u.error().display()));
        return Value(std::in_place_type<Uuid>, *u);
      }
      // A UUID may also be written as an array of byte values from 0 to 255. Fewer than 16
      // elements is an error; elements past the sixteenth are not looked at.
      if (auto a = n.as_array()) {
        if (a->size() < 16) {
          return std::unexpected(error_at(n, fmt::format("invalid length {}, expected a UUID string", a->size())));
        }
        Uuid::Bytes bytes{};
        for (std::size_t i = 0; i < 16; ++i) {
          auto b = read_integer(*a->get(i), "u8", 255);
          if (!b) return std::unexpected(b.error());
          bytes[i] = static_cast<std::uint8_t>(*b);
        }
        return Value(std::in_place_type<Uuid>, Uuid(bytes));
      }
      return std::unexpected(invalid_type(n, "a UUID string"));
    }
    case ValueKind::LayerName: {
      auto l = read_enum<Layer>(n, &layer_from_file_text, "`Memory`, `FileSystem`, `S3`, `Azure`");
      if (!l) return std::unexpected(l.error());
      return Value(std::in_place_type<Layer>, *l);
    }
    case ValueKind::ProtocolName: {
      auto p = read_enum<OpenTelemetryEndpoint>(n, &protocol_from_file_text, "`Grpc`, `Http`, `Debug`");
      if (!p) return std::unexpected(p.error());
      return Value(std::in_place_type<OpenTelemetryEndpoint>, *p);
    }
  }
  return std::unexpected(error_at(n, "unsupported value"));
}

// Called from the inside out, so each name goes to the front: the field is added first and the
// section then lands before it.
void prefix_key(FileError& e, std::string_view key) {
  e.key_path.insert(e.key_path.begin(), std::string(key));
}

// Reads one section value (a table or its positional array) into `out`.
std::expected<void, FileError> read_section(Section section, const toml::node& node, const RuntimeConfig& defaults,
                                            RuntimeConfig& out) {
  auto rows = section_options(section);
  // Start from the section's defaults; the storage sections have none and must be given whole.
  for (const OptionSpec* o : rows) {
    // Resets the row to its default before reading, so keys left out of the section need no
    // handling later.
    if (!o->file_required) o->set(out, o->get(defaults));
  }
  if (auto t = node.as_table()) {
    // Tracks which rows were found, by the same index as rows, for the check on mandatory fields
    // after the loop.
    std::vector<bool> seen(rows.size(), false);
    for (const auto& [key, value] : *t) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->file_key != key.str()) continue;
        auto v = read_value(*rows[i], value);
        if (!v) {
          FileError e = std::move(v.error());
          prefix_key(e, key.str());
          return std::unexpected(std::move(e));
        }
        rows[i]->set(out, std::move(*v));
        // Recorded only after a successful read, and also when the written value equals the
        // default.
        out.given_in_file.insert(std::string(rows[i]->id));
        seen[i] = true;
      }
      // Unknown keys are skipped with their values, whatever they hold.
    }
    // Runs after the whole table is read, since keys may appear in any order. The first missing
    // row in table order is the one reported.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i]->file_required && !seen[i]) {
        return std::unexpected(error_at(node, fmt::format("missing field `{}`", rows[i]->file_key)));
      }
    }
    return {};
  }
  if (auto a = node.as_array()) {
    // In the positional form, element i belongs to row i, so reordering the option rows changes
    // what existing files mean. Elements beyond the last row are ignored.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i < a->size()) {
        auto v = read_value(*rows[i], *a->get(i));
        if (!v) {
          FileError e = std::move(v.error());
          prefix_key(e, rows[i]->file_key);
          return std::unexpected(std::move(e));
        }
        rows[i]->set(out, std::move(*v));
        out.given_in_file.insert(std::string(rows[i]->id));
      } else if (rows[i]->positional_required) {
        return std::unexpected(error_at(node, fmt::format("invalid length {}, expected {} with {} elements", i,
                                                          record_name(section), rows.size())));
      }
    }
    return {};
  }
  // Scalars and date-times are refused; a date-time is not a section.
  return std::unexpected(invalid_type(node, record_name(section)));
}

}  // namespace

// Adds the location to the message where known: keys "a" and "b" give a line with a.b, followed by
// the line and column. Either part is left out when it is not set.
std::string FileError::report() const {
  std::string out = display();
  if (!key_path.empty()) {
    std::string path;
    for (const auto& k : key_path) path += (path.empty() ? "" : ".") + k;
    out += fmt::format("\n  in `{}`", path);
  }
  if (line) out += fmt::format("\n  at line {}, column {}", *line, column.value_or(0));
  return out;
}

// Parses the text and returns the merged record, or the first error met. A section absent from the
// text keeps its defaults, and an absent storage section stays empty.
std::expected<RuntimeConfig, FileError> parse_runtime_config(std::string_view text, const Environment& env) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& err) {
    FileError e{std::string(err.description())};
    if (err.source().begin.line != 0) {
      e.line = err.source().begin.line;
      e.column = err.source().begin.column;
    }
    return std::unexpected(std::move(e));
  }
  RuntimeConfig defaults = defaults_from_table(env);
  // A copy, because read_section needs the untouched defaults while it writes to out.
  RuntimeConfig out = defaults;
  for (const auto& [key, value] : root) {
    for (Section section : {Section::Server, Section::OpenTelemetry, Section::S3, Section::AzureBlobStorage,
                            Section::Database, Section::Cache}) {
      // Top-level keys that match no section are passed over without an error.
      if (file_section_key(section) != key.str()) continue;
      auto r = read_section(section, value, defaults, out);
      if (!r) {
        FileError e = std::move(r.error());
        prefix_key(e, key.str());
        // Falls back to the position of the section when the inner error carries none; a more
        // exact position is never overwritten.
        if (!e.line) {
          const auto& src = value.source();
          if (src.begin.line != 0) {
            e.line = src.begin.line;
            e.column = src.begin.column;
          }
        }
        return std::unexpected(std::move(e));
      }
    }
  }
  // config and verbose are never read from the file.
  RuntimeConfig fresh = default_runtime_config(env);
  out.config = fresh.config;
  out.verbose = fresh.verbose;
  return out;
}

}  // namespace kelv::runtime_conf
