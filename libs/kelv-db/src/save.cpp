// Saving a deployed application in one transaction, and the application-state statements.
#include <fmt/format.h>

#include <chrono>
#include <random>
#include <thread>

#include "kelv-db/app_db.h"
#include "kelv-db/db.h"
#include "telemetry/log.h"

namespace kelv::db {

namespace {

constexpr std::string_view kTarget = "kelv_db::app_db::app::app_db";

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

std::string state_key(const ApplicationState& s) {
  return fmt::format("'{}','{}'", s.app_id.release_key(), s.node_id.to_string());
}

Result<std::string> deployment_key(const AppId& id) {
  auto key = id.deployment_key();
  if (!key) return std::unexpected(Error::app_id(key.error()));
  return *key;
}

// The region must be a plain identifier before it can stand in a record id.
Result<void> check_region(const ApplicationRegion& r) {
  if (!is_plain_identifier(r.region)) return std::unexpected(Error::text(ErrorCode::InvalidRegion, r.region));
  return {};
}

}  // namespace

// ---- application state ----

std::string upsert_state_query(const ApplicationState& s) {
  const std::string node = s.node_id.to_string();
  const std::string head =
      fmt::format("UPSERT application_state:[{}] SET app_id = '{}', node_id = '{}', last_execution = ", state_key(s),
                  s.app_id.text(), node);
  const std::string time = rfc3339_nanos(s.time);
  switch (s.status) {
    case ExecutionStatus::NotCalled:
      return head + fmt::format("{{ status: 'NotCalled', details: {{ loaded: <datetime>'{}' }} }};", time);
    case ExecutionStatus::Success:
      return head + fmt::format(
                        "{{ status: 'Success', details: {{ started: <datetime>'{}', load_duration: {}, "
                        "execution_duration: {} }} }};",
                        time, u128_text(s.load_duration), u128_text(s.execution_duration));
    case ExecutionStatus::Failed:
      return head + fmt::format(
                        "{{ status:'Failed', details: {{ started: <datetime>'{}', load_duration: {}, "
                        "execution_duration: {} }} }};",
                        time, u128_text(s.load_duration), u128_text(s.execution_duration));
    case ExecutionStatus::Running:
      return head + fmt::format("{{ status: 'Running', details: {{ started: <datetime>'{}' }} }};", time);
  }
  return head;
}

std::string relate_region_state_query(const ApplicationState& s) {
  auto key = s.app_id.deployment_key();
  const std::string deployment = key ? *key : std::string();
  const std::string state =
      fmt::format("application_state:['{}', '{}']", s.app_id.release_key(), s.node_id.to_string());
  return fmt::format(
      "let $exist_region_app_state = (SELECT * FROM application_region_has_states WHERE in = "
      "application_region:`{0}` AND out = {1}); IF $exist_region_app_state =[] THEN RELATE "
      "application_region:`{0}`->application_region_has_states->{1} END;",
      deployment, state);
}

// ---- deploy ----

std::string replaced_application_query(const AppId& id) {
  // Only the application of this project: a same-named application of another project of the
  // organisation is a different application. It is found through the (name, project) index and
  // then checked to be one of the organisation's, so the deploy reads neither the organisation's
  // other applications nor, at its commit, depends on them.
  return fmt::format(
      "LET $replaced_application = SELECT name, (@<-project_has_applications<-project)[0].project_id as project_id, "
      "(@<-project_has_applications<-project<-organization_has_projects<-organization)[0].organization_id as "
      "organization_id, (SELECT VALUE file_hash FROM "
      "@->application_has_versions->application_version->application_version_has_regions->application_region WHERE "
      "active = true LIMIT 1)[0] as file_hash, (SELECT VALUE app_id FROM "
      "@->application_has_versions->application_version->application_version_has_regions->application_region WHERE "
      "active = true LIMIT 1)[0] as app_id FROM application WHERE name = '{1}' AND project_id = '{2}' AND "
      "organization:`{0}` IN @<-project_has_applications<-project<-organization_has_projects<-organization;",
      id.organization_id(), id.name(), id.project_id());
}

Result<std::string> create_region_query(const ApplicationRegion& region, std::size_t /*index*/) {
  if (auto c = check_region(region); !c) return std::unexpected(c.error());
  const AppId id = AppId::unchecked(region.app_id);
  auto key = deployment_key(id);
  if (!key) return std::unexpected(key.error());
  Json json;
  try {
    json = to_json(region);
  } catch (const std::exception& e) {
    return std::unexpected(Error::serialization(e.what()));
  }
  if (!json.is_object()) return std::unexpected(Error::text(ErrorCode::NotAJSONObject, "ApplicationRegion"));
  std::vector<std::string> assignments;
  for (const auto& [field, value] : json.items()) {
    if (field == "kelv_status") {
      // Both members of the status are written, so an inactive status without a time stays inactive.
      const char* active = region.kelv_status.is_active ? "true" : "false";
      if (region.kelv_status.disabled_at)
        assignments.push_back(fmt::format("kelv_status = {{is_active: {}, disabled_at: <datetime> '{}' }}", active,
                                          rfc3339(*region.kelv_status.disabled_at, false)));
      else
        assignments.push_back(fmt::format("kelv_status = {{is_active: {}, disabled_at: None }}", active));
    } else if (field == "application_version") {
      assignments.push_back(
          fmt::format("application_version = type::thing('application_version', '{}')", id.release_key()));
    } else {
      try {
        assignments.push_back(fmt::format("{} = {}", field, value.dump()));
      } catch (const std::exception& e) {
        return std::unexpected(Error::serialization(e.what()));
      }
    }
  }
  std::string cron_rows, long_running_rows;
  const docdb::Datetime now = now_utc();
  for (const auto& t : region.triggers) {
    if (auto c = std::get_if<CronjobTrigger>(&t)) {
      // A cron trigger without a row would never run: refuse the deploy instead of dropping it.
      auto schedule = cron::Schedule::parse(c->schedule);
      if (!schedule)
        return std::unexpected(Error::text_named(
            ErrorCode::FailedToDeployApplicationAndRetriveError,
            fmt::format("the cron schedule `{}` is invalid: {}", c->schedule, schedule.error().display()),
            std::string(id.name())));
      auto next = next_execution_after(*schedule, now);
      if (!next)
        return std::unexpected(Error::text_named(ErrorCode::FailedToDeployApplicationAndRetriveError,
                                                 fmt::format("the cron schedule `{}` has no future run time", c->schedule),
                                                 std::string(id.name())));
      cron_rows += fmt::format(
          "LET $_cronjob_id = (CREATE cronjob CONTENT {{ belongs_to: type::thing('application_region','{0}'), "
          "schedule: {1}, timeout: {2}, next_execution: d'{3}', status: 'Pending', }}).id; RELATE "
          "application_region:`{0}`->application_region_has_cronjobs->$_cronjob_id;",
          *key, Json(c->schedule).dump(), c->timeout, rfc3339(*next, false));
    }
  }
  for (const auto& t : region.triggers) {
    if (auto l = std::get_if<LongRunningTrigger>(&t)) {
      // The domain is a JSON string literal: every quote and backslash escaped.
      long_running_rows += fmt::format(
          "LET $_long_running_id = (CREATE long_running CONTENT {{ belongs_to: "
          "type::thing('application_region','{0}'), domain: {1}, status: 'Pending', }}).id; RELATE "
          "application_region:`{0}`->application_region_has_long_running->$_long_running_id;",
          *key, l->domain ? Json(*l->domain).dump() : std::string("None"));
    }
  }
  return fmt::format("CREATE application_region:`{}` SET {} ; {} {}", *key, fmt::join(assignments, ", "), cron_rows,
                     long_running_rows);
}

Result<std::string> upsert_region_query(const std::vector<ApplicationRegion>& regions, const NodeUuid& node_id) {
  std::string out;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& r = regions[i];
    auto create = create_region_query(r, i);
    if (!create) return std::unexpected(create.error());
    const AppId id = AppId::unchecked(r.app_id);
    auto key = deployment_key(id);
    if (!key) return std::unexpected(key.error());
    ApplicationState state{ExecutionStatus::NotCalled, now_utc(), 0, 0, id, node_id};
    // Variables are named by position: a region name never becomes part of a variable name.
    out += fmt::format("LET $app_region_{0}_exists = (SELECT * FROM application_region:`{1}`);\n", i, *key);
    out += fmt::format(
        "IF $app_region_{0}_exists = [] THEN {{ {1} }} ELSE {{ UPDATE application_region:`{2}` SET "
        "active=true; }} END;\n",
        i, *create, *key);
    out += fmt::format("IF $app_region_{0}_exists = [] THEN {{ {1} {2} }} END;\n", i, upsert_state_query(state),
                       relate_region_state_query(state));
  }
  return out;
}

