// runtime-sql on the component linker.
#include "kelv-runtime-sql/runtime_sql.h"

#include <fmt/format.h>

#include <future>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelv::runtime_sql {

namespace {

using kelv::db::QueryResult;
using kelv::db::SqlError;
using kelv::db::SqlErrorCode;
using kelv::db::SqlKind;
using kelv::db::SqlNumber;
using kelv::db::SqlNumberKind;
using kelv::db::SqlParams;
using kelv::db::SqlValue;
using wasm::component::CallContext;
using wasm::component::HostResult;
using wasm::component::Val;

// A connection carries no data of its own: every handle of a store stands for the store's
// latest `open`, so all of them share one representation.
constexpr std::uint32_t kConnectionRep = 1;
// Text of the trap for a store whose accessor yields no state or an incomplete one; `open` and
// `precheck` share it.
constexpr std::string_view kNoState = "runtime-sql: the store carries no runtime-sql state";

// The host call itself succeeds here: its one result is the error case of the interface's
// `result`, which the guest can handle, unlike a trap.
HostResult answer_error(const SqlError& error) {
  return std::vector<Val>{Val::err(error_to_val(error))};
}

// The guest's arguments as owned values, ready to be moved into the service call. The borrowed
// connection is left out, as its representation tells nothing.
struct CallArgs {
  std::string statement;
  SqlParams params;
  std::optional<std::string> audit_statement;
  SqlParams audit_params;
};

// Expects self, statement, params, audit-statement and audit-params, in that order. The error is
// plain text, which `run_statement` turns into a trap.
std::expected<CallArgs, std::string> call_args(std::span<const Val> a) {
  // Guards the fixed indexes 1 to 4 below.
  if (a.size() != 5) return std::unexpected(fmt::format("runtime-sql: expected 5 arguments, got {}", a.size()));
  CallArgs out;
  out.statement = a[1].str;
  auto params = params_from_val(a[2]);
  if (!params) return std::unexpected(params.error().display());
  out.params = std::move(*params);
  // Case 1 is `some`. An empty audit text therefore arrives as a set, empty string, while `none`
  // leaves the optional unset.
  if (a[3].disc == 1 && a[3].payload() != nullptr) out.audit_statement = a[3].payload()->str;
  auto audit = params_from_val(a[4]);
  if (!audit) return std::unexpected(audit.error().display());
  out.audit_params = std::move(*audit);
  return out;
}

// Sends the call to the service and waits for its answer: the guest is suspended while the
// service works, so the worker thread is free meanwhile; without a suspendable caller, the
// calling thread waits.
template <class T, class Send>
std::expected<T, SqlError> call_service(CallContext& cx, Send send) {
  // Declared outside the callback because the answer is fetched only after the suspension has
  // ended.
  std::future<std::expected<T, SqlError>> future;
  bool sent = false;
  // The request is sent from inside the callback, since only there is the `wake` function
  // available that the service needs to resume the guest.
  cx.suspend_until([&](std::function<void()> wake) {
    sent = true;
    future = send(std::move(wake));
  });
  // The callback did not run, so nothing has been sent yet; the service gets an empty `wake` and
  // `get` below blocks. The flag matters because `send` moves the arguments out: a second call
  // would pass on emptied ones.
  if (!sent) future = send(std::function<void()>{});
  try {
    return future.get();
  } catch (const std::future_error&) {
    // `get` throws this when the promise was destroyed without an answer. It is reported as
    // PoolClosed, which `run_statement` turns into a trap.
    return std::unexpected(SqlError(SqlErrorCode::PoolClosed, std::string(kelv::db::kPoolClosed)));
  }
}

// The checks shared by query and execute: the answer when the call stops here.
bool complete(const std::optional<SqlStateView>& s) {
  // Tests only the three pointers. Whether a database has been opened and whether a pool handle is
  // set are separate questions, answered in `precheck`.
  return s && s->app_id != nullptr && s->pool != nullptr && s->database != nullptr;
}

// An empty optional means the call may go on, and from then on `run_statement` can dereference the
// state, the database name and the pool without further tests. The order decides which error
// shows: with neither a database nor a pool, the guest sees the authorization error.
std::optional<HostResult> precheck(const std::optional<SqlStateView>& state) {
  if (!complete(state)) return HostResult(wasm::component::host_trap(std::string(kNoState)));
  // It is the optional that is tested, not its text, so an empty name recorded by `open` counts as
  // opened.
  if (!*state->database) return answer_error(SqlError::connection_failed(std::string(kelv::db::kAuthorizationFailed)));
  if (!*state->pool) return answer_error(SqlError::other(std::string(kelv::db::kNoAvailableConnection)));
  return std::nullopt;
}

}  // namespace

