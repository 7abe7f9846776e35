// Domains, region-row switches, node addresses, the subdomain function and the removals.
#include "migrations/defs.h"

namespace kelv::db::migrations::defs {

namespace {

using S = std::vector<std::string>;

// Line breaks matter here: the lines that begin with "//" are comments up to the line break.
constexpr std::string_view kGenerateSubdomain = R"(
        DEFINE FUNCTION OVERWRITE fn::generate_subdomain($input: string, $base_host: string, $exclude_subdomain: bool) {
            IF $base_host == '127.0.0.1' OR $exclude_subdomain {
                // For local environment we don't setup sub-domain,
                RETURN $base_host;
            };

            // 1. Compute the binary sha256 hash of the input
            LET $sha256 = crypto::sha256($input);

            // 2. Encode the first 7 bytes to a base64-encoded string.
            LET $b64 = encoding::base64::encode(<bytes>string::slice($sha256, 0, 7));

            // 3. Return the first 10 characters as your subdomain.
            // Use the string::slug for making sure the slice is url-friendly.
            // And join together with the base-url withe the delimiter "."
            RETURN string::join(".", string::slug(string::slice($b64, 0, 10)), $base_host);
        };
        )";

// The application key, in the form organization:project:name. The first two parts repeat
// kReservedOrganization and kReservedProject as text, so the three constants must change together.
constexpr std::string_view kPortal =
    "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64:5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58:kelv-local-portal";

}  // namespace

// Replaces the two-argument function from the init migration with one that takes
// `$exclude_subdomain`. OVERWRITE is needed because IF NOT EXISTS would keep the older form, and
// callers now pass three arguments. The hash is hexadecimal text, so the slice takes seven hex
// characters; those seven bytes encode to ten base64 characters before padding, which is the
// length kept for the subdomain.
std::unique_ptr<Migration> update_generate_subdomain_2025_08_04() {
  Definition d;
  d.name = "2025_08_04_update_generate_subdomain";
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{{"TABLE: project", S{std::string(kGenerateSubdomain)}}};
  };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  return make(std::move(d));
}

std::unique_ptr<Migration> adding_default_domains_2025_09_03() {
  Definition d;
  d.name = "2025_09_03_adding_default_domains";
  d.app = [](std::string_view, const TrackedDatabase&) {
    // The old domains are read into `$_domains` before the field is removed, otherwise there would
    // be nothing left to copy into default_domain. The index on `domain` goes before the field it
    // covers. For organizations `domain` then comes back as an optional field; for projects it was
    // optional already, so the loop copies the value and clears it in one update. Both sections
    // use the name `$_domains`, and each sets it anew before its loop.
    return Sections{
        {"TABLE: organization",
         S{"LET $_domains = (SELECT id, domain FROM organization);",
           "DEFINE FIELD IF NOT EXISTS default_domain ON TABLE organization TYPE string DEFAULT '127.0.0.1';",
           "REMOVE INDEX IF EXISTS organization_domain ON TABLE organization;",
           "REMOVE FIELD IF EXISTS domain ON TABLE organization;",
           "FOR $_domain IN $_domains { UPDATE $_domain.id SET default_domain = $_domain.domain };",
           "DEFINE FIELD IF NOT EXISTS domain ON TABLE organization TYPE option<string> DEFAULT None;",
           "UPDATE organization;"}},
        {"TABLE: project",
         S{"LET $_domains = (SELECT id, domain FROM project);",
           "DEFINE FIELD IF NOT EXISTS default_domain ON TABLE project TYPE option<string> DEFAULT None;",
           "FOR $_domain IN $_domains { UPDATE $_domain.id SET default_domain = $_domain.domain, domain = none };"}}};
  };
  d.printing = Migration::Printing::MigrationErrorOnRequest;
  return make(std::move(d));
}

std::unique_ptr<Migration> adding_target_wasi_version_2025_09_10() {
  Definition d;
  d.name = "2025_09_10_adding_target_wasi_version";
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{
        {"TABLE: application_region",
         S{"DEFINE FIELD IF NOT EXISTS target_wasi_version ON TABLE application_region TYPE string DEFAULT '';",
           "UPDATE application_region SET target_wasi_version = '';"}}};
  };
  d.printing = Migration::Printing::MigrationErrorOnRequest;
  return make(std::move(d));
}

