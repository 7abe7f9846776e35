// Statement framing, transactions and the evaluation context.
#include "exec/run.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "docdb/parser.h"
#include "encoding/keys.h"
#include "encoding/value_codec.h"
#include "exec/index.h"
#include "telemetry/log.h"

namespace docdb::engine {

LangError fail(std::string text) { return LangError(LangErrorCode::Engine, std::move(text)); }

namespace {

// The key every definition change writes a new value to (the catalog version).
std::string catalog_version_key(std::string_view db) { return enc::def_key(db, 'v', "", ""); }

// A catalog version that fences the database's writes (see Run::fence_): "fence <deadline in ms
// of the system clock> <random>". Nodes' clocks differ by little against the deadline's span.
constexpr std::string_view kFencePrefix = "fence ";
constexpr std::int64_t kFenceMs = 30'000;
std::int64_t system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
bool fence_standing(const std::optional<std::string>& version) {
  if (!version || !version->starts_with(kFencePrefix)) return false;
  std::string_view rest = std::string_view(*version).substr(kFencePrefix.size());
  std::int64_t deadline = 0;
  for (char c : rest.substr(0, rest.find(' '))) {
    if (c < '0' || c > '9') return false;
    deadline = deadline * 10 + (c - '0');
  }
  return system_ms() < deadline;
}

// How stale the catalogs a read-only request uses may get on a store other processes write.
constexpr std::int64_t kCatalogCheckNs = 1'000'000'000;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Datetime wall_clock() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return Datetime{std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()};
}


}  // namespace

DbError storage_error(const kv::KvError& e) {
  if (e.code() == kv::KvErrorCode::Conflict) return DbError(DbErrorCode::Conflict, std::string(kConflict));
  return DbError(DbErrorCode::Storage, e.display());
}

// ---- ParseCache ----------------------------------------------------------------------------

std::expected<std::shared_ptr<const ParsedText>, LangError> ParseCache::get(std::string_view text) {
  auto parse_one = [&]() -> std::expected<std::shared_ptr<ParsedText>, LangError> {
    auto parsed = std::make_shared<ParsedText>();
    parsed->text = std::string(text);
    auto q = parse(parsed->text);
    if (!q) return std::unexpected(q.error());
    parsed->query = std::move(*q);
    return parsed;
  };
  if (text.size() > kMaxText) return parse_one();
  // In front of the shards, each thread keeps the texts it ran last: requests of many threads
  // running one text would otherwise all queue on that text's shard, and all count references
  // on one shared handle. A thread's handles share a counter of their own (the aliasing
  // constructor below), which only that thread touches while its requests run. A parsed text
  // depends on nothing but its text, so these serve every engine alike.
  using Local = std::unordered_map<std::string_view, std::shared_ptr<const ParsedText>>;
  thread_local Local local;
  if (auto it = local.find(text); it != local.end()) return it->second;
  auto& shard = shards_[std::hash<std::string_view>{}(text) % kShards];
  std::shared_ptr<const ParsedText> shared;
  {
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.texts.find(text); it != shard.texts.end()) shared = it->second;
  }
  if (!shared) {
    auto parsed = parse_one();
    if (!parsed) return std::unexpected(parsed.error());
    shared = std::move(*parsed);
    std::lock_guard lock(shard.mutex);
    if (shard.texts.size() >= kPerShard) shard.texts.clear();
    shard.texts.emplace(std::string_view(shared->text), shared);
  }
  if (local.size() >= kPerThread) local.clear();
  auto holder = std::make_shared<std::shared_ptr<const ParsedText>>(shared);
  std::shared_ptr<const ParsedText> mine(holder, holder->get());
  local.emplace(std::string_view(mine->text), mine);
  return mine;
}

// ---- Engine --------------------------------------------------------------------------------

std::expected<std::shared_ptr<Engine>, DbError> Engine::open(std::string_view address, const kv::StoreLogin* login) {
  auto store = kv::open_store(address, login);
  if (!store) {
    const auto code = store.error().code() == kv::KvErrorCode::Auth ? DbErrorCode::Auth : DbErrorCode::Connect;
    return std::unexpected(DbError(code, store.error().display()));
  }
  static std::mutex mutex;
  static std::map<const kv::Store*, std::weak_ptr<Engine>> engines;
  std::lock_guard lock(mutex);
  for (auto it = engines.begin(); it != engines.end();) {
    if (it->second.expired()) {
      it = engines.erase(it);
    } else {
      ++it;
    }
  }
  if (auto it = engines.find(store->get()); it != engines.end()) {
    if (auto e = it->second.lock()) return e;
  }
  auto engine = std::make_shared<Engine>(*store);
  engines[store->get()] = engine;
  return engine;
}

