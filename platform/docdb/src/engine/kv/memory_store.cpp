// The in-memory back end: an ordered map of multi-version values with optimistic validation.
//
// Each committed write gets the next sequence number. A transaction reads the newest version at or
// below the sequence it began at, plus its own buffered writes. At commit it is refused if any key
// it read or wrote has a version newer than its start. Old versions are dropped once no live
// transaction can see them.
#include <algorithm>
#include <array>
#include <thread>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>  // std::shared_lock
#include <vector>

#include "kv/backends.h"
#include "kv/short_rw_lock.h"

namespace docdb::kv {
namespace {

struct Version {
  std::uint64_t seq;
  bool deleted;
  std::string value;
};

class MemoryStore;

class MemoryTransaction final : public Transaction {
 public:
  MemoryTransaction(std::shared_ptr<MemoryStore> store, bool read_only);
  ~MemoryTransaction() override;

  std::expected<bool, KvError> get(std::string_view key, std::string* value) override;
  std::expected<void, KvError> scan(std::string_view begin, std::string_view end, ScanOptions options,
                                    ScanVisitor visit) override;
  std::expected<void, KvError> put(std::string_view key, std::string_view value) override;
  std::expected<void, KvError> del(std::string_view key) override;
  std::expected<void, KvError> commit() override;
  void rollback() override;
  bool has_writes() const override { return !writes_.empty(); }

 private:
  void finish();

  std::shared_ptr<MemoryStore> store_;
  bool read_only_;
  bool finished_ = false;
  std::uint64_t snapshot_;
  std::size_t shard_ = 0;
  std::map<std::string, std::optional<std::string>, std::less<>> writes_;
  std::vector<std::string> reads_;
};

class MemoryStore final : public Store, public std::enable_shared_from_this<MemoryStore> {
 public:
  using Entries = std::map<std::string, std::vector<Version>, std::less<>>;

  std::unique_ptr<Transaction> begin(bool read_only) override {
    return std::make_unique<MemoryTransaction>(shared_from_this(), read_only);
  }
  StoreStats stats() const override {
    return StoreStats{commits_.load(), conflicts_.load(), 0};
  }
  const std::string& address() const override { return address_; }

  // Live snapshots are registered in shards (by thread) so that concurrent readers do not all
  // meet on one lock; a commit reads the minimum over every shard.
  struct Snapshot {
    std::uint64_t seq;
    std::size_t shard;
  };
  Snapshot acquire_snapshot() {
    std::size_t shard = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards;
    auto& sh = shards_[shard];
    std::lock_guard lock(sh.mutex);
    std::uint64_t s = seq_.load(std::memory_order_acquire);
    sh.live.insert(s);
    return Snapshot{s, shard};
  }
  void release_snapshot(Snapshot s) {
    auto& sh = shards_[s.shard];
    std::lock_guard lock(sh.mutex);
    sh.live.erase(sh.live.find(s.seq));
  }
  std::uint64_t oldest_snapshot(std::uint64_t ceiling) {
    std::uint64_t oldest = ceiling;
    for (auto& sh : shards_) {
      std::lock_guard lock(sh.mutex);
      if (!sh.live.empty()) oldest = std::min(oldest, *sh.live.begin());
    }
    return oldest;
  }

  static const Version* visible(const std::vector<Version>& versions, std::uint64_t snapshot) {
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
      if (it->seq <= snapshot) return &*it;
    }
    return nullptr;
  }

  bool read(std::string_view key, std::uint64_t snapshot, std::string* out) {
    std::shared_lock lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return false;
    const Version* v = visible(it->second, snapshot);
    if (v == nullptr || v->deleted) return false;
    out->assign(v->value);
    return true;
  }

  // Collects up to `max` visible entries from `cursor` onwards in the scan direction, within
  // [begin, end). Returns whether the range was exhausted.
  bool collect(std::string_view begin, std::string_view end, bool reverse, const std::string* cursor,
               std::size_t max, std::uint64_t snapshot,
               std::vector<std::pair<std::string, std::string>>* out) {
    std::shared_lock lock(mutex_);
    if (!reverse) {
      auto it = cursor ? data_.upper_bound(*cursor) : data_.lower_bound(begin);
      for (; it != data_.end(); ++it) {
        if (!end.empty() && it->first >= end) return true;
        const Version* v = visible(it->second, snapshot);
        if (v == nullptr || v->deleted) continue;
        if (out->size() == max) return false;
        out->emplace_back(it->first, v->value);
      }
      return true;
    }
    auto it = cursor ? data_.lower_bound(*cursor) : (end.empty() ? data_.end() : data_.lower_bound(end));
    while (it != data_.begin()) {
      --it;
      if (it->first < begin) return true;
      const Version* v = visible(it->second, snapshot);
      if (v == nullptr || v->deleted) continue;
      if (out->size() == max) return false;
      out->emplace_back(it->first, v->value);
    }
    return true;
  }

