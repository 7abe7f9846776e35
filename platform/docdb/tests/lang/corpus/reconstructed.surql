-- query: export of a store (definitions, then data)
OPTION IMPORT;

-- ------------------------------
-- TABLE: application_has_versions
-- ------------------------------

DEFINE TABLE application_has_versions TYPE RELATION IN application OUT application_version SCHEMALESS PERMISSIONS NONE;
DEFINE FIELD in ON application_has_versions TYPE record<application> PERMISSIONS FULL;
DEFINE FIELD out ON application_has_versions TYPE record<application_version> PERMISSIONS FULL;
DEFINE TABLE application_region TYPE ANY SCHEMAFULL PERMISSIONS NONE;
DEFINE FIELD env[*] ON application_region TYPE object PERMISSIONS FULL;
DEFINE FIELD triggers[*].cors.allow_headers[*] ON application_region TYPE string PERMISSIONS FULL;
DEFINE FIELD capabilities.allowed_outgoing_urls[*] ON application_region TYPE string PERMISSIONS FULL;
DEFINE INDEX audit_status ON audit FIELDS status;
DEFINE EVENT cleanup ON cronjob_history WHEN $event = 'DELETE' THEN (DELETE cronjob_has_history WHERE out = $before.id);
DEFINE FUNCTION fn::generate_subdomain($input: string, $base_host: string) { RETURN $base_host; } PERMISSIONS FULL;

-- ------------------------------
-- TABLE DATA: application
-- ------------------------------

INSERT [ { id: application:⟨2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64:5e8d1b7a:portal⟩, kelv_status: { disabled_at: NONE, is_active: true }, name: 'portal', time: { created: d'2025-01-01T00:00:00Z', updated: d'2025-01-01T00:00:00.123456789Z' }, ratio: 1.5f, n: 3, tags: ['a', "it's"] } ];
INSERT RELATION [ { id: application_has_versions:abc123, in: application:a1, out: application_version:⟨v-1⟩ } ];
-- query: clearing a database
BEGIN;
REMOVE TABLE IF EXISTS application;
REMOVE TABLE IF EXISTS `application_region`;
COMMIT;
-- query: audit integrity event
DEFINE EVENT IF NOT EXISTS set_integrity_hash_audit ON TABLE audit WHEN $event = "CREATE" THEN { LET $previous_hash = (SELECT time.created, integrity_hash FROM audit WHERE id != $after.id ORDER BY time.created DESC LIMIT 1); UPDATE $after.id SET integrity_hash = crypto::sha256( string::concat( <string>resource, <string>actor, <string>values, <string>status, <string>severity, <string>timestamp, <string>time.created, (array::first($previous_hash).integrity_hash ?? "GENESIS") ) ) };
-- query: subdomain function
BEGIN;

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
        ;
COMMIT;
-- query: subdomain function, older form
DEFINE FUNCTION IF NOT EXISTS fn::generate_subdomain($input: string, $base_host: string) { IF $base_host == '127.0.0.1' { RETURN $base_host; }; LET $sha256 = crypto::sha256($input); LET $b64 = encoding::base64::encode(<bytes>string::slice($sha256, 0, 7)); RETURN string::join(".", string::slug(string::slice($b64, 0, 10)), $base_host); };
-- query: migration script block
        -- ------------------------------
        -- START MIGRATION: 2025_08_20_add_application_counter
        -- ------------------------------
        let $migration_exist = (SELECT * FROM _migration:2025_08_20_add_application_counter_APP_DB);
                        IF $migration_exist = [] THEN {
        -- ------------------------------
        -- TABLE: application_counter
        -- ------------------------------
DEFINE TABLE IF NOT EXISTS application_counter SCHEMAFULL;
DEFINE FIELD IF NOT EXISTS invocations ON TABLE application_counter TYPE number DEFAULT 0;
} END;

        -- ------------------------------
        -- END MIGRATION: 2025_08_20_add_application_counter
        -- ------------------------------
        
