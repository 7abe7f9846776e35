#include <fmt/format.h>

#include <map>
#include <set>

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

// What the active regions of one application hold.
struct ActiveKinds {
  bool any = false;
  bool cronjob = false;
  bool job = false;
  bool long_running = false;
};

// The counts and the application list from the organisation's projects, applications and active
// regions, as the whole-graph form computes them: an application counts when it is not deleted
// and one of its regions is active (for a kind: an active region holds a trigger of that kind),
// and every application of the organisation's projects is listed with the first kind of
// cron job, job, long-running that an active region holds, else as Http.
TextRead<void> add_applications(ApplicationsForOrganization& out, const std::vector<docdb::Value>& projects,
                                  const std::vector<docdb::Value>& applications,
                                  const std::vector<docdb::Value>& active_regions) {
  std::set<std::string, std::less<>> project_keys;
  for (const auto& p : projects) {
    if (const auto* key = p.as_string()) project_keys.insert(*key);
  }
  std::map<std::string, ActiveKinds, std::less<>> kinds;
  for (const auto& r : active_regions) {
    const auto* app_id = r.field("app_id").as_string();
    if (app_id == nullptr) continue;
    auto& k = kinds[kelv::runtime_conf::AppId::unchecked(*app_id).application_key()];
    k.any = true;
    if (const auto* tys = r.field("kinds").as_array()) {
      for (const auto& ty : *tys) {
        const auto* t = ty.as_string();
        if (t == nullptr) continue;
        if (*t == "Cronjob") k.cronjob = true;
        else if (*t == "Job") k.job = true;
        else if (*t == "LongRunning") k.long_running = true;
      }
    }
  }
  std::uint64_t counts[4] = {0, 0, 0, 0};
  for (const auto& a : applications) {
    const auto* project = a.field("project_id").as_string();
    // Only the applications the organisation's projects hold.
    if (project == nullptr || !project_keys.contains(*project)) continue;
    OrgApplication app;
    auto p = as_str(a.field("project_id"), "project_id");
    if (!p) return std::unexpected(p.error());
    auto n = as_str(a.field("name"), "name");
    if (!n) return std::unexpected(n.error());
    app.project_id = *p;
    app.name = *n;
    ActiveKinds k;
    if (const auto* key = a.field("key").as_string()) {
      if (auto it = kinds.find(*key); it != kinds.end()) k = it->second;
    }
    app.app_type = k.cronjob ? AppType::CronJob
                   : k.job ? AppType::Job
                   : k.long_running ? AppType::LongRunning
                                    : AppType::Http;
    const auto* deleted = a.field("is_deleted").as_bool();
    if (deleted != nullptr && !*deleted && k.any) {
      ++counts[0];
      if (k.cronjob) ++counts[1];
      if (k.job) ++counts[2];
      if (k.long_running) ++counts[3];
    }
    out.applications.push_back(std::move(app));
  }
  struct Count {
    std::string_view name;
    std::uint64_t value;
    std::uint16_t* target;
  };
  for (auto [name, value, target] : {Count{"number_of_applications", counts[0], &out.number_of_applications},
                                     Count{"number_of_cronjobs", counts[1], &out.number_of_cronjobs},
                                     Count{"number_of_jobs", counts[2], &out.number_of_jobs},
                                     Count{"number_of_long_runnings", counts[3], &out.number_of_long_runnings}}) {
    if (value > 65535) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16", value));
    *target = static_cast<std::uint16_t>(value);
  }
  return {};
}

docdb::DbError read_error(std::string text) {
  return docdb::DbError(docdb::DbErrorCode::Decode, std::move(text));
}

}  // namespace

std::string applications_for_organization_reads(std::string_view organization_id) {
  // Every key of the organisation's applications and application regions begins with its cleaned
  // id and a colon, so a range of keys holds them: the reads stay a few whatever the number of
  // applications (the whole-graph form walks every application's versions and regions, four
  // times over). Only the cleaned id is written into the text; the id itself is bound. One
  // transaction: the four reads see one state, and a store that cannot answer fails the first
  // and ends the request there (each read would otherwise wait out the store's deadline).
  const std::string org = kelv::runtime_conf::clean_app_id_part(organization_id);
  return fmt::format(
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
      "SELECT project_id, name, is_deleted, record::id(id) AS key FROM application:`{0}:`..`{0};`;\n"
      "SELECT app_id, triggers.ty AS kinds FROM application_region:`{0}:`..`{0};` WHERE active = true;\n"
      "COMMIT;\n",
      org);
}

Result<ApplicationsForOrganization> applications_for_organization(std::string_view organization_id) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto response = db->query(applications_for_organization_reads(organization_id),
                            {{"organization_id", docdb::Value(std::string(organization_id))}});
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
  std::vector<docdb::Value> lists[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto list = response->take_list(i + 1);
    if (!list) return std::unexpected(Error::engine(ErrorCode::QueryFailed, list.error()));
    lists[i] = std::move(*list);
  }
  if (auto added = add_applications(*limits, lists[0], lists[1], lists[2]); !added)
    return std::unexpected(Error::engine(ErrorCode::QueryFailed, read_error(added.error())));
  return std::move(*limits);
}

}  // namespace kelv::db
