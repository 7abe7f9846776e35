// The marks of key ranges (Store::mark) for back ends that see every commit of their store
// themselves (memory, RocksDB: one process opens a store).
//
// A range is watched from the first mark asked of it on; from then on each commit that wrote a
// key in it counts one write there, and a mark is the sum of its ranges' counts. The count is
// taken after the commit's writes are visible, so a poller that reads a mark before its query
// either finds the count moved or its query sees the commit. A commit whose keys were not
// gathered (no range was watched yet when it prepared) counts in every watched range: it may
// have written any of them.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "docdb/kv.h"

namespace docdb::kv {

class WrittenRanges {
 public:
  // At most this many distinct ranges are watched; a mark of more is None (the caller reads).
  static constexpr std::size_t kMaxWatched = 64;

  // Whether a commit should gather the keys it writes for committed(): some range is watched.
  bool watching() const noexcept { return watching_.load(std::memory_order_acquire); }
  // After a commit that wrote something became visible: whether it is to be counted (some range
  // is watched). Then count(): `keys` are the keys it wrote (any order), or null when they were
  // not gathered.
  bool counting() noexcept;
  void count(const std::vector<std::string_view>* keys);
  // The mark of `ranges`, watching those not watched yet.
  std::optional<RangesMark> mark(std::span<const KeyRange> ranges);

 private:
  struct Watched {
    std::string begin, end;  // empty end: to the end of the key space
    std::uint64_t writes = 0;
    bool holds(std::string_view key) const { return key >= begin && (end.empty() || key < end); }
  };
  std::mutex mutex_;
  std::vector<Watched> watched_;  // guarded by mutex_
  std::atomic<bool> watching_{false};
};

}  // namespace docdb::kv
