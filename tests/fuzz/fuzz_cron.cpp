// Cron schedule texts: any text is read or refused with a message, and the run times of a schedule
// that reads are found (or found missing) for instants across the whole calendar, in order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cron/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes pick the instant, the rest is the schedule text.
  std::int64_t raw = 0;
  if (size >= sizeof raw) {
    std::memcpy(&raw, data, sizeof raw);
    data += sizeof raw;
    size -= sizeof raw;
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = cron::Schedule::parse(text);
  if (!s) {
    if (s.error().display().empty()) std::abort();
    return 0;
  }
  // Mostly instants between 1900 and 2200, sometimes any 64-bit second.
  const std::int64_t instant = (raw & 1) ? raw : -2'208'988'800 + static_cast<std::int64_t>(
                                                                       static_cast<std::uint64_t>(raw) % 9'467'280'000ULL);
  const std::chrono::sys_seconds after{std::chrono::seconds{instant}};
  auto times = s->next_times(after, 4);
  auto previous = after;
  for (auto t : times) {
    if (t <= previous) std::abort();  // strictly after, and in order
    previous = t;
  }
  if (!times.empty() && s->next_after(after) != times.front()) std::abort();
  return 0;
}
