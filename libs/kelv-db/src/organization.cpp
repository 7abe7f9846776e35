#include <fmt/format.h>

#include <set>
#include <span>

#include "kelv-db/app_db.h"
#include "kelv-db/db.h"
#include "kelv-runtime-conf/app_id.h"

namespace kelv::db {

std::string_view app_type_name(AppType type) noexcept {
  static constexpr std::string_view kNames[] = {"Http", "LongRunning", "CronJob", "Job"};
  return kNames[static_cast<int>(type)];
}

AppType app_type_from_metadata(const std::vector<kelv::file::KelvApplicationMetadata>& metadata) {
  if (metadata.empty()) return AppType::Http;
  bool job = false, cron = false, long_running = false;
  for (const auto& t : metadata.front().triggers) {
    switch (t.kind()) {
      case kelv::file::TriggerKind::Job:
        job = true;
        break;
      case kelv::file::TriggerKind::Cronjob:
        cron = true;
        break;
      case kelv::file::TriggerKind::LongRunning:
        long_running = true;
        break;
      default:
        break;
    }
  }
  if (job) return AppType::Job;
  if (cron) return AppType::CronJob;
  if (long_running) return AppType::LongRunning;
  return AppType::Http;
}

bool ApplicationsForOrganization::can_deploy(std::string_view project_id, std::string_view name, AppType type) const {
  bool exists = false;
  for (const auto& a : applications) {
    if (a.project_id != project_id || a.name != name) continue;
    if (a.app_type == type) return true;
    exists = true;
  }
  auto kind_ok = [&] {
    switch (type) {
      case AppType::LongRunning:
        return number_of_long_runnings < max_number_of_long_runnings;
      case AppType::CronJob:
        return number_of_cronjobs < max_number_of_cronjobs;
      case AppType::Job:
        return number_of_jobs < max_number_of_jobs;
      default:
        return true;
    }
  };
  if (exists) return kind_ok();
  return number_of_applications < max_number_of_applications && kind_ok();
}

std::string_view applications_for_organization_query() {
  return R"(SELECT organization_id,
    billing_package.max_cron_job_timeout_seconds as max_cron_job_timeout_seconds,
    billing_package.min_cron_job_delay_seconds as min_cron_job_delay_seconds,
    billing_package.max_job_timeout_seconds as max_job_timeout_seconds,
    billing_package.max_applications as max_number_of_applications,
    math::sum((SELECT VALUE count() FROM @->organization_has_projects->project->project_has_applications->application WHERE is_deleted = false AND array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true]) > 0)) as number_of_applications,
    billing_package.max_cron_job_applications as max_number_of_cronjobs,
    billing_package.max_job_applications as max_number_of_jobs,
    math::sum((SELECT VALUE count() FROM @->organization_has_projects->project->project_has_applications->application WHERE is_deleted = false AND array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='Cronjob']]) >0 )) as number_of_cronjobs,
    math::sum((SELECT VALUE count() FROM @->organization_has_projects->project->project_has_applications->application WHERE is_deleted = false AND array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='Job']]) >0 )) as number_of_jobs,
    billing_package.max_long_running_applications as max_number_of_long_runnings,
    math::sum((SELECT VALUE count() FROM @->organization_has_projects->project->project_has_applications->application WHERE is_deleted = false AND array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='LongRunning']]) >0 )) as number_of_long_runnings,
    (SELECT project_id, name,
        IF array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='Cronjob']]) >0 THEN {'CronJob'}
        ELSE IF array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='Job']]) >0 THEN {'Job'}
        ELSE IF array::len(->application_has_versions->application_version->application_version_has_regions->application_region[Where active = true AND triggers[Where ty ='LongRunning']]) >0 THEN {'LongRunning'}
        ELSE {'Http'} END as app_type
     FROM @->organization_has_projects->project->project_has_applications->application ).* as applications
FROM type::thing('organization', $organization_id);)";
}

