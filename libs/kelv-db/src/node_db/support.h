// SHA-256 with lower-case hexadecimal output (support::Sha256), and the first real failure of a
// response.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docdb/client.h"
#include "support/sha256.h"

namespace kelv::db::node_db {

using support::Sha256;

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
