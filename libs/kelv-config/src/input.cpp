/*
 * Turns the declared inputs of components and applications (env values, secrets and files) from
 * parsed TOML or JSON into typed records, and component inputs back into JSON bytes. Section
 * payloads first pass through read_payload_document, which checks a five-byte header and parses
 * the JSON behind it; the record readers then walk the resulting Value. An env value's type
 * decides how its default is parsed, from plain text in EnvValue::set_from_text or from a Value in
 * read_env. Types are cast to and from indexes, so the enums, name tables and EnvScalar
 * alternatives must keep matching orders.
 */
#include "kelv-config/input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "number_text.h"
#include "support/ascii.h"
#include "utf8.h"

namespace kelv::config {

using reader::FieldSpec;
using reader::FieldStatus;
using reader::Kind;
using reader::ReadResult;
using reader::RecordSpec;
using reader::Value;
using Json = nlohmann::ordered_json;

namespace {

// The kinds' names in EnvType's order (Bool first), as the readers list them in their errors.
constexpr std::array<std::string_view, 13> kEnvTypeNames = [] {
  std::array<std::string_view, 13> out{};
  out[0] = kEnvKindNames[static_cast<std::size_t>(ValueType::Bool)];
  // Shifts the other names up by one: slots 1 to 12 take kEnvKindNames[0] to [11]. This yields
  // each name once only while Bool is the last ValueType, at index 12; moving it would duplicate
  // one name and lose another.
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = kEnvKindNames[i - 1];
  return out;
}();
// ValueType needs no reordering, because kEnvKindNames is already indexed by it.
constexpr const std::array<std::string_view, 13>& kValueTypeNames = kEnvKindNames;

}  // namespace

// The enum value is used as an index without a range check, so it must be a real enumerator.
std::string_view type_name(EnvType type) noexcept {
  return kEnvTypeNames[static_cast<std::size_t>(type)];
}
std::string_view type_name(ValueType type) noexcept {
  return kValueTypeNames[static_cast<std::size_t>(type)];
}

// Inverse of type_name: the position of the match is the enum value. The comparison is exact, case
// included, and an unlisted name gives nullopt.
std::optional<EnvType> env_type_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kEnvTypeNames.size(); ++i) {
    if (kEnvTypeNames[i] == name) return static_cast<EnvType>(i);
  }
  return std::nullopt;
}

std::optional<ValueType> value_type_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kValueTypeNames.size(); ++i) {
    if (kValueTypeNames[i] == name) return static_cast<ValueType>(i);
  }
  return std::nullopt;
}

// Converts through the name, not the number, because the two enums are ordered differently: Bool
// is 0 as an EnvType and 12 as a ValueType. The result is dereferenced without a check, which
// relies on both tables holding the same thirteen names.
ValueType to_value_type(EnvType type) noexcept {
  return *value_type_from_name(type_name(type));
}
EnvType to_env_type(ValueType type) noexcept {
  return *env_type_from_name(type_name(type));
}

// The variant's alternatives must stand in EnvType's order. Inserting or swapping one without the
// same change in the enum would mislabel stored values with no compile error here.
EnvType scalar_type(const EnvScalar& value) noexcept {
  return static_cast<EnvType>(value.index());
}

std::string scalar_text(const EnvScalar& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return detail::plain_float_text(v);
        } else if constexpr (std::is_same_v<T, char32_t>) {
          // Needs its own branch ahead of the integer fallback, where char32_t would come out as a
          // number: U+0041 gives A here and would give 65 there.
          return utf8::encode(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          // The eight integer widths widen to long long or unsigned long long by signedness, so an
          // int8_t of -5 gives "-5" and the largest uint64_t keeps its value.
          return std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
        }
      },
      value);
}

// ---------------------------------------------------------------------------------------------
// EnvValue

EnvValue EnvValue::with_default(EnvScalar value) {
  // The type is taken from the scalar before the scalar is moved, so type_ and the alternative
  // held in default_ agree from the start.
  EnvValue out(scalar_type(value));
  out.default_ = std::move(value);
  return out;
}