std::uint64_t Engine::next_catalogs_version() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::expected<std::shared_ptr<const Catalog>, DbError> Engine::catalog(const std::string& db) {
  if (store_->shared()) {
    const std::int64_t now = steady_ns();
    std::int64_t last = checked_at_.load(std::memory_order_relaxed);
    if (now - last > kCatalogCheckNs && checked_at_.compare_exchange_strong(last, now)) {
      check_catalogs();
    }
  }
  // Every request reads the catalog once or twice; from many threads, the shared lock's counter
  // and the catalog's reference count are contended cache lines. So each thread keeps the last
  // catalog it read, valid while the engine's catalogs stay as they were (`catalogs_version_`
  // changes with every change, to a number no engine had before), in a handle whose reference
  // count only this thread touches.
  struct Seen {
    std::uint64_t version = 0;
    std::string db;
    std::shared_ptr<const Catalog> catalog;
  };
  thread_local Seen seen;
  if (seen.version != 0 && seen.version == catalogs_version_.load(std::memory_order_acquire) && seen.db == db) {
    return seen.catalog;
  }
  auto remember = [&](std::uint64_t version, const std::shared_ptr<const Catalog>& c) {
    auto holder = std::make_shared<std::shared_ptr<const Catalog>>(c);
    seen = Seen{version, db, std::shared_ptr<const Catalog>(holder, holder->get())};
    return seen.catalog;
  };
  std::uint64_t loads_seen = 0;
  {
    std::shared_lock lock(mutex_);
    if (auto it = catalogs_.find(db); it != catalogs_.end()) {
      return remember(catalogs_version_.load(std::memory_order_relaxed), it->second);
    }
    loads_seen = catalog_loads_;
  }
  std::unique_lock lock(mutex_);
  if (auto it = catalogs_.find(db); it != catalogs_.end()) return it->second;
  // A load that failed while this thread waited for the lock (a store that does not answer) is
  // this thread's answer too: otherwise every waiting request would wait out its own load in
  // turn, one store deadline after another.
  if (catalog_loads_ != loads_seen && last_load_failure_) return std::unexpected(*last_load_failure_);
  ++catalog_loads_;
  auto tx = store_->begin(true);
  auto loaded = load_catalog(*tx, db);
  if (!loaded) {
    last_load_failure_ = loaded.error();
    return loaded;
  }
  if (auto r = upgrade_indexes(*tx, db, **loaded); !r) {
    last_load_failure_ = r.error();
    return std::unexpected(r.error());
  }
  last_load_failure_.reset();
  catalogs_[db] = *loaded;
  catalogs_version_.store(next_catalogs_version(), std::memory_order_release);
  return loaded;
}

// A database whose indexes were written in an older entry format gets them rebuilt before anything
// uses its catalog. Runs under `mutex_` with the catalog not yet published, so no request of this
// database runs meanwhile.
std::expected<void, DbError> Engine::upgrade_indexes(kv::Transaction& read, const std::string& db, const Catalog& catalog) {
  bool indexed = std::any_of(catalog.tables.begin(), catalog.tables.end(),
                             [](const auto& t) { return !t.second->indexes.empty(); });
  if (!indexed) return {};
  std::string format;
  auto current = read.get(index_format_key(db), &format);
  if (!current) return std::unexpected(storage_error(current.error()));
  if (*current && format == kIndexFormat) return {};
  for (int attempt = 0;; ++attempt) {
    auto tx = store_->begin(false);
    std::string format;
    auto g = tx->get(index_format_key(db), &format);
    if (!g) return std::unexpected(storage_error(g.error()));
    if (*g && format == kIndexFormat) return {};
    auto r = rebuild_indexes(*tx, db, catalog);
    if (!r) return std::unexpected(r.error());
    auto c = tx->commit();
    if (c) {
      data_commits.fetch_add(1, std::memory_order_acq_rel);
      telemetry::info("docdb", "indexes rebuilt in the current entry format", {{"shared_unique_entries", *r}});
      return {};
    }
    if (c.error().code() != kv::KvErrorCode::Conflict || attempt >= 3) return std::unexpected(storage_error(c.error()));
  }
}

void Engine::publish(const std::string& db, std::shared_ptr<const Catalog> catalog) {
  std::unique_lock lock(mutex_);
  catalogs_[db] = std::move(catalog);
  catalogs_version_.store(next_catalogs_version(), std::memory_order_release);
}

