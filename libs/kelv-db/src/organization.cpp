#include <fmt/format.h>

#include "kelv-db/app_db.h"
#include "kelv-db/db.h"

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

ReadResult<std::uint16_t> as_u16(const docdb::Value& v, std::string_view name) {
  if (v.is_none()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (auto i = v.as_int()) {
    if (*i >= 0 && *i <= 65535) return static_cast<std::uint16_t>(*i);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16", *i));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected u16", docdb::kind_name(v.kind())));
}

ReadResult<std::int64_t> as_i64(const docdb::Value& v, std::string_view name) {
  if (v.is_none()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (auto i = v.as_int()) return *i;
  return std::unexpected(fmt::format("invalid type: {}, expected i64", docdb::kind_name(v.kind())));
}

ReadResult<std::string> as_str(const docdb::Value& v, std::string_view name) {
  if (v.is_none()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (auto s = v.as_string()) return *s;
  return std::unexpected(fmt::format("invalid type: {}, expected a string", docdb::kind_name(v.kind())));
}

ReadResult<ApplicationsForOrganization> read_limits(const docdb::Value& row) {
  ApplicationsForOrganization out;
  auto str = as_str(row.field("organization_id"), "organization_id");
  if (!str) return std::unexpected(str.error());
  out.organization_id = *str;
  struct U16 {
    std::string_view name;
    std::uint16_t* target;
  };
  for (auto [name, target] :
       {U16{"max_number_of_applications", &out.max_number_of_applications},
        U16{"number_of_applications", &out.number_of_applications},
        U16{"max_number_of_cronjobs", &out.max_number_of_cronjobs}, U16{"number_of_cronjobs", &out.number_of_cronjobs},
        U16{"max_number_of_jobs", &out.max_number_of_jobs}, U16{"number_of_jobs", &out.number_of_jobs},
        U16{"max_number_of_long_runnings", &out.max_number_of_long_runnings},
        U16{"number_of_long_runnings", &out.number_of_long_runnings}}) {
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
  const auto& apps = row.field("applications");
  if (apps.is_none()) return std::unexpected(std::string("missing field `applications`"));
  auto list = apps.as_array();
  if (!list) return std::unexpected(std::string("invalid type, expected a sequence"));
  for (const auto& a : *list) {
    OrgApplication app;
    auto p = as_str(a.field("project_id"), "project_id");
    if (!p) return std::unexpected(p.error());
    auto n = as_str(a.field("name"), "name");
    if (!n) return std::unexpected(n.error());
    auto t = as_str(a.field("app_type"), "app_type");
    if (!t) return std::unexpected(t.error());
    app.project_id = *p;
    app.name = *n;
    if (*t == "Http")
      app.app_type = AppType::Http;
    else if (*t == "LongRunning")
      app.app_type = AppType::LongRunning;
    else if (*t == "CronJob")
      app.app_type = AppType::CronJob;
    else if (*t == "Job")
      app.app_type = AppType::Job;
    else
      return std::unexpected(
          fmt::format("unknown variant `{}`, expected one of `Http`, `LongRunning`, `CronJob`, `Job`", *t));
    out.applications.push_back(std::move(app));
  }
  return out;
}

docdb::DbError read_error(std::string text) {
  return docdb::DbError(docdb::DbErrorCode::Decode, std::move(text));
}

}  // namespace

Result<ApplicationsForOrganization> applications_for_organization(std::string_view organization_id) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  auto response = db->query(applications_for_organization_query(),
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
  return std::move(*limits);
}

}  // namespace kelv::db