namespace {

constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
constexpr std::string_view kIntInvalid = "invalid digit found in string";
constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
constexpr std::string_view kIntTooSmall = "number too small to fit in target type";

// Decimal integer with the platform's usual rules: optional "+" (and "-" for signed types),
// then at least one digit, nothing else.
template <class Int>
Result<Int> parse_integer(std::string_view text) {
  // Empty text has its own message, and testing it first also keeps the front() call below within
  // bounds.
  if (text.empty()) return std::unexpected(KelvConfigError::parse_int(std::string(kIntEmpty)));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    // A sign with nothing behind it counts as an invalid digit, not as empty text.
    if (digits.size() == 1) return std::unexpected(KelvConfigError::parse_int(std::string(kIntInvalid)));
    negative = digits.front() == '-';
    // Unsigned types refuse any minus sign, so even "-0" is an invalid digit for them.
    if (negative && !std::is_signed_v<Int>)
      return std::unexpected(KelvConfigError::parse_int(std::string(kIntInvalid)));
    digits.remove_prefix(1);
  }
  // The digits are checked in a pass of their own before any arithmetic, so a long text with a
  // stray letter at its end is reported as invalid and not as too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(KelvConfigError::parse_int(std::string(kIntInvalid)));
  }
  // Accumulate in the widest type with overflow checks.
  using Wide = std::conditional_t<std::is_signed_v<Int>, std::int64_t, std::uint64_t>;
  Wide acc = 0;
  for (char c : digits) {
    int d = c - '0';
    Wide next;
    // Negative numbers are built downwards by subtraction. The lowest int64_t,
    // -9223372036854775808, has no positive counterpart, so collecting the digits first and
    // negating afterwards would overflow on it.
    if (negative) {
      if (__builtin_mul_overflow(acc, Wide{10}, &next) || __builtin_sub_overflow(next, Wide(d), &next)) {
        return std::unexpected(KelvConfigError::parse_int(std::string(kIntTooSmall)));
      }
    } else {
      if (__builtin_mul_overflow(acc, Wide{10}, &next) || __builtin_add_overflow(next, Wide(d), &next)) {
        return std::unexpected(KelvConfigError::parse_int(std::string(kIntTooLarge)));
      }
    }
    acc = next;
  }
  // Narrows from the wide type to the requested one. For int8_t, "200" accumulates to 200, above
  // 127, and is too large; "-129" fails the lower test below. For 64-bit types the overflow checks
  // in the loop have already settled the range.
  if (acc > static_cast<Wide>(std::numeric_limits<Int>::max())) {
    return std::unexpected(KelvConfigError::parse_int(std::string(kIntTooLarge)));
  }
  if constexpr (std::is_signed_v<Int>) {
    if (acc < static_cast<Wide>(std::numeric_limits<Int>::min())) {
      return std::unexpected(KelvConfigError::parse_int(std::string(kIntTooSmall)));
    }
  }
  return static_cast<Int>(acc);
}

// Decimal float syntax: [+-] (digits [. digits?] | . digits) ([eE] [+-] digits)?; the special
// words inf, infinity and nan (any case) are recognised so that they get their own message.
template <class F>
Result<F> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected(KelvConfigError::parse_float("cannot parse float from empty string"));
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  // Caught before the digit scan, which would otherwise report these words as an invalid literal.
  // The sign is already stripped from body, while the message quotes text with its sign.
  if (support::ascii::equals_lower(body, "inf") || support::ascii::equals_lower(body, "infinity") ||
      support::ascii::equals_lower(body, "nan")) {
    return std::unexpected(KelvConfigError::parse_float(
        fmt::format("non-finite value `{}` is not supported: only finite numbers can be deployed", text)));
  }
  // The grammar is checked by hand because strtod accepts more than is wanted here, such as
  // hexadecimal floats, leading blanks and trailing characters.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "1." and ".5" pass, while "." has none and
  // fails.
  bool ok = int_digits + frac_digits > 0;
  if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are invalid.
    ok = exp_digits > 0;
  }
  // The scan must also have reached the end of the text; "1.5x" stops at the x and is refused.
  if (!ok || i != body.size()) return std::unexpected(KelvConfigError::parse_float("invalid float literal"));
  // strtod needs a terminating zero, which a string_view doesn't promise, hence the owned copy.
  std::string copy(text);
  if (copy.front() == '+') copy.erase(0, 1);
  double d = std::strtod(copy.c_str(), nullptr);
  F value = static_cast<F>(d);
  // Catches values too large for F as well as for double: "1e39" is finite as a double but exceeds
  // the float maximum of about 3.4e38.
  if (!std::isfinite(value) || !std::isfinite(d)) {
    return std::unexpected(KelvConfigError::parse_float(
        fmt::format("value `{}` is out of range: only finite numbers can be deployed", text)));
  }
  if constexpr (std::is_same_v<F, float>) {
    // Round from the text directly, not through double, to avoid double rounding.
    value = std::strtof(copy.c_str(), nullptr);
    // This value replaces the one tested above, so it gets a finite test of its own.
    if (!std::isfinite(value)) {
      return std::unexpected(KelvConfigError::parse_float(
          fmt::format("value `{}` is out of range: only finite numbers can be deployed", text)));
    }
  }
  return value;
}

