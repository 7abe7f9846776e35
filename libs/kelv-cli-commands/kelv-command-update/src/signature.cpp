// Ed25519 signature check of a downloaded release (OpenSSL).
#include <openssl/evp.h>

#include <cctype>
#include <memory>

#include "kelv-command-update/update.h"

namespace kelv::update {

namespace {

// An odd digit count or a character outside 0-9, a-f and A-F gives nothing. Empty text gives an
// empty vector, not a failure, so the caller has to check the length. "a7" becomes 10 * 16 + 7 =
// 167.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::span<const std::uint8_t> text) {
  std::string t;
  for (auto c : text)
    if (!std::isspace(c)) t.push_back(static_cast<char>(c));
  if (t.empty() || t.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(t.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: 88
  // characters ending in "==" give n = 66, less 2 is the 64 bytes of a signature.
  std::size_t pad = (t.size() >= 1 && t.back() == '=') + (t.size() >= 2 && t[t.size() - 2] == '=');
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

UpdateResult<> verify_signature(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                                std::string_view public_key_hex) {
  auto key = from_hex(public_key_hex);
  if (!key || key->size() != 32)
    return std::unexpected(UpdateError(UpdateErrorCode::NoKey, "This build of kelv has no key to check updates with"));
  std::vector<std::uint8_t> sig(signature.begin(), signature.end());
  // Exactly 64 bytes are taken as the raw signature; any other length has to be base64 text. The
  // base64 of 64 bytes has 88 characters, so the length alone tells the two forms apart.
  if (sig.size() != 64) {
    auto decoded = from_base64(signature);
    if (!decoded || decoded->size() != 64)
      return std::unexpected(UpdateError(UpdateErrorCode::BadSignature, "The release's signature is malformed"));
    sig = std::move(*decoded);
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest stays null and the data goes to EVP_DigestVerify
  // in one call instead of through update calls.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return std::unexpected(UpdateError(UpdateErrorCode::NoKey, "The update key of this build cannot be used"));
  // Only 1 means a match; 0 (no match) and negative values (other errors) both end as
  // BadSignature.
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) != 1)
    return std::unexpected(UpdateError(UpdateErrorCode::BadSignature,
                                       "The release's signature does not match its archive: nothing was changed"));
  return {};
}

}  // namespace kelv::update
