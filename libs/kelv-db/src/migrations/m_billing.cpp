// Plans (billing packages), usage counters and the application status.
#include "migrations/defs.h"

namespace kelv::db::migrations::defs {

namespace {

using S = std::vector<std::string>;

// None of the fourteen plan fields has a default or an option type, so an insert has to supply
// them all, as `plan_rows` does. Only the time fields fill themselves.
S billing_table() {
  const std::string_view t = "billing_package";
  S s{table(t)};
  for (auto [f, ty] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"displayname", "string"},
           {"max_applications", "number"},
           {"max_members_in_organization", "number"},
           {"metrics_and_log_persistence_d", "number"},
           {"allow_http_applications", "bool"},
           {"allow_cron_job_applications", "bool"},
           {"allow_long_running_applications", "bool"},
           {"max_incoming_requests", "number"},
           {"max_outgoing_bandwidth_gb", "number"},
           {"max_number_of_projects", "number"},
           {"timeout_per_request_s", "number"},
           {"custom_domains", "bool"},
           {"team_management", "bool"},
           {"has_access_logs", "bool"},
       })
    s.push_back(field(f, t, ty));
  time_object(s, t);
  s.push_back(index("billing_package_max_applications", t, "max_applications"));
  s.push_back(index("billing_package_max_incoming_requests", t, "max_incoming_requests"));
  return s;
}

// Builds one INSERT for all the plans. IGNORE skips a plan whose id is already there, so running
// it again does not reset a row that was changed later.
std::string plan_rows() {
  // The numbers are kept as text because they are only pasted into the statement, and kMax then
  // needs no special type.
  struct Plan {
    std::string_view id, name, max_apps, members, persistence;
    bool http, cron, long_running;
    std::string_view requests, gb, projects, timeout;
    bool custom_domains, team, access_logs;
  };
  // The largest signed 64-bit integer, which works as "no practical limit" for requests and
  // bandwidth.
  static constexpr std::string_view kMax = "9223372036854775807";
  // Values go by position, and neighbours share a type, so a swapped pair still compiles. Reading
  // `basic`: 5 applications, 1 member, 1 day of metrics and logs, HTTP only, 10000 requests, 10
  // GB, 1 project, 10 seconds per request, and none of the three extras.
  const Plan plans[] = {
      {"kelv_developer", "Kelv developer", "65535", "65535", "65535", true, true, true, kMax, kMax, "65535", "65535",
       true, true, true},
      {"kelv", "Kelv", "65535", "65535", "65535", true, true, true, kMax, kMax, "65535", "65535", true, true, true},
      {"basic", "Basic", "5", "1", "1", true, false, false, "10000", "10", "1", "10", false, false, false},
      {"solo", "Solo", "10", "1", "3", true, false, false, "1000000", "50", "1", "30", false, false, false},
      {"growth", "Growth", "20", "5", "7", true, true, true, "5000000", "250", "2", "30", false, true, false},
      {"crew", "Crew", "50", "20", "14", true, true, true, "10000000", "500", "5", "60", true, true, true},
  };
  // In the format string a doubled brace yields one literal brace. The bools print as true and
  // false, which the query language reads as they are, while id and displayname need the quotes
  // around them.
  std::string out = "INSERT IGNORE INTO billing_package [";
  for (const auto& p : plans)
    out += fmt::format(
        " {{ id: type::thing('billing_package', '{}'), displayname: '{}', max_applications: {}, "
        "max_members_in_organization: {}, metrics_and_log_persistence_d: {}, allow_http_applications: {}, "
        "allow_cron_job_applications: {}, allow_long_running_applications: {}, max_incoming_requests: {}, "
        "max_outgoing_bandwidth_gb: {}, max_number_of_projects: {}, timeout_per_request_s: {}, custom_domains: {}, "
        "team_management: {}, has_access_logs: {} }},",
        p.id, p.name, p.max_apps, p.members, p.persistence, p.http, p.cron, p.long_running, p.requests, p.gb,
        p.projects, p.timeout, p.custom_domains, p.team, p.access_logs);
  out += " ];";
  return out;
}

