// One request: runs the statements of a query text against one database, statement by statement,
// in transactions, and serves the language layer's evaluation context.
//
// Pipeline: text → parse (docdb/parser.h) → Run::execute: per statement, transaction framing and
// dispatch to the statement families (select.cpp, write.cpp, define.cpp); documents written go
// through document.cpp (schema, indexes, graph entries, events).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "docdb/eval.h"
#include "docdb/kv.h"
#include "exec/engine.h"

namespace docdb::engine {

inline constexpr std::string_view kFailedTransaction = "The query was not executed due to a failed transaction";
inline constexpr std::string_view kCancelledTransaction =
    "The query was not executed due to a cancelled transaction";
inline constexpr std::string_view kConflict =
    "Failed to commit transaction due to a read or write conflict. This transaction can be retried";

using Result = std::expected<Value, LangError>;

// A record key from a value (int, string, uuid, array, object); nullopt for other kinds.
std::optional<RecordKey> to_record_key(Value v);

// Makes an engine failure of a statement.
LangError fail(std::string text);

// What a write did to one record.
enum class WriteKind { Create, Update, Delete };

class Run final : public EvalContext {
 public:
  Run(Engine& engine, std::string ns, std::string db);
  ~Run() override;

  void bind(std::string_view name, Value value) { root_.set(name, std::move(value)); }
  // Binds `*value` without copying it: the caller keeps it alive and unchanged for the run.
  void bind_view(std::string_view name, const Value* value) { root_.set_view(name, value); }
  void set_import(bool on) { import_ = on; }
  // The text the statements were parsed from (definitions keep their own source).
  void set_source(std::string_view text) { source_ = text; }
  // Runs every statement; one result per statement that gives one.
  std::vector<std::expected<Value, DbError>> execute(const ast::Query& query);

  // Runs `body` as one statement of its own transaction (the client's direct operations).
  std::expected<Value, DbError> single(const std::function<Result(Env&)>& body);

  // ---- EvalContext ----
  std::expected<Value, LangError> fetch(const RecordId& id) override;
  std::expected<std::vector<RecordId>, LangError> graph(const RecordId& from, ast::GraphDir dir,
                                                        std::span<const std::string> tables) override;
  std::expected<Value, LangError> run(const ast::Statement& stmt, Env& env) override;
  std::expected<Value, LangError> call_user(std::string_view name, std::vector<Value> args, Env& env) override;
  Datetime now() override { return now_; }
  bool prefetches() const override { return engine_.store().shared(); }
  void prefetch_records(std::span<const Value> values) override;
  void prefetch_graph(std::span<const Value> values, ast::GraphDir dir, std::span<const std::string> tables) override;

  // ---- used by the statement families ----
  Result select(const ast::SelectStmt& s, Env& env);
  Result create(const ast::CreateStmt& s, Env& env);
  Result update(const ast::UpdateStmt& s, Env& env);
  Result remove_records(const ast::DeleteStmt& s, Env& env);
  Result insert(const ast::InsertStmt& s, Env& env);
  Result relate(const ast::RelateStmt& s, Env& env);
  Result define(const ast::Statement& s, Env& env);
  Result remove_def(const ast::RemoveStmt& s, Env& env);
  Result info(const ast::InfoStmt& s, Env& env);

  // Storage access within the current transaction.
  std::expected<kv::Transaction*, LangError> tx(bool write);
  const Catalog& catalog() const { return *catalog_; }
  Catalog& mutable_catalog();
  // Writes a new catalog version (every definition change does, in its transaction).
  std::expected<void, LangError> bump_catalog_version(kv::Transaction& tx);
  const std::string& db() const { return db_; }
  bool import_mode() const { return import_; }