Result<std::string> relate_region_query(const std::vector<ApplicationRegion>& regions) {
  std::string out;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& r = regions[i];
    const AppId id = AppId::unchecked(r.app_id);
    auto key = deployment_key(id);
    if (!key) return std::unexpected(key.error());
    if (!is_plain_identifier(id.region()))
      return std::unexpected(Error::text(ErrorCode::InvalidRegion, std::string(id.region())));
    out += fmt::format(
        "IF $app_region_{0}_exists = [] THEN RELATE "
        "application_version:`{1}`->application_version_has_regions->application_region:`{2}` END;\n",
        i, id.release_key(), *key);
    out += fmt::format(
        "IF $app_region_{0}_exists = [] THEN RELATE region:`{1}`->region_has_applications->application_region:`{2}` "
        "END;\n",
        i, id.region(), *key);
  }
  return out;
}

// The region edges of the region records this transaction switched off ($switched_off) in each
// region of the deploy, unless the deploy made them active again. Only these records are read,
// not every application region of the region (which also made the deploy's commit lose to any
// write on any of them).
Result<std::string> remove_inactive_edges_query(const std::vector<ApplicationRegion>& regions) {
  std::string out;
  for (const auto& r : regions) {
    if (auto c = check_region(r); !c) return std::unexpected(c.error());
    out += fmt::format(
        "DELETE (SELECT VALUE(<-region_has_applications.id)[0] as id FROM $switched_off.id WHERE active = false "
        "AND region = '{}' AND array::len(<-region_has_applications) > 0);\n",
        r.region);
  }
  return out;
}

