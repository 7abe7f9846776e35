// The application SQL service: the platform's own applications run statements on the platform's
// two databases ("app_db", "node_db") through the guest interface runtime-sql. The host
// functions of that interface admit the caller at `open` (`sql_admits`) and hand every `query`
// and `execute` to one `WasmSqlPool`, which runs the commands strictly one at a time.
//
// Values cross the guest boundary in a small form of their own (`SqlValue`): nested data travels
// as JSON text. `parse_parameters` turns a guest parameter list into bound engine values;
// `rows_to_query_result` turns result rows into the columns-and-rows answer.
//
// Thread safety: the conversions are pure; `WasmSqlPool::query`/`execute` may be called from any
// number of threads at once (each call waits for its own answer).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "docdb/client.h"
#include "docdb/value.h"
#include "kelv-runtime-conf/app_id.h"

namespace kelv::db {

// The platform's reserved organisation and project: only their applications may open a
// runtime-sql connection.
inline constexpr std::string_view kPlatformOrganizationId = "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64";
inline constexpr std::string_view kPlatformProjectId = "5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58";

// ---------------------------------------------------------------------------------------------
// Guest values

// The kinds of a value (and of a column); the order is the interface's case order.
enum class SqlKind : std::uint8_t { Null, Boolean, Number, Str, Array, Object };
// The cases of a number, in the interface's order.
enum class SqlNumberKind : std::uint8_t { Signed64, Unsigned64, Float64 };

struct SqlNumber {
  SqlNumberKind kind = SqlNumberKind::Signed64;
  std::int64_t s64 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;

  static SqlNumber signed64(std::int64_t v) { return {SqlNumberKind::Signed64, v, 0, 0}; }
  static SqlNumber unsigned64(std::uint64_t v) { return {SqlNumberKind::Unsigned64, 0, v, 0}; }
  static SqlNumber float64(double v) { return {SqlNumberKind::Float64, 0, 0, v}; }
  friend bool operator==(const SqlNumber&, const SqlNumber&) = default;
};

// One guest value: `boolean` for Boolean, `number` for Number, `text` for Str, Array and Object
// (the last two hold JSON text).
struct SqlValue {
  SqlKind kind = SqlKind::Null;
  bool boolean = false;
  SqlNumber number;
  std::string text;

