// The storage seam under the database: an ordered key-value store with optimistic transactions.
//
// Everything the engine keeps goes through this interface, so it is deliberately narrow: point
// get, ordered range scan (either direction, with a limit), put, delete (either of them possibly
// without conflict tracking, see put_untracked) and commit. A shared or
// distributed back end only has to provide these. Three back ends exist:
//
//   "memory"            an ordered in-process map with multi-version values and optimistic
//                       validation at commit; it lives as long as some handle holds it.
//   "rocksdb://<path>"  a RocksDB OptimisticTransactionDB; every commit syncs the write-ahead log
//                       before it returns (concurrent commits share one sync through RocksDB's
//                       group commit).
//   "etcd://host:port[,host:port...][/root]" (or "etcds://…" over TLS)
//                       keys under <root> in an etcd v3 cluster, shared by every process that
//                       opens it; a commit is one etcd Txn acknowledged by a quorum, a commit whose
//                       answer was lost is resolved before commit() answers, and calls fail over
//                       between the listed members. A read at a revision etcd has compacted away
//                       is a Conflict too.
//
// Isolation: a transaction reads from the snapshot taken when it began, plus its own writes.
// At commit, every key it read with `get` or wrote is checked (keys written with the untracked
// forms may be skipped): if another transaction committed a change to that key after this one
// began, the commit fails with `KvErrorCode::Conflict`, which is retryable (run the whole
// transaction again). Range scans are read from the snapshot but their
// key ranges are not validated (no phantom protection); callers that need a key to stay absent
// read it with `get`.
//
// Thread safety: a `Store` is shared by any number of threads. A `Transaction` belongs to one
// thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/error.h"

namespace docdb::kv {

enum class KvErrorCode {
  Conflict,        // another transaction changed what this one read or wrote; retry
  Io,              // the back end failed to read or write
  InvalidAddress,  // the address names no known back end
  Busy,            // the store is locked by another process
  Finished,        // the transaction was already committed or rolled back
  ReadOnly,        // a write on a read-only transaction
  Auth,            // the back end refused the login
  Cancelled,       // the caller's stop was requested while the call waited (see CallLimits)
};
std::string_view debug_name(KvErrorCode code);
using KvError = support::Error<KvErrorCode>;

// Whether running the transaction again may succeed.
inline bool retryable(const KvError& e) { return e.code() == KvErrorCode::Conflict; }

// What the store calls a thread makes may wait for, while a `ScopedCallLimits` of that thread
// lives: a back end that waits on other machines (etcd) ends a call at `deadline` at the latest,
// and as soon as `stop` is requested it abandons the call at its current wait with Cancelled (a
// commit whose request was sent may then have been applied or not; its error says so). Long-lived
// loops put their shutdown's stop here, so that a pass under way never holds up the process's
// end whatever the store does. Back ends that answer from this machine ignore both.
struct CallLimits {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The limits of the calling thread (none: the defaults above).
const CallLimits& current_call_limits();

// From now on every store call of the process, on any thread, ends by `deadline` at the latest
// (an earlier one set before stays): a process that is stopping bounds what is left of its
// writes however the store fares. Calls to back ends on this machine are not affected.
void end_all_calls_by(std::chrono::steady_clock::time_point deadline);
// The deadline of a call the calling thread makes now: its CallLimits' or the process's, the
// earlier.
std::chrono::steady_clock::time_point call_deadline();

// Sets the calling thread's limits until destroyed. Scopes nest: an inner scope's deadline is
// never later than the outer one's, and without a stop of its own it keeps the outer stop.
class ScopedCallLimits {
 public:
  explicit ScopedCallLimits(std::stop_token stop,
                            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  ~ScopedCallLimits();
  ScopedCallLimits(const ScopedCallLimits&) = delete;
  ScopedCallLimits& operator=(const ScopedCallLimits&) = delete;

 private:
  CallLimits limits_;
  const CallLimits* previous_;
};

// A non-owning reference to a callable, cheap to pass by value (no allocation per scan).
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Visitor of a scan: return false to stop early.
using ScanVisitor = FunctionRef<bool(std::string_view key, std::string_view value)>;

struct ScanOptions {
  bool reverse = false;    // from the end of the range backwards
  std::size_t limit = 0;   // 0: no limit
};

class Transaction {
 public:
  virtual ~Transaction() = default;

