// The typed-reader framework behind every project-file record, for TOML and JSON alike.
//
// Both formats are first turned into one document tree (`Value`) that keeps every value's kind,
// its position (line and column, 1-based) and, for tables, every entry in reading order: TOML
// tables come in byte order of their keys (the TOML parser keeps them sorted and refuses
// duplicates), JSON objects in document order with repeated keys kept, so that records can refuse
// them. Records are then read from that tree by field tables (`RecordSpec`): one row per key with
// its presence and reader; keys a record does not know are skipped (or handed to an `other`
// hook by records that gather them), a key given twice fails, required keys are checked in
// declaration order when the table ends, and JSON null reads as "absent" for optional keys.
// A record may also accept an array of its values in declaration order (`ArrayForm`).
//
// Errors are `ReadError`s with the reader's own texts, modelled on the usual deserializer
// wording so that every caller sees one consistent style:
//   invalid type: string "x", expected i64          missing field `type`
//   invalid value: integer `300`, expected u8        duplicate field `region`
//   unknown variant `Http`, expected one of `graphql`, `http`, ...
//   data did not match any variant of untagged enum EnvOrOverride
// A JSON error displays as "{message} at line {l} column {c}"; a TOML error as a block that
// names the line and column and shows the offending line with a caret under the column.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <vector>

#include "kelv-config/error.h"
#include "kelv-config/validation.h"

namespace kelv::config::reader {

enum class Format : std::uint8_t { Toml, Json };

struct Position {
  std::uint32_t line = 0;  // 1-based; 0 = unknown
  std::uint32_t column = 0;
  bool known() const noexcept { return line != 0; }
};

enum class Kind : std::uint8_t {
  Null,  // JSON only
  Bool,
  Integer,   // fits a signed 64-bit integer
  Unsigned,  // JSON only: a whole number above the signed 64-bit range
  Float,
  String,
  Array,
  Table,
  DateTime,  // TOML only; `text` holds its TOML form
};

struct Entry;

struct Value {
  Kind kind = Kind::Null;
  Position pos;
  bool from_toml = false;  // which reader produced the value (a few records differ by format)
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<Entry> entries;

  bool is_null() const noexcept { return kind == Kind::Null; }
  // The first entry with this key, if any.
  const Value* find(std::string_view key) const;
};

struct Entry {
  std::string key;
  Position pos;
  Value value;
};

// A refused document or record: the reader's message and the position it names, on the
// library's code enumeration as JsonError or (once attached to a TOML document)
// TomlDeserializeError. The display form is the one the header comment shows: the message alone
// without a position, "{message} at line {l} column {c}" for JSON, the caret block for TOML.
class ReadError : public support::Error<KelvConfigErrorCode> {
 public:
  ReadError(std::string message, Position pos);

  const std::string& message() const noexcept { return message_; }
  Position position() const noexcept { return pos_; }
  Format format() const noexcept { return format_; }

  // Called once by the document-level entry points: sets the format and, for TOML, keeps the
  // offending line of the document for the display form.
  ReadError& attach(Format format, std::string_view document);

 private:
  // Rebuilds the variant and sentence from the message, position, format and line.
  void restate();

