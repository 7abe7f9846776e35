// What the deploy road's services answer, in the road's own records: the organisation's limits,
// the regions a deploy will record (opaque to the road) and the build a deploy replaced. The
// runtime's services map the platform database's records onto these, so the road never sees the
// database.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::runtime::deploy {

// The kind an application counts as in its organisation's limits.
enum class AppType : std::uint8_t { Http, LongRunning, CronJob, Job };

// An application the organisation has already, by project, name and kind.
struct OrgApplication {
  std::string project_id;
  std::string name;
  AppType app_type = AppType::Http;
};

// The organisation's counts and bounds as its billing package sets them.
struct ApplicationsForOrganization {
  std::string organization_id;
  std::uint16_t max_number_of_applications = 0;
  std::uint16_t number_of_applications = 0;
  std::uint16_t max_number_of_cronjobs = 0;
  std::uint16_t number_of_cronjobs = 0;
  std::uint16_t max_number_of_jobs = 0;
  std::uint16_t number_of_jobs = 0;
  std::uint16_t max_number_of_long_runnings = 0;
  std::uint16_t number_of_long_runnings = 0;
  std::vector<OrgApplication> applications;
  std::int64_t max_cron_job_timeout_seconds = 0;
  std::int64_t min_cron_job_delay_seconds = 0;
  std::int64_t max_job_timeout_seconds = 0;

  // Whether the organisation may deploy the application `name` of `project_id` as `type`: a new
  // application needs room in the total count and, for a background kind, in that kind's count;
  // an application it has already needs only the kind's room, none when the kind is unchanged.
  bool can_deploy(std::string_view project_id, std::string_view name, AppType type) const;
};

// The regions a deploy records, as the services prepared them from the metadata: the road hands
// them back to `save_application` untouched.
class PreparedRegions {
 public:
  virtual ~PreparedRegions() = default;
};
using PreparedRegionsPtr = std::shared_ptr<PreparedRegions>;

// The build a recorded deploy replaced (its module is then removed from the cache).
struct ReplacedApplication {
  std::string name;
  std::string project_id;
  std::string organization_id;
  std::string file_hash;
  std::string app_id;
};

}  // namespace kelv::runtime::deploy
