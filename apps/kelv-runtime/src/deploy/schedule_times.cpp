/*
 * Finds the coming run times of a cron text by asking the database layer's parser for one time
 * after another, each answer being the next starting point.
 */
#include "deploy/schedule_times.h"

#include "kelv-db/app_db.h"

namespace kelv::runtime::deploy {

std::expected<std::vector<std::chrono::sys_seconds>, std::string> next_run_times(std::string_view schedule,
                                                                                 std::chrono::sys_seconds after,
                                                                                 std::size_t count) {
  using namespace std::chrono;
  // With a `count` of 0 the text is never parsed, so even a malformed one gives an empty list.
  std::vector<sys_seconds> out;
  docdb::Datetime at{duration_cast<nanoseconds>(after.time_since_epoch()).count()};
  for (std::size_t i = 0; i < count; ++i) {
    auto next = kelv::db::next_execution_after(schedule, at);
    if (!next) {
      if (i == 0 && !kelv::db::next_execution_after(schedule, docdb::Datetime{0})) {
        // Nothing after the epoch either: treat as a text that does not read.
        return std::unexpected(std::string("the text is not a cron schedule"));
      }
      break;
    }
    // Only the output is cut to whole seconds; `at` keeps the exact answer.
    out.push_back(sys_seconds(duration_cast<seconds>(nanoseconds(next->nanos))));
    at = *next;
  }
  return out;
}

}  // namespace kelv::runtime::deploy