  // Reads a record (None when absent).
  Result read_record(const RecordId& id);
  // The document pipeline of one write: `before` (None when new) and the proposed `after` (None
  // to delete). Applies the table's schema (fields, types, defaults, values, asserts, readonly),
  // stores the record, keeps indexes and graph entries, and runs events. Gives the stored after.
  Result write_record(const RecordId& id, const Value& before, Value after, WriteKind kind, Env& env);
  // Makes sure a table exists in the catalog (written implicitly on first use).
  std::expected<const TableInfo*, LangError> ensure_table(std::string_view name, bool relation);
  // The ids an index holds for `values`: per leading index field the values it may hold (each
  // probed in its int and float forms), every combination looked up; each id once.
  std::expected<std::vector<RecordId>, LangError> index_lookup(const TableInfo& table, const Definition& index,
                                                               const std::vector<std::vector<Value>>& values,
                                                               std::size_t limit = 0);
  // Whether walking the index visits its records in the order ORDER BY its first field gives.
  std::expected<bool, LangError> index_order_exact(const TableInfo& table, const Definition& index);
  // Visits the ids of an index in value order (a record once per entry).
  std::expected<void, LangError> index_scan(const TableInfo& table, const Definition& index, bool reverse,
                                            const std::function<bool(RecordId)>& visit);
  // Visits all records of a table in key order.
  std::expected<void, LangError> table_scan(std::string_view table, const std::function<bool(RecordId, Value)>& visit);
  // Visits the records of `table` whose keys lie in [lo, hi) (or [lo, hi]); a missing bound is open.
  std::expected<void, LangError> range_scan(std::string_view table, const std::optional<RecordKey>& lo,
                                            const std::optional<RecordKey>& hi, bool inclusive,
                                            const std::function<bool(RecordId, Value)>& visit);
  // A new random record key.
  static RecordKey random_key();

  Scope& root_scope() { return root_; }
  Engine& engine() { return engine_; }

 private:
  std::expected<Value, LangError> run_statement(const ast::Statement& stmt, Env& env);
  std::expected<void, LangError> commit();
  void rollback();
  // After a statement failed: whether the definitions it ran with are no longer the stored ones
  // (another process changed them since this one cached them). Its refusal then says nothing
  // (a field the records no longer have, a table not yet defined): like a conflict, the
  // cached definitions are dropped and the statement is to run again, as its commit would have
  // been refused anyway.
  bool refused_under_outdated_definitions();
  // Reads `key` (into `*value`) for a write that fails unless it is absent; see assume_absent_.
  std::expected<bool, kv::KvError> get_expecting_absent(kv::Transaction& t, std::string_view key, std::string* value);
  std::expected<void, LangError> maintain_indexes(const TableInfo& table, const RecordId& id, const Value& before,
                                                  const Value& after);
  std::expected<void, LangError> maintain_edges(const RecordId& id, const Value& before, const Value& after);
  std::expected<void, LangError> run_events(const TableInfo& table, const RecordId& id, const Value& before,
                                            const Value& after, WriteKind kind, Env& env);
  std::expected<Value, LangError> enforce_schema(const TableInfo& table, const RecordId& id, const Value& before,
                                                 Value after, Env& env);

  Engine& engine_;
  std::string ns_;
  std::string db_;
  Scope root_;
  std::unique_ptr<kv::Transaction> tx_;
  bool explicit_tx_ = false;
  bool tx_read_only_ = false;
  std::uint64_t tx_generation_ = 0;
  std::uint64_t tx_data_commits_ = 0;
  bool built_index_ = false;  // this transaction indexed stored records (DEFINE INDEX)
  bool import_ = false;
  bool conflict_ = false;
  std::shared_ptr<const Catalog> catalog_;
  // Catalogs that catalog_ held earlier in the current statement: what the statement planned
  // may still point into them (a statement reads the definitions before its transaction begins,
  // and a new transaction takes the newest ones), so they live until the next statement starts.
  std::vector<std::shared_ptr<const Catalog>> retired_;
  void set_catalog(std::shared_ptr<const Catalog> c);
  std::shared_ptr<Catalog> own_catalog_;  // set when this transaction changed definitions
  std::optional<std::string> base_version_;  // the catalog version this transaction's definitions came from
  bool stale_catalog_ = false;  // a conflict came from definitions another process changed: run again
  // On a store other processes write, a statement that is its own transaction first runs without
  // reading the keys it needs absent (Transaction::get_expecting_absent): its commit requires
  // them absent instead, one round trip to the store rather than one per key. When that commit is
  // refused, the statement runs again reading them, so that a key that is there gets the
  // statement's own error and a lost race its Conflict.
  bool assume_absent_ = false;
  // On such a store, a DEFINE INDEX of its own transaction first sets the catalog version key to
  // a fence (fence_, with a deadline): other nodes' writes to the database then wait until the
  // definitions change again or the deadline passes, so the index's scan and the writes it needs
  // are not refused over and over under steady writes (every write meanwhile would be missing from
  // the scan, so the index build requires the table unchanged).
  std::string fence_;
  std::expected<void, LangError> raise_fence();
  void lower_fence();
  // Waits, before a write transaction begins, while another node's fence stands.
  void wait_out_fence();
  bool assumed_ = false;  // this attempt took a key as absent without reading it
  Datetime now_{};
  std::string_view source_;
  std::string key_buf_;
  std::string val_buf_;
  unsigned event_depth_ = 0;
};

}  // namespace docdb::engine
