/*
 * Signs and checks compact tokens, with everything on the checking side passing through decode.
 * decode splits the token, then checks header, signature, claims, expiry and audience in that
 * order, and reports a bare error code. The public decode_claims functions turn that code into a
 * worded error and differ only in which checks they switch off. verify_token adds the organisation
 * and session rules and reduces the claims to a VerifiedToken; the header and environment
 * functions are thin layers that find the token, the key and the time for it.
 */
#include "kelv-oauth2/token.h"
#include "support/utf8.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>

#include "json_limits.h"

namespace kelv::oauth2 {

// There is no default label, so a compiler's switch warning can point out an enumerator added
// without a name.
std::string_view debug_name(OAuth2ErrorCode code) noexcept {
  switch (code) {
    case OAuth2ErrorCode::EmptyDecodingKey:
      return "EmptyDecodingKey";
    case OAuth2ErrorCode::DecodingKeyNotUtf8:
      return "DecodingKeyNotUtf8";
    case OAuth2ErrorCode::SigningFailed:
      return "SigningFailed";
    case OAuth2ErrorCode::InvalidUuid:
      return "InvalidUuid";
    case OAuth2ErrorCode::InvalidClaims:
      return "InvalidClaims";
    case OAuth2ErrorCode::InvalidToken:
      return "InvalidToken";
    case OAuth2ErrorCode::ExpiredToken:
      return "ExpiredToken";
    case OAuth2ErrorCode::MissingSession:
      return "MissingSession";
    case OAuth2ErrorCode::NoOrganization:
      return "NoOrganization";
  }
  return "";
}

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters, and no padding is written. A tail of one byte gives two
// characters and a tail of two gives three, with the unused low bits zero: "A" (0x41) splits into
// 16 and 16, hence "QQ". The casts to unsigned char stop bytes from 0x80 up from being
// sign-extended into the other bits.
std::string base64url_encode(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Unpadded base64url; refuses padding, foreign characters and non-canonical trailing bits.
std::optional<std::string> base64url_decode(std::string_view in) {
  // One leftover character carries 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (in.size() % 4 == 1) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already written out are shifted off the top over time. Only the lowest `bits` bits
    // still count, and the mask below picks out one byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that each byte string has exactly one accepted text. "QQ"
  // decodes to "A" with four zero bits left, while "QR" would give the same byte but leaves a 1
  // and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> mac{};
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // The data pointer of an empty view may be null, so an empty key is passed as a valid pointer
  // with length 0.
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac.data(), &len);
  return mac;
}

// `kind` none: any audience; `key` none: the signature is not checked (only its presence).
std::expected<Claims, OAuth2ErrorCode> decode(std::optional<TokenKind> kind, std::string_view token,
                                              std::optional<std::string_view> key, std::optional<std::int64_t> now) {
  const auto invalid = std::unexpected(OAuth2ErrorCode::InvalidToken);
  if (token.size() > kMaxTokenBytes) return invalid;
  std::size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return invalid;
  std::size_t d2 = token.find('.', d1 + 1);
  // Exactly two dots are required. In "aa.bbb.cc" they are at 2 and 6, which gives the parts "aa",
  // "bbb" and "cc".
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return invalid;
  std::string_view header_b64 = token.substr(0, d1);
  std::string_view payload_b64 = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view signature_b64 = token.substr(d2 + 1);
  if (header_b64.size() > kMaxHeaderSegmentBytes) return invalid;

  // Header: a small JSON object whose "alg" is exactly "HS256".
  auto header_text = base64url_decode(header_b64);
  if (!header_text) return invalid;
  auto header = parse_strict_json(*header_text, 2);
  if (!header || !header->is_object()) return invalid;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256") return invalid;

  // Signature over the first two parts exactly as they stand, compared in constant time.
  if (key) {
    auto signature = base64url_decode(signature_b64);
    // The comparison below reads a fixed 32 bytes from both sides, so the length has to be settled
    // first.
    if (!signature || signature->size() != 32) return invalid;
    // The signed text runs up to the second dot, including the first one, which matches
    // signing_input in encode_token.
    auto expected = hmac_sha256(*key, token.substr(0, d2));
    if (CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0) return invalid;
  }

  // The payload is decoded and parsed only after the signature has passed, when a key is given.
  auto payload = base64url_decode(payload_b64);
  if (!payload) return invalid;
  auto claims = read_claims(*payload);
  // The diagnostic text of read_claims is dropped here; callers learn only that the token is
  // invalid.
  if (!claims) return invalid;
  if (now) {
    // With now = 1000 the limit is 940: exp 940 still passes, 939 has expired. The test for a
    // positive limit matters because a negative one, cast to unsigned, would become huge and make
    // nearly every token look expired.
    std::int64_t limit = *now - kExpiryLeewaySeconds;
    if (limit > 0 && claims->exp < static_cast<std::uint64_t>(limit))
      return std::unexpected(OAuth2ErrorCode::ExpiredToken);
  }
  // This comes after the expiry, so an expired token of another kind is reported as ExpiredToken.
  // verify_token relies on a second decode to tell the two apart.
  if (kind && claims->aud != token_kind_text(*kind)) return invalid;
  return std::move(*claims);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Supplies the environment's key and the current time to verify_token, which takes both as
// arguments and so can be run with fixed values.
std::expected<VerifiedToken, TokenError> check_with_environment(TokenKind kind, std::string_view token) {
  auto key = jwt_decoding_key();
  // A key the start-up would refuse fails every token instead of falling back to another key.
  if (!key) return std::unexpected(TokenError{});
  return verify_token(kind, token, key->bytes, now_seconds());
}

}  // namespace

namespace {

// The default covers InvalidToken and also the codes that are not token refusals.
std::string token_sentence(OAuth2ErrorCode code) {
  switch (code) {
    case OAuth2ErrorCode::ExpiredToken:
      return "The token has expired";
    case OAuth2ErrorCode::MissingSession:
      return "The token names no session";
    case OAuth2ErrorCode::NoOrganization:
      return "The token names no organization it may act for";
    default:
      return "The token is invalid";
  }
}

}  // namespace

TokenError::TokenError() : TokenError(OAuth2ErrorCode::InvalidToken, std::nullopt, std::nullopt) {}

TokenError::TokenError(OAuth2ErrorCode code, std::optional<Uuid> subject,
                       std::optional<std::chrono::sys_seconds> expired_at)
    : OAuth2Error(code, token_sentence(code)), subject_(std::move(subject)), expired_at_(expired_at) {}

// Unset and empty are different cases: only an unset variable selects the default key. is_default
// reports that choice, not the text, so a variable set to the default's own text still gives
// false.
std::expected<DecodingKey, OAuth2Error> jwt_decoding_key(const std::optional<std::string>& value) {
  if (!value) return DecodingKey{std::string(kDefaultJwtDecodingKey), true};
  if (value->empty()) {
    return std::unexpected(OAuth2Error(OAuth2ErrorCode::EmptyDecodingKey, "JWT_DECODING_KEY is set but empty"));
  }
  if (!support::utf8::valid(*value)) {
    return std::unexpected(OAuth2Error(OAuth2ErrorCode::DecodingKeyNotUtf8, "JWT_DECODING_KEY is not valid UTF-8"));
  }
  return DecodingKey{*value, false};
}

std::expected<DecodingKey, OAuth2Error> jwt_decoding_key() {
  const char* v = std::getenv("JWT_DECODING_KEY");
  return jwt_decoding_key(v == nullptr ? std::nullopt : std::optional<std::string>(v));
}

// The view points into `headers`, which must outlive it. A header that is present but empty gives
// an empty view, not none.
std::optional<std::string_view> first_header_value(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      // tolower is undefined for negative values other than EOF, so the characters go through
      // unsigned char.
      auto a = static_cast<unsigned char>(h.name[i]), b = static_cast<unsigned char>(name[i]);
      same = std::tolower(a) == std::tolower(b);
    }
    if (same) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string> bearer_token_from_value(std::string_view value) {
  // The length test comes first, as it makes reading index 6 and the later substr(7) valid.
  if (value.size() <= 6 || value[6] != ' ') return std::nullopt;
  constexpr std::string_view kScheme = "bearer";
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return std::nullopt;
  }
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  std::string_view token = value.substr(7);
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  // Trailing blanks stay in the token. "Bearer " with nothing after it gives an empty token rather
  // than none; decode then refuses it for having no dots.
  return std::string(token);
}

