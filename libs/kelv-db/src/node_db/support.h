// SHA-256 with lower-case hexadecimal output, and the first real failure of a response.
#pragma once

#include <openssl/evp.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docdb/client.h"

namespace kelv::db::node_db {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), digest(), nullptr); }
  void update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 15]);
    }
    return out;
  }

 private:
  // Fetched once: naming the digest by EVP_sha256() looks its implementation up on every init,
  // which costs more than hashing a log entry's few fields.
  static const EVP_MD* digest() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The request's failure, or the statement failure that undid a transaction (not the "was not
// executed due to a failed transaction" of the statements around it); nothing when all succeeded.
inline std::optional<docdb::DbError> request_failure(const std::expected<docdb::Response, docdb::DbError>& response) {
  if (!response) return response.error();
  std::optional<docdb::DbError> first;
  for (std::size_t i = 0; i < response->size(); ++i) {
    const auto& r = response->result(i);
    if (r) continue;
    if (r.error().code() != docdb::DbErrorCode::FailedTransaction) return r.error();
    if (!first) first = r.error();
  }
  return first;
}

}  // namespace kelv::db::node_db
