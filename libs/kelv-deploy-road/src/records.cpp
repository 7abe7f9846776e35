/*
 * Tells whether an organisation's recorded applications and limits leave room for a deploy.
 */
#include "kelv-deploy-road/records.h"

namespace kelv::runtime::deploy {

bool ApplicationsForOrganization::can_deploy(std::string_view project_id, std::string_view name, AppType type) const {
  bool exists = false;
  for (const auto& a : applications) {
    if (a.project_id != project_id || a.name != name) continue;
    // The same name and kind takes no new place, so it passes even at full limits. At 5 of 5
    // applications, a known name with a new kind needs room in that kind alone, while an unknown
    // name is refused.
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

}  // namespace kelv::runtime::deploy
