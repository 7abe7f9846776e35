// The error enumeration of the token library: the decoding key's checks, signing, and the texts
// it reads (UUIDs, claims payloads). A token that fails its checks is a TokenError (token.h),
// the refusal a request gets, not a fault of the library.
#pragma once

#include <string_view>

#include "support/error.h"

namespace kelv::oauth2 {

enum class OAuth2ErrorCode { EmptyDecodingKey, DecodingKeyNotUtf8, SigningFailed, InvalidUuid, InvalidClaims };
std::string_view debug_name(OAuth2ErrorCode code) noexcept;
using OAuth2Error = support::Error<OAuth2ErrorCode>;

}  // namespace kelv::oauth2
