// The RocksDB back end: an OptimisticTransactionDB whose commits sync the write-ahead log.
//
// Write transactions take their snapshot at begin, so RocksDB's validation at commit refuses any
// transaction whose read (GetForUpdate) or written keys changed after it began. WriteOptions.sync
// makes each commit wait for the WAL sync; RocksDB's group commit lets concurrent committers share
// one. The file system is wrapped to count WAL syncs, so tests can see the durability contract,
// and to keep each log's size ahead of its end, which makes those syncs cheaper (see WalFile).
//
// A failed write or sync of the WAL leaves RocksDB's writer for that file in an error state, and
// this RocksDB (built with its assertions) aborts the process when a later commit appends to that
// writer again, which can happen once RocksDB resumes by itself after the disk had no space. So
// the first WAL failure fences the store: every later commit is refused with an Io error and
// never reaches the failed log, and RocksDB is told not to resume writes by itself after a
// failed log write; reads go on, and reopening the store recovers what was synced.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include <rocksdb/cache.h>
#include <rocksdb/write_buffer_manager.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/write_batch_with_index.h>
#include <rocksdb/write_batch.h>

#include "kv/backends.h"
#include "kv/written_ranges.h"

namespace docdb::kv {
namespace {

KvError from_status(const rocksdb::Status& s) {
  if (s.IsBusy() || s.IsTryAgain()) {
    return KvError(KvErrorCode::Conflict, "write conflict with a concurrent transaction");
  }
  if (s.IsIOError() && s.ToString().find("lock") != std::string::npos) {
    return KvError(KvErrorCode::Busy, "the store is in use by another process: " + s.ToString());
  }
  return KvError(KvErrorCode::Io, "storage failure: " + s.ToString());
}

bool is_wal(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0; }

// What the WAL files tell the store: how often they were synced, and whether one ever failed.
struct WalHealth {
  std::atomic<std::uint64_t> syncs{0};
  std::atomic<bool> failed{false};
};

// A write-ahead log file that counts its syncs, notes failures, and keeps the file's size ahead
// of the log: the region the log is about to grow into is written with zeros (and synced) a chunk
// at a time, so each commit's sync finds a file whose size and extents are already on disk and
// flushes only the log's new bytes. Syncing a file that grows makes the file system write the
// inode too, an extra round trip to the disk per sync that, measured here, doubled the sync's
// latency while other commits appended (about 250 against 130 microseconds). RocksDB's log
// reader skips a zero-filled tail (its format reserves zeros for preallocated regions), so a log
// cut short by a crash recovers as before; a log closed normally is truncated to its real size.
class WalFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  WalFile(std::unique_ptr<rocksdb::FSWritableFile> f, std::shared_ptr<WalHealth> h, const std::string& path)
      : FSWritableFileOwnerWrapper(std::move(f)), health_(std::move(h)) {
    // A descriptor of our own for the zeros, so RocksDB's writer keeps its position.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    zeroed_ = FSWritableFileOwnerWrapper::GetFileSize(rocksdb::IOOptions(), nullptr);
  }
  ~WalFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  WalFile(const WalFile&) = delete;
  WalFile& operator=(const WalFile&) = delete;

  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                           rocksdb::IODebugContext* d) override {
    presize(o, data.size());
    return note(FSWritableFileOwnerWrapper::Append(data, o, d));
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                           const rocksdb::DataVerificationInfo& v, rocksdb::IODebugContext* d) override {
    presize(o, data.size());
    return note(FSWritableFileOwnerWrapper::Append(data, o, v, d));
  }
  rocksdb::IOStatus Flush(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
    return note(FSWritableFileOwnerWrapper::Flush(o, d));
  }
  rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
    health_->syncs.fetch_add(1, std::memory_order_relaxed);
    return note(FSWritableFileOwnerWrapper::Sync(o, d));
  }
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
    health_->syncs.fetch_add(1, std::memory_order_relaxed);
    return note(FSWritableFileOwnerWrapper::Fsync(o, d));
  }
  rocksdb::IOStatus Close(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
    auto size = FSWritableFileOwnerWrapper::GetFileSize(o, d);
    auto s = FSWritableFileOwnerWrapper::Close(o, d);
    if (fd_ >= 0) {
      // Drop the zeros beyond the log's end (RocksDB trims only its own preallocation).
      if (s.ok() && zeroed_ > size) (void)!::ftruncate(fd_, static_cast<off_t>(size));
      ::close(fd_);
      fd_ = -1;
    }
    return note(s);
  }

 private:
  static constexpr std::uint64_t kChunk = 1 << 20;

  // Before the log grows past the zeroed region: zero the next chunk and sync it, so the size
  // change reaches the disk once per chunk instead of once per commit. Appends to one log are
  // serialised by RocksDB's write group, so no two threads run this at once. A failure here only
  // stops the presizing: the log's own append then decides what the commit sees.
  void presize(const rocksdb::IOOptions& o, std::size_t n) {
    if (fd_ < 0 || !presizing_) return;
    auto end = FSWritableFileOwnerWrapper::GetFileSize(o, nullptr) + n;
    if (end <= zeroed_) return;
    static const std::string zeros(64 << 10, '\0');
    auto target = (end / kChunk + 1) * kChunk;
    for (auto at = zeroed_; at < target;) {
      auto len = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), target - at));
      auto w = ::pwrite(fd_, zeros.data(), len, static_cast<off_t>(at));
      if (w <= 0) {
        presizing_ = false;
        return;
      }
      at += static_cast<std::uint64_t>(w);
    }
    if (::fdatasync(fd_) != 0) {
      presizing_ = false;
      return;
    }
    zeroed_ = target;
  }
  rocksdb::IOStatus note(rocksdb::IOStatus s) {
    if (!s.ok()) health_->failed.store(true, std::memory_order_release);
    return s;
  }
  std::shared_ptr<WalHealth> health_;
  int fd_ = -1;
  bool presizing_ = true;
  std::uint64_t zeroed_ = 0;  // the file is zero-filled (and its size synced) up to here
};

class CountingFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  CountingFileSystem(std::shared_ptr<rocksdb::FileSystem> base, std::shared_ptr<WalHealth> h)
      : FileSystemWrapper(std::move(base)), health_(std::move(h)) {}
  const char* Name() const override { return "DocdbCountingFileSystem"; }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r,
                                    rocksdb::IODebugContext* d) override {
    auto s = FileSystemWrapper::NewWritableFile(f, o, r, d);
    wrap(f, s, r);
    return s;
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r,
                                       rocksdb::IODebugContext* d) override {
    auto s = FileSystemWrapper::ReopenWritableFile(f, o, r, d);
    wrap(f, s, r);
    return s;
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* d) override {
    auto s = FileSystemWrapper::ReuseWritableFile(f, old, o, r, d);
    wrap(f, s, r);
    return s;
  }

 private:
  void wrap(const std::string& name, const rocksdb::IOStatus& s, std::unique_ptr<rocksdb::FSWritableFile>* r) {
    if (s.ok() && is_wal(name) && *r) *r = std::make_unique<WalFile>(std::move(*r), health_, name);
  }
  std::shared_ptr<WalHealth> health_;
};

// RocksDB resumes writes by itself after some failures (a full disk), and then appends to the
// log writer that failed; keep it stopped after a failed log write instead, so that no commit
// can reach that writer before the store is reopened.
class NoResumeAfterLogFailure final : public rocksdb::EventListener {
 public:
  const char* Name() const override { return "DocdbNoResumeAfterLogFailure"; }
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason reason, rocksdb::Status, bool* auto_recovery) override {
    if (reason == rocksdb::BackgroundErrorReason::kWriteCallback && auto_recovery) *auto_recovery = false;
  }
};

class RocksStore;

// A snapshot that read-only transactions share while nothing was written since it was taken.
struct SharedSnapshot {
  SharedSnapshot(rocksdb::DB* db, const rocksdb::Snapshot* s) : db(db), snapshot(s) {}
  ~SharedSnapshot() { db->ReleaseSnapshot(snapshot); }
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;
  rocksdb::DB* db;
  const rocksdb::Snapshot* snapshot;
};