bool Engine::drop_if_outdated(const std::string& db) {
  std::optional<std::string> cached;
  {
    std::shared_lock lock(mutex_);
    auto it = catalogs_.find(db);
    if (it == catalogs_.end()) return true;  // the next request reads them anyway
    cached = it->second->version;
  }
  auto tx = store_->begin(true);
  std::string value;
  auto r = tx->get(catalog_version_key(db), &value);
  // Unreadable, the version says nothing: the cached definitions stay (a write still commits
  // only under the stored version), so requests do not all queue to load them again from a
  // store that does not answer.
  if (!r || (*r ? std::optional<std::string>(value) : std::nullopt) == cached) return false;
  std::unique_lock lock(mutex_);
  if (auto it = catalogs_.find(db); it != catalogs_.end() && it->second->version == cached) {
    catalogs_.erase(it);
    catalogs_version_.store(next_catalogs_version(), std::memory_order_release);
  }
  return true;
}

void Engine::check_catalogs() {
  std::vector<std::string> dbs;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [db, c] : catalogs_) dbs.push_back(db);
  }
  for (const auto& db : dbs) (void)drop_if_outdated(db);
}

void Engine::forget(const std::string& db) {
  std::unique_lock lock(mutex_);
  catalogs_.erase(db);
  catalogs_version_.store(next_catalogs_version(), std::memory_order_release);
}

bool Engine::has_credentials() {
  int state = credentials_.load(std::memory_order_acquire);
  if (state != 0) return state == 2;
  auto tx = store_->begin(true);
  std::string v;
  auto r = tx->get(enc::kRootKey, &v);
  bool present = r && *r;
  // Only a sign-in writes the credentials, and it tells the engine; so the answer can be kept.
  if (r) credentials_.store(present ? 2 : 1, std::memory_order_release);
  return present;
}

std::expected<std::shared_ptr<const Catalog>, DbError> load_catalog(kv::Transaction& tx, const std::string& db) {
  auto catalog = std::make_shared<Catalog>();
  std::string prefix = enc::def_prefix(db);
  std::optional<DbError> error;
  std::map<std::string, std::shared_ptr<TableInfo>> tables;
  auto table_of = [&](const std::string& name) -> TableInfo& {
    auto& t = tables[name];
    if (!t) {
      t = std::make_shared<TableInfo>();
      t->name = name;
    }
    return *t;
  };
  auto r = tx.scan(prefix, enc::prefix_end(prefix), {}, [&](std::string_view key, std::string_view value) {
    std::string_view rest = key.substr(prefix.size());
    if (rest.empty()) return true;
    char kind = rest[0];
    rest.remove_prefix(1);
    auto table = enc::read_string(rest);
    auto name = enc::read_string(rest);
    if (!table || !name) return true;
    if (kind == 'v') {
      if (table->empty() && name->empty()) catalog->version = std::string(value);
      return true;
    }
    auto def = make_definition(std::string(value));
    if (!def) {
      error = DbError(DbErrorCode::Storage, "a stored definition no longer parses: " + std::string(value));
      return false;
    }
    switch (kind) {
      case 't': table_of(*name).table = def; break;
      case 'f': table_of(*table).fields[*name] = def; break;
      case 'i': table_of(*table).indexes[*name] = def; break;
      case 'e': table_of(*table).events[*name] = def; break;
      case 'n': catalog->functions[*name] = def; break;
      case 'p': catalog->params[*name] = def; break;
      default: break;
    }
    return true;
  });
  if (!r) return std::unexpected(storage_error(r.error()));
  if (error) return std::unexpected(*error);
  for (auto& [n, t] : tables) catalog->tables[n] = t;
  return std::shared_ptr<const Catalog>(catalog);
}

// ---- Run -----------------------------------------------------------------------------------

Run::Run(Engine& engine, std::string ns, std::string db)
    : engine_(engine), ns_(std::move(ns)), db_(enc::db_prefix(ns_, db)) {
  auto c = engine_.catalog(db_);
  catalog_ = c ? *c : std::make_shared<const Catalog>();
}

Run::~Run() { rollback(); }

void Run::set_catalog(std::shared_ptr<const Catalog> c) {
  if (catalog_ && catalog_ != c) retired_.push_back(std::move(catalog_));
  catalog_ = std::move(c);
}

Catalog& Run::mutable_catalog() {
  if (!own_catalog_) {
    base_version_ = catalog_->version;
    own_catalog_ = std::make_shared<Catalog>(*catalog_);
    set_catalog(own_catalog_);
  }
  return *own_catalog_;
}