// The link field is defined first, then filled where it is still NONE: the reserved organization
// gets `kelv`, the nil one `kelv_developer` and the others `basic`. The WHERE clause spares
// organizations that already have a plan. The old per-organization limit is then removed, since
// the plan carries max_applications, and the closing bare UPDATE rewrites the rows under the new
// field set.
S organization_plan() {
  return {
      "DEFINE FIELD IF NOT EXISTS billing_package ON TABLE organization TYPE record<billing_package> DEFAULT "
      "type::thing('billing_package', 'basic');",
      fmt::format("UPDATE organization SET billing_package = ( IF organization_id = '{}' "
                  "{{type::thing('billing_package', 'kelv')}} ELSE IF organization_id = '{}' "
                  "{{type::thing('billing_package', 'kelv_developer')}} ELSE {{type::thing('billing_package', "
                  "'basic')}}) WHERE billing_package IS NONE;",
                  kReservedOrganization, kNilId),
      "REMOVE FIELD IF EXISTS max_number_of_applications ON TABLE organization;", "UPDATE organization;"};
}

// Replaces the three allow_* switches with numeric quotas. Fields are defined before the per-plan
// updates that write them, because the table is SCHEMAFULL. The history events and the two counter
// tables follow.
S expand_quotas() {
  S s{"REMOVE FIELD IF EXISTS allow_cron_job_applications ON TABLE billing_package;",
      "REMOVE FIELD IF EXISTS allow_http_applications ON TABLE billing_package;",
      "REMOVE FIELD IF EXISTS allow_long_running_applications ON TABLE billing_package;"};
  // The defaults equal the `basic` row below, for instance 1 cron job, a 30 second job timeout and
  // a 3600 second minimum delay. A plan with no row of its own therefore ends up with the limits
  // of `basic`; keep the two lists in step.
  for (auto [f, def] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"max_cron_job_applications", "1"},
           {"max_long_running_applications", "0"},
           {"max_job_applications", "1"},
           {"max_job_timeout_seconds", "30"},
           {"max_cron_job_timeout_seconds", "300"},
           {"max_job_queue_size", "100"},
           {"max_job_executions", "1000"},
           {"max_job_arguments_size_bytes", "1024"},
           {"max_job_execution_history_saved_d", "30"},
           {"min_cron_job_delay_seconds", "3600"},
           {"max_cron_job_execution_history_saved_d", "30"},
       })
    s.push_back(fmt::format("DEFINE FIELD IF NOT EXISTS {} ON billing_package TYPE number DEFAULT {};", f, def));
  // Member order must match the argument order of the format call below, not only the rows: `cron`
  // and `lr` come before `job`, and the two timeouts before `queue`. Most are ints, so a mix-up
  // compiles. `executions` is text, which lets it hold a number too large for int.
  struct Q {
    std::string_view plan;
    int cron, lr, job, job_timeout, cron_timeout, queue;
    std::string_view executions;
    int args, job_hist, min_delay, cron_hist;
  };
  // There is no `kelv_developer` row because remove_kelv_dev_package deletes that plan. Reading
  // `crew`: 40 cron jobs, 40 jobs, a job timeout of 7200 s (2 hours), a cron timeout of 43200 s
  // (12 hours) and at least 600 s (10 minutes) between cron runs.
  const Q plans[] = {
      {"basic", 1, 0, 1, 30, 300, 100, "1000", 1024, 30, 3600, 30},
      {"kelv", 65535, 0, 65535, 3600, 43200, 65535, "65535", 65535, 180, 10, 180},
      {"solo", 2, 0, 2, 60, 600, 250, "5000", 1024, 30, 2300, 30},
      {"growth", 10, 0, 10, 120, 1200, 500, "10000", 2024, 60, 900, 60},
      {"crew", 40, 0, 40, 7200, 43200, 1000, "50000", 4048, 90, 600, 90},
  };
  for (const auto& q : plans)
    s.push_back(
        fmt::format("UPDATE type::thing('billing_package','{}') SET max_cron_job_applications = {}, "
                    "max_long_running_applications = "
                    "{}, max_job_applications = {}, max_job_timeout_seconds = {}, max_cron_job_timeout_seconds = {}, "
                    "max_job_queue_size = {}, max_job_executions = {}, max_job_arguments_size_bytes = {}, "
                    "max_job_execution_history_saved_d = {}, min_cron_job_delay_seconds = {}, "
                    "max_cron_job_execution_history_saved_d = {};",
                    q.plan, q.cron, q.lr, q.job, q.job_timeout, q.cron_timeout, q.queue, q.executions, q.args,
                    q.job_hist, q.min_delay, q.cron_hist));
  s.push_back(index("billing_package_max_cron_job_applications", "billing_package", "max_cron_job_applications"));
  s.push_back(
      index("billing_package_max_long_running_applications", "billing_package", "max_long_running_applications"));
  s.push_back(index("billing_package_max_job_applications", "billing_package", "max_job_applications"));
  // With no SET clause this changes no value by itself; it makes the database write each row again
  // under the current field definitions, after the removals and additions above.
  s.push_back("UPDATE billing_package;");
  // Deleting a history row deletes the edge that points to it.
  s.push_back(
      "DEFINE EVENT cleanup_cronjob_history_edge ON TABLE cronjob_history WHEN $event = \"DELETE\" THEN ( DELETE "
      "cronjob_has_history WHERE out = $before.id );");
  // The event reads `$before` because a deleted row has no state afterwards. The edge is found by
  // its `out` end, the history row.
  s.push_back(
      "DEFINE EVENT cleanup_job_history_edge ON TABLE job_history WHEN $event = \"DELETE\" THEN ( DELETE "
      "job_has_history WHERE out = $before.id );");
  // Both counters have the same shape, and the index name is built from the table name, as in
  // application_job_counter_invocations.
  for (std::string_view t : {"application_cronjob_counter", "application_job_counter"}) {
    s.push_back(table(t));
    s.push_back(field("invocations", t, "number DEFAULT 0"));
    time_object(s, t);
    s.push_back(index(fmt::format("{}_invocations", t), t, "invocations"));
  }
  return s;
}

