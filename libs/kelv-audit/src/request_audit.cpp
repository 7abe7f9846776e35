/*
 * Turns the head of an HTTP request, plus whatever is known about its caller, into an audit post
 * builder. The shared helper first extracts path, method, client address and user agent, and each
 * audit_post_for_ function then adds the organization, project, application and actor its case can
 * vouch for. Status and severity are not set here, so the caller fills them in before building. No
 * state is kept between calls.
 */
#include "kelv-audit/request_audit.h"

namespace kelv::audit {
namespace {

// An empty string passes, which is why an empty header later yields an empty value and not an
// absent one. The cast makes bytes from 0x80 up compare as 128 to 255 whether or not char is
// signed.
bool visible_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

struct Common {
  PathResource resource;
  OptionalText source_addr;
  OptionalText source_agent;
};

// Organization, project and application stay unset here, and each creator fills in what it knows.
Common common(const RequestHead& head) {
  Common c;
  c.resource.path = path_of_target(head.target);
  c.resource.method = head.method;
  c.source_addr = source_addr_from_headers(head.headers);
  c.source_agent = source_agent_from_headers(head.headers);
  return c;
}

}  // namespace

std::optional<std::string> source_addr_from_headers(const oauth2::Headers& headers) {
  auto v = oauth2::first_header_value(headers, "x-forwarded-for");
  // The whole header is checked, not just the first entry, so one bad byte in a later hop discards
  // the address too.
  if (!v || !visible_ascii(*v)) return std::nullopt;
  std::string_view first = v->substr(0, v->find(','));
  constexpr std::string_view kBlank = " \t";
  std::size_t b = first.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return std::string();
  std::size_t e = first.find_last_not_of(kBlank);
  return std::string(first.substr(b, e - b + 1));
}

std::optional<std::string> source_agent_from_headers(const oauth2::Headers& headers) {
  auto v = oauth2::first_header_value(headers, "user-agent");
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return std::string(*v);
}

std::string path_of_target(std::string_view target) {
  std::string_view path;
  if (target.starts_with('/')) {
    path = target;
  } else if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
    auto slash = target.find_first_of("/?#", scheme + 3);
    if (slash == std::string_view::npos || target[slash] != '/') return "/";
    path = target.substr(slash);
  } else if (target == "*") {
    return "*";
  } else {
    return "";  // authority-form: no path at all
  }
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() ? "/" : std::string(path);
}

// The actor is a user even when the token carries an API key id, and the project comes from the
// caller, not from the token's project list.
AuditPostBuilder audit_post_for_access_token(const RequestHead& head, const oauth2::VerifiedToken& token,
                                             std::optional<std::string> application,
                                             std::optional<std::string> project_id) {
  Common c = common(head);
  c.resource.organization_id = token.organization.organization_id;
  c.resource.project_id = std::move(project_id);
  c.resource.application = std::move(application);
  return AuditPostBuilder(std::move(c.resource), UserActorInput{token.subject, token.session_id,
                                                                std::move(c.source_addr), std::move(c.source_agent)});
}

AuditPostBuilder audit_post_for_deployment_token(const RequestHead& head, const oauth2::VerifiedToken& token,
                                                 std::optional<std::string> application) {
  Common c = common(head);
  c.resource.organization_id = token.organization.organization_id;
  // Only the first project of the token is recorded; with an empty list the project stays unset,
  // since front() needs an element.
  if (!token.organization.projects.empty()) c.resource.project_id = token.organization.projects.front().project_id;
  c.resource.application = std::move(application);
  // Only the chosen branch is evaluated, so the address and agent are moved from once. Both
  // branches are wrapped in ActorInput to give the conditional a single type.
  ActorInput actor = token.api_key_id
                         ? ActorInput(ApiKeyActorInput{token.subject, *token.api_key_id, token.session_id,
                                                       std::move(c.source_addr), std::move(c.source_agent)})
                         : ActorInput(UserActorInput{token.subject, token.session_id, std::move(c.source_addr),
                                                     std::move(c.source_agent)});
  return AuditPostBuilder(std::move(c.resource), std::move(actor));
}

// No account is recorded because the token was not accepted; the address and agent are all that
// describes the caller.
AuditPostBuilder audit_post_for_rejected_token(const RequestHead& head, std::optional<std::string> organization_id,
                                               std::optional<std::string> application,
                                               std::optional<std::string> project_id) {
  Common c = common(head);
  c.resource.organization_id = std::move(organization_id);
  c.resource.project_id = std::move(project_id);
  c.resource.application = std::move(application);
  return AuditPostBuilder(std::move(c.resource), UnknownActor{std::move(c.source_addr), std::move(c.source_agent)});
}

// The account is still named, but organization, project and application remain unset.
AuditPostBuilder audit_post_for_expired_token(const RequestHead& head, const oauth2::Uuid& account_id,
                                              std::optional<oauth2::Uuid> session_id) {
  Common c = common(head);
  return AuditPostBuilder(std::move(c.resource),
                          UserActorInput{account_id, session_id, std::move(c.source_addr), std::move(c.source_agent)});
}

}  // namespace kelv::audit
