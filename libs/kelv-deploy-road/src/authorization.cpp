/*
 * Turns the headers of a deploy request into either an AuthorizedDeployment or a finished refusal
 * response. The token is read first, then the organisation and project headers are required, and
 * finally the token must cover both ids. Refusals go through one helper that writes a failure
 * entry to the audit store before it builds the answer, so the caller can send the response as it
 * is. An accepted request gets no audit entry here.
 */
#include "kelv-deploy-road/authorization.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "answers.h"
#include "telemetry/log.h"

namespace kelv::runtime::deploy {

namespace {

constexpr std::string_view kServicesTarget = "kelv_runtime::services";

// A header's first value when it is made only of tab and 0x20..0x7E.
std::optional<std::string> visible(const kelv::oauth2::Headers& headers, std::string_view name) {
  auto value = kelv::oauth2::first_header_value(headers, name);
  if (!value) return std::nullopt;
  // A single byte outside the range, such as 0xC3 from UTF-8 text, makes the whole header count as
  // missing; an empty value is still returned.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

// `body` goes to the client while `login` is the audit text, and the two may differ. A failed
// audit save is logged and leaves the answer unchanged.
net::http::Response refuse(kelv::audit::AuditPostBuilder builder, kelv::audit::AuditStore& store, unsigned status,
                           std::string body, std::string login,
                           std::optional<kelv::audit::Timestamp> expired = std::nullopt) {
  builder.status = kelv::audit::Status::Failure;
  builder.severity = kelv::audit::Severity::Warning;
  builder.add_context("login", kelv::audit::Json(login));
  if (expired) builder = std::move(builder).context("expired", *expired);
  if (auto saved = kelv::audit::save_audit_post(builder, store); !saved)
    telemetry::error(kServicesTarget, fmt::format("Failed to save to audit-log `{}`.", saved.error().display()));
  return plain_answer(status, std::move(body));
}

}  // namespace

std::variant<AuthorizedDeployment, net::http::Response> authorize_deployment(const kelv::audit::RequestHead& head,
                                                                             kelv::audit::AuditStore& store) {
  auto token = kelv::oauth2::deployment_token_from_headers(head.headers);
  if (!token) {
    const auto& failure = token.error();
    // The expiry answer needs both the subject and the time, because the audit entry records them;
    // an expired token lacking either falls through to the general refusal below.
    if (failure.code() == kelv::oauth2::OAuth2ErrorCode::ExpiredToken && failure.subject() && failure.expired_at()) {
      telemetry::warn("Kelv::Auth", fmt::format("The supplied auth-token expired at: {:%Y-%m-%d %H:%M:%S} UTC",
                                                *failure.expired_at()));
      return refuse(kelv::audit::audit_post_for_expired_token(head, *failure.subject(), std::nullopt), store, 401,
                    "UnAuthorized, expired deployment_token", "UnAuthorized, expired deployment_token",
                    kelv::audit::Timestamp(*failure.expired_at()));
    }
    return refuse(kelv::audit::audit_post_for_rejected_token(head, visible(head.headers, "Kelv-Organization-Id"),
                                                             std::nullopt, visible(head.headers, "Kelv-Project-Id")),
                  store, 401, "UnAuthorized", "UnAuthorized");
  }
  const auto& organization = token->organization;
  auto organization_id = visible(head.headers, "Kelv-Organization-Id");
  if (!organization_id) {
    return refuse(kelv::audit::audit_post_for_deployment_token(head, *token, std::nullopt), store, 400,
                  "Missing required header Kelv-Organization-Id", "BadRequest: Missing HEADER_ORGANIZATION_ID");
  }
  auto project_id = visible(head.headers, "Kelv-Project-Id");
  if (!project_id) {
    return refuse(kelv::audit::audit_post_for_deployment_token(head, *token, std::nullopt), store, 400,
                  "Missing required header Kelv-Project-Id", "BadRequest: Missing HEADER_PROJECT_ID");
  }
  const auto no_access = [&] {
    std::string text = fmt::format(
        "UnAuthorized: Don't have access to the the provided organization: `{}`, project: `{}`)", *organization_id,
        *project_id);
    return refuse(kelv::audit::audit_post_for_deployment_token(head, *token, std::nullopt), store, 401, text, text);
  };
  // The organisation is compared before its projects are searched. Both mismatches give the same
  // text, so the answer does not tell which of the two ids failed.
  if (organization.organization_id != *organization_id) return no_access();
  const kelv::oauth2::Project* project = nullptr;
  for (const auto& p : organization.projects) {
    if (p.project_id == *project_id) {
      project = &p;
      break;
    }
  }
  if (project == nullptr) return no_access();
  AuthorizedDeployment accepted;
  // A project's own host takes precedence over the organisation's.
  accepted.domain = project->host ? project->host->domain : organization.host.domain;
  accepted.regions = project->regions;
  accepted.organization_id = std::move(*organization_id);
  accepted.project_id = std::move(*project_id);
  // The token is moved last: `organization` and `project` refer into it and are read just above.
  accepted.token = std::move(*token);
  return accepted;
}

}  // namespace kelv::runtime::deploy
