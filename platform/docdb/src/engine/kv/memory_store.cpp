// The in-memory back end: an ordered map of multi-version values with optimistic validation.
//
// Each committed write gets the next sequence number. A transaction reads the newest version at or
// below the sequence it began at, plus its own buffered writes. At commit it is refused if any key
// it read or wrote has a version newer than its start. Old versions are dropped once no live
// transaction can see them.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "kv/backends.h"
#include "kv/written_ranges.h"

namespace docdb::kv {
namespace {

// One committed value of a key; a key's versions form a list from the newest to the oldest.
struct Version {
  std::uint64_t seq;
  bool deleted;
  std::string value;
  std::atomic<Version*> older{nullptr};
};

// A key of the store: a node of a skip list that only grows (a node stays until the store is
// closed, even once its key is deleted: readers walk the list without locks, and a node that
// no thread can still be looking at is not known without a way to track them). Its links and
// its key are allocated right behind it, so a search's comparison reads the lines it loaded.
struct Node {
  std::uint32_t height = 0;
  std::uint32_t key_size = 0;

  std::atomic<Node*>& at(int level) { return links()[level]; }
  std::string_view key() const { return {key_data(), key_size}; }
  // What commits change, behind the links and the key: searches passing through a node read
  // only its first bytes, which then stay shared in every core's cache while the node's key is
  // locked and written.
  std::atomic<Version*>& newest() { return tail().newest; }
  const std::atomic<Version*>& newest() const { return const_cast<Node*>(this)->tail().newest; }
  std::atomic<std::uint32_t>& lock() { return tail().lock; }
  const std::atomic<std::uint32_t>& lock() const { return const_cast<Node*>(this)->tail().lock; }

  struct Tail {
    std::atomic<Version*> newest{nullptr};
    // Held by a committer from before it takes its sequence number until its version is in:
    // 0 free, 1 held, 2 held and someone sleeps on it.
    std::atomic<std::uint32_t> lock{0};
  };
  static std::size_t tail_offset(std::size_t height, std::size_t key_size) {
    const std::size_t end = sizeof(Node) + sizeof(std::atomic<Node*>) * height + key_size;
    return (end + alignof(Tail) - 1) / alignof(Tail) * alignof(Tail);
  }

 private:
  std::atomic<Node*>* links() { return reinterpret_cast<std::atomic<Node*>*>(this + 1); }
  const char* key_data() const {
    return reinterpret_cast<const char*>(reinterpret_cast<const std::atomic<Node*>*>(this + 1) + height);
  }
  Tail& tail() { return *reinterpret_cast<Tail*>(reinterpret_cast<char*>(this) + tail_offset(height, key_size)); }
};

// An ordered map of keys to nodes that many threads read, walk and insert into at once without
// a lock (linked from the bottom level up with compare-and-swap), so that commits and reads on
// different keys never wait for each other.
class SkipList {
 public:
  static constexpr int kMaxHeight = 12;  // a quarter of each level goes up: 16 million keys at full speed

  SkipList() : head_(make_node({}, kMaxHeight)) {}
  ~SkipList() {
    Node* n = head_;
    while (n != nullptr) {
      Node* next = n->at(0).load(std::memory_order_relaxed);
      for (Version* v = n->newest().load(std::memory_order_relaxed); v != nullptr;) {
        Version* older = v->older.load(std::memory_order_relaxed);
        delete v;
        v = older;
      }
      free_node(n);
      n = next;
    }
  }
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  Node* head() const { return head_; }

  // The first node whose key is >= key (nullptr when none); `prev`, when given, receives each
  // level's last node before it.
  Node* lower_bound(std::string_view key, Node** prev = nullptr) const {
    Node* x = head_;
    Node* n = nullptr;
    for (int level = kMaxHeight - 1; level >= 0; --level) {
      for (;;) {
        n = x->at(level).load(std::memory_order_acquire);
        if (n == nullptr || n->key() >= key) break;
        x = n;
      }
      if (prev != nullptr) prev[level] = x;
    }
    return n;
  }
  Node* find(std::string_view key) const {
    Node* n = lower_bound(key);
    return n != nullptr && n->key() == key ? n : nullptr;
  }
  // The last node whose key is < key (head() when none); with an empty key, the last node.
  Node* before(std::string_view key) const {
    Node* x = head_;
    for (int level = kMaxHeight - 1; level >= 0; --level) {
      for (;;) {
        Node* n = x->at(level).load(std::memory_order_acquire);
        if (n == nullptr || (!key.empty() && n->key() >= key)) break;
        x = n;
      }
    }
    return x;
  }