-- query: empty migration script block
        let $migration_exist = (SELECT * FROM _migration:2025_12_10_expand_billing_package_NODE_DB);
                        IF $migration_exist = [] THEN {
} END;
-- query: cron job history default
DEFINE FIELD IF NOT EXISTS triggered_by ON TABLE cronjob_history TYPE string DEFAULT '';
-- query: retention events
DEFINE EVENT IF NOT EXISTS adding_new_log ON TABLE log WHEN $event = "CREATE" THEN ( DELETE log WHERE time.created < time::now() - 7d );
DEFINE EVENT IF NOT EXISTS adding_new_metric_value ON TABLE metric_value WHEN $event = "CREATE" THEN ( DELETE metric_value WHERE timestamp < time::now() - 1h );
DEFINE FIELD IF NOT EXISTS severity ON TABLE log TYPE string ASSERT $value IN ['DEBUG', 'INFO', 'WARN', 'ERROR', 'FATAL'];
-- query: cron history edge cleanup
DEFINE EVENT cleanup_cronjob_history_edge ON TABLE cronjob_history WHEN $event = "DELETE" THEN ( DELETE cronjob_has_history WHERE out = $before.id );
-- query: plans
INSERT IGNORE INTO billing_package [ { id: billing_package:basic, max_applications: 5 }, { id: billing_package:kelv, max_applications: 65535 }, ];
-- query: application status event
DEFINE EVENT IF NOT EXISTS application_is_active_update
ON TABLE application
WHEN $before.kelv_status.is_active != $after.kelv_status.is_active THEN {
LET $application_regions = (
-- Select all application_regions from relating table where the version was connected to the updated application
SELECT out FROM application_version_has_regions WHERE in IN (
-- Select all application_version ids from relating table where in matches the updated application
SELECT value out as out FROM application_has_versions WHERE in = $value.id
)
);
-- Select the out value as VALUE to get a list of application_region ids
LET $application_region_ids = SELECT VALUE out FROM $application_regions;
LET $timestamp = IF $after.kelv_status.is_active {
None
} ELSE {
time::now()
};
UPDATE $application_region_ids SET kelv_status = {
is_active: $after.kelv_status.is_active,
disabled_at: $timestamp
};
};
-- query: links from relations
DEFINE FIELD IF NOT EXISTS organization ON TABLE project TYPE record<organization>;
LET $edges = SELECT in, out FROM organization_has_projects;
FOR $edge in $edges { UPDATE type::thing($edge.out) SET organization = $edge.in; };
DEFINE INDEX IF NOT EXISTS project_organization ON TABLE project FIELDS organization;
-- query: current deployment number
LET $version_record = (SELECT * FROM application_deployment_counter:`org:proj:app:1.0.0`);
LET $current_deployment_number = IF $version_record = [] THEN { 1 } ELSE { $version_record[0].deployment_number } END;
LET $current_deployment_number_str = string::concat('', $current_deployment_number);
RETURN SELECT $current_deployment_number FROM application_region WHERE ((id = type::thing('application_region','org:proj:app:1.0.0:eu_west:' + $current_deployment_number_str) AND file_hash = 'abc') OR (id = type::thing('application_region','org:proj:app:1.0.0:us:' + $current_deployment_number_str) AND file_hash = 'def')) AND active=true AND (target_triple = None OR target_triple = 'x86_64');
-- query: replaced application
LET $replaced_application =
                SELECT
                    name,
                    (@<-project_has_applications<-project)[0].project_id as project_id,
                    (@<-project_has_applications<-project<-organization_has_projects<-organization)[0].organization_id as organization_id,
                    (SELECT
                        VALUE file_hash
                    FROM @->application_has_versions->application_version->application_version_has_regions->application_region
                    WHERE active = true LIMIT 1)[0] as file_hash,
                    (SELECT
                        VALUE app_id
                    FROM @->application_has_versions->application_version->application_version_has_regions->application_region
                    WHERE active = true LIMIT 1)[0] as app_id
                FROM organization:`org-1`->organization_has_projects->project->project_has_applications->application WHERE name = 'app';
