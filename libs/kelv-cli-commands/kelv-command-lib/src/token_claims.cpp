/*
 * Reads the subject and organizations from a token, and creates tokens that describe a local
 * project on a given host and port. The forms without a time pass the current system time to the
 * forms that take `now`, which lets a caller fix the clock. Creation goes from localhost_claims to
 * encode_token.
 */
#include "kelv-command-lib/token_claims.h"

namespace kelv::command {
namespace {

// The cast drops fractions, so 10.9 seconds after the epoch counts as 10.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::expected<TokenClaims, oauth2::OAuth2Error> read_token_claims(std::string_view token) {
  return read_token_claims(token, std::chrono::system_clock::now());
}

std::expected<TokenClaims, oauth2::OAuth2Error> read_token_claims(std::string_view token,
                                                                  std::chrono::system_clock::time_point now) {
  auto claims = oauth2::decode_claims_unverified(token, unix_seconds(now));
  if (!claims) return std::unexpected(claims.error());
  // A token that decodes is still refused unless its audience is the deployment or the refresh
  // kind.
  if (claims->aud != oauth2::token_kind_text(oauth2::TokenKind::Deployment) &&
      claims->aud != oauth2::token_kind_text(oauth2::TokenKind::Refresh))
    return std::unexpected(oauth2::OAuth2Error(oauth2::TokenError{}));  // InvalidToken, as the library words it
  return TokenClaims{claims->sub, std::move(claims->organizations)};
}

oauth2::Claims localhost_claims(std::string_view host, std::uint16_t port, std::chrono::system_clock::time_point now) {
  // The count becomes unsigned, so `now` must not lie before 1970; a negative count would wrap to
  // a huge number.
  const auto seconds = static_cast<std::uint64_t>(unix_seconds(now));
  oauth2::Project project;
  project.project_id = std::string(kNilUuid);
  project.name = std::string(kLocalProjectName);
  project.regions = {std::string(kLocalRegion)};
  oauth2::Organization organization;
  organization.host = oauth2::Host{std::string(host), port};
  organization.organization_id = std::string(kNilUuid);
  organization.name = std::string(kLocalOrganizationName);
  organization.projects = {std::move(project)};
  oauth2::Claims claims;
  claims.aud = std::string(oauth2::token_kind_text(oauth2::TokenKind::Deployment));
  // Expiry and issue time come from the same reading of the clock, so they differ by exactly the
  // lifetime.
  claims.exp = seconds + kLocalTokenLifetimeSeconds;
  claims.iat = seconds;
  claims.sub = oauth2::Uuid();
  // The session id is new on each call, so two calls with equal arguments still give different
  // claims.
  claims.session_id = oauth2::Uuid::new_v4();
  claims.organizations = {std::move(organization)};
  return claims;
}

std::expected<std::string, oauth2::OAuth2Error> create_localhost_token(std::string_view host, std::uint16_t port) {
  return create_localhost_token(host, port, std::chrono::system_clock::now());
}

std::expected<std::string, oauth2::OAuth2Error> create_localhost_token(std::string_view host, std::uint16_t port,
                                                                       std::chrono::system_clock::time_point now) {
  // The key is fetched first, so a failure there returns before any claims are built.
  auto key = oauth2::jwt_decoding_key();
  if (!key) return std::unexpected(key.error());
  return oauth2::encode_token(localhost_claims(host, port, now), key->bytes);
}

}  // namespace kelv::command
