// Reading schedule texts and finding their run times.
#include "cron/schedule.h"

#include <array>
#include <cctype>
#include <span>
#include <utility>

#include "support/ascii.h"

namespace cron {

std::string_view debug_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::FieldCount: return "FieldCount";
    case ErrorCode::InvalidField: return "InvalidField";
    case ErrorCode::UnknownShortcut: return "UnknownShortcut";
  }
  // Reached only by a value that is none of the enumerators.
  return "Unknown";
}

namespace {

using namespace std::chrono;

constexpr std::string_view kExpectedForm =
    "expected six fields \"seconds minutes hours day-of-month month day-of-week\" or seven with years last, "
    "for example \"0 0 9 * * MON-FRI\"";

// `text` must be lower case, because `value` lowers the input and then compares for equality.
struct Name {
  std::string_view text;
  int value;
};

constexpr std::array<Name, 24> kMonthNames{{
    {"jan", 1},  {"feb", 2},  {"mar", 3},     {"apr", 4},      {"may", 5},       {"jun", 6},
    {"jul", 7},  {"aug", 8},  {"sep", 9},     {"oct", 10},     {"nov", 11},      {"dec", 12},
    {"january", 1}, {"february", 2}, {"march", 3}, {"april", 4}, {"june", 6}, {"july", 7},
    {"august", 8}, {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12}, {"sept", 9},
}};

// Numbered as in the schedule text, 1 = Sunday; `ScheduleReader::read` shifts them to 0 = Sunday
// later.
constexpr std::array<Name, 14> kDayNames{{
    {"sun", 1}, {"mon", 2}, {"tue", 3}, {"wed", 4}, {"thu", 5}, {"fri", 6}, {"sat", 7},
    {"sunday", 1}, {"monday", 2}, {"tuesday", 3}, {"wednesday", 4}, {"thursday", 5}, {"friday", 6},
    {"saturday", 7},
}};

// What a field may hold: `lo` and `hi` are both allowed values, and an empty `names` means numbers
// only.
struct FieldSpec {
  std::string_view name;
  int lo, hi;
  std::span<const Name> names;
};

constexpr FieldSpec kSeconds{"seconds", 0, 59, {}};
constexpr FieldSpec kMinutes{"minutes", 0, 59, {}};
constexpr FieldSpec kHours{"hours", 0, 23, {}};
constexpr FieldSpec kDaysOfMonth{"day-of-month", 1, 31, {}};
constexpr FieldSpec kMonths{"month", 1, 12, kMonthNames};
// `value` recognises this field by its address, so pass this object itself and not a copy.
constexpr FieldSpec kDaysOfWeek{"day-of-week", 1, 7, kDayNames};
constexpr FieldSpec kYears{"years", kFirstYear, kLastYear, {}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

using support::ascii::lower;

std::optional<int> digits(std::string_view s) {
  // Nine digits give at most 999999999, which fits an `int`, so the sum below can't overflow.
  // Signs are refused as non-digits.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

Error field_error(const FieldSpec& spec, std::string_view field, std::string_view reason) {
  return Error(ErrorCode::InvalidField,
               "invalid " + std::string(spec.name) + " field \"" + std::string(field) + "\": " + std::string(reason));
}

// One value of a field: a number in the field's range or one of its names.
std::expected<int, std::string> value(const FieldSpec& spec, std::string_view text) {
  // Text made of digits is judged as a number only. An empty text, as before the dash in "-5", is
  // no number and ends in one of the errors below.
  if (auto n = digits(text)) {
    if (*n >= spec.lo && *n <= spec.hi) return *n;
    if (&spec == &kDaysOfWeek)
      return std::unexpected("day-of-week numbers run from 1 (Sunday) to 7 (Saturday), " + std::to_string(*n) +
                             " is none of them; names such as MON-FRI are clearer");
    return std::unexpected(std::to_string(*n) + " is outside " + std::to_string(spec.lo) + "-" +
                           std::to_string(spec.hi));
  }
  if (!spec.names.empty()) {
    const auto l = lower(text);
    for (const auto& name : spec.names)
      if (l == name.text) return name.value;
    return std::unexpected("\"" + std::string(text) + "\" is neither a number nor a " + std::string(spec.name) +
                           " name");
  }
  return std::unexpected("\"" + std::string(text) + "\" is not a number");
}

// Reads one field into `bits` (bit i = value i).
template <std::size_t N>
std::expected<void, Error> read_field(const FieldSpec& spec, std::string_view field, std::bitset<N>& bits,
                                      int offset = 0) {
  bits.reset();
  std::size_t start = 0;
  while (true) {
    const auto comma = field.find(',', start);
    std::string_view item = field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Also catches a comma at the end: for "1,2," the last item starts at the end of the field and
    // is empty.
    if (item.empty()) return std::unexpected(field_error(spec, field, "an empty list item"));
    int step = 1;
    bool stepped = false;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      const auto s = digits(item.substr(slash + 1));
      // A zero step would keep the loop below from ending. A second slash is refused here too,
      // since "2/3" is not all digits.
      if (!s || *s == 0) return std::unexpected(field_error(spec, field, "a step must be a whole number above 0"));
      step = *s;
      stepped = true;
      item = item.substr(0, slash);
    }
    int a = 0, b = 0;
    if (item == "*" || item == "?") {
      a = spec.lo;
      b = spec.hi;
    } else if (const auto dash = item.find('-'); dash != std::string_view::npos) {
      auto x = value(spec, item.substr(0, dash));
      if (!x) return std::unexpected(field_error(spec, field, x.error()));
      auto y = value(spec, item.substr(dash + 1));
      if (!y) return std::unexpected(field_error(spec, field, y.error()));
      // Ranges don't wrap around: FRI-MON is 6 to 2 and is refused, so it has to be written as
      // FRI-SAT,SUN-MON.
      if (*x > *y)
        return std::unexpected(field_error(spec, field, "the range " + std::string(item) + " runs backwards"));
      a = *x;
      b = *y;
    } else {
      auto x = value(spec, item);
      if (!x) return std::unexpected(field_error(spec, field, x.error()));
      a = *x;
      // A start with a step runs to the end of the field: 5/20 in seconds gives 5, 25 and 45.
      // Without a step the value stands alone.
      b = stepped ? spec.hi : *x;
    }
    // The first value is set even when the step is larger than the range. `offset` moves large
    // values down to the bitset: year 2030 with offset 1970 is bit 60. Items of a list add to the
    // same bits, so duplicates do no harm.
    for (long v = a; v <= b; v += step) bits.set(static_cast<std::size_t>(v - offset));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

struct Shortcut {
  std::string_view name, expansion;
};
// Names are lower case for the comparison in `read`. No expansion starts with @, so reading one
// recurses just once.
constexpr std::array<Shortcut, 7> kShortcuts{{
    {"@yearly", "0 0 0 1 1 *"},
    {"@annually", "0 0 0 1 1 *"},
    {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * SUN"},
    {"@daily", "0 0 0 * * *"},
    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
}};

// The first set bit at or after `from`, or -1. A `from` beyond the last bit is allowed and gives
// -1, which callers use when they pass the current value plus one.
template <std::size_t N>
int next_bit(const std::bitset<N>& bits, int from) {
  for (int i = from < 0 ? 0 : from; i < static_cast<int>(N); ++i)
    if (bits.test(static_cast<std::size_t>(i))) return i;
  return -1;
}

// Instants outside years 1..9998 have no run time here (calendar arithmetic stays in range).
constexpr sys_days kEarliest = sys_days{year{1} / January / 1};
constexpr sys_days kLatest = sys_days{year{9999} / January / 1};

}  // namespace

// Builds a `Schedule` through its private constructor and fields. It stands outside the unnamed
// namespace because the friend declaration in the class names `cron::ScheduleReader`.
struct ScheduleReader {
  static std::expected<Schedule, Error> read(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    Schedule s;
    s.text_ = std::string(text);
    if (!text.empty() && text.front() == '@') {
      const auto l = lower(text);
      for (const auto& shortcut : kShortcuts)
        if (l == shortcut.name) {
          auto expanded = read(shortcut.expansion);
          // `text()` has to give the shortcut as it was written, not its expansion.
          if (expanded) expanded->text_ = s.text_;
          return expanded;
        }
      std::string known;
      for (const auto& shortcut : kShortcuts) known += (known.empty() ? "" : ", ") + std::string(shortcut.name);
      return std::unexpected(
          Error(ErrorCode::UnknownShortcut, "unknown shortcut \"" + std::string(text) + "\"; known: " + known));
    }
    std::vector<std::string_view> fields;
    // Splits at runs of blanks, so several blanks between two fields count as one. An empty text
    // gives no fields and ends in the count error below.
    for (std::size_t i = 0; i < text.size();) {
      while (i < text.size() && is_blank(text[i])) ++i;
      std::size_t j = i;
      while (j < text.size() && !is_blank(text[j])) ++j;
      if (j > i) fields.push_back(text.substr(i, j - i));
      i = j;
    }
    if (fields.size() == 5)
      return std::unexpected(Error(ErrorCode::FieldCount,
                                   "the schedule \"" + std::string(text) +
                                       "\" has five fields; schedules start with a seconds field: " +
                                       std::string(kExpectedForm)));
    if (fields.size() != 6 && fields.size() != 7)
      return std::unexpected(Error(ErrorCode::FieldCount, "the schedule \"" + std::string(text) + "\" has " +
                                                              std::to_string(fields.size()) + " fields; " +
                                                              std::string(kExpectedForm)));
    // Holds the day numbers as written, 1 to 7, before the shift below.
    std::bitset<8> dow;
    if (auto r = read_field(kSeconds, fields[0], s.seconds_); !r) return std::unexpected(r.error());
    if (auto r = read_field(kMinutes, fields[1], s.minutes_); !r) return std::unexpected(r.error());
    if (auto r = read_field(kHours, fields[2], s.hours_); !r) return std::unexpected(r.error());
    if (auto r = read_field(kDaysOfMonth, fields[3], s.days_of_month_); !r) return std::unexpected(r.error());
    if (auto r = read_field(kMonths, fields[4], s.months_); !r) return std::unexpected(r.error());
    if (auto r = read_field(kDaysOfWeek, fields[5], dow); !r) return std::unexpected(r.error());
    // Shifts to the numbering of `weekday::c_encoding`, where Sunday is 0: MON-FRI is read as bits
    // 2 to 6 and stored as bits 1 to 5.
    for (int d = 1; d <= 7; ++d) s.days_of_week_.set(static_cast<std::size_t>(d - 1), dow.test(static_cast<std::size_t>(d)));
    s.any_day_of_week_ = s.days_of_week_.all();
    if (fields.size() == 7) {
      if (auto r = read_field(kYears, fields[6], s.years_, kFirstYear); !r) return std::unexpected(r.error());
      // Holds for `*` as a seventh field as well: such a schedule is limited to the years 1970 to
      // 2099, unlike one with six fields.
      s.any_year_ = false;
    }
    return s;
  }
};

std::expected<Schedule, Error> Schedule::parse(std::string_view text) { return ScheduleReader::read(text); }

std::optional<sys_seconds> Schedule::next_after(sys_time<nanoseconds> after) const {
  // Rounds down and not toward zero, which matters before 1970: half a second before the epoch
  // becomes -1, so second 0 can still be found. For 10.5 the search starts after 10, and the
  // earliest answer is 11.
  return next_after(floor<seconds>(after));
}

// Moves a candidate time forward, testing year, month, day, weekday, hour, minute and second in
// that order. A part that doesn't match jumps to its next allowed value and sets the smaller parts
// to their start. When the date changes, the loop begins again from the year, because the new date
// may fail an earlier test. No jump passes over a matching time, so the first candidate that
// passes all tests is the earliest.
std::optional<sys_seconds> Schedule::next_after(sys_seconds after) const {
  if (after >= kLatest) return std::nullopt;
  // The added second makes the result strictly later than `after`. The bound is tested first, so
  // the addition can't overflow.
  sys_seconds t = after < kEarliest ? sys_seconds{kEarliest} : after + seconds{1};
  // `floor` keeps the rest of the day between 0 and 86399 seconds for instants before 1970 too.
  sys_days day = floor<days>(t);
  auto rest = t - day;
  int h = static_cast<int>(rest / hours{1});
  int m = static_cast<int>((rest % hours{1}) / minutes{1});
  int s = static_cast<int>((rest % minutes{1}).count());
  const int start_year = static_cast<int>(year_month_day{day}.year());
  // Without a year field every valid day comes back within one 400-year cycle of the calendar.
  const int last_year = any_year_ ? start_year + 400 : kLastYear;
  auto first_of = [](int y, unsigned mo) { return sys_days{year{y} / month{mo} / 1}; };
  while (true) {
    if (day >= kLatest) return std::nullopt;
    const year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    if (y > last_year) return std::nullopt;
    // With a year list, `y` is at most `kLastYear` after the test above, so the index stays inside
    // the bitset.
    if (!any_year_ && (y < kFirstYear || !years_.test(static_cast<std::size_t>(y - kFirstYear)))) {
      const int next = next_bit(years_, y < kFirstYear ? 0 : y - kFirstYear + 1);
      if (next < 0) return std::nullopt;
      day = first_of(kFirstYear + next, 1);
      h = m = s = 0;
      continue;
    }
    const unsigned mo = static_cast<unsigned>(ymd.month());
    if (!months_.test(mo)) {
      const int next = next_bit(months_, static_cast<int>(mo) + 1);
      // With no allowed month left, the search goes to January of the next year, which then has to
      // pass the year test.
      day = next < 0 ? first_of(y + 1, 1) : first_of(y, static_cast<unsigned>(next));
      h = m = s = 0;
      continue;
    }
    const unsigned d = static_cast<unsigned>(ymd.day());
    const unsigned last_day = static_cast<unsigned>((ymd.year() / ymd.month() / last).day());
    const int next_dom = next_bit(days_of_month_, static_cast<int>(d));
    // A day that this month lacks counts as none left: for day 31 in April, `next_dom` is 31 and
    // `last_day` is 30, so the search goes on at 1 May.
    if (next_dom < 0 || static_cast<unsigned>(next_dom) > last_day) {
      day = mo == 12 ? first_of(y + 1, 1) : first_of(y, mo + 1);
      h = m = s = 0;
      continue;
    }
    if (static_cast<unsigned>(next_dom) != d) {
      day += days{next_dom - static_cast<int>(d)};
      h = m = s = 0;
      continue;
    }
    // Day of month and weekday must both match. For day 13 and FRI, 13 January 2026 is a Tuesday;
    // the search steps to the 14th, finds no day left, goes to 1 February and then to Friday the
    // 13th.
    if (!any_day_of_week_ && !days_of_week_.test(weekday{day}.c_encoding())) {
      day += days{1};
      h = m = s = 0;
      continue;
    }
    const int hour = next_bit(hours_, h);
    if (hour < 0) {
      day += days{1};
      h = m = s = 0;
      continue;
    }
    if (hour != h) {
      h = hour;
      // A later hour starts at its first second. Keeping the old minute would miss times: from
      // 10:30 with hour 12 and minute 0, the answer 12:00 would be skipped.
      m = s = 0;
    }
    const int minute = next_bit(minutes_, m);
    if (minute < 0) {
      // The hour may now be one that isn't allowed, or the day a new one, so the loop tests
      // everything again.
      if (++h == 24) {
        day += days{1};
        h = 0;
      }
      m = s = 0;
      continue;
    }
    if (minute != m) {
      m = minute;
      s = 0;
    }
    const int second = next_bit(seconds_, s);
    if (second < 0) {
      // Carries into the minute, hour and day as a clock does: for second 0 only, 10:00:31 becomes
      // 10:01:00, and 23:59:31 becomes 00:00:00 of the next day.
      if (++m == 60) {
        m = 0;
        if (++h == 24) {
          day += days{1};
          h = 0;
        }
      }
      s = 0;
      continue;
    }
    return day + hours{h} + minutes{m} + seconds{second};
  }
}

std::vector<sys_seconds> Schedule::next_times(sys_seconds after, std::size_t n) const {
  std::vector<sys_seconds> out;
  while (out.size() < n) {
    auto next = next_after(after);
    if (!next) break;
    out.push_back(*next);
    // Each time found is the next starting point, and since the search is strict the times rise
    // without duplicates.
    after = *next;
  }
  return out;
}

}  // namespace cron
