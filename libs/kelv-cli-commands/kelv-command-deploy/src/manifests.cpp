/*
 * Loads the manifests a deploy starts from: a single component, an application, or a workspace
 * with its components. Each loader runs the same stages, locate, read, parse, and stops at the
 * first failure with an error that tells the stage. The component and application loaders report
 * DeployError, the workspace loader KelvConfigError.
 */
#include "kelv-command-deploy/manifests.h"

#include <map>
#include <system_error>

#include "kelv-command-deploy/lookup.h"
#include "kelv-config/dirs.h"
#include "kelv-config/text_file.h"
#include "kelv-config/validation.h"
#include "telemetry/log.h"

namespace kelv::deploy {

namespace fs = std::filesystem;
using config::KelvConfigError;

namespace {

// Whether a status query that follows links sees anything at `path`.
bool something_there(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // A missing path and one that can't be examined both set the error and count as nothing there.
  // The type isn't checked, so a folder passes too.
  return !ec;
}

// The candidate of a component-side lookup when something is there, or the loader's error.
DeployResult<fs::path> locate(const std::optional<fs::path>& folder, std::string_view name,
                              DeployError (*not_found)()) {
  auto found = folder ? find_file_in_folder(*folder, name) : config::find_in_current_dir(name);
  // A failed lookup is a different error from a lookup that found nothing; only the latter gets
  // the caller's not_found text.
  if (!found) return std::unexpected(DeployError::config_dir(found.error()));
  // The second query catches a file removed since the lookup; its own error is not shown.
  if (!*found || !something_there(**found)) return std::unexpected(not_found());
  return std::move(**found);
}

}  // namespace

// Parses and then validates, so a caller gets either a record without complaints or one reader
// error. All validation messages are joined into that error; a record that can't be read returns
// before validation.
config::reader::ReadResult<config::RawComponent> read_raw_component(const config::reader::Value& root) {
  auto component = config::read_raw_component_record(root);
  if (!component) return component;
  config::Messages messages;
  component->validate(messages);
  if (messages.empty()) return component;
  return std::unexpected(config::reader::custom(config::join_messages(messages)));
}

DeployResult<ComponentManifest> find_component_manifest(const std::optional<fs::path>& folder) {
  auto path = locate(folder, "component.toml", &DeployError::failed_to_locate_component);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = config::read_text_file(*path);
  if (!text) return std::unexpected(DeployError::io(text.error()));
  auto component = config::parse_raw_component(*text);
  if (!component) return std::unexpected(DeployError::component_toml(component.error().display()));
  // The folder is taken from the file found, so it is filled in even when the caller gave none.
  return ComponentManifest{path->parent_path(), std::move(*component)};
}

DeployResult<config::AppDefinition> load_application_toml(const std::optional<fs::path>& folder) {
  auto path = locate(folder, "application.toml", &DeployError::failed_to_locate_application_toml);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = config::read_text_file(*path);
  if (!text) return std::unexpected(DeployError::io(text.error()));
  auto definition = config::parse_app_definition(*text);
  if (!definition) {
    telemetry::error("Kelv::Deploy", "Error parsing application.toml");
    return std::unexpected(DeployError::application_toml(definition.error().display()));
  }
  return std::move(*definition);
}

config::Result<Workspace> load_workspace_file(const std::optional<fs::path>& folder) {
  auto found = find_workspace_toml(folder);
  if (!found) return std::unexpected(KelvConfigError::dir(found.error()));
  if (!*found || !something_there(**found)) return std::unexpected(KelvConfigError::failed_to_locate_kelv_toml());
  // Refers into found, which must therefore stay alive and unchanged until the end of the
  // function.
  const fs::path& file = **found;
  auto text = config::read_text_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = config::parse_workspace_file(*text);
  if (!parsed) return std::unexpected(KelvConfigError::toml(parsed.error().display()));

  fs::path root = file.parent_path();
  // Every missing folder is reported at once, in list order; a name listed twice is loaded once.
  std::string missing;
  // Sorted by name, so the components end up in byte order and not in the order of the workspace
  // file.
  std::map<std::string, fs::path> listed;
  for (const std::string& name : parsed->components) {
    fs::path path = root / name;
    if (!something_there(path)) {
      if (!missing.empty()) missing += ", ";
      // With the root /w and the missing folders a and b this gives "/w/a, /w/b". A missing name
      // listed twice appears twice, since only folders that exist reach the map.
      missing += path.string();
      continue;
    }
    listed.insert_or_assign(name, std::move(path));
  }
  // Must come before the loading loop: otherwise a broken component.toml could hide the list of
  // missing folders.
  if (!missing.empty()) return std::unexpected(KelvConfigError::failed_to_locate_component_in_workspace(missing));

  Workspace workspace{root.string(), file.string(), {}, parsed->metadata};
  for (auto& [name, path] : listed) {
    // The folder is given here, so the lookup never falls back to the current directory.
    auto component_file = find_component_toml(path);
    if (!component_file) return std::unexpected(KelvConfigError::dir(component_file.error()));
    if (!*component_file || !something_there(**component_file))
      return std::unexpected(KelvConfigError::failed_to_locate_component_toml(name));
    auto component_text = config::read_text_file(**component_file);
    if (!component_text) return std::unexpected(std::move(component_text.error()));
    auto component = config::parse_raw_component(*component_text);
    if (!component) return std::unexpected(KelvConfigError::component_toml(component.error().display()));
    // Workspace metadata is a fallback taken as a whole: a component with metadata of its own
    // keeps it, and fields are not merged.
    if (!component->metadata) component->metadata = workspace.metadata;
    workspace.components.push_back(config::WorkspaceComponent{std::move(*component), name, path.string()});
  }
  return workspace;
}

}  // namespace kelv::deploy
