// `kelv deploy`: find the project, sign in (or take the target folder), build every component into
// the registry, then deploy each application through its pipeline, one after another.
//
// Every step runs to its end before the next, and the first failure ends the deploy: all builds
// finish before the first application is deployed, and an application deployed before a later
// one fails stays deployed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelv-command-deploy/deploy_error.h"
#include "kelv-command-deploy/deploy_services.h"
#include "kelv-config/app_definition.h"
#include "kelv-config/component.h"

namespace kelv::deploy {

// One component of the project, in the order the project lookup gives them.
struct ProjectComponent {
  config::RawComponent component;
  std::filesystem::path folder;
  std::optional<config::AppDefinition> app_definition;  // read only when the request deploys
};

// The project of a request: the workspace's components (all, or the one `--component` names)
// when `--workspace` or `--component` is given, else the single component at the request's path.
// Application definitions are read only when the request deploys.
DeployResult<std::vector<ProjectComponent>> load_project(const DeployRequest& request);

// The region check's lines, "{app name}: [{r1}, {r2}]", one per application whose `scaling`
// names regions outside `allowed` (a region "kelv-localhost" never counts). Empty when `allowed`
// is exactly "kelv-localhost".
std::vector<std::string> offending_region_lines(const std::vector<ProjectComponent>& project,
                                                const std::vector<std::string>& allowed);

// The target of a target-folder deploy: no account, the nil organisation and project, the one
// given region.
DeployTarget target_folder_target(const std::string& target_folder, const std::string& target_region);

// Deploys one application whose component is already in the registry. The error is the neighbour's
// (a CommandLibError variant: InvalidComponentTarget, KelvRegistryError, KelvConfigCacheError, the
// export checks, KelvConfigDirError, KelvRunnerError, DeploymentPipelineError).
boost::asio::awaitable<ServiceResult<void>> deploy_application(const config::AppDefinition& app,
                                                               ResolvedConfigValue resolved,
                                                               const DeployRequest& request,
                                                               const DeployTarget& target, DeployServices& services);

// The whole command.
boost::asio::awaitable<DeployResult<void>> deploy(DeployRequest request, DeployServices& services);

}  // namespace kelv::deploy
