// Refresh tokens, sessions, memberships and the audit trail.
#include "migrations/defs.h"

namespace kelv::db::migrations::defs {

namespace {

using S = std::vector<std::string>;

// The fixed text that starts the audit hash chain (21 characters, never changed once rows exist).
constexpr std::string_view kAuditChainStart = "kelv-audit-chain-root";

// Clears the rows before defining the fields. The field types are not wrapped in option<>, so an
// old row that lacked one, such as expires_at, would be refused on its next write; with the DELETE
// first there is no old row to convert.
S refresh_token_table() {
  const std::string_view t = "refresh_tokens";
  S s{"DELETE refresh_tokens;",           table(t),
      field("account_id", t, "string"),   field("created_at", t, "datetime"),
      field("expires_at", t, "datetime"), field("access_token", t, "string"),
      field("refresh_token", t, "string")};
  time_object(s, t);
  s.push_back(index("refresh_tokens_account_id", t, "account_id"));
  s.push_back(index("refresh_tokens_expires_at", t, "expires_at"));
  s.push_back(index("refresh_tokens_refresh_token", t, "refresh_token"));
  // A bare UPDATE with no SET rewrites each row, which makes SurrealDB apply defaults, VALUE
  // clauses and type checks to stored data. It comes last so that it sees the full set of
  // definitions.
  s.push_back("UPDATE refresh_tokens;");
  return s;
}

// The option type keeps projects without a domain valid, so the UPDATE can rewrite the rows
// without filling the field first.
S audit_project_domain() {
  return {"DEFINE FIELD IF NOT EXISTS domain ON TABLE project TYPE option<string> DEFAULT None;", "UPDATE project;"};
}

// A new row starts with the placeholder text in integrity_hash, and the event from audit_event()
// replaces it once the row exists. time.created is READONLY, which matters because it is both
// hashed and used to find the previous row. time.updated is computed anew at each write, including
// the event's own, so it cannot be part of the hash.
S audit_table() {
  const std::string_view t = "audit";
  S s{table(t),
      flexible("resource", t, "object"),
      flexible("actor", t, "object"),
      flexible("values", t, "array<object>"),
      field("status", t, "string"),
      field("severity", t, "string"),
      field("timestamp", t, "string"),
      field("time", t, "object DEFAULT {}"),
      field("time.created", t, "datetime DEFAULT time::now() READONLY"),
      field("time.updated", t, "datetime VALUE time::now()"),
      field("integrity_hash", t, "string DEFAULT 'AWAITING_HASH_CALCULATION'")};
  // Each pair is an index name followed by the field path it covers. audit_links() refers to
  // several of these indexes by name, so a rename here has to be matched there.
  for (auto [i, f] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"audit_timestamp", "timestamp"},
           {"audit_created", "time.created"},
           {"audit_modified", "time.modified"},
           {"audit_status", "status"},
           {"audit_severity", "severity"},
           {"audit_resource_organization_id", "resource.organization_id"},
           {"audit_resource_project_id", "resource.project_id"},
           {"audit_resource_name", "resource.name"},
           {"audit_resource_version", "resource.version"},
           {"audit_resource_path", "resource.path"},
           {"audit_resource_custom", "resource.custom"},
           {"audit_actor_account_id", "actor.account_id"},
           {"audit_actor_session_id", "actor.session_id"},
           {"audit_actor_api_key_name", "actor.api_key_name"},
       })
    s.push_back(index(i, t, f));
  return s;
}

