// The account service client: server addresses, the CI-token and access-token exchanges, and the
// JSON records of every account call (the sign-in's code exchange included).
//
// Every call makes its own HTTP client, sends one POST and drops everything; nothing is retried
// and the whole request (connect to last byte) has 10 s. The errors that reach the caller never
// carry the server's answer: it goes to the log (target "Kelv::Auth", control characters
// escaped), and the error names the server.
//
// Credentials never go over plain HTTP to a remote host: addresses get "http://" for every port
// but 443, so a bearer or an authorization code is only sent over http:// to a loopback host or
// to a host the user wrote with "http://" (`check_credential_target`).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kelv-command-lib/error.h"

namespace kelv::command {

inline constexpr std::string_view kAuthLogTarget = "Kelv::Auth";
inline constexpr std::string_view kCliVersionText = "1.3.2";
inline constexpr std::string_view kLoginDeployPath = "/kelv/api/v1/account/login/deploy";
inline constexpr std::string_view kRefreshCiTokenPath = "/kelv/api/v1/account/login/refresh-ci-token";
inline constexpr std::string_view kCiTokenPath = "/kelv/api/v1/account/ci-token";
inline constexpr std::string_view kDeployPath = "/kelv/deployandcache/application";
inline constexpr std::chrono::seconds kAccountCallTimeout{10};
// Answers of the account service are small; anything larger is refused rather than collected.
inline constexpr std::uint64_t kMaxAccountAnswerBytes = 1024 * 1024;

// "Kelv Cli v1.3.2"
std::string cli_user_agent();

// An instant in UTC, as the account records hold their date-times.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 date-time ("2026-05-01T12:00:00+02:00", "...Z", fractions up to 9 digits, "t"/"z" in
// either case); any offset is turned into UTC. UnreadableAnswer naming the text otherwise.
AuthResult<UtcTime> parse_rfc3339(std::string_view text);
// "2026-05-01<separator>10:00:00" in UTC.
std::string format_utc(std::chrono::sys_seconds time, std::string_view separator);
// "2026-05-01T10:00:00Z" (fraction digits only when not zero).
std::string format_rfc3339(UtcTime time);

struct AccessToken {
  std::string access_token;
  std::string refresh_token;
  UtcTime refresh_token_expires_at;
  UtcTime expires_at;
};

struct CIToken {
  std::string token;
  UtcTime valid_until;
};

struct OrganizationProjectRequest {
  std::string organization_id;
  std::string project_id;
};

struct CodeExchangeRequest {
  std::string provider;
  std::string code;
};

// Compact JSON with exactly the two keys, in this order.
std::string to_json(const OrganizationProjectRequest& request);
std::string to_json(const CodeExchangeRequest& request);

// Whole-body readers: every key required, a key twice refused, other keys skipped, an array of
// the values in declared order accepted, nothing but white space after the value. The error is
// UnreadableAnswer with a description of the fault.
AuthResult<AccessToken> read_access_token(std::string_view body);
AuthResult<CIToken> read_ci_token(std::string_view body);

// The absolute address of `path` on a server: a host that starts with "http://" or "https://"
// keeps its scheme; otherwise "https://" for port 443 and "http://" for any other. The port is
// always written.
std::string build_server_url(std::string_view host, std::uint16_t port, std::string_view path);

// Whether credentials may go to this server: https, or plain http to a loopback host (localhost,
// 127.0.0.0/8, ::1) or to a host written with "http://".
bool credential_target_allowed(std::string_view host, std::uint16_t port);
// The same, with the refusal logged at ERROR (what to write instead) and returned as
// `InvalidAuthorizationForUrl`.
AuthResult<void> check_credential_target(std::string_view host, std::uint16_t port);

// "401 Unauthorized"; "599 <unknown status code>".
std::string status_text(unsigned status);

// POST /kelv/api/v1/account/login/refresh-ci-token with `token` as bearer.
boost::asio::awaitable<AuthResult<AccessToken>> refresh_ci_token(std::string host, std::uint16_t port,
                                                                 std::string token, std::string organization_id,
                                                                 std::string project_id);
// POST to deploy_url with /kelv/deployandcache/application replaced by /kelv/api/v1/account/ci-token.
boost::asio::awaitable<AuthResult<CIToken>> request_ci_token(std::string deploy_url, std::string token,
                                                             std::string organization_id, std::string project_id);
// POST /kelv/api/v1/account/login/deploy with {"provider":"github","code":...}, no bearer.
boost::asio::awaitable<AuthResult<AccessToken>> exchange_oauth_code(std::string host, std::uint16_t port,
                                                                    std::string code);

}  // namespace kelv::command
