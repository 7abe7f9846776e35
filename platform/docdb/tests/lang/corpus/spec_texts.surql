-- This file is superseded by system_texts.surql: the same entries, labelled by area instead of by
-- number (the entry numbers #n are unchanged; the dump-sanitiser patterns are 'storage-move #n').
-- It stays only until the engine's corpus test reads the new file, then it is removed.
-- query: 7.105 #0
SELECT organization_id, billing_package.max_cron_job_timeout_seconds as max_cron_job_timeout_seconds, billing_package.min_cron_job_delay_seconds as min_cron_job_delay_seconds, billing_package.max_job_timeout_seconds as max_job_timeout_seconds, billing_package.max_applications as max_number_of_applications, math::sum((SELECT VALUE count() FROM @->organization_has_projects->project->project_has_applications->application WHERE is_deleted = false AND array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true]) > 0)) as number_of_applications, billing_package.max_cron_job_applications as max_number_of_cronjobs, billing_package.max_job_applications as max_number_of_jobs, math::sum((SELECT VALUE count() FROM @->organization_has_projects->project->project_has_applications->application WHERE is_deleted = false AND array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='Cronjob']]) >0 )) as number_of_cronjobs, math::sum((SELECT VALUE count() FROM @->organization_has_projects->project->project_has_applications->application WHERE is_deleted = false AND array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='Job']]) >0 )) as number_of_jobs, billing_package.max_long_running_applications as max_number_of_long_runnings, math::sum((SELECT VALUE count() FROM @->organization_has_projects->project->project_has_applications->application WHERE is_deleted = false AND array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='LongRunning']]) >0 )) as number_of_long_runnings, (SELECT project_id, name, IF array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='Cronjob']]) >0 THEN {'CronJob'} ELSE IF array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='Job']]) >0 THEN {'Job'} ELSE IF array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='LongRunning']]) >0 THEN {'LongRunning'} ELSE {'Http'} END as app_type FROM @->organization_has_projects->project->project_has_applications->application ).* as applications FROM type::thing('organization', 'organization_id-1');
-- query: 7.106 #1
SELECT value kelv_status FROM application WHERE id = application:`application-1`
-- query: 7.106 #2
LET $version_record = (SELECT * FROM application_deployment_counter:`release-1`);
-- query: 7.106 #3
LET $current_deployment_number = IF $version_record = [] THEN { 1 } ELSE { $version_record[0].deployment_number } END;
-- query: 7.106 #4
LET $current_deployment_number_str = string::concat('', $current_deployment_number);
-- query: 7.106 #5
LET $next_deployment_number = IF $version_record = [] THEN 1 ELSE $version_record[0].deployment_number + 1 END;
-- query: 7.106 #6
IF $version_record = [] THEN CREATE application_deployment_counter:`release-1` SET version = 'version-1', deployment_number = $next_deployment_number ELSE UPDATE application_deployment_counter:`release-1` SET deployment_number = $next_deployment_number END;
-- query: 7.106 #7
RETURN $next_deployment_number;
-- query: 7.106 #8
SELECT * FROM application_version:`release-1`->application_version_has_regions->application_region WHERE active = true AND file_hash = 'file_hash-1' AND region = 'region-1';
-- query: 7.107 #9
LET $replaced_application = SELECT name, (@<-project_has_applications<-project)[0].project_id as project_id, (@<-project_has_applications<-project<-organization_has_projects<-organization)[0].organization_id as organization_id, (SELECT VALUE file_hash FROM @->application_has_versions->application_version->application_version_has_regions->application_region WHERE active = true LIMIT 1)[0] as file_hash, (SELECT VALUE app_id FROM @->application_has_versions->application_version->application_version_has_regions->application_region WHERE active = true LIMIT 1)[0] as app_id FROM organization:`organization-id-1`->organization_has_projects->project->project_has_applications->application WHERE name = 'name-1';
-- query: 7.107 #10
UPDATE application:`application-key-1`->application_has_versions->application_version->application_version_has_regions->application_region SET active=false WHERE active=true
-- query: 7.107 #11
LET $app_exists = (SELECT * FROM application:`application-key-1`);
-- query: 7.107 #12
IF $app_exists = [] THEN { CREATE application:`application-key-1` CONTENT { name: 'name-1', project_id: 'project_id-1', organization_id: 'organization_id-1', organization: type::thing('organization', 'organization_id-1'), }; } END;
-- query: 7.107 #13
LET $app_ver_exists = (SELECT * FROM application_version:`release-key-1`);
-- query: 7.107 #14
IF $app_ver_exists = [] THEN { CREATE application_version:`release-key-1` CONTENT { version: 'version-1', pipeline_id: 'pipeline_id-1', deployment_number: 1, application: type::thing('application', 'application_key-1'), }; } ELSE { UPDATE application_version:`release-key-1` SET deployment_number = 1; } END;
-- query: 7.107 #15
IF $app_ver_exists = [] THEN RELATE application:`application-key-1`->application_has_versions->application_version:`release-key-1` END;
-- query: 7.107 #16
IF $app_exists = [] THEN RELATE project:`project-id-1`->project_has_applications->application:`application-key-1` END;
-- query: 7.107 #17
RETURN $replaced_application;
-- query: 7.107 #18
LET $app_region_0_exists = (SELECT * FROM application_region:`deployment-key-1`);
-- query: 7.107 #19
LET $_cronjob_id = (CREATE cronjob CONTENT { belongs_to: type::thing('application_region','deployment_key-1'), schedule: 'schedule-1', timeout: 1, next_execution: d'2025-01-01T00:00:00Z', status: 'Pending', }).id; RELATE application_region:`deployment-key-1`->application_region_has_cronjobs->$_cronjob_id;
-- query: 7.107 #20
LET $_long_running_id = (CREATE long_running CONTENT { belongs_to: type::thing('application_region','deployment_key-1'), domain: None, status: 'Pending', }).id; RELATE application_region:`deployment-key-1`->application_region_has_long_running->$_long_running_id;
-- query: 7.107 #21
IF $app_region_0_exists = [] THEN RELATE application_version:`release-key-1`->application_version_has_regions->application_region:`deployment-key-1` END;
-- query: 7.107 #22
IF $app_region_0_exists = [] THEN RELATE region:`region-part-1`->region_has_applications->application_region:`deployment-key-1` END;
-- query: 7.107 #23
DELETE (SELECT VALUE(<-region_has_applications.id)[0] as id FROM region:`region-1`->region_has_applications->application_region WHERE active = false);
-- query: 7.108 #24
UPSERT application_state:['release_key-1','node_id-1'] SET app_id = 'app_id-1', node_id = 'node_id-1', last_execution = { status: 'NotCalled', details: { loaded: <datetime>'2025-01-01T00:00:00.123456789Z' } };
-- query: 7.108 #25
UPSERT application_state:['release_key-1','node_id-1'] SET app_id = 'app_id-1', node_id = 'node_id-1', last_execution = { status: 'Success', details: { started: <datetime>'2025-01-01T00:00:00.123456789Z', load_duration: 1, execution_duration: 1 } };
-- query: 7.108 #26
UPSERT application_state:['release_key-1','node_id-1'] SET app_id = 'app_id-1', node_id = 'node_id-1', last_execution = { status:'Failed', details: { started: <datetime>'2025-01-01T00:00:00.123456789Z', load_duration: 1, execution_duration: 1 } };
-- query: 7.108 #27
let $exist_region_app_state = (SELECT * FROM application_region_has_states WHERE in = application_region:`deployment-key-1` AND out = application_state:['release_key-1', 'node_id-1']); IF $exist_region_app_state =[] THEN RELATE application_region:`deployment-key-1`->application_region_has_states->application_state:['release_key-1', 'node_id-1'] END;
-- query: 7.109 #28
UPDATE $long_running_id SET claimed_at = None, claimed_by = None, status = 'Pending';
-- query: 7.109 #29
UPDATE $job_id SET status = 'Finished'; LET $_batch_job_history_id = (CREATE job_history:[$job_id,$node_id,$request_id] CONTENT { node_id: $node_id, executed: <datetime>$executed, finished: <datetime>$finished, success: $success, request_id: $request_id, exit_code: $exit_code, fuel_usage: $fuel_usage, memory_usage: $memory_usage, load_duration: $load_duration, execution_duration: $execution_duration, triggered_by: $triggered_by }).id; RELATE $job_id->job_has_history->$_batch_job_history_id
-- query: 7.109 #30
UPDATE $cronjob_id SET claimed_at = None, claimed_by = None, next_execution = <datetime>$next_execution, status = 'Pending'; LET $_cronjob_history_id = (CREATE cronjob_history:[$cronjob_id,<datetime>$previous_execution] CONTENT { node_id: $node_id, executed: <datetime>$executed, finished: <datetime>$finished, success: $success, request_id: $request_id, exit_code: $exit_code, fuel_usage: $fuel_usage, memory_usage: $memory_usage, load_duration: $load_duration, execution_duration: $execution_duration, triggered_by: $triggered_by }).id; RELATE $cronjob_id->cronjob_has_history->$_cronjob_history_id
-- query: 7.111 #36
DEFINE FIELD capabilities.allowed_outgoing_urls[*] ON application_region
-- query: 7.111 #37
DEFINE FIELD env[*] ON application_region
-- query: 7.111 #38
DEFINE FIELD ip_addresses[*] ON node
-- query: 7.111 #39
DEFINE FIELD attributes[*] ON metric
-- query: 7.111 #40
DEFINE FIELD attributes[*] ON log
-- query: 7.111 #41
DEFINE FIELD arguments[*] ON job
-- query: 7.111 #42
DEFINE FIELD values[*] ON audit
-- query: 7.111 #43
DEFINE FIELD triggers[*] ON application_region
-- query: 7.111 #44
DEFINE FIELD triggers[*].cors.allow_headers[*] ON application_region
-- query: 7.111 #45
DEFINE FIELD triggers[*].cors.allow_origin[*] ON application_region
-- query: 7.113 #47
INSERT IGNORE INTO region (id, name, provider) VALUES($runtime_region,$region,$provider);
-- query: 8.101 #48
DEFINE TABLE IF NOT EXISTS _migration SCHEMAFULL; DEFINE FIELD IF NOT EXISTS time ON TABLE _migration TYPE object DEFAULT {}; DEFINE FIELD IF NOT EXISTS time.created ON TABLE _migration TYPE datetime DEFAULT time::now(); DEFINE FIELD IF NOT EXISTS time.updated ON TABLE _migration TYPE datetime VALUE time::now(); INSERT IGNORE INTO _migration (id) VALUES('{name}_APP_DB');
-- query: 8.102 #49
DEFINE FIELD IF NOT EXISTS domain ON TABLE project TYPE option<string> DEFAULT None; UPDATE project;
-- query: 8.102 #50
DEFINE TABLE IF NOT EXISTS audit SCHEMAFULL;
-- query: 8.102 #51
DEFINE FIELD IF NOT EXISTS resource ON TABLE audit FLEXIBLE TYPE object;
-- query: 8.102 #52
DEFINE FIELD IF NOT EXISTS actor ON TABLE audit FLEXIBLE TYPE object;
-- query: 8.102 #53
DEFINE FIELD IF NOT EXISTS values ON TABLE audit FLEXIBLE TYPE array<object>;
-- query: 8.102 #54
DEFINE FIELD IF NOT EXISTS status ON TABLE audit TYPE string;
-- query: 8.102 #55
DEFINE FIELD IF NOT EXISTS severity ON TABLE audit TYPE string;
-- query: 8.102 #56
DEFINE FIELD IF NOT EXISTS timestamp ON TABLE audit TYPE string;
-- query: 8.102 #57
DEFINE FIELD IF NOT EXISTS time ON TABLE audit TYPE object DEFAULT {};
-- query: 8.102 #58
DEFINE FIELD IF NOT EXISTS time.created ON TABLE audit TYPE datetime DEFAULT time::now() READONLY;
-- query: 8.102 #59
DEFINE FIELD IF NOT EXISTS time.updated ON TABLE audit TYPE datetime VALUE time::now();
-- query: 8.102 #60
DEFINE FIELD IF NOT EXISTS integrity_hash ON TABLE audit TYPE string DEFAULT 'AWAITING_HASH_CALCULATION';
-- query: 8.102 #61
DEFINE INDEX IF NOT EXISTS audit_timestamp ON TABLE audit FIELDS timestamp;
-- query: 8.102 #62
DEFINE INDEX IF NOT EXISTS audit_actor_api_key_name ON TABLE audit FIELDS actor.api_key_name;
-- query: 8.102 #65
DELETE refresh_tokens;
-- query: 8.102 #66
REMOVE FIELD IF EXISTS access_token ON TABLE refresh_tokens;
-- query: 8.102 #67
DEFINE FIELD IF NOT EXISTS token_type ON TABLE refresh_tokens TYPE string Default 'Access' ASSERT $value IN ['Access','Deployment','CI'];
-- query: 8.102 #68
DEFINE FIELD IF NOT EXISTS ci_scope ON TABLE refresh_tokens TYPE option<object>;
-- query: 8.102 #69
DEFINE FIELD IF NOT EXISTS ci_scope.organization_id ON TABLE refresh_tokens TYPE string;
-- query: 8.102 #70
DEFINE FIELD IF NOT EXISTS ci_scope.project_id ON TABLE refresh_tokens TYPE string;
-- query: 8.102 #71
DEFINE FIELD IF NOT EXISTS revoked ON TABLE refresh_tokens TYPE bool DEFAULT false;
-- query: 8.102 #72
DEFINE INDEX IF NOT EXISTS refresh_tokens_token_type ON TABLE refresh_tokens FIELDS token_type;
-- query: 8.102 #73
DEFINE INDEX IF NOT EXISTS refresh_tokens_revoked ON TABLE refresh_tokens FIELDS revoked;
-- query: 8.102 #74
UPDATE refresh_tokens;
-- query: 8.102 #75
DEFINE TABLE IF NOT EXISTS account_has_refresh_tokens TYPE RELATION FROM account TO refresh_tokens ENFORCED;
-- query: 8.102 #76
UPDATE project;
-- query: 8.103 #79
RETURN $base_host;
-- query: 8.103 #80
LET $sha256 = crypto::sha256($input);
-- query: 8.103 #81
LET $b64 = encoding::base64::encode(<bytes>string::slice($sha256, 0, 7));
-- query: 8.104 #83
LET $_domains = (SELECT id, domain FROM organization);
-- query: 8.104 #84
DEFINE FIELD IF NOT EXISTS default_domain ON TABLE organization TYPE string DEFAULT '127.0.0.1';
-- query: 8.104 #85
REMOVE INDEX IF EXISTS organization_domain ON TABLE organization;
-- query: 8.104 #86
REMOVE FIELD IF EXISTS domain ON TABLE organization;
-- query: 8.104 #87
FOR $_domain IN $_domains { UPDATE $_domain.id SET default_domain = $_domain.domain };
-- query: 8.104 #88
DEFINE FIELD IF NOT EXISTS domain ON TABLE organization TYPE option<string> DEFAULT None;
-- query: 8.104 #89
UPDATE organization;
-- query: 8.104 #90
LET $_domains = (SELECT id, domain FROM project);
-- query: 8.104 #91
DEFINE FIELD IF NOT EXISTS default_domain ON TABLE project TYPE option<string> DEFAULT None;
-- query: 8.104 #92
FOR $_domain IN $_domains { UPDATE $_domain.id SET default_domain = $_domain.domain, domain = none };
-- query: 8.105 #95
let $migration_exist = (SELECT * FROM _migration:2025_08_20_add_application_counter_NODE_DB);
-- query: 8.105 #96
REMOVE EVENT IF EXISTS inactivate_dead_nodes ON TABLE node; REMOVE EVENT IF EXISTS remove_dead_nodes ON TABLE node;
-- query: 8.105 #97
LET $app_id = '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64:5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58:kelv-local-portal'; let $_application_id = type::thing('application',$app_id); UPDATE $_application_id SET is_deleted = true; UPDATE $_application_id->application_has_versions->application_version->application_version_has_regions->application_region SET is_deleted = true;
-- query: 8.110 #98
DEFINE FIELD IF NOT EXISTS egress_b ON TABLE application_counter TYPE number DEFAULT 0; UPDATE application_counter SET egress_b = 0; DEFINE INDEX IF NOT EXISTS application_counter_egress_b ON TABLE application_counter FIELDS egress_b;
-- query: 8.110 #99
DEFINE FIELD IF NOT EXISTS max_outgoing_bandwidth_b ON TABLE billing_package TYPE number DEFAULT 0; UPDATE billing_package SET max_outgoing_bandwidth_b = ( RETURN IF id = billing_package:basic { 10737418240 } ELSE IF id = billing_package:kelv { 9223372036854775807 } ELSE IF id = billing_package:kelv_developer { 9223372036854775807 } ELSE IF id = billing_package:solo { 53687091200 } ELSE IF id = billing_package:growth { 268435456000 } ELSE IF id = billing_package:crew { 536870912000 } ELSE { 0 } ); REMOVE FIELD IF EXISTS max_outgoing_bandwidth_gb ON TABLE billing_package; UPDATE billing_package;
-- query: 8.110 #100
UPDATE billing_package;
-- query: 8.111 #101
DEFINE FIELD IF NOT EXISTS is_deleted ON TABLE application TYPE bool DEFAULT false; UPDATE application SET is_deleted = !kelv_status.is_active;
-- query: 8.111 #102
DEFINE FIELD IF NOT EXISTS is_deleted ON TABLE application_region TYPE bool DEFAULT false; UPDATE application_region SET is_deleted = !kelv_status.is_active;
-- query: 8.112 #103
DEFINE FIELD IF NOT EXISTS name ON TABLE refresh_tokens TYPE option<string | null> DEFAULT null; DEFINE FIELD IF NOT EXISTS description ON TABLE refresh_tokens TYPE option<string | null> DEFAULT null; DEFINE FIELD IF NOT EXISTS source_addr ON TABLE refresh_tokens TYPE option<string | null> DEFAULT null; DEFINE FIELD IF NOT EXISTS user_agent ON TABLE refresh_tokens TYPE option<string | null> DEFAULT null;
-- query: 8.113 #105
UPDATE organization:⟨00000000-0000-0000-0000-000000000000⟩ SET billing_package = billing_package:⟨kelv⟩; DELETE billing_package:⟨kelv_developer⟩;
-- query: 8.114 #106
DEFINE FIELD IF NOT EXISTS ip_addr ON TABLE node TYPE option<string>; DEFINE FIELD IF NOT EXISTS ip_addresses ON TABLE node TYPE array<object>; DEFINE FIELD IF NOT EXISTS ip_addresses.*.name ON TABLE node TYPE string; DEFINE FIELD IF NOT EXISTS ip_addresses.*.addr ON TABLE node TYPE string; UPDATE node SET ip_addresses = [], ip_addr = None;
-- query: 8.115 #107
DEFINE TABLE IF NOT EXISTS job SCHEMAFULL;
-- query: 8.115 #108
DEFINE FIELD IF NOT EXISTS belongs_to ON TABLE job TYPE record<application_region>;
-- query: 8.115 #109
DEFINE FIELD IF NOT EXISTS timeout ON TABLE job TYPE number;
-- query: 8.115 #110
DEFINE FIELD IF NOT EXISTS arguments ON TABLE job TYPE array<string> DEFAULT [];
-- query: 8.115 #111
DEFINE FIELD IF NOT EXISTS status ON TABLE job TYPE string ASSERT $value IN ['Claimed', 'Queued', 'Finished'];
-- query: 8.115 #112
DEFINE FIELD IF NOT EXISTS claimed_by ON TABLE job TYPE option<record<node>>;
-- query: 8.115 #113
DEFINE FIELD IF NOT EXISTS claimed_at ON TABLE job TYPE option<datetime>;
-- query: 8.115 #114
DEFINE FIELD IF NOT EXISTS triggered_by ON TABLE job TYPE record<account>;
-- query: 8.115 #115
DEFINE FIELD IF NOT EXISTS allow_parallel ON TABLE job TYPE bool DEFAULT true;
-- query: 8.115 #116
DEFINE FIELD IF NOT EXISTS time ON TABLE job TYPE object DEFAULT {};
-- query: 8.115 #117
DEFINE FIELD IF NOT EXISTS time.created ON TABLE job TYPE datetime DEFAULT time::now();
-- query: 8.115 #118
DEFINE FIELD IF NOT EXISTS time.updated ON TABLE job TYPE datetime VALUE time::now();
-- query: 8.115 #119
UPDATE job SET allow_parallel = false;
-- query: 8.115 #120
DEFINE INDEX IF NOT EXISTS job_claimed_by ON TABLE job FIELDS claimed_by;
-- query: 8.115 #121
DEFINE INDEX IF NOT EXISTS job_status ON TABLE job FIELDS status;
-- query: 8.115 #122
DEFINE INDEX IF NOT EXISTS job_time_created ON TABLE job FIELDS time.created;
-- query: 8.115 #123
DEFINE INDEX IF NOT EXISTS job_belongs_to ON TABLE job FIELDS belongs_to;
-- query: 8.115 #124
DEFINE INDEX IF NOT EXISTS job_triggered_by ON TABLE job FIELDS triggered_by;
-- query: 8.115 #125
DEFINE TABLE IF NOT EXISTS job_history SCHEMAFULL;
-- query: 8.115 #126
DEFINE FIELD IF NOT EXISTS node_id ON TABLE job_history TYPE string;
-- query: 8.115 #127
DEFINE FIELD IF NOT EXISTS executed ON TABLE job_history TYPE datetime;
-- query: 8.115 #128
DEFINE FIELD IF NOT EXISTS finished ON TABLE job_history TYPE datetime;
-- query: 8.115 #129
DEFINE FIELD IF NOT EXISTS success ON TABLE job_history TYPE bool;
-- query: 8.115 #130
DEFINE FIELD IF NOT EXISTS exit_code ON TABLE job_history TYPE number;
-- query: 8.115 #131
DEFINE FIELD IF NOT EXISTS request_id ON TABLE job_history TYPE number;
-- query: 8.115 #132
DEFINE FIELD IF NOT EXISTS fuel_usage ON TABLE job_history TYPE number;
-- query: 8.115 #133
DEFINE FIELD IF NOT EXISTS memory_usage ON TABLE job_history TYPE number;
-- query: 8.115 #134
DEFINE FIELD IF NOT EXISTS load_duration ON TABLE job_history FLEXIBLE TYPE number;
-- query: 8.115 #135
DEFINE FIELD IF NOT EXISTS execution_duration ON TABLE job_history FLEXIBLE TYPE number;
-- query: 8.115 #136
DEFINE FIELD IF NOT EXISTS triggered_by ON TABLE job_history TYPE record<account>;
-- query: 8.115 #137
DEFINE FIELD IF NOT EXISTS time ON TABLE job_history TYPE object DEFAULT {};
-- query: 8.115 #138
DEFINE FIELD IF NOT EXISTS time.created ON TABLE job_history TYPE datetime DEFAULT time::now();
-- query: 8.115 #139
DEFINE FIELD IF NOT EXISTS time.updated ON TABLE job_history TYPE datetime VALUE time::now();
-- query: 8.115 #140
DEFINE INDEX IF NOT EXISTS job_history_time_created ON TABLE job_history FIELDS time.created;
-- query: 8.115 #141
DEFINE INDEX IF NOT EXISTS job_history_executed ON TABLE job_history FIELDS executed;
-- query: 8.115 #142
DEFINE INDEX IF NOT EXISTS job_history_exit_code ON TABLE job_history FIELDS exit_code;
-- query: 8.115 #143
DEFINE INDEX IF NOT EXISTS job_history_success ON TABLE job_history FIELDS success;
-- query: 8.115 #144
DEFINE INDEX IF NOT EXISTS job_history_triggered_by ON TABLE job_history FIELDS triggered_by;
-- query: 8.115 #145
DEFINE INDEX IF NOT EXISTS job_history_request_id ON TABLE job_history FIELDS request_id;
-- query: 8.115 #146
DEFINE INDEX IF NOT EXISTS job_history_node_id ON TABLE job_history FIELDS node_id;
-- query: 8.115 #147
UPDATE job_history;
-- query: 8.115 #148
DEFINE TABLE IF NOT EXISTS application_region_has_jobs TYPE RELATION FROM application_region TO job ENFORCED;
-- query: 8.115 #149
DEFINE INDEX IF NOT EXISTS application_region_has_jobs_unique_relation ON TABLE application_region_has_jobs FIELDS in, out UNIQUE;
-- query: 8.115 #150
DEFINE TABLE IF NOT EXISTS job_has_history TYPE RELATION FROM job TO job_history ENFORCED;
-- query: 8.115 #151
DEFINE INDEX IF NOT EXISTS job_has_history_unique_relation ON TABLE job_has_history FIELDS in, out UNIQUE;
-- query: 8.115 #152
UPDATE job_has_history;
-- query: 8.115 #153
DEFINE FIELD IF NOT EXISTS exit_code ON TABLE cronjob_history TYPE number DEFAULT 0;
-- query: 8.115 #154
DEFINE FIELD IF NOT EXISTS request_id ON TABLE cronjob_history TYPE number DEFAULT 0;
-- query: 8.115 #155
DEFINE FIELD IF NOT EXISTS fuel_usage ON TABLE cronjob_history TYPE number DEFAULT 0;
-- query: 8.115 #156
DEFINE FIELD IF NOT EXISTS memory_usage ON TABLE cronjob_history TYPE number DEFAULT 0;
-- query: 8.115 #157
DEFINE FIELD IF NOT EXISTS load_duration ON TABLE cronjob_history FLEXIBLE TYPE number;
-- query: 8.115 #158
DEFINE FIELD IF NOT EXISTS execution_duration ON TABLE cronjob_history FLEXIBLE TYPE number;
-- query: 8.115 #160
UPDATE cronjob_history SET triggered_by = '', execution_duration = 0, load_duration = 0, memory_usage = 0, fuel_usage = 0, request_id = 0, exit_code = 0;
-- query: 8.115 #161
DEFINE INDEX IF NOT EXISTS cronjob_history_time_created ON TABLE cronjob_history FIELDS time.created;
-- query: 8.115 #162
DEFINE INDEX IF NOT EXISTS cronjob_history_exit_code ON TABLE cronjob_history FIELDS exit_code;
-- query: 8.115 #163
DEFINE INDEX IF NOT EXISTS cronjob_history_request_id ON TABLE cronjob_history FIELDS request_id;
-- query: 8.115 #164
DEFINE INDEX IF NOT EXISTS cronjob_history_node_id ON TABLE cronjob_history FIELDS node_id;
-- query: 8.115 #165
DEFINE INDEX IF NOT EXISTS cronjob_history_executed ON TABLE cronjob_history FIELDS executed;
-- query: 8.115 #166
DEFINE INDEX IF NOT EXISTS cronjob_history_success ON TABLE cronjob_history FIELDS success;
-- query: 8.115 #167
UPDATE cronjob_history;
-- query: 8.115 #168
DEFINE INDEX IF NOT EXISTS node_status ON TABLE node FIELDS status;
-- query: 8.115 #169
UPDATE node;
-- query: 8.115 #170
DEFINE INDEX IF NOT EXISTS application_region_target_wasi_version ON TABLE application_region FIELDS target_wasi_version;
-- query: 8.115 #171
DEFINE FIELD IF NOT EXISTS triggers.*.allow_parallel ON TABLE application_region TYPE option<bool>;
-- query: 8.115 #172
UPDATE application_region;
-- query: 8.115 #173
DEFINE INDEX IF NOT EXISTS cronjob_claimed_by ON TABLE cronjob FIELDS claimed_by;
-- query: 8.115 #174
DEFINE INDEX IF NOT EXISTS cronjob_time_created ON TABLE cronjob FIELDS time.created;
-- query: 8.115 #175
DEFINE INDEX IF NOT EXISTS cronjob_belongs_to ON TABLE cronjob FIELDS belongs_to;
-- query: 8.115 #176
UPDATE cronjob;
-- query: 8.116 #178
DEFINE TABLE IF NOT EXISTS refresh_tokens SCHEMAFULL;
-- query: 8.116 #179
DEFINE FIELD IF NOT EXISTS account_id ON TABLE refresh_tokens TYPE string;
-- query: 8.116 #180
DEFINE FIELD IF NOT EXISTS created_at ON TABLE refresh_tokens TYPE datetime;
-- query: 8.116 #181
DEFINE FIELD IF NOT EXISTS expires_at ON TABLE refresh_tokens TYPE datetime;
-- query: 8.116 #182
DEFINE FIELD IF NOT EXISTS access_token ON TABLE refresh_tokens TYPE string;
-- query: 8.116 #183
DEFINE FIELD IF NOT EXISTS refresh_token ON TABLE refresh_tokens TYPE string;
-- query: 8.116 #184
DEFINE FIELD IF NOT EXISTS time ON TABLE refresh_tokens TYPE object DEFAULT {};
-- query: 8.116 #185
DEFINE FIELD IF NOT EXISTS time.created ON TABLE refresh_tokens TYPE datetime DEFAULT time::now();
-- query: 8.116 #186
DEFINE FIELD IF NOT EXISTS time.updated ON TABLE refresh_tokens TYPE datetime VALUE time::now();
-- query: 8.116 #187
DEFINE INDEX IF NOT EXISTS refresh_tokens_account_id ON TABLE refresh_tokens FIELDS account_id;
-- query: 8.116 #188
DEFINE INDEX IF NOT EXISTS refresh_tokens_expires_at ON TABLE refresh_tokens FIELDS expires_at;
-- query: 8.116 #189
DEFINE INDEX IF NOT EXISTS refresh_tokens_refresh_token ON TABLE refresh_tokens FIELDS refresh_token;
-- query: 8.116 #190
DEFINE TABLE IF NOT EXISTS billing_package SCHEMAFULL;
-- query: 8.116 #191
DEFINE INDEX IF NOT EXISTS billing_package_max_applications ON TABLE billing_package FIELDS max_applications;
-- query: 8.116 #192
DEFINE INDEX IF NOT EXISTS billing_package_max_incoming_requests ON TABLE billing_package FIELDS max_incoming_requests;
-- query: 8.116 #194
DEFINE FIELD IF NOT EXISTS billing_package ON TABLE organization TYPE record<billing_package> DEFAULT type::thing('billing_package', 'basic'); UPDATE organization SET billing_package = ( IF organization_id = '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64' {type::thing('billing_package', 'kelv')} ELSE IF organization_id = '00000000-0000-0000-0000-000000000000' {type::thing('billing_package', 'kelv_developer')} ELSE {type::thing('billing_package', 'basic')}) WHERE billing_package IS NONE; REMOVE FIELD IF EXISTS max_number_of_applications ON TABLE organization; UPDATE organization;
-- query: 8.116 #195
LET $_MIGRATION_REFRESH_TOKENS = ( SELECT id, account_id FROM refresh_tokens );
-- query: 8.116 #196
REMOVE INDEX IF EXISTS refresh_tokens_account_id ON TABLE refresh_tokens; REMOVE FIELD IF EXISTS account_id ON TABLE refresh_tokens; UPDATE refresh_tokens; DEFINE FIELD IF NOT EXISTS account_id ON TABLE refresh_tokens TYPE record<account>; FOR $refresh_token IN $_MIGRATION_REFRESH_TOKENS { UPDATE $refresh_token.id SET account_id = type::thing('account', $refresh_token.account_id); }; DEFINE INDEX IF NOT EXISTS refresh_tokens_account_id ON TABLE refresh_tokens FIELDS account_id;
-- query: 8.116 #197
LET $_migration_org_rel = ( SELECT id, out->organization_has_projects->project.{id, name} as projects, IF out.organization_id = '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64' THEN 'Admin' ELSE IF @in->account_has_organizations[Where out = type::thing('organization', '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64')] != [] THEN 'Admin' ELSE 'Admin' END as role FROM account_has_organizations ); FOR $account_rel_org IN $_migration_org_rel { UPDATE $account_rel_org.id SET projects = $account_rel_org.projects, role = $account_rel_org.role; };
-- query: 8.116 #198
DEFINE FIELD IF NOT EXISTS is_suspended ON TABLE application_region TYPE bool DEFAULT false; UPDATE application_region SET is_suspended = false;
-- query: 8.116 #199
UPDATE type::thing('billing_package','kelv') SET max_job_queue_size = 65535, max_job_executions = 9223372036854775807; UPDATE billing_package;
-- query: 0.8 #200
DEFINE FIELD IF NOT EXISTS is_deleted ON TABLE log TYPE bool DEFAULT false;
-- query: 8.201 #202
DEFINE TABLE IF NOT EXISTS _migration SCHEMAFULL;
-- query: 8.201 #203
DEFINE FIELD IF NOT EXISTS time ON TABLE _migration TYPE object DEFAULT {};
-- query: 8.201 #204
DEFINE FIELD IF NOT EXISTS time.created ON TABLE _migration TYPE datetime DEFAULT time::now();
-- query: 8.201 #205
DEFINE FIELD IF NOT EXISTS time.updated ON TABLE _migration TYPE datetime VALUE time::now();
-- query: 8.201 #206
INSERT IGNORE INTO _migration (id) VALUES('2025_08_20_add_application_counter_APP_DB');
-- query: 8.202 #207
let $migration_exist = (SELECT * FROM _migration:2025_08_20_add_application_counter_APP_DB);
-- query: 8.202 #208
OPTION IMPORT;
-- query: 8.202 #209
let $migration_exist = (SELECT * FROM _migration:2025_08_20_add_application_counter_NODE_DB);
-- query: 8.203 #210
DEFINE TABLE IF NOT EXISTS log SCHEMAFULL;
-- query: 8.203 #211
DEFINE FIELD IF NOT EXISTS organization ON TABLE log TYPE string;
-- query: 8.203 #212
DEFINE FIELD IF NOT EXISTS organization ON TABLE log FLEXIBLE TYPE string;
-- query: 8.203 #213
DEFINE INDEX IF NOT EXISTS log_idx ON TABLE log FIELDS app_id_short, severity;
-- query: 8.203 #214
DEFINE TABLE IF NOT EXISTS application_has_versions TYPE RELATION FROM application TO application_version ENFORCED;
-- query: 8.203 #215
DEFINE INDEX IF NOT EXISTS application_has_versions_unique_relation ON TABLE application_has_versions FIELDS in, out UNIQUE;
-- query: 8.203 #216
DEFINE EVENT IF NOT EXISTS inactivate_dead_nodes ON TABLE node WHEN (node.time.updated ?? NONE) != NONE AND time::now() - node.time.updated > 60s AND node.status = 'Active' THEN { UPDATE node SET status = 'Inactive' WHERE time::now() - node.time.updated > 60s AND node.status = 'Active'; };
-- query: 8.203 #217
DEFINE EVENT IF NOT EXISTS remove_dead_nodes ON TABLE node WHEN (node.time.updated ?? NONE) != NONE AND time::now() - node.time.updated > 10d AND node.status = 'Inactive' THEN { DELETE FROM node WHERE time::now() - node.time.updated > 10d AND node.status = 'Inactive'; };
-- query: 8.203 #219
IF $base_host == '127.0.0.1' { RETURN $base_host; };
-- query: 8.203 #220
RETURN string::join(".", string::slug(string::slice($b64, 0, 10)), $base_host);
-- query: 8.204 #221
INSERT IGNORE INTO account (id, display_name, email, github_id, avatar) VALUES('00000000-0000-0000-0000-000000000000','Local User','local@example.com',0, '');
-- query: 8.204 #222
INSERT IGNORE INTO organization (id, name, organization_id, domain, max_number_of_applications) VALUES('00000000-0000-0000-0000-000000000000','Kelv developer','00000000-0000-0000-0000-000000000000', '127.0.0.1', 65535);
-- query: 8.204 #223
INSERT IGNORE INTO project (id, name, project_id, domain) VALUES('00000000-0000-0000-0000-000000000000','Localhost', '00000000-0000-0000-0000-000000000000', None);
-- query: 8.204 #224
INSERT IGNORE INTO organization (id ,name, organization_id, domain, max_number_of_applications) VALUES('2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64', 'Kelv', '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64', '127.0.0.1', 65535);
-- query: 8.204 #225
INSERT IGNORE INTO project (id, name, project_id, domain) VALUES('5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58','Kelv Backends', '5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58', None);
-- query: 8.204 #226
LET $exists = (SELECT * FROM application_has_versions WHERE in = application:a1 AND out = application_version:v1);
-- query: 8.204 #227
IF $exists = [] THEN RELATE application:a1 ->application_has_versions->application_version:v1; END;
-- query: 8.205 #229
DEFINE INDEX IF NOT EXISTS idx_log_lookup ON TABLE log COLUMNS app_id_short, severity, timestamp;
-- query: 8.205 #230
DEFINE EVENT IF NOT EXISTS adding_new_log ON TABLE log WHEN $event = "CREATE" THEN ( DELETE log WHERE timestamp < time::now() - 7d );
-- query: 8.206 #231
REMOVE INDEX IF EXISTS refresh_tokens_account_id ON TABLE refresh_tokens;
-- query: 8.206 #232
REMOVE FIELD IF EXISTS account_id ON TABLE refresh_tokens;
-- query: 8.206 #233
DEFINE FIELD IF NOT EXISTS account_id ON TABLE refresh_tokens TYPE record<account>;
-- query: 8.206 #234
FOR $refresh_token IN $_MIGRATION_REFRESH_TOKENS { UPDATE $refresh_token.id SET account_id = type::thing('account', $refresh_token.account_id); };
-- query: 8.206 #235
FOR $account_rel_org IN $_migration_org_rel { UPDATE $account_rel_org.id SET projects = $account_rel_org.projects, role = $account_rel_org.role; };
-- query: 8.206 #236
DEFINE FIELD IF NOT EXISTS name ON TABLE refresh_tokens TYPE option<string | null> DEFAULT null;
-- query: 8.206 #237
DEFINE FIELD IF NOT EXISTS description ON TABLE refresh_tokens TYPE option<string | null> DEFAULT null;
-- query: 8.206 #238
DEFINE FIELD IF NOT EXISTS source_addr ON TABLE refresh_tokens TYPE option<string | null> DEFAULT null;
-- query: 8.206 #239
DEFINE FIELD IF NOT EXISTS user_agent ON TABLE refresh_tokens TYPE option<string | null> DEFAULT null;
-- query: 8.207 #240
LET $_MIGRATE_TRIGGERS = (SELECT id, triggers FROM application_region WHERE active=true AND triggers[WHERE ty = 'Http']);
-- query: 8.207 #241
REMOVE FIELD triggers.*.path ON TABLE application_region;
-- query: 8.207 #242
REMOVE FIELD triggers.*.domain ON TABLE application_region;
-- query: 8.207 #243
REMOVE FIELD triggers.*.method ON TABLE application_region;
-- query: 8.207 #244
DEFINE FIELD IF NOT EXISTS triggers.*.path ON TABLE application_region TYPE option<string>;
-- query: 8.207 #245
DEFINE FIELD IF NOT EXISTS triggers.*.domain ON TABLE application_region TYPE option<string>;
-- query: 8.207 #246
DEFINE FIELD IF NOT EXISTS triggers.*.method ON TABLE application_region TYPE option<string>;
-- query: 8.207 #247
DEFINE FIELD IF NOT EXISTS triggers.*.timeout ON TABLE application_region TYPE option<number>;
-- query: 8.207 #248
DEFINE FIELD IF NOT EXISTS triggers.*.schedule ON TABLE application_region TYPE option<string>;
-- query: 8.207 #249
DEFINE INDEX IF NOT EXISTS application_region_triggers_ty ON TABLE application_region FIELDS triggers;
-- query: 8.207 #250
UPDATE $_MIGRATE_TRIGGERS SET triggers = $this.triggers;
-- query: 8.208 #251
CREATE audit CONTENT { $audit };
-- query: 8.208 #253
DEFINE FIELD IF NOT EXISTS domain ON TABLE project TYPE option<string> DEFAULT None;
-- query: 8.208 #254
LET $_MIGRATE_AUDIT = (SELECT id, resource, actor FROM audit);
-- query: 8.208 #255
REMOVE FIELD IF EXISTS resource ON TABLE audit;
-- query: 8.208 #256
REMOVE FIELD IF EXISTS actor ON TABLE audit;
-- query: 8.208 #257
REMOVE INDEX IF EXISTS audit_actor_api_key_name ON TABLE audit;
-- query: 8.208 #258
UPDATE audit;
-- query: 8.208 #259
DEFINE FIELD IF NOT EXISTS resource ON TABLE audit TYPE object;
-- query: 8.208 #260
DEFINE FIELD IF NOT EXISTS resource.organization_id ON TABLE audit TYPE option<record<organization>>;
-- query: 8.208 #261
DEFINE FIELD IF NOT EXISTS actor ON TABLE audit TYPE object;
-- query: 8.208 #262
FOR $audit IN $_MIGRATE_AUDIT { UPDATE $audit.id SET actor = { type: $audit.actor.type, identifier: $audit.actor.identifier, account_id: IF $audit.actor.account_id THEN type::thing('account', $audit.actor.account_id) ELSE NONE END, session_id: $audit.actor.session_id, source_addr: $audit.actor.source_addr, source_agent: $audit.actor.source_agent, api_key_id: $audit.actor.api_key_id }, resource = { path: $audit.resource.path, method: $audit.resource.method, application: $audit.resource.application, custom: $audit.resource.custom, organization_id: IF $audit.resource.organization_id THEN type::thing('organization', $audit.resource.organization_id) ELSE NONE END, project_id: IF $audit.resource.project_id THEN type::thing('project', $audit.resource.project_id) ELSE NONE END, type: $audit.resource.type } ; };
-- query: 8.208 #263
UPDATE account_has_organizations SET added = $this.out.time.created, role = 'Admin';
-- query: 8.209 #264
LET $app_id = '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64:5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58:kelv-local-portal';
-- query: 8.209 #265
UPDATE $_application_id SET is_deleted = true;
-- query: 8.209 #266
UPDATE $_application_id->application_has_versions->application_version->application_version_has_regions->application_region SET is_deleted = true;
-- query: 8.209 #267
DELETE metric_histogram_value WHERE id[0] = '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64:5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58:kelv-local-portal';
-- query: 8.209 #268
DELETE metric_value WHERE id[0] = '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64:5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58:kelv-local-portal';
-- query: 8.209 #269
DELETE log WHERE app_id_short = '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64:5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58:kelv-local-portal';
-- query: 8.209 #270
DELETE metric WHERE app_name = 'kelv-local-portal' AND organization_id = '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64' AND project_id = '5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58';
-- query: 8.209 #271
REMOVE EVENT IF EXISTS inactivate_dead_nodes ON TABLE node;
-- query: 8.209 #272
REMOVE EVENT IF EXISTS remove_dead_nodes ON TABLE node;
-- query: 8.209 #273
REMOVE EVENT IF EXISTS adding_new_log ON TABLE log;
-- query: 8.209 #274
REMOVE EVENT IF EXISTS adding_new_metric ON TABLE metric;
-- query: 8.209 #275
REMOVE EVENT IF EXISTS adding_new_metric_value ON TABLE metric_value;
-- query: 8.209 #276
REMOVE EVENT IF EXISTS adding_new_metric_histogram_value ON TABLE metric_histogram_value;
-- query: 8.210 #277
DEFINE FIELD IF NOT EXISTS organization ON billing_package TYPE number DEFAULT 0;
-- query: 8.210 #278
DEFINE FIELD IF NOT EXISTS organization ON TABLE billing_package TYPE string;
-- query: 8.210 #279
INSERT IGNORE INTO billing_package [ { id: billing_package:basic, max_applications: 5 }, { id: billing_package:basic, max_applications: 5 }, { id: billing_package:basic, max_applications: 5 }, { id: billing_package:basic, max_applications: 5 }, { id: billing_package:basic, max_applications: 5 }, { id: billing_package:basic, max_applications: 5 }, ];
-- query: 8.210 #280
DEFINE FIELD IF NOT EXISTS billing_package ON TABLE organization TYPE record<billing_package> DEFAULT type::thing('billing_package', 'basic');
-- query: 8.210 #281
UPDATE organization SET billing_package = ( IF organization_id = '2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64' {type::thing('billing_package', 'kelv')} ELSE IF organization_id = '00000000-0000-0000-0000-000000000000' {type::thing('billing_package', 'kelv_developer')} ELSE {type::thing('billing_package', 'basic')}) WHERE billing_package IS NONE;
-- query: 8.210 #282
REMOVE FIELD IF EXISTS max_number_of_applications ON TABLE organization;
-- query: 8.210 #283
UPDATE organization:⟨00000000-0000-0000-0000-000000000000⟩ SET billing_package = billing_package:⟨kelv⟩;
-- query: 8.210 #284
DELETE billing_package:⟨kelv_developer⟩;
-- query: 8.210 #285
REMOVE FIELD IF EXISTS allow_cron_job_applications ON TABLE billing_package;
-- query: 8.210 #286
UPDATE type::thing('billing_package','basic') SET max_cron_job_applications = 10, max_long_running_applications = 10, max_job_applications = 10, max_job_timeout_seconds = 10, max_cron_job_timeout_seconds = 10, max_job_queue_size = 10, max_job_executions = 10, max_job_arguments_size_bytes = 10, max_job_execution_history_saved_d = 10, min_cron_job_delay_seconds = 10, max_cron_job_execution_history_saved_d = 10;
-- query: 8.210 #287
DEFINE INDEX IF NOT EXISTS billing_package_max_cron_job_applications ON TABLE billing_package FIELDS max_cron_job_applications;
-- query: 8.210 #290
DEFINE FIELD IF NOT EXISTS invocations ON TABLE log TYPE number DEFAULT 0;
-- query: 8.210 #291
DEFINE INDEX IF NOT EXISTS application_counter_invocations ON TABLE log FIELDS invocations;
-- query: 8.210 #292
UPDATE type::thing('billing_package','kelv') SET max_job_queue_size = 65535, max_job_executions = 9223372036854775807;
-- query: 8.211 #293
DEFINE TABLE IF NOT EXISTS application_counter SCHEMAFULL;
-- query: 8.211 #294
DEFINE FIELD IF NOT EXISTS invocations ON TABLE application_counter TYPE number DEFAULT 0;
-- query: 8.211 #295
DEFINE INDEX IF NOT EXISTS application_counter_invocations ON TABLE application_counter FIELDS invocations;
-- query: 8.211 #296
DEFINE FIELD IF NOT EXISTS kelv_status ON TABLE application TYPE object DEFAULT {};
-- query: 8.211 #297
DEFINE FIELD IF NOT EXISTS kelv_status.is_active ON TABLE application TYPE bool DEFAULT true;
-- query: 8.211 #298
DEFINE FIELD IF NOT EXISTS kelv_status.disabled_at ON TABLE application TYPE option<datetime> DEFAULT NONE;
-- query: 8.211 #299
UPDATE application SET kelv_status = { is_active: true, disabled_at: NONE };
-- query: 8.211 #300
DEFINE INDEX IF NOT EXISTS application_kelv_status_is_active ON TABLE application FIELDS kelv_status.is_active;
-- query: 8.211 #301
DEFINE INDEX IF NOT EXISTS application_kelv_status_disabled_at ON TABLE application FIELDS kelv_status.disabled_at;
-- query: 8.211 #302
DEFINE FIELD IF NOT EXISTS organization ON TABLE application TYPE record<organization>;
-- query: 8.211 #303
UPDATE application SET organization = type::thing('organization', organization_id) WHERE organization IS NONE;
-- query: 8.211 #304
DEFINE INDEX IF NOT EXISTS application_organization ON TABLE application FIELDS organization;
-- query: 8.211 #305
DEFINE FIELD IF NOT EXISTS organization ON TABLE log TYPE record<organization>;
-- query: 8.211 #306
LET $edges = SELECT in, out FROM application_has_versions;
-- query: 8.211 #307
FOR $edge in $edges { UPDATE type::thing($edge.out) SET organization = $edge.in; };
-- query: 8.211 #308
DEFINE INDEX IF NOT EXISTS application_organization ON TABLE log FIELDS organization;
-- query: 8.211 #309
UPDATE application_region SET kelv_status = { is_active: application_version.application.kelv_status.is_active, disabled_at: IF application_version.application.kelv_status.is_active THEN NONE ELSE time::now() END };
-- query: 8.211 #310
DEFINE INDEX IF NOT EXISTS application_region_kelv_status_is_active ON TABLE application_region FIELDS kelv_status.is_active;
-- query: 8.211 #311
DEFINE INDEX IF NOT EXISTS application_region_kelv_status_disabled_at ON TABLE application_region FIELDS kelv_status.disabled_at;
-- query: 8.211 #315
SELECT value out as out FROM application_has_versions WHERE in = $value.id
-- query: 8.211 #316
LET $application_region_ids = SELECT VALUE out FROM $application_regions;
-- query: 8.211 #319
DEFINE FIELD IF NOT EXISTS egress_b ON TABLE application_counter TYPE number DEFAULT 0;
-- query: 8.211 #320
UPDATE application_counter SET egress_b = 0;
-- query: 8.211 #321
DEFINE INDEX IF NOT EXISTS application_counter_egress_b ON TABLE application_counter FIELDS egress_b;
-- query: 8.211 #322
DEFINE FIELD IF NOT EXISTS max_outgoing_bandwidth_b ON TABLE billing_package TYPE number DEFAULT 0;
-- query: 8.211 #323
UPDATE billing_package SET max_outgoing_bandwidth_b = ( RETURN IF id = billing_package:basic { 10737418240 } ELSE IF id = billing_package:kelv { 9223372036854775807 } ELSE IF id = billing_package:kelv_developer { 9223372036854775807 } ELSE IF id = billing_package:solo { 53687091200 } ELSE IF id = billing_package:growth { 268435456000 } ELSE IF id = billing_package:crew { 536870912000 } ELSE { 0 } );
-- query: 8.211 #324
REMOVE FIELD IF EXISTS max_outgoing_bandwidth_gb ON TABLE billing_package;
-- query: 8.212 #325
DEFINE FIELD IF NOT EXISTS target_wasi_version ON TABLE application_region TYPE string DEFAULT '';
-- query: 8.212 #326
UPDATE application_region SET target_wasi_version = '';
-- query: 8.212 #327
DEFINE FIELD IF NOT EXISTS is_suspended ON TABLE application_region TYPE bool DEFAULT false;
-- query: 8.212 #328
UPDATE application_region SET is_suspended = false;
-- query: 13.102 #343
LET $due_job = (  SELECT  id,  belongs_to.app_id as app_id,  schedule,  timeout,  next_execution  FROM  cronjob  WHERE  belongs_to.active  AND belongs_to.is_deleted = false  AND belongs_to.is_suspended = false  AND belongs_to.region = $region  AND next_execution <= time::now()  AND status = 'Pending'  AND belongs_to.target_wasi_version = $runtime_wasi_version  ORDER BY next_execution ASC LIMIT $max_jobs  );  IF count($due_job) > 0 {  UPDATE $due_job SET  status = 'Claimed',  claimed_by = type::thing('node',$node_id),  claimed_at = time::now()  };
-- query: 13.102 #344
RETURN $due_job;
-- query: 13.102 #345
LET $due_job = (  SELECT  id,  belongs_to.app_id as app_id,  domain,  time.updated as modified  FROM  long_running  WHERE  belongs_to.active  AND belongs_to.is_deleted = false  AND belongs_to.is_suspended = false  AND belongs_to.region = $region  AND status = 'Pending'  AND belongs_to.target_wasi_version = $runtime_wasi_version  ORDER BY time.updated ASC LIMIT $max_jobs  );  IF count($due_job) > 0 {  UPDATE $due_job SET  status = 'Claimed',  claimed_by = type::thing('node',$node_id),  claimed_at = time::now()  };
-- query: 13.102 #346
UPDATE  job  SET  status = 'Queued',  claimed_by = NONE,  claimed_at = NONE  WHERE id IN $ids_to_return;
-- query: 13.102 #347
LET $active_apps = (  SELECT  belongs_to.app_id as app_id  FROM  job  WHERE  status = 'Queued'  AND belongs_to.region = $region  AND belongs_to.target_wasi_version = $runtime_wasi_version  AND belongs_to.active = true  AND belongs_to.is_deleted = false  AND belongs_to.is_suspended = false  GROUP BY belongs_to.app_id  );
-- query: 13.102 #348
LET $fair_jobs_grouped = (  SELECT  (  SELECT id, time.created  FROM  job  WHERE  belongs_to.app_id = $parent.app_id  AND status = 'Queued'  ORDER BY time.created ASC  LIMIT $max_jobs_per_app_id  ).id as job_ids  FROM $active_apps  );
-- query: 13.102 #349
SELECT VALUE id  FROM array::flatten($fair_jobs_grouped.job_ids)  ORDER BY rand()  LIMIT $max_jobs_limit;
-- query: 13.104 #351
UPDATE  cronjob  SET  claimed_at = None,  claimed_by = None,  status = 'Pending'  WHERE  status = $status  AND (claimed_by.status == Null OR claimed_by.status != $node_status)  AND belongs_to.target_wasi_version = $runtime_wasi_version;
-- query: 13.104 #352
UPDATE  job  SET  claimed_at = None,  claimed_by = None,  status = 'Queued'  WHERE  status = $status  AND (claimed_by.status == Null OR claimed_by.status != $node_status)  AND belongs_to.target_wasi_version = $runtime_wasi_version;
-- query: 13.107 #353
LET $_fetched_from  = time::now(); // This is used to guarantee we don't miss any single updated trigger.
-- query: 13.108 #355
$_apps_to_remove = (SELECT VALUE id FROM application WHERE is_deleted = true AND time.updated < time::now() + 1s);
-- query: 13.108 #357
DELETE $_application_id<-project_has_applications;
-- query: 13.108 #358
DELETE $_application_id->application_has_versions->application_version->application_version_has_regions;
-- query: 13.108 #359
DELETE $_application_id->application_has_versions->application_version;
-- query: 13.108 #360
DELETE $_application_id->application_has_versions;
-- query: 13.108 #361
DELETE $_application_id;