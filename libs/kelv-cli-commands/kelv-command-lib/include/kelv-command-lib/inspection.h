// The checks of a built component: writing the component definition's inputs and metadata into
// the module, taking a component_target apart, listing exports, parsing cron schedules and
// matching triggers to exports. None of them prints anything; failures are CommandLibError values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelv-command-lib/error.h"
#include "kelv-config/app_definition.h"
#include "kelv-config/component.h"

namespace kelv::command {

// Re-encodes the module, appends the non-empty input sections (kelv-env-metadata, kelv-secrets,
// kelv-files; their names listed at DEBUG) and writes the standard metadata (name, version, the
// `metadata` texts). The module is returned unchanged in substance when there is nothing to add.
CommandLibResult<config::Bytes> embed_component_inputs(config::Bytes module, const config::RawComponent& component);

// owner/name:version of a `component_target`.
struct ComponentPath {
  std::string owner;
  std::string name;
  std::string version;
};
// Without "/" the owner is `default_owner`. Refused (InvalidComponentTarget, naming the whole
// text): no ":", more than one ":", or an empty owner, name or version.
CommandLibResult<ComponentPath> split_component_path(std::string_view target, std::string_view default_owner);

// The export names of a component or core module.
CommandLibResult<std::vector<std::string>> list_component_exports(const config::Bytes& module);

// Every cron trigger's schedule parses (the system's cron parser); the first that does not is
// named (InvalideCronJobSchedule).
CommandLibResult<void> validate_cron_schedules(const config::AppDefinition& app);

// An http trigger needs an export starting "wasi:http/incoming-handler"; cron and long-running
// triggers one starting "wasi:cli/run" or exactly "_start"; checked in that order.
CommandLibResult<void> check_trigger_exports(const config::AppDefinition& app, const std::vector<std::string>& exports);

}  // namespace kelv::command
