// The organisation's bounds on cron-job and job triggers, checked before a deploy is recorded.
//
// A cron job may not run longer than `max_cron_job_timeout_seconds`, nor be scheduled more often
// than every `min_cron_job_delay_seconds` (the gap between its next two runs after `now`); a job
// may not run longer than `max_job_timeout_seconds`. Bounds are inclusive. HTTP and long-running
// triggers are not bounded. A GraphQL trigger is refused: the stored trigger forms have no such
// kind, so recording it would lose it silently.
//
// Schedules are read with the one cron parser the scheduler uses, so a schedule that passes here
// also yields the run times the scheduler computes. `now` is an argument so that the gap check is
// reproducible (the gap of an irregular schedule depends on when it is asked).
//
// Thread safety: stateless.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "kelv-deploy-road/error.h"
#include "kelv-deploy-road/records.h"
#include "kelv-file/records.h"

namespace kelv::runtime::deploy {

inline constexpr std::string_view kCronTimeoutTooHigh =
    "A cronjob-trigger has a to high timeout, check your organization-limit";
inline constexpr std::string_view kCronInvalidSchedule = "A cronjob-trigger has an invalid schedule";
inline constexpr std::string_view kCronNoNextExecution =
    "A cronjob-trigger has an invalid schedule we can't get the next execution";
inline constexpr std::string_view kCronDelayTooShort =
    "A cronjob-trigger has a to short execution delay in its schedule, check your organization-limit";
inline constexpr std::string_view kJobTimeoutTooHigh = "A job-trigger has a to high timeout, check your organization-limit";
inline constexpr std::string_view kGraphQlNotSupported = "A graphql-trigger is not supported by this runtime";

// Success, or TriggerOutOfLimits with the refusal text of the first trigger that breaks a bound.
// An unparsable schedule also logs one ERROR event "Failed to parse cronjob-schedule: <parser's
// description>".
std::expected<void, DeployRoadError> validate_trigger_limits(const std::vector<kelv::file::Trigger>& triggers,
                                                             const ApplicationsForOrganization& limits,
                                                             std::chrono::system_clock::time_point now);

}  // namespace kelv::runtime::deploy