std::string_view debug_name(RuntimeSqlErrorCode code) noexcept {
  switch (code) {
    case RuntimeSqlErrorCode::AlreadyDefined:
      return "AlreadyDefined";
    case RuntimeSqlErrorCode::MalformedValue:
      return "MalformedValue";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "Unknown";
}

namespace {

RuntimeSqlError malformed(std::string text) {
  return RuntimeSqlError(RuntimeSqlErrorCode::MalformedValue, std::move(text));
}

}  // namespace

// Maps the interface's `value` by case number, in declared order: 0 null, 1 boolean, 2 number, 3
// str, 4 array, 5 object. An unsigned 7 arrives as case 2 holding case 1 holding 7 and becomes
// `unsigned64(7)`.
std::expected<SqlValue, RuntimeSqlError> value_from_val(const Val& v) {
  const Val* p = v.payload();
  // Has to run before `p` is dereferenced; case 0 is the one case that needs no payload.
  auto need = [&](const char* what) -> std::expected<void, RuntimeSqlError> {
    if (p == nullptr)
      return std::unexpected(malformed(fmt::format("runtime-sql: a {} value without its payload", what)));
    return {};
  };
  switch (v.disc) {
    case 0:
      return SqlValue::null();
    case 1:
      if (auto n = need("boolean"); !n) return std::unexpected(n.error());
      return SqlValue::of_bool(p->as_bool());
    // A number is a variant inside the variant, so there are two payloads to check: `p` selects
    // the number's kind and `q` holds the digits.
    case 2: {
      if (auto n = need("number"); !n) return std::unexpected(n.error());
      const Val* q = p->payload();
      if (q == nullptr) return std::unexpected(malformed(std::string("runtime-sql: a number without its payload")));
      switch (p->disc) {
        case 0:
          return SqlValue::of_number(SqlNumber::signed64(q->as_s64()));
        case 1:
          return SqlValue::of_number(SqlNumber::unsigned64(q->as_u64()));
        case 2:
          return SqlValue::of_number(SqlNumber::float64(q->f));
        default:
          return std::unexpected(malformed(fmt::format("runtime-sql: number case {} out of range", p->disc)));
      }
    }
    // All three carry text. That of an array or object is handed on as it is, without being parsed
    // here.
    case 3:
    case 4:
    case 5: {
      if (auto n = need("text"); !n) return std::unexpected(n.error());
      if (v.disc == 3) return SqlValue::str(p->str);
      if (v.disc == 4) return SqlValue::array(p->str);
      return SqlValue::object(p->str);
    }
    default:
      return std::unexpected(malformed(fmt::format("runtime-sql: value case {} out of range", v.disc)));
  }
}

// Keeps the parameters in the guest's order, repeated names included. The first bad entry fails
// the whole list, and an empty list gives empty parameters.
std::expected<SqlParams, RuntimeSqlError> params_from_val(const Val& list) {
  SqlParams out;
  out.reserve(list.items.size());
  for (const auto& pair : list.items) {
    // Must come before the accesses to items 0 (name) and 1 (value).
    if (pair.items.size() != 2)
      return std::unexpected(malformed(std::string("runtime-sql: a parameter is not a pair")));
    auto value = value_from_val(pair.items[1]);
    if (!value) return std::unexpected(value.error());
    out.emplace_back(pair.items[0].str, std::move(*value));
  }
  return out;
}

// The reverse of `value_from_val`, with the same case numbers: a float 1.5 becomes case 2 holding
// case 2 holding 1.5.
Val value_to_val(const SqlValue& v) {
  switch (v.kind) {
    case SqlKind::Null:
      return Val::variant(0);
    case SqlKind::Boolean:
      return Val::variant(1, Val::boolean(v.boolean));
    case SqlKind::Number:
      switch (v.number.kind) {
        case SqlNumberKind::Signed64:
          return Val::variant(2, Val::variant(0, Val::s64(v.number.s64)));
        case SqlNumberKind::Unsigned64:
          return Val::variant(2, Val::variant(1, Val::u64(v.number.u64)));
        case SqlNumberKind::Float64:
          return Val::variant(2, Val::variant(2, Val::f64(v.number.f64)));
      }
      // Only a number kind outside the enumerators gets here; it ends as null through the last
      // return.
      break;
    case SqlKind::Str:
      return Val::variant(3, Val::string(v.text));
    case SqlKind::Array:
      return Val::variant(4, Val::string(v.text));
    case SqlKind::Object:
      return Val::variant(5, Val::string(v.text));
  }
  return Val::variant(0);
}

// For one column `id` and one row with the text `abc` this gives (2 + 16) + 16 + (3 + 16) = 53.
std::size_t query_result_bytes(const QueryResult& r) {
  constexpr std::size_t kPerValue = 16;  // the value's own record in the guest's memory, at least
  std::size_t n = 0;
  for (const auto& c : r.columns) n += c.name.size() + kPerValue;
  for (const auto& row : r.rows) {
    // Each row is charged for itself too, so a result of very many empty rows still counts towards
    // the limit.
    n += kPerValue;
    for (const auto& v : row) n += v.text.size() + kPerValue;
  }
  return n;
}

// Record fields are matched by position, not by name: columns before rows, and within a column the
// name before the data type.
Val query_result_to_val(const QueryResult& r) {
  std::vector<Val> columns;
  columns.reserve(r.columns.size());
  // The enumerator's number is used directly as the case index, so the service's data types must
  // keep the order of the `data-type` enum in `add_to_linker`.
  for (const auto& c : r.columns)
    columns.push_back(Val::record({Val::string(c.name), Val::enum_(static_cast<std::uint32_t>(c.data_type))}));
  std::vector<Val> rows;
  rows.reserve(r.rows.size());
  for (const auto& row : r.rows) {
    std::vector<Val> values;
    values.reserve(row.size());
    for (const auto& v : row) values.push_back(value_to_val(v));
    rows.push_back(Val::list(std::move(values)));
  }
  return Val::record({Val::list(std::move(columns)), Val::list(std::move(rows))});
}

namespace {

// Query and execute differ only in the service call and in how its answer becomes a value.
template <class T, class Send, class ToVal>
HostResult run_statement(CallContext& cx, const std::optional<SqlStateView>& s, std::span<const Val> a, Send send,
                         ToVal to_val) {
  // The state is checked before the arguments, so a call without an opened database gets its error
  // answer even if its parameters are malformed.
  if (auto early = precheck(s)) return std::move(*early);
  auto args = call_args(a);
  if (!args) return wasm::component::host_trap(args.error());
  // A copy of the shared pointer, so the pool outlives the suspension even if the store's handle
  // is reset meanwhile.
  auto pool = *s->pool;
  // Copied as well: a later `open` that replaces the store's name cannot change the one this call
  // is using.
  const std::string database = **s->database;
  const std::string app = s->app_id->text();
  auto answer = call_service<T>(
      cx, [&](std::function<void()> wake) { return send(*pool, database, std::move(*args), app, std::move(wake)); });
  if (!answer) {
    // A closed pool ends the guest with a trap; the other service errors go back as values it can
    // handle.
    if (answer.error().code() == SqlErrorCode::PoolClosed) return wasm::component::host_trap(answer.error().text());
    return answer_error(answer.error());
  }
  if constexpr (std::is_same_v<T, QueryResult>) {
    // The result is copied into host values and then into the guest: a query whose answer is
    // larger than the bound is answered with an error instead.
    if (query_result_bytes(*answer) > kMaxQueryResultBytes)
      return answer_error(SqlError::other(fmt::format("the query result is larger than {} bytes", kMaxQueryResultBytes)));
  }
  return std::vector<Val>{Val::ok(to_val(*answer))};
}

}  // namespace

// The service's code doubles as the case number, so its enumerators have to follow the `error`
// variant: connection-failed 0, bad-parameter 1, query-failed 2, value-conversion-failed 3, other
// 4.
Val error_to_val(const SqlError& e) {
  // PoolClosed never reaches the guest as a value (the call traps); map it to "other" defensively.
  const auto disc = e.code() == SqlErrorCode::PoolClosed ? static_cast<std::uint32_t>(SqlErrorCode::Other)
                                                         : static_cast<std::uint32_t>(e.code());
  return Val::variant(disc, Val::string(e.text()));
}

StateAccessor host_data_accessor() {
  return [](CallContext& cx) -> std::optional<SqlStateView> {
    // The cast from a void pointer checks no type, so nothing but a `SqlState` may be stored under
    // this key.
    auto* state = static_cast<SqlState*>(cx.host_data(std::string(kHostDataKey)).get());
    if (state == nullptr) return std::nullopt;
    // The view points into the shared state, so the name `open` writes through it is there for the
    // next call. It must not outlive that state.
    return state->view();
  };
}

wasm::component::InstancePre::HostData host_data(std::shared_ptr<SqlState> state) {
  wasm::component::InstancePre::HostData data;
  // The cast to void keeps the reference count and the deleter, so the `SqlState` is still
  // destroyed properly with its last owner.
  data.emplace(std::string(kHostDataKey), std::static_pointer_cast<void>(std::move(state)));
  return data;
}

// Looks for every conflicting name first and defines afterwards, so AlreadyDefined leaves the
// linker as it was. An interface of this name that holds only other items is extended.
std::expected<void, RuntimeSqlError> add_to_linker(wasm::component::Linker& linker, StateAccessor state) {
  const std::string name(kInterfaceName);
  if (auto it = linker.instances.find(name); it != linker.instances.end()) {
    const auto& iface = it->second;
    for (const char* f : {"[static]connection.open", "[method]connection.query", "[method]connection.execute"})
      if (iface.funcs.contains(f))
        return std::unexpected(
            RuntimeSqlError(RuntimeSqlErrorCode::AlreadyDefined, fmt::format("`{}` already defines `{}`", name, f)));
    if (iface.resources.contains("connection"))
      return std::unexpected(
          RuntimeSqlError(RuntimeSqlErrorCode::AlreadyDefined, fmt::format("`{}` already defines `connection`", name)));
  }
  auto& iface = linker.instance(name);
  // Dropping a handle leaves the store's database name as it is.
  iface.resource("connection", [](std::uint32_t) {});
  // The order of cases and fields here is what the conversion functions rely on by number; a
  // change has to be made there and in the test component's text as well.
  iface.type("data-type", "enum { null, boolean, number, str, array, object }")
      .type("number", "variant { signed64(s64), unsigned64(u64), float64(f64) }")
      .type("value", "variant { null, boolean(bool), number(number), str(string), array(string), object(string) }")
      .type("column", "record { name: string, data-type: data-type }")
      .type("query-result", "record { columns: list<column>, rows: list<list<value>> }")
      .type("error",
            "variant { connection-failed(string), bad-parameter(string), query-failed(string), "
            "value-conversion-failed(string), other(string) }");
  // Shared by query and execute. Its five parameters are the five that `call_args` insists on.
  constexpr std::string_view kStatementParams =
      "self: borrow<connection>, statement: string, params: list<tuple<string, value>>, "
      "audit-statement: option<string>, audit-params: list<tuple<string, value>>";

  // Neither the name nor the pool is examined here: a database the service does not know, or a
  // missing pool, shows only at the first statement.
  iface.func("[static]connection.open", "func(database: string) -> result<connection, error>", [state](CallContext& cx, std::span<const Val> a) -> HostResult {
    auto s = state(cx);
    if (!complete(s)) return wasm::component::host_trap(std::string(kNoState));
    if (a.empty()) return wasm::component::host_trap(std::string("runtime-sql: open without a database name"));
    // Comes before the assignment, so a refused `open` leaves the name of an earlier successful
    // one in force.
    if (auto admitted = kelv::db::admit_sql_guest(*s->app_id); !admitted) return answer_error(admitted.error());
    *s->database = a[0].str;
    return std::vector<Val>{Val::ok(Val::own(kConnectionRep))};
  });

  // Each function holds its own copy of the accessor and asks it anew on every call, so one linker
  // can serve many stores.
  iface.func("[method]connection.query", fmt::format("func({}) -> result<query-result, error>", kStatementParams), [state](CallContext& cx, std::span<const Val> a) -> HostResult {
    return run_statement<QueryResult>(
        cx, state(cx), a,
        [](kelv::db::WasmSqlPool& pool, const std::string& database, CallArgs args, const std::string& app,
           std::function<void()> wake) {
          return pool.send_query(database, std::move(args.statement), std::move(args.params), app,
                                 std::move(args.audit_statement), std::move(args.audit_params), std::move(wake));
        },
        query_result_to_val);
  });

  // The service's number is returned unchanged, and the size limit does not apply, as that check
  // is compiled in for query results only.
  iface.func("[method]connection.execute", fmt::format("func({}) -> result<u64, error>", kStatementParams), [state](CallContext& cx, std::span<const Val> a) -> HostResult {
    return run_statement<std::uint64_t>(
        cx, state(cx), a,
        [](kelv::db::WasmSqlPool& pool, const std::string& database, CallArgs args, const std::string& app,
           std::function<void()> wake) {
          return pool.send_execute(database, std::move(args.statement), std::move(args.params), app,
                                   std::move(args.audit_statement), std::move(args.audit_params), std::move(wake));
        },
        [](std::uint64_t rows) { return Val::u64(rows); });
  });
  return {};
}

}  // namespace kelv::runtime_sql
