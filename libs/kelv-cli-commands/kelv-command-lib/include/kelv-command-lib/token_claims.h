// The token claims as the command-line tool reads and makes them.
//
// `read_token_claims` reads the subject and organisations of a token the account service handed
// out. The tool holds no key for those tokens, so the signature is NOT checked (the services that
// receive the token later check it); the audience ("deployment" or "refresh") and the expiry
// (60 s leeway) are.
//
// `create_localhost_token` makes the 60-second deployment token for a runtime on this machine,
// signed with the key of JWT_DECODING_KEY (or the documented default), which is the key the local
// runtime checks it with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-oauth2/claims.h"
#include "kelv-oauth2/token.h"
#include "kelv-oauth2/uuid.h"

namespace kelv::command {

inline constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view kLocalOrganizationName = "Kelv Developer";
inline constexpr std::string_view kLocalProjectName = "Localhost";
inline constexpr std::string_view kLocalRegion = "kelv-localhost";
inline constexpr std::int64_t kLocalTokenLifetimeSeconds = 60;

struct TokenClaims {
  oauth2::Uuid subject;
  std::vector<oauth2::Organization> organizations;
};

// Fails with the decode failure (InvalidToken also for another audience, such as "access").
std::expected<TokenClaims, oauth2::OAuth2Error> read_token_claims(std::string_view token);
std::expected<TokenClaims, oauth2::OAuth2Error> read_token_claims(std::string_view token,
                                                                  std::chrono::system_clock::time_point now);

// The claims of the local token made at `now` (session id fresh at every call).
oauth2::Claims localhost_claims(std::string_view host, std::uint16_t port,
                                std::chrono::system_clock::time_point now);

// Fails when JWT_DECODING_KEY is set but unusable (empty, not UTF-8).
std::expected<std::string, oauth2::OAuth2Error> create_localhost_token(std::string_view host, std::uint16_t port);
std::expected<std::string, oauth2::OAuth2Error> create_localhost_token(std::string_view host, std::uint16_t port,
                                                                       std::chrono::system_clock::time_point now);

}  // namespace kelv::command
