// The runtime's own audit writer on the application database: the database form of an
// `AuditPost` (identifiers of accounts, organisations and projects stored as record links) and
// the `AuditStore` that keeps records in the table `audit`.
#pragma once

#include <expected>

#include "docdb/value.h"
#include "kelv-audit/audit.h"
#include "kelv-audit/store.h"
#include "kelv-db/sql_service.h"

namespace kelv::db {

// The record as a database object with `link_audit_ids` applied. Absent optional texts of the
// actor and the resource hold no value (NONE); JSON nulls inside actions stay null.
std::expected<docdb::Value, SqlError> audit_post_to_value(const kelv::audit::AuditPost& post);

// Stores each record with "BEGIN", the create statement bound to `$audit`, "COMMIT", on the
// client `get_db` gives at the time of the call.
class DbAuditStore final : public kelv::audit::AuditStore {
 public:
  std::expected<void, kelv::audit::StoreFailure> create_audit(const kelv::audit::AuditPost& post) override;
};

}  // namespace kelv::db
