// 2025_04_16_init: the base schema of both databases and the seed rows of the application database.
#include "migrations/defs.h"

namespace kelv::db::migrations::defs {

namespace {

using S = std::vector<std::string>;

// The domain is configuration text, so it goes through `literal` before it becomes part of the
// statement: localhost gives `string DEFAULT 'localhost'`. The limit is a 16-bit number, so it is
// at most 65535. Later migrations replace both fields, the limit with a plan link and the domain
// with default_domain.
S organization(std::string_view domain, std::uint16_t max_apps) {
  S s{table("organization"),
      field("organization_id", "organization", "string"),
      field("name", "organization", "string"),
      field("description", "organization", "option<string>"),
      field("domain", "organization", fmt::format("string DEFAULT {}", literal(domain))),
      field("max_number_of_applications", "organization", fmt::format("number DEFAULT {}", max_apps))};
  time_object(s, "organization");
  s.push_back(index("organization_name", "organization", "name"));
  s.push_back(index("organization_domain", "organization", "domain"));
  // The only unique index on this table; two organizations may share a name or a domain.
  s.push_back(index("organization_organization_id_unique", "organization", "organization_id", true));
  return s;
}

// Uniqueness rests on project_id, so projects may share a name. The organization is not a column
// here: it is reached through the organization_has_projects edge.
S project() {
  S s{table("project"), field("project_id", "project", "string"), field("name", "project", "string"),
      field("description", "project", "option<string>"), field("domain", "project", "option<string> DEFAULT None")};
  time_object(s, "project");
  s.push_back(index("project_name", "project", "name"));
  s.push_back(index("project_project_id_unique", "project", "project_id", true));
  return s;
}

S node() {
  // status accepts exactly 'Active' or 'Inactive', spelled with the capital. `configuration` is
  // flexible, so its keys need no field definitions.
  S s{table("node"),
      field("node_version", "node", "string"),
      field("region", "node", "string"),
      field("node_id", "node", "string"),
      field("status", "node", "string ASSERT $value IN ['Active', 'Inactive']"),
      "DEFINE FIELD IF NOT EXISTS configuration ON TABLE node TYPE object flexible;"};
  time_object(s, "node");
  s.push_back(index("node_region", "node", "region"));
  s.push_back(index("node_time_updated", "node", "time.updated"));
  // Events are evaluated when a row of the table is written, not on a timer. remove_node_event
  // drops this one and the next by name, so a renamed event would stay behind.
  s.push_back(
      "DEFINE EVENT IF NOT EXISTS inactivate_dead_nodes ON TABLE node WHEN (node.time.updated ?? NONE) != NONE AND "
      "time::now() - node.time.updated > 60s AND node.status = 'Active' THEN { UPDATE node SET status = 'Inactive' "
      "WHERE time::now() - node.time.updated > 60s AND node.status = 'Active'; };");
  s.push_back(
      "DEFINE EVENT IF NOT EXISTS remove_dead_nodes ON TABLE node WHEN (node.time.updated ?? NONE) != NONE AND "
      "time::now() - node.time.updated > 10d AND node.status = 'Inactive' THEN { DELETE FROM node WHERE time::now() - "
      "node.time.updated > 10d AND node.status = 'Inactive'; };");
  return s;
}

// The unique index covers the pair, so the same email with another github_id counts as a different
// account.
S account() {
  S s{table("account"), field("email", "account", "string"), field("github_id", "account", "number"),
      field("display_name", "account", "string"), field("avatar", "account", "string")};
  time_object(s, "account");
  s.push_back(index("account_unique", "account", "email, github_id", true));
  return s;
}

// The name has to be unique only within one project of one organization. Both ids are plain
// strings with no check that the rows exist; the checked connection is the
// project_has_applications edge.
S application() {
  S s{table("application"), field("name", "application", "string"), field("project_id", "application", "string"),
      field("organization_id", "application", "string")};
  time_object(s, "application");
  s.push_back(index("application_unique", "application", "name, project_id, organization_id", true));
  s.push_back(index("application_organization_id", "application", "organization_id"));
  return s;
}

// A version string may come back with another deployment number or pipeline; only the full triple
// has to be unique. The application is not a column here but the `in` end of
// application_has_versions.
S application_version() {
  S s{table("application_version"), field("version", "application_version", "string"),
      field("pipeline_id", "application_version", "string"),
      field("deployment_number", "application_version", "number")};
  time_object(s, "application_version");
  s.push_back(
      index("application_version_unique", "application_version", "version, deployment_number, pipeline_id", true));
  return s;
}

S application_region() {
  const std::string_view t = "application_region";
  S s{table(t)};
  // A parent is listed before its members, and `.*.` stands for each element of an array. Apart
  // from the cors object and target_tripler, the fields are neither optional nor defaulted, so a
  // writer has to supply them.
  for (auto [f, ty] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"region", "string"},
           {"app_id", "string"},
           {"deployment_number", "number"},
           {"active", "bool"},
           {"triggers", "array<object>"},
           {"triggers.*.path", "string"},
           {"triggers.*.domain", "string"},
           {"triggers.*.method", "string"},
           {"triggers.*.ty", "string"},
           {"triggers.*.cors", "option<object>"},
           {"triggers.*.cors.allow_origin", "array<string>"},
           {"triggers.*.cors.allow_headers", "array<string>"},
           {"env", "array<object>"},
           {"env.*.name", "string"},
           {"env.*.ty", "string"},
           {"env.*.value", "string"},
           {"pipeline_id", "string"},
           {"file_hash", "string"},
           {"capabilities", "object"},
           {"capabilities.allowed_outgoing_urls", "array<string>"},
           {"scaling", "object"},
           {"scaling.max_parallel", "number"},
           {"scaling.max_memory", "string"},
           {"scaling.max_cpu", "number"},
           {"scaling.timeout", "string"},
           {"wasm_type", "string"},
           {"target_tripler", "option<string>"},
       })
    s.push_back(field(f, t, ty));
  time_object(s, t);
  s.push_back(index("application_region_region", t, "region"));
  // Unique on app_id alone, without the region: a given app_id can have only one row in this
  // table, whatever its region is.
  s.push_back(index("application_region_app_id", t, "app_id", true));
  s.push_back(index("application_region_active", t, "active"));
  s.push_back(index("application_region_file_hash", t, "file_hash"));
  s.push_back(index("application_region_target_tripler", t, "target_tripler"));
  return s;
}

