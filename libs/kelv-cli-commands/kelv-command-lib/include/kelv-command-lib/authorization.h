// Signing a command run in, and choosing the organisation and project it works on.
//
// `authorize` turns the login options into an `AuthSession` in one of three ways: local mode
// (no network: a 60-second token made here for the runtime on this machine), a CI token exchanged
// at the account service, or the browser sign-in. Nothing of a session touches disk; every run
// signs in again.
//
// `select_organization_and_project` then picks the organisation and project from the session's
// claims (by --organization / --project or by asking at the terminal) and obtains the deployment
// token for them: the `DeployTarget`.
//
// Settings read from the environment: KELV_CLOUD_ENDPOINT (the platform's host, port 443 unless
// written) and, for the browser sign-in, KELV_OAUTH_AUTHORIZE_URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kelv-command-lib/account_client.h"
#include "kelv-command-lib/error.h"
#include "kelv-oauth2/claims.h"

namespace kelv::command {

inline constexpr std::string_view kDefaultCloudEndpoint = "cloud.kelv.dev";
inline constexpr std::string_view kCloudEndpointVariable = "KELV_CLOUD_ENDPOINT";
inline constexpr std::uint16_t kCloudPort = 443;
inline constexpr std::string_view kLocalRuntimeHost = "127.0.0.1";
inline constexpr std::uint16_t kLocalRuntimePort = 3000;

struct CloudEndpoint {
  std::string host;  // "https://" kept when written
  std::uint16_t port = kCloudPort;
};
// The platform's endpoint: KELV_CLOUD_ENDPOINT when set and not empty ("host", "host:port",
// optionally after "https://" or "http://"; the port defaults to 443), else the built-in host on 443.
CloudEndpoint cloud_endpoint();
CloudEndpoint parse_cloud_endpoint(std::string_view text);

struct AuthSettings {
  std::optional<std::string> host;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::optional<std::string> ci_token;
  std::optional<std::string> github_client_id;
  std::optional<std::uint16_t> port;
  bool localhost_mode = true;  // no host given and --cloud not set
};

struct AuthSession {
  std::string subject;  // hyphenated lower-case UUID
  std::vector<oauth2::Organization> organizations;
  std::string access_token;
  std::string refresh_token;  // empty in local mode
  AuthSettings settings;
  bool localhost_mode = false;
};

enum class AuthWay : std::uint8_t { Local, CiToken, Browser };

// Which way `authorize` goes and to which server (the first matching row counts):
//   local mode                     -> Local, 127.0.0.1 and the given port or 3000
//   no host, no port, a CI token   -> CiToken at the cloud endpoint, 443
//   host, port, CI token           -> CiToken at host:port
//   host, port, no CI token        -> Browser at host:port with --github-client-id
//   anything else                  -> Browser at the cloud endpoint, 443, built-in client id
struct AuthPlan {
  AuthWay way = AuthWay::Local;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> client_id;  // Browser only; none: the built-in one
};
AuthPlan plan_authorization(const AuthSettings& settings);

// The browser sign-in as `authorize` calls it (tests put a stand-in here).
using BrowserLogin =
    std::function<boost::asio::awaitable<AuthResult<AccessToken>>(std::string host, std::uint16_t port,
                                                                  std::optional<std::string> client_id)>;

boost::asio::awaitable<AuthResult<AuthSession>> authorize(AuthSettings settings);
boost::asio::awaitable<AuthResult<AuthSession>> authorize(AuthSettings settings, BrowserLogin browser);

struct DeployTarget {
  std::string organization_id;
  std::string project_id;
  std::vector<std::string> regions;
  std::string deploy_url;
  std::string token;
  std::string server_url;
  std::optional<std::string> target_folder;
  bool localhost_mode = false;
};

// Asks to choose one of `items` under `title`; the index, or none when nothing was chosen (no
// terminal, nothing to choose from, input closed): the caller words that failure.
using Selector = std::function<std::optional<std::size_t>(std::string_view title, std::span<const std::string> items)>;
// The terminal's single-choice prompt (fails without a terminal).
Selector terminal_selector();

// The server the deploy and the token exchange go to: the session's host and port when both are
// given; else, in local mode, the organisation's host; else the cloud endpoint on 443.
std::pair<std::string, std::uint16_t> choose_server(const AuthSession& session, const oauth2::Organization& org);

// A target, none when the deployment token could not be obtained (already logged), or the error.
boost::asio::awaitable<AuthResult<std::optional<DeployTarget>>> select_organization_and_project(
    AuthSession session, AuthSettings settings);
boost::asio::awaitable<AuthResult<std::optional<DeployTarget>>> select_organization_and_project(
    AuthSession session, AuthSettings settings, Selector selector);

boost::asio::awaitable<std::optional<DeployTarget>> create_deployment_token(AuthSession session,
                                                                            oauth2::Organization organization,
                                                                            oauth2::Project project);

}  // namespace kelv::command
