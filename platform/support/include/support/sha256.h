// SHA-256 digests in lower-case hexadecimal (OpenSSL underneath): of one text at once, or of a text
// given piece by piece.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace support {

// The digest of `bytes`, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A digest fed piece by piece: `update` any number of times, then `hex` once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given, 64 lower-case hexadecimal digits; ends the digest.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace support