namespace {

// The deploy transaction. `this_region_only`: the earlier builds are set inactive in the first
// record's region only (an installation on one node must not switch off the application on the
// other regions' nodes).
Result<std::string> build_save_request(const std::vector<ApplicationRegion>& regions, const NodeUuid& node_id,
                                       bool this_region_only) {
  const AppId first = AppId::unchecked(regions.front().app_id);
  const std::string app_key = first.application_key();
  const std::string release = first.release_key();
  auto number = first.deployment_number();
  if (!number) return std::unexpected(Error::app_id(number.error()));
  auto upserts = upsert_region_query(regions, node_id);
  if (!upserts) return std::unexpected(upserts.error());
  auto relations = relate_region_query(regions);
  if (!relations) return std::unexpected(relations.error());
  auto edges = remove_inactive_edges_query(regions);
  if (!edges) return std::unexpected(edges.error());
  std::string text = "BEGIN;\n";
  text += replaced_application_query(first) + "\n";
  std::string region_filter;
  if (this_region_only) {
    // Checked by the region builders above to be a plain identifier: it cannot leave the quotes.
    region_filter = fmt::format(" AND region = '{}'", regions.front().region);
  }
  text += fmt::format(
      "LET $switched_off = (UPDATE application:`{}`->application_has_versions->application_version->"
      "application_version_has_regions->application_region SET active=false WHERE active=true{} RETURN id);\n",
      app_key, region_filter);
  text += fmt::format("LET $app_exists = (SELECT * FROM application:`{}`);\n", app_key);
  text += fmt::format(
      "IF $app_exists = [] THEN {{ CREATE application:`{0}` CONTENT {{ name: '{1}', project_id: '{2}', "
      "organization_id: '{3}', organization: type::thing('organization', '{3}'), }}; }} END;\n",
      app_key, first.name(), first.project_id(), first.organization_id());
  text += fmt::format("LET $app_ver_exists = (SELECT * FROM application_version:`{}`);\n", release);
  text += fmt::format(
      "IF $app_ver_exists = [] THEN {{ CREATE application_version:`{0}` CONTENT {{ version: '{1}', pipeline_id: "
      "'{2}', deployment_number: {3}, application: type::thing('application', '{4}'), }}; }} ELSE {{ UPDATE "
      "application_version:`{0}` SET deployment_number = {3}; }} END;\n",
      release, first.version(), first.pipeline_id(), *number, app_key);
  text += *upserts;
  text += fmt::format(
      "IF $app_ver_exists = [] THEN RELATE application:`{}`->application_has_versions->application_version:`{}` "
      "END;\n",
      app_key, release);
  text += fmt::format("IF $app_exists = [] THEN RELATE project:`{}`->project_has_applications->application:`{}` END;\n",
                      first.project_id(), app_key);
  text += *relations;
  text += *edges;
  text += "COMMIT;\nRETURN $replaced_application;";
  return text;
}

// How long one deploy transaction is run again while it keeps meeting concurrent writes. A busy
// route books a state and a counter on the same application every few milliseconds; on a loaded
// machine the deploy's transaction takes longer than that, so retries at once lose again and again.
// Each retry waits a random time that doubles (up to kSaveBackoffCap), which lets the deploy find
// a gap between the bookings; the deploy gives up only after kSaveRetryBudget.
constexpr auto kSaveRetryBudget = std::chrono::seconds(10);
constexpr auto kSaveBackoffFirst = std::chrono::milliseconds(2);
constexpr auto kSaveBackoffCap = std::chrono::milliseconds(100);

// Whether a statement of the transaction was refused for a write conflict (nothing of it is kept).
bool conflicted(const docdb::Response& response) {
  for (std::size_t i = 0; i < response.size(); ++i) {
    const auto& r = response.result(i);
    if (!r && (r.error().code() == docdb::DbErrorCode::Conflict ||
               r.error().display().find("This transaction can be retried") != std::string::npos))
      return true;
  }
  return false;
}

Result<std::optional<ReplacedApplication>> run_save(const std::vector<ApplicationRegion>& regions,
                                                    const NodeUuid& node_id, bool this_region_only) {
  if (regions.empty()) {
    telemetry::debug(kTarget, "No new application to deploy");
    return std::optional<ReplacedApplication>{};
  }
  const AppId first = AppId::unchecked(regions.front().app_id);
  for (const auto& r : regions) {
    const AppId id = AppId::unchecked(r.app_id);
    if (id.name() != first.name() || id.version() != first.version()) {
      telemetry::debug(kTarget, "Failure we have multiple names included");
      return std::optional<ReplacedApplication>{};
    }
  }
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto text = build_save_request(regions, node_id, this_region_only);
  if (!text) return std::unexpected(text.error());
  const std::string name(first.name());
  // The transaction commits whole or not at all, so one refused for a conflict with a concurrent
  // writer (the counters and states every served request books on the same application) is run
  // again as it is; refusing the deploy for it would fail a redeploy while the route is in use.
  auto response = db->query(*text);
  const auto give_up = std::chrono::steady_clock::now() + kSaveRetryBudget;
  thread_local std::minstd_rand jitter{std::random_device{}()};
  auto backoff = kSaveBackoffFirst;
  for (int attempt = 2; response && conflicted(*response) && std::chrono::steady_clock::now() < give_up; ++attempt) {
    telemetry::debug(kTarget, fmt::format("The deploy of {} met a concurrent write, attempt {}", name, attempt));
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, std::chrono::microseconds(backoff).count())(jitter)));
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kSaveBackoffCap);
    response = db->query(*text);
  }
  if (!response) {
    telemetry::error(kTarget, fmt::format("Invalid query while saving application to the database: {}",
                                          engine_debug(response.error())));
    return std::unexpected(Error::engine_named(ErrorCode::FailedToDeployApplication, response.error(), name));
  }
  auto errors = response->take_errors();
  if (!errors.empty()) {
    std::string all;
    for (const auto& [i, e] : errors) all += fmt::format("{}: {}, ", i, engine_debug(e));
    for (const auto& [i, e] : errors) {
      if (e.display().find("The query was not executed due to a failed transaction") == std::string::npos) {
        telemetry::error(kTarget, fmt::format("Error while saving application to the database: {}, details: `{}`",
                                              engine_debug(e), all));
        return std::unexpected(
            Error::text_named(ErrorCode::FailedToDeployApplicationAndRetriveError, e.display(), name));
      }
    }
    telemetry::error(kTarget, fmt::format("Error while saving application to the database: `{}`", all));
    return std::unexpected(Error::text_named(ErrorCode::FailedToDeployApplicationAndRetriveError,
                                             "Unabled to fetch a single error!", name));
  }
  // The deploy is committed from here on: a result that cannot be read is logged, never reported
  // as a failed deploy.
  auto last = response->take_list(response->size() - 1);
  if (!last) {
    telemetry::error(kTarget,
                     fmt::format("The deploy of {} is saved, but its replaced application could not be read: {}", name,
                                 engine_debug(last.error())));
    return std::optional<ReplacedApplication>{};
  }
  if (last->empty()) return std::optional<ReplacedApplication>{};
  if (last->size() > 1) {
    telemetry::error(kTarget,
                     fmt::format("The deploy of {} is saved, but more than one application was replaced", name));
    return std::optional<ReplacedApplication>{};
  }
  const auto& row = last->front();
  ReplacedApplication replaced;
  struct F {
    std::string_view name;
    std::string* target;
  };
  for (auto [field, target] : {F{"name", &replaced.name}, F{"project_id", &replaced.project_id},
                               F{"organization_id", &replaced.organization_id}, F{"file_hash", &replaced.file_hash},
                               F{"app_id", &replaced.app_id}}) {
    auto s = row.field(field).as_string();
    if (!s) {
      telemetry::error(kTarget,
                       fmt::format("The deploy of {} is saved, but its replaced application has no `{}`", name, field));
      return std::optional<ReplacedApplication>{};
    }
    *target = *s;
  }
  return std::optional<ReplacedApplication>(std::move(replaced));
}

}  // namespace