class RocksTransaction final : public Transaction {
 public:
  RocksTransaction(std::shared_ptr<RocksStore> store, bool read_only);
  ~RocksTransaction() override { rollback(); }

  std::expected<bool, KvError> get(std::string_view key, std::string* value) override;
  std::expected<void, KvError> scan(std::string_view begin, std::string_view end, ScanOptions options,
                                    ScanVisitor visit) override;
  std::expected<void, KvError> put(std::string_view key, std::string_view value) override;
  std::expected<void, KvError> del(std::string_view key) override;
  std::expected<void, KvError> put_untracked(std::string_view key, std::string_view value) override;
  std::expected<void, KvError> del_untracked(std::string_view key) override;
  std::expected<void, KvError> commit() override;
  void rollback() override;
  bool has_writes() const override { return writes_; }

 private:
  rocksdb::ReadOptions read_options();

  std::shared_ptr<RocksStore> store_;
  bool read_only_;
  bool finished_ = false;
  bool writes_ = false;
  std::unique_ptr<rocksdb::Transaction> txn_;  // write transactions
  std::shared_ptr<const SharedSnapshot> snapshot_;  // read-only transactions, taken lazily
};

class RocksStore final : public Store, public std::enable_shared_from_this<RocksStore> {
 public:
  RocksStore(std::string address, std::unique_ptr<rocksdb::Env> env, rocksdb::OptimisticTransactionDB* db,
             std::shared_ptr<WalHealth> health)
      : address_(std::move(address)), env_(std::move(env)), db_(db), health_(std::move(health)) {
    write_options_.sync = true;
  }
  ~RocksStore() override {
    for (auto& shard : snapshot_shards_) shard.latest.reset();
    db_.reset();  // the database must close before its Env goes away
  }
  std::unique_ptr<Transaction> begin(bool read_only) override {
    return std::make_unique<RocksTransaction>(shared_from_this(), read_only);
  }
  StoreStats stats() const override {
    StoreStats out{commits_.load(), conflicts_.load(), health_->syncs.load()};
    // The memtables are charged to the block cache (see open_rocksdb_store): its usage holds
    // them, and all the process's stores share it.
    std::uint64_t memtables = 0, cached = 0;
    (void)db_->GetIntProperty(rocksdb::DB::Properties::kSizeAllMemTables, &memtables);
    (void)db_->GetIntProperty(rocksdb::DB::Properties::kBlockCacheUsage, &cached);
    out.held_bytes = std::max(memtables, cached);
    return out;
  }
  std::expected<std::optional<RangesMark>, KvError> mark(std::span<const KeyRange> ranges) override {
    return written_.mark(ranges);
  }
  WrittenRanges& written() { return written_; }
  const std::string& address() const override { return address_; }

  rocksdb::OptimisticTransactionDB* db() { return db_.get(); }

  // A snapshot of the current state for a read-only transaction. Taking and releasing a RocksDB
  // snapshot locks the database's mutex, which point reads from many threads then queue on; a
  // snapshot taken when the latest sequence number was what it still is shows exactly what a
  // fresh one would, so readers share it until the next write. Readers share it per shard (by
  // thread), each shard with its own lock and its own RocksDB snapshot: with one lock for all,
  // point reads from 16 threads spent a fifth of their time in futex calls. A shard whose
  // threads went quiet would pin its old snapshot (and the versions it sees) for good, so each
  // fresh snapshot also drops the next shard's if it is older.
  std::shared_ptr<const SharedSnapshot> read_snapshot() {
    static std::atomic<std::size_t> next_thread{0};
    thread_local const std::size_t mine = next_thread.fetch_add(1, std::memory_order_relaxed) % kSnapshotShards;
    rocksdb::SequenceNumber latest = db_->GetLatestSequenceNumber();
    auto& shard = snapshot_shards_[mine];
    {
      std::lock_guard lock(shard.mutex);
      if (shard.latest && shard.latest->snapshot->GetSequenceNumber() == latest) return shard.latest;
    }
    auto fresh = std::make_shared<const SharedSnapshot>(db_.get(), db_->GetSnapshot());
    const auto seq = fresh->snapshot->GetSequenceNumber();
    std::shared_ptr<const SharedSnapshot> dropped[2];  // released outside the shards' locks
    {
      std::lock_guard lock(shard.mutex);
      if (!shard.latest || shard.latest->snapshot->GetSequenceNumber() < seq) dropped[0] = std::exchange(shard.latest, fresh);
    }
    auto& next = snapshot_shards_[(mine + 1) % kSnapshotShards];
    {
      std::lock_guard lock(next.mutex);
      if (next.latest && next.latest->snapshot->GetSequenceNumber() < seq) dropped[1] = std::move(next.latest);
    }
    return fresh;
  }
  const rocksdb::WriteOptions& write_options() const { return write_options_; }
  void count_commit() { commits_.fetch_add(1, std::memory_order_relaxed); }
  void count_conflict() { conflicts_.fetch_add(1, std::memory_order_relaxed); }
  bool fenced() const { return health_->failed.load(std::memory_order_acquire); }
  void fence() { health_->failed.store(true, std::memory_order_release); }