template <class T>
Result<EnvScalar> wrap(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // Naming the alternative keeps the parsed type exact, so an int8_t is stored as int8_t and
  // scalar_type later reports the requested type.
  return EnvScalar(std::in_place_type<T>, *r);
}

// Parses text as the given type and returns a scalar holding the matching alternative. Errors
// carry the parse code of their family: int, float, char or bool.
Result<EnvScalar> parse_scalar(EnvType type, std::string_view text) {
  switch (type) {
    case EnvType::Bool:
      // Exactly these two lower-case words are accepted; "True", "1" and empty text are errors.
      if (text == "true") return EnvScalar(true);
      if (text == "false") return EnvScalar(false);
      return std::unexpected(KelvConfigError::parse_bool());
    case EnvType::S8:
      return wrap(parse_integer<std::int8_t>(text));
    case EnvType::S16:
      return wrap(parse_integer<std::int16_t>(text));
    case EnvType::S32:
      return wrap(parse_integer<std::int32_t>(text));
    case EnvType::S64:
      return wrap(parse_integer<std::int64_t>(text));
    case EnvType::U8:
      return wrap(parse_integer<std::uint8_t>(text));
    case EnvType::U16:
      return wrap(parse_integer<std::uint16_t>(text));
    case EnvType::U32:
      return wrap(parse_integer<std::uint32_t>(text));
    case EnvType::U64:
      return wrap(parse_integer<std::uint64_t>(text));
    case EnvType::F32:
      return wrap(parse_float<float>(text));
    case EnvType::F64:
      return wrap(parse_float<double>(text));
    case EnvType::Char: {
      if (text.empty()) return std::unexpected(KelvConfigError::parse_char("cannot parse char from empty string"));
      std::size_t pos = 0;
      auto cp = utf8::next(text, pos);
      if (!cp) return std::unexpected(KelvConfigError::parse_char("invalid UTF-8 in string"));
      // next moves pos past one code point, so bytes left over mean a second one: "ab" stops at 1
      // of 2. A letter followed by a separate combining accent is two code points and is refused
      // as well.
      if (pos != text.size()) return std::unexpected(KelvConfigError::parse_char("too many characters in string"));
      return EnvScalar(std::in_place_type<char32_t>, *cp);
    }
    case EnvType::String:
      // Any text is accepted, including an empty one, which then counts as a default that is set
      // and not as a missing value.
      return EnvScalar(std::in_place_type<std::string>, std::string(text));
  }
  return std::unexpected(KelvConfigError::parse_char("unknown type"));
}

}  // namespace