std::expected<kv::Transaction*, LangError> Run::tx(bool write) {
  if (tx_ && (!write || tx_->has_writes() || !tx_read_only_)) return tx_.get();
  if (tx_ && tx_read_only_ && write) {
    // A statement that began reading and now writes: continue in a write transaction.
    tx_.reset();
  }
  bool read_only = !write && !explicit_tx_;
  if (!read_only && !own_catalog_ && engine_.store().shared()) wait_out_fence();
  tx_data_commits_ = engine_.data_commits.load(std::memory_order_acquire);
  tx_ = engine_.store().begin(read_only);
  tx_read_only_ = read_only;
  tx_generation_ = engine_.generation.load(std::memory_order_acquire);
  if (!own_catalog_) {
    // Definitions as of this transaction's start (read after the generation, so a change in
    // between makes the commit retry rather than go unseen). Without them nothing may run: a
    // write would skip the schema and the indexes.
    auto c = engine_.catalog(db_);
    if (!c) {
      tx_.reset();
      return std::unexpected(fail("the definitions of the database cannot be read: " + c.error().display()));
    }
    set_catalog(*c);
    base_version_ = catalog_->version;
  }
  return tx_.get();
}

void Run::wait_out_fence() {
  // Bounded by this node's own clock too, whatever the fence's deadline says.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFenceMs);
  while (std::chrono::steady_clock::now() < until) {
    auto c = engine_.catalog(db_);
    if (!c || !fence_standing((*c)->version) || (*c)->version == fence_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)engine_.drop_if_outdated(db_);
  }
}

std::expected<void, LangError> Run::raise_fence() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Another node's fence is waited out (one index build at a time), for as long as this node's
  // own clock gives it: a deadline far ahead on a node whose clock runs ahead is not honoured.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFenceMs);
  for (int attempt = 0;; ++attempt) {
    wait_out_fence();
    auto tx = engine_.store().begin(false);
    std::string value;
    auto g = tx->get(catalog_version_key(db_), &value);
    if (!g) return std::unexpected(fail(g.error().display()));
    std::string fence = fmt::format("{}{} {:016x}", kFencePrefix, system_ms() + kFenceMs, random());
    if (fence_standing(*g ? std::optional<std::string>(value) : std::nullopt) &&
        std::chrono::steady_clock::now() < until) {
      (void)engine_.drop_if_outdated(db_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (auto p = tx->put(catalog_version_key(db_), fence); !p) return std::unexpected(fail(p.error().display()));
    auto c = tx->commit();
    if (c) {
      fence_ = std::move(fence);
      (void)engine_.drop_if_outdated(db_);
      return {};
    }
    if (c.error().code() != kv::KvErrorCode::Conflict || attempt >= 20) {
      return std::unexpected(fail(storage_error(c.error()).display()));
    }
  }
}

void Run::lower_fence() {
  if (fence_.empty()) return;
  // A fence the index build did not replace (it failed) gives way to a new version at once
  // rather than at its deadline. Lost to another change: that one replaced it already.
  auto tx = engine_.store().begin(false);
  if (tx->require(catalog_version_key(db_), fence_)) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    (void)tx->put(catalog_version_key(db_), fmt::format("{:016x}{:016x}", random(), random()));
    (void)tx->commit();
  }
  fence_.clear();
  (void)engine_.drop_if_outdated(db_);
}

std::expected<void, LangError> Run::bump_catalog_version(kv::Transaction& tx) {
  // Unique across processes and time: every process that caches this catalog compares it.
  thread_local std::mt19937_64 random{std::random_device{}()};
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  if (auto r = tx.put(catalog_version_key(db_), text); !r) return std::unexpected(fail(r.error().display()));
  mutable_catalog().version = std::string(text);
  return {};
}

