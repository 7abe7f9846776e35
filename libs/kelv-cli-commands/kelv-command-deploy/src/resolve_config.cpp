/*
 * Collects environment-variable settings for a deploy from the component definition, the
 * application definition, env files, the process environment and the command line, and turns them
 * into checked values per region. Each parser flattens its source into ConfigEntry records.
 * resolve_config stacks those lists in a fixed order, lets ConfigBuilder merge them for the
 * requested regions, and writes the merged text into copies of the declared variables. A malformed
 * env line is only logged and skipped, whereas an unreadable file, a text the declaration refuses
 * or a missing value ends the run with an error.
 */
#include "kelv-command-deploy/resolve_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "kelv-command-deploy/report.h"
#include "kelv-config/text_file.h"
#include "kelv-env/env.h"
#include "support/debug_text.h"
#include "support/utf8.h"
#include "telemetry/log.h"

extern char** environ;

namespace kelv::deploy {

using config_builder::ConfigValueSource;

namespace {

// An empty region means the setting names no region. An empty value means the key is known but has
// no text, which differs from an empty text.
ConfigEntry entry(ConfigValueSource source, std::string key, std::optional<std::string> region,
                  std::optional<std::string> value) {
  return ConfigEntry{.key = std::move(key), .value = std::move(value), .region = std::move(region),
                     .source = std::move(source)};
}

// The multi-line structure form of a failed `.env` line, as the warning shows it:
//   Error {
//       file: "/p/.env",
//       line: 0,
//       source: LineParse(
//           "FOO BAR",
//           4,
//       ),
//   }
std::string failure_record(const std::string& file, std::size_t line, const env::EnvFileError& error) {
  std::string source;
  // Every code other than LineParse takes the Io form. The inner lines carry eight and four blanks
  // because this text is placed one level deep in the outer record.
  if (error.code() == env::EnvFileErrorCode::LineParse) {
    source = fmt::format("LineParse(\n        {},\n        {},\n    )", support::debug_quoted(error.text()),
                         error.position());
  } else {
    source = fmt::format("Io(\n        {},\n    )", support::debug_quoted(error.display()));
  }
  return fmt::format("Error {{\n    file: {},\n    line: {},\n    source: {},\n}}", support::debug_quoted(file), line,
                     source);
}

}  // namespace

std::vector<ConfigEntry> ComponentDefinitionParser::parse(const std::optional<config::EnvValues>& declared) {
  std::vector<ConfigEntry> out;
  if (!declared) return out;
  for (const auto& [name, env] : *declared) {
    std::optional<std::string> value;
    // A variable without a default still yields an entry, with no value, so its name reaches the
    // merge.
    if (env.value.default_value()) value = config::scalar_text(*env.value.default_value());
    out.push_back(entry(ConfigValueSource::component_definition(), name, std::nullopt, std::move(value)));
  }
  return out;
}

std::vector<ConfigEntry> AppDefinitionParser::parse(const std::optional<config::AppEnvValues>& env) {
  std::vector<ConfigEntry> out;
  if (!env) return out;
  for (const auto& [key, value] : *env) {
    // A single text becomes one entry without a region, a table one entry per region. A value that
    // is neither, or an empty table, adds nothing.
    if (const std::string* text = value.single()) {
      out.push_back(entry(ConfigValueSource::app_definition(), key, std::nullopt, *text));
    } else if (const auto* table = value.per_region()) {
      // The outer key is the variable; its table maps region names to the variable's text there,
      // as the file's own checks (`validate_app_env`) read it.
      for (const auto& [region, text] : *table) {
        out.push_back(entry(ConfigValueSource::app_definition(), key, region, text));
      }
    }
  }
  return out;
}

std::expected<std::vector<ConfigEntry>, config_builder::ConfigBuilderError> EnvFileParser::parse(
    const std::filesystem::path& folder) {
  auto files = env::find_env_files(folder);
  if (!files) return std::unexpected(config_builder::read_directory_error(files.error().io_error()));

  // One substitution map for all files: a later file may use $NAME of an earlier one.
  env::SubstitutionMap substitutions;
  std::vector<ConfigEntry> out;
  for (const std::filesystem::path& path : *files) {
    // The region comes from the file's path alone and applies to every entry read from that file.
    const std::optional<std::string> region = env::region_of_env_file(path);
    auto text = config::read_text_file(path);
    // One unreadable file discards the entries gathered so far. Warnings about earlier files have
    // been logged by then.
    if (!text) return std::unexpected(config_builder::read_file_error(path, text.error().display()));

    const std::string path_text = path.string();
    // A path that is not valid UTF-8 gets an empty label inside the record, while the end of the
    // message carries path_text unchanged.
    const std::string file_label = support::utf8::valid(path_text) ? path_text : std::string();
    std::vector<std::pair<std::size_t, env::EnvFileError>> failures;
    const auto lines = env::split_lines(*text);
    for (std::size_t index = 0; index < lines.size(); ++index) {
      // Lines are parsed one by one in file order because each call shares the substitution map
      // with the calls before it.
      auto parsed = env::parse_dotenv(lines[index], substitutions);
      if (!parsed) {
        failures.emplace_back(index, parsed.error());
        continue;
      }
      // A line can parse without error and still hold no variable; it adds nothing.
      if (!*parsed) continue;
      out.push_back(entry(ConfigValueSource::env_file(path), std::move((*parsed)->key), region,
                          std::move((*parsed)->value)));
    }
    for (const auto& [index, failure] : failures) {
      KELV_LOG_WARN("EnvFileParser",
                    fmt::format("{} in file {}", failure_record(file_label, index, failure), path_text));
    }
  }
  return out;
}

std::vector<ConfigEntry> EnvVariableParser::parse() {
  std::vector<NameValue> variables;
  // The array ends with a null pointer, and environ itself can be null once the environment has
  // been cleared.
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    std::string_view text(*item);
    // Only the first "=" separates: "KELV_ENV_A=b=c" gives the value "b=c".
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(text.substr(0, eq));
    std::string value(text.substr(eq + 1));
    // Only names beginning with "KELV_ENV" are used; a name or value that is not UTF-8 text
    // cannot be carried into the JSON of a deploy and is left out.
    if (!name.starts_with("KELV_ENV")) continue;
    if (!support::utf8::valid(name) || !support::utf8::valid(value)) continue;
    variables.emplace_back(std::move(name), std::move(value));
  }
  return parse(variables);
}