namespace {

// The limits row is read in sentences; the query's error carries them.
template <class T>
using TextRead = std::expected<T, std::string>;

TextRead<std::uint16_t> as_u16(const docdb::Value& v, std::string_view name) {
  if (v.is_none()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (auto i = v.as_int()) {
    if (*i >= 0 && *i <= 65535) return static_cast<std::uint16_t>(*i);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16", *i));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected u16", docdb::kind_name(v.kind())));
}

TextRead<std::int64_t> as_i64(const docdb::Value& v, std::string_view name) {
  if (v.is_none()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (auto i = v.as_int()) return *i;
  return std::unexpected(fmt::format("invalid type: {}, expected i64", docdb::kind_name(v.kind())));
}

TextRead<std::string> as_str(const docdb::Value& v, std::string_view name) {
  if (v.is_none()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (auto s = v.as_string()) return *s;
  return std::unexpected(fmt::format("invalid type: {}, expected a string", docdb::kind_name(v.kind())));
}

// The organisation's row: its id, the maxima and the timing limits of its billing package.
TextRead<ApplicationsForOrganization> read_limits(const docdb::Value& row) {
  ApplicationsForOrganization out;
  auto str = as_str(row.field("organization_id"), "organization_id");
  if (!str) return std::unexpected(str.error());
  out.organization_id = *str;
  struct U16 {
    std::string_view name;
    std::uint16_t* target;
  };
  for (auto [name, target] : {U16{"max_number_of_applications", &out.max_number_of_applications},
                              U16{"max_number_of_cronjobs", &out.max_number_of_cronjobs},
                              U16{"max_number_of_jobs", &out.max_number_of_jobs},
                              U16{"max_number_of_long_runnings", &out.max_number_of_long_runnings}}) {
    auto v = as_u16(row.field(name), name);
    if (!v) return std::unexpected(v.error());
    *target = *v;
  }
  struct I64 {
    std::string_view name;
    std::int64_t* target;
  };
  for (auto [name, target] : {I64{"max_cron_job_timeout_seconds", &out.max_cron_job_timeout_seconds},
                              I64{"min_cron_job_delay_seconds", &out.min_cron_job_delay_seconds},
                              I64{"max_job_timeout_seconds", &out.max_job_timeout_seconds}}) {
    auto v = as_i64(row.field(name), name);
    if (!v) return std::unexpected(v.error());
    *target = *v;
  }
  return out;
}

docdb::DbError read_error(std::string text) {
  return docdb::DbError(docdb::DbErrorCode::Decode, std::move(text));
}

}  // namespace

// ---- the organisation's counts ----
//
// What the admission checks count (applications of the organisation's projects that are not
// deleted and have an active region, per kind: an active region holding a trigger of it) is kept
// by the database itself, in the transaction of every write that can change it, so a deploy reads
// a few records whatever the number of applications:
// - `application_count:⟨org:project:name⟩` (the application's key): how many of its regions are
//   active (`regions`), and how many of those hold a cron job, a job, a long-running trigger, and
//   whether the application exists and is not deleted (`live`);
// - `project_count:⟨org:project⟩`: how many of the project's applications count, per kind.
// Events on `application_region` (a region created, deleted, switched on or off, its triggers
// changed) and on `application` (created, deleted, `is_deleted` changed) apply the change to the
// application's record and the change of what it contributes to its project's. Writers that do
// not know of the counts (another node's version, an operator's statement) keep them right too.
// The events, the function and the records of an existing store are made once, at start-up
// (`build_organization_counts`); the marker `organization_counts:built` says they exist.

namespace {

constexpr std::string_view kCountFunction = R"(DEFINE FUNCTION IF NOT EXISTS fn::kelv_count_change($key: string, $regions: int, $cronjobs: int, $jobs: int, $long_runnings: int, $live: any) {
LET $id = type::thing('application_count', $key);
LET $old = (SELECT * FROM $id)[0];
LET $parts = string::split($key, ':');
LET $was_live = IF $old = NONE THEN (SELECT VALUE is_deleted FROM type::thing('application', $key))[0] = false ELSE $old.live END;
LET $is_live = IF $live = NONE THEN $was_live ELSE $live END;
LET $r0 = $old.regions ?? 0;
LET $c0 = $old.cronjob ?? 0;
LET $j0 = $old.job ?? 0;
LET $l0 = $old.long_running ?? 0;
LET $r1 = $r0 + $regions;
LET $c1 = $c0 + $cronjobs;
LET $j1 = $j0 + $jobs;
LET $l1 = $l0 + $long_runnings;
UPSERT $id SET organization = $parts[0], project = $parts[1], live = $is_live, regions = $r1, cronjob = $c1, job = $j1, long_running = $l1;
LET $a = (IF $is_live AND $r1 > 0 THEN 1 ELSE 0 END) - (IF $was_live AND $r0 > 0 THEN 1 ELSE 0 END);
LET $c = (IF $is_live AND $c1 > 0 THEN 1 ELSE 0 END) - (IF $was_live AND $c0 > 0 THEN 1 ELSE 0 END);
LET $j = (IF $is_live AND $j1 > 0 THEN 1 ELSE 0 END) - (IF $was_live AND $j0 > 0 THEN 1 ELSE 0 END);
LET $l = (IF $is_live AND $l1 > 0 THEN 1 ELSE 0 END) - (IF $was_live AND $l0 > 0 THEN 1 ELSE 0 END);
IF $a != 0 OR $c != 0 OR $j != 0 OR $l != 0 THEN {
LET $pid = type::thing('project_count', string::join(':', $parts[0], $parts[1]));
LET $p = (SELECT * FROM $pid)[0];
UPSERT $pid SET organization = $parts[0], project = $parts[1], applications = ($p.applications ?? 0) + $a, cronjobs = ($p.cronjobs ?? 0) + $c, jobs = ($p.jobs ?? 0) + $j, long_runnings = ($p.long_runnings ?? 0) + $l;
} END;
};)";

// A region counts while it is active; its kinds are those of its triggers.
constexpr std::string_view kRegionEvent = R"(DEFINE EVENT IF NOT EXISTS kelv_count_region ON TABLE application_region WHEN $event != 'UPDATE' OR $before.active != $after.active OR $before.triggers.ty != $after.triggers.ty THEN {
LET $was = $before.active = true;
LET $is = $after.active = true;
LET $p = string::split($value.app_id, ':');
fn::kelv_count_change(string::join(':', $p[0], $p[1], $p[2]),
(IF $is THEN 1 ELSE 0 END) - (IF $was THEN 1 ELSE 0 END),
(IF $is AND array::len($after.triggers[WHERE ty = 'Cronjob']) > 0 THEN 1 ELSE 0 END) - (IF $was AND array::len($before.triggers[WHERE ty = 'Cronjob']) > 0 THEN 1 ELSE 0 END),
(IF $is AND array::len($after.triggers[WHERE ty = 'Job']) > 0 THEN 1 ELSE 0 END) - (IF $was AND array::len($before.triggers[WHERE ty = 'Job']) > 0 THEN 1 ELSE 0 END),
(IF $is AND array::len($after.triggers[WHERE ty = 'LongRunning']) > 0 THEN 1 ELSE 0 END) - (IF $was AND array::len($before.triggers[WHERE ty = 'LongRunning']) > 0 THEN 1 ELSE 0 END),
NONE);
};)";

