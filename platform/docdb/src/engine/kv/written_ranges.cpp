#include "kv/written_ranges.h"

#include <algorithm>
#include <atomic>

namespace docdb::kv {

bool WrittenRanges::counting() noexcept {
  // Pairs with the fence in mark(): either this load sees the range watched, or the poller's
  // query, which runs after its mark, sees this commit (visible before the fence).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return watching_.load(std::memory_order_relaxed);
}

void WrittenRanges::count(const std::vector<std::string_view>* keys) {
  std::lock_guard lock(mutex_);
  for (auto& w : watched_) {
    if (keys == nullptr || std::any_of(keys->begin(), keys->end(), [&](std::string_view k) { return w.holds(k); }))
      ++w.writes;
  }
}

std::optional<RangesMark> WrittenRanges::mark(std::span<const KeyRange> ranges) {
  RangesMark out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [begin, end] : ranges) {
      auto it = std::find_if(watched_.begin(), watched_.end(),
                             [&](const Watched& w) { return w.begin == begin && w.end == end; });
      if (it == watched_.end()) {
        if (watched_.size() >= kMaxWatched) return std::nullopt;
        watched_.push_back(Watched{begin, end, 0});
        it = watched_.end() - 1;
      }
      out.newest += it->writes;
    }
    watching_.store(true, std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return out;
}

}  // namespace docdb::kv