// Only the first Authorization header counts: if it holds no bearer token, later ones are not
// tried.
std::optional<std::string> bearer_token_from_headers(const Headers& headers) {
  auto v = first_header_value(headers, "authorization");
  if (!v) return std::nullopt;
  return bearer_token_from_value(*v);
}

namespace {

// A decoding failure as the library's error, worded as the refusal of the same variant.
std::expected<Claims, OAuth2Error> as_error(std::expected<Claims, OAuth2ErrorCode> decoded) {
  if (!decoded) return std::unexpected(OAuth2Error(decoded.error(), token_sentence(decoded.error())));
  return std::move(*decoded);
}

}  // namespace

std::expected<Claims, OAuth2Error> decode_claims(TokenKind kind, std::string_view token, std::string_view key,
                                                 std::int64_t now) {
  return as_error(decode(kind, token, key, now));
}

std::expected<Claims, OAuth2Error> decode_claims_unverified(std::string_view token, std::int64_t now) {
  return as_error(decode(std::nullopt, token, std::nullopt, now));
}

std::expected<Claims, OAuth2Error> decode_claims_ignoring_expiry(TokenKind kind, std::string_view token,
                                                                 std::string_view key) {
  return as_error(decode(kind, token, key, std::nullopt));
}

std::expected<VerifiedToken, TokenError> verify_token(TokenKind kind, std::string_view token, std::string_view key,
                                                      std::int64_t now) {
  // Refresh tokens are refused before any decoding, so a valid one gets the same InvalidToken as a
  // broken one.
  if (kind == TokenKind::Refresh) return std::unexpected(TokenError{});
  // The variant alone is enough here: the refusal is worded by TokenError.
  auto claims = decode(kind, token, key, now);
  if (!claims) {
    if (claims.error() != OAuth2ErrorCode::ExpiredToken) return std::unexpected(TokenError{});
    // decode returns no claims for an expired token, so it runs again without a time to obtain the
    // subject and expiry. This pass also reaches the audience check, so an expired token of
    // another kind ends as InvalidToken.
    auto again = decode(kind, token, key, std::nullopt);
    if (!again) return std::unexpected(TokenError{});
    // The cast cannot overflow: the token counted as expired, so exp lies below a limit that is
    // itself a positive int64.
    auto at = std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(again->exp)));
    return std::unexpected(TokenError{OAuth2ErrorCode::ExpiredToken, again->sub, at});
  }
  const Claims& c = *claims;
  // Only the first organisation is considered. A deployment token may list at most one project in
  // it, and two or more count as naming no organisation; access tokens have no such limit. This is
  // tested before the session, so a token lacking both is reported as NoOrganization.
  bool no_org =
      c.organizations.empty() || (kind == TokenKind::Deployment && c.organizations.front().projects.size() >= 2);
  if (no_org) return std::unexpected(TokenError{OAuth2ErrorCode::NoOrganization, c.sub, std::nullopt});
  if (!c.session_id) return std::unexpected(TokenError{OAuth2ErrorCode::MissingSession, c.sub, std::nullopt});
  // An api_key_id in an access token's claims is left out here.
  return VerifiedToken{c.organizations.front(), c.sub, *c.session_id,
                       kind == TokenKind::Deployment ? c.api_key_id : std::nullopt};
}

