// Audit builders for calls of the protected endpoints, one per outcome of the token check. Each
// fills resource, actor and time and leaves status, severity and entries to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelv-audit/audit.h"
#include "kelv-oauth2/token.h"

namespace kelv::audit {

// The head of an HTTP request.
struct RequestHead {
  std::string method;
  std::string target;  // the request target as received ("/path?query", "http://host/path", ...)
  oauth2::Headers headers;
};

// The address a proxy reports: the first `x-forwarded-for` value, only tab and 0x20..0x7E,
// the part before the first ",", trimmed. Absent without the header.
std::optional<std::string> source_addr_from_headers(const oauth2::Headers& headers);
// The first `User-Agent` value when it holds only tab and 0x20..0x7E.
std::optional<std::string> source_agent_from_headers(const oauth2::Headers& headers);
// The path of a request target without its query: "/" when empty, "" for an authority-only target.
std::string path_of_target(std::string_view target);

AuditPostBuilder audit_post_for_access_token(const RequestHead& head, const oauth2::VerifiedToken& token,
                                             std::optional<std::string> application,
                                             std::optional<std::string> project_id);
AuditPostBuilder audit_post_for_deployment_token(const RequestHead& head, const oauth2::VerifiedToken& token,
                                                 std::optional<std::string> application);
AuditPostBuilder audit_post_for_rejected_token(const RequestHead& head, std::optional<std::string> organization_id,
                                               std::optional<std::string> application,
                                               std::optional<std::string> project_id);
AuditPostBuilder audit_post_for_expired_token(const RequestHead& head, const oauth2::Uuid& account_id,
                                              std::optional<oauth2::Uuid> session_id);

}  // namespace kelv::audit