// The same region name may exist once for each provider.
S region() {
  S s{table("region"), field("name", "region", "string"), field("provider", "region", "string")};
  time_object(s, "region");
  s.push_back(index("region_unique", "region", "name, provider", true));
  return s;
}

S deployment_counter() {
  const std::string_view t = "application_deployment_counter";
  S s{table(t), field("version", t, "string"), field("deployment_number", t, "number")};
  time_object(s, t);
  // Not a unique index, so the schema itself does not stop two counter rows for one version.
  s.push_back(index("application_deployment_counter_version", t, "version"));
  return s;
}

S application_state() {
  const std::string_view t = "application_state";
  // last_execution always needs a status, while `details` is flexible, so its keys can differ from
  // one status to another without a schema change.
  S s{table(t),
      field("node_id", t, "string"),
      field("app_id", t, "string"),
      field("last_execution", t, "object"),
      field("last_execution.status", t, "string"),
      flexible("last_execution.details", t, "object")};
  time_object(s, t);
  s.push_back(index("application_state_node_id", t, "node_id"));
  s.push_back(index("application_state_app_id", t, "app_id"));
  s.push_back(index("application_state_updated", t, "time.updated"));
  return s;
}

S application_execution() {
  const std::string_view t = "application_execution";
  // There is no `time` object here, unlike in most of these tables; the start time in
  // state.details is the one that is indexed. The three details members are typed, and other keys
  // are still accepted because the object is flexible.
  S s{table(t),
      field("app_id_short", t, "string"),
      field("state", t, "object"),
      field("state.status", t, "string"),
      flexible("state.details", t, "object"),
      flexible("state.details.started", t, "datetime"),
      flexible("state.details.load_duration", t, "number"),
      flexible("state.details.execution_duration", t, "number")};
  s.push_back(index("application_execution_app_id_short", t, "app_id_short"));
  s.push_back(index("application_execution_state_status", t, "state.status"));
  s.push_back(index("application_execution_state_details_started", t, "state.details.started"));
  // Kept disabled: a precomputed per-second/per-minute aggregate of the executions by
  // app_id_short and status (count, mean load and execution durations).
  s.push_back(
      "-- DEFINE TABLE aggregated_app_execution_history AS SELECT count() AS executions, app_id_short, "
      "state.status AS status FROM application_execution GROUP BY app_id_short, status;");
  return s;
}