std::expected<void, LangError> Run::commit() {
  if (!tx_) return {};
  std::expected<void, kv::KvError> r;
  // Other processes may have changed the definitions since this transaction read them: it
  // commits only while the version it worked with is still the stored one.
  const bool shared = engine_.store().shared() && tx_->has_writes();
  if (shared) r = tx_->require(catalog_version_key(db_), base_version_);
  if (!r) {
    // (the transaction could not take the requirement: it fails as it is)
  } else if (own_catalog_) {
    std::unique_lock lock(engine_.ddl_mutex);
    bool data_changed = built_index_ && engine_.data_commits.load() != tx_data_commits_;
    if (engine_.generation.load() != tx_generation_ || data_changed) {
      r = std::unexpected(kv::KvError(kv::KvErrorCode::Conflict, "definitions changed concurrently"));
    } else {
      r = tx_->commit();
      if (r) {
        engine_.publish(db_, own_catalog_);
        engine_.generation.fetch_add(1);
      }
    }
  } else if (tx_->has_writes()) {
    std::shared_lock lock(engine_.ddl_mutex);
    if (engine_.generation.load() != tx_generation_) {
      r = std::unexpected(kv::KvError(kv::KvErrorCode::Conflict, "definitions changed concurrently"));
    } else {
      r = tx_->commit();
      if (r) engine_.data_commits.fetch_add(1, std::memory_order_acq_rel);
    }
  } else {
    r = tx_->commit();
  }
  tx_.reset();
  built_index_ = false;
  if (!r) {
    own_catalog_.reset();
    auto c = engine_.catalog(db_);
    set_catalog(c ? *c : std::make_shared<const Catalog>());
    if (r.error().code() == kv::KvErrorCode::Conflict) {
      conflict_ = true;
      // When it was the definitions that changed, the cached ones are dropped, so that running
      // the statement again works with the new ones.
      if (shared && engine_.drop_if_outdated(db_)) stale_catalog_ = true;
    }
    return std::unexpected(fail(storage_error(r.error()).display()));
  }
  own_catalog_.reset();
  return {};
}

bool Run::refused_under_outdated_definitions() {
  // A statement whose reads did not reach the store failed for the store: it keeps that error
  // rather than waiting for the store once more.
  if (conflict_ || !tx_ || !engine_.store().shared() || tx_->unreachable()) return false;
  // Read apart from this transaction: its own definition changes are in its writes, and the
  // question is whether its commit, which requires base_version_, could still go through.
  auto check = engine_.store().begin(true);
  std::string value;
  auto g = check->get(catalog_version_key(db_), &value);
  if (!g || (*g ? std::optional<std::string>(value) : std::nullopt) == base_version_) return false;
  conflict_ = true;
  stale_catalog_ = true;
  (void)engine_.drop_if_outdated(db_);
  return true;
}

void Run::rollback() {
  if (tx_) tx_->rollback();
  tx_.reset();
  built_index_ = false;
  if (own_catalog_) {
    own_catalog_.reset();
    auto c = engine_.catalog(db_);
    set_catalog(c ? *c : std::make_shared<const Catalog>());
  }
}

