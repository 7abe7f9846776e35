/*
 * Decides from a request's headers whether the caller holds an access token of the reserved
 * organisation. The token is read first, then its organisation is compared; a rejected token, an
 * expired one and one of another organisation each choose their own audit builder and text. All of
 * them end in one helper that completes the entry, saves it and builds the 401. No state is kept
 * between calls, and the audit store belongs to the caller.
 */
#include "kelv-serving/admin_auth.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kelv-serving/responses.h"
#include "kelv-routes/router.h"
#include "telemetry/log.h"

namespace kelv::runtime {

namespace {

// A value with a byte outside tab and 0x20..0x7E counts as absent, so the audit entry goes without
// it.
std::optional<std::string> visible(const kelv::oauth2::Headers& headers, std::string_view name) {
  auto value = kelv::oauth2::first_header_value(headers, name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

net::http::Response refuse(kelv::audit::AuditPostBuilder builder, kelv::audit::AuditStore& store, std::string text,
                           std::optional<kelv::audit::Timestamp> expired = std::nullopt) {
  builder.status = kelv::audit::Status::Failure;
  builder.severity = kelv::audit::Severity::Warning;
  // Passed without a move because the same text is still needed as the body of the answer.
  builder.add_context("login", kelv::audit::Json(text));
  if (expired) builder = std::move(builder).context("expired", *expired);
  if (auto saved = kelv::audit::save_audit_post(builder, store); !saved) {
    telemetry::error("kelv_runtime::services", fmt::format("Failed to save to audit-log `{}`.", saved.error().display()));
  }
  return error_response(401, std::move(text), kTextPlain);
}

}  // namespace

std::optional<net::http::Response> authorize_admin_access(const kelv::audit::RequestHead& head,
                                                          kelv::audit::AuditStore& store) {
  auto token = kelv::oauth2::access_token_from_headers(head.headers);
  if (!token) {
    const auto& failure = token.error();
    // Both optionals are dereferenced below, so an expired token that lacks its subject or expiry
    // time falls through to the general refusal.
    if (failure.code() == kelv::oauth2::OAuth2ErrorCode::ExpiredToken && failure.subject() && failure.expired_at()) {
      telemetry::warn("Kelv::Auth", fmt::format("The supplied auth-token expired at: {:%Y-%m-%d %H:%M:%S} UTC",
                                                *failure.expired_at()));
      return refuse(kelv::audit::audit_post_for_expired_token(head, *failure.subject(), std::nullopt), store,
                    "UnAuthorized, expired access_token", kelv::audit::Timestamp(*failure.expired_at()));
    }
    return refuse(kelv::audit::audit_post_for_rejected_token(head, visible(head.headers, "Kelv-Organization-Id"),
                                                             std::nullopt, visible(head.headers, "Kelv-Project-Id")),
                  store, "UnAuthorized");
  }
  if (token->organization.organization_id != kReservedOrganizationId) {
    return refuse(kelv::audit::audit_post_for_access_token(head, *token, std::nullopt, std::nullopt), store,
                  fmt::format("UnAuthorized: Don't have access to the the provided organization: `{}`)",
                              token->organization.organization_id));
  }
  return std::nullopt;
}

}  // namespace kelv::runtime
