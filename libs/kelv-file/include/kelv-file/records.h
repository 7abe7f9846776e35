// The records of one deployable application: the package (`KelvApplication`), its parts, and
// the two JSON records the deploy pipeline sends to a runtime.
//
// These are plain values. The package keeps its own trigger, CORS, scaling and capability
// records, apart from the project-file records of kelv-config; the conversions live in
// conversions.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelv-config/env_kinds.h"
#include "kelv-file/error.h"
#include "kelv-file/target_triple.h"

namespace kelv::config {
struct Env;
struct CorsTrigger;
}  // namespace kelv::config

namespace kelv::file {

enum class FileVersion : std::uint8_t { V1 = 0 };

// The kinds of a typed environment value; the number is the kind's index in the package file.
enum class EnvKind : std::uint8_t { S8, S16, S32, S64, U8, U16, U32, U64, F32, F64, Char, String, Bool };
// The kinds' names in the wire format, by kind: the configuration library's one table (EnvKind
// and config::ValueType list the kinds in the same order).
using config::kEnvKindNames;
// "S8" ... "Bool".
std::string_view kind_name(EnvKind kind) noexcept;

// A typed environment value. The variant's index is the kind's index.
struct ApplicationEnvValue {
  using Value = std::variant<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                             std::uint32_t, std::uint64_t, float, double, char32_t, std::string, bool>;
  Value value;

  static ApplicationEnvValue s8(std::int8_t v) { return {Value(std::in_place_index<0>, v)}; }
  static ApplicationEnvValue s16(std::int16_t v) { return {Value(std::in_place_index<1>, v)}; }
  static ApplicationEnvValue s32(std::int32_t v) { return {Value(std::in_place_index<2>, v)}; }
  static ApplicationEnvValue s64(std::int64_t v) { return {Value(std::in_place_index<3>, v)}; }
  static ApplicationEnvValue u8(std::uint8_t v) { return {Value(std::in_place_index<4>, v)}; }
  static ApplicationEnvValue u16(std::uint16_t v) { return {Value(std::in_place_index<5>, v)}; }
  static ApplicationEnvValue u32(std::uint32_t v) { return {Value(std::in_place_index<6>, v)}; }
  static ApplicationEnvValue u64(std::uint64_t v) { return {Value(std::in_place_index<7>, v)}; }
  static ApplicationEnvValue f32(float v) { return {Value(std::in_place_index<8>, v)}; }
  static ApplicationEnvValue f64(double v) { return {Value(std::in_place_index<9>, v)}; }
  // `c` must be a Unicode scalar value.
  static ApplicationEnvValue character(char32_t c) { return {Value(std::in_place_index<10>, c)}; }
  static ApplicationEnvValue string(std::string v) { return {Value(std::in_place_index<11>, std::move(v))}; }
  static ApplicationEnvValue boolean(bool v) { return {Value(std::in_place_index<12>, v)}; }

  EnvKind kind() const noexcept { return static_cast<EnvKind>(value.index()); }

  // The kind and the value: S8(5), F64(2.0), F32(1e-5), Char('x'), String("a\"b"), Bool(true).
  std::string debug() const;
  // The value alone as people read it: 8080, 2, 0.1, x, some text, true (no exponent, no quotes).
  std::string plain() const;

  bool operator==(const ApplicationEnvValue&) const = default;
};

using EnvMap = std::map<std::string, ApplicationEnvValue>;

// The application's typed environment values, by name in byte order.
struct ApplicationEnvTable {
  EnvMap env;

  // The package's environment map from the project's environment inputs: each input that has a
  // value becomes the same-named kind with that value; inputs without a value are left out.
  static EnvMap from_env_table(std::map<std::string, kelv::config::Env> table);

  bool operator==(const ApplicationEnvTable&) const = default;
};

struct V1CorsTrigger {
  std::vector<std::string> allow_origin;
  std::vector<std::string> allow_headers;

  // A copy of a project-file CORS record (both lists unchanged and in order).
  static V1CorsTrigger from_cors_trigger(const kelv::config::CorsTrigger& cors);

  bool operator==(const V1CorsTrigger&) const = default;
};

struct GraphQl {
  std::string path;
  std::string schema;
  bool operator==(const GraphQl&) const = default;
};

struct Http {
  std::string path;
  std::string method;
  std::optional<V1CorsTrigger> cors;
  bool operator==(const Http&) const = default;
};

struct LongRunning {
  std::optional<std::string> domain;
  bool operator==(const LongRunning&) const = default;
};

// Carried by the trigger kind `Cronjob`.
struct CronJob {
  std::string schedule;
  std::int64_t timeout = 0;
  bool operator==(const CronJob&) const = default;
};

struct Job {
  std::int64_t timeout = 0;
  bool allow_parallel = false;
  bool operator==(const Job&) const = default;
};

// The trigger of an application; the index is the kind's index in the package file.
using V1Trigger = std::variant<GraphQl, Http, LongRunning, CronJob, Job>;
enum class TriggerKind : std::uint8_t { GraphQl, Http, LongRunning, Cronjob, Job };
inline TriggerKind kind_of(const V1Trigger& t) noexcept {
  return static_cast<TriggerKind>(t.index());
}
// "GraphQl", "Http", "LongRunning", "Cronjob", "Job" (also the JSON tags).
std::string_view kind_name(TriggerKind kind) noexcept;

// One entry of an application's trigger list.
struct Trigger {
  V1Trigger trigger;

