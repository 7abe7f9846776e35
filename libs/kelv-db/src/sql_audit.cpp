// Audit records of the runtime itself, in the same database form as those the platform's own
// applications write through runtime-sql.
#include "kelv-db/sql_audit.h"

#include <nlohmann/json.hpp>
#include <string>

#include "kelv-db/db.h"

namespace kelv::db {

namespace {

// Optional texts are written as null by the JSON form; in the stored record they hold no value.
void drop_nulls(kelv::audit::Json& object) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    if (it->is_null())
      it = object.erase(it);
    else
      ++it;
  }
}

}  // namespace

std::expected<docdb::Value, SqlError> audit_post_to_value(const kelv::audit::AuditPost& post) {
  auto json = kelv::audit::audit_post_to_json(post);
  drop_nulls(json["actor"]);
  drop_nulls(json["resource"]);
  auto value = docdb::Value::from_json(nlohmann::json(json));
  if (!value) return std::unexpected(SqlError::value_conversion_failed("audit record nests too deeply"));
  return link_audit_ids(std::move(*value));
}

std::expected<void, kelv::audit::StoreFailure> DbAuditStore::create_audit(const kelv::audit::AuditPost& post) {
  using Failure = kelv::audit::StoreFailure;
  using Code = kelv::audit::AuditErrorCode;
  auto client = get_db();
  if (!client) return std::unexpected(Failure{Code::Unavailable, client.error().display()});
  auto value = audit_post_to_value(post);
  if (!value) return std::unexpected(Failure{Code::Conversion, value.error().text()});
  const std::string text = "BEGIN;\n" + std::string(kelv::audit::kCreateAuditStatement) + "\nCOMMIT;";
  auto response = client->query(text, {{"audit", std::move(*value)}});
  if (!response) return std::unexpected(Failure{Code::Request, response.error().display()});
  auto errors = response->take_errors();
  if (!errors.empty()) {
    std::vector<std::pair<std::size_t, docdb::DbError>> list(errors.begin(), errors.end());
    return std::unexpected(Failure{Code::Statement, errors.begin()->second.display(), statement_errors_details(list)});
  }
  return {};
}

}  // namespace kelv::db