// An application counts while it exists and is not deleted.
constexpr std::string_view kApplicationEvent = R"(DEFINE EVENT IF NOT EXISTS kelv_count_application ON TABLE application WHEN $event != 'UPDATE' OR $before.is_deleted != $after.is_deleted THEN {
fn::kelv_count_change(record::id($value.id), 0, 0, 0, 0, $event != 'DELETE' AND $after.is_deleted = false);
};)";

// The records of what the store holds when the counts are first built: every active region once.
constexpr std::string_view kBuildCounts = R"(FOR $r IN (SELECT app_id, triggers.ty AS kinds FROM application_region WHERE active = true) {
LET $p = string::split($r.app_id, ':');
fn::kelv_count_change(string::join(':', $p[0], $p[1], $p[2]), 1, IF 'Cronjob' IN $r.kinds THEN 1 ELSE 0 END, IF 'Job' IN $r.kinds THEN 1 ELSE 0 END, IF 'LongRunning' IN $r.kinds THEN 1 ELSE 0 END, NONE);
};)";

}  // namespace

std::string organization_counts_build_text() {
  return fmt::format("BEGIN;\nCREATE organization_counts:built SET at = time::now();\n{}\n{}\n{}\n{}\nCOMMIT;",
                     kCountFunction, kRegionEvent, kApplicationEvent, kBuildCounts);
}