std::vector<std::expected<Value, DbError>> Run::execute(const ast::Query& query) {
  std::vector<std::expected<Value, DbError>> results;
  std::size_t tx_start = 0;
  bool tx_failed = false;
  auto to_db_error = [&](const LangError& e) {
    if (conflict_) {
      conflict_ = false;
      return DbError(DbErrorCode::Conflict, std::string(kConflict));
    }
    return DbError(DbErrorCode::Statement, e.display());
  };
  auto mark_all = [&](DbErrorCode code, std::string_view text) {
    for (std::size_t i = tx_start; i < results.size(); ++i) {
      if (code == DbErrorCode::FailedTransaction && !results[i].has_value() &&
          results[i].error().code() != DbErrorCode::FailedTransaction) {
        continue;  // the failing statement keeps its own error
      }
      results[i] = std::unexpected(DbError(code, std::string(text)));
    }
  };
  // Whether the transaction that `BEGIN` at `at` opens defines an index (up to its COMMIT or
  // CANCEL, or the end of the text).
  auto defines_index = [&](std::size_t at) {
    for (std::size_t i = at + 1; i < query.statements.size(); ++i) {
      const auto& n = query.statements[i]->node;
      if (std::holds_alternative<ast::CommitStmt>(n) || std::holds_alternative<ast::CancelStmt>(n)) return false;
      if (std::holds_alternative<ast::DefineIndexStmt>(n)) return true;
    }
    return false;
  };
  for (std::size_t at = 0; at < query.statements.size(); ++at) {
    const auto& stmt = query.statements[at];
    const auto& node = stmt->node;
    if (std::holds_alternative<ast::BeginStmt>(node)) {
      if (!explicit_tx_) {
        explicit_tx_ = true;
        tx_failed = false;
        tx_start = results.size();
        // As for a DEFINE INDEX of its own (below), before the transaction's snapshot is taken.
        // Without the fence (it could not be set) the transaction runs as it would have anyway.
        if (engine_.store().shared() && defines_index(at)) (void)raise_fence();
      }
      continue;
    }
    if (std::holds_alternative<ast::CommitStmt>(node)) {
      if (!explicit_tx_) continue;
      explicit_tx_ = false;
      if (tx_failed) {
        rollback();
        lower_fence();
        mark_all(DbErrorCode::FailedTransaction, kFailedTransaction);
        continue;
      }
      auto r = commit();
      lower_fence();
      if (!r) {
        bool conflict = conflict_;
        conflict_ = false;
        mark_all(conflict ? DbErrorCode::Conflict : DbErrorCode::Storage, r.error().display());
      }
      continue;
    }
    if (std::holds_alternative<ast::CancelStmt>(node)) {
      if (!explicit_tx_) continue;
      explicit_tx_ = false;
      rollback();
      lower_fence();
      mark_all(DbErrorCode::FailedTransaction, kCancelledTransaction);
      continue;
    }
    if (const auto* opt = std::get_if<ast::OptionStmt>(&node)) {
      if (opt->name == "IMPORT") import_ = opt->value;
      continue;
    }
    if (explicit_tx_ && tx_failed) {
      results.emplace_back(std::unexpected(DbError(DbErrorCode::FailedTransaction, std::string(kFailedTransaction))));
      continue;
    }
    // A statement that may write reads in its write transaction from the start, so what it read
    // before writing (an IF's condition, a FOR's list) is validated at commit too.
    bool reads_only = std::holds_alternative<ast::SelectStmt>(node) || std::holds_alternative<ast::InfoStmt>(node) ||
                      std::holds_alternative<ast::UseStmt>(node);
    Result r;
    bool started = true;
    assume_absent_ = !explicit_tx_ && engine_.store().shared();
    if (assume_absent_ && std::holds_alternative<ast::DefineIndexStmt>(node)) {
      if (auto f = raise_fence(); !f) {
        results.emplace_back(std::unexpected(DbError(DbErrorCode::Storage, f.error().display())));
        continue;
      }
    }
    // A statement of its own transaction that lost only because another process changed the
    // definitions runs again with the new ones (nothing of it was kept or answered yet), and one
    // whose commit was refused after it took keys as absent runs again reading them.
    for (int attempt = 0;; ++attempt) {
      retired_.clear();
      stale_catalog_ = false;
      assumed_ = false;
      now_ = wall_clock();
      Env env{*this, root_, nullptr, nullptr, 0, 256};
      if (!reads_only && !explicit_tx_) {
        if (auto t = tx(true); !t) {
          results.emplace_back(std::unexpected(DbError(DbErrorCode::Storage, t.error().display())));
          started = false;
          break;
        }
      }
      r = run_statement(*stmt, env);
      if (!r) (void)refused_under_outdated_definitions();
      if (!explicit_tx_) {
        if (r) {
          auto c = commit();
          if (!c) r = std::unexpected(c.error());
        } else {
          rollback();
        }
      }
      const bool assumption_refused = !r && conflict_ && assumed_;
      if (r || explicit_tx_ || !(stale_catalog_ || assumption_refused) || attempt >= 3) break;
      if (assumption_refused) assume_absent_ = false;
      conflict_ = false;
    }
    assume_absent_ = false;
    if (!explicit_tx_) lower_fence();
    if (!started) continue;
    if (!r) {
      if (explicit_tx_) {
        tx_failed = true;
        rollback();
      }
      results.emplace_back(std::unexpected(to_db_error(r.error())));
    } else {
      results.emplace_back(std::move(*r));
    }
  }
  if (explicit_tx_) {
    // A transaction the text never closed keeps nothing.
    explicit_tx_ = false;
    rollback();
    lower_fence();
    mark_all(DbErrorCode::FailedTransaction, tx_failed ? kFailedTransaction : kCancelledTransaction);
  }
  return results;
}

std::expected<Value, DbError> Run::single(const std::function<Result(Env&)>& body) {
  Result r;
  for (int attempt = 0;; ++attempt) {  // again after another process changed the definitions, as in execute()
    retired_.clear();
    stale_catalog_ = false;
    now_ = wall_clock();
    Env env{*this, root_, nullptr, nullptr, 0, 256};
    r = body(env);
    if (!r) (void)refused_under_outdated_definitions();
    if (r) {
      auto c = commit();
      if (!c) r = std::unexpected(c.error());
    } else {
      rollback();
    }
    if (r || !stale_catalog_ || attempt >= 3) break;
    conflict_ = false;
  }
  if (r) return std::move(*r);
  if (conflict_) {
    conflict_ = false;
    return std::unexpected(DbError(DbErrorCode::Conflict, std::string(kConflict)));
  }
  return std::unexpected(DbError(DbErrorCode::Statement, r.error().display()));
}

