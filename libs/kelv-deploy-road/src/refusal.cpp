/*
 * Builds the refusals of the deploy road and the texts they carry. A Refusal holds the client's
 * status and body, an audit entry and, in the logged form, an event with a choice of fields. Both
 * builders start the audit entry as a copy of the body, and callers may overwrite it afterwards.
 * The text functions return plain strings, so one wording can serve as body and event alike.
 */
#include "kelv-deploy-road/refusal.h"

#include <fmt/format.h>

namespace kelv::runtime::deploy {

std::string_view log_target(Endpoint endpoint) noexcept {
  return endpoint == Endpoint::DeployAndCache ? kDeployAndCacheTarget : kDeployTarget;
}

std::string_view span_name(Endpoint endpoint) noexcept {
  return endpoint == Endpoint::DeployAndCache ? "DeployAndCacheApplicationHandler" : "DeployApplicationHandler";
}

Refusal Refusal::plain(unsigned status, std::string body) {
  Refusal r;
  r.status = status;
  // This copy has to precede the move of `body`, after which its content can't be relied on.
  r.entry = body;
  r.body = std::move(body);
  return r;
}

Refusal Refusal::logged(unsigned status, std::string body, std::string event, EventFields fields) {
  Refusal r = plain(status, std::move(body));
  r.event = std::move(event);
  r.event_fields = fields;
  return r;
}

std::string too_large_text(std::uint64_t max_deploy_size_mib) {
  return fmt::format("Application is too large too deploy, max size for application and metadata is: {}mb",
                     max_deploy_size_mib);
}

std::string application_count_text(std::uint16_t max_number_of_applications) {
  // The tripled braces print one literal pair around the number: a limit of 10 gives `{10}`.
  return fmt::format("Maximum-number of applications reached `{{{}}}`.", max_number_of_applications);
}

std::string trigger_text(std::string_view text) {
  return fmt::format("Invalid triggers configuration: `{}`.", text);
}

std::string region_text(Endpoint endpoint, std::string_view region) {
  return fmt::format("Region `{}` for the application is not allowed to be deployed to {} your organization/projects",
                     region, endpoint == Endpoint::Deploy ? "form" : "from");
}

std::string already_deployed_text(std::string_view name, std::string_view version, std::string_view hash) {
  return fmt::format(
      "Application is already deployed, if you want to override the existing application increase the version "
      "number of the application. Deployment-information: Application: `{}`, version: `v{}`, hash: `{}`. ",
      name, version, hash);
}

std::string path_in_use_text(std::string_view conflicts) {
  return fmt::format("Trigger paths is already in use: {}", conflicts);
}

}  // namespace kelv::runtime::deploy