  // Reads `key`; false when absent. The value is written into `*value` (reusing its buffer).
  virtual std::expected<bool, KvError> get(std::string_view key, std::string* value) = 0;
  // Visits the keys in [begin, end) in order (or reverse order). An empty `end` means "to the end
  // of the key space".
  virtual std::expected<void, KvError> scan(std::string_view begin, std::string_view end,
                                            ScanOptions options, ScanVisitor visit) = 0;
  virtual std::expected<void, KvError> put(std::string_view key, std::string_view value) = 0;
  virtual std::expected<void, KvError> del(std::string_view key) = 0;
  // put/del of a key whose conflicts a key this transaction writes with put/del already catches
  // (an index entry or an edge entry that holds its record's key: whoever else writes it writes
  // that record too). The back end may leave such a key out of the validation at commit; the
  // write itself is the same. By default, a tracked put/del.
  virtual std::expected<void, KvError> put_untracked(std::string_view key, std::string_view value) {
    return put(key, value);
  }
  virtual std::expected<void, KvError> del_untracked(std::string_view key) { return del(key); }
  // For stores that several processes open at once (Store::shared()), where what one process
  // keeps in memory (the engine's parsed definitions) can be outdated by another's commit:
  // `require` makes the commit fail with Conflict unless `key` then holds `value` (absent when
  // none), without reading it now (the caller knows what it expects, a cached catalog's version);
  // `require_unchanged` makes it fail when a key in [begin, end) (empty end: to the end) was
  // written after this transaction's snapshot, the phantom check an index built from a scan
  // needs (keys deleted meanwhile are not seen). A store only one process opens orders these
  // in-process (the engine does) and does nothing here.
  virtual std::expected<void, KvError> require(std::string_view key, const std::optional<std::string>& value) {
    (void)key;
    (void)value;
    return {};
  }
  virtual std::expected<void, KvError> require_unchanged(std::string_view begin, std::string_view end) {
    (void)begin;
    (void)end;
    return {};
  }
  // `get` for a caller that fails unless `key` is absent (a create's record, a unique index
  // entry). A back end whose every read is a round trip to other machines may answer "absent"
  // without reading, and then makes the commit fail with Conflict unless the key is still absent
  // at commit: a caller that had such an answer and whose commit was refused runs again with
  // `get`, to learn whether the key is really there. By default, `get`.
  virtual std::expected<bool, KvError> get_expecting_absent(std::string_view key, std::string* value) {
    return get(key, value);
  }
  // Says that the caller is about to scan each of `ranges` ([begin, end), forwards) with `scan`:
  // a back end whose every read is a round trip may fetch their first keys together in one. By
  // default, nothing.
  virtual std::expected<void, KvError> prefetch_scans(std::span<const std::pair<std::string, std::string>> ranges) {
    (void)ranges;
    return {};
  }
  // Says that the caller is about to `get` each of `keys`: a back end whose every read is a round
  // trip may fetch them together (a few requests for any number) and answer those gets from what
  // it fetched, exactly as the gets themselves would. By default, nothing.
  virtual std::expected<void, KvError> prefetch_gets(std::span<const std::string> keys) {
    (void)keys;
    return {};
  }
  // Makes the writes durable and visible, or fails with Conflict and keeps nothing.
  virtual std::expected<void, KvError> commit() = 0;
  // Drops the writes. Also what the destructor does with an unfinished transaction.
  virtual void rollback() = 0;
  // Whether put/del were called.
  virtual bool has_writes() const = 0;
  // Whether a read of this transaction could not reach the store (a deadline, no quorum): what
  // failed then failed for the store, not for the data. Stores that cannot fail so say false.
  virtual bool unreachable() const { return false; }
};

struct StoreStats {
  std::uint64_t commits = 0;    // committed transactions that wrote something
  std::uint64_t conflicts = 0;  // commits refused with Conflict
  std::uint64_t wal_syncs = 0;  // write-ahead-log syncs issued to the file system
  // Memory kept for what the store holds (RocksDB: the block cache, where the tables' index and
  // filter blocks live and the memtables are charged, shared by the process's stores); 0 where
  // nothing is kept beside the data itself.
  std::uint64_t held_bytes = 0;
  std::uint64_t reads = 0;      // read requests sent to other machines (etcd), 0 for local stores
};

// What a set of key ranges held when it was read, summed up so that two reads tell whether
// anything in them was written in between (see Store::mark). Only equality means something.
struct RangesMark {
  std::uint64_t newest = 0;  // the newest write the back end has counted in the ranges
  std::uint64_t count = 0;   // the keys the ranges hold, where the back end counts them (else 0)
  bool operator==(const RangesMark&) const = default;
};

// [begin, end) of keys; an empty end means "to the end of the key space".
using KeyRange = std::pair<std::string, std::string>;

class Store {
 public:
  virtual ~Store() = default;
  // Starts a transaction. A read-only one refuses writes and never conflicts.
  virtual std::unique_ptr<Transaction> begin(bool read_only) = 0;
  virtual StoreStats stats() const = 0;
  // The address the store was opened with ("memory", "rocksdb:///abs/path").
  virtual const std::string& address() const = 0;
  // Whether other processes may write the store meanwhile (etcd): see Transaction::require.
  virtual bool shared() const { return false; }
  // Whether the store signed in to its back end with the login it was opened with.
  virtual bool signed_in() const { return false; }
  // A mark of what `ranges` hold, read from the back end now: when two marks of the same ranges
  // are equal, no key in them was put or deleted between the two reads, in this process or in
  // another one. A poller that reads the mark before its query and finds it as it was at its
  // last whole pass knows its query would find what that pass found, whatever is written
  // elsewhere in the store. Different marks usually mean a write in the ranges (a local back end
  // counts a write even when it left a value as it was). None when the back end cannot tell:
  // the caller then reads as if something changed.
  virtual std::expected<std::optional<RangesMark>, KvError> mark(std::span<const KeyRange> ranges) {
    (void)ranges;
    return std::optional<RangesMark>{};
  }
};

// A user and password for a back end that authenticates its clients itself (etcd with
// authentication enabled). Never logged or shown.
struct StoreLogin {
  std::string user;
  std::string password;
};

// Opens the store at `address`. A "rocksdb://" store is opened once per path in a process (an
// "etcd://" one once per address and user): a second open while the first handle lives returns
// the same store. Each open of "memory" is a new, empty store. `login`, when given, is how an
// etcd store signs in to the cluster; the other back ends have no sign-in of their own (the
// database's root credentials are the engine's, see Client::signin_root) and ignore it.
std::expected<std::shared_ptr<Store>, KvError> open_store(std::string_view address, const StoreLogin* login = nullptr);

}  // namespace docdb::kv
