/*
 * Checks how cron texts are parsed and how the instants they match are found, in UTC and to the
 * second. Two table-driven tests carry the bulk: accepted texts are parsed and asked for their
 * first match after the shared instant kBase, and refused texts must give the right error code and
 * a telling piece of the message. The remaining tests cover the kept text, lists of upcoming
 * times, sub-second instants and extreme dates. Each test parses its own schedules and shares only
 * the constant kBase, so the tests can run in any order.
 */
#include "cron/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono;

// Adds the time of day to midnight UTC of the date. Nothing is range-checked: a day past the
// month's end rolls over, so at(2026, 2, 30) would give 2 March. Expected dates must therefore be
// real ones.
sys_seconds at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Thursday 2026-01-01 10:00:30 UTC.
const sys_seconds kBase = at(2026, 1, 1, 10, 0, 30);

TEST(CronSchedule, NextTimeAfterAnInstant) {
  struct Case {
    const char* text;
    // nullopt means the schedule has no match after kBase.
    std::optional<sys_seconds> next;
  };
  const Case cases[] = {
      {"0 * * * * *", at(2026, 1, 1, 10, 1, 0)},
      {"*/15 * * * * *", at(2026, 1, 1, 10, 0, 45)},
      {"5/20 * * * * *", at(2026, 1, 1, 10, 0, 45)},
      {"30 0 10 1 1 *", at(2027, 1, 1, 10, 0, 30)},  // the instant itself is not "after"
      {"0 */15 * * * *", at(2026, 1, 1, 10, 15, 0)},
      {"0 0 12 * * MON-FRI", at(2026, 1, 1, 12, 0, 0)},
      {"  0 0 12 * * Mon-Fri \n", at(2026, 1, 1, 12, 0, 0)},
      {"0 0 9 * * 2-6", at(2026, 1, 2, 9, 0, 0)},  // Monday..Friday: Friday the 2nd
      {"0 0 0 * * 1", at(2026, 1, 4)},             // 1 = Sunday
      {"0 0 0 * * 7", at(2026, 1, 3)},             // 7 = Saturday
      {"0 0 0 * * SUN,sat", at(2026, 1, 3)},
      {"0 0 0 * * sunday", at(2026, 1, 4)},
      {"0 0 0 13 * FRI", at(2026, 2, 13)},  // day of month AND day of week
      {"0 0 0 1 jan-mar/2 *", at(2026, 3, 1)},
      {"0 0 0 1 February *", at(2026, 2, 1)},
      {"0 0 0 29 2 *", at(2028, 2, 29)},
      {"0 0 0 31 * *", at(2026, 1, 31)},
      {"0 0 0 31 4-6 *", at(2026, 5, 31)},  // April and June have no 31st
      {"0 0 0 1 1 * 2030", at(2030, 1, 1)},
      {"0 0 0 1 1 * 2024,2031-2040/3", at(2031, 1, 1)},
      {"0 0 0 1 1 * 2020", std::nullopt},   // only past years
      {"0 0 0 30 2 *", std::nullopt},       // 30 February never comes
      {"0 0 0 31 4,6,9,11 *", std::nullopt},
      {"59 59 23 31 12 * 2099", at(2099, 12, 31, 23, 59, 59)},
      {"@hourly", at(2026, 1, 1, 11)},
      {"@daily", at(2026, 1, 2)},
      {"@MIDNIGHT", at(2026, 1, 2)},
      {"@weekly", at(2026, 1, 4)},
      {"@monthly", at(2026, 2, 1)},
      {"@yearly", at(2027, 1, 1)},
      {"@annually", at(2027, 1, 1)},
      {"? * * ? * ?", at(2026, 1, 1, 10, 0, 31)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = cron::Schedule::parse(c.text);
    // ASSERT leaves the whole test, so one text that fails to parse also skips the rows after it.
    // The error is read only when the assertion fails, since a parsed schedule has none.
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(s->next_after(kBase), c.next);
  }
}

TEST(CronSchedule, RefusedTextsSayWhatIsWrong) {
  struct Case {
    const char* text;
    cron::ErrorCode code;
    // A fragment that must occur somewhere in the displayed error, not the full message.
    const char* says;
  };
  // Six or seven fields are accepted, the seventh being years. Limits are inclusive: 1969 and 2100
  // are refused here, while the table above accepts 2099. A missing step ("2030/") gets the same
  // message as a step of 0.
  const Case cases[] = {
      {"", cron::ErrorCode::FieldCount, "has 0 fields"},
      {"0 9 * * 1-5", cron::ErrorCode::FieldCount, "has five fields; schedules start with a seconds field"},
      {"0 0 * * 0", cron::ErrorCode::FieldCount, "seconds minutes hours day-of-month month day-of-week"},
      {"* * * * * * * *", cron::ErrorCode::FieldCount, "has 8 fields"},
      {"*/0 * * * * *", cron::ErrorCode::InvalidField, "a step must be a whole number above 0"},
      {"0 0 0 * jan/0 *", cron::ErrorCode::InvalidField, "a step must be a whole number above 0"},
      {"0 0 0 * * 0", cron::ErrorCode::InvalidField, "1 (Sunday) to 7 (Saturday)"},
      {"0 0 0 * * 0-4", cron::ErrorCode::InvalidField, "1 (Sunday) to 7 (Saturday)"},
      {"0 0 0 * * 8", cron::ErrorCode::InvalidField, "1 (Sunday) to 7 (Saturday)"},
      {"60 * * * * *", cron::ErrorCode::InvalidField, "invalid seconds field \"60\": 60 is outside 0-59"},
      {"0 60 * * * *", cron::ErrorCode::InvalidField, "invalid minutes field"},
      {"0 0 24 * * *", cron::ErrorCode::InvalidField, "24 is outside 0-23"},
      {"0 0 0 0 * *", cron::ErrorCode::InvalidField, "0 is outside 1-31"},
      {"0 0 0 * 13 *", cron::ErrorCode::InvalidField, "13 is outside 1-12"},
      {"0 0 0 * foo *", cron::ErrorCode::InvalidField, "\"foo\" is neither a number nor a month name"},
      {"0 0 0 * * MON-", cron::ErrorCode::InvalidField, "invalid day-of-week field"},
      {"0 0 0 * * FRI-MON", cron::ErrorCode::InvalidField, "the range FRI-MON runs backwards"},
      {"5-2 * * * * *", cron::ErrorCode::InvalidField, "the range 5-2 runs backwards"},
      {"1,,2 * * * * *", cron::ErrorCode::InvalidField, "an empty list item"},
      {"1, * * * * *", cron::ErrorCode::InvalidField, "an empty list item"},
      {"-1 * * * * *", cron::ErrorCode::InvalidField, "invalid seconds field"},
      {"0 0 0 L * *", cron::ErrorCode::InvalidField, "\"L\" is not a number"},
      {"0 0 0 1 1 * 1969", cron::ErrorCode::InvalidField, "1969 is outside 1970-2099"},
      {"0 0 0 1 1 * 2100", cron::ErrorCode::InvalidField, "2100 is outside 1970-2099"},
      {"0 0 0 1 1 * 2030/", cron::ErrorCode::InvalidField, "a step must be a whole number above 0"},
      {"0 0 0 * * * *x", cron::ErrorCode::InvalidField, "invalid years field"},
      {"0 0 0 MON * *", cron::ErrorCode::InvalidField, "\"MON\" is not a number"},
      {"@reboot", cron::ErrorCode::UnknownShortcut, "known: @yearly, @annually, @monthly, @weekly, @daily"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = cron::Schedule::parse(c.text);
    // Must stop the test here: the checks below read the error, which exists only after a refusal.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), c.code);
    EXPECT_NE(s.error().display().find(c.says), std::string::npos) << s.error().display();
  }
}

TEST(CronSchedule, TextIsKeptWithoutSurroundingBlanks) {
  // The shortcut is kept as written, not expanded into fields.
  EXPECT_EQ(cron::parse("  @daily ")->text(), "@daily");
  EXPECT_EQ(cron::parse("\t0 0 0 * * *\n")->text(), "0 0 0 * * *");
}

TEST(CronSchedule, NextTimesRunOutWithTheYears) {
  // Matches four instants in all: 1 January and 1 July of 2030 and of 2031.
  auto s = cron::parse("0 0 0 1 1,7 * 2030-2031");
  ASSERT_TRUE(s.has_value());
  // The count is an upper limit: asking for 10 returns the four that exist, in ascending order.
  EXPECT_EQ(s->next_times(kBase, 10),
            (std::vector<sys_seconds>{at(2030, 1, 1), at(2030, 7, 1), at(2031, 1, 1), at(2031, 7, 1)}));
  EXPECT_EQ(s->next_times(kBase, 2), (std::vector<sys_seconds>{at(2030, 1, 1), at(2030, 7, 1)}));
  // Starting exactly on the last match leaves nothing, because a match must be strictly later than
  // the start.
  EXPECT_TRUE(s->next_times(at(2031, 7, 1), 3).empty());
  EXPECT_TRUE(s->next_times(kBase, 0).empty());
}

TEST(CronSchedule, FractionsOfASecondNeverCountAsAfter) {
  auto s = cron::parse("* * * * * *");
  ASSERT_TRUE(s.has_value());
  // 10:00:30.5 lies within second 30, which has already begun, so the next match is :31.
  const sys_time<nanoseconds> just_after = kBase + milliseconds{500};
  EXPECT_EQ(s->next_after(just_after), kBase + seconds{1});
  // 10:00:29.999999999 must still find :30. Rounding to the nearest second would turn it into :30
  // and skip that match.
  const sys_time<nanoseconds> just_before = kBase - nanoseconds{1};
  EXPECT_EQ(s->next_after(just_before), kBase);
}

TEST(CronSchedule, InstantsFarFromToday) {
  auto s = cron::parse("0 0 0 1 1 *");
  ASSERT_TRUE(s.has_value());
  // Before 1970 the time count is negative. The 1970-2099 limit applies to a written years field,
  // not to a schedule without one.
  EXPECT_EQ(s->next_after(at(1960, 6, 1)), at(1961, 1, 1));
  // Half the int64 range in seconds lies far beyond the years std::chrono::year can hold, so the
  // search must end without a match instead of overflowing. At the opposite extreme, the first
  // match is in year 1.
  EXPECT_EQ(s->next_after(sys_seconds{seconds{std::numeric_limits<std::int64_t>::max() / 2}}), std::nullopt);
  EXPECT_EQ(s->next_after(sys_seconds{seconds{std::numeric_limits<std::int64_t>::min() / 2}}), at(1, 1, 1));
  // 29 February moves five weekdays per leap year here: Tuesday in 2028, then Sunday, Friday,
  // Wednesday, and Monday in 2044. The search must therefore look many years ahead before giving
  // up.
  auto leap_monday = cron::parse("0 0 0 29 FEB MON");
  ASSERT_TRUE(leap_monday.has_value());
  EXPECT_EQ(leap_monday->next_after(kBase), at(2044, 2, 29));
}

}  // namespace
