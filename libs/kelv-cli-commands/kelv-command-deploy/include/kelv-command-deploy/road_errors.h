// The deploy errors that the deploy road and the component build raise.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-command-deploy/deploy_error.h"
#include "kelv-command-deploy/deploy_services.h"
#include "support/glob.h"

namespace kelv::deploy {

// Its factories build a RoadErrors (to reach the protected constructor) and hand it out as the
// DeployError it is; RoadErrors adds nothing.
struct RoadErrors : DeployError {
  using DeployError::DeployError;

  // NoIdFound: "Unable to find the component id"
  static DeployError no_id_found();
  // UnableToFindOutputFileInPath: "Unable to find wasm file in the path, parent path or
  // grandfather path: {start}"
  static DeployError unable_to_find_output_file(const std::filesystem::path& start);
  // GlobPatternError: the module search could not form a pattern (the glob error's text).
  static DeployError glob_pattern(const support::glob::GlobError& error);
  // UnableToCreateDeployContext: "Unable to create deploy context, deploy requires application.toml"
  static DeployError unable_to_create_deploy_context();
  // FailedToDeployApplication: "Failed to deploy application "{name}", for project "{project}"
  // and organization  "{organization}" with error '{error}'"; the error is its cause.
  static DeployError failed_to_deploy_application(std::string_view name, std::string_view project_id,
                                                  std::string_view organization_id, const ServiceError& error);
  // CantDeployWithoutDefinedProject.
  static DeployError cant_deploy_without_defined_project();
  // KelvCliCommandLibError / KelvCliCommandRegistryError: transparent.
  static DeployError command_lib(const ServiceError& error);
  static DeployError registry(const ServiceError& error);
  // KelvAuthError: "Failed to authorize user for build and deployment: `{error}`"; the error is its
  // cause.
  static DeployError auth(const ServiceError& error);
  // NotAuthorizedToDeployToRegion: the heading, then each line after a line feed and a tab, then ".".
  static DeployError not_authorized_to_region(const std::vector<std::string>& lines);
};

}  // namespace kelv::deploy
