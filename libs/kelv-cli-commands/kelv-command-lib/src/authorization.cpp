/*
 * Decides where and how the command-line tool signs in, runs that sign-in and turns the session
 * into a deploy target with a token. Settings first become an AuthPlan, which authorize follows to
 * a local token, a CI token exchange or a browser sign-in; claims in the answer fill an
 * AuthSession. select_organization_and_project then settles one organization and one project by
 * name, default or prompt, and either reuses the session's access token or exchanges its refresh
 * token. Failures travel as unexpected values, except that a failed deployment token exchange is
 * logged and yields an empty optional.
 */
#include "kelv-command-lib/authorization.h"

#include <fmt/format.h>

#include <cstdlib>

#include "kelv-command-lib/callback_server.h"
#include "kelv-command-lib/token_claims.h"
#include "kelv-oauth2/token.h"
#include "support/prompt.h"
#include "telemetry/log.h"

namespace kelv::command {

namespace asio = boost::asio;

CloudEndpoint parse_cloud_endpoint(std::string_view text) {
  std::string_view scheme;
  if (text.starts_with("https://")) scheme = "https://";
  else if (text.starts_with("http://")) scheme = "http://";
  std::string_view rest = text.substr(scheme.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  CloudEndpoint out;
  std::size_t colon = rest.rfind(':');
  // A port only after the last colon of a name or an address in brackets, not inside "::1".
  if (colon != std::string_view::npos && rest.find(':') == colon && colon + 1 < rest.size()) {
    unsigned value = 0;
    // More than five characters rule the port out before the loop, so a value that wrapped around
    // is not used. Five digits reach at most 99999, and the range test below then refuses, for
    // example, 70000 and 0.
    bool digits = colon + 1 < rest.size() && rest.size() - colon - 1 <= 5;
    for (char c : rest.substr(colon + 1)) {
      if (c < '0' || c > '9') digits = false;
      else value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits && value > 0 && value <= 65535) {
      out.port = static_cast<std::uint16_t>(value);
      rest = rest.substr(0, colon);
    }
  }
  out.host = std::string(scheme) + std::string(rest);
  return out;
}

CloudEndpoint cloud_endpoint() {
  const char* v = std::getenv(std::string(kCloudEndpointVariable).c_str());
  // A variable that is set but empty counts as unset, so the built-in endpoint applies.
  if (v != nullptr && *v != '\0') return parse_cloud_endpoint(v);
  return CloudEndpoint{std::string(kDefaultCloudEndpoint), kCloudPort};
}

// The order of the tests is the precedence: local mode wins over everything, then a CI token, then
// the browser. Host and port count only as a pair outside local mode. With just one of them set,
// the last line applies and the plan is a browser sign-in at the cloud endpoint, even if a CI
// token is present.
AuthPlan plan_authorization(const AuthSettings& s) {
  if (s.localhost_mode) return AuthPlan{AuthWay::Local, std::string(kLocalRuntimeHost), s.port.value_or(kLocalRuntimePort), {}};
  const CloudEndpoint cloud = cloud_endpoint();
  if (!s.host && !s.port && s.ci_token) return AuthPlan{AuthWay::CiToken, cloud.host, cloud.port, {}};
  if (s.host && s.port && s.ci_token) return AuthPlan{AuthWay::CiToken, *s.host, *s.port, {}};
  // The configured client id is used only with an explicit host and port; a cloud plan leaves it
  // empty, and browser_login then falls back to the built-in id.
  if (s.host && s.port) return AuthPlan{AuthWay::Browser, *s.host, *s.port, s.github_client_id};
  return AuthPlan{AuthWay::Browser, cloud.host, cloud.port, {}};
}

namespace {

// The new token is decoded at once, both to check it and to learn the subject and the single
// organization of the session. No refresh token is set on this path.
AuthResult<AuthSession> local_session(const AuthSettings& settings, const AuthPlan& plan) {
  auto token = create_localhost_token(plan.host, plan.port);
  if (!token) return std::unexpected(AuthorizationError::unable_to_create_deployment_token(token.error().display()));
  auto checked = oauth2::decode_deployment_token(*token);
  if (!checked) {
    // Expiry changes only what is logged; the caller gets the same unauthorized error for any
    // decoding failure.
    if (checked.error().code() == oauth2::OAuth2ErrorCode::ExpiredToken && checked.error().expired_at()) {
      telemetry::warn(kAuthLogTarget, fmt::format("The supplied auth-token expired at: {} UTC",
                                                  format_utc(*checked.error().expired_at(), " ")));
    }
    return std::unexpected(AuthorizationError::unauthorized());
  }
  AuthSession session;
  session.subject = checked->subject.to_string();
  session.organizations = {checked->organization};
  session.access_token = std::move(*token);
  session.settings = settings;
  session.localhost_mode = true;
  return session;
}

}  // namespace

// Supplies the real browser sign-in; the overload below takes it as a parameter, so a caller can
// put another function in its place.
asio::awaitable<AuthResult<AuthSession>> authorize(AuthSettings settings) {
  BrowserLogin browser = [](std::string host, std::uint16_t port, std::optional<std::string> client_id) {
    return browser_login(std::move(host), port, std::move(client_id));
  };
  auto op = authorize(std::move(settings), std::move(browser));
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<AuthResult<AuthSession>> authorize(AuthSettings settings, BrowserLogin browser) {
  const AuthPlan plan = plan_authorization(settings);
  if (plan.way == AuthWay::Local) co_return local_session(settings, plan);
  // Refused before anything is sent or a browser opens.
  if (auto allowed = check_credential_target(plan.host, plan.port); !allowed) co_return std::unexpected(allowed.error());
  // Only a starting value, since AuthResult needs one here; both branches below overwrite it.
  AuthResult<AccessToken> answer = std::unexpected(AuthorizationError::unauthorized());
  if (plan.way == AuthWay::CiToken) {
    // The dereference relies on plan_authorization choosing CiToken only when ci_token is set.
    auto op = refresh_ci_token(plan.host, plan.port, *settings.ci_token, std::string(), std::string());
    answer = co_await std::move(op);
  } else {
    auto op = browser(plan.host, plan.port, plan.client_id);
    answer = co_await std::move(op);
  }
  if (!answer) co_return std::unexpected(answer.error());
  // A browser sign-in's organisations are in its refresh token, an exchange's in its access token.
  const std::string& claims_of = plan.way == AuthWay::Browser ? answer->refresh_token : answer->access_token;
  // Must run before the moves below, because claims_of refers to a string inside answer.
  auto claims = read_token_claims(claims_of);
  if (!claims) co_return std::unexpected(AuthorizationError::unauthorized());
  AuthSession session;
  session.subject = claims->subject.to_string();
  session.organizations = std::move(claims->organizations);
  session.access_token = std::move(answer->access_token);
  session.refresh_token = std::move(answer->refresh_token);
  session.settings = std::move(settings);
  session.localhost_mode = false;
  co_return session;
}

// ---------------------------------------------------------------------------------------------
// Selection

Selector terminal_selector() {
  return [](std::string_view title, std::span<const std::string> items) -> std::optional<std::size_t> {
    if (items.empty()) return std::nullopt;
    auto chosen = support::prompt::select(title, items);
    if (!chosen) return std::nullopt;
    return *chosen;
  };
}

// An explicit host and port from the session's settings come first, then the organization's own
// host in local mode, then the cloud endpoint. It reads session.settings, not the settings passed
// to select_organization_and_project.
std::pair<std::string, std::uint16_t> choose_server(const AuthSession& session, const oauth2::Organization& org) {
  if (session.settings.host && session.settings.port) return {*session.settings.host, *session.settings.port};
  if (session.localhost_mode) return {org.host.domain, org.host.port};
  auto cloud = cloud_endpoint();
  return {cloud.host, cloud.port};
}

namespace {

// Keeps the order of the organizations, so an index chosen from these names is also an index into
// them. project_names follows the same rule.
std::vector<std::string> organization_names(const AuthSession& s) {
  std::vector<std::string> out;
  for (const auto& o : s.organizations) out.push_back(o.name);
  return out;
}

std::vector<std::string> project_names(const oauth2::Organization& o) {
  std::vector<std::string> out;
  for (const auto& p : o.projects) out.push_back(p.name);
  return out;
}

// Index chosen at a prompt, or the selection's failure.
AuthResult<std::size_t> ask(const Selector& selector, std::string_view title, const std::vector<std::string>& items) {
  auto chosen = selector(title, items);
  // The range check lets callers index with the result directly. With an empty list even index 0
  // is refused.
  if (!chosen || *chosen >= items.size()) return std::unexpected(AuthorizationError::cant_deploy_without_defined_project());
  return *chosen;
}

AuthResult<std::size_t> pick_organization_by_prompt(const AuthSession& s, const Selector& selector) {
  return ask(selector, "Select Organization:", organization_names(s));
}

// A given name or id must match exactly, and the first match wins. Without one, a lone project is
// taken without asking; no projects at all ends in the error from ask.
AuthResult<std::size_t> pick_project(const oauth2::Organization& org, const std::optional<std::string>& p,
                                     const Selector& selector) {
  if (p) {
    for (std::size_t i = 0; i < org.projects.size(); ++i)
      if (org.projects[i].name == *p || org.projects[i].project_id == *p) return i;
    return std::unexpected(AuthorizationError::unknown_project(*p));
  }
  if (org.projects.size() == 1) return std::size_t{0};
  return ask(selector, "Select Project:", project_names(org));
}

DeployTarget target_of(const AuthSession& session, const oauth2::Organization& org, const oauth2::Project& project,
                       std::string token) {
  auto [host, port] = choose_server(session, org);
  DeployTarget t;
  t.organization_id = org.organization_id;
  t.project_id = project.project_id;
  t.regions = project.regions;
  // The two URLs can differ: deploy_url follows choose_server, while server_url is built from the
  // organization's own host and port.
  t.deploy_url = build_server_url(host, port, kDeployPath);
  t.token = std::move(token);
  t.server_url = build_server_url(org.host.domain, org.host.port, "");
  t.localhost_mode = session.localhost_mode;
  return t;
}

}  // namespace

asio::awaitable<AuthResult<std::optional<DeployTarget>>> select_organization_and_project(AuthSession session,
                                                                                         AuthSettings settings) {
  auto op = select_organization_and_project(std::move(session), std::move(settings), terminal_selector());
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<AuthResult<std::optional<DeployTarget>>> select_organization_and_project(AuthSession session,
                                                                                         AuthSettings settings,
                                                                                         Selector selector) {
  const auto& o = settings.organization;
  const auto& p = settings.project;
  std::size_t org_index = 0;
  if (!o && !p) {
    // The one path that reuses the session's access token instead of requesting a new one. It
    // needs no names given and exactly one organization with one project; a single organization
    // with two projects still goes to the prompt below.
    if (session.organizations.size() == 1 && session.organizations[0].projects.size() == 1) {
      const auto& org = session.organizations[0];
      co_return std::optional<DeployTarget>(target_of(session, org, org.projects[0], session.access_token));
    }
    auto chosen = pick_organization_by_prompt(session, selector);
    if (!chosen) co_return std::unexpected(chosen.error());
    org_index = *chosen;
  } else if (!o) {
    // A project name alone does not search across organizations: with several, the user picks one
    // first and the name is looked up inside it.
    if (session.organizations.size() == 1) {
      org_index = 0;
    } else {
      auto chosen = pick_organization_by_prompt(session, selector);
      if (!chosen) co_return std::unexpected(chosen.error());
      org_index = *chosen;
    }
  } else {
    bool found = false;
    for (std::size_t i = 0; i < session.organizations.size() && !found; ++i) {
      const auto& org = session.organizations[i];
      if (org.name == *o || org.organization_id == *o) {
        org_index = i;
        found = true;
      }
    }
    if (!found) co_return std::unexpected(AuthorizationError::unknown_organization(*o));
  }
  // Copied, not referenced, because the session is moved into create_deployment_token below while
  // the organization is still needed.
  const oauth2::Organization org = session.organizations[org_index];
  auto project = pick_project(org, p, selector);
  if (!project) co_return std::unexpected(project.error());
  const oauth2::Project chosen_project = org.projects[*project];
  auto op = create_deployment_token(std::move(session), org, chosen_project);
  auto target = co_await std::move(op);
  // A failed exchange arrives here as an empty optional and is returned as a successful result
  // without a target, so callers must check both layers.
  co_return target;
}

// Exchanges the session's refresh token for an access token tied to the given organization and
// project ids. The error is logged here because the empty optional does not carry it to the
// caller.
asio::awaitable<std::optional<DeployTarget>> create_deployment_token(AuthSession session,
                                                                     oauth2::Organization organization,
                                                                     oauth2::Project project) {
  auto [host, port] = choose_server(session, organization);
  auto op = refresh_ci_token(host, port, session.refresh_token, organization.organization_id, project.project_id);
  auto answer = co_await std::move(op);
  if (!answer) {
    telemetry::error(kAuthLogTarget, fmt::format("Failure response from refresh-deployment token. Error: `{}` ",
                                                 answer.error().display()));
    co_return std::nullopt;
  }
  co_return target_of(session, organization, project, std::move(answer->access_token));
}

}  // namespace kelv::command
