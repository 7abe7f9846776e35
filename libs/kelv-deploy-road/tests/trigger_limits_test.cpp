/*
 * Checks the function that refuses triggers beyond an organisation's limits, with the current time
 * passed in as an argument. One table runs values on both sides of the bounds and settles which
 * refusal wins when several apply; a separate test covers a schedule that cannot be parsed, as
 * that also logs an event. The helpers supply a fixed day and small limits, so a case states only
 * what matters to it.
 */
#include "kelv-deploy-road/trigger_limits.h"

#include <gtest/gtest.h>

#include <chrono>

#include "kelv-deploy-road/refusal.h"
#include "kelv-routes/testing/log_capture.h"

namespace {

using namespace std::chrono;
using kelv::file::CronJob;
using kelv::file::Trigger;
namespace deploy = kelv::runtime::deploy;

// A fixed day keeps the cron cases from depending on when the tests run; the 2020 and 2030
// schedules are past and future relative to it.
system_clock::time_point at(int hour, int minute, int second = 0) {
  return sys_days{year{2026} / December / 18} + hours(hour) + minutes(minute) + seconds(second);
}

deploy::ApplicationsForOrganization limits(std::int64_t cron_timeout = 100, std::int64_t min_delay = 60,
                                             std::int64_t job_timeout = 50) {
  deploy::ApplicationsForOrganization l;
  l.max_cron_job_timeout_seconds = cron_timeout;
  l.min_cron_job_delay_seconds = min_delay;
  l.max_job_timeout_seconds = job_timeout;
  return l;
}

struct Case {
  const char* name;
  std::vector<Trigger> triggers;
  deploy::ApplicationsForOrganization limits;
  system_clock::time_point now;
  std::string refusal;  // empty: passes
};

TEST(TriggerLimits, EveryBoundAndItsEdges) {
  // The schedules have six fields, the first being seconds.
  const auto every_minute = "0 * * * * *";
  const auto minutes_0_and_5 = "0 0,5 * * * *";
  // A timeout equal to its bound passes and one above it fails. The cron delay is the gap between
  // the next two runs after now, so one schedule can pass or fail: with a bound of 600 s, at 10:02
  // the runs 10:05 and 11:00 are 3300 s apart, while at 10:07 the runs 11:00 and 11:05 are only
  // 300 s apart. A schedule with a single run left, as in 2030, has no such gap and is refused.
  const Case cases[] = {
      {"no triggers", {}, limits(), at(10, 2), ""},
      {"http and long-running are not bounded",
       {kelv::file::Http{"/a", "GET", std::nullopt}, kelv::file::LongRunning{"x"}},
       limits(0, 1'000'000, 0),
       at(10, 2),
       ""},
      {"cron timeout equal to the bound", {CronJob{every_minute, 100}}, limits(), at(10, 2), ""},
      {"cron timeout one above the bound", {CronJob{every_minute, 101}}, limits(), at(10, 2),
       std::string(deploy::kCronTimeoutTooHigh)},
      {"too-high timeout is refused before the schedule is read", {CronJob{"not a schedule", 101}}, limits(),
       at(10, 2), std::string(deploy::kCronTimeoutTooHigh)},
      {"no run after now", {CronJob{"0 0 0 1 1 * 2020", 1}}, limits(), at(10, 2),
       std::string(deploy::kCronNoNextExecution)},
      {"only one run after now", {CronJob{"0 0 0 1 1 * 2030", 1}}, limits(), at(10, 2),
       std::string(deploy::kCronNoNextExecution)},
      {"60 s apart with a 60 s bound", {CronJob{every_minute, 1}}, limits(100, 60), at(10, 2), ""},
      {"60 s apart with a 61 s bound", {CronJob{every_minute, 1}}, limits(100, 61), at(10, 2),
       std::string(deploy::kCronDelayTooShort)},
      {"irregular gaps: 10:05 to 11:00 asked at 10:02", {CronJob{minutes_0_and_5, 1}}, limits(100, 600), at(10, 2),
       ""},
      {"irregular gaps: 11:00 to 11:05 asked at 10:07", {CronJob{minutes_0_and_5, 1}}, limits(100, 600), at(10, 7),
       std::string(deploy::kCronDelayTooShort)},
      {"job timeout equal to the bound", {kelv::file::Job{50, false}}, limits(), at(10, 2), ""},
      {"job timeout one above", {kelv::file::Job{51, true}}, limits(), at(10, 2),
       std::string(deploy::kJobTimeoutTooHigh)},
      {"valid cron job then a too-long job", {CronJob{every_minute, 1}, kelv::file::Job{51, false}}, limits(),
       at(10, 2), std::string(deploy::kJobTimeoutTooHigh)},
      {"invalid cron job then an invalid job: the cron job's refusal",
       {CronJob{every_minute, 101}, kelv::file::Job{51, false}}, limits(), at(10, 2),
       std::string(deploy::kCronTimeoutTooHigh)},
      {"a graphql trigger", {kelv::file::GraphQl{"/graphql", "schema"}}, limits(), at(10, 2),
       std::string(deploy::kGraphQlNotSupported)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deploy::validate_trigger_limits(c.triggers, c.limits, c.now);
    if (c.refusal.empty()) {
      // error() is reached only when the check fails, because the streamed text is evaluated only
      // then.
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), kelv::runtime::DeployRoadErrorCode::TriggerOutOfLimits);
      EXPECT_EQ(r.error().display(), c.refusal);
    }
  }
}

TEST(TriggerLimits, UnparsableScheduleLogsOneErrorEvent) {
  kelv::runtime::testing::LogCapture capture;
  // The timeout of 1 is within bounds; a too-high one would be refused before the schedule is
  // read.
  auto r = deploy::validate_trigger_limits({CronJob{"every full moon", 1}}, limits(), at(10, 2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), deploy::kCronInvalidSchedule);
  auto errors = capture.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, deploy::kDeployAndCacheTarget);
  EXPECT_TRUE(errors[0].message.starts_with("Failed to parse cronjob-schedule: ")) << errors[0].message;
  // A reason must follow the prefix, but its wording is left open.
  EXPECT_GT(errors[0].message.size(), std::string_view("Failed to parse cronjob-schedule: ").size());
}

}  // namespace