  std::string message_;
  Position pos_;
  Format format_ = Format::Json;
  std::string line_text_;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// ---------------------------------------------------------------------------------------------
// Documents

// Parses a whole TOML document into its root table. Syntax errors carry the parser's text.
ReadResult<Value> parse_toml(std::string_view text);
// Parses exactly one JSON value; only blanks (space, tab, line feed, carriage return) may follow.
// Nesting deeper than 128 levels is refused ("recursion limit exceeded").
ReadResult<Value> parse_json(std::string_view text);

// Parses `text` and reads the root with `read`; the error (syntax or record) has the document
// attached, so its display names the position.
template <class T, class F>
ReadResult<T> read_document(Format format, std::string_view text, F&& read) {
  auto root = format == Format::Toml ? parse_toml(text) : parse_json(text);
  if (!root) return std::unexpected(std::move(root.error()));
  ReadResult<T> out = read(*root);
  if (!out) out.error().attach(format, text);
  return out;
}

// `read_document`, then the record's own checks (`validate(Messages&)`): every fault is collected
// and a non-empty list becomes one read error whose text is the messages joined.
template <class T, class F>
ReadResult<T> read_checked_document(Format format, std::string_view text, F&& read) {
  auto record = read_document<T>(format, text, std::forward<F>(read));
  if (!record) return record;
  Messages messages;
  record->validate(messages);
  if (messages.empty()) return record;
  ReadError error(join_messages(messages), {});
  error.attach(format, text);
  return std::unexpected(std::move(error));
}

// ---------------------------------------------------------------------------------------------
// Error constructors (the reader's texts)

// How a value is described in "invalid type: {}": `string "x"`, `integer `5``, `sequence`, ...
std::string describe(const Value& value);
ReadError invalid_type(const Value& value, std::string_view expected);
ReadError invalid_value(const Value& value, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected, Position pos);
ReadError missing_field(std::string_view field, Position pos);
ReadError duplicate_field(std::string_view field, Position pos);
ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected, Position pos);
ReadError no_matching_variant(std::string_view enum_name, Position pos);
ReadError custom(std::string message, Position pos = {});

// ---------------------------------------------------------------------------------------------
// Scalars

ReadResult<std::string> read_string(const Value& value);
ReadResult<bool> read_bool(const Value& value);
// A text of exactly one Unicode scalar value.
ReadResult<char32_t> read_char(const Value& value);
// Any number (whole numbers included); not-a-number and infinities are refused.
ReadResult<double> read_f64(const Value& value);
// As read_f64, and the value must stay finite as a 32-bit float.
ReadResult<float> read_f32(const Value& value);

std::string_view integer_name(std::int64_t*);
std::string_view integer_name(std::int32_t*);
std::string_view integer_name(std::int16_t*);
std::string_view integer_name(std::int8_t*);
std::string_view integer_name(std::uint64_t*);
std::string_view integer_name(std::uint32_t*);
std::string_view integer_name(std::uint16_t*);
std::string_view integer_name(std::uint8_t*);

// A whole number within the range of `Int`; floats, texts and booleans are an invalid type,
// whole numbers out of range an invalid value.
template <class Int>
ReadResult<Int> read_integer(const Value& value) {
  std::string_view name = integer_name(static_cast<Int*>(nullptr));
  if (value.kind == Kind::Integer) {
    std::int64_t v = value.integer;
    if constexpr (std::is_signed_v<Int>) {
      if (v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max()) return static_cast<Int>(v);
    } else {
      if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<Int>::max()) return static_cast<Int>(v);
    }
    return std::unexpected(invalid_value(value, name));
  }
  if (value.kind == Kind::Unsigned) {
    if constexpr (std::is_same_v<Int, std::uint64_t>) return value.unsigned_integer;
    return std::unexpected(invalid_value(value, name));
  }
  return std::unexpected(invalid_type(value, name));
}

ReadResult<std::vector<std::string>> read_string_list(const Value& value);

