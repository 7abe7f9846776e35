/*
 * Checks the triggers of a deploy against an organization's limits and stops at the first one that
 * breaks a rule, returning its refusal as the error. Cron jobs get the deepest check: timeout,
 * schedule syntax, then the spacing of coming runs. The current time is passed in, so a caller can
 * fix it and get repeatable answers.
 */
#include "kelv-deploy-road/trigger_limits.h"

#include <variant>

#include "cron/schedule.h"
#include "kelv-deploy-road/refusal.h"
#include "telemetry/log.h"

namespace kelv::runtime::deploy {

namespace {

std::unexpected<DeployRoadError> refuse(std::string_view text) {
  return std::unexpected(DeployRoadError(DeployRoadErrorCode::TriggerOutOfLimits, std::string(text)));
}

std::expected<void, DeployRoadError> check_cron_job(const kelv::file::CronJob& cron_job,
                                                    const ApplicationsForOrganization& limits,
                                                    std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // A timeout equal to the maximum passes; only a larger one is refused.
  if (cron_job.timeout > limits.max_cron_job_timeout_seconds) return refuse(kCronTimeoutTooHigh);
  // The scheduler's own parser: a schedule that passes here is one it can run.
  auto schedule = cron::Schedule::parse(cron_job.schedule);
  if (!schedule) {
    // The parser's detail goes to the log only, while the caller gets a fixed text.
    telemetry::error(kDeployAndCacheTarget, "Failed to parse cronjob-schedule: " + schedule.error().display());
    return refuse(kCronInvalidSchedule);
  }
  // Two runs are needed to measure a gap: "0 * * * * *" runs 60 seconds apart, so a minimum of 60
  // passes and 61 is refused.
  const auto times = schedule->next_times(floor<seconds>(now), 2);
  // Also guards the access to times[1] below.
  if (times.size() < 2) return refuse(kCronNoNextExecution);
  const auto gap = duration_cast<seconds>(times[1] - times[0]).count();
  if (gap < limits.min_cron_job_delay_seconds) return refuse(kCronDelayTooShort);
  return {};
}

}  // namespace

std::expected<void, DeployRoadError> validate_trigger_limits(const std::vector<kelv::file::Trigger>& triggers,
                                                             const ApplicationsForOrganization& limits,
                                                             std::chrono::system_clock::time_point now) {
  for (const auto& trigger : triggers) {
    const auto& t = trigger.trigger;
    if (const auto* cron_job = std::get_if<kelv::file::CronJob>(&t)) {
      if (auto r = check_cron_job(*cron_job, limits, now); !r) return r;
    } else if (const auto* job = std::get_if<kelv::file::Job>(&t)) {
      if (job->timeout > limits.max_job_timeout_seconds) return refuse(kJobTimeoutTooHigh);
    } else if (std::holds_alternative<kelv::file::GraphQl>(t)) {
      // Refused whatever the limits are. Kinds without a branch here pass, as does an empty list.
      return refuse(kGraphQlNotSupported);
    }
  }
  return {};
}

}  // namespace kelv::runtime::deploy
