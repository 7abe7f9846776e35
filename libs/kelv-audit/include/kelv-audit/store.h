// Saving audit records. The database layer implements `AuditStore` (one new record of the table
// `audit`, inside a transaction of its own); `MemoryAuditStore` stands in for it in tests.
#pragma once

#include <cstdio>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-audit/audit.h"

namespace kelv::audit {

// The statement the database layer runs between "BEGIN" and "COMMIT", with the record bound to
// the parameter "audit".
inline constexpr std::string_view kCreateAuditStatement =
    "CREATE audit CONTENT {\n                    $audit\n                };";

// Why a store could not keep a record: one of the store variants of `AuditErrorCode`
// (Unavailable, Conversion, Request, Statement) with the database error's display text.
class StoreFailure : public support::Error<AuditErrorCode> {
 public:
  StoreFailure(AuditErrorCode code, std::string display, std::string details = {})
      : support::Error<AuditErrorCode>(code, std::move(display)), details_(std::move(details)) {}
  // The refused statements' multi-line debug dump (Statement only).
  const std::string& details() const noexcept { return details_; }

 private:
  std::string details_;
};

class AuditStore {
 public:
  virtual ~AuditStore() = default;
  // Stores one record; thread-safe, each call independent.
  virtual std::expected<void, StoreFailure> create_audit(const AuditPost& post) = 0;
};

// Builds the record and stores it. Build failures come back unchanged and nothing is stored;
// store failures come back as `SaveFailed` (a refused statement also writes
// "Failed to save audit-log <debug> => debug `<record>`" to `err`). Never stops the program.
std::expected<void, AuditError> save_audit_post(const AuditPostBuilder& builder, AuditStore& store,
                                                std::FILE* err = stderr);

// An in-memory store for tests, with an optional injected failure.
class MemoryAuditStore final : public AuditStore {
 public:
  std::expected<void, StoreFailure> create_audit(const AuditPost& post) override;
  void fail_next_with(StoreFailure failure);
  std::vector<Json> records() const;  // serialised form, in order

 private:
  mutable std::mutex mutex_;
  std::vector<Json> records_;            // guarded by mutex_
  std::optional<StoreFailure> failure_;  // guarded by mutex_
};

}  // namespace kelv::audit
