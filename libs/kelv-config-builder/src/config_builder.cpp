/*
 * Folds lists of configuration values into one map per region and words the errors for reading
 * their files. Both build forms end in the static one, which first files each value under its
 * region, later ones replacing earlier ones, and then uses the region-less group to fill the gaps.
 * Each value keeps its source throughout, so the log and the result can tell where it came from.
 */
#include "kelv-config-builder/config_builder.h"

#include <fmt/format.h>

#include "support/debug_text.h"
#include "telemetry/log.h"

namespace kelv::config_builder {

std::string ConfigValueSource::display() const {
  switch (kind_) {
    case Kind::ComponentDefinition:
      return "Component Definition";
    case Kind::AppDefinition:
      return "App Definition";
    case Kind::EnvFile:
      return path_.string();
    case Kind::CliArgument:
      return "CLI Argument";
    case Kind::EnvVar:
      return fmt::format("ENV {}", variable_);
  }
  return {};
}

// The views point at string literals, so they stay valid after the source object is gone.
std::string_view ConfigValueSource::debug() const noexcept {
  switch (kind_) {
    case Kind::ComponentDefinition:
      return "ComponentDefinition";
    case Kind::AppDefinition:
      return "AppDefinition";
    case Kind::EnvFile:
      return "EnvFile";
    case Kind::CliArgument:
      return "CliArgument";
    case Kind::EnvVar:
      return "EnvVar";
  }
  return {};
}

ConfigBuilder& ConfigBuilder::add_source(std::vector<ConfigValue> values) {
  sources_.push_back(std::move(values));
  return *this;
}

MergedConfig ConfigBuilder::build(const std::vector<std::string>& regions, bool verbose) const {
  return build(sources_, regions, verbose);
}

namespace {

// A value as the log shows it: the password of "user:password@" masked, so that --verbose never
// prints a connection secret.
std::string shown(const std::optional<std::string>& value) {
  // "<None>" keeps a key without a value apart from one set to an empty string.
  return value ? support::mask_credentials(*value) : std::string("<None>");
}

}  // namespace

MergedConfig ConfigBuilder::build(const std::vector<std::vector<ConfigValue>>& sources,
                                  const std::vector<std::string>& regions, bool verbose) {
  MergedConfig groups;
  for (const auto& source : sources) {
    for (const auto& value : source) {
      // A missing region and the name "default" share one group, so they override each other in
      // source order.
      const std::string group = value.region ? *value.region : std::string(kDefaultGroup);
      auto [it, created] = groups.try_emplace(group);
      auto& entries = it->second;
      ResolvedValue resolved{value.source, value.value};
      auto found = entries.find(value.key);
      if (found == entries.end()) {
        entries.emplace(value.key, std::move(resolved));
        continue;
      }
      // Checked before formatting, so the message is not built when nobody would see it.
      if (verbose && telemetry::enabled(telemetry::Level::Info)) {
        const std::string message = fmt::format(
            R"(Overwrote "{}", value: "{}" from source: "{}", with: "{}" from source: "{}")", value.key,
            shown(found->second.value), found->second.source.display(), shown(value.value), value.source.display());
        telemetry::info("ConfigBuilder", message);
      }
      // Comes after the log call, which still reads the old entry. A new entry without a value
      // replaces an old one that had a value.
      found->second = std::move(resolved);
    }
  }

  // Takes the group out of the map, so the loop below does not visit it; the node keeps the
  // defaults alive until the return.
  auto default_node = groups.extract(std::string(kDefaultGroup));
  // With no region-less values, requested regions that have none of their own stay absent.
  if (default_node.empty()) return groups;
  const auto& defaults = default_node.mapped();

  // A value set for a region wins over a region-less one whatever the order of their sources.
  for (auto& [name, entries] : groups)
    for (const auto& [key, resolved] : defaults) entries.try_emplace(key, resolved);
  // try_emplace leaves regions that already exist alone, so a region listed twice does no harm.
  for (const auto& region : regions) groups.try_emplace(region, defaults);
  return groups;
}

std::string_view debug_name(ConfigBuilderErrorCode code) noexcept {
  // The UnableTo names are aliases with the same values; giving them cases too would not compile.
  switch (code) {
    case ConfigBuilderErrorCode::ReadDirectory:
      return "ReadDirectory";
    case ConfigBuilderErrorCode::ReadFile:
      return "ReadFile";
  }
  return "Unknown";
}

ConfigBuilderError read_directory_error(std::error_code error) {
  support::ForeignError io{"IoError", error.message()};
  return ConfigBuilderError(ConfigBuilderErrorCode::ReadDirectory,
                            fmt::format("Unable to read directory. Source: {}", io.text), io);
}

ConfigBuilderError read_file_error(const std::filesystem::path& path, std::error_code error) {
  return read_file_error(path, error.message());
}

ConfigBuilderError read_file_error(const std::filesystem::path& path, std::string_view error_text) {
  support::ForeignError io{"IoError", std::string(error_text)};
  return ConfigBuilderError(ConfigBuilderErrorCode::ReadFile,
                            fmt::format("Unable to read file `{}`. Source: {}", path.string(), io.text), io);
}

}  // namespace kelv::config_builder