std::expected<Value, LangError> Run::run_statement(const ast::Statement& stmt, Env& env) {
  if (env.depth > env.max_depth) return std::unexpected(LangError(LangErrorCode::TooDeep, "query nesting too deep"));
  return std::visit(
      [&](const auto& s) -> std::expected<Value, LangError> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ast::SelectStmt>) {
          return select(s, env);
        } else if constexpr (std::is_same_v<T, ast::CreateStmt>) {
          return create(s, env);
        } else if constexpr (std::is_same_v<T, ast::UpdateStmt>) {
          return update(s, env);
        } else if constexpr (std::is_same_v<T, ast::DeleteStmt>) {
          return remove_records(s, env);
        } else if constexpr (std::is_same_v<T, ast::InsertStmt>) {
          return insert(s, env);
        } else if constexpr (std::is_same_v<T, ast::RelateStmt>) {
          return relate(s, env);
        } else if constexpr (std::is_same_v<T, ast::DefineTableStmt> || std::is_same_v<T, ast::DefineFieldStmt> ||
                             std::is_same_v<T, ast::DefineIndexStmt> || std::is_same_v<T, ast::DefineEventStmt> ||
                             std::is_same_v<T, ast::DefineFunctionStmt>) {
          return define(stmt, env);
        } else if constexpr (std::is_same_v<T, ast::RemoveStmt>) {
          return remove_def(s, env);
        } else if constexpr (std::is_same_v<T, ast::InfoStmt>) {
          return info(s, env);
        } else if constexpr (std::is_same_v<T, ast::UseStmt>) {
          if (s.ns) ns_ = *s.ns;
          if (s.db) {
            rollback();
            db_ = enc::db_prefix(ns_, *s.db);
            auto c = engine_.catalog(db_);
            set_catalog(c ? *c : std::make_shared<const Catalog>());
          }
          return Value();
        } else if constexpr (std::is_same_v<T, ast::BeginStmt> || std::is_same_v<T, ast::CommitStmt> ||
                             std::is_same_v<T, ast::CancelStmt> || std::is_same_v<T, ast::OptionStmt>) {
          return Value();
        } else {
          auto flow = docdb::execute(stmt, env);
          if (!flow) return std::unexpected(flow.error());
          if (flow->kind == Flow::Kind::Break || flow->kind == Flow::Kind::Continue) return Value();
          return std::move(flow->value);
        }
      },
      stmt.node);
}

std::expected<bool, kv::KvError> Run::get_expecting_absent(kv::Transaction& t, std::string_view key,
                                                            std::string* value) {
  if (!assume_absent_) return t.get(key, value);
  assumed_ = true;
  return t.get_expecting_absent(key, value);
}

// ---- EvalContext ---------------------------------------------------------------------------

Result Run::read_record(const RecordId& id) {
  auto t = tx(false);
  if (!t) return std::unexpected(t.error());
  enc::record_key(key_buf_, db_, id.table, id.key);
  auto r = (*t)->get(key_buf_, &val_buf_);
  if (!r) return std::unexpected(fail(r.error().display()));
  if (!*r) return Value();
  auto v = enc::decode_record(val_buf_);
  if (!v) return std::unexpected(fail("a stored record cannot be decoded: " + render_record_id(id)));
  return std::move(*v);
}

std::expected<Value, LangError> Run::fetch(const RecordId& id) { return read_record(id); }

std::expected<std::vector<RecordId>, LangError> Run::graph(const RecordId& from, ast::GraphDir dir,
                                                           std::span<const std::string> tables) {
  std::vector<RecordId> out;
  auto keep = [&](const RecordId& r) {
    if (tables.empty()) return true;
    for (const auto& t : tables) {
      if (t == r.table) return true;
    }
    return false;
  };
  const TableInfo* info = catalog().table(from.table);
  if (info != nullptr && info->relation()) {
    auto rec = read_record(from);
    if (!rec) return std::unexpected(rec.error());
    auto take = [&](const char* field) {
      if (const auto* r = rec->field(field).as_record(); r != nullptr && keep(*r)) out.push_back(*r);
    };
    if (dir == ast::GraphDir::Out || dir == ast::GraphDir::Both) take("out");
    if (dir == ast::GraphDir::In || dir == ast::GraphDir::Both) take("in");
    return out;
  }
  auto t = tx(false);
  if (!t) return std::unexpected(t.error());
  for (char d : {'>', '<'}) {
    if (d == '>' && dir == ast::GraphDir::In) continue;
    if (d == '<' && dir == ast::GraphDir::Out) continue;
    auto scan_one = [&](std::string prefix) -> std::expected<void, LangError> {
      std::size_t base = enc::graph_prefix(db_, from, d).size();
      auto r = (*t)->scan(prefix, enc::prefix_end(prefix), {}, [&](std::string_view key, std::string_view) {
        if (auto e = enc::graph_edge(key, base); e && keep(*e)) out.push_back(std::move(*e));
        return true;
      });
      if (!r) return std::unexpected(fail(r.error().display()));
      return {};
    };
    if (tables.empty()) {
      if (auto r = scan_one(enc::graph_prefix(db_, from, d)); !r) return std::unexpected(r.error());
    } else {
      for (const auto& tb : tables) {
        std::string prefix = enc::graph_prefix(db_, from, d);
        enc::append_string(prefix, tb);
        if (auto r = scan_one(prefix); !r) return std::unexpected(r.error());
      }
    }
  }
  return out;
}