// The default is replaced only after parsing succeeds, so a failed call leaves the earlier one in
// place. The type never changes here; it selects the parser.
Result<void> EnvValue::set_from_text(std::string_view text) {
  auto parsed = parse_scalar(type_, text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  default_ = std::move(*parsed);
  return {};
}

std::string EnvValue::display() const {
  // The brackets tell an unset string from a string whose text is None. The other types can't
  // produce that text, so they show the bare word.
  if (!default_) return type_ == EnvType::String ? "<None>" : "None";
  return scalar_text(*default_);
}

// ---------------------------------------------------------------------------------------------
// Field checks

void Input::validate(std::string_view prefix, Messages& messages) const {
  // Checks env alone. Findings are added to messages under a name built from prefix, and the walk
  // goes on after a finding, so one run can report several.
  std::string env_name = child_name(prefix, "env");
  check_entry_count(env.size(), env_name, messages);
  for (const auto& [name, entry] : env) {
    // Only a string default has text to measure. The test also guards the std::get below, which
    // throws if the scalar holds another alternative.
    if (entry.value.type() != EnvType::String || !entry.value.has_default()) continue;
    const auto& text = std::get<std::string>(*entry.value.default_value());
    check_text_field(text, rules::kMax1024, child_name(env_name, name), messages);
  }
}

// The application counterpart of Input::validate. A value holds one text or a map of texts by
// region, and both forms get the same text limit.
void validate_app_env(const AppEnvValues& env, std::string_view prefix, Messages& messages) {
  check_entry_count(env.size(), prefix, messages);
  for (const auto& [name, value] : env) {
    std::string entry_name = child_name(prefix, name);
    if (const std::string* text = value.single()) {
      check_text_field(*text, rules::kMax1024, entry_name, messages);
    } else if (const auto* regions = value.per_region()) {
      // The region map is counted separately from the outer env map, and its findings carry the
      // region name below the entry name.
      check_entry_count(regions->size(), entry_name, messages);
      for (const auto& [region, text] : *regions) {
        check_text_field(text, rules::kMax1024, child_name(entry_name, region), messages);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Record readers

namespace {

template <class T>
ReadResult<EnvScalar> scalar_from(ReadResult<T> r) {
  // Does for reader results what wrap does for parsed text: the error stays a ReadError, to be
  // turned into a config error by the caller.
  if (!r) return std::unexpected(std::move(r.error()));
  return EnvScalar(std::in_place_type<T>, std::move(*r));
}

// Counterpart of parse_scalar for a value that TOML or JSON parsing has already produced. The
// declared type picks the reader, not the kind found in the document.
ReadResult<EnvScalar> read_scalar(EnvType type, const Value& v) {
  switch (type) {
    case EnvType::Bool:
      return scalar_from(reader::read_bool(v));
    case EnvType::S8:
      return scalar_from(reader::read_integer<std::int8_t>(v));
    case EnvType::S16:
      return scalar_from(reader::read_integer<std::int16_t>(v));
    case EnvType::S32:
      return scalar_from(reader::read_integer<std::int32_t>(v));
    case EnvType::S64:
      return scalar_from(reader::read_integer<std::int64_t>(v));
    case EnvType::U8:
      return scalar_from(reader::read_integer<std::uint8_t>(v));
    case EnvType::U16:
      return scalar_from(reader::read_integer<std::uint16_t>(v));
    case EnvType::U32:
      return scalar_from(reader::read_integer<std::uint32_t>(v));
    case EnvType::U64:
      return scalar_from(reader::read_integer<std::uint64_t>(v));
    case EnvType::F32:
      return scalar_from(reader::read_f32(v));
    case EnvType::F64:
      return scalar_from(reader::read_f64(v));
    case EnvType::Char:
      return scalar_from(reader::read_char(v));
    case EnvType::String:
      return scalar_from(reader::read_string(v));
  }
  return std::unexpected(reader::custom("unknown type", v.pos));
}

// A type name: a text, or a table with one key (the name) whose value is an empty table. The
// name is looked up before the table's value is checked, so an unknown name is named as such.
ReadResult<std::size_t> read_type_name(const Value& value, std::span<const std::string_view> names) {
  const Value* content = nullptr;
  std::string_view name;
  // Starts at the value and moves to the key in the table form, so an unknown name is reported
  // where it is written.
  reader::Position pos = value.pos;
  if (value.kind == Kind::String) {
    name = value.text;
  } else if (!value.from_toml) {
    // The JSON forms (the custom sections) carry the name as a text only.
    return std::unexpected(reader::invalid_type(value, "variant identifier"));
  } else if (value.kind == Kind::Table) {
    if (value.entries.size() != 1) return std::unexpected(reader::invalid_value(value, "map with a single key"));
    name = value.entries.front().key;
    pos = value.entries.front().pos;
    content = &value.entries.front().value;
  } else {
    return std::unexpected(reader::invalid_type(value, "string or map"));
  }
  auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::unexpected(reader::unknown_variant(name, names, pos));
  // content is set for the table form only; a plain text name skips this check.
  if (content != nullptr && !(content->kind == Kind::Table && content->entries.empty()))
    return std::unexpected(reader::invalid_type(*content, "unit"));
  // The index has meaning only for the enum that names is ordered by. Bool's name gives 0 with
  // kEnvTypeNames and 12 with kValueTypeNames, so callers must pass the table that fits their
  // cast.
  return static_cast<std::size_t>(found - names.begin());
}

}  // namespace

ReadResult<Env> read_env(const Value& value) {
  if (value.kind != Kind::Table) return std::unexpected(reader::invalid_type(value, "struct Env"));
  const Value* optional = nullptr;
  const Value* type = nullptr;
  const Value* default_value = nullptr;
  // The first pass only notes where the three fields are. They are read afterwards in a fixed
  // order, because default can't be read until type is known and the document may list it first.
  // Other keys are ignored.
  for (const reader::Entry& entry : value.entries) {
    const Value** slot = nullptr;
    if (entry.key == "optional") {
      slot = &optional;
    } else if (entry.key == "type") {
      slot = &type;
    } else if (entry.key == "default") {
      slot = &default_value;
    } else {
      continue;
    }
    // Works for null values too: the slot points to the entry's value, so a field given as null
    // and then given again is still a duplicate.
    if (*slot != nullptr) return std::unexpected(reader::duplicate_field(entry.key, entry.pos));
    *slot = &entry.value;
  }
  Env out;
  // An absent or null field leaves out.optional at its initial value.
  if (optional != nullptr && !optional->is_null()) {
    auto b = reader::read_bool(*optional);
    if (!b) return std::unexpected(std::move(b.error()));
    out.optional = *b;
  }
  // Unlike the other two fields, type has no null exception: a null goes on to read_type_name,
  // which refuses it.
  if (type == nullptr) return std::unexpected(reader::missing_field("type", value.pos));
  auto type_index = read_type_name(*type, kEnvTypeNames);
  if (!type_index) return std::unexpected(std::move(type_index.error()));
  auto env_type = std::optional<EnvType>(static_cast<EnvType>(*type_index));
  out.value = EnvValue(*env_type);
  // A null default means no default, which matches what env_values_to_json writes for a value
  // without one.
  if (default_value != nullptr && !default_value->is_null()) {
    auto scalar = read_scalar(*env_type, *default_value);
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    out.value = EnvValue::with_default(std::move(*scalar));
  }
  return out;
}

ReadResult<EnvValues> read_env_values(const Value& value) {
  return reader::read_map<Env>(value, read_env);
}

ReadResult<Secret> read_secret(const Value& value) {
  // Being static, the spec is built on the first call and then shared by later ones. Its lambda
  // reports success as nullopt and a failure as the error itself.
  static const RecordSpec<Secret> spec{"Secret",
                                       {FieldSpec<Secret>{"type", true,
                                                          [](const Value& v, Secret& s) -> FieldStatus {
                                                            // Must use kValueTypeNames, since the index is cast
                                                            // to ValueType; with the EnvType table nearly every
                                                            // type would be off by one.
                                                            auto t = read_type_name(v, kValueTypeNames);
                                                            if (!t) return std::move(t.error());
                                                            s.type = static_cast<ValueType>(*t);
                                                            return std::nullopt;
                                                          }}},
                                       reader::ArrayForm::AllValues};
  return reader::read_record(value, spec);
}

ReadResult<Secrets> read_secrets(const Value& value) {
  return reader::read_map<Secret>(value, read_secret);
}

ReadResult<File> read_file(const Value& value) {
  static const RecordSpec<File> spec{
      "File",
      {FieldSpec<File>{"output_path", true, reader::into<File>(&File::output_path, reader::read_string)}},
      reader::ArrayForm::AllValues};
  return reader::read_record(value, spec);
}

ReadResult<Files> read_files(const Value& value) {
  return reader::read_map<File>(value, read_file);
}

ReadResult<Input> read_input(const Value& value) {
  static const RecordSpec<Input> spec{
      "Input",
      {FieldSpec<Input>{"env", false, reader::into<Input>(&Input::env, read_env_values)},
       FieldSpec<Input>{"secrets", false, reader::into<Input>(&Input::secrets, read_secrets)},
       FieldSpec<Input>{"files", false, reader::into<Input>(&Input::files, read_files)}},
      reader::ArrayForm::None};
  return reader::read_record(value, spec);
}

namespace {

ReadResult<app::Secret> read_app_secret(const Value& value) {
  static const RecordSpec<app::Secret> spec{
      "Secret",
      {FieldSpec<app::Secret>{"secret_store_id", true,
                              reader::into<app::Secret>(&app::Secret::secret_store_id, reader::read_string)},
       FieldSpec<app::Secret>{"id", true, reader::into<app::Secret>(&app::Secret::id, reader::read_string)}},
      reader::ArrayForm::AllValues};
  return reader::read_record(value, spec);
}

ReadResult<app::File> read_app_file(const Value& value) {
  static const RecordSpec<app::File> spec{
      "File",
      {FieldSpec<app::File>{"input_path", true, reader::into<app::File>(&app::File::input_path, reader::read_string)}},
      reader::ArrayForm::AllValues};
  return reader::read_record(value, spec);
}

template <class T, class F>
ReadResult<OrOverride<T>> read_or_override(const Value& value, std::string_view enum_name, F direct) {
  // The direct form is tried first and wins if it fits. For env values the text "x" becomes a
  // single value, while a table such as eu = "x" falls through to the region map.
  if (auto single = direct(value)) return OrOverride<T>{std::move(*single)};
  if (auto regions = reader::read_map<T>(value, direct)) return OrOverride<T>{std::move(*regions)};
  // Both attempts' own errors are dropped, since neither form is known to be the intended one. The
  // caller learns just the enum name and the position of the whole value.
  return std::unexpected(reader::no_matching_variant(enum_name, value.pos));
}

}  // namespace

ReadResult<EnvOrOverride> read_env_or_override(const Value& value) {
  return read_or_override<std::string>(value, "EnvOrOverride", reader::read_string);
}
ReadResult<SecretOrOverride> read_secret_or_override(const Value& value) {
  return read_or_override<app::Secret>(value, "SecretOrOverride", read_app_secret);
}
ReadResult<FileOrOverride> read_file_or_override(const Value& value) {
  return read_or_override<app::File>(value, "FileOrOverride", read_app_file);
}
ReadResult<AppEnvValues> read_app_env(const Value& value) {
  return reader::read_map<EnvOrOverride>(value, read_env_or_override);
}
ReadResult<AppSecrets> read_app_secrets(const Value& value) {
  return reader::read_map<SecretOrOverride>(value, read_secret_or_override);
}
ReadResult<AppFiles> read_app_files(const Value& value) {
  return reader::read_map<FileOrOverride>(value, read_file_or_override);
}

// ---------------------------------------------------------------------------------------------
// Section payloads

Result<Value> read_payload_document(std::span<const std::uint8_t> payload, std::string_view data_type) {
  // The header takes five bytes: four for the version and one for the data format. Testing the
  // size first keeps the reads below in bounds; a payload of exactly five bytes leaves an empty
  // text for the JSON parser.
  if (payload.size() < 5) return std::unexpected(KelvConfigError::unknown_data_format());
  // The version must be the bytes 1, 0, 0, 0, which is two little-endian 16-bit numbers, major 1
  // and minor 0. It is tested before the format byte, so a payload wrong in both reports the
  // version.
  if (payload[0] != 1 || payload[1] != 0 || payload[2] != 0 || payload[3] != 0) {
    // Depends on the exact label that read_env_section passes; the other sections print nothing.
    // Bytes 2, 0, 1, 0 are shown as [2, 1].
    if (data_type == "Environment") {
      unsigned major = payload[0] | (payload[1] << 8);
      unsigned minor = payload[2] | (payload[3] << 8);
      std::fputs(fmt::format("Value read [{}, {}], value in constant [1, 0]\n", major, minor).c_str(), stdout);
      std::fflush(stdout);
    }
    return std::unexpected(KelvConfigError::unknown_version_format(std::string(data_type)));
  }
  if (payload[4] != 1) return std::unexpected(KelvConfigError::unknown_data_format());
  std::string_view text(reinterpret_cast<const char*>(payload.data() + 5), payload.size() - 5);
  auto doc = reader::parse_json(text);
  if (!doc) return std::unexpected(KelvConfigError::json(doc.error().display()));
  return std::move(*doc);
}

// Takes the payload that the failing document was parsed from and cuts off the same five bytes, so
// the attached text is the one the error's position refers to. attach has to come before display,
// which then works on the completed error.
KelvConfigError payload_json_error(reader::ReadError error, std::span<const std::uint8_t> payload) {
  std::string_view text;
  if (payload.size() >= 5)
    text = std::string_view(reinterpret_cast<const char*>(payload.data() + 5), payload.size() - 5);
  error.attach(reader::Format::Json, text);
  return KelvConfigError::json(error.display());
}

namespace {

template <class T, class F>
Result<T> read_section(std::span<const std::uint8_t> payload, std::string_view data_type, F read) {
  auto doc = read_payload_document(payload, data_type);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Two kinds of failure meet here: header and syntax errors already are KelvConfigErrors, while a
  // record error is still a ReadError and needs the payload text to be described.
  auto record = read(*doc);
  if (!record) return std::unexpected(payload_json_error(std::move(record.error()), payload));
  return std::move(*record);
}

template <class F>
Result<Bytes> dump_json(F build) {
  // dump throws when a string isn't valid UTF-8, and build may throw too, so both run inside the
  // try block and come back as a JSON error instead of an exception.
  try {
    Json json = build();
    std::string text = json.dump();
    return Bytes(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(KelvConfigError::json(e.what()));
  }
}

Json scalar_json(const EnvScalar& scalar) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, float>) {
          // JSON has no infinity or NaN, so null is written. read_env takes a null default as
          // absent, which means such a value doesn't survive a round trip.
          if (!std::isfinite(v)) return Json(nullptr);
          return Json(detail::float_as_json_double(v));
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return Json(nullptr);
          return Json(v);
        } else if constexpr (std::is_same_v<T, char32_t>) {
          // Written as a one-character text, not as the code point's number.
          return Json(utf8::encode(v));
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return Json(static_cast<std::int64_t>(v));
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
          // Kept apart from the signed branch so that values above the int64_t maximum, up to
          // 18446744073709551615, aren't turned negative.
          return Json(static_cast<std::uint64_t>(v));
        } else {
          return Json(v);
        }
      },
      scalar);
}

}  // namespace

Result<EnvValues> read_env_section(std::span<const std::uint8_t> payload) {
  return read_section<EnvValues>(payload, "Environment", read_env_values);
}
Result<Secrets> read_secrets_section(std::span<const std::uint8_t> payload) {
  return read_section<Secrets>(payload, "Secrets", read_secrets);
}
Result<Files> read_files_section(std::span<const std::uint8_t> payload) {
  return read_section<Files>(payload, "Files", read_files);
}

// Writes the bare JSON without the five-byte header. read_env_section would refuse these bytes as
// they stand, so the header has to be put in front first. The ordered JSON type keeps the keys in
// the order they are added.
Result<Bytes> env_values_to_json(const EnvValues& values) {
  return dump_json([&] {
    Json out = Json::object();
    for (const auto& [name, env] : values) {
      Json entry = Json::object();
      entry["type"] = type_name(env.value.type());
      entry["default"] = env.value.default_value() ? scalar_json(*env.value.default_value()) : Json(nullptr);
      entry["optional"] = env.optional;
      out[name] = std::move(entry);
    }
    return out;
  });
}

Result<Bytes> secrets_to_json(const Secrets& secrets) {
  return dump_json([&] {
    Json out = Json::object();
    // The inner braces form a key and value pair, which the JSON library turns into an object with
    // one key, not an array.
    for (const auto& [name, secret] : secrets) out[name] = Json{{"type", type_name(secret.type)}};
    return out;
  });
}

Result<Bytes> files_to_json(const Files& files) {
  return dump_json([&] {
    Json out = Json::object();
    for (const auto& [name, file] : files) out[name] = Json{{"output_path", file.output_path}};
    return out;
  });
}

// Gathers the names of all entries that have neither a default nor the optional mark, so one error
// lists them together. With A and C unset and B optional, the names are "A, C".
Result<void> check_missing_values(const EnvValues& values) {
  std::string names;
  for (const auto& [name, env] : values) {
    if (env.value.has_default() || env.optional) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  if (names.empty()) return {};
  return std::unexpected(KelvConfigError::missing_environment_value(std::move(names)));
}

}  // namespace kelv::config