 private:
  std::string address_;
  std::unique_ptr<rocksdb::Env> env_;
  std::unique_ptr<rocksdb::OptimisticTransactionDB> db_;
  std::shared_ptr<WalHealth> health_;
  rocksdb::WriteOptions write_options_;
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<std::uint64_t> conflicts_{0};
  WrittenRanges written_;
  static constexpr std::size_t kSnapshotShards = 16;
  struct alignas(64) SnapshotShard {
    std::mutex mutex;  // guards latest
    std::shared_ptr<const SharedSnapshot> latest;
  };
  std::array<SnapshotShard, kSnapshotShards> snapshot_shards_;
};

// RocksDB counts events per thread (perf context) by default, on every get, put and memtable
// insert, each count a lookup of a thread-local of its shared library; nothing reads them here.
void no_perf_counts() {
  thread_local bool off = (rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable), true);
  (void)off;
}

RocksTransaction::RocksTransaction(std::shared_ptr<RocksStore> store, bool read_only)
    : store_(std::move(store)), read_only_(read_only) {
  no_perf_counts();
  if (!read_only_) {
    rocksdb::OptimisticTransactionOptions options;
    options.set_snapshot = true;
    txn_.reset(store_->db()->BeginTransaction(store_->write_options(), options));
  }
}

rocksdb::ReadOptions RocksTransaction::read_options() {
  rocksdb::ReadOptions ro;
  if (txn_) {
    ro.snapshot = txn_->GetSnapshot();
  } else {
    if (!snapshot_) snapshot_ = store_->read_snapshot();
    ro.snapshot = snapshot_->snapshot;
  }
  return ro;
}

std::expected<bool, KvError> RocksTransaction::get(std::string_view key, std::string* value) {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  rocksdb::Status s;
  rocksdb::Slice k(key.data(), key.size());
  if (txn_) {
    s = txn_->GetForUpdate(read_options(), k, value);
  } else {
    s = store_->db()->Get(read_options(), k, value);
  }
  if (s.IsNotFound()) return false;
  if (!s.ok()) return std::unexpected(from_status(s));
  return true;
}

std::expected<void, KvError> RocksTransaction::scan(std::string_view begin, std::string_view end,
                                                    ScanOptions options, ScanVisitor visit) {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  rocksdb::ReadOptions ro = read_options();
  rocksdb::Slice lower(begin.data(), begin.size());
  rocksdb::Slice upper(end.data(), end.size());
  ro.iterate_lower_bound = &lower;
  if (!end.empty()) ro.iterate_upper_bound = &upper;
  std::unique_ptr<rocksdb::Iterator> it(txn_ ? txn_->GetIterator(ro) : store_->db()->NewIterator(ro));
  std::size_t n = 0;
  if (!options.reverse) {
    it->Seek(lower);
  } else if (end.empty()) {
    it->SeekToLast();
  } else {
    it->SeekForPrev(upper);
    if (it->Valid() && it->key() == upper) it->Prev();
  }
  for (; it->Valid(); options.reverse ? it->Prev() : it->Next()) {
    auto k = it->key();
    if (k.compare(lower) < 0) break;
    if (!end.empty() && k.compare(upper) >= 0) {
      if (options.reverse) continue;
      break;
    }
    auto v = it->value();
    if (!visit(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()))) return {};
    if (options.limit != 0 && ++n >= options.limit) return {};
  }
  if (!it->status().ok()) return std::unexpected(from_status(it->status()));
  return {};
}