-- query: save application
BEGIN;
UPDATE application:`k1`->application_has_versions->application_version->application_version_has_regions->application_region SET active=false WHERE active=true;
LET $app_exists = (SELECT * FROM application:`k1`);
IF $app_exists = [] THEN {
                CREATE application:`k1` CONTENT {
                    name: 'app',
                    project_id: 'p1',
                    organization_id: 'o1',
                    organization: type::thing('organization', 'o1'),
                };
} END;
LET $app_ver_exists = (SELECT * FROM application_version:`r1`);
IF $app_ver_exists = [] THEN  {
                CREATE application_version:`r1` CONTENT {
                    version: '1.0.0',
                    pipeline_id: '',
                    deployment_number: 3,
                    application: type::thing('application', 'k1'),
                };
            } ELSE {
                UPDATE application_version:`r1` SET deployment_number = 3;
} END;
LET $app_region_eu_west_exists = (SELECT * FROM application_region:`d1`);
IF $app_region_eu_west_exists = [] THEN {
                    CREATE application_region:`d1` SET active = true, triggers = [{ ty: 'Http', path: '/', method: 'GET' }], env = {}, region = 'eu-west' ;
                    LET $_cronjob_id = (CREATE cronjob CONTENT { belongs_to: type::thing('application_region','d1'), schedule: '* * * * *', timeout: 30, next_execution: d'2025-01-01T00:00:00Z', status: 'Pending', }).id; RELATE application_region:`d1`->application_region_has_cronjobs->$_cronjob_id;
                } ELSE {
                    UPDATE application_region:`d1` SET active=true;
                } END;
IF $app_ver_exists = [] THEN RELATE application:`k1`->application_has_versions->application_version:`r1` END;
IF $app_exists = [] THEN RELATE project:`p1`->project_has_applications->application:`k1` END;
IF $app_region_eu_west_exists = [] THEN RELATE region:`eu_west`->region_has_applications->application_region:`d1` END;
COMMIT;
RETURN $replaced_application;
-- query: region rows of a release
SELECT * FROM application_version:`org:proj:app:1.0.0`->application_version_has_regions->application_region;
-- query: remove inactive edges
DELETE (SELECT VALUE(<-region_has_applications.id)[0] as id FROM region:`eu_west`->region_has_applications->application_region WHERE active = false);
-- query: claim jobs
UPDATE job SET  status = 'Claimed',  claimed_by = type::thing('node', $node_id),  claimed_at = time::now()  WHERE id IN $ids AND status = 'Queued'  RETURN id, belongs_to.app_id AS app_id, arguments, triggered_by, timeout, time.created as created, allow_parallel;
-- query: claim cron jobs
BEGIN;
LET $due_job = (  SELECT  id,  belongs_to.app_id as app_id,  schedule,  timeout,  next_execution  FROM  cronjob  WHERE  belongs_to.active  AND belongs_to.is_deleted = false  AND belongs_to.is_suspended = false  AND belongs_to.region = $region  AND next_execution <= time::now()  AND status = 'Pending'  AND belongs_to.target_wasi_version = $runtime_wasi_version  ORDER BY next_execution ASC LIMIT $max_jobs  );  IF count($due_job) > 0 {  UPDATE $due_job SET  status = 'Claimed',  claimed_by = type::thing('node',$node_id),  claimed_at = time::now()  };
COMMIT;
RETURN $due_job;
-- query: live triggers
LET $_fetched_from  = time::now(); // This is used to guarantee we don't miss any single updated trigger.
BEGIN;
SELECT
app_id, triggers[Where ty = 'Http'], active, is_suspended, kelv_status.is_active as kelv_is_active, $_fetched_from as fetched,
IF is_deleted THEN { 'Deleted' } ELSE IF time::unix(time.created) != time::unix(time.updated) THEN {'Updated'} ELSE { 'Created' } END as status
FROM type::thing('region',$region)->region_has_applications->application_region
WHERE
<datetime>$fetch_from < time.updated --Order here is really important!!!!!
AND target_wasi_version = $runtime_target_wasi_version
AND triggers[WHERE ty = 'Http'];
COMMIT;
-- query: purge deleted applications
BEGIN;
$_apps_to_remove = (SELECT VALUE id FROM application WHERE is_deleted = true AND time.updated < time::now() + 3600s);
FOR $_application_id IN $_apps_to_remove {
DELETE $_application_id<-project_has_applications;
DELETE $_application_id->application_has_versions->application_version->application_version_has_regions->application_region<-region_has_applications;
DELETE $_application_id->application_has_versions->application_version->application_version_has_regions->application_region->application_region_has_states->application_state;
DELETE $_application_id->application_has_versions->application_version->application_version_has_regions->application_region->application_region_has_cronjobs->cronjob->cronjob_has_history->cronjob_history;
DELETE $_application_id->application_has_versions->application_version->application_version_has_regions->application_region;
DELETE $_application_id->application_has_versions;
DELETE $_application_id;
};
COMMIT;
-- query: node maintenance
UPDATE node SET status = 'Inactive' WHERE (time::now() - time.updated ?? duration::from::secs(0)) > 60s AND status = 'Active';
DELETE FROM node WHERE (time::now() - time.updated ?? duration::from::secs(0)) > 10d AND status = 'Inactive';
DELETE log WHERE (time::now() - time.updated ?? duration::from::secs(0)) > 7d;
DELETE metric_histogram_value WHERE (time::now() - timestamp ?? duration::from::secs(0)) > 1d;
-- query: application counters
UPDATE application;
SELECT value id[0] FROM application_counter;
BEGIN;
UPDATE application
SET kelv_status.is_active = true, kelv_status.disabled_at = none
WHERE kelv_status.is_active = false
;
COMMIT;
-- query: counter upsert
BEGIN;
UPSERT application_counter:[type::thing('application', 'org:proj:app'), '2025-01']
                SET egress_b += 1024,
                    invocations += 1;
