// Handing claimed trigger rows back, and the cron schedules that decide their next run.
#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <span>

#include "kelv-db/app_db.h"
#include "kelv-db/db.h"
#include "telemetry/log.h"

namespace kelv::db {

// ---- cron schedules ----

namespace {

struct Field {
  int lo, hi;
  std::bitset<64> bits;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int> number(std::string_view s, std::span<const std::string_view> names, int name_base) {
  if (s.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(s[0]))) {
    int v = 0;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + (c - '0');
      if (v > 10000) return std::nullopt;
    }
    return v;
  }
  auto l = lower(s);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (l == names[i]) return static_cast<int>(i) + name_base;
  return std::nullopt;
}

bool parse_field(std::string_view text, Field& f, std::span<const std::string_view> names = {}, int name_base = 0) {
  f.bits.reset();
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    int step = 1;
    if (auto slash = part.find('/'); slash != std::string_view::npos) {
      auto s = number(part.substr(slash + 1), {}, 0);
      if (!s || *s <= 0) return false;
      step = *s;
      part = part.substr(0, slash);
    }
    int a, b;
    if (part == "*" || part == "?") {
      a = f.lo;
      b = f.hi;
    } else if (auto dash = part.find('-'); dash != std::string_view::npos) {
      auto x = number(part.substr(0, dash), names, name_base), y = number(part.substr(dash + 1), names, name_base);
      if (!x || !y) return false;
      a = *x;
      b = *y;
    } else {
      auto x = number(part, names, name_base);
      if (!x) return false;
      a = *x;
      b = step > 1 ? f.hi : *x;
    }
    if (a < f.lo || b > f.hi || a > b) return false;
    for (int v = a; v <= b; v += step) f.bits.set(static_cast<std::size_t>(v));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

struct Schedule {
  Field sec{0, 59, {}}, min{0, 59, {}}, hour{0, 23, {}}, dom{1, 31, {}}, mon{1, 12, {}}, dow{1, 7, {}};
  std::optional<std::pair<int, int>> years;
  Field year_bits{0, 63, {}};
  bool any_year = true;
  std::bitset<200> year_set;  // years 1970..2169
};

std::optional<Schedule> parse_schedule(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j;
  }
  Schedule s;
  std::size_t k = 0;
  if (parts.size() == 5) {
    s.sec.bits.set(0);
  } else if (parts.size() == 6 || parts.size() == 7) {
    if (!parse_field(parts[k++], s.sec)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // Days of the week 1..7 = Sunday..Saturday (names too).
  static constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  if (!parse_field(parts[k++], s.min) || !parse_field(parts[k++], s.hour) || !parse_field(parts[k++], s.dom) ||
      !parse_field(parts[k++], s.mon, kMonths, 1) || !parse_field(parts[k++], s.dow, kDays, 1))
    return std::nullopt;
  if (k < parts.size()) {
    auto y = parts[k];
    if (y != "*") {
      s.any_year = false;
      // Years exceed the 64-bit field: parse as single value or range.
      auto dash = y.find('-');
      auto a = number(dash == std::string_view::npos ? y : y.substr(0, dash), {}, 0);
      auto b = dash == std::string_view::npos ? a : number(y.substr(dash + 1), {}, 0);
      if (!a || !b || *a < 1970 || *b > 2169 || *a > *b) return std::nullopt;
      for (int v = *a; v <= *b; ++v) s.year_set.set(static_cast<std::size_t>(v - 1970));
    }
  }
  return s;
}

}  // namespace

std::optional<docdb::Datetime> next_execution_after(std::string_view schedule, docdb::Datetime after) {
  auto s = parse_schedule(schedule);
  if (!s) return std::nullopt;
  using namespace std::chrono;
  std::int64_t start_sec = after.nanos >= 0 ? after.nanos / 1'000'000'000 : (after.nanos - 999'999'999) / 1'000'000'000;
  start_sec += 1;  // strictly after
  sys_seconds start{seconds(start_sec)};
  auto day = floor<days>(start);
  for (int n = 0; n < 366 * 30; ++n, day += days(1)) {
    year_month_day ymd{day};
    int y = static_cast<int>(ymd.year());
    if (!s->any_year && (y < 1970 || y > 2169 || !s->year_set.test(static_cast<std::size_t>(y - 1970)))) continue;
    if (!s->mon.bits.test(static_cast<unsigned>(ymd.month()))) continue;
    if (!s->dom.bits.test(static_cast<unsigned>(ymd.day()))) continue;
    weekday wd{day};
    if (!s->dow.bits.test(wd.c_encoding() + 1)) continue;
    std::int64_t from = n == 0 ? (start - day).count() : 0;
    for (int h = 0; h < 24; ++h) {
      if (!s->hour.bits.test(static_cast<std::size_t>(h))) continue;
      for (int m = 0; m < 60; ++m) {
        if (!s->min.bits.test(static_cast<std::size_t>(m))) continue;
        for (int sec = 0; sec < 60; ++sec) {
          if (!s->sec.bits.test(static_cast<std::size_t>(sec))) continue;
          std::int64_t t = h * 3600 + m * 60 + sec;
          if (t < from) continue;
          auto when = day + seconds(t);
          return docdb::Datetime{duration_cast<nanoseconds>(when.time_since_epoch()).count()};
        }
      }
    }
  }
  return std::nullopt;
}

// ---- bookkeeping ----

namespace {

Result<bool> run_bookkeeping(const std::string& statements, const docdb::Params& params) {
  auto db = get_db();
  if (!db) return std::unexpected(db.error());
  // The statement texts are chained: the last one needs its separator before COMMIT.
  std::string text = "BEGIN;\n" + statements;
  if (!statements.ends_with(';')) text += ';';
  text += "\nCOMMIT;";
  auto response = db->query(text, params);
  if (!response) return std::unexpected(Error::engine(ErrorCode::QueryFailed, response.error()));
  return response->check().has_value();
}

void result_params(docdb::Params& p, const std::string& node_id, docdb::Datetime executed, docdb::Datetime finished,
                   std::int32_t exit_code, std::uint64_t fuel, std::uint64_t memory, std::uint64_t load,
                   std::uint64_t execution, std::uint64_t request_id, bool success) {
  p.emplace_back("node_id", docdb::Value(node_id));
  p.emplace_back("executed", docdb::Value(executed));
  p.emplace_back("finished", docdb::Value(finished));
  p.emplace_back("exit_code", docdb::Value(static_cast<std::int64_t>(exit_code)));
  p.emplace_back("fuel_usage", docdb::bind_u64(fuel));
  p.emplace_back("memory_usage", docdb::bind_u64(memory));
  p.emplace_back("load_duration", docdb::bind_u64(load));
  p.emplace_back("execution_duration", docdb::bind_u64(execution));
  p.emplace_back("request_id", docdb::bind_u64(request_id));
  p.emplace_back("success", docdb::Value(success));
}

constexpr std::string_view kRelease =
    "UPDATE $long_running_id SET claimed_at = None, claimed_by = None, status = 'Pending';";

}  // namespace

Result<bool> release_long_running(const docdb::RecordId& long_running_id) {
  auto r = run_bookkeeping(std::string(kRelease), {{"long_running_id", docdb::Value(long_running_id)}});
  if (r && !*r)
    telemetry::error("kelv_db::app_db::app::long_running",
                     fmt::format("Failed to release the long-running row {}", docdb::Value(long_running_id).render()));
  return r;
}

Result<bool> finish_job(const docdb::RecordId& job_id, const JobResult& result) {
  docdb::Params p{{"job_id", docdb::Value(job_id)}};
  result_params(p, result.node_id, result.executed, result.finished, result.exit_code, result.fuel_usage,
                result.memory_usage, result.load_duration, result.execution_duration, result.request_id,
                result.success);
  p.emplace_back("triggered_by", docdb::Value(result.triggered_by));
  return run_bookkeeping(
      "UPDATE $job_id SET status = 'Finished'; LET $_batch_job_history_id = (CREATE "
      "job_history:[$job_id,$node_id,$request_id] CONTENT { node_id: $node_id, executed: <datetime>$executed, "
      "finished: "
      "<datetime>$finished, success: $success, request_id: $request_id, exit_code: $exit_code, fuel_usage: "
      "$fuel_usage, "
      "memory_usage: $memory_usage, load_duration: $load_duration, execution_duration: $execution_duration, "
      "triggered_by: $triggered_by }).id; RELATE $job_id->job_has_history->$_batch_job_history_id",
      p);
}

Result<bool> finish_cronjob_at(const Cronjob& cronjob, const CronjobResult& result, docdb::Datetime now) {
  std::string schedule(cronjob.schedule);
  auto b = schedule.find_first_not_of(" \t\r\n");
  auto e = schedule.find_last_not_of(" \t\r\n");
  schedule = b == std::string::npos ? std::string() : schedule.substr(b, e - b + 1);
  auto next = next_execution_after(schedule, now);
  if (!next)
    return std::unexpected(
        Error::engine(ErrorCode::QueryFailed,
                      docdb::DbError(docdb::DbErrorCode::InvalidArgument,
                                     fmt::format("The schedule `{}` has no next execution time", cronjob.schedule))));
  docdb::Params p{{"cronjob_id", docdb::Value(cronjob.id)},
                  {"previous_execution", docdb::Value(cronjob.next_execution)},
                  {"next_execution", docdb::Value(*next)},
                  {"triggered_by", docdb::Value("Schedule")}};
  result_params(p, result.node_id, result.executed, result.finished, result.exit_code, result.fuel_usage,
                result.memory_usage, result.load_duration, result.execution_duration, result.request_id,
                result.success);
  auto r = run_bookkeeping(
      "UPDATE $cronjob_id SET claimed_at = None, claimed_by = None, next_execution = <datetime>$next_execution, status "
      "= 'Pending'; LET $_cronjob_history_id = (CREATE cronjob_history:[$cronjob_id,<datetime>$previous_execution] "
      "CONTENT { node_id: $node_id, executed: <datetime>$executed, finished: <datetime>$finished, success: $success, "
      "request_id: $request_id, exit_code: $exit_code, fuel_usage: $fuel_usage, memory_usage: $memory_usage, "
      "load_duration: $load_duration, execution_duration: $execution_duration, triggered_by: $triggered_by }).id; "
      "RELATE $cronjob_id->cronjob_has_history->$_cronjob_history_id",
      p);
  if (r && !*r) {
    // The claim must not outlive a failed finish, or the row would never run again.
    telemetry::error(
        "kelv_db::app_db::app::cronjob",
        fmt::format("Failed to finish the cron job run {}; releasing its claim", docdb::Value(cronjob.id).render()));
    auto db = get_db();
    if (db)
      (void)db->query("UPDATE $cronjob_id SET claimed_at = None, claimed_by = None, status = 'Pending';",
                      {{"cronjob_id", docdb::Value(cronjob.id)}});
  }
  return r;
}

Result<bool> finish_cronjob(const Cronjob& cronjob, const CronjobResult& result) {
  return finish_cronjob_at(cronjob, result, now_utc());
}

}  // namespace kelv::db
