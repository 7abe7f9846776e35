// Building blocks of the migration definitions: the statement forms every schema uses, and a
// migration object made from a definition record.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-db/migrations.h"

namespace kelv::db::migrations::defs {

// Identifiers are spliced in unquoted here and in the helpers below. SCHEMAFULL means that a
// column also needs a `field` statement. IF NOT EXISTS leaves an existing table as it stands, so
// editing such a statement does not reach a database that already has the object.
inline std::string table(std::string_view t) {
  return fmt::format("DEFINE TABLE IF NOT EXISTS {} SCHEMAFULL;", t);
}
// `clause`: the type and what follows it, e.g. "string", "datetime DEFAULT time::now()".
inline std::string field(std::string_view f, std::string_view t, std::string_view clause) {
  return fmt::format("DEFINE FIELD IF NOT EXISTS {} ON TABLE {} TYPE {};", f, t, clause);
}
// FLEXIBLE lets the object hold keys that have no field definition of their own, which a
// SCHEMAFULL table otherwise does not keep.
inline std::string flexible(std::string_view f, std::string_view t, std::string_view type) {
  return fmt::format("DEFINE FIELD IF NOT EXISTS {} ON TABLE {} FLEXIBLE TYPE {};", f, t, type);
}
// `fields` may be a comma-separated list, which makes one composite index: "email, github_id" with
// `unique` set rejects a repeated pair, not a repeated email.
inline std::string index(std::string_view i, std::string_view t, std::string_view fields, bool unique = false) {
  return fmt::format("DEFINE INDEX IF NOT EXISTS {} ON TABLE {} FIELDS {}{};", i, t, fields, unique ? " UNIQUE" : "");
}
// The parent object comes first, then its members. `created` is a DEFAULT, filled in when no value
// is given, while `updated` is a VALUE, set again on each write, so a bare `UPDATE table;` moves
// it too. The braces in `object DEFAULT {}` are argument text, so fmt leaves them alone.
inline void time_object(std::vector<std::string>& out, std::string_view t) {
  out.push_back(field("time", t, "object DEFAULT {}"));
  out.push_back(field("time.created", t, "datetime DEFAULT time::now()"));
  out.push_back(field("time.updated", t, "datetime VALUE time::now()"));
}
// ENFORCED makes the database refuse an edge whose end records do not exist, so rows must be
// written before their edges. The unique index on `in, out` allows one edge per pair.
inline void relation(std::vector<std::string>& out, std::string_view r, std::string_view from, std::string_view to) {
  out.push_back(fmt::format("DEFINE TABLE IF NOT EXISTS {} TYPE RELATION FROM {} TO {} ENFORCED;", r, from, to));
  out.push_back(fmt::format("DEFINE INDEX IF NOT EXISTS {}_unique_relation ON TABLE {} FIELDS in, out UNIQUE;", r, r));
}
// A string literal of the query language holding `text` unchanged.
inline std::string literal(std::string_view text) {
  // Quote and backslash each get a backslash in front, so `it's` becomes `'it\'s'` and cannot end
  // the literal early.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

using Sections = std::vector<Section>;

struct Definition {
  // A view that owns nothing: the text must outlive the definition, as the string literals
  // assigned in the definitions do.
  std::string_view name;
  std::function<Sections(std::string_view domain, const TrackedDatabase&)> app;
  std::function<Sections(std::string_view domain)> seed;
  std::function<Sections(const TrackedDatabase&)> node;
  // Sections for the same database as `app`, split up under titles. Where a definition sets both,
  // a statement added to one has to be added to the other.
  std::function<Sections(std::string_view domain, const TrackedDatabase&)> app_script;
  bool node_request = false;
  Migration::StatementFailure failure = Migration::StatementFailure::AllAsDetails;
  Migration::Printing printing = Migration::Printing::None;
};

std::unique_ptr<Migration> make(Definition definition);

// The definitions, in registry order within each file.
std::unique_ptr<Migration> init_2025_04_16();
std::unique_ptr<Migration> adding_refresh_token_2025_07_19();
std::unique_ptr<Migration> adding_audit_2025_07_18();
std::unique_ptr<Migration> update_generate_subdomain_2025_08_04();
std::unique_ptr<Migration> expanding_triggers_2025_08_06();
std::unique_ptr<Migration> expanding_audit_links_2025_08_13();
std::unique_ptr<Migration> add_billing_package_table_2025_08_19();
std::unique_ptr<Migration> add_application_counter_2025_08_20();
std::unique_ptr<Migration> update_application_for_billing_2025_08_22();
std::unique_ptr<Migration> add_membership_handling_2025_08_27();
std::unique_ptr<Migration> adding_default_domains_2025_09_03();
std::unique_ptr<Migration> egress_counter_updates_2025_09_08();
std::unique_ptr<Migration> adding_target_wasi_version_2025_09_10();
std::unique_ptr<Migration> moving_triggers_2025_09_18();
std::unique_ptr<Migration> invalidate_old_session_2025_09_23();
std::unique_ptr<Migration> remove_old_portal_2025_11_05();
std::unique_ptr<Migration> add_name_and_desc_for_refresh_token_2025_11_06();
std::unique_ptr<Migration> add_is_suspended_to_app_region_2025_11_11();
std::unique_ptr<Migration> remove_kelv_dev_package_2025_11_17();
std::unique_ptr<Migration> add_ip_to_node_2025_11_28();
std::unique_ptr<Migration> add_trigger_job_2025_11_24();
std::unique_ptr<Migration> expand_billing_package_2025_12_10();
std::unique_ptr<Migration> remove_node_event_2025_12_15();
std::unique_ptr<Migration> change_billing_package_2026_01_12();

// These ids appear in seed rows and in later updates that pick out the same rows, and some
// statements spell them out as text, so a changed value must be changed there as well.
inline constexpr std::string_view kNilId = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view kReservedOrganization = "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64";
inline constexpr std::string_view kReservedProject = "5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58";

}  // namespace kelv::db::migrations::defs
