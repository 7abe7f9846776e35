// What a component needs from a deployment (the `input` section of component.toml) and what an
// application definition supplies for it (the env/secrets/files tables of application.toml).
//
// Component side: typed environment values (`Env`: an `EnvValue` with an optional default and a
// flag `optional`), secrets (name and `ValueType`, never the secret itself) and files (name and
// the path the component expects). These travel in three custom sections of the built component
// as JSON behind a 5-byte header (version 1.0, format 1 = JSON); the payload readers and JSON
// writers are here, the section framing in sections.h.
//
// Value types have two orders: `EnvType` (Bool first, the project files' order) and `ValueType`
// (Bool last, the order of secrets and of the package file). Conversions go by name only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kelv-config/env_kinds.h"
#include "kelv-config/error.h"
#include "kelv-config/reader.h"
#include "kelv-config/validation.h"

namespace kelv::config {

enum class EnvType : std::uint8_t { Bool, S8, S16, S32, S64, U8, U16, U32, U64, F32, F64, Char, String };
enum class ValueType : std::uint8_t { S8, S16, S32, S64, U8, U16, U32, U64, F32, F64, Char, String, Bool };
// Its names: kEnvKindNames (env_kinds.h).
// The value type of a component secret.
using SecretValueType = ValueType;

// "Bool", "S8", ..., "String" (case-sensitive; no other spelling is accepted).
std::string_view type_name(EnvType type) noexcept;
std::string_view type_name(ValueType type) noexcept;
std::optional<EnvType> env_type_from_name(std::string_view name) noexcept;
std::optional<ValueType> value_type_from_name(std::string_view name) noexcept;
ValueType to_value_type(EnvType type) noexcept;
EnvType to_env_type(ValueType type) noexcept;

// A typed value; the alternative index equals the `EnvType` index.
using EnvScalar = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                               std::uint32_t, std::uint64_t, float, double, char32_t, std::string>;

// The type of a scalar (its alternative).
EnvType scalar_type(const EnvScalar& value) noexcept;
// The value in its plain text form: integers in decimal, floats in the shortest form that reads
// back (never with an exponent; 1.0 is "1"), booleans true/false, a character as itself.
std::string scalar_text(const EnvScalar& value);

// The typed default of one environment input: a type and, optionally, a value of that type.
class EnvValue {
 public:
  explicit EnvValue(EnvType type = EnvType::String) : type_(type) {}
  // A value with this default; its type is the scalar's.
  static EnvValue with_default(EnvScalar value);

  EnvType type() const noexcept { return type_; }
  const std::optional<EnvScalar>& default_value() const noexcept { return default_; }
  bool has_default() const noexcept { return default_.has_value(); }

  // Parses `text` by the type and makes it the default; on failure nothing changes and the
  // ParseIntError/ParseFloatError/ParseCharError/ParseBoolError is returned. Not-a-number and
  // infinities are refused for F32 and F64 (they cannot be written to the JSON forms).
  Result<void> set_from_text(std::string_view text);
  // Removes the default; the type stays.
  void clear() noexcept { default_.reset(); }

  // The default in text form; "None" without one ("<None>" for a String).
  std::string display() const;

  bool operator==(const EnvValue&) const = default;

 private:
  EnvType type_;
  std::optional<EnvScalar> default_;
};

// One environment input of a component.
struct Env {
  EnvValue value;
  bool optional = false;
  bool operator==(const Env&) const = default;
};
using EnvEntry = Env;
using EnvInput = Env;

// A secret input of a component: only its value type.
struct Secret {
  ValueType type = ValueType::String;
  bool operator==(const Secret&) const = default;
};

// A file input of a component: where the component expects it.
struct File {
  std::string output_path;
  bool operator==(const File&) const = default;
};

using EnvValues = std::map<std::string, Env>;
using Secrets = std::map<std::string, Secret>;
using Files = std::map<std::string, File>;

// The single-table records (registry forms {"env": …}, {"secrets": …}, {"files": …}).
struct EnvTable {
  EnvValues env;
  bool operator==(const EnvTable&) const = default;
};
struct SecretTable {
  Secrets secrets;
  bool operator==(const SecretTable&) const = default;
};
struct FilesTable {
  Files files;
  bool operator==(const FilesTable&) const = default;
};

// The `input` section of component.toml: the three tables side by side, each optional.
struct Input {
  EnvValues env;
  Secrets secrets;
  Files files;