std::expected<void, KvError> RocksTransaction::put(std::string_view key, std::string_view value) {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  if (!txn_) return std::unexpected(KvError(KvErrorCode::ReadOnly, "write in a read-only transaction"));
  auto s = txn_->Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
  if (!s.ok()) return std::unexpected(from_status(s));
  writes_ = true;
  return {};
}

std::expected<void, KvError> RocksTransaction::del(std::string_view key) {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  if (!txn_) return std::unexpected(KvError(KvErrorCode::ReadOnly, "write in a read-only transaction"));
  auto s = txn_->Delete(rocksdb::Slice(key.data(), key.size()));
  if (!s.ok()) return std::unexpected(from_status(s));
  writes_ = true;
  return {};
}

// Untracked writes stay out of the keys RocksDB validates at commit (one memtable lookup each,
// and one tracker entry allocated each while the transaction runs).
std::expected<void, KvError> RocksTransaction::put_untracked(std::string_view key, std::string_view value) {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  if (!txn_) return std::unexpected(KvError(KvErrorCode::ReadOnly, "write in a read-only transaction"));
  auto s = txn_->PutUntracked(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
  if (!s.ok()) return std::unexpected(from_status(s));
  writes_ = true;
  return {};
}

std::expected<void, KvError> RocksTransaction::del_untracked(std::string_view key) {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  if (!txn_) return std::unexpected(KvError(KvErrorCode::ReadOnly, "write in a read-only transaction"));
  auto s = txn_->DeleteUntracked(rocksdb::Slice(key.data(), key.size()));
  if (!s.ok()) return std::unexpected(from_status(s));
  writes_ = true;
  return {};
}

std::expected<void, KvError> RocksTransaction::commit() {
  if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
  std::expected<void, KvError> result;
  if (txn_ && writes_) {
    if (store_->fenced()) {
      rollback();
      return std::unexpected(KvError(KvErrorCode::Io,
                                     "storage failure: the store refuses writes since its write-ahead log "
                                     "failed; reopen it to recover"));
    }
    // The keys written, for the marks of watched ranges: read from the transaction's batch,
    // which the commit empties, and only while some range is watched.
    std::vector<std::string> written;
    const bool gathered = store_->written().watching();
    if (gathered) {
      struct Keys final : rocksdb::WriteBatch::Handler {
        std::vector<std::string>* out;
        void Put(const rocksdb::Slice& key, const rocksdb::Slice&) override { out->emplace_back(key.ToString()); }
        void Delete(const rocksdb::Slice& key) override { out->emplace_back(key.ToString()); }
        void SingleDelete(const rocksdb::Slice& key) override { out->emplace_back(key.ToString()); }
      } keys;
      keys.out = &written;
      (void)txn_->GetWriteBatch()->GetWriteBatch()->Iterate(&keys);
    }
    auto s = txn_->Commit();
    if (!s.ok()) {
      auto e = from_status(s);
      if (e.code() == KvErrorCode::Conflict) store_->count_conflict();
      if (e.code() == KvErrorCode::Io) store_->fence();
      result = std::unexpected(std::move(e));
    } else {
      store_->count_commit();
      if (store_->written().counting()) {
        std::vector<std::string_view> keys(written.begin(), written.end());
        store_->written().count(gathered ? &keys : nullptr);
      }
    }
  }
  rollback();
  return result;
}

void RocksTransaction::rollback() {
  if (finished_) return;
  finished_ = true;
  txn_.reset();
  snapshot_.reset();
}

// The memory the process's stores keep for what they hold (see open_rocksdb_store): one block
// cache for all of them, which their memtables are charged to as well.
constexpr std::size_t kMemtableBytes = std::size_t{4} << 20;
constexpr std::size_t kMemtablesOfAllStores = std::size_t{6} << 20;
constexpr std::size_t kHeldByAllStores = std::size_t{12} << 20;

struct SharedMemory {
  std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(kHeldByAllStores);
  std::shared_ptr<rocksdb::WriteBufferManager> memtables =
      std::make_shared<rocksdb::WriteBufferManager>(kMemtablesOfAllStores, cache);
};
// Never destroyed: a store may still be closing while the process exits.
const SharedMemory& shared_memory() {
  static const SharedMemory* memory = new SharedMemory();
  return *memory;
}

}  // namespace

