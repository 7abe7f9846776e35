/*
 * Builds the errors the deploy command reports. Each factory passes a code, the full message, a
 * shorter detail text and an optional link to the underlying error to the RoadErrors constructor,
 * and the result goes out as a DeployError. Tests compare several of these messages word for word,
 * so a change of wording has to be made there too.
 */
#include "kelv-command-deploy/road_errors.h"

#include <fmt/format.h>

namespace kelv::deploy {

DeployError RoadErrors::no_id_found() {
  return RoadErrors(Code::NoIdFound, "Unable to find the component id", {}, nullptr);
}

// Only the starting folder is named, although the message speaks of its parents as well.
DeployError RoadErrors::unable_to_find_output_file(const std::filesystem::path& start) {
  std::string where = start.string();
  return RoadErrors(Code::UnableToFindOutputFileInPath,
                     fmt::format("Unable to find wasm file in the path, parent path or grandfather path: {}", where),
                     where, nullptr);
}

DeployError RoadErrors::glob_pattern(const support::glob::GlobError& error) {
  return RoadErrors(Code::GlobPatternError, error.display(), error.display(), nullptr);
}

DeployError RoadErrors::unable_to_create_deploy_context() {
  return RoadErrors(Code::UnableToCreateDeployContext,
                     "Unable to create deploy context, deploy requires application.toml", {}, nullptr);
}

DeployError RoadErrors::failed_to_deploy_application(std::string_view name, std::string_view project_id,
                                                     std::string_view organization_id, const ServiceError& error) {
  auto text = fmt::format(
      "Failed to deploy application \"{}\", for project \"{}\" and organization  \"{}\" with error '{}'", name,
      project_id, organization_id, error.text);
  // The message wraps the service's text in a new sentence, so the service error itself becomes
  // the link.
  return RoadErrors(Code::FailedToDeployApplication, std::move(text), error.text, error.as_link());
}

DeployError RoadErrors::cant_deploy_without_defined_project() {
  return RoadErrors(Code::CantDeployWithoutDefinedProject,
                     "We can't deploy the application without a defined project, in either profile or by the "
                     "--project argument.",
                     {}, nullptr);
}

// Here the service's text is passed on unchanged as the message. The link therefore skips to that
// error's own cause; linking the error itself would repeat the same text in the chain.
DeployError RoadErrors::command_lib(const ServiceError& error) {
  return RoadErrors(Code::KelvCliCommandLibError, error.text, error.text, error.cause);
}

DeployError RoadErrors::registry(const ServiceError& error) {
  return RoadErrors(Code::KelvCliCommandRegistryError, error.text, error.text, error.cause);
}

DeployError RoadErrors::auth(const ServiceError& error) {
  return RoadErrors(Code::KelvAuthError,
                     fmt::format("Failed to authorize user for build and deployment: `{}`", error.text), error.text,
                     error.as_link());
}

DeployError RoadErrors::not_authorized_to_region(const std::vector<std::string>& lines) {
  std::string text = "The following components in this workspace has regions you are not allowed to deploy to:";
  std::string joined;
  // Builds two forms at once. For "a" and "b" the message puts a line break and tab before both
  // and ends in a full stop, while the detail is "a", break, tab, "b", with separators only in
  // between.
  for (const auto& line : lines) {
    text += "\n\t";
    text += line;
    if (!joined.empty()) joined += "\n\t";
    joined += line;
  }
  text += ".";
  return RoadErrors(Code::NotAuthorizedToDeployToRegion, std::move(text), std::move(joined), nullptr);
}

}  // namespace kelv::deploy