  // At most 100 env entries ("{prefix}.env"); each String default at most 1024 bytes
  // ("{prefix}.env.{name}").
  void validate(std::string_view prefix, Messages& messages) const;
  bool operator==(const Input&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Application-definition values (application.toml)

namespace app {

struct Secret {
  std::string secret_store_id;
  std::string id;
  bool operator==(const Secret&) const = default;
};

struct File {
  std::string input_path;
  bool operator==(const File&) const = default;
};

}  // namespace app

// One value for every region, or one per region (map from region name).
template <class T>
struct OrOverride {
  std::variant<T, std::map<std::string, T>> value;

  bool is_override() const noexcept { return value.index() == 1; }
  const T* single() const noexcept { return std::get_if<0>(&value); }
  const std::map<std::string, T>* per_region() const noexcept { return std::get_if<1>(&value); }
  bool operator==(const OrOverride&) const = default;
};

using EnvOrOverride = OrOverride<std::string>;
using SecretOrOverride = OrOverride<app::Secret>;
using FileOrOverride = OrOverride<app::File>;

using AppEnvValues = std::map<std::string, EnvOrOverride>;
using AppSecrets = std::map<std::string, SecretOrOverride>;
using AppFiles = std::map<std::string, FileOrOverride>;

// At most 100 entries ("{prefix}"); single texts at most 1024 bytes ("{prefix}.{name}"); a
// per-region table at most 100 entries ("{prefix}.{name}") with texts of at most 1024 bytes
// ("{prefix}.{name}.{region}").
void validate_app_env(const AppEnvValues& env, std::string_view prefix, Messages& messages);

// ---------------------------------------------------------------------------------------------
// Readers of the record forms (TOML and JSON alike)

reader::ReadResult<Env> read_env(const reader::Value& value);
reader::ReadResult<EnvValues> read_env_values(const reader::Value& value);
reader::ReadResult<Secret> read_secret(const reader::Value& value);
reader::ReadResult<Secrets> read_secrets(const reader::Value& value);
reader::ReadResult<File> read_file(const reader::Value& value);
reader::ReadResult<Files> read_files(const reader::Value& value);
reader::ReadResult<Input> read_input(const reader::Value& value);

reader::ReadResult<EnvOrOverride> read_env_or_override(const reader::Value& value);
reader::ReadResult<SecretOrOverride> read_secret_or_override(const reader::Value& value);
reader::ReadResult<FileOrOverride> read_file_or_override(const reader::Value& value);
reader::ReadResult<AppEnvValues> read_app_env(const reader::Value& value);
reader::ReadResult<AppSecrets> read_app_secrets(const reader::Value& value);
reader::ReadResult<AppFiles> read_app_files(const reader::Value& value);

// ---------------------------------------------------------------------------------------------
// Section payloads

// The five header bytes of every kelv section payload: version 1.0 (two u16 LE) and format 1.
inline constexpr std::uint8_t kPayloadHeader[5] = {0x01, 0x00, 0x00, 0x00, 0x01};

// Checks the header of a payload and parses the JSON document behind it. Fails with
// UnknownDataFormatInBytes (shorter than 5 bytes, or format not 1), UnknownVersionFormatInBytes
// with `data_type` (version not 1.0; checked before the format) or JsonError.
Result<reader::Value> read_payload_document(std::span<const std::uint8_t> payload, std::string_view data_type);
// Turns a record reader's error on a payload's JSON into JsonError.
KelvConfigError payload_json_error(reader::ReadError error, std::span<const std::uint8_t> payload);

// kelv-env-metadata; on a version mismatch first prints "Value read [a, b], value in constant
// [1, 0]" to standard output.
Result<EnvValues> read_env_section(std::span<const std::uint8_t> payload);
Result<Secrets> read_secrets_section(std::span<const std::uint8_t> payload);
Result<Files> read_files_section(std::span<const std::uint8_t> payload);

// Compact JSON of the maps in name order: {"NAME":{"type":"U16","default":8080,"optional":false}},
// {"NAME":{"type":"String"}}, {"NAME":{"output_path":"/x"}}. A non-finite float default is
// written as null. No header; sections.h adds it.
Result<Bytes> env_values_to_json(const EnvValues& values);
Result<Bytes> secrets_to_json(const Secrets& secrets);
Result<Bytes> files_to_json(const Files& files);

// MissingEnviromentValue with the names of every entry that has no default and is not optional,
// in name order joined by ", ".
Result<void> check_missing_values(const EnvValues& values);

}  // namespace kelv::config
