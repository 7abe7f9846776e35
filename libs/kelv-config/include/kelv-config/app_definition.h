// application.toml: turns a built component into a deployable application (name, target,
// triggers, values for the component's inputs, scaling and capabilities).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-config/error.h"
#include "kelv-config/input.h"
#include "kelv-config/reader.h"
#include "kelv-config/scaling.h"
#include "kelv-config/trigger.h"
#include "kelv-config/workspace.h"

namespace kelv::config {

struct AppDefinition {
  std::string name;
  std::string component_target;   // "organization/component:version", kept as written
  std::vector<Trigger> triggers;  // key "trigger" ([[trigger]] tables); may be empty here
  std::optional<AppEnvValues> env;
  std::optional<AppSecrets> secrets;
  std::optional<AppFiles> files;
  std::optional<Scaling> scaling;
  std::optional<Capabilities> capabilities;

  // name, component_target, every trigger (prefix "triggers"), env, scaling, capabilities.
  void validate(Messages& messages) const;
  bool operator==(const AppDefinition&) const = default;
};

// The record only, without the validation step.
reader::ReadResult<AppDefinition> read_app_definition_record(const reader::Value& value);
// application.toml text: parse, fill, validate (messages joined by "\n ", no position).
reader::ReadResult<AppDefinition> parse_app_definition(std::string_view text);

// Finds "application.toml" in `folder` (find_in_folder: by existence), reads and checks it.
// Errors: DirError (the existence query failed other than with "not found"),
// FailedToLocateApplicationToml(label), IoError (unreadable or not UTF-8, a folder included),
// KelvApplicationTomlError (syntax, record or validation).
Result<AppDefinition> read_app_definition(std::string_view label, std::string_view folder);
inline Result<AppDefinition> read_app_definition(const WorkspaceComponent& component) {
  return read_app_definition(component.label, component.folder);
}

}  // namespace kelv::config