// Used for `application` and `application_region`, so both carry the same status object. A new row
// starts active with no disabled_at.
S application_status(std::string_view t) {
  return {field("kelv_status", t, "object DEFAULT {}"), field("kelv_status.is_active", t, "bool DEFAULT true"),
          field("kelv_status.disabled_at", t, "option<datetime> DEFAULT NONE")};
}

// Turns graph edges into a direct record link on the table at the `out` end. `f` names both the
// new field and the table it links to. For ("application", "application_version",
// "application_has_versions"), application_version gains `application` of type
// record<application>, and each edge copies its `in` into the version at its `out`. The field must
// exist before the loop, and the loop reads `$edges` from the statement before it, so the four
// stay together and in this order.
S link_group(std::string_view f, std::string_view t, std::string_view r) {
  return {field(f, t, fmt::format("record<{}>", f)), fmt::format("LET $edges = SELECT in, out FROM {};", r),
          fmt::format("FOR $edge in $edges {{ UPDATE type::thing($edge.out) SET {} = $edge.in; }};", f),
          index(fmt::format("{}_{}", t, f), t, f)};
}

// Hands out the steps by number so that the two layouts of update_application_for_billing can
// arrange them differently. Step 5 follows region to version to application and reads the status
// there, so steps 1, 3 and 4 must come before it. Numbers outside 1 to 5 give the event.
S billing_group(int n) {
  switch (n) {
    case 1: {
      S s = application_status("application");
      // Writes the status into rows that were there before the field was defined.
      s.push_back("UPDATE application SET kelv_status = { is_active: true, disabled_at: NONE };");
      s.push_back(index("application_kelv_status_is_active", "application", "kelv_status.is_active"));
      s.push_back(index("application_kelv_status_disabled_at", "application", "kelv_status.disabled_at"));
      return s;
    }
    case 2:
      // Turns the plain organization_id string into a record link. This works because an
      // organization's record id is the same value as its organization_id, as in the seed rows.
      return {
          field("organization", "application", "record<organization>"),
          "UPDATE application SET organization = type::thing('organization', organization_id) WHERE organization IS "
          "NONE;",
          index("application_organization", "application", "organization")};
    case 3:
      return link_group("application_version", "application_region", "application_version_has_regions");
    case 4:
      return link_group("application", "application_version", "application_has_versions");
    case 5: {
      S s = application_status("application_region");
      // Copies the application's flag down to its regions through the links made in steps 3 and 4.
      // A region of an inactive application gets the time of this run as disabled_at, not the time
      // at which the application was switched off.
      s.push_back(
          "UPDATE application_region SET kelv_status = { is_active: "
          "application_version.application.kelv_status.is_active, disabled_at: IF "
          "application_version.application.kelv_status.is_active THEN NONE ELSE time::now() END };");
      s.push_back(index("application_region_kelv_status_is_active", "application_region", "kelv_status.is_active"));
      s.push_back(index("application_region_kelv_status_disabled_at", "application_region", "kelv_status.disabled_at"));
      return s;
    }
    default:
      // Keeps regions in step after the migration: when is_active changes, the event walks
      // application to versions to regions over the two edge tables and writes the new status.
      // Going from true to false stamps disabled_at with the current time, and going back clears
      // it. Other updates of an application do not pass the WHEN test. The line breaks matter,
      // since each `--` comment runs to the end of its line.
      return {R"(DEFINE EVENT IF NOT EXISTS application_is_active_update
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
};)"};
  }
}