namespace {

std::string remove_all(std::string text, std::string_view what) {
  // Removes each occurrence found, not just a leading one: taking "KELV_ENV_" out of
  // "KELV_ENV_A_KELV_ENV_B" leaves "A_B". The search text must not be empty, since erasing nothing
  // would never advance the loop.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

}  // namespace

std::vector<ConfigEntry> EnvVariableParser::parse(std::span<const NameValue> variables) {
  constexpr std::string_view kAllRegions = "KELV_ENV_";
  constexpr std::string_view kOneRegion = "KELV_ENV.";
  std::vector<ConfigEntry> out;
  for (const auto& [name, value] : variables) {
    // Both prefixes are nine characters long, so a shorter name, such as "KELV_ENV" itself, can
    // match neither.
    if (name.size() < kAllRegions.size()) continue;
    if (name.starts_with(kAllRegions)) {
      out.push_back(entry(ConfigValueSource::env_var(name), remove_all(name, kAllRegions), std::nullopt, value));
    } else if (name.starts_with(kOneRegion)) {
      const std::string rest = remove_all(name, kOneRegion);
      // The first underscore ends the region: "KELV_ENV.eu_DB_URL" gives region "eu" and key
      // "DB_URL". A region containing an underscore therefore cannot be written this way.
      const std::size_t underscore = rest.find('_');
      std::string region = underscore == std::string::npos ? rest : rest.substr(0, underscore);
      std::string key = underscore == std::string::npos ? std::string() : rest.substr(underscore + 1);
      out.push_back(entry(ConfigValueSource::env_var(name), std::move(key), std::move(region), value));
    }
  }
  return out;
}

std::vector<ConfigEntry> CliArgumentParser::parse(std::span<const NameValue> pairs) {
  std::vector<ConfigEntry> out;
  for (const auto& [name, value] : pairs) {
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) {
      out.push_back(entry(ConfigValueSource::cli_argument(), name, std::nullopt, value));
      continue;
    }
    // NAME.REGION; parts after a second "." are ignored.
    const std::size_t next = name.find('.', dot + 1);
    // For "A.eu.x" the dots are at 1 and 4, so the region is the two characters from position 2,
    // "eu".
    std::string region = name.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
    out.push_back(entry(ConfigValueSource::cli_argument(), name.substr(0, dot), std::move(region), value));
  }
  return out;
}

// Splits at the first "=", so "A=b=c" gives "A" and "b=c", and "A=" gives an empty value. Without
// any "=" the result is empty, which lets the caller tell "A" from "A=".
std::optional<NameValue> split_env_option(std::string_view option) {
  const std::size_t eq = option.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return NameValue{std::string(option.substr(0, eq)), std::string(option.substr(eq + 1))};
}

DeployResult<ResolvedConfig> resolve_config(const std::vector<std::string>& regions,
                                            const std::filesystem::path& component_folder,
                                            const std::optional<config::EnvValues>& declared,
                                            const std::optional<config::AppEnvValues>& app_env,
                                            std::span<const NameValue> cli_pairs, bool verbose) {
  // The builder receives the lists in the order they are pushed, from the component definition to
  // the command line, so moving a push changes its input.
  std::vector<std::vector<ConfigEntry>> sources;
  sources.push_back(ComponentDefinitionParser::parse(declared));
  sources.push_back(AppDefinitionParser::parse(app_env));
  auto files = EnvFileParser::parse(component_folder);
  if (!files) return std::unexpected(DeployError::config_builder(files.error()));
  sources.push_back(std::move(*files));
  sources.push_back(EnvVariableParser::parse());
  sources.push_back(CliArgumentParser::parse(cli_pairs));

  const MergedConfig merged = config_builder::ConfigBuilder::build(sources, regions, verbose);
  // Printed before the declarations are looked at, so a verbose run shows the merged settings even
  // if a later check fails.
  if (verbose) print_merged_config(merged);

  ResolvedConfig resolved;
  if (!declared || merged.empty()) return resolved;

  // Regions and variables in byte order, so that the first failure is the same on every run.
  for (const auto& [region, values] : merged) {
    RegionEnvValues region_values;
    // Walking the declarations rather than the merged names leaves undeclared settings out of the
    // result.
    for (const auto& [name, declaration] : *declared) {
      auto found = values.find(name);
      if (found == values.end()) continue;
      // Works on a copy, because the same declaration serves every region and one region's value
      // must not carry over to the next.
      config::Env env = declaration;
      if (!found->second.value) {
        env.value.clear();
      } else if (auto set = env.value.set_from_text(*found->second.value); !set) {
        return std::unexpected(DeployError::config(set.error()));
      }
      region_values.emplace(name, std::move(env));
    }
    // Runs once all of the region's values are set. The first failing region ends the function,
    // and no partial result is returned.
    if (auto missing = config::check_missing_values(region_values); !missing) {
      return std::unexpected(DeployError::config(missing.error()));
    }
    resolved.emplace(region, std::move(region_values));
  }
  return resolved;
}

}  // namespace kelv::deploy