std::string audit_event() {
  // The text passes through fmt::format, so the braces of the SQL block are doubled and the single
  // {} takes the chain start. The field order and the string casts are part of the hash:
  // recomputing it needs the same ones, and reordering them gives a different result for the same
  // row.
  return fmt::format(
      "DEFINE EVENT IF NOT EXISTS set_integrity_hash_audit ON TABLE audit WHEN $event = \"CREATE\" THEN {{ LET "
      "$previous_hash = (SELECT time.created, integrity_hash FROM audit WHERE id != $after.id ORDER BY time.created "
      "DESC LIMIT 1); UPDATE $after.id SET integrity_hash = crypto::sha256( string::concat( <string>resource, "
      "<string>actor, <string>values, <string>status, <string>severity, <string>timestamp, <string>time.created, "
      "(array::first($previous_hash).integrity_hash ?? \"{}\") ) ) }};",
      kAuditChainStart);
}

// Emptying the table first means no stored token has to meet the new rules. Afterwards a row
// written without token_type becomes 'Access' and one without revoked becomes false, while a type
// outside the three listed, even 'ci' in lower case, is refused.
S audit_refresh_tokens() {
  // IF EXISTS and IF NOT EXISTS let the list run where part of it is already in place. They also
  // mean that a field already defined with another type keeps that old definition.
  return {"DELETE refresh_tokens;",
          "REMOVE FIELD IF EXISTS access_token ON TABLE refresh_tokens;",
          "DEFINE FIELD IF NOT EXISTS token_type ON TABLE refresh_tokens TYPE string Default 'Access' ASSERT $value IN "
          "['Access','Deployment','CI'];",
          "DEFINE FIELD IF NOT EXISTS ci_scope ON TABLE refresh_tokens TYPE option<object>;",
          "DEFINE FIELD IF NOT EXISTS ci_scope.organization_id ON TABLE refresh_tokens TYPE string;",
          "DEFINE FIELD IF NOT EXISTS ci_scope.project_id ON TABLE refresh_tokens TYPE string;",
          "DEFINE FIELD IF NOT EXISTS revoked ON TABLE refresh_tokens TYPE bool DEFAULT false;",
          "DEFINE INDEX IF NOT EXISTS refresh_tokens_token_type ON TABLE refresh_tokens FIELDS token_type;",
          "DEFINE INDEX IF NOT EXISTS refresh_tokens_revoked ON TABLE refresh_tokens FIELDS revoked;",
          "UPDATE refresh_tokens;"};
}

// ENFORCED makes the database refuse a link unless both ends exist, so a token record has to be
// created before it is related to its account.
std::string account_has_refresh_tokens() {
  return "DEFINE TABLE IF NOT EXISTS account_has_refresh_tokens TYPE RELATION FROM account TO refresh_tokens ENFORCED;";
}