std::expected<VerifiedToken, TokenError> decode_access_token(std::string_view token) {
  return check_with_environment(TokenKind::Access, token);
}

std::expected<VerifiedToken, TokenError> decode_deployment_token(std::string_view token) {
  return check_with_environment(TokenKind::Deployment, token);
}

std::expected<VerifiedToken, TokenError> access_token_from_headers(const Headers& headers) {
  auto token = bearer_token_from_headers(headers);
  if (!token) return std::unexpected(TokenError{});
  return decode_access_token(*token);
}

std::expected<VerifiedToken, TokenError> deployment_token_from_headers(const Headers& headers) {
  auto token = bearer_token_from_headers(headers);
  if (!token) return std::unexpected(TokenError{});
  return decode_deployment_token(*token);
}

// Builds the text that decode takes apart: two base64url parts joined by a dot, then the MAC over
// exactly that text. The claims are signed as given, without looking at their expiry or audience.
std::expected<std::string, OAuth2Error> encode_token(const Claims& claims, std::string_view key) {
  std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  std::string payload = base64url_encode(claims_to_json(claims).dump());
  std::string signing_input = header + "." + payload;
  auto mac = hmac_sha256(key, signing_input);
  // The 32 MAC bytes become 43 characters: 40 for the first 30 bytes and 3 for the last two.
  return signing_input + "." +
         base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

}  // namespace kelv::oauth2