std::expected<std::shared_ptr<Store>, KvError> open_rocksdb_store(const std::string& path,
                                                                  std::shared_ptr<rocksdb::FileSystem> base) {
  auto health = std::make_shared<WalHealth>();
  auto fs = std::make_shared<CountingFileSystem>(base ? std::move(base) : rocksdb::FileSystem::Default(), health);
  std::unique_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(fs);
  rocksdb::Options options;
  options.create_if_missing = true;
  options.env = env.get();
  options.compression = rocksdb::kLZ4Compression;
  options.bottommost_compression = rocksdb::kZSTD;
  options.IncreaseParallelism(4);
  // The next group's log write and sync start while the previous group still fills the memtable:
  // fewer commits share each sync, but more syncs run per second (with the presized logs, about
  // a fifth more creates per second with 16 threads, alternating runs).
  options.enable_pipelined_write = true;
  // Committers waiting for their group's log sync yield the processor in a loop for up to half a
  // millisecond (a sync here takes 130 to 300 microseconds) instead of sleeping after 100: a
  // sleeping committer has to be woken, one system call each, and that hand-over, not the sync,
  // was most of a commit's wait with 16 writers. A yield slower than 20 microseconds means other
  // threads want the core, and the committer then sleeps as before. With 16 threads this took
  // creates from about 25,000 to 31,000 per second for about a tenth more processor time;
  // one writer never waits for a group and is unaffected.
  options.write_thread_max_yield_usec = 500;
  options.write_thread_slow_yield_usec = 20;
  // A bloom filter over the memtable's keys: most lookups of a write are of keys that do not
  // exist yet (the new record, its unique index entry, and every written key again when the
  // commit is validated), and the filter answers those without searching the memtable's skip
  // list (about a fifth less processor time per create with three indexes).
  options.memtable_prefix_bloom_size_ratio = 0.05;
  options.memtable_whole_key_filtering = true;
  options.listeners.push_back(std::make_shared<NoResumeAfterLogFailure>());
  // What the stores keep in memory is bounded whatever they hold: a node's store takes a few
  // records per request served (its logs, its executions), and with the defaults (64 MiB
  // memtables, two of them per store, every table file's index and filter blocks held beside
  // the table, a block cache per store) a serving node's memory grew by about 45 bytes a request
  // for the first million and then with the number of table files. Memtables of 4 MiB (arena
  // blocks of 512 KiB), at most 6 MiB of them over all the process's stores, and the index and
  // filter blocks in one block cache of 12 MiB for all the stores, which the memtables are
  // charged to, those of the newest files (level 0, read by every lookup) pinned there.
  options.write_buffer_size = kMemtableBytes;
  options.write_buffer_manager = shared_memory().memtables;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = shared_memory().cache;
  table.cache_index_and_filter_blocks = true;
  table.pin_l0_filter_and_index_blocks_in_cache = true;
  table.whole_key_filtering = true;
  // The same for the table files the memtable is flushed into: without a filter in each, a
  // lookup of a missing key reads a data block of every file whose key range holds it (and a
  // present key one of each file before its own). With three files, missing keys took 21 us a
  // lookup against 1.8 with the filter, present ones 23 against 12. Ten bits a key: 1% false
  // positives for 1.25 bytes a key, held in memory beside the table's index.
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  rocksdb::OptimisticTransactionDB* db = nullptr;
  auto s = rocksdb::OptimisticTransactionDB::Open(options, path, &db);
  if (!s.ok()) return std::unexpected(from_status(s));
  return std::make_shared<RocksStore>("rocksdb://" + path, std::move(env), db, std::move(health));
}

}  // namespace docdb::kv
