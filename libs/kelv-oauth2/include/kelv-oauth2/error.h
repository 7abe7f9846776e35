// The error enumeration of the token library: the decoding key's checks, signing, the texts it
// reads (UUIDs, claims payloads), and why a token was refused. A token that fails its checks is a
// TokenError (token.h, an OAuth2Error with the token's subject and expiry) of one of the last four
// variants, the refusal a request gets, not a fault of the library; a token that cannot be decoded
// is InvalidToken or ExpiredToken alone.
#pragma once

#include <string_view>

#include "support/error.h"

namespace kelv::oauth2 {

enum class OAuth2ErrorCode {
  EmptyDecodingKey,
  DecodingKeyNotUtf8,
  SigningFailed,
  InvalidUuid,
  InvalidClaims,
  InvalidToken,    // malformed, badly signed, or of another kind or audience
  ExpiredToken,    // valid but for its expiry
  MissingSession,  // an access token without a session
  NoOrganization,  // no organisation in the claims
};
std::string_view debug_name(OAuth2ErrorCode code) noexcept;
using OAuth2Error = support::Error<OAuth2ErrorCode>;

}  // namespace kelv::oauth2