  using Writes = std::map<std::string, std::optional<std::string>, std::less<>>;

  // The exclusive lock is what concurrent commits queue on, so as little as possible happens
  // under it: the written keys' places in the map are found beforehand under the shared lock
  // (every lookup in the large map is a chain of cache misses), and under the exclusive lock each
  // key is checked and inserted at its place, which costs a comparison or two while the place is
  // still right. The places stay valid iterators unless an entry was erased in between
  // (`erasures_` tells), and one that is no longer exact only makes its insertion search again.
  // A read key that is also written is checked through its write.
  std::expected<void, KvError> apply(std::uint64_t snapshot, const std::vector<std::string>& reads, Writes& writes) {
    thread_local std::vector<Entries::iterator> places;
    thread_local std::vector<Entries::iterator> added;
    places.clear();
    added.clear();
    std::uint64_t erasures_seen;
    {
      std::shared_lock lock(mutex_);
      erasures_seen = erasures_;
      for (const auto& [k, v] : writes) places.push_back(data_.lower_bound(k));
    }
    // Versions hidden from every live snapshot are dropped below. A bound taken now is safe: a
    // transaction that begins later takes the sequence number of then, no older than this bound.
    std::uint64_t oldest = oldest_snapshot(seq_.load(std::memory_order_acquire));

    std::unique_lock lock(mutex_);
    const bool places_valid = erasures_ == erasures_seen;
    auto changed = [&](Entries::iterator it) { return !it->second.empty() && it->second.back().seq > snapshot; };
    for (const auto& k : reads) {
      if (writes.contains(k)) continue;
      auto it = data_.find(k);
      if (it != data_.end() && changed(it)) return conflict();
    }
    std::size_t n = 0;
    for (auto& [k, v] : writes) {
      Entries::iterator it;
      if (!v) {
        it = data_.find(k);  // deleting a key nobody can see adds nothing
      } else {
        const std::size_t before = data_.size();
        it = places_valid ? data_.try_emplace(places[n], k) : data_.try_emplace(k).first;
        if (data_.size() != before) added.push_back(it);
      }
      places[n++] = it;
      if (it != data_.end() && changed(it)) {
        for (auto a : added) data_.erase(a);
        if (!added.empty()) ++erasures_;
        return conflict();
      }
    }
    std::uint64_t seq = seq_.load(std::memory_order_relaxed) + 1;
    // Published while the lock is held: a transaction that begins from here on sees `seq`, and
    // its reads wait on this lock for the writes.
    seq_.store(seq, std::memory_order_release);
    n = 0;
    for (auto& [k, v] : writes) {
      auto it = places[n++];
      if (it == data_.end()) continue;
      auto& versions = it->second;
      versions.push_back(Version{seq, !v.has_value(), v ? std::move(*v) : std::string()});
      // Keep the newest version at or below the oldest snapshot and everything above it.
      std::size_t keep_from = 0;
      for (std::size_t i = 0; i < versions.size(); ++i) {
        if (versions[i].seq <= oldest) keep_from = i;
      }
      if (keep_from > 0) versions.erase(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(keep_from));
      if (versions.size() == 1 && versions[0].deleted && versions[0].seq <= oldest) {
        data_.erase(it);
        ++erasures_;
      }
    }
    commits_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

 private:
  std::unexpected<KvError> conflict() {
    conflicts_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(KvError(KvErrorCode::Conflict, "write conflict with a concurrent transaction"));
  }

  std::string address_ = "memory";
  ShortRwLock mutex_;  // guards data_ and erasures_; never taken twice by one thread
  Entries data_;
  std::uint64_t erasures_ = 0;  // entries erased from data_ so far
  std::atomic<std::uint64_t> seq_{0};
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mutex;  // guards live
    std::multiset<std::uint64_t> live;
  };
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<std::uint64_t> conflicts_{0};
};

MemoryTransaction::MemoryTransaction(std::shared_ptr<MemoryStore> store, bool read_only)
    : store_(std::move(store)), read_only_(read_only) {
  auto s = store_->acquire_snapshot();
  snapshot_ = s.seq;
  shard_ = s.shard;
}

MemoryTransaction::~MemoryTransaction() { finish(); }

void MemoryTransaction::finish() {
  if (finished_) return;
  finished_ = true;
  store_->release_snapshot(MemoryStore::Snapshot{snapshot_, shard_});
}

std::expected<bool, KvError> MemoryTransaction::get(std::string_view key, std::string* value) {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  if (auto it = writes_.find(key); it != writes_.end()) {
    if (!it->second) return false;
    value->assign(*it->second);
    return true;
  }
  if (!read_only_) reads_.emplace_back(key);
  return store_->read(key, snapshot_, value);
}

std::expected<void, KvError> MemoryTransaction::scan(std::string_view begin, std::string_view end,
                                                     ScanOptions options, ScanVisitor visit) {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  // Works in chunks so that the store's lock is never held while the visitor runs (the visitor
  // may read through this same transaction).
  constexpr std::size_t kChunk = 256;
  std::vector<std::pair<std::string, std::string>> chunk;
  std::vector<std::pair<std::string, std::string>> merged;
  std::optional<std::string> cursor;
  std::size_t emitted = 0;
  const bool rev = options.reverse;
  auto in_range = [&](const std::string& k) { return k >= begin && (end.empty() || k < end); };
  for (;;) {
    chunk.clear();
    bool exhausted = store_->collect(begin, end, rev, cursor ? &*cursor : nullptr, kChunk, snapshot_, &chunk);
    // The span of keys this chunk covers: from the cursor to the last collected key (or to the
    // range's end when exhausted). Buffered writes inside that span are merged in.
    std::optional<std::string> last;
    if (!chunk.empty()) last = chunk.back().first;
    auto before_span = [&](const std::string& k) {
      if (!cursor) return false;
      return rev ? k >= *cursor : k <= *cursor;
    };
    auto after_span = [&](const std::string& k) {
      if (exhausted || !last) return false;
      return rev ? k < *last : k > *last;
    };
    merged.clear();
    std::size_t ci = 0;
    auto emit_write = [&](const std::string& k, const std::optional<std::string>& v) {
      if (!in_range(k) || before_span(k) || after_span(k)) return;
      while (ci < chunk.size() && (rev ? chunk[ci].first > k : chunk[ci].first < k)) merged.push_back(std::move(chunk[ci++]));
      if (ci < chunk.size() && chunk[ci].first == k) ++ci;
      if (v) merged.emplace_back(k, *v);
    };
    if (!rev) {
      for (const auto& [k, v] : writes_) emit_write(k, v);
    } else {
      for (auto it = writes_.rbegin(); it != writes_.rend(); ++it) emit_write(it->first, it->second);
    }
    while (ci < chunk.size()) merged.push_back(std::move(chunk[ci++]));
    if (last) cursor = std::move(last);
    for (const auto& [k, v] : merged) {
      if (!visit(k, v)) return {};
      if (options.limit != 0 && ++emitted >= options.limit) return {};
    }
    if (exhausted) return {};
  }
}

std::expected<void, KvError> MemoryTransaction::put(std::string_view key, std::string_view value) {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  if (read_only_) return std::unexpected(KvError(KvErrorCode::ReadOnly, "write in a read-only transaction"));
  writes_.insert_or_assign(std::string(key), std::optional<std::string>(std::string(value)));
  return {};
}

std::expected<void, KvError> MemoryTransaction::del(std::string_view key) {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  if (read_only_) return std::unexpected(KvError(KvErrorCode::ReadOnly, "write in a read-only transaction"));
  writes_.insert_or_assign(std::string(key), std::optional<std::string>());
  return {};
}

std::expected<void, KvError> MemoryTransaction::commit() {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  std::expected<void, KvError> result;
  if (!writes_.empty()) result = store_->apply(snapshot_, reads_, writes_);
  writes_.clear();
  reads_.clear();
  finish();
  return result;
}

void MemoryTransaction::rollback() {
  writes_.clear();
  reads_.clear();
  finish();
}

}  // namespace

std::shared_ptr<Store> open_memory_store() { return std::make_shared<MemoryStore>(); }

}  // namespace docdb::kv