  static SqlValue null() { return {}; }
  static SqlValue of_bool(bool v) { return {SqlKind::Boolean, v, {}, {}}; }
  static SqlValue of_number(SqlNumber n) { return {SqlKind::Number, false, n, {}}; }
  static SqlValue str(std::string v) { return {SqlKind::Str, false, {}, std::move(v)}; }
  static SqlValue array(std::string json) { return {SqlKind::Array, false, {}, std::move(json)}; }
  static SqlValue object(std::string json) { return {SqlKind::Object, false, {}, std::move(json)}; }
  friend bool operator==(const SqlValue&, const SqlValue&) = default;
};

struct SqlColumn {
  std::string name;
  SqlKind data_type = SqlKind::Null;
  friend bool operator==(const SqlColumn&, const SqlColumn&) = default;
};

struct QueryResult {
  std::vector<SqlColumn> columns;
  std::vector<std::vector<SqlValue>> rows;  // one value per column, in column order
  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

// Named parameters as the guest passes them.
using SqlParams = std::vector<std::pair<std::string, SqlValue>>;

// ---------------------------------------------------------------------------------------------
// Guest errors

// The five guest cases, then `PoolClosed`, which is no guest case: the service has ended (only
// while the runtime shuts down) and the host traps the call with the error's text.
enum class SqlErrorCode : std::uint8_t {
  ConnectionFailed,
  BadParameter,
  QueryFailed,
  ValueConversionFailed,
  Other,
  PoolClosed
};

// A value of the guest's SQL interface, like `SqlValue` and `QueryResult`: the host hands it back
// as the guest's `error` variant (the code is the case's index, the text its payload), so it has
// no cause chain and compares by value.
class SqlError {
 public:
  SqlError(SqlErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  static SqlError connection_failed(std::string t) { return {SqlErrorCode::ConnectionFailed, std::move(t)}; }
  static SqlError bad_parameter(std::string t) { return {SqlErrorCode::BadParameter, std::move(t)}; }
  static SqlError query_failed(std::string t) { return {SqlErrorCode::QueryFailed, std::move(t)}; }
  static SqlError value_conversion_failed(std::string t) { return {SqlErrorCode::ValueConversionFailed, std::move(t)}; }
  static SqlError other(std::string t) { return {SqlErrorCode::Other, std::move(t)}; }

  SqlErrorCode code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  // "connection-failed", "bad-parameter", ... (the interface's case name).
  std::string_view case_name() const noexcept;
  // "Error::ConnectionFailed(\"text\")"; the display form is the same text.
  std::string debug_form() const;
  std::string display() const { return debug_form(); }
  friend bool operator==(const SqlError&, const SqlError&) = default;

 private:
  SqlErrorCode code_;
  std::string text_;
};

inline constexpr std::string_view kAuthorizationFailed = "Authorization to the database failed";
inline constexpr std::string_view kNoAvailableConnection = "No available connection";
inline constexpr std::string_view kPoolClosed = "Wasm Sql Pool has closed down.";
inline constexpr std::string_view kFailedTransaction = "The query was not executed due to a failed transaction";

// ---------------------------------------------------------------------------------------------
// Admission and conversions

// True when the application belongs to the reserved organisation and project (exact, byte-wise).
bool sql_admits(const kelv::runtime_conf::AppId& app) noexcept;
// `open`'s test: nothing, or ConnectionFailed("Authorization to the database failed").
std::expected<void, SqlError> admit_sql_guest(const kelv::runtime_conf::AppId& app);

// A guest parameter list as bound engine values; a later pair of a name replaces an earlier one.
// Unsigned numbers keep their magnitude (no wrap to negative). Only an array or object text that
// is not JSON fails (ValueConversionFailed); no partial result is returned.
std::expected<docdb::Params, SqlError> parse_parameters(const SqlParams& params);

// One JSON value (as read from the guest's text) as an engine value: null gives NONE, integers
// within the signed range Int, other finite numbers Float, non-finite numbers NONE.
docdb::Value json_to_parameter(const nlohmann::json& json);

// The guest form of one JSON value and its kind.
SqlValue json_to_sql_value(const nlohmann::json& json);
SqlKind json_kind(const nlohmann::json& json);

// One row object as a result with its own columns and one row.
QueryResult row_to_query_result(const nlohmann::json& row);
// Result rows as one answer. Rows that are not objects are skipped. The columns are the union
// of the objects' keys in first-seen order (each typed by its first value); every row has one
// value per column, null where the row lacks the key.
QueryResult rows_to_query_result(const std::vector<nlohmann::json>& rows);

// ---------------------------------------------------------------------------------------------
// Audit links

// "CREATE audit CONTENT": a statement containing it creates an audit record, and its `audit`
// parameters are linked before they are bound.
inline constexpr std::string_view kAuditMarker = "CREATE audit CONTENT";

// An audit record with `actor.account_id`, `resource.organization_id` and `resource.project_id`
// turned from texts into links to `account`, `organization` and `project` records. Anything
// that is not an object, or keys that are absent or not texts, are left as they are.
std::expected<docdb::Value, SqlError> link_audit_ids(docdb::Value value);
// Applies `link_audit_ids` to the parameter named "audit" when `statement` holds the marker.
void apply_audit_links(std::string_view statement, docdb::Params& params);

// ---------------------------------------------------------------------------------------------
// Statement execution (one command, already resolved)

struct SqlRequest {
  std::string app_id;
  docdb::Client client;
  std::string statement;
  docdb::Params params;
  std::optional<std::string> audit_statement;
  docdb::Params audit_params;
};

// The number of statement results, or the failure (after the failure audit when one was given).
std::expected<std::uint64_t, SqlError> run_sql_execute(SqlRequest request);
// The rows of the last statement, or the failure.
std::expected<QueryResult, SqlError> run_sql_query(SqlRequest request);
// Runs the caller's audit statement on the application database; failures are only logged.
void run_failure_audit(std::string_view app_id, const std::string& audit_statement, const docdb::Params& audit_params);

// ---------------------------------------------------------------------------------------------
// The service

struct WasmSqlCommand {
  enum class Kind : std::uint8_t { Execute, Query };
  Kind kind = Kind::Query;
  std::string database;
  std::string statement;
  SqlParams params;
  std::optional<std::string> audit_statement;
  SqlParams audit_params;
  std::string app_id;
  std::promise<std::expected<std::uint64_t, SqlError>> execute_reply;
  std::promise<std::expected<QueryResult, SqlError>> query_reply;
  // Called once the answer is set (or the command could not be answered): lets an asynchronous
  // caller resume instead of blocking a thread on the future. Runs on the service's thread.
  std::function<void()> on_answer;
};

// Resolves the database, converts the parameters, obtains the client and runs the statement;
// answers through the command's promise.
void dispatch_wasm_sql_command(WasmSqlCommand command);

// The handle of the service: a bounded channel and the one thread that serves it. The service
// ends (after answering what is queued) when the last reference to the handle is gone.
class WasmSqlPool {
 public:
  // `capacity` 0 is taken as 1 (start-up refuses a pool size of 0 before it gets here).
  static std::shared_ptr<WasmSqlPool> create(std::size_t capacity);
  ~WasmSqlPool();
  WasmSqlPool(const WasmSqlPool&) = delete;
  WasmSqlPool& operator=(const WasmSqlPool&) = delete;

  // Queue the command and return the future answer; `on_answer` (optional) runs once the future
  // is ready. While the channel is full, commands wait their turn in the order they were sent: a
  // caller without `on_answer` waits in the call until its command is in the channel; one with
  // it is parked on the answer and must not hold its thread, so the call returns at once.
  std::future<std::expected<std::uint64_t, SqlError>> send_execute(std::string_view database, std::string statement,
                                                                   SqlParams params, std::string app_id,
                                                                   std::optional<std::string> audit_statement,
                                                                   SqlParams audit_params,
                                                                   std::function<void()> on_answer = {});
  std::future<std::expected<QueryResult, SqlError>> send_query(std::string_view database, std::string statement,
                                                               SqlParams params, std::string app_id,
                                                               std::optional<std::string> audit_statement,
                                                               SqlParams audit_params,
                                                               std::function<void()> on_answer = {});
  // The same, waiting for the answer.
  std::expected<std::uint64_t, SqlError> execute(std::string_view database, std::string statement, SqlParams params,
                                                 std::string app_id, std::optional<std::string> audit_statement,
                                                 SqlParams audit_params);
  std::expected<QueryResult, SqlError> query(std::string_view database, std::string statement, SqlParams params,
                                             std::string app_id, std::optional<std::string> audit_statement,
                                             SqlParams audit_params);

  struct Channel;
  explicit WasmSqlPool(std::size_t capacity);

 private:
  void send(WasmSqlCommand command);
  std::shared_ptr<Channel> channel_;
  std::thread worker_;
};

}  // namespace kelv::db
