// Compares the run times of a table and of a few thousand random schedules with python3-croniter.
// croniter reads five fields with the seconds last, numbers its days of the week 0-6 from Sunday
// and has no years field, so each case is written twice: once in our form, once in its form with
// the day numbers shifted by one; the script filters its answers by our years.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "cron/schedule.h"

namespace {

using namespace std::chrono;

struct Case {
  std::string ours;      // six or seven fields
  std::string theirs;    // croniter's form
  std::string years;     // "*" or the allowed years, comma-separated
  std::int64_t instant;  // epoch seconds
};

// Goes into every input line for the script and into `next_times`, so both sides are asked for the
// same number of times.
constexpr std::size_t kTimes = 3;

std::string python() {
  // The system interpreter is the one the Debian package installs into.
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs the oracle over every case; one output line per case.
std::vector<std::string> oracle(const std::vector<Case>& cases) {
  const std::string probe = python() + " -c 'import croniter' 2>/dev/null";
  // After this failure the empty result also fails the size check in `compare`, so a missing
  // package can't pass as a success.
  if (std::system(probe.c_str()) != 0) {
    ADD_FAILURE() << "python3-croniter is missing: run scripts/setup";
    return {};
  }
  const auto dir = std::filesystem::path(testing::TempDir());
  // The process id keeps test processes that run at once in the same directory from overwriting
  // each other's files.
  const auto in = dir / ("cron_oracle_in_" + std::to_string(::getpid()));
  const auto out = dir / ("cron_oracle_out_" + std::to_string(::getpid()));
  {
    // The inner block closes the file, and so writes it out in full, before the command below
    // reads it. Tabs separate the columns because the schedule itself contains blanks.
    std::ofstream f(in);
    for (const auto& c : cases) f << c.theirs << '\t' << c.years << '\t' << c.instant << '\t' << kTimes << '\n';
  }
  const std::string cmd = python() + " " KELV_SOURCE_DIR "/platform/cron/tests/oracle.py < " + in.string() + " > " +
                          out.string();
  // A failed command is recorded but doesn't stop the function, so the two files are still
  // removed.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> lines;
  std::ifstream f(out);
  // An empty line stays as an entry, which keeps each answer at the index of its case.
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return lines;
}

// Epoch seconds joined by single blanks, compared as a string with the script's line. A schedule
// with no later time gives an empty text.
std::string ours_as_text(const cron::Schedule& s, std::int64_t instant) {
  std::string text;
  for (auto t : s.next_times(sys_seconds{seconds{instant}}, kTimes))
    text += (text.empty() ? "" : " ") + std::to_string(t.time_since_epoch().count());
  return text;
}

void compare(const std::vector<Case>& cases) {
  const auto expected = oracle(cases);
  // Ends the comparison on a missing or extra line; otherwise `expected[i]` could be out of range
  // or belong to another case.
  ASSERT_EQ(expected.size(), cases.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto s = cron::Schedule::parse(c.ours);
    ASSERT_TRUE(s.has_value()) << c.ours << ": " << s.error().display();
    const auto got = ours_as_text(*s, c.instant);
    // Mismatches are all counted, but only the first 20 are printed in full.
    if (got != expected[i] && ++mismatches <= 20)
      ADD_FAILURE() << "\"" << c.ours << "\" (croniter \"" << c.theirs << "\", years " << c.years << ") after "
                    << c.instant << ": ours [" << got << "], croniter [" << expected[i] << "]";
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(CronOracle, Table) {
  const std::int64_t base = 1767261630;  // Thursday 2026-01-01 10:00:30 UTC
  // One second before a leap day, so the 29 February case must answer with the very next second,
  // 1709164800.
  const std::int64_t leap = 1709164799;  // 2024-02-28 23:59:59 UTC
  const std::vector<Case> cases = {
      {"0 * * * * *", "* * * * * 0", "*", base},
      {"*/15 * * * * *", "* * * * * */15", "*", base},
      {"0 */15 * * * *", "*/15 * * * * 0", "*", base},
      {"0 0 12 * * MON-FRI", "0 12 * * mon-fri 0", "*", base},
      {"0 0 9 * * 2-6", "0 9 * * 1-5 0", "*", base},
      {"0 0 0 * * 1", "0 0 * * 0 0", "*", base},
      {"0 0 0 * * 7", "0 0 * * 6 0", "*", base},
      {"0 0 0 * * 1,7", "0 0 * * 0,6 0", "*", base},
      {"0 0 0 * * */2", "0 0 * * 0-6/2 0", "*", base},
      {"0 0 0 13 * FRI", "0 0 13 * fri 0", "*", base},
      {"30 15 8 1-7 * MON", "15 8 1-7 * mon 30", "*", base},
      {"0 0 0 29 2 *", "0 0 29 2 * 0", "*", base},
      {"0 0 0 29 2 *", "0 0 29 2 * 0", "*", leap},
      {"0 0 0 31 * *", "0 0 31 * * 0", "*", base},
      {"5/20 * * * * *", "* * * * * 5/20", "*", base},
      {"0 0 0 1 jan-mar/2 *", "0 0 1 jan-mar/2 * 0", "*", base},
      {"0 0 0 1 1 * 2030", "0 0 1 1 * 0", "2030", base},
      {"0 0 0 1 1,7 * 2030-2031", "0 0 1 1,7 * 0", "2030,2031", base},
      {"0 0 0 1 1 * 2020", "0 0 1 1 * 0", "2020", base},
      {"@hourly", "0 * * * * 0", "*", base},
      {"@daily", "0 0 * * * 0", "*", base},
      {"@weekly", "0 0 * * sun 0", "*", base},
      {"@monthly", "0 0 1 * * 0", "*", base},
      {"@yearly", "0 0 1 1 * 0", "*", base},
  };
  compare(cases);
}

// A random field: `*`, or a list of numbers, ranges and steps; names for months and days.
class Fields {
 public:
  // One engine feeds every draw, so adding, removing or moving a draw changes all the cases after
  // it.
  explicit Fields(std::uint32_t seed) : rng_(seed) {}

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::int64_t uniform64(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  bool chance(int percent) { return uniform(1, 100) <= percent; }

  // `shift` is subtracted from every number in croniter's form (the day-of-week field).
  void field(int lo, int hi, const char* const* names, int shift, std::string& ours, std::string& theirs) {
    if (chance(30)) {
      ours = theirs = "*";
      return;
    }
    ours.clear();
    theirs.clear();
    const int items = uniform(1, 3);
    for (int i = 0; i < items; ++i) {
      std::string o, t;
      auto word = [&](int v, bool named) {
        // `names` must start with the name for `lo` and have one entry for each value up to `hi`.
        return named ? std::string(names[v - lo]) : std::to_string(v);
      };
      const bool named = names != nullptr && chance(40);
      const int kind = uniform(0, 4);
      // At most half the number of values, so 30 for seconds and 3 for weekdays.
      const int step = uniform(1, std::max(1, (hi - lo + 1) / 2));
      int a = uniform(lo, hi), b = uniform(lo, hi);
      // Our reader refuses ranges that run backwards, so the ends are put in order.
      if (a > b) std::swap(a, b);
      switch (kind) {
        case 0:  // number
          o = word(a, named);
          // Names mean the same day in both forms; only numbers are shifted.
          t = named ? o : std::to_string(a - shift);
          break;
        case 1:  // range
          o = word(a, named) + "-" + word(b, named);
          t = named ? o : std::to_string(a - shift) + "-" + std::to_string(b - shift);
          break;
        case 2:  // */n
          o = "*/" + std::to_string(step);
          // Written out as a range in the numbers of croniter's form: a weekday step of 2 becomes
          // 0-6/2.
          t = std::to_string(lo - shift) + "-" + std::to_string(hi - shift) + "/" + std::to_string(step);
          break;
        case 3:  // a/n
          o = std::to_string(a) + "/" + std::to_string(step);
          // Our a/n runs to the end of the field, so the end is spelled out here: 5/20 in seconds
          // becomes 5-59/20.
          t = std::to_string(a - shift) + "-" + std::to_string(hi - shift) + "/" + std::to_string(step);
          break;
        default:  // a-b/n
          o = std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(step);
          t = std::to_string(a - shift) + "-" + std::to_string(b - shift) + "/" + std::to_string(step);
          break;
      }
      ours += (i ? "," : "") + o;
      theirs += (i ? "," : "") + t;
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(CronOracle, RandomSchedulesAndInstants) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  // A fixed seed repeats the same cases on every run with the same standard library, so a mismatch
  // can be reproduced.
  constexpr std::uint32_t kSeed = 20260101;
  Fields rnd(kSeed);
  std::vector<Case> cases;
  const std::int64_t from = sys_seconds{sys_days{year{2000} / 1 / 1}}.time_since_epoch().count();
  const std::int64_t to = sys_seconds{sys_days{year{2060} / 1 / 1}}.time_since_epoch().count();
  for (int n = 0; n < 3000; ++n) {
    // Index 0 holds our form of the field and index 1 croniter's.
    std::string sec[2], min[2], hour[2], dom[2], mon[2], dow[2];
    rnd.field(0, 59, nullptr, 0, sec[0], sec[1]);
    rnd.field(0, 59, nullptr, 0, min[0], min[1]);
    rnd.field(0, 23, nullptr, 0, hour[0], hour[1]);
    rnd.field(1, 31, nullptr, 0, dom[0], dom[1]);
    rnd.field(1, 12, kMonths, 0, mon[0], mon[1]);
    // The only field with a shift: our Sunday is 1 and croniter's is 0.
    rnd.field(1, 7, kDays, 1, dow[0], dow[1]);
    const std::int64_t instant = rnd.uniform64(from, to);
    Case c;
    c.ours = sec[0] + " " + min[0] + " " + hour[0] + " " + dom[0] + " " + mon[0] + " " + dow[0];
    // Minutes come first here and the seconds move to the end.
    c.theirs = min[1] + " " + hour[1] + " " + dom[1] + " " + mon[1] + " " + dow[1] + " " + sec[1];
    c.years = "*";
    if (rnd.chance(20)) {
      const int y = static_cast<int>(year_month_day{floor<days>(sys_seconds{seconds{instant}})}.year());
      // The years start from two before to six after the instant's year. Some lists are therefore
      // wholly past: for 2026, a list of 2024 and 2025 leaves no time. With instants from 2000 to
      // 2060, the values stay between 1998 and 2070, inside the range the parser accepts.
      const int a = rnd.uniform(y - 2, y + 6), b = a + rnd.uniform(0, 4);
      c.ours += " " + std::to_string(a) + (a == b ? "" : "-" + std::to_string(b));
      c.years.clear();
      // The same years as the range in our form, listed one by one: 2030-2032 becomes
      // 2030,2031,2032.
      for (int v = a; v <= b; ++v) c.years += (v == a ? "" : ",") + std::to_string(v);
    }
    c.instant = instant;
    cases.push_back(std::move(c));
  }
  compare(cases);
}

}  // namespace