  // The node of `key`, inserted when missing (by whichever of racing inserters links it first).
  Node* insert(std::string_view key) {
    Node* prev[kMaxHeight];
    Node* found = lower_bound(key, prev);
    if (found != nullptr && found->key() == key) return found;
    Node* node = make_node(key, random_height());
    for (int level = 0; level < static_cast<int>(node->height); ++level) {
      for (;;) {
        // The next node at this level, from the last one before the key (nodes never go away,
        // so a node found before stays a valid place to start from).
        Node* x = prev[level];
        Node* n;
        for (;;) {
          n = x->at(level).load(std::memory_order_acquire);
          if (n == nullptr || n->key() >= key) break;
          x = n;
        }
        prev[level] = x;
        if (level == 0 && n != nullptr && n->key() == key) {  // another thread linked it first
          free_node(node);
          return n;
        }
        node->at(level).store(n, std::memory_order_relaxed);
        if (x->at(level).compare_exchange_strong(n, node, std::memory_order_release, std::memory_order_relaxed)) break;
      }
    }
    return node;
  }

 private:
  static Node* make_node(std::string_view key, int height) {
    const std::size_t tail = Node::tail_offset(static_cast<std::size_t>(height), key.size());
    void* raw = ::operator new(tail + sizeof(Node::Tail));
    auto* node = new (raw) Node;
    node->height = static_cast<std::uint32_t>(height);
    node->key_size = static_cast<std::uint32_t>(key.size());
    for (int i = 0; i < height; ++i) new (&node->at(i)) std::atomic<Node*>(nullptr);
    if (!key.empty()) std::memcpy(const_cast<char*>(node->key().data()), key.data(), key.size());
    new (static_cast<char*>(raw) + tail) Node::Tail;
    return node;
  }
  static void free_node(Node* node) {
    node->newest().~atomic();
    node->lock().~atomic();
    node->~Node();
    ::operator delete(node);
  }
  static int random_height() {
    thread_local std::uint64_t state =
        std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ull + 1;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    int h = 1;
    for (std::uint64_t bits = state; h < kMaxHeight && (bits & 3) == 0; bits >>= 2) ++h;
    return h;
  }

