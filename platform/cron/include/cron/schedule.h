// Cron schedules with a seconds field.
//
// A schedule text has six fields, or seven with years last, separated by blanks:
//
//   seconds  minutes  hours  day-of-month  month  day-of-week  [years]
//   0-59     0-59     0-23   1-31          1-12   1-7          1970-2099
//
// Each field is `*` (or `?`), a number, a range `a-b`, a step `*/n`, `a/n` or `a-b/n` (n > 0),
// or a comma-separated list of these. Months may be named (JAN-DEC or full names) and days of the
// week too (SUN-SAT or full names); names are case-insensitive. Day-of-week numbers run from
// 1 = Sunday to 7 = Saturday, and 0 is refused, so names are the clearer form (MON-FRI).
// A day matches when both its day of month and its day of week match.
// Shortcuts stand for whole schedules: @yearly and @annually (0 0 0 1 1 *), @monthly
// (0 0 0 1 * *), @weekly (0 0 0 * * SUN), @daily and @midnight (0 0 0 * * *), @hourly (0 0 * * * *).
// Five-field texts (no seconds) are refused: read the other way their day-of-week numbers would
// mean other days.
//
// Times are UTC.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace cron {

enum class ErrorCode : std::uint8_t {
  FieldCount,       // not six or seven fields
  InvalidField,     // a field that does not read (bad number, name, range or step)
  UnknownShortcut,  // an @ text that is not one of the shortcuts
};
std::string_view debug_name(ErrorCode code);
using Error = support::Error<ErrorCode>;

inline constexpr int kFirstYear = 1970;
inline constexpr int kLastYear = 2099;

class Schedule {
 public:
  // Reads a schedule text (surrounding blanks ignored). The error's display text says what is
  // wrong and which form is expected.
  static std::expected<Schedule, Error> parse(std::string_view text);

  // The first time of the schedule strictly after `after`, or nothing when the schedule has no
  // later time (a year list that has passed, a day that never comes such as 30 February).
  std::optional<std::chrono::sys_seconds> next_after(std::chrono::sys_seconds after) const;
  // The same for an instant with a fraction of a second: the fraction never counts as "after".
  std::optional<std::chrono::sys_seconds> next_after(std::chrono::sys_time<std::chrono::nanoseconds> after) const;

  // Up to `n` consecutive times strictly after `after`; fewer when the schedule runs out.
  std::vector<std::chrono::sys_seconds> next_times(std::chrono::sys_seconds after, std::size_t n) const;

  // The text the schedule was read from, blanks around it removed.
  const std::string& text() const noexcept { return text_; }

 private:
  Schedule() = default;
  std::string text_;
  std::bitset<60> seconds_, minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // 1..31
  std::bitset<13> months_;         // 1..12
  std::bitset<7> days_of_week_;    // 0 = Sunday .. 6 = Saturday
  std::bitset<kLastYear - kFirstYear + 1> years_;
  bool any_year_ = true;
  bool any_day_of_week_ = true;

  friend struct ScheduleReader;
};

// Schedule::parse, as a free function.
inline std::expected<Schedule, Error> parse(std::string_view text) { return Schedule::parse(text); }

}  // namespace cron
