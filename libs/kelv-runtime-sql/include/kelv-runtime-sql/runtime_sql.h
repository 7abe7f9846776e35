// The guest interface `vesk:kelv/runtime-sql@0.0.1` on the component linker: one resource,
// `connection`, with "[static]connection.open", "[method]connection.query" and
// "[method]connection.execute". `open` admits only applications of the platform's reserved
// organisation and project and records the database name for the whole store; `query` and
// `execute` hand the call to the SQL service (`kelv::db::WasmSqlPool`) and suspend the guest
// until it answers. The host logs nothing: the service logs its own failures.
//
//   kelv::runtime_sql::add_to_linker(linker, kelv::runtime_sql::host_data_accessor()).value();
//   auto data = wasi_host_data(cfg);
//   data.merge(kelv::runtime_sql::host_data(std::make_shared<SqlState>(app_id, pool)));
//   auto inst = pre->instantiate(store, std::move(data));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelv-db/sql_service.h"
#include "kelv-runtime-conf/app_id.h"
#include "support/error.h"
#include "wasm/component/runtime.h"

namespace kelv::runtime_sql {

inline constexpr std::string_view kInterfaceName = "vesk:kelv/runtime-sql@0.0.1";
// The key of the per-instance state in the instance's host data.
inline constexpr std::string_view kHostDataKey = "vesk:kelv/runtime-sql";

// What the interface reads and writes of one store, where the store keeps it: the caller's
// identifier, the service handle (none: no database access) and the database name of the
// latest successful `open`. A store's own state type points these at its members.
struct SqlStateView {
  const kelv::runtime_conf::AppId* app_id = nullptr;
  const std::shared_ptr<kelv::db::WasmSqlPool>* pool = nullptr;
  std::optional<std::string>* database = nullptr;
};

// A stand-alone state for stores that keep nothing else (and for tests).
struct SqlState {
  SqlState(kelv::runtime_conf::AppId app, std::shared_ptr<kelv::db::WasmSqlPool> sql_pool)
      : app_id(std::move(app)), pool(std::move(sql_pool)) {}
  kelv::runtime_conf::AppId app_id;
  std::shared_ptr<kelv::db::WasmSqlPool> pool;
  std::optional<std::string> database;
  SqlStateView view() noexcept { return {&app_id, &pool, &database}; }
};

// Yields the state of the calling store, or nothing (the call then traps).
using StateAccessor = std::function<std::optional<SqlStateView>(wasm::component::CallContext&)>;

enum class RuntimeSqlErrorCode : std::uint8_t {
  AlreadyDefined,
  MalformedValue,  // a guest's value or parameter list the interface's types do not allow
};
std::string_view debug_name(RuntimeSqlErrorCode code) noexcept;
using RuntimeSqlError = support::Error<RuntimeSqlErrorCode>;

// Defines the resource and the three functions; AlreadyDefined when the linker holds any of them.
std::expected<void, RuntimeSqlError> add_to_linker(wasm::component::Linker& linker, StateAccessor state);

// The accessor that reads a `SqlState` from the instance's host data under `kHostDataKey`.
StateAccessor host_data_accessor();
wasm::component::InstancePre::HostData host_data(std::shared_ptr<SqlState> state);

// Conversions between the interface's values and the service's (exposed for tests).
// A value that does not fit is MalformedValue, its text starting "runtime-sql: ".
std::expected<kelv::db::SqlValue, RuntimeSqlError> value_from_val(const wasm::component::Val& v);
std::expected<kelv::db::SqlParams, RuntimeSqlError> params_from_val(const wasm::component::Val& list);
wasm::component::Val value_to_val(const kelv::db::SqlValue& v);
wasm::component::Val query_result_to_val(const kelv::db::QueryResult& r);
// The size a query result takes in the guest's memory, roughly (texts plus a record per value),
// and the largest one `query` passes on: a bigger answer is the error `other` "the query result
// is larger than 67108864 bytes".
std::size_t query_result_bytes(const kelv::db::QueryResult& r);
inline constexpr std::size_t kMaxQueryResultBytes = std::size_t{64} << 20;
wasm::component::Val error_to_val(const kelv::db::SqlError& e);

}  // namespace kelv::runtime_sql
