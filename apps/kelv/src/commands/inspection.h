// The checks of a built component that the deploy road makes (their errors are CommandLibError
// variants, carried as ServiceError): writing the component definition's inputs and metadata
// into the module, taking a component_target apart, listing exports, parsing cron schedules and
// matching triggers to exports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelv-command-deploy/deploy_services.h"
#include "kelv-config/app_definition.h"
#include "kelv-config/component.h"

namespace kelv::cli::inspection {

// Re-encodes the module, appends the non-empty input sections (kelv-env-metadata, kelv-secrets,
// kelv-files; their names listed at DEBUG) and writes the standard metadata (name, version, the
// `metadata` texts). The module is returned unchanged in substance when there is nothing to add.
deploy::ServiceResult<config::Bytes> embed_component_inputs(config::Bytes module,
                                                            const config::RawComponent& component);
// owner/name:version; without "/" the owner is `default_owner`. Refused (InvalidComponentTarget,
// naming the whole text): no ":", more than one ":", or an empty owner, name or version.
deploy::ServiceResult<deploy::ComponentPath> split_component_path(std::string_view target,
                                                                  std::string_view default_owner);
// The export names of a component or core module.
deploy::ServiceResult<std::vector<std::string>> list_component_exports(const config::Bytes& module);
// Every cron trigger's schedule parses (the system's cron parser); the first that does not is
// named (InvalideCronJobSchedule).
deploy::ServiceResult<void> validate_cron_schedules(const config::AppDefinition& app);
// An http trigger needs an export starting "wasi:http/incoming-handler"; cron and long-running
// triggers one starting "wasi:cli/run" or exactly "_start"; checked in that order.
deploy::ServiceResult<void> check_trigger_exports(const config::AppDefinition& app,
                                                  const std::vector<std::string>& exports);

}  // namespace kelv::cli::inspection
