// Merging one component's configuration values from several sources into one result per region.
//
// The caller reads each source, turns it into a list of `ConfigValue`s and adds the lists in
// order of rising precedence; `build` then resolves every key per region. A value without a
// region (or with the region "default") applies to every region that does not set the key itself.
//
// Not thread-safe; a builder lives for one resolution.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/error.h"

namespace kelv::config_builder {

// Where a value came from.
class ConfigValueSource {
 public:
  enum class Kind : std::uint8_t { ComponentDefinition, AppDefinition, EnvFile, CliArgument, EnvVar };
  // Alternative spelling used by some callers.
  static constexpr Kind EnvVariable = Kind::EnvVar;

  static ConfigValueSource component_definition() { return ConfigValueSource(Kind::ComponentDefinition, {}, {}); }
  static ConfigValueSource app_definition() { return ConfigValueSource(Kind::AppDefinition, {}, {}); }
  static ConfigValueSource env_file(std::filesystem::path path) {
    return ConfigValueSource(Kind::EnvFile, std::move(path), {});
  }
  static ConfigValueSource cli_argument() { return ConfigValueSource(Kind::CliArgument, {}, {}); }
  static ConfigValueSource env_var(std::string name) { return ConfigValueSource(Kind::EnvVar, {}, std::move(name)); }

  Kind kind() const noexcept { return kind_; }
  // The `.env` file (EnvFile only).
  const std::filesystem::path& path() const noexcept { return path_; }
  // The environment variable's name (EnvVar only).
  const std::string& variable() const noexcept { return variable_; }

  // "Component Definition", "App Definition", the path, "CLI Argument", "ENV <name>".
  std::string display() const;
  // The variant name.
  std::string_view debug() const noexcept;

  bool operator==(const ConfigValueSource&) const = default;

 private:
  ConfigValueSource(Kind kind, std::filesystem::path path, std::string variable)
      : kind_(kind), path_(std::move(path)), variable_(std::move(variable)) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string variable_;
};

// One value offered by a source. No value: the source names the key without giving one.
// No region: the value applies to every region.
struct ConfigValue {
  std::string key;
  std::optional<std::string> value;
  std::optional<std::string> region;
  ConfigValueSource source = ConfigValueSource::component_definition();
};
using ConfigEntry = ConfigValue;

// The value that won for one key in one region.
struct ResolvedValue {
  ConfigValueSource source = ConfigValueSource::component_definition();
  std::optional<std::string> value;
  bool operator==(const ResolvedValue&) const = default;
};

// Region -> key -> resolved value, both in byte order of their names.
using MergedConfig = std::map<std::string, std::map<std::string, ResolvedValue>>;

// The group name that stands for all values without a region.
inline constexpr std::string_view kDefaultGroup = "default";

class ConfigBuilder {
 public:
  ConfigBuilder() = default;
  static ConfigBuilder create() { return ConfigBuilder(); }

  // Appends one source; it overrides every source added before it.
  ConfigBuilder& add_source(std::vector<ConfigValue> values);

  // Resolves the sources. Every region of `regions` that no value names gets the region-less
  // values (only when there are any). With `verbose`, each replaced value is logged at INFO,
  // target "ConfigBuilder". Does not change the builder; cannot fail.
  MergedConfig build(const std::vector<std::string>& regions, bool verbose) const;

  // The same in one call, with the sources in order of rising precedence.
  static MergedConfig build(const std::vector<std::vector<ConfigValue>>& sources,
                            const std::vector<std::string>& regions, bool verbose);

  const std::vector<std::vector<ConfigValue>>& sources() const noexcept { return sources_; }

 private:
  std::vector<std::vector<ConfigValue>> sources_;
};

// The failures of the `.env` source of a resolution (reported by the caller that reads files).
enum class ConfigBuilderErrorCode : std::uint8_t {
  ReadDirectory,
  ReadFile,
  UnableToReadDirectory = ReadDirectory,
  UnableToReadFile = ReadFile,
};
std::string_view debug_name(ConfigBuilderErrorCode code) noexcept;
using ConfigBuilderError = support::Error<ConfigBuilderErrorCode>;

// "Unable to read directory. Source: <error>", with the I/O error as its cause.
ConfigBuilderError read_directory_error(std::error_code error);
// "Unable to read file `<path>`. Source: <error>", with the I/O error as its cause.
ConfigBuilderError read_file_error(const std::filesystem::path& path, std::error_code error);
// The same for a failure that is not an operating-system error (text that is not UTF-8).
ConfigBuilderError read_file_error(const std::filesystem::path& path, std::string_view error_text);

}  // namespace kelv::config_builder