// An array read element by element; the first failing element ends the read.
template <class T, class F>
ReadResult<std::vector<T>> read_list(const Value& value, F&& element) {
  if (value.kind != Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const Value& item : value.items) {
    ReadResult<T> one = element(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// A table read as a map from key to value; a later entry of the same key replaces the earlier.
template <class T, class F>
ReadResult<std::map<std::string, T>> read_map(const Value& value, F&& element) {
  if (value.kind != Kind::Table) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, T> out;
  for (const Entry& entry : value.entries) {
    ReadResult<T> one = element(entry.value);
    if (!one) return std::unexpected(std::move(one.error()));
    out.insert_or_assign(entry.key, std::move(*one));
  }
  return out;
}

ReadResult<std::map<std::string, std::string>> read_string_map(const Value& value);

// ---------------------------------------------------------------------------------------------
// Records

// Result of one field reader: nothing on success.
using FieldStatus = std::optional<ReadError>;

template <class T>
struct FieldSpec {
  std::string_view key;
  bool required = false;
  // Reads the value into the record. Not called for JSON null on an optional field (absent).
  std::function<FieldStatus(const Value&, T&)> read;
};

// How a record written as an array (its values in declaration order) is read.
enum class ArrayForm : std::uint8_t {
  None,  // tables only: an array is an invalid type
  // Every value must be present, optional ones included. Too few: "invalid length {n}, expected
  // struct {name} with {count} elements"; too many: "invalid length {n}, expected {count}
  // elements in sequence" ("element" for a count of one).
  AllValues,
  // Values missing at the end are absent when optional (a missing required one is the too-few
  // message); too many as AllValues.
  LeadingValues,
  // The kelv.json records' own rule: as LeadingValues, every wrong length naming
  // "struct {name} with {count} elements". Arrays in JSON documents are always read so, whatever
  // the record's form for TOML.
  Legacy,
};

// "struct {name} with {count} elements" ("element" for one).
std::string expected_struct_length(std::string_view name, std::size_t count);
// "{count} elements in sequence" ("element" for one).
std::string expected_sequence_length(std::size_t count);

template <class T>
struct RecordSpec {
  std::string_view name;  // used in "expected struct {name}"
  std::vector<FieldSpec<T>> fields;
  ArrayForm array_form = ArrayForm::None;
  // Keys that no field names: skipped silently when empty, else handed over (in reading order).
  std::function<FieldStatus(const Entry&, T&)> other;
  // Runs after the entries, before the required-field check (e.g. to read gathered entries).
  std::function<FieldStatus(const Value&, T&)> finish;
};

template <class T>
ReadResult<T> read_record(const Value& value, const RecordSpec<T>& spec, T record = T{}) {
  const std::size_t n = spec.fields.size();
  std::vector<bool> seen(n, false);
  if (value.kind == Kind::Table) {
    for (const Entry& entry : value.entries) {
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (spec.fields[i].key == entry.key) {
          index = i;
          break;
        }
      }
      if (index == n) {
        if (spec.other) {
          if (FieldStatus st = spec.other(entry, record)) return std::unexpected(std::move(*st));
        }
        continue;
      }
      if (seen[index]) return std::unexpected(duplicate_field(entry.key, entry.pos));
      seen[index] = true;
      const FieldSpec<T>& field = spec.fields[index];
      if (entry.value.is_null() && !field.required) continue;
      if (FieldStatus st = field.read(entry.value, record)) return std::unexpected(std::move(*st));
    }
  } else if (value.kind == Kind::Array && spec.array_form != ArrayForm::None) {
    // JSON documents (kelv.json, the custom sections) keep the rule they were always read by.
    const ArrayForm form = value.from_toml ? spec.array_form : ArrayForm::Legacy;
    const std::size_t count = value.items.size();
    const bool legacy = form == ArrayForm::Legacy;
    // The legacy texts always say "elements".
    auto struct_length = [&] {
      return legacy ? "struct " + std::string(spec.name) + " with " + std::to_string(n) + " elements"
                    : expected_struct_length(spec.name, n);
    };
    if (legacy && count > n) return std::unexpected(invalid_length(count, struct_length(), value.pos));
    // Values are taken one by one, so a wrong value comes before a wrong length.
    for (std::size_t i = 0; i < count && i < n; ++i) {
      seen[i] = true;
      const FieldSpec<T>& field = spec.fields[i];
      if (value.items[i].is_null() && !field.required) continue;
      if (FieldStatus st = field.read(value.items[i], record)) return std::unexpected(std::move(*st));
    }
    for (std::size_t i = count; i < n; ++i) {
      if (form == ArrayForm::AllValues || spec.fields[i].required) {
        return std::unexpected(invalid_length(count, struct_length(), value.pos));
      }
    }
    if (count > n) return std::unexpected(invalid_length(count, expected_sequence_length(n), value.pos));
  } else {
    return std::unexpected(invalid_type(value, "struct " + std::string(spec.name)));
  }
  if (spec.finish) {
    if (FieldStatus st = spec.finish(value, record)) return std::unexpected(std::move(*st));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (spec.fields[i].required && !seen[i]) return std::unexpected(missing_field(spec.fields[i].key, value.pos));
  }
  return record;
}

// Field-reader helpers: bind a scalar reader to a member.
template <class T, class M, class F>
std::function<FieldStatus(const Value&, T&)> into(M T::*member, F reader) {
  return [member, reader](const Value& v, T& record) -> FieldStatus {
    auto r = reader(v);
    if (!r) return std::move(r.error());
    record.*member = std::move(*r);
    return std::nullopt;
  };
}

// ---------------------------------------------------------------------------------------------
// Tagging styles

// Internally tagged: the entry `tag_key` (anywhere in the table) names the variant; every other
// entry stays, in order, in `rest`, which is then read as the variant's record.
struct InternallyTagged {
  std::size_t variant = 0;
  Value rest;
};
ReadResult<InternallyTagged> split_internal_tag(const Value& value, std::string_view tag_key,
                                                std::span<const std::string_view> variants, std::string_view enum_name);

// Adjacently tagged: `tag_key` names the variant, `content_key` holds its content (absent for
// variants without content); other keys are skipped; either key twice is a duplicate field.
struct AdjacentlyTagged {
  std::size_t variant = 0;
  std::optional<Value> content;
  Position pos;  // of the whole table
};
ReadResult<AdjacentlyTagged> split_adjacent_tag(const Value& value, std::string_view tag_key,
                                                std::string_view content_key,
                                                std::span<const std::string_view> variants, std::string_view enum_name);

// Externally tagged: a table with exactly one key, the variant name, holding the content; a bare
// string names a variant without content.
struct ExternallyTagged {
  std::size_t variant = 0;
  std::optional<Value> content;
};
ReadResult<ExternallyTagged> split_external_tag(const Value& value, std::span<const std::string_view> variants,
                                                std::string_view enum_name);

// Untagged: the first alternative that reads wins; none reads -> no_matching_variant.
template <class T>
ReadResult<T> read_untagged(const Value& value, std::string_view enum_name,
                            std::initializer_list<std::function<ReadResult<T>(const Value&)>> alternatives) {
  for (const auto& alternative : alternatives) {
    ReadResult<T> r = alternative(value);
    if (r) return r;
  }
  return std::unexpected(no_matching_variant(enum_name, value.pos));
}

}  // namespace kelv::config::reader