S audit_links() {
  const std::string_view t = "audit";
  // An SQL comment runs to the end of its line, so the \n after each "--" heading is needed.
  // Without it the statement behind the heading would become part of the comment and would not
  // run.
  S s{"-- Fetch all existing audit\nLET $_MIGRATE_AUDIT = (SELECT id, resource, actor FROM audit);",
      "-- Remove the old none-option fields.\nREMOVE FIELD IF EXISTS resource ON TABLE audit;",
      "REMOVE FIELD IF EXISTS actor ON TABLE audit;",
      "REMOVE INDEX IF EXISTS audit_actor_api_key_name ON TABLE audit;",
      "UPDATE audit;",
      "-- Re-add the old field as optional so it can be enforced\n" + field("resource", t, "object"),
      "-- Resource::Path\n" + field("resource.path", t, "option<string>"),
      field("resource.method", t, "option<string>"),
      field("resource.application", t, "option<string>"),
      "-- Resource::Custom\n" + field("resource.custom", t, "option<string>"),
      "-- Common Resource-parts\n" + field("resource.organization_id", t, "option<record<organization>>"),
      field("resource.project_id", t, "option<record<project>>"),
      field("resource.type", t, "string"),
      "-- Actor\n" + field("actor", t, "object"),
      field("actor.type", t, "string"),
      "-- Actor::System\n" + field("actor.identifier", t, "option<string>"),
      "-- Actor::User\n" + field("actor.account_id", t, "option<record<account>>"),
      field("actor.session_id", t, "option<string>"),
      field("actor.source_addr", t, "option<string>"),
      field("actor.source_agent", t, "option<string>"),
      "-- Actor::ApiKey\n" + field("actor.api_key_id", t, "option<string>"),
      R"(-- Inject the existing triggers.
FOR $audit IN $_MIGRATE_AUDIT {
    UPDATE $audit.id SET
        -- Reconstruct the actor object
        actor = {
            type: $audit.actor.type,
            identifier: $audit.actor.identifier,
            -- Check if the old account_id exists and convert it to a record link
            account_id: IF $audit.actor.account_id THEN type::thing('account', $audit.actor.account_id) ELSE NONE END,
            session_id: $audit.actor.session_id,
            source_addr: $audit.actor.source_addr,
            source_agent: $audit.actor.source_agent,
            api_key_id: $audit.actor.api_key_id
        },
        -- Reconstruct the resource object
        resource = {
            path: $audit.resource.path,
            method: $audit.resource.method,
            application: $audit.resource.application,
            custom: $audit.resource.custom,
            -- Check if the old organization_id exists and convert it to a record link
            organization_id: IF $audit.resource.organization_id THEN type::thing('organization', $audit.resource.organization_id) ELSE NONE END,
            -- Check if the old project_id exists and convert it to a record link
            project_id: IF $audit.resource.project_id THEN type::thing('project', $audit.resource.project_id) ELSE NONE END,
            type: $audit.resource.type
        }
    ;
};)",
      "-- Re-add indexes to make sure they still exists.\n" +
          index("audit_resource_organization_id", t, "resource.organization_id"),
      index("audit_resource_project_id", t, "resource.project_id"),
      index("audit_resource_name", t, "resource.name"),
      index("audit_resource_version", t, "resource.version"),
      index("audit_resource_path", t, "resource.path"),
      index("audit_resource_custom", t, "resource.custom"),
      index("audit_actor_account_id", t, "actor.account_id"),
      index("audit_actor_session_id", t, "actor.session_id"),
      index("audit_actor_api_key_id", t, "actor.api_key_id"),
      index("audit_timestamp", t, "timestamp")};
  return s;
}

// Same copy, drop and refill pattern as audit_links(), here for the owner of a token: account_id
// 'a1' becomes account:a1.
S membership_tokens() {
  // The old field has to go before the DEFINE, since IF NOT EXISTS would otherwise keep the string
  // type. The loop follows the DEFINE so that the links are checked against record<account>, and
  // the index returns last, over converted values.
  return {"LET $_MIGRATION_REFRESH_TOKENS = ( SELECT id, account_id FROM refresh_tokens );",
          "-- Remove the old none-option fields.\nREMOVE INDEX IF EXISTS refresh_tokens_account_id ON TABLE "
          "refresh_tokens;",
          "REMOVE FIELD IF EXISTS account_id ON TABLE refresh_tokens;",
          "UPDATE refresh_tokens;",
          "DEFINE FIELD IF NOT EXISTS account_id ON TABLE refresh_tokens TYPE record<account>;",
          "FOR $refresh_token IN $_MIGRATION_REFRESH_TOKENS { UPDATE $refresh_token.id SET account_id = "
          "type::thing('account', $refresh_token.account_id); };",
          "DEFINE INDEX IF NOT EXISTS refresh_tokens_account_id ON TABLE refresh_tokens FIELDS account_id;"};
}

// Works in two steps: the SELECT gathers a result for each membership, then the loop writes it
// back by id. The arrows walk from the membership to its organization and on to that
// organization's projects, keeping the id and name of each.
S membership_orgs() {
  // {0} is filled twice with the reserved organization, while the doubled braces around id, name
  // come out as the single braces SurrealQL expects.
  return {fmt::format("LET $_migration_org_rel = ( SELECT id, out->organization_has_projects->project.{{id, name}} as "
                      "projects, IF out.organization_id = '{0}' THEN 'Admin' ELSE IF "
                      "@in->account_has_organizations[Where out = type::thing('organization', '{0}')] != [] THEN "
                      "'Admin' ELSE 'Admin' END as role FROM account_has_organizations );",
                      kReservedOrganization),
          "FOR $account_rel_org IN $_migration_org_rel { UPDATE $account_rel_org.id SET projects = "
          "$account_rel_org.projects, role = $account_rel_org.role; };"};
}