  Node* head_;
};

static_assert(sizeof(Node) % alignof(std::atomic<Node*>) == 0);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A node's commit lock: held for a commit's few steps, so a waiter spins briefly and then sleeps
// in the kernel (never yields in a loop: on a busy machine that kept the holder off its core).
void lock_node(Node* n) {
  std::uint32_t expected = 0;
  if (n->lock().compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return;
  for (int i = 0; i < 64; ++i) {
    pause();
    expected = 0;
    if (n->lock().load(std::memory_order_relaxed) == 0 &&
        n->lock().compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
      return;
    }
  }
  while (n->lock().exchange(2, std::memory_order_seq_cst) != 0) n->lock().wait(2, std::memory_order_relaxed);
}
void unlock_node(Node* n) {
  if (n->lock().exchange(0, std::memory_order_seq_cst) == 2) n->lock().notify_all();
}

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

// Commits run in parallel: each locks the nodes of the keys it writes (in key order, so two
// commits never wait for each other in a circle), takes the next sequence number, checks what it
// read and wrote, links its versions in and unlocks. Their sequence numbers become visible in
// order (`visible_`): a transaction begins at the newest visible one, so it sees every commit at
// or below it whole and none above, and a commit returns once its own number is visible.
//
// Every thread that walks a key's versions holds a registered snapshot, and the versions
// dropped are those older than the newest one at or below the oldest snapshot (which such a walk
// stops at), so no walk meets a freed version.
class MemoryStore final : public Store, public std::enable_shared_from_this<MemoryStore> {
 public:
  std::unique_ptr<Transaction> begin(bool read_only) override {
    return std::make_unique<MemoryTransaction>(shared_from_this(), read_only);
  }
  StoreStats stats() const override {
    return StoreStats{commits_.load(), conflicts_.load(), 0};
  }
  const std::string& address() const override { return address_; }
  std::expected<std::optional<RangesMark>, KvError> mark(std::span<const KeyRange> ranges) override {
    return written_.mark(ranges);
  }
  WrittenRanges& written() { return written_; }

  // Live snapshots are registered in shards (by thread) so that concurrent readers do not all
  // meet on one lock.
  struct Snapshot {
    std::uint64_t seq;
    std::size_t shard;
  };
  Snapshot acquire_snapshot() {
    std::size_t shard = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards;
    auto& sh = shards_[shard];
    std::lock_guard lock(sh.mutex);
    std::uint64_t s = visible_.load(std::memory_order_seq_cst);
    sh.live.insert(s);
    return Snapshot{s, shard};
  }
  void release_snapshot(Snapshot s) {
    auto& sh = shards_[s.shard];
    std::lock_guard lock(sh.mutex);
    sh.live.erase(sh.live.find(s.seq));
  }

  static const Version* visible(const Node* n, std::uint64_t snapshot) {
    for (Version* v = n->newest().load(std::memory_order_acquire); v != nullptr;
         v = v->older.load(std::memory_order_acquire)) {
      if (v->seq <= snapshot) return v;
    }
    return nullptr;
  }

  bool read(std::string_view key, std::uint64_t snapshot, std::string* out) const {
    const Node* n = keys_.find(key);
    if (n == nullptr) return false;
    const Version* v = visible(n, snapshot);
    if (v == nullptr || v->deleted) return false;
    out->assign(v->value);
    return true;
  }

  // Collects up to `max` visible entries from `cursor` onwards in the scan direction, within
  // [begin, end). Returns whether the range was exhausted.
  bool collect(std::string_view begin, std::string_view end, bool reverse, const std::string* cursor,
               std::size_t max, std::uint64_t snapshot,
               std::vector<std::pair<std::string, std::string>>* out) const {
    auto take = [&](const Node* n) {  // false when `out` is full
      const Version* v = visible(n, snapshot);
      if (v == nullptr || v->deleted) return true;
      if (out->size() == max) return false;
      out->emplace_back(n->key(), v->value);
      return true;
    };
    if (!reverse) {
      Node* n = keys_.lower_bound(cursor ? std::string_view(*cursor) : begin);
      if (cursor && n != nullptr && n->key() == *cursor) n = n->at(0).load(std::memory_order_acquire);
      for (; n != nullptr; n = n->at(0).load(std::memory_order_acquire)) {
        if (!end.empty() && n->key() >= end) return true;
        if (!take(n)) return false;
      }
      return true;
    }
    // An empty `end` finds the last key (before() reads an empty key as "past every key").
    for (Node* n = keys_.before(cursor ? std::string_view(*cursor) : end); n != keys_.head(); n = keys_.before(n->key())) {
      if (n->key() < begin) return true;
      if (!take(n)) return false;
    }
    return true;
  }

  using Writes = std::map<std::string, std::optional<std::string>, std::less<>>;

  std::expected<void, KvError> apply(std::uint64_t snapshot, const std::vector<std::string>& reads, Writes& writes) {
    thread_local std::vector<Node*> nodes;
    nodes.clear();
    for (const auto& [k, v] : writes) {
      Node* n = keys_.insert(k);  // in key order (`writes` is ordered): the locks are taken in one order
      lock_node(n);
      nodes.push_back(n);
    }
    const std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_seq_cst) + 1;
    auto changed = [&](const Node* n) {
      const Version* v = n->newest().load(std::memory_order_seq_cst);
      return v != nullptr && v->seq > snapshot;
    };
    bool ok = true;
    for (const auto& k : reads) {
      if (writes.contains(k)) continue;  // checked through its write, below
      const Node* n = keys_.find(k);
      // A key absent from the list gets its node from a committer that then takes a later
      // number. One held by another committer may be about to change: refuse rather than wait
      // (this commit holds locks itself, and two such waits could meet in a circle).
      if (n != nullptr && (n->lock().load(std::memory_order_seq_cst) != 0 || changed(n))) {
        ok = false;
        break;
      }
    }
    for (std::size_t i = 0; ok && i < nodes.size(); ++i) ok = !changed(nodes[i]);
    if (ok) {
      const std::uint64_t oldest = oldest_.load(std::memory_order_acquire);
      std::size_t i = 0;
      for (auto& [k, v] : writes) {
        Node* n = nodes[i++];
        Version* prev = n->newest().load(std::memory_order_relaxed);
        if (!v && prev == nullptr) continue;  // deleting a key that never held a value adds nothing
        auto* version = new Version{seq, !v.has_value(), v ? std::move(*v) : std::string(), {}};
        version->older.store(prev, std::memory_order_relaxed);
        n->newest().store(version, std::memory_order_release);
        drop_hidden(version, oldest);
      }
    }
    for (Node* n : nodes) unlock_node(n);
    publish(seq);
    if (!ok) {
      conflicts_.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(KvError(KvErrorCode::Conflict, "write conflict with a concurrent transaction"));
    }
    commits_.fetch_add(1, std::memory_order_relaxed);
    if (seq % kOldestEvery == 0) refresh_oldest();
    return {};
  }

 private:
  // Keeps the newest version at or below `oldest` and everything above it.
  static void drop_hidden(Version* newest, std::uint64_t oldest) {
    Version* keep = newest;
    while (keep != nullptr && keep->seq > oldest) keep = keep->older.load(std::memory_order_relaxed);
    if (keep == nullptr) return;
    Version* v = keep->older.exchange(nullptr, std::memory_order_relaxed);
    while (v != nullptr) {
      Version* older = v->older.load(std::memory_order_relaxed);
      delete v;
      v = older;
    }
  }

  // Marks `seq` done and moves `visible_` over every done number that follows it, then waits
  // until `seq` is visible (a number before it may still be finishing on another thread).
  void publish(std::uint64_t seq) {
    while (seq - visible_.load(std::memory_order_acquire) > kRing) visible_wait(visible_.load());
    done_[seq % kRing].store(seq, std::memory_order_seq_cst);
    std::uint64_t v = visible_.load(std::memory_order_seq_cst);
    bool moved = false;
    while (done_[(v + 1) % kRing].load(std::memory_order_seq_cst) == v + 1) {
      if (visible_.compare_exchange_weak(v, v + 1, std::memory_order_seq_cst)) {
        ++v;
        moved = true;
      }
    }
    if (moved) visible_.notify_all();
    for (int i = 0; i < 256; ++i) {
      if (visible_.load(std::memory_order_acquire) >= seq) return;
      pause();
    }
    for (std::uint64_t now = visible_.load(std::memory_order_acquire); now < seq; now = visible_.load(std::memory_order_acquire)) {
      visible_wait(now);
    }
  }
  void visible_wait(std::uint64_t seen) { visible_.wait(seen, std::memory_order_acquire); }

  // A bound computed now stays safe: a transaction that begins later reads `visible_` under its
  // shard's lock, so it gets a number no older than this bound. Refreshed every kOldestEvery
  // commits rather than by each: an older bound only keeps more versions.
  void refresh_oldest() {
    std::uint64_t oldest = visible_.load(std::memory_order_seq_cst);
    for (auto& sh : shards_) {
      std::lock_guard lock(sh.mutex);
      if (!sh.live.empty()) oldest = std::min(oldest, *sh.live.begin());
    }
    std::uint64_t cur = oldest_.load(std::memory_order_relaxed);
    while (cur < oldest && !oldest_.compare_exchange_weak(cur, oldest, std::memory_order_release)) {
    }
  }

  static constexpr std::uint64_t kOldestEvery = 64;
  static constexpr std::uint64_t kRing = 4096;  // commits between the visible one and the newest, at most

  std::string address_ = "memory";
  SkipList keys_;
  std::atomic<std::uint64_t> next_seq_{0};  // the last sequence number taken
  alignas(64) std::atomic<std::uint64_t> visible_{0};  // every commit up to this one is in
  alignas(64) std::atomic<std::uint64_t> oldest_{0};  // no live or later snapshot is older
  std::array<std::atomic<std::uint64_t>, kRing> done_{};  // done_[s % kRing] == s: commit s finished
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mutex;  // guards live
    std::multiset<std::uint64_t> live;
  };
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<std::uint64_t> conflicts_{0};
  WrittenRanges written_;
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
  if (!writes_.empty()) {
    result = store_->apply(snapshot_, reads_, writes_);
    if (result && store_->written().counting()) {
      std::vector<std::string_view> keys;
      keys.reserve(writes_.size());
      for (const auto& [k, v] : writes_) keys.push_back(k);
      store_->written().count(&keys);
    }
  }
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