Result<std::optional<ReplacedApplication>> save_application(const std::vector<ApplicationRegion>& regions,
                                                            const NodeUuid& node_id) {
  return run_save(regions, node_id, false);
}

// ---- installed applications ----

Result<bool> installed_build_active(const AppId& app_id, std::string_view target_triple) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  // The release key is made of the identifier's cleaned parts; hash, region and triple are bound.
  const std::string text = fmt::format(
      "SELECT * FROM application_version:`{}`->application_version_has_regions->application_region\n"
      "                        WHERE\n"
      "                        active = true\n"
      "                        AND file_hash = $file_hash\n"
      "                        AND region = $region\n"
      "                        AND (target_triple = None OR target_triple = $target_triple);",
      app_id.release_key());
  auto response = db->query(text, {{"file_hash", docdb::Value(std::string(app_id.file_hash()))},
                                   {"region", docdb::Value(std::string(app_id.region()))},
                                   {"target_triple", docdb::Value(std::string(target_triple))}});
  if (!response) return std::unexpected(Error::engine(ErrorCode::QueryFailed, response.error()));
  if (auto c = response->check(); !c) return std::unexpected(Error::engine(ErrorCode::QueryFailed, c.error()));
  auto rows = response->take_list(response->size() - 1);
  if (!rows) return std::unexpected(Error::engine(ErrorCode::QueryFailed, rows.error()));
  return !rows->empty();
}

