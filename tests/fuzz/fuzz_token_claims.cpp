// Token decoding and claims reading: any input is refused or read, never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelv-oauth2/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kelv::oauth2::read_claims(text);
  (void)kelv::oauth2::verify_token(kelv::oauth2::TokenKind::Deployment, text, "kelvr", 1'800'000'000);
  (void)kelv::oauth2::bearer_token_from_value(text);
  return 0;
}