std::expected<Value, LangError> Run::run(const ast::Statement& stmt, Env& env) { return run_statement(stmt, env); }

std::expected<Value, LangError> Run::call_user(std::string_view name, std::vector<Value> args, Env& env) {
  auto it = catalog().functions.find(std::string(name));
  if (it == catalog().functions.end()) {
    return std::unexpected(fail("The function 'fn::" + std::string(name) + "' does not exist"));
  }
  DefPtr def = it->second;  // keeps the tree alive while it runs
  const auto& fn = def->as<ast::DefineFunctionStmt>();
  if (args.size() > fn.params.size()) {
    return std::unexpected(fail("Incorrect arguments for function fn::" + std::string(name) + "(). The function expects " +
                                std::to_string(fn.params.size()) + " arguments."));
  }
  Scope scope(&root_);
  for (std::size_t i = 0; i < fn.params.size(); ++i) {
    Value v = i < args.size() ? std::move(args[i]) : Value();
    auto c = coerce(fn.params[i].type, std::move(v));
    if (!c) {
      return std::unexpected(fail("Incorrect arguments for function fn::" + std::string(name) + "(). " + c.error().display()));
    }
    scope.set(fn.params[i].name, std::move(*c));
  }
  Env inner = env.nested(scope, nullptr);
  auto flow = execute_block(fn.body, inner);
  if (!flow) return std::unexpected(flow.error());
  Value out = std::move(flow->value);
  if (fn.returns) {
    auto c = coerce(*fn.returns, std::move(out));
    if (!c) return std::unexpected(c.error());
    out = std::move(*c);
  }
  return out;
}

RecordKey Run::random_key() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string key(20, '0');
  for (auto& c : key) c = kAlphabet[rng() % 36];
  return RecordKey{std::move(key)};
}

std::optional<RecordKey> to_record_key(Value v) {
  switch (v.kind()) {
    case Kind::Int: return RecordKey{*v.as_int()};
    case Kind::String: return RecordKey{std::move(*v.as_string())};
    case Kind::Uuid: return RecordKey{*v.as_uuid()};
    case Kind::Array: return RecordKey{std::move(*v.as_array())};
    case Kind::Object: return RecordKey{std::move(*v.as_object())};
    default: return std::nullopt;
  }
}

std::expected<void, LangError> Run::table_scan(std::string_view table,
                                               const std::function<bool(RecordId, Value)>& visit) {
  engine_.table_scans.fetch_add(1, std::memory_order_relaxed);
  return range_scan(table, std::nullopt, std::nullopt, false, visit);
}

std::expected<void, LangError> Run::range_scan(std::string_view table, const std::optional<RecordKey>& lo,
                                               const std::optional<RecordKey>& hi, bool inclusive,
                                               const std::function<bool(RecordId, Value)>& visit) {
  auto t = tx(false);
  if (!t) return std::unexpected(t.error());
  std::string prefix = enc::table_prefix(db_, table);
  std::string begin = prefix;
  if (lo) enc::append_record_key(begin, *lo);
  std::string end;
  if (hi) {
    end = prefix;
    enc::append_record_key(end, *hi);
    if (inclusive) end.push_back('\0');
  } else {
    end = enc::prefix_end(prefix);
  }
  std::optional<LangError> error;
  std::string tb(table);
  auto r = (*t)->scan(begin, end, {}, [&](std::string_view key, std::string_view value) {
    std::string_view rest = key.substr(prefix.size());
    auto k = enc::read_record_key(rest);
    auto v = enc::decode_record(value);
    if (!k || !v) {
      error = fail("a stored record of " + tb + " cannot be decoded");
      return false;
    }
    return visit(RecordId{tb, std::move(*k)}, std::move(*v));
  });
  if (!r) return std::unexpected(fail(r.error().display()));
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace docdb::engine