std::unique_ptr<Migration> add_is_suspended_to_app_region_2025_11_11() {
  Definition d;
  d.name = "2025_11_11_add_is_suspended_to_app_region";
  d.app = [](std::string_view, const TrackedDatabase&) {
    // A DEFAULT serves rows created later; the UPDATE gives existing rows the same value. Running
    // the section again would set suspended regions back to false.
    return Sections{{"Table: Application region",
                     S{"DEFINE FIELD IF NOT EXISTS is_suspended ON TABLE application_region TYPE bool DEFAULT false;",
                       "UPDATE application_region SET is_suspended = false;"}}};
  };
  return make(std::move(d));
}

std::unique_ptr<Migration> add_ip_to_node_2025_11_28() {
  Definition d;
  d.name = "2025_11_28_add_ip_to_node";
  d.app = [](std::string_view, const TrackedDatabase&) {
    // ip_addresses is neither optional nor given a default, so existing nodes are set to an empty
    // list here and new ones must bring their own. The `.*.` fields describe each element, an
    // object with a name and an address. ip_addr may stay unset.
    return Sections{{"TABLE: node", S{"DEFINE FIELD IF NOT EXISTS ip_addr ON TABLE node TYPE option<string>;",
                                      "DEFINE FIELD IF NOT EXISTS ip_addresses ON TABLE node TYPE array<object>;",
                                      "DEFINE FIELD IF NOT EXISTS ip_addresses.*.name ON TABLE node TYPE string;",
                                      "DEFINE FIELD IF NOT EXISTS ip_addresses.*.addr ON TABLE node TYPE string;",
                                      "UPDATE node SET ip_addresses = [], ip_addr = None;"}}};
  };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  return make(std::move(d));
}

std::unique_ptr<Migration> remove_old_portal_2025_11_05() {
  Definition d;
  d.name = "2025_11_05_remove_old_portal";
  // Marks rows instead of deleting them: first the application, then its regions, reached over the
  // version edge and the region edge. The ids come from the edges, so this needs those edges to be
  // still in place.
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{
        {"Table: Application",
         S{fmt::format("LET $app_id = '{}';", kPortal), "let $_application_id = type::thing('application',$app_id);",
           "UPDATE $_application_id SET is_deleted = true;",
           "UPDATE $_application_id->application_has_versions->application_version->application_version_has_"
           "regions->application_region SET is_deleted = true;"}}};
  };
  // On the node database the portal's data is really deleted. The two value tables have array ids
  // whose first element is the application key, and logs hold the key in app_id_short. Metric rows
  // keep name, organization and project in separate columns, so all three are compared; the name
  // alone would also match an application called the same in another project.
  d.node = [](const TrackedDatabase&) {
    return Sections{{"Table: Logs & Metrics",
                     S{fmt::format("DELETE metric_histogram_value WHERE id[0] = '{}';", kPortal),
                       fmt::format("DELETE metric_value WHERE id[0] = '{}';", kPortal),
                       fmt::format("DELETE log WHERE app_id_short = '{}';", kPortal),
                       fmt::format("DELETE metric WHERE app_name = 'kelv-local-portal' AND organization_id = '{}' AND "
                                   "project_id = '{}';",
                                   kReservedOrganization, kReservedProject)}}};
  };
  return make(std::move(d));
}

std::unique_ptr<Migration> remove_node_event_2025_12_15() {
  Definition d;
  d.name = "2025_12_15_remove_node_event";
  // Drops the two events that the init migration puts on the node table. The names must match
  // those given there, because IF EXISTS passes over a wrong name without an error.
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{{"Table: node table", S{"REMOVE EVENT IF EXISTS inactivate_dead_nodes ON TABLE node;",
                                            "REMOVE EVENT IF EXISTS remove_dead_nodes ON TABLE node;"}}};
  };
  // These are the events `retention_event` creates in the init migration, named adding_new_ plus
  // the table name. Once they are gone, inserting a log or metric row no longer deletes old rows.
  d.node = [](const TrackedDatabase&) {
    return Sections{{"Table: log table", S{"REMOVE EVENT IF EXISTS adding_new_log ON TABLE log;"}},
                    {"Table: metrics table",
                     S{"REMOVE EVENT IF EXISTS adding_new_metric ON TABLE metric;",
                       "REMOVE EVENT IF EXISTS adding_new_metric_value ON TABLE metric_value;",
                       "REMOVE EVENT IF EXISTS adding_new_metric_histogram_value ON TABLE metric_histogram_value;"}}};
  };
  return make(std::move(d));
}

}  // namespace kelv::db::migrations::defs