S token_name_desc() {
  S s;
  // The type accepts a missing value, null or a string, so tokens stored earlier stay valid. No
  // UPDATE follows, so those rows get the null default only when they are next written.
  for (std::string_view f : {"name", "description", "source_addr", "user_agent"})
    s.push_back(fmt::format(
        "DEFINE FIELD IF NOT EXISTS {} ON TABLE refresh_tokens TYPE option<string | null> DEFAULT null;", f));
  return s;
}

}  // namespace

std::unique_ptr<Migration> adding_refresh_token_2025_07_19() {
  Definition d;
  d.name = "2025_07_19_adding_refresh_token";
  // The heading names "project" although the group is about refresh tokens; kept as recorded.
  d.app = [](std::string_view, const TrackedDatabase&) { return Sections{{"TABLE: project", refresh_token_table()}}; };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  d.printing = Migration::Printing::RefreshToken;
  return make(std::move(d));
}

std::unique_ptr<Migration> adding_audit_2025_07_18() {
  Definition d;
  d.name = "2025_07_18_adding_audit";
  // The event is appended after the audit table's own statements because it refers to that table
  // and its integrity_hash field. The relation likewise follows the changes to refresh_tokens, the
  // table it points to.
  d.app = [](std::string_view, const TrackedDatabase&) {
    S audit = audit_table();
    audit.push_back(audit_event());
    S tokens = audit_refresh_tokens();
    tokens.push_back(account_has_refresh_tokens());
    return Sections{
        {"Table: Project", audit_project_domain()}, {"TABLE: Audit", audit}, {"TABLE: Refresh_tokens", tokens}};
  };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  d.printing = Migration::Printing::ErrorInIn;
  return make(std::move(d));
}

std::unique_ptr<Migration> expanding_audit_links_2025_08_13() {
  Definition d;
  d.name = "2025_08_13_expanding_audit_links";
  // The second section dates each membership by the creation time of the organization it points
  // to, not by the time of the migration. It has no WHERE, so it sets added and role on all
  // memberships.
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{{"Table: Audit", audit_links()},
                    {"Table: Account has organization links",
                     S{"UPDATE account_has_organizations SET added = $this.out.time.created, role = 'Admin';"}}};
  };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  d.printing = Migration::Printing::ErrorInIn;
  return make(std::move(d));
}

// The sections use differently named variables, so neither overwrites the other's copied rows.
// failure and printing are not set here and keep the defaults of Definition.
std::unique_ptr<Migration> add_membership_handling_2025_08_27() {
  Definition d;
  d.name = "2025_08_27_add_membership_handling";
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{{"TABLE: Refresh-token", membership_tokens()},
                    {"TABLE: Account-has-organizations", membership_orgs()}};
  };
  return make(std::move(d));
}

// Removes the rows only; the table, its fields and its indexes stay, so new tokens can be stored
// straight away.
std::unique_ptr<Migration> invalidate_old_session_2025_09_23() {
  Definition d;
  d.name = "2025_09_23_invalidate_old_session";
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{{"Table: Refresh-tokens", S{"DELETE refresh_tokens;"}}};
  };
  return make(std::move(d));
}

std::unique_ptr<Migration> add_name_and_desc_for_refresh_token_2025_11_06() {
  Definition d;
  d.name = "2025_11_06_add_name_and_desc_for_refresh_token";
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{{"Table: Refresh_token", token_name_desc()}};
  };
  return make(std::move(d));
}

}  // namespace kelv::db::migrations::defs