// Joins the groups in the order given, which is the order the steps rely on.
S concat(std::initializer_list<S> parts) {
  S out;
  for (const auto& p : parts)
    for (const auto& s : p) out.push_back(s);
  return out;
}

}  // namespace

std::unique_ptr<Migration> add_billing_package_table_2025_08_19() {
  Definition d;
  d.name = "2025_08_19_add_billing_package_table";
  // The plans are created in the first section because the second one points organizations at
  // them.
  d.app = [](std::string_view, const TrackedDatabase&) {
    S plans = billing_table();
    plans.push_back(plan_rows());
    return Sections{{"TABLE: billing_package", plans}, {"TABLE: organization", organization_plan()}};
  };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  return make(std::move(d));
}

std::unique_ptr<Migration> add_application_counter_2025_08_20() {
  Definition d;
  d.name = "2025_08_20_add_application_counter";
  // Starts with the invocation count alone; egress_counter_updates adds the egress_b field to this
  // table.
  d.app = [](std::string_view, const TrackedDatabase&) {
    const std::string_view t = "application_counter";
    S s{table(t), field("invocations", t, "number DEFAULT 0")};
    time_object(s, t);
    s.push_back(index("application_counter_invocations", t, "invocations"));
    return Sections{{"TABLE: application_counter", s}};
  };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  return make(std::move(d));
}

std::unique_ptr<Migration> update_application_for_billing_2025_08_22() {
  Definition d;
  d.name = "2025_08_22_update_application_for_billing";
  // One untitled section with the steps in number order, which meets the needs of step 5.
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{{"", concat({billing_group(1), billing_group(2), billing_group(3), billing_group(4),
                                 billing_group(5), billing_group(6)})}};
  };
  // The same six steps grouped by table. Steps 1 and 4 still run before 3 and 5, because the
  // application section comes first. Having the event of step 6 in place early does no harm, as
  // step 5 writes only to application_region.
  d.app_script = [](std::string_view, const TrackedDatabase&) {
    return Sections{
        {"TABLE: application", concat({billing_group(1), billing_group(2), billing_group(4), billing_group(6)})},
        {"TABLE: application_region", concat({billing_group(3), billing_group(5)})}};
  };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  return make(std::move(d));
}

