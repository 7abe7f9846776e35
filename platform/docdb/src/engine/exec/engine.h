// The engine behind a client: one per open store, holding the published catalogs.
#pragma once

#include <array>
#include <unordered_map>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "catalog/catalog.h"
#include "docdb/ast.h"
#include "docdb/client.h"
#include "docdb/error.h"
#include "docdb/kv.h"

namespace docdb::engine {

// What one client connection has selected. Shared by copies of a Client.
struct Session {
  Session() : version(next_version()) {}
  mutable std::mutex mutex;  // guards ns, db, signed_in
  std::string ns;
  std::string db;
  bool signed_in = false;
  // Changes with every change of ns, db or signed_in (with `mutex` held), to a number no session
  // of this process had before, so that requests may keep a copy of what they last read per
  // thread and skip the mutex that every request of a shared client would otherwise queue on.
  std::atomic<std::uint64_t> version;
  static std::uint64_t next_version() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
  }
  std::size_t capacity = 0;
  std::atomic<std::size_t> running{0};
  std::condition_variable slot_free;  // with `mutex`: a request finished (capacity bound)
};

// A parsed query text, kept with the text it came from (definitions keep slices of it).
struct ParsedText {
  std::string text;
  ast::Query query;
};

// Parsed texts by their text. The system sends the same few texts again and again with other
// parameters, so parsing each once saves most of a short request's work. Small texts only; a
// shard that fills up is emptied (the texts in use stay alive through their shared handles).
class ParseCache {
 public:
  std::expected<std::shared_ptr<const ParsedText>, LangError> get(std::string_view text);

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kMaxText = 4096;
  // 768 texts in all: the system sends a few hundred distinct texts; a parsed text takes about
  // ten times its length, so the cache stays within a few tens of megabytes at worst.
  static constexpr std::size_t kPerShard = 48;
  static constexpr std::size_t kPerThread = 32;  // texts each thread keeps in front of the shards
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<std::string_view, std::shared_ptr<const ParsedText>> texts;  // keys view the values' text
  };
  std::array<Shard, kShards> shards_;
};

class Engine {
 public:
  explicit Engine(std::shared_ptr<kv::Store> store) : store_(std::move(store)) {}
  // The engine of the store at `address` (one per open store).
  static std::expected<std::shared_ptr<Engine>, DbError> open(std::string_view address, const kv::StoreLogin* login = nullptr);

  kv::Store& store() { return *store_; }
  ParseCache& parse_cache() { return parse_cache_; }

  // The published catalog of database `db` (a db_prefix), loading it on first use.
  std::expected<std::shared_ptr<const Catalog>, DbError> catalog(const std::string& db);
  // Publishes a catalog after its transaction committed.
  void publish(const std::string& db, std::shared_ptr<const Catalog> catalog);
  // Drops the cached catalog (after a failed commit of DDL nothing changes, so rarely needed).
  void forget(const std::string& db);

  // On a store other processes write: whether the version key of `db` still holds what its cached
  // catalog was read with; when not (or unreadable), the cached catalog is dropped and true comes
  // back, so the next request reads the definitions again.
  bool drop_if_outdated(const std::string& db);

  bool has_credentials();
  void credentials_set() { credentials_.store(2); }

  // Definition changes and data writes: a write transaction remembers the generation it began
  // under and commits holding `ddl_mutex` shared; a transaction that changed definitions commits
  // holding it exclusively and bumps the generation. A write that began under an older
  // generation is refused as a conflict (retryable), so no write commits under stale definitions.
  std::shared_mutex ddl_mutex;
  std::atomic<std::uint64_t> generation{0};
  // Data writes committed; a definition change refuses to commit (retryable) when data was
  // committed since it began, since its snapshot (an index it built) would miss those writes.
  std::atomic<std::uint64_t> data_commits{0};

  // Counters for tests and diagnostics: full table scans started, index lookups and scans.
  std::atomic<std::uint64_t> table_scans{0};
  std::atomic<std::uint64_t> index_reads{0};

 private:
  std::expected<void, DbError> upgrade_indexes(kv::Transaction& read, const std::string& db, const Catalog& catalog);

  std::shared_ptr<kv::Store> store_;
  ParseCache parse_cache_;
  std::shared_mutex mutex_;  // guards catalogs_
  std::map<std::string, std::shared_ptr<const Catalog>> catalogs_;
  std::uint64_t catalog_loads_ = 0;           // loads begun, guarded by mutex_
  std::optional<DbError> last_load_failure_;  // of the last load, when it failed; guarded by mutex_
  // Changes with catalogs_ (under mutex_), to a number no engine of this process had before.
  static std::uint64_t next_catalogs_version();
  std::atomic<std::uint64_t> catalogs_version_{next_catalogs_version()};
  std::atomic<int> credentials_{0};  // 0 unknown, 1 none, 2 present
  // On a shared store, when the cached catalogs were last compared with their version keys
  // (steady clock, ns): read-only requests never conflict, so they would otherwise keep using
  // definitions another process has changed.
  std::atomic<std::int64_t> checked_at_{0};
  void check_catalogs();
};

// Loads the catalog of `db` through `tx`.
std::expected<std::shared_ptr<const Catalog>, DbError> load_catalog(kv::Transaction& tx, const std::string& db);

DbError storage_error(const kv::KvError& e);

}  // namespace docdb::engine
