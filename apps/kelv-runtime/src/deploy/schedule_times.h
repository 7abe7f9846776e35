// The next run times of a cron schedule, through the system's one cron parser.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::runtime::deploy {

// Up to `count` run times strictly after `after` (fewer when the schedule runs out), or the
// parser's description of why the text is not a schedule.
std::expected<std::vector<std::chrono::sys_seconds>, std::string> next_run_times(std::string_view schedule,
                                                                                 std::chrono::sys_seconds after,
                                                                                 std::size_t count);

}  // namespace kelv::runtime::deploy