Result<ApplicationRegion> installed_region_record(const kelv::file::KelvApplication& package, const AppId& app_id,
                                                  std::string_view file_hash, std::string_view domain,
                                                  std::int64_t deployment_number, const KelvStatus& status) {
  auto numbered = app_id.with_deployment_number(deployment_number);
  if (!numbered) return std::unexpected(Error::app_id(numbered.error()));
  ApplicationRegion r;
  r.deployment_number = deployment_number;
  r.region = std::string(app_id.region());
  r.app_id = numbered->text();
  r.triggers = stored_triggers_from_package(package.triggers, domain);
  r.env = stored_env_from_package(package.application_env_table);
  r.pipeline_id = package.correlation_id;
  r.file_hash = std::string(file_hash);
  r.active = true;
  r.is_suspended = false;
  if (package.capabilities) r.capabilities.allowed_outgoing_urls = package.capabilities->allowed_outgoing_urls;
  if (package.scaling) r.scaling = stored_scaling_from_package(*package.scaling);
  r.wasm_type = Wasmtype::Component;
  r.kelv_status = status;
  r.application_version = docdb::RecordId{"application_version", app_id.release_key()};
  r.target_wasi_version = package.target_wasi_version.to_string();
  return r;
}

Result<std::optional<ReplacedApplication>> save_installed_application(const kelv::file::KelvApplication& package,
                                                                      const AppId& app_id, std::string_view file_hash,
                                                                      std::string_view domain,
                                                                      const NodeUuid& node_id) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  std::vector<ApplicationRegion> records;
  auto current =
      current_deployment_number(*db, app_id, {{std::string(app_id.region()), std::string(file_hash)}}, "");
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    auto number = next_deployment_number(*db, app_id);
    if (!number) return std::unexpected(number.error());
    auto status = get_application_status(app_id);
    if (!status) return std::unexpected(status.error());
    auto record = installed_region_record(package, app_id, file_hash, domain, *number, *status);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return run_save(records, node_id, true);
}

}  // namespace kelv::db
