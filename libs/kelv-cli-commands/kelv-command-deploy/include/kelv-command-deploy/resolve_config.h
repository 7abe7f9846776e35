// Resolving a component's environment values per region from all their sources.
//
// Five sources, in rising precedence: the component definition's declared defaults, the
// application definition's `env` table, the `.env` files of the component folder, the process
// environment (`KELV_ENV_<NAME>` and `KELV_ENV.<REGION>_<NAME>`) and the `--envs` pairs of the
// command line. Each turns its input into a list of `ConfigEntry`; the configuration builder
// merges the lists per region (a value for one region beats a value for all regions, whatever
// their sources); then every declared variable is converted to its declared type and required
// variables are checked. Only declared variables reach the result.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelv-command-deploy/deploy_error.h"
#include "kelv-config-builder/config_builder.h"
#include "kelv-config/input.h"

namespace kelv::deploy {

using config_builder::ConfigEntry;
using config_builder::MergedConfig;

// One region's resolved variables: the declaration with the resolved value (or none) in place of
// the default, ordered by name.
using RegionEnvValues = std::map<std::string, config::Env>;
// Region -> its variables. The order of the regions carries no meaning.
using ResolvedConfig = std::unordered_map<std::string, RegionEnvValues>;

// A name and a value, as a `--envs NAME=value` option or a process environment variable gives it.
using NameValue = std::pair<std::string, std::string>;

// The declared variables: one entry per variable in name order, without region, valued with the
// default in its plain text form (none without a default).
struct ComponentDefinitionParser {
  static std::vector<ConfigEntry> parse(const std::optional<config::EnvValues>& declared);
};

// The application definition's `env` table: a text gives one entry for all regions; a region
// table gives one entry per variable for that region.
struct AppDefinitionParser {
  static std::vector<ConfigEntry> parse(const std::optional<config::AppEnvValues>& env);
};

// The `.env` and `.env.<region>` files of a folder. A line that does not parse is logged as a
// warning (target "EnvFileParser") and skipped. Fails only when the folder cannot be listed or a
// file cannot be read as UTF-8 text.
struct EnvFileParser {
  static std::expected<std::vector<ConfigEntry>, config_builder::ConfigBuilderError> parse(
      const std::filesystem::path& folder);
};

// The process environment: KELV_ENV_<NAME> for all regions, KELV_ENV.<REGION>_<NAME> for one.
// Variables whose name or value is not UTF-8 are skipped.
struct EnvVariableParser {
  // Reads the process environment.
  static std::vector<ConfigEntry> parse();
  // The same over a given list (tests).
  static std::vector<ConfigEntry> parse(std::span<const NameValue> variables);
};

// The `--envs` pairs: NAME for all regions, NAME.REGION for one.
struct CliArgumentParser {
  static std::vector<ConfigEntry> parse(std::span<const NameValue> pairs);
};

// Splits one `--envs` option value at its first "="; none when it holds no "=".
std::optional<NameValue> split_env_option(std::string_view option);

// Resolves the declared variables of one component for every region. `regions` are the deploy
// target's regions; `component_folder` is searched for `.env` files. With `verbose`, replaced
// values are logged by the builder and the merged configuration is printed
// (`print_merged_config`). Failures: ConfigError (the folder or a `.env` file cannot be read),
// KelvConfigError (a value does not parse as its type; a required variable without value).
DeployResult<ResolvedConfig> resolve_config(const std::vector<std::string>& regions,
                                            const std::filesystem::path& component_folder,
                                            const std::optional<config::EnvValues>& declared,
                                            const std::optional<config::AppEnvValues>& app_env,
                                            std::span<const NameValue> cli_pairs, bool verbose);

}  // namespace kelv::deploy
