// The trigger tables: cron jobs, long-running applications and jobs.
#include "migrations/defs.h"

namespace kelv::db::migrations::defs {

namespace {

using S = std::vector<std::string>;

// Loosens path, domain and method to optional, because one triggers list now also holds kinds that
// use timeout or schedule instead. Rows that are active and have an 'Http' trigger are selected
// into the variable before the fields are touched, and the last statement updates those rows.
S trigger_fields() {
  // The old fields have to be removed first: DEFINE FIELD IF NOT EXISTS would leave an existing
  // field with its required type. These REMOVE statements carry no IF EXISTS, so they expect the
  // three fields to be present and fail otherwise. As in the audit migration, the \n ends each SQL
  // comment before its statement.
  return {
      "-- Fetch all existing triggers\nLET $_MIGRATE_TRIGGERS = (SELECT id, triggers FROM application_region WHERE "
      "active=true AND triggers[WHERE ty = 'Http']);",
      "-- Remove the old none-option fields.\nREMOVE FIELD triggers.*.path ON TABLE application_region;",
      "REMOVE FIELD triggers.*.domain ON TABLE application_region;",
      "REMOVE FIELD triggers.*.method ON TABLE application_region;",
      "-- Re-add the old field as optional and also the new fields for cronjob and long-running.\n"
      "DEFINE FIELD IF NOT EXISTS triggers.*.path ON TABLE application_region TYPE option<string>;",
      "DEFINE FIELD IF NOT EXISTS triggers.*.domain ON TABLE application_region TYPE option<string>;",
      "DEFINE FIELD IF NOT EXISTS triggers.*.method ON TABLE application_region TYPE option<string>;",
      "DEFINE FIELD IF NOT EXISTS triggers.*.timeout ON TABLE application_region TYPE option<number>;",
      "DEFINE FIELD IF NOT EXISTS triggers.*.schedule ON TABLE application_region TYPE option<string>;",
      "-- Add new indexes\nDEFINE INDEX IF NOT EXISTS application_region_triggers_ty ON TABLE application_region "
      "FIELDS triggers;",
      "-- Inject the existing triggers.\nUPDATE $_MIGRATE_TRIGGERS SET triggers = $this.triggers;"};
}

// A row is either 'Claimed' by a node or 'Pending'. claimed_by and claimed_at are optional so that
// a pending row can leave them out, but the schema does not tie them to status: code that changes
// one has to keep the others in step. status has no default and must be given on creation.
S long_running() {
  const std::string_view t = "long_running";
  S s{table(t),
      field("belongs_to", t, "record<application_region>"),
      field("domain", t, "option<string>"),
      field("status", t, "string ASSERT $value IN ['Claimed', 'Pending']"),
      field("claimed_by", t, "option<record<node>>"),
      field("claimed_at", t, "option<datetime>")};
  time_object(s, t);
  s.push_back(index("long_running_domain", t, "domain"));
  s.push_back(index("long_running_status", t, "status"));
  return s;
}

// Holds the schedule next to the time of the next run. The database does not derive next_execution
// from schedule, so the writer has to supply it on creation and move it forward later. Claiming
// follows the same two states as long_running().
S cronjob() {
  const std::string_view t = "cronjob";
  S s{table(t),
      field("belongs_to", t, "record<application_region>"),
      field("schedule", t, "string"),
      field("timeout", t, "number"),
      field("next_execution", t, "datetime"),
      field("status", t, "string ASSERT $value IN ['Claimed', 'Pending']"),
      field("claimed_by", t, "option<record<node>>"),
      field("claimed_at", t, "option<datetime>")};
  time_object(s, t);
  // Lets rows that are due be found by time without reading the whole table.
  s.push_back(index("cronjob_next_execution", t, "next_execution"));
  s.push_back(index("cronjob_status", t, "status"));
  return s;
}

// finished and success are required, so a row can be written only once the outcome of a run is
// known. node_id is a plain string, not a record link like claimed_by. The row does not name its
// cron job; that tie is the cronjob_has_history relation.
S cronjob_history() {
  const std::string_view t = "cronjob_history";
  S s{table(t), field("node_id", t, "string"), field("executed", t, "datetime"), field("finished", t, "datetime"),
      field("success", t, "bool")};
  time_object(s, t);
  return s;
}

// Sets up jobs and their history, then extends tables that other migrations create. Job states
// differ from those of cron jobs: a waiting job is 'Queued', and writing 'Pending' to it is
// refused. Existing jobs are set to allow_parallel = false, while jobs created later default to
// true. The tables come before the relations that join them, and the unique index on in, out stops
// the same pair from being linked twice.
S job_texts() {
  // In text 4 load_duration and execution_duration have no default, unlike the counters beside
  // them, so new history rows have to supply both. The UPDATE that follows gives existing rows 0
  // for these numbers and an empty triggered_by; it has no WHERE, so it replaces whatever a row
  // holds. It must stay after the field definitions and before the bare UPDATE, which checks the
  // rows against them. triggered_by is a string here but an account link in job_history.
  return {
      // Text 1, job
      "DEFINE TABLE IF NOT EXISTS job SCHEMAFULL;",
      "DEFINE FIELD IF NOT EXISTS belongs_to ON TABLE job TYPE record<application_region>;",
      "DEFINE FIELD IF NOT EXISTS timeout ON TABLE job TYPE number;",
      "DEFINE FIELD IF NOT EXISTS arguments ON TABLE job TYPE array<string> DEFAULT [];",
      "DEFINE FIELD IF NOT EXISTS status ON TABLE job TYPE string ASSERT $value IN ['Claimed', 'Queued', 'Finished'];",
      "DEFINE FIELD IF NOT EXISTS claimed_by ON TABLE job TYPE option<record<node>>;",
      "DEFINE FIELD IF NOT EXISTS claimed_at ON TABLE job TYPE option<datetime>;",
      "DEFINE FIELD IF NOT EXISTS triggered_by ON TABLE job TYPE record<account>;",
      "DEFINE FIELD IF NOT EXISTS allow_parallel ON TABLE job TYPE bool DEFAULT true;",
      "DEFINE FIELD IF NOT EXISTS time ON TABLE job TYPE object DEFAULT {};",
      "DEFINE FIELD IF NOT EXISTS time.created ON TABLE job TYPE datetime DEFAULT time::now();",
      "DEFINE FIELD IF NOT EXISTS time.updated ON TABLE job TYPE datetime VALUE time::now();",
      "UPDATE job SET allow_parallel = false;",
      "DEFINE INDEX IF NOT EXISTS job_claimed_by ON TABLE job FIELDS claimed_by;",
      "DEFINE INDEX IF NOT EXISTS job_status ON TABLE job FIELDS status;",
      "DEFINE INDEX IF NOT EXISTS job_time_created ON TABLE job FIELDS time.created;",
      "DEFINE INDEX IF NOT EXISTS job_belongs_to ON TABLE job FIELDS belongs_to;",
      "DEFINE INDEX IF NOT EXISTS job_triggered_by ON TABLE job FIELDS triggered_by;",
      "UPDATE job;",
      // Text 2, job_history
      "DEFINE TABLE IF NOT EXISTS job_history SCHEMAFULL;",
      "DEFINE FIELD IF NOT EXISTS node_id ON TABLE job_history TYPE string;",
      "DEFINE FIELD IF NOT EXISTS executed ON TABLE job_history TYPE datetime;",
      "DEFINE FIELD IF NOT EXISTS finished ON TABLE job_history TYPE datetime;",
      "DEFINE FIELD IF NOT EXISTS success ON TABLE job_history TYPE bool;",
      "DEFINE FIELD IF NOT EXISTS exit_code ON TABLE job_history TYPE number;",
      "DEFINE FIELD IF NOT EXISTS request_id ON TABLE job_history TYPE number;",
      "DEFINE FIELD IF NOT EXISTS fuel_usage ON TABLE job_history TYPE number;",
      "DEFINE FIELD IF NOT EXISTS memory_usage ON TABLE job_history TYPE number;",
      "DEFINE FIELD IF NOT EXISTS load_duration ON TABLE job_history FLEXIBLE TYPE number;",
      "DEFINE FIELD IF NOT EXISTS execution_duration ON TABLE job_history FLEXIBLE TYPE number;",
      "DEFINE FIELD IF NOT EXISTS triggered_by ON TABLE job_history TYPE record<account>;",
      "DEFINE FIELD IF NOT EXISTS time ON TABLE job_history TYPE object DEFAULT {};",
      "DEFINE FIELD IF NOT EXISTS time.created ON TABLE job_history TYPE datetime DEFAULT time::now();",
      "DEFINE FIELD IF NOT EXISTS time.updated ON TABLE job_history TYPE datetime VALUE time::now();",
      "DEFINE INDEX IF NOT EXISTS job_history_time_created ON TABLE job_history FIELDS time.created;",
      "DEFINE INDEX IF NOT EXISTS job_history_executed ON TABLE job_history FIELDS executed;",
      "DEFINE INDEX IF NOT EXISTS job_history_exit_code ON TABLE job_history FIELDS exit_code;",
      "DEFINE INDEX IF NOT EXISTS job_history_success ON TABLE job_history FIELDS success;",
      "DEFINE INDEX IF NOT EXISTS job_history_triggered_by ON TABLE job_history FIELDS triggered_by;",
      "DEFINE INDEX IF NOT EXISTS job_history_request_id ON TABLE job_history FIELDS request_id;",
      "DEFINE INDEX IF NOT EXISTS job_history_node_id ON TABLE job_history FIELDS node_id;",
      "UPDATE job_history;",
      // Text 3, relations
      "DEFINE TABLE IF NOT EXISTS application_region_has_jobs TYPE RELATION FROM application_region TO job ENFORCED;",
      "DEFINE INDEX IF NOT EXISTS application_region_has_jobs_unique_relation ON TABLE application_region_has_jobs "
      "FIELDS in, out UNIQUE;",
      "DEFINE TABLE IF NOT EXISTS job_has_history TYPE RELATION FROM job TO job_history ENFORCED;",
      "DEFINE INDEX IF NOT EXISTS job_has_history_unique_relation ON TABLE job_has_history FIELDS in, out UNIQUE;",
      "UPDATE job_has_history;",
      // Text 4, cronjob_history
      "DEFINE FIELD IF NOT EXISTS exit_code ON TABLE cronjob_history TYPE number DEFAULT 0;",
      "DEFINE FIELD IF NOT EXISTS request_id ON TABLE cronjob_history TYPE number DEFAULT 0;",
      "DEFINE FIELD IF NOT EXISTS fuel_usage ON TABLE cronjob_history TYPE number DEFAULT 0;",
      "DEFINE FIELD IF NOT EXISTS memory_usage ON TABLE cronjob_history TYPE number DEFAULT 0;",
      "DEFINE FIELD IF NOT EXISTS load_duration ON TABLE cronjob_history FLEXIBLE TYPE number;",
      "DEFINE FIELD IF NOT EXISTS execution_duration ON TABLE cronjob_history FLEXIBLE TYPE number;",
      "DEFINE FIELD IF NOT EXISTS triggered_by ON TABLE cronjob_history TYPE string DEFAULT \"\";",
      "UPDATE cronjob_history SET triggered_by = '', execution_duration = 0, load_duration = 0, memory_usage = 0, "
      "fuel_usage = 0, request_id = 0, exit_code = 0;",
      "DEFINE INDEX IF NOT EXISTS cronjob_history_time_created ON TABLE cronjob_history FIELDS time.created;",
      "DEFINE INDEX IF NOT EXISTS cronjob_history_exit_code ON TABLE cronjob_history FIELDS exit_code;",
      "DEFINE INDEX IF NOT EXISTS cronjob_history_request_id ON TABLE cronjob_history FIELDS request_id;",
      "DEFINE INDEX IF NOT EXISTS cronjob_history_node_id ON TABLE cronjob_history FIELDS node_id;",
      "DEFINE INDEX IF NOT EXISTS cronjob_history_executed ON TABLE cronjob_history FIELDS executed;",
      "DEFINE INDEX IF NOT EXISTS cronjob_history_success ON TABLE cronjob_history FIELDS success;",
      "UPDATE cronjob_history;",
      // Text 5, node
      "DEFINE INDEX IF NOT EXISTS node_status ON TABLE node FIELDS status;",
      "UPDATE node;",
      // Text 6, application_region
      "DEFINE INDEX IF NOT EXISTS application_region_target_wasi_version ON TABLE application_region FIELDS "
      "target_wasi_version;",
      "DEFINE FIELD IF NOT EXISTS triggers.*.allow_parallel ON TABLE application_region TYPE option<bool>;",
      "UPDATE application_region;",
      // Text 7, cronjob
      "DEFINE INDEX IF NOT EXISTS cronjob_claimed_by ON TABLE cronjob FIELDS claimed_by;",
      "DEFINE INDEX IF NOT EXISTS cronjob_time_created ON TABLE cronjob FIELDS time.created;",
      "DEFINE INDEX IF NOT EXISTS cronjob_belongs_to ON TABLE cronjob FIELDS belongs_to;",
      "UPDATE cronjob;",
  };
}

}  // namespace

// Runs the changes to application_region first, then creates the two tables whose rows belong to
// it.
std::unique_ptr<Migration> expanding_triggers_2025_08_06() {
  Definition d;
  d.name = "2025_08_06_expanding_triggers";
  d.app = [](std::string_view, const TrackedDatabase&) {
    S lr = long_running();
    // Added after the table's own statements, so that long_running is defined before the relation
    // that points to it.
    relation(lr, "application_region_has_long_running", "application_region", "long_running");
    S cj = cronjob();
    // The history statements join the cron job list instead of forming a section of their own.
    // They have to land before the relations below, since cronjob_has_history needs both tables.
    // Moving the strings is fine because the returned vector lives until the loop ends and is not
    // used again.
    for (auto& s : cronjob_history()) cj.push_back(std::move(s));
    relation(cj, "application_region_has_cronjobs", "application_region", "cronjob");
    relation(cj, "cronjob_has_history", "cronjob", "cronjob_history");
    return Sections{
        {"Table: Application-region", trigger_fields()}, {"Table: Long-running", lr}, {"Table: Cronjob", cj}};
  };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  d.printing = Migration::Printing::ErrorInIn;
  return make(std::move(d));
}

// Adds a deletion flag to applications and their regions and fills it from the active state; the
// triggers themselves are not touched.
std::unique_ptr<Migration> moving_triggers_2025_09_18() {
  Definition d;
  d.name = "2025_09_18_moving_triggers";
  d.app = [](std::string_view, const TrackedDatabase&) {
    // For each table the field is defined before the UPDATE that fills it. A row with is_active
    // true gets is_deleted false, and one with is_active false gets true. A row without the status
    // also gets true, because NONE counts as false before the negation. Rows created later start
    // as not deleted through the default, and nothing here keeps the two fields in step
    // afterwards.
    return Sections{{"Table: Application-region",
                     S{"DEFINE FIELD IF NOT EXISTS is_deleted ON TABLE application TYPE bool DEFAULT false;",
                       "UPDATE application SET is_deleted = !kelv_status.is_active;",
                       "DEFINE FIELD IF NOT EXISTS is_deleted ON TABLE application_region TYPE bool DEFAULT false;",
                       "UPDATE application_region SET is_deleted = !kelv_status.is_active;"}}};
  };
  return make(std::move(d));
}

// Has to run after expanding_triggers_2025_08_06(), which creates cronjob and cronjob_history;
// job_texts() adds fields and indexes to them without defining the tables.
std::unique_ptr<Migration> add_trigger_job_2025_11_24() {
  Definition d;
  d.name = "2025_11_24_add_trigger_job";
  // All the texts go into one section, so their order inside job_texts() is the order in which
  // they are handed over.
  d.app = [](std::string_view, const TrackedDatabase&) { return Sections{{"Table: job tables", job_texts()}}; };
  return make(std::move(d));
}

}  // namespace kelv::db::migrations::defs
