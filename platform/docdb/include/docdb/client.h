// The client API of the embedded database.
//
//   auto db = docdb::Client::connect("rocksdb:///var/lib/app/db-v2").value();
//   db.signin_root("root", "secret").value();
//   db.use("app", "app").value();
//   auto response = db.query("SELECT * FROM node WHERE name = $name", {{"name", "n1"}}).value();
//   auto rows = response.take(0);          // the statement's Value, or its error
//
// A query text holds one or more statements; the response has one result per statement (BEGIN,
// COMMIT, CANCEL and OPTION give none). Outside BEGIN…COMMIT every statement is its own
// transaction. Inside, the statements form one transaction: when one fails, nothing of it is
// kept, that statement keeps its error and every other statement of the transaction reports
// "The query was not executed due to a failed transaction". A commit that loses a write conflict
// reports "… This transaction can be retried" for every statement of the transaction.
//
// A request fails as a whole (the outer `std::expected`) when it cannot be parsed or run at all
// (syntax error, no database selected, not signed in); statement failures are per result.
//
// Credentials: a store whose root credentials were set keeps them as a salted PBKDF2 hash and
// refuses queries from a client that has not signed in with them; the first sign-in to a store
// without credentials sets them.
//
// Thread safety: a Client is a cheap handle; copies share the connection and the selected
// namespace and database, and may be used from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "docdb/kv.h"
#include "docdb/value.h"
#include "support/error.h"

namespace docdb {

enum class DbErrorCode {
  Connect,            // the address could not be opened
  Auth,               // wrong credentials, or not signed in to a store that has credentials
  NoDatabase,         // no namespace/database selected
  Parse,              // the query text is not valid
  Statement,          // a statement failed (its text says why)
  FailedTransaction,  // skipped or undone because another statement of its transaction failed
  Conflict,           // a write conflict; the transaction can be retried
  Storage,            // the storage back end failed
  Io,                 // reading or writing an export file failed
  Decode,             // a result cannot be read as the requested type
  InvalidArgument,    // a bad argument to the API
};
std::string_view debug_name(DbErrorCode code);
using DbError = support::Error<DbErrorCode>;

// Bound parameters: `$name` in the text reads the value bound to "name".
using Params = std::vector<std::pair<std::string, Value>>;

// Helpers for binding values the Value model has no constructor for.
Value bind_u64(std::uint64_t v);  // an Int when it fits, else a Float
Value bind_record(std::string table, std::string key);

class Response {
 public:
  using Result = std::expected<Value, DbError>;
  Response() = default;
  explicit Response(std::vector<Result> results) : results_(std::move(results)) {}

  std::size_t size() const { return results_.size(); }
  const Result& result(std::size_t index) const { return results_.at(index); }
  // Removes every failed result and returns them by statement index.
  std::map<std::size_t, DbError> take_errors();
  // The first failed result as an error; success when none failed.
  std::expected<void, DbError> check() const;
  // The result of statement `index` (moved out); Decode when out of range.
  std::expected<Value, DbError> take(std::size_t index);
  // The result as a list of JSON values: an array result gives its elements, None gives no
  // element, any other value one element.
  std::expected<std::vector<nlohmann::json>, DbError> take_json(std::size_t index);
  // The result as a list of values (same rule as take_json).
  std::expected<std::vector<Value>, DbError> take_list(std::size_t index);
  // The first value of the result's list, or None.
  std::expected<Value, DbError> take_first(std::size_t index);

 private:
  std::vector<Result> results_;
};

namespace engine {
class Engine;
struct Session;
}  // namespace engine

// One record write of `Client::write_records`: the client's direct form of a CREATE ... CONTENT
// or an UPDATE ... SET of one record, for a writer that sends the same shape of write again and
// again and has its values at hand (no text to parse or evaluate).
struct RecordWrite {
  enum class Kind : std::uint8_t {
    Create,  // `fields` are the new record's content; refused when the id is taken
    Update,  // each of `fields` is set on the stored record (None removes it); refused when it is gone
  };
  Kind kind = Kind::Create;
  RecordId id;
  Object fields;
  // Update only, when not empty: the field whose stored text the write extends: the stored text,
  // then `separator`, then the text `fields` gives for it (stored as it is when the record holds
  // no text there), as `string::concat(field, separator, value)` would.
  std::string append_to;
  std::string_view separator;
};

class Client {
 public:
  // `address`: "memory" (a new, empty in-process store) or "rocksdb://<path>" (shared with every
  // other client of the same path in this process). `capacity` bounds the number of requests run
  // at once through this connection (0: no bound).
  static std::expected<Client, DbError> connect(std::string_view address, std::size_t capacity = 0);
  // connect, signed in with `user` and `password`: to the back end itself where it authenticates
  // its clients ("etcd://", with etcd's authentication), else as the database's root user
  // (signin_root). A refusal is an Auth error; the password is never part of an error text.
  static std::expected<Client, DbError> connect_signed_in(std::string_view address, std::size_t capacity,
                                                          std::string_view user, std::string_view password);

  std::expected<void, DbError> signin_root(std::string_view user, std::string_view password);
  std::expected<void, DbError> use(std::string_view ns, std::string_view db);

  std::expected<Response, DbError> query(std::string_view text, const Params& params = {});

  // The record with this id, or None.
  std::expected<Value, DbError> select(const RecordId& id);
  // A mark of the records of `tables` in the selected database (kv::Store::mark over their key
  // ranges; the index and graph entries of a record are written with it): equal marks mean that
  // no record of them was created, changed or deleted between the two reads, here or in another
  // process, whatever else was written. None when the store cannot tell.
  std::expected<std::optional<kv::RangesMark>, DbError> tables_mark(std::span<const std::string_view> tables);
  // Creates the record `id` with `content` (its own `id` field is ignored); fails when it exists.
  std::expected<Value, DbError> insert(const RecordId& id, Value content);
  // Writes `writes` in order in one transaction, each through the table's schema, indexes and
  // events as its statement would: all of them or, when one is refused, none (a Statement error
  // with that write's text; a Conflict when the commit loses to another, retryable). The
  // writes' values are moved from (copied on a store other processes share, where the
  // transaction may have to run again).
  std::expected<void, DbError> write_records(std::span<RecordWrite> writes);
  // Replaces the value at `path` ("a/b" or "a.b") of an existing record.
  std::expected<Value, DbError> patch_replace(const RecordId& id, std::string_view path, Value value);

  // Writes the selected database as a text of statements: OPTION IMPORT, the DEFINE statements,
  // then per table a "-- TABLE DATA: <table>" comment and INSERT [ … ] (INSERT RELATION [ … ] for
  // relation tables). The file is replaced atomically.
  std::expected<void, DbError> export_to(const std::filesystem::path& path);
  std::string export_text();
  // Runs such a text (or any query text) against the selected database; fails on the first
  // failed statement.
  std::expected<void, DbError> import_from(const std::filesystem::path& path);

 private:
  Client(std::shared_ptr<engine::Engine> engine, std::shared_ptr<engine::Session> session)
      : engine_(std::move(engine)), session_(std::move(session)) {}
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<engine::Session> session_;
};

}  // namespace docdb