// Returns the two statements of `relation` as a list, so that a relation can stand beside the
// tables in the section lists below.
S rel(std::string_view r, std::string_view from, std::string_view to) {
  S s;
  relation(s, r, from, to);
  return s;
}

// The two-argument form. update_generate_subdomain later overwrites it, and IF NOT EXISTS keeps
// this statement from putting the old form back on a database that has the new one.
std::string generate_subdomain() {
  return R"(DEFINE FUNCTION IF NOT EXISTS fn::generate_subdomain($input: string, $base_host: string) {
            IF $base_host == '127.0.0.1' {
                RETURN $base_host;
            };
            LET $sha256 = crypto::sha256($input);
            LET $b64 = encoding::base64::encode(<bytes>string::slice($sha256, 0, 7));
            RETURN string::join(".", string::slug(string::slice($b64, 0, 10)), $base_host);
        };)";
}

// Makes seeding repeatable: the first statement looks the edge up and the second creates it only
// when the result is empty. A plain RELATE on a second run would break the unique `in, out` index.
// The pair must run in order and share `var`; the name can be reused for another edge because LET
// sets it again first.
void edge_guard(S& s, std::string_view var, std::string_view rel, std::string_view from, std::string_view to) {
  s.push_back(fmt::format("LET {} = (SELECT * FROM {} WHERE in = {} AND out = {});", var, rel, from, to));
  s.push_back(fmt::format("IF {} = [] THEN RELATE {} ->{}->{}; END;", var, from, rel, to));
}

// Each edge comes after the rows it joins, since the relation tables are ENFORCED. The edge
// statements need full record ids, with backticks around the key because of its hyphens, while the
// inserts take the bare key.
S seeds(std::string_view domain) {
  const std::string nil_org = fmt::format("organization:`{}`", kNilId);
  const std::string nil_project = fmt::format("project:`{}`", kNilId);
  const std::string nil_account = fmt::format("account:`{}`", kNilId);
  const std::string org = fmt::format("organization:`{}`", kReservedOrganization);
  const std::string proj = fmt::format("project:`{}`", kReservedProject);
  S s;
  s.push_back(
      fmt::format("INSERT IGNORE INTO account (id, display_name, email, github_id, avatar) VALUES('{}','Local "
                  "User','local-user@localhost.invalid',0, '');",
                  kNilId));
  // IGNORE keeps an existing organization with its current values, so a changed domain setting
  // does not reach a row seeded earlier. The limit is written as 65535 instead of the configured
  // maximum, which applies only as the default for other organizations.
  s.push_back(
      fmt::format("INSERT IGNORE INTO organization (id, name, organization_id, domain, max_number_of_applications) "
                  "VALUES('{}','Kelv developer','{}', {}, 65535);",
                  kNilId, kNilId, literal(domain)));
  s.push_back(
      fmt::format("INSERT IGNORE INTO project (id, name, project_id, domain) VALUES('{}','Localhost', '{}', None);",
                  kNilId, kNilId));
  edge_guard(s, "$exists", "organization_has_projects", nil_org, nil_project);
  edge_guard(s, "$exists_account", "account_has_organizations", nil_account, nil_org);
  // The second organization gets a project edge but no account edge: the local user is tied only
  // to the nil organization.
  s.push_back(
      fmt::format("INSERT IGNORE INTO organization (id ,name, organization_id, domain, max_number_of_applications) "
                  "VALUES('{}', 'Kelv', '{}', {}, 65535);",
                  kReservedOrganization, kReservedOrganization, literal(domain)));
  s.push_back(
      fmt::format("INSERT IGNORE INTO project (id, name, project_id, domain) VALUES('{}','Kelv Backends', '{}', None);",
                  kReservedProject, kReservedProject));
  edge_guard(s, "$exists", "organization_has_projects", org, proj);
  return s;
}

// The configured limit for new organizations. It becomes part of the field definition, so changing
// the setting later does not alter a field that already exists.
std::uint16_t max_apps(const TrackedDatabase& o) {
  return o.app_db_maximum_number_of_applications_for_org.value;
}