Result<void> build_organization_counts() {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  // Whether the marker is there: true, false, or why the store could not tell.
  const auto marker_built = [&]() -> Result<bool> {
    auto built = db->query("SELECT VALUE id FROM organization_counts:built;");
    if (!built) return std::unexpected(Error::engine(ErrorCode::QueryFailed, built.error()));
    if (auto c = built->check(); !c) return std::unexpected(Error::engine(ErrorCode::QueryFailed, c.error()));
    auto rows = built->take_list(0);
    return rows && !rows->empty();
  };
  for (int attempt = 1;; ++attempt) {
    std::optional<Error> failure;
    auto built = marker_built();
    if (!built) failure = std::move(built.error());
    else if (*built) return {};
    if (!failure) {
      // Nodes starting together on a store without counts all try; the marker's creation lets one
      // commit. The others lose either to its commit (a conflict, tried again) or, when it landed
      // between their read and their own creation, to the marker itself ("already exists"): either
      // way the counts are built once the marker reads back.
      auto response = db->query(organization_counts_build_text());
      if (!response) failure = Error::engine(ErrorCode::QueryFailed, response.error());
      else if (auto c = response->check(); !c) failure = Error::engine(ErrorCode::QueryFailed, c.error());
      else return {};
      if (auto now = marker_built(); now && *now) return {};
    }
    if (!wait_to_retry_lost_commit(*failure, attempt)) return std::unexpected(std::move(*failure));
  }
}

std::string applications_for_organization_reads(std::string_view organization_id, std::size_t names) {
  // A fixed number of reads whatever the number of applications: the organisation's record, its
  // projects, its projects' counts (a key range: every key begins with its cleaned id and a
  // colon), and each named application through the (name, project, organisation) index with its
  // own count record. Only the cleaned id is written into the text; the values are bound. One
  // transaction: the reads see one state, and a store that cannot answer fails the first and
  // ends the request there (each read would otherwise wait out the store's deadline).
  const std::string org = kelv::runtime_conf::clean_app_id_part(organization_id);
  std::string text = fmt::format(
      "BEGIN;\n"
      "SELECT organization_id, billing_package.max_cron_job_timeout_seconds as max_cron_job_timeout_seconds, "
      "billing_package.min_cron_job_delay_seconds as min_cron_job_delay_seconds, "
      "billing_package.max_job_timeout_seconds as max_job_timeout_seconds, "
      "billing_package.max_applications as max_number_of_applications, "
      "billing_package.max_cron_job_applications as max_number_of_cronjobs, "
      "billing_package.max_job_applications as max_number_of_jobs, "
      "billing_package.max_long_running_applications as max_number_of_long_runnings "
      "FROM type::thing('organization', $organization_id);\n"
      "SELECT VALUE record::id(id) FROM type::thing('organization', $organization_id)->organization_has_projects->project;\n"
      "SELECT project, applications, cronjobs, jobs, long_runnings FROM project_count:`{0}:`..`{0};`;\n",
      org);
  for (std::size_t i = 0; i < names; ++i) {
    text += fmt::format(
        "SELECT project_id, name, type::thing('application_count', record::id(id)).cronjob AS cronjob, "
        "type::thing('application_count', record::id(id)).job AS job, type::thing('application_count', "
        "record::id(id)).long_running AS long_running FROM application WHERE name = $name_{0} AND project_id = "
        "$project_id AND organization_id = $organization_id;\n",
        i);
  }
  text += "COMMIT;\n";
  return text;
}