std::unique_ptr<Migration> egress_counter_updates_2025_09_08() {
  Definition d;
  d.name = "2025_09_08_egress_counter_updates";
  // Moves the bandwidth limit from gigabytes to bytes, with 1 GB as 1024^3 bytes: `basic` goes
  // from 10 to 10 * 1073741824 = 10737418240. The amounts are listed by plan id rather than
  // computed, because the two unlimited plans already hold the 64-bit maximum and could not be
  // multiplied. A plan that is not listed gets 0. The old field goes only after the new one is
  // filled.
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{
        {"TABLE: application_counter",
         S{"DEFINE FIELD IF NOT EXISTS egress_b ON TABLE application_counter TYPE number DEFAULT 0;",
           "UPDATE application_counter SET egress_b = 0;",
           "DEFINE INDEX IF NOT EXISTS application_counter_egress_b ON TABLE application_counter FIELDS egress_b;"}},
        {"TABLE: billing_package",
         S{"DEFINE FIELD IF NOT EXISTS max_outgoing_bandwidth_b ON TABLE billing_package TYPE number DEFAULT 0;",
           "UPDATE billing_package SET max_outgoing_bandwidth_b = ( RETURN IF id = billing_package:basic { 10737418240 "
           "} ELSE IF id = billing_package:kelv { 9223372036854775807 } ELSE IF id = billing_package:kelv_developer { "
           "9223372036854775807 } ELSE IF id = billing_package:solo { 53687091200 } ELSE IF id = "
           "billing_package:growth { 268435456000 } ELSE IF id = billing_package:crew { 536870912000 } ELSE { 0 } );",
           "REMOVE FIELD IF EXISTS max_outgoing_bandwidth_gb ON TABLE billing_package;", "UPDATE billing_package;"}}};
  };
  d.failure = Migration::StatementFailure::FirstAsVerbose;
  return make(std::move(d));
}

std::unique_ptr<Migration> remove_kelv_dev_package_2025_11_17() {
  Definition d;
  d.name = "2025_11_17_remove_kelv_dev_package";
  // The nil organization, the one that organization_plan put on `kelv_developer`, moves to `kelv`
  // first, so that its link does not point to a deleted plan.
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{
        {"Table: Billing_package", S{"UPDATE organization:⟨00000000-0000-0000-0000-000000000000⟩ SET billing_package = "
                                     "billing_package:⟨kelv⟩;",
                                     "DELETE billing_package:⟨kelv_developer⟩;"}}};
  };
  d.node_request = true;
  return make(std::move(d));
}

std::unique_ptr<Migration> expand_billing_package_2025_12_10() {
  Definition d;
  d.name = "2025_12_10_expand_billing_package";
  // A single section keeps the order of `expand_quotas`, where later statements depend on earlier
  // ones.
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{{"Table: billing_package tables", expand_quotas()}};
  };
  return make(std::move(d));
}

std::unique_ptr<Migration> change_billing_package_2026_01_12() {
  Definition d;
  d.name = "2026_01_12_change_billing_package";
  // Raises the executions of the `kelv` plan from the 65535 set by `expand_quotas` to the 64-bit
  // maximum. The queue size is written again with the value it already had there.
  d.app = [](std::string_view, const TrackedDatabase&) {
    return Sections{
        {"Table: billing_package tables",
         S{"UPDATE type::thing('billing_package','kelv') SET max_job_queue_size = 65535, max_job_executions "
           "= 9223372036854775807;",
           "UPDATE billing_package;"}}};
  };
  return make(std::move(d));
}

}  // namespace kelv::db::migrations::defs