// The node database: logs and metrics with their retention events.
S node_log() {
  const std::string_view t = "log";
  // The severity list is matched exactly, in capitals, so a writer must convert other spellings
  // first. app_id and app_id_short are optional, which lets a log line exist without an
  // application.
  S s{table(t),
      field("node_version", t, "string"),
      field("node_id", t, "string"),
      field("node_name", t, "string"),
      field("unique_hash", t, "string"),
      field("severity", t, "string ASSERT $value IN ['DEBUG', 'INFO', 'WARN', 'ERROR', 'FATAL']"),
      field("scope_name", t, "option<string>"),
      field("timestamp", t, "datetime"),
      field("body", t, "string"),
      field("app_id", t, "option<string>"),
      field("app_id_short", t, "option<string>"),
      field("attributes", t, "array<object>"),
      field("attributes.*.key", t, "string"),
      field("attributes.*.value", t, "string"),
      field("request_id", t, "number")};
  time_object(s, t);
  // Despite its name this index does not enforce uniqueness, as `unique` is left at false; rows
  // with an equal hash are accepted.
  s.push_back(index("log_unique_hash_index", t, "unique_hash"));
  // One composite index led by app_id_short, for reading one application's logs by severity and
  // time. The column order matters, as such an index helps when its leading columns are given.
  s.push_back("DEFINE INDEX IF NOT EXISTS idx_log_lookup ON TABLE log COLUMNS app_id_short, severity, timestamp;");
  s.push_back(index("log_app_id_timestamp", t, "timestamp"));
  s.push_back(index("log_app_id", t, "app_id"));
  s.push_back(index("log_severity", t, "severity"));
  s.push_back(index("log_node_id", t, "node_id"));
  return s;
}

S node_metric() {
  const std::string_view t = "metric";
  // Describes a metric, with its measurements in the two value tables. Application, project and
  // organization are separate optional columns, and remove_old_portal deletes by all three.
  // metrics_type is checked against a list, so a new kind of metric needs a changed assertion.
  S s{table(t),
      field("node_version", t, "string"),
      field("node_id", t, "string"),
      field("node_name", t, "string"),
      field("scope_name", t, "option<string>"),
      field("name", t, "string"),
      field("unit", t, "string"),
      field("description", t, "string"),
      field("app_name", t, "option<string>"),
      field("project_id", t, "option<string>"),
      field("organization_id", t, "option<string>"),
      field("layer", t, "option<string>"),
      field("metrics_type", t,
            "string ASSERT $value IN ['', 'Gauge', 'Sum', 'Histogram', 'ExponentialHistogram', 'Summary']"),
      field("attributes", t, "array<object>"),
      field("attributes.*.key", t, "string"),
      field("attributes.*.value", t, "string")};
  time_object(s, t);
  s.push_back(index("metric_name", t, "name"));
  s.push_back(index("metric_app_name", t, "app_name"));
  s.push_back(index("metric_project_id", t, "project_id"));
  s.push_back(index("metric_organization_id", t, "organization_id"));
  s.push_back(index("metric_attributes_key", t, "attributes.*.key"));
  s.push_back(index("metric_layer", t, "layer"));
  return s;
}

S node_metric_value() {
  const std::string_view t = "metric_value";
  // This table has no `time` object, so its retention event compares the measurement's own
  // `timestamp`, which is why that column is indexed.
  return {table(t), field("unique_hash", t, "string"), field("timestamp", t, "datetime"), field("value", t, "number"),
          index("metric_value_timestamp", t, "timestamp")};
}

S node_metric_histogram_value() {
  const std::string_view t = "metric_histogram_value";
  // One row holds a summary of a histogram at one moment: count, sum, max and min, with no fields
  // for the buckets. It is aged by `timestamp`, like metric_value.
  return {table(t),
          field("unique_hash", t, "string"),
          field("timestamp", t, "datetime"),
          field("count", t, "number"),
          field("sum", t, "number"),
          field("max", t, "number"),
          field("min", t, "number"),
          index("metric_histogram_value_timestamp", t, "timestamp")};
}

