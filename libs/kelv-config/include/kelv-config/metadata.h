// Everything a built component carries about itself: its kelv custom sections and its standard
// metadata (name, producers, authors, description, licenses, source, homepage, revision,
// version), read from the binary alone; a listing of it; and the writer that puts standard
// metadata into a binary.
//
// Only sections of the outermost module or component are interpreted; sections of nested core
// modules and components are walked but never read. When a name occurs more than once, the last
// section wins.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelv-config/error.h"
#include "kelv-config/input.h"
#include "kelv-config/scaling.h"
#include "kelv-config/sections.h"
#include "kelv-config/trigger.h"

namespace kelv::config {

// The component metadata reader's error: its variants are the block of the library's code
// enumeration from `UnableToAddEnvironment` to `ConfigError` (error.h).
class [[nodiscard]] KelvConfigCacheError : public support::Error<KelvConfigErrorCode> {
 public:
  using Base = support::Error<KelvConfigErrorCode>;
  using Code = KelvConfigErrorCode;

  static KelvConfigCacheError unable_to_add_environment();
  static KelvConfigCacheError unable_to_add_triggers();
  static KelvConfigCacheError utf8(std::string text);
  static KelvConfigCacheError io(std::error_code ec);
  static KelvConfigCacheError json(std::string text);
  static KelvConfigCacheError binary_reader(std::string text);
  static KelvConfigCacheError general(std::string text);
  static KelvConfigCacheError config(const KelvConfigError& error);

  // The wrapped configuration error of ConfigError.
  const std::optional<KelvConfigError>& config_error() const noexcept { return config_; }

 private:
  using Base::Base;
  std::optional<KelvConfigError> config_;
};

template <class T>
using CacheResult = std::expected<T, KelvConfigCacheError>;

// One field of the producers section ("language", "processed-by", "sdk", ...): its entries,
// each a name and a version text (possibly empty), in section order.
struct ProducerField {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
  bool operator==(const ProducerField&) const = default;
};

// The producers in the form the deploy pipeline carries them: a map from field name to a map
// from entry name to version, both keeping insertion order (adding an existing pair replaces
// its version).
struct ProducerMap {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> fields;
  void add(std::string_view field, std::string_view name, std::string_view version);
  bool empty() const noexcept { return fields.empty(); }
  bool operator==(const ProducerMap&) const = default;
};

// The standard metadata as the deploy pipeline carries it.
struct WriterMetadata {
  std::optional<std::string> name;
  std::optional<ProducerMap> producers;
  std::optional<std::string> authors;
  std::optional<std::string> description;
  std::optional<std::string> licenses;
  std::optional<std::string> source;
  std::optional<std::string> homepage;
  std::optional<std::string> revision;
  std::optional<std::string> version;
  bool is_component = false;
  bool operator==(const WriterMetadata&) const = default;
};

// The standard metadata of the outermost module or component.
struct PackageMetadata {
  bool is_component = false;              // the binary starts with 00 61 73 6d 0d 00 01 00
  std::optional<std::string> inner_name;  // module name / component name of the name section
  std::optional<std::vector<ProducerField>> producers;
  std::optional<std::string> authors;
  std::optional<std::string> description;
  std::optional<std::string> licenses;
  std::optional<std::string> source;
  std::optional<std::string> homepage;
  std::optional<std::string> revision;
  std::optional<std::string> version;

  WriterMetadata to_writer_metadata() const;
  bool operator==(const PackageMetadata&) const = default;
};
using WasmMetadata = PackageMetadata;

struct ComponentMetadata {
  std::optional<Scaling> scaling;
  std::vector<Trigger> triggers;
  std::vector<std::string> exports;  // filled by callers that load the binary
  std::optional<Capabilities> capabilities;
  std::optional<PackageMetadata> package;
  EnvValues env;
  Secrets secrets;
  Files files;
  bool operator==(const ComponentMetadata&) const = default;
};
using ComponentSections = ComponentMetadata;

// One walk over the binary; strict about malformed standard sections (BinaryReaderError,
// Utf8Error, GeneralError for a bad name/producers section, licence or URL, ConfigError for a
// bad kelv section). The result always has package metadata.
CacheResult<ComponentMetadata> read_component_metadata(std::span<const std::uint8_t> binary);

// A section-by-section copy of the binary (byte-identical for shortest-form LEB128 sizes;
// nested modules and components rebuilt the same way) and the kelv sections it carries. The
// standard metadata comes from the metadata reader; when that fails, one line "Debug err: {}" is
// written to standard output and the package metadata stays absent.
CacheResult<std::pair<Bytes, ComponentMetadata>> read_kelv_sections(std::span<const std::uint8_t> binary);

// The standard metadata of the outermost module or component (what both readers use).
CacheResult<PackageMetadata> read_package_metadata_of(std::span<const std::uint8_t> binary);

// A copy of the binary carrying `metadata`: the name in the name section (core module) or the
// component-name section (component), other name subsections kept; the custom sections
// "version", "authors", "description", "homepage", "licenses", "revision" and "source" replaced
// (old ones of those names removed, new ones appended; absent values leave no section). Every
// other section keeps its content and order; producers are not changed.
CacheResult<Bytes> apply_package_metadata(std::span<const std::uint8_t> binary, const StandardMetadata& metadata);

// The listing (see print_component_metadata) as text.
std::string format_component_metadata(const ComponentMetadata& metadata);
// Writes the listing to standard output.
void print_component_metadata(const ComponentMetadata& metadata);
// Listing helpers: the lines of one entry under `prefix`.
std::string format_env_input(const Env& env, std::string_view prefix);
std::string format_secret_input(const Secret& secret, std::string_view prefix);
void print_env_input(const Env& env, std::string_view prefix);
void print_secret_input(const Secret& secret, std::string_view prefix);

}  // namespace kelv::config
