// Checking the bearer tokens of requests: compact JSON Web Tokens signed with HMAC-SHA256 only.
//
// Every check reads JWT_DECODING_KEY from the environment (its bytes are the HMAC key). When the
// variable is not set, the documented default key `kDefaultJwtDecodingKey` is used, the same text
// the command-line tool signs its local tokens with; start-up warns about it. An empty or
// non-UTF-8 value is refused at start-up (`jwt_decoding_key`) and makes every check fail.
//
// Defences beyond the standard checks: only "HS256" is accepted (never "none"), the signature is
// compared in constant time, and the sizes and nesting of header and payload are bounded before
// either is parsed. Nothing here logs; callers word and log refusals.
//
// Thread safety: every function may be called from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-oauth2/claims.h"
#include "kelv-oauth2/error.h"

namespace kelv::oauth2 {

inline constexpr std::string_view kDefaultJwtDecodingKey = "kelvr";
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;
inline constexpr std::size_t kMaxTokenBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderSegmentBytes = 1024;

struct DecodingKey {
  std::string bytes;
  bool is_default = false;  // JWT_DECODING_KEY was not set
};

// The key of token checks from JWT_DECODING_KEY (`value` = the variable's bytes, none when unset).
std::expected<DecodingKey, OAuth2Error> jwt_decoding_key(const std::optional<std::string>& value);
// The same for the process environment.
std::expected<DecodingKey, OAuth2Error> jwt_decoding_key();

struct VerifiedToken {
  Organization organization;  // the first organisation of the claims
  Uuid subject;
  Uuid session_id;
  std::optional<Uuid> api_key_id;  // deployment tokens only
  friend bool operator==(const VerifiedToken&, const VerifiedToken&) = default;
};

// A refused token: InvalidToken, ExpiredToken, MissingSession or NoOrganization, with the subject
// of the last three and the expiry instant of ExpiredToken. Callers word the refusal themselves;
// the sentence of each variant is only its debug aid.
class TokenError : public OAuth2Error {
 public:
  TokenError();  // InvalidToken
  TokenError(OAuth2ErrorCode code, std::optional<Uuid> subject, std::optional<std::chrono::sys_seconds> expired_at);

  const std::optional<Uuid>& subject() const noexcept { return subject_; }
  const std::optional<std::chrono::sys_seconds>& expired_at() const noexcept { return expired_at_; }

  friend bool operator==(const TokenError& a, const TokenError& b) {
    return a.code() == b.code() && a.subject_ == b.subject_ && a.expired_at_ == b.expired_at_;
  }

 private:
  std::optional<Uuid> subject_;                         // ExpiredToken, MissingSession, NoOrganization
  std::optional<std::chrono::sys_seconds> expired_at_;  // ExpiredToken
};

// One request header; names compare without regard to ASCII case.
struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of a header, or none.
std::optional<std::string_view> first_header_value(const Headers& headers, std::string_view name);

// The bearer token of an Authorization value: longer than 6 bytes, "Bearer" in any case, a space,
// only tab and 0x20..0x7E; leading blanks of the token removed.
std::optional<std::string> bearer_token_from_value(std::string_view value);
std::optional<std::string> bearer_token_from_headers(const Headers& headers);

// Decodes and validates a token of `kind` under `key` at the time `now` (seconds since epoch).
// A failure is InvalidToken or ExpiredToken, worded as TokenError words them.
std::expected<Claims, OAuth2Error> decode_claims(TokenKind kind, std::string_view token, std::string_view key,
                                                 std::int64_t now);
// Reads a token's claims WITHOUT checking its signature, for a holder that has no key (the
// command-line tool reading the account service's tokens; the services that later receive the
// token check it). Checked: three parts, an "HS256" header, claims that read, and the expiry with
// the leeway. The audience is the caller's to check.
std::expected<Claims, OAuth2Error> decode_claims_unverified(std::string_view token, std::int64_t now);
std::expected<Claims, OAuth2Error> decode_claims_ignoring_expiry(TokenKind kind, std::string_view token,
                                                                 std::string_view key);

// The platform's checks on top of decoding (organisation, session, project count).
std::expected<VerifiedToken, TokenError> verify_token(TokenKind kind, std::string_view token, std::string_view key,
                                                      std::int64_t now);

std::expected<VerifiedToken, TokenError> decode_access_token(std::string_view token);
std::expected<VerifiedToken, TokenError> decode_deployment_token(std::string_view token);
std::expected<VerifiedToken, TokenError> access_token_from_headers(const Headers& headers);
std::expected<VerifiedToken, TokenError> deployment_token_from_headers(const Headers& headers);

// Signs claims as an HS256 compact token (the command-line tool's local tokens).
std::expected<std::string, OAuth2Error> encode_token(const Claims& claims, std::string_view key);

}  // namespace kelv::oauth2