COMMIT;
-- query: application state
BEGIN;

                UPSERT application_state:['r1','n1'] SET app_id = 'a:b:c', node_id = 'n1',
                last_execution = { status: 'Success', details: { started: <datetime>'2025-01-01T00:00:00.000000000Z', load_duration: 1000, execution_duration: 2000 } };
let $exist_region_app_state = (SELECT * FROM application_region_has_states WHERE in = application_region:`d1` AND out = application_state:['r1', 'n1']);

            IF $exist_region_app_state =[] THEN RELATE application_region:`d1`->application_region_has_states->application_state:['r1', 'n1'] END;
COMMIT;
-- query: log store
BEGIN;
LET $existing_record = SELECT id,body FROM log:[time::now()-10s, $short_app_id, $severity, $node_id]..[time::now(), $short_app_id, $severity, $node_id] WHERE unique_hash = $unique_hash;
                LET $id = IF $existing_record AND $short_app_id != '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64:5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58:Kelv-runtime' THEN
                    $existing_record.id;
                ELSE
                    type::thing('log',[<datetime>$timestamp, $short_app_id, $severity, $node_id]);
                END;

                UPSERT $id SET
                    app_id = $app_id,
                    app_id_short = $short_app_id,
                    attributes = $attributes,
                    body = IF $existing_record AND $existing_record[0].body IS NOT NULL THEN
                        string::concat($existing_record[0].body, $body)
                    ELSE
                        $body
                    END,
                    node_id = $node_id,
                    severity = $severity,
                    timestamp = <datetime>$timestamp,
                    unique_hash = $unique_hash;
COMMIT;
-- query: metric store
BEGIN;
INSERT IGNORE INTO metric (id, node_version, node_id, node_name, scope_name, name, unit, description, app_name, project_id, organization_id, layer, metrics_type, attributes) VALUES (type::thing('metric', ['a:b:c', 'requests']), '1.0.0', 'n1', 'node', NONE, 'requests', '1', 'd', 'app', 'p', 'o', NONE, 'Sum', [{ key: 'k', value: 'v' }]);
INSERT IGNORE INTO metric_value (id, unique_hash, timestamp, value) VALUES (type::thing('metric_value', ['a:b:c', d'2025-01-01T00:00:00Z', 'h1', type::thing('metric', ['a:b:c', 'requests'])]), 'h1', d'2025-01-01T00:00:00Z', 12.5) , 
(type::thing('metric_value', ['a:b:c', d'2025-01-01T00:01:00Z', 'h2', type::thing('metric', ['a:b:c', 'requests'])]), 'h2', d'2025-01-01T00:01:00Z', 3) ON DUPLICATE KEY UPDATE value = $input.value;
INSERT IGNORE INTO metric_histogram_value (id, count, sum, max, min) VALUES ('x', 1, 2, 3, 4) ON DUPLICATE KEY UPDATE count = $input.count, sum = $input.sum, max = $input.max, min = $input.min;
COMMIT;
-- query: audit create
BEGIN;
CREATE audit CONTENT {
                    $audit
                };
COMMIT;
-- query: region seed
BEGIN;
INSERT IGNORE INTO region (id, name, provider) VALUES($runtime_region,$region,$provider);
COMMIT;