namespace {

TextRead<std::uint64_t> count_field(const docdb::Value& row, std::string_view name) {
  const auto& v = row.field(name);
  if (v.is_none() || v.is_null()) return 0;
  if (auto i = v.as_int(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::unexpected(fmt::format("invalid count `{}`: {}", name, v.render()));
}

// The counts of the organisation's projects, and the named applications of `project_id` with
// their kinds.
TextRead<void> add_counts(ApplicationsForOrganization& out, const std::vector<docdb::Value>& projects,
                            const std::vector<docdb::Value>& counts,
                            std::span<const std::vector<docdb::Value>> named) {
  std::set<std::string, std::less<>> project_keys;
  for (const auto& p : projects) {
    if (const auto* key = p.as_string()) project_keys.insert(*key);
  }
  std::uint64_t totals[4] = {0, 0, 0, 0};
  for (const auto& row : counts) {
    const auto* project = row.field("project").as_string();
    // Only the projects the organisation holds.
    if (project == nullptr || !project_keys.contains(*project)) continue;
    std::size_t i = 0;
    for (std::string_view name : {"applications", "cronjobs", "jobs", "long_runnings"}) {
      auto n = count_field(row, name);
      if (!n) return std::unexpected(n.error());
      totals[i++] += *n;
    }
  }
  for (const auto& rows : named) {
    for (const auto& a : rows) {
      auto p = as_str(a.field("project_id"), "project_id");
      if (!p) return std::unexpected(p.error());
      if (!project_keys.contains(*p)) continue;
      auto n = as_str(a.field("name"), "name");
      if (!n) return std::unexpected(n.error());
      std::uint64_t kinds[3] = {0, 0, 0};
      std::size_t i = 0;
      for (std::string_view name : {"cronjob", "job", "long_running"}) {
        auto k = count_field(a, name);
        if (!k) return std::unexpected(k.error());
        kinds[i++] = *k;
      }
      out.applications.push_back({*p, *n,
                                  kinds[0] > 0   ? AppType::CronJob
                                  : kinds[1] > 0 ? AppType::Job
                                  : kinds[2] > 0 ? AppType::LongRunning
                                                 : AppType::Http});
    }
  }
  struct Count {
    std::string_view name;
    std::uint64_t value;
    std::uint16_t* target;
  };
  for (auto [name, value, target] : {Count{"number_of_applications", totals[0], &out.number_of_applications},
                                     Count{"number_of_cronjobs", totals[1], &out.number_of_cronjobs},
                                     Count{"number_of_jobs", totals[2], &out.number_of_jobs},
                                     Count{"number_of_long_runnings", totals[3], &out.number_of_long_runnings}}) {
    if (value > 65535) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16", value));
    *target = static_cast<std::uint16_t>(value);
  }
  return {};
}

}  // namespace

Result<ApplicationsForOrganization> applications_for_organization(std::string_view organization_id,
                                                                  std::string_view project_id,
                                                                  std::span<const std::string> names) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  docdb::Params params{{"organization_id", docdb::Value(std::string(organization_id))},
                       {"project_id", docdb::Value(std::string(project_id))}};
  for (std::size_t i = 0; i < names.size(); ++i) params.emplace_back(fmt::format("name_{}", i), docdb::Value(names[i]));
  auto response = db->query(applications_for_organization_reads(organization_id, names.size()), params);
  if (!response) return std::unexpected(Error::engine(ErrorCode::QueryFailed, response.error()));
  if (auto c = response->check(); !c) return std::unexpected(Error::engine(ErrorCode::QueryFailed, c.error()));
  auto rows = response->take_list(0);
  if (!rows) return std::unexpected(Error::engine(ErrorCode::QueryFailed, rows.error()));
  if (rows->empty())
    return std::unexpected(Error::text(ErrorCode::OrganizationDoesnotExist, std::string(organization_id)));
  if (rows->size() > 1)
    return std::unexpected(Error::engine(ErrorCode::QueryFailed, read_error("more than one organisation row")));
  auto limits = read_limits(rows->front());
  if (!limits) return std::unexpected(Error::engine(ErrorCode::QueryFailed, read_error(limits.error())));
  std::vector<std::vector<docdb::Value>> lists(2 + names.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    auto list = response->take_list(i + 1);
    if (!list) return std::unexpected(Error::engine(ErrorCode::QueryFailed, list.error()));
    lists[i] = std::move(*list);
  }
  if (auto added = add_counts(*limits, lists[0], lists[1], std::span(lists).subspan(2)); !added)
    return std::unexpected(Error::engine(ErrorCode::QueryFailed, read_error(added.error())));
  return std::move(*limits);
}

}  // namespace kelv::db