// The retention is a duration literal (checked at start-up), written without quotes.
std::string retention_event(std::string_view t, std::string_view age_field, std::string_view older_than) {
  // The numbered placeholders let one argument fill several spots. With ("metric_value",
  // "timestamp", "30d") the event adding_new_metric_value deletes rows whose timestamp is before
  // time::now() - 30d. It runs on each insert, so a table that receives no rows keeps its old
  // ones. The duration is stored in the event, and IF NOT EXISTS means that a later change of the
  // setting does not update it.
  return fmt::format(
      "DEFINE EVENT IF NOT EXISTS adding_new_{0} ON TABLE {0} WHEN $event = \"CREATE\" THEN ( DELETE {0} WHERE {1} < "
      "time::now() - {2} );",
      t, age_field, older_than);
}

}  // namespace

std::unique_ptr<Migration> init_2025_04_16() {
  Definition d;
  d.name = "2025_04_16_init";
  d.app = [](std::string_view domain, const TrackedDatabase& o) {
    S all;
    // Each relation is listed after both tables it joins. `part` is a copy because the elements of
    // an initializer list are const; the copy's strings can then be moved into `all`.
    for (S part :
         {organization(domain, max_apps(o)), project(), rel("organization_has_projects", "organization", "project"),
          node(), account(), rel("account_has_organizations", "account", "organization"), application(),
          application_version(), application_region(), rel("project_has_applications", "project", "application"),
          region(), deployment_counter(), application_state(), application_execution(),
          rel("region_has_applications", "region", "application_region"),
          rel("application_has_versions", "application", "application_version"),
          rel("application_version_has_regions", "application_version", "application_region"),
          rel("application_region_has_states", "application_region", "application_state"), S{generate_subdomain()}})
      for (auto& st : part) all.push_back(std::move(st));
    return Sections{{"", std::move(all)}};
  };
  // Seeds are kept out of `app`, so creating the schema and filling it can be run apart. They need
  // the schema first.
  d.seed = [](std::string_view domain) { return Sections{{"SEEDS: ", seeds(domain)}}; };
  // The same schema as `app` under one title per table, with the relations gathered after the
  // tables. Unlike `app` it includes the seeds, and they come last because they use both the
  // tables and the relations.
  d.app_script = [](std::string_view domain, const TrackedDatabase& o) {
    return Sections{
        {"TABLE: organization", organization(domain, max_apps(o))},
        {"TABLE: project", project()},
        {"TABLE: node", node()},
        {"TABLE: account", account()},
        {"TABLE: application", application()},
        {"TABLE: application version", application_version()},
        {"TABLE: application region", application_region()},
        {"TABLE: region", region()},
        {"TABLE: application deployment counter", deployment_counter()},
        {"TABLE: application state", application_state()},
        {"TABLE: application execution history", application_execution()},
        {"RELATION: region has applications", rel("region_has_applications", "region", "application_region")},
        {"RELATION: application has versions", rel("application_has_versions", "application", "application_version")},
        {"RELATION: application verison has regions",
         rel("application_version_has_regions", "application_version", "application_region")},
        {"RELATION: application region has states",
         rel("application_region_has_states", "application_region", "application_state")},
        {"RELATION: organization has projects", rel("organization_has_projects", "organization", "project")},
        {"RELATION: project has applications", rel("project_has_applications", "project", "application")},
        {"RELATION: Account has organizations", rel("account_has_organizations", "account", "organization")},
        {"FUNCTION: Generate subdomain", S{generate_subdomain()}},
        {"SEEDS: ", seeds(domain)},
    };
  };
  // Tables come before the events that delete from them. log and metric are aged by time.created,
  // the time of storing, while the two value tables are aged by the time of measurement. `older`
  // refers to the settings object and is used only during this call, since its text is copied into
  // the statements.
  d.node = [](const TrackedDatabase& o) {
    const std::string& older = o.node_db_delete_logs_older_than.value;
    return Sections{
        {"TABLE: log", node_log()},
        {"TABLE: metric", node_metric()},
        {"TABLE: metric value", node_metric_value()},
        {"TABLE: metric histogram value", node_metric_histogram_value()},
        {"EVENT: log delete", S{retention_event("log", "time.created", older)}},
        {"EVENT: metrics delete",
         S{retention_event("metric", "time.created", older), retention_event("metric_value", "timestamp", older),
           retention_event("metric_histogram_value", "timestamp", older)}},
        {"SEEDS: ", S{""}},
    };
  };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  d.printing = Migration::Printing::Init;
  return make(std::move(d));
}

}  // namespace kelv::db::migrations::defs