  Trigger() = default;
  Trigger(V1Trigger t) : trigger(std::move(t)) {}    // NOLINT: one-to-one with V1Trigger
  Trigger(GraphQl t) : trigger(std::move(t)) {}      // NOLINT
  Trigger(Http t) : trigger(std::move(t)) {}         // NOLINT
  Trigger(LongRunning t) : trigger(std::move(t)) {}  // NOLINT
  Trigger(CronJob t) : trigger(std::move(t)) {}      // NOLINT
  Trigger(Job t) : trigger(std::move(t)) {}          // NOLINT

  TriggerKind kind() const noexcept { return kind_of(trigger); }
  bool operator==(const Trigger&) const = default;
};

struct V1Scaling {
  std::optional<std::int64_t> max_parallel;
  std::optional<std::string> max_memory;
  std::optional<std::int64_t> max_cpu;
  std::optional<std::string> timeout;
  bool operator==(const V1Scaling&) const = default;
};

struct V1Capabilities {
  std::vector<std::string> allowed_outgoing_urls;
  bool operator==(const V1Capabilities&) const = default;
};

// Where one field blob lies: `offset` counts from the first byte after the address table.
struct AddressTableEntry {
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  bool operator==(const AddressTableEntry&) const = default;
};

class PackageSource;

// The application package.
struct KelvApplication {
  FileVersion file_version = FileVersion::V1;
  std::string correlation_id;
  std::string name;
  std::string application_version;
  ApplicationEnvTable application_env_table;
  std::optional<V1Capabilities> capabilities;
  std::vector<Trigger> triggers;
  std::optional<V1Scaling> scaling;
  std::vector<std::string> regions;
  std::optional<TargetTriple> target_triple;
  std::vector<std::uint8_t> compiled_application;
  TargetTriple target_wasi_version = TargetTriple::wasip2();

  bool operator==(const KelvApplication&) const = default;

  // The complete package file image (writer.cpp). The record is not changed.
  std::expected<std::vector<std::uint8_t>, KelvFileError> to_bytes() const;
  // `to_bytes`, then the bytes replace `path` atomically (temporary file and rename); a write
  // failure is `StdIoError`.
  std::expected<void, KelvFileError> write_file(const std::filesystem::path& path) const;

  // Reads a whole package held in memory (reader.cpp).
  static std::expected<KelvApplication, KelvFileError> from_bytes(std::span<const std::uint8_t> bytes);
  // Reads a package file: version byte, then the fields by seeking; the file is not read whole.
  static std::expected<KelvApplication, KelvFileError> from_file(const std::filesystem::path& path);
  // Reads the address table and the eleven fields from a source positioned just after the
  // version byte. Never reads past the source's end; a failure returns nothing partial.
  static std::expected<KelvApplication, KelvFileError> read_fields(PackageSource& source);
};

enum class Wasmtype : std::uint8_t { Core, Component };

// The deployment description sent with a package.
struct KelvApplicationMetadata {
  std::string name;
  std::string hash;
  std::int64_t max_parallel = 0;
  std::string max_memory;
  std::int64_t max_cpu = 0;
  std::string timeout;
  ApplicationEnvTable envs;
  V1Capabilities capabilities;
  std::vector<std::string> regions;
  std::vector<Trigger> triggers;
  std::string version;
  Wasmtype wasmtype = Wasmtype::Component;
  std::optional<TargetTriple> target_triple;
  std::string pipeline_id;
  TargetTriple target_wasi_version = TargetTriple::wasip2();
  bool operator==(const KelvApplicationMetadata&) const = default;
};

// One application as the deploy-and-cache request carries it (the key "appplication_metadata"
// is spelled with three p's on the wire).
struct KelvNonCompiledApplicationData {
  KelvApplicationMetadata appplication_metadata;
  KelvApplication application;
  bool operator==(const KelvNonCompiledApplicationData&) const = default;
};

// The value to store when an installed kelv.json sets a variable the application already has:
// a copy of `kelv_json_value` when both have the same kind, otherwise
// `UnableToMapEnvFromKelvJsonWamEnv` (kelv.json value first).
std::expected<ApplicationEnvValue, KelvFileError> merge_env_value(const ApplicationEnvValue& app_value,
                                                                  const ApplicationEnvValue& kelv_json_value);

}  // namespace kelv::file
