// A host resource interface of the runtime-sql shape, linked into a hand-written component: the
// guest opens a connection (owned handle), queries through a borrow, drops it (host destructor),
// and every value case crosses the boundary in both directions through guest memory.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "fixtures.h"
#include "wasm/component/runtime.h"
#include "support/testing/tools.h"

namespace wasm::component {
namespace {

// Links a component that imports a resource interface to host functions, calls into it and checks
// both the values and the failures that come back. The tests share one component text, whose `run`
// calls `open`, `query` and then the resource drop, and returns its outcome through a pointer.
// SqlHost supplies the import, and some tests register a function again on the same linker
// instance to change its behaviour or type. The Linker is filled first, InstancePre::create then
// reports mismatched or absent definitions, and only after that does a Store hold an instance to
// call.
const std::string kComponent = R"((component
  (type $sql-t (instance
    (export $conn "connection" (type (sub resource)))
    (type $number (variant (case "signed64" s64) (case "unsigned64" u64) (case "float64" f64)))
    (export $number-e "number" (type (eq $number)))
    (type $value (variant (case "null") (case "boolean" bool) (case "number" $number-e) (case "str" string)
                          (case "array" string) (case "object" string)))
    (export $value-e "value" (type (eq $value)))
    (type $data-type (enum "null" "boolean" "number" "str" "array" "object"))
    (export $dt-e "data-type" (type (eq $data-type)))
    (type $column (record (field "name" string) (field "data-type" $dt-e)))
    (export $col-e "column" (type (eq $column)))
    (type $qr (record (field "columns" (list $col-e)) (field "rows" (list (list $value-e)))))
    (export $qr-e "query-result" (type (eq $qr)))
    (type $error (variant (case "connection-failed" string) (case "bad-parameter" string) (case "query-failed" string)
                          (case "value-conversion-failed" string) (case "other" string)))
    (export $err-e "error" (type (eq $error)))
    (type $own (own $conn))
    (type $open-t (func (param "database" string) (result (result $own (error $err-e)))))
    (export "[static]connection.open" (func (type $open-t)))
    (type $borrow (borrow $conn))
    (type $params (list (tuple string $value-e)))
    (type $query-t (func (param "self" $borrow) (param "statement" string) (param "params" $params)
                         (param "audit-statement" (option string)) (param "audit-params" $params)
                         (result (result $qr-e (error $err-e)))))
    (export "[method]connection.query" (func (type $query-t)))
  ))
  (import "vesk:kelv/runtime-sql@0.0.1" (instance $sql (type $sql-t)))
  (alias export $sql "connection" (type $conn))
  (alias export $sql "value" (type $value))
  (alias export $sql "query-result" (type $qr))
  (alias export $sql "error" (type $err))
  (alias export $sql "[static]connection.open" (func $open))
  (alias export $sql "[method]connection.query" (func $query))

)" + testing::kBumpAllocator + R"(
  (core module $m
    (import "sql" "open" (func $open (param i32 i32 i32)))
    (import "sql" "query" (func $query (param i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32)))
    (import "sql" "drop" (func $drop (param i32)))
    (import "libc" "realloc" (func $realloc (param i32 i32 i32 i32) (result i32)))
    (import "libc" "memory" (memory 1))
    (func (export "run") (param $db i32) (param $dblen i32) (param $st i32) (param $stlen i32) (param $p i32) (param $plen i32)
                         (result i32)
      (local $a i32) (local $b i32) (local $h i32)
      ;; result<own<connection>, error> and result<query-result, error> put the error at the same place.
      (local.set $a (call $realloc (i32.const 0) (i32.const 0) (i32.const 4) (i32.const 20)))
      (call $open (local.get $db) (local.get $dblen) (local.get $a))
      (if (i32.load8_u (local.get $a)) (then (return (local.get $a))))
      (local.set $h (i32.load offset=4 (local.get $a)))
      (local.set $b (call $realloc (i32.const 0) (i32.const 0) (i32.const 4) (i32.const 20)))
      (call $query (local.get $h) (local.get $st) (local.get $stlen) (local.get $p) (local.get $plen)
                   (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (local.get $b))
      (call $drop (local.get $h))
      (local.get $b))
    (func (export "drop-twice") (param $h i32)
      (call $drop (local.get $h))
      (call $drop (local.get $h))))

  (core func $open-l (canon lower (func $open) (memory $mem) (realloc $realloc)))
  (core func $query-l (canon lower (func $query) (memory $mem) (realloc $realloc)))
  (core func $drop-l (canon resource.drop $conn))
  (core instance $sqlc (export "open" (func $open-l)) (export "query" (func $query-l)) (export "drop" (func $drop-l)))
  (core instance $main (instantiate $m (with "sql" (instance $sqlc)) (with "libc" (instance $libc))))
  (type $params (list (tuple string $value)))
  (type $res (result $qr (error $err)))
  (type $run-t (func (param "database" string) (param "statement" string) (param "params" $params) (result $res)))
  (func $run (type $run-t) (canon lift (core func $main "run") (memory $mem) (realloc $realloc)))
  (export "run" (func $run))
  (type $dt-t (func (param "h" u32)))
  (func $drop-twice (type $dt-t) (canon lift (core func $main "drop-twice")))
  (export "drop-twice" (func $drop-twice))
))";

// The bare names `connection` and `error` refer to what is registered on the same linker instance,
// so the resource and the types have to be registered there before a function uses this text. A
// plain `connection` in the result is an owned handle, as the own<connection> in the mismatch
// message below shows.
constexpr std::string_view kOpenType = "func(database: string) -> result<connection, error>";
// Flattened for the core call this makes eleven i32 values: one for the handle, two each for the
// statement and the params, three for the option, two for the audit params, and the pointer to the
// result area.
constexpr std::string_view kQueryType =
    "func(self: borrow<connection>, statement: string, params: list<tuple<string, value>>, "
    "audit-statement: option<string>, audit-params: list<tuple<string, value>>) -> result<query-result, error>";

// The host side: `open` admits "app_db" only; `query` answers one column per parameter (named
// after it, typed by its case) and one row with the parameters' values.
struct SqlHost {
  // Sum over destructor runs: 1 for a run with the expected rep and a live instance, 100 for one
  // without. A final value of exactly 1 therefore proves a single, correct drop, while a wrong one
  // cannot pass for it.
  int dropped = 0;
  std::string last_statement;
  // The destructor and the query callback capture `this`, so the SqlHost must stay at its address
  // and outlive whatever can still call through the linker. The tests declare it before the Linker
  // and the Store for that reason, since locals are destroyed in reverse order.
  void add(Linker& linker) {
    auto& iface = linker.instance("vesk:kelv/runtime-sql@0.0.1");
    // The destructor receives the rep that `open` put into the handle, not the guest's table
    // index. The condition groups as (rep == 7 && instance present) ? 1 : 100.
    iface.resource("connection", [this](CallContext& cx, std::uint32_t rep) {
      dropped += rep == 7 && cx.instance != nullptr ? 1 : 100;
    });
    // Types are registered before the types that mention them: `number` before `value`,
    // `data-type` before `column`, `column` before `query-result`. The order of cases must match
    // the component, because the Val helpers pick a case by its index.
    iface.type("number", "variant { signed64(s64), unsigned64(u64), float64(f64) }")
        .type("value", "variant { null, boolean(bool), number(number), str(string), array(string), object(string) }")
        .type("data-type", "enum { null, boolean, number, str, array, object }")
        .type("column", "record { name: string, data-type: data-type }")
        .type("query-result", "record { columns: list<column>, rows: list<list<value>> }")
        .type("error",
              "variant { connection-failed(string), bad-parameter(string), query-failed(string), "
              "value-conversion-failed(string), other(string) }");
    iface.func("[static]connection.open", kOpenType, [](CallContext&, std::span<const Val> a) -> HostResult {
      // Variant case 0 of `error` is `connection-failed`. The refusal is an ordinary result value,
      // so the guest keeps running and can hand it on.
      if (a[0].str != "app_db") return std::vector<Val>{Val::err(Val::variant(0, Val::string("Authorization to the database failed")))};
      // 7 is the host's own representation of the connection. The guest sees only a handle index,
      // and the 7 comes back in the borrow given to `query` and in the destructor.
      return std::vector<Val>{Val::ok(Val::own(7))};
    });
    iface.func("[method]connection.query", kQueryType, [this](CallContext&, std::span<const Val> a) -> HostResult {
      // The guest passes a handle index, and it must arrive here translated back to rep 7. A
      // mismatch traps instead of returning an `error` case, so it cannot be mistaken for a query
      // failure.
      if (a[0] != Val::borrow(7)) return host_trap(std::string("wrong connection"));
      last_statement = a[1].str;
      std::vector<Val> columns, row;
      for (const auto& p : a[2].items) {
        // The case index of the value serves directly as the enum index, which works because
        // `value` and `data-type` list their cases in the same order. A `str` value has disc 3 and
        // yields enum 3, `str`; a number yields 2 whichever of its three inner cases it holds.
        columns.push_back(Val::record({Val::string(p.items[0].str), Val::enum_(p.items[1].disc)}));
        row.push_back(p.items[1]);
      }
      // There is one row even without parameters; it is then an empty list next to an empty column
      // list.
      return std::vector<Val>{Val::ok(Val::record({Val::list(std::move(columns)), Val::list({Val::list(std::move(row))})}))};
    });
  }
};

TEST(SqlShape, ResourceAndEveryValueCaseRoundTrip) {
  auto bytes = testing::wat_component("sql-shape", kComponent);
  if (bytes.empty()) KELV_MISSING_TOOL("jco");
  SqlHost host;
  Linker linker;
  host.add(linker);
  auto pre = InstancePre::create(linker, bytes);
  ASSERT_TRUE(pre) << pre.error().full_display();
  Store store;
  auto inst = (*pre)->instantiate(store);
  ASSERT_TRUE(inst) << inst.error().full_display();
  const Func* run = (*inst)->export_func("", "run");
  ASSERT_NE(run, nullptr);

  auto param = [](const char* name, Val v) { return Val::tuple({Val::string(name), std::move(v)}); };
  // Covers the six cases of `value`, with `number` in its three forms. UINT64_MAX would show a
  // mix-up of signed and unsigned, and the check mark takes three bytes in UTF-8, so a string
  // length counted in characters would cut the text short.
  const std::vector<Val> params = {
      param("n", Val::variant(0)),
      param("b", Val::variant(1, Val::boolean(true))),
      param("i", Val::variant(2, Val::variant(0, Val::s64(-42)))),
      param("u", Val::variant(2, Val::variant(1, Val::u64(UINT64_MAX)))),
      param("f", Val::variant(2, Val::variant(2, Val::f64(0.5)))),
      param("s", Val::variant(3, Val::string("text ✓"))),
      param("a", Val::variant(4, Val::string("[1,2]"))),
      param("o", Val::variant(5, Val::string("{\"k\":1}"))),
  };
  const Val args[] = {Val::string("app_db"), Val::string("SELECT $n"), Val::list(params)};
  auto out = (*inst)->call(*run, args);
  ASSERT_TRUE(out.ok()) << out.trap.describe();
  ASSERT_EQ(out.values.size(), 1u);
  const Val& r = out.values[0];
  // Disc 0 is the ok case, whose payload is items[0]. Record fields are read by position: 0 is
  // `columns`, 1 is `rows`.
  ASSERT_EQ(r.disc, 0u) << to_string(r);
  const Val& qr = r.items[0];
  ASSERT_EQ(qr.items[0].items.size(), params.size());
  // Index 4 is the parameter `f`; its value is variant case 2, so the column type must be enum 2,
  // `number`.
  EXPECT_EQ(qr.items[0].items[4], Val::record({Val::string("f"), Val::enum_(2)}));
  ASSERT_EQ(qr.items[1].items.size(), 1u);
  for (std::size_t k = 0; k < params.size(); ++k) EXPECT_EQ(qr.items[1].items[0].items[k], params[k].items[1]) << k;
  EXPECT_EQ(host.last_statement, "SELECT $n");
  // The guest drops the handle after `query` returns, which runs the host destructor once before
  // the call ends.
  EXPECT_EQ(host.dropped, 1);

  // A refused open comes back as the error case; nothing is dropped.
  const Val refused_args[] = {Val::string("node_db"), Val::string("x"), Val::list({})};
  auto refused = (*inst)->call(*run, refused_args);
  ASSERT_TRUE(refused.ok()) << refused.trap.describe();
  // The guest returns the result area of `open` as if it were that of `query`. Both keep the
  // discriminant at byte 0 and the payload at byte 4, so the error reads the same through either
  // type. The 20 bytes allocated fit the larger one: 4 plus two lists of 8.
  EXPECT_EQ(refused.values[0], Val::err(Val::variant(0, Val::string("Authorization to the database failed"))));
  EXPECT_EQ(host.dropped, 1);

  // Dropping a handle that is not in the table traps, it never reaches the host.
  const Func* drop_twice = (*inst)->export_func("", "drop-twice");
  ASSERT_NE(drop_twice, nullptr);
  // Index 1 names no live handle here: the first `run` dropped the one it got and the second never
  // received one. The first of the two drops in the guest therefore traps already.
  const Val h[] = {Val::u32(1)};
  auto bad = (*inst)->call(*drop_twice, h);
  EXPECT_EQ(bad.kind, Outcome::Trap);
  EXPECT_NE(bad.trap.message.find("unknown handle index"), std::string::npos) << bad.trap.message;
  // The count from the first call is unchanged, so the failed lookup ran no destructor.
  EXPECT_EQ(host.dropped, 1);
}

TEST(SqlShape, AsyncHostFunctionSuspendsTheGuest) {
  auto bytes = testing::wat_component("sql-shape", kComponent);
  if (bytes.empty()) KELV_MISSING_TOOL("jco");
  SqlHost host;
  Linker linker;
  host.add(linker);
  // `open` parks the guest until another thread answers.
  std::thread worker;
  // Set just before wake(), so the host function finds it true only if it really stayed suspended
  // until the thread answered. The 5 ms sleep gives an early resume time to show up as false.
  bool woken = false;
  // Registering the name again replaces the `open` that SqlHost added, while its `query` and
  // destructor stay in use.
  linker.instance("vesk:kelv/runtime-sql@0.0.1")
      .func("[static]connection.open", kOpenType, [&](CallContext& cx, std::span<const Val>) -> HostResult {
        // The callback starts the thread and returns at once, so `wake` is moved into the thread
        // to live until it is called. `worker` and `woken` are held by reference and must outlast
        // the call.
        cx.suspend_until([&](std::function<void()> wake) {
          worker = std::thread([&woken, wake = std::move(wake)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            woken = true;
            wake();
          });
        });
        if (!woken) return host_trap(std::string("resumed before the wake-up"));
        // The rep must again be 7, because SqlHost's `query` and destructor both check for it.
        return std::vector<Val>{Val::ok(Val::own(7))};
      });
  auto pre = InstancePre::create(linker, bytes);
  ASSERT_TRUE(pre) << pre.error().full_display();
  Store store;
  auto inst = (*pre)->instantiate(store);
  ASSERT_TRUE(inst);
  const Val args[] = {Val::string("app_db"), Val::string("q"), Val::list({})};
  auto out = (*inst)->call(*(*inst)->export_func("", "run"), args);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread ends the process. If the call stopped before `open` ran, there is no thread, hence
  // the joinable() test.
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(out.ok()) << out.trap.describe();
  EXPECT_TRUE(woken);
  EXPECT_EQ(out.values[0].disc, 0u);
  EXPECT_EQ(host.dropped, 1);
}

TEST(SqlShape, MismatchedFunctionTypeIsNamed) {
  auto bytes = testing::wat_component("sql-shape", kComponent);
  if (bytes.empty()) KELV_MISSING_TOOL("jco");
  SqlHost host;
  Linker linker;
  host.add(linker);
  auto& iface = linker.instance("vesk:kelv/runtime-sql@0.0.1");
  // The hand-built signatures must refer to the very resource registered on this interface, so its
  // type is fetched from the linker instead of being made anew.
  const ResourceType* conn = iface.resource_type("connection");
  const TypePtr error = Type::variant({{"connection-failed", Type::prim(ValKind::String)}, {"bad-parameter", Type::prim(ValKind::String)},
                                       {"query-failed", Type::prim(ValKind::String)},
                                       {"value-conversion-failed", Type::prim(ValKind::String)}, {"other", Type::prim(ValKind::String)}});
  // Only linking is tested, so this is never called; its empty result list would not satisfy the
  // declared result type.
  auto noop = [](CallContext&, std::span<const Val>) -> HostResult { return std::vector<Val>{}; };
  // The exact type links.
  iface.func("[static]connection.open", CFuncType{{{"database", Type::prim(ValKind::String)}}, Type::result(Type::own(conn), error)}, noop);
  EXPECT_TRUE(InstancePre::create(linker, bytes));
  // So does a host function that leaves the parameter unnamed: arguments reach it by position.
  iface.func("[static]connection.open", CFuncType{{{"", Type::prim(ValKind::String)}}, Type::result(Type::own(conn), error)}, noop);
  EXPECT_TRUE(InstancePre::create(linker, bytes));
  // One that names it otherwise does not.
  iface.func("[static]connection.open", CFuncType{{{"name", Type::prim(ValKind::String)}}, Type::result(Type::own(conn), error)}, noop);
  // Parameter and result types equal the component's here, so the differing name alone causes the
  // refusal.
  EXPECT_FALSE(InstancePre::create(linker, bytes));
  // Names inside the types still count: the host reads a variant by its cases.
  const TypePtr renamed = Type::variant({{"connection-failed", Type::prim(ValKind::String)}, {"bad-parameter", Type::prim(ValKind::String)},
                                         {"query-failed", Type::prim(ValKind::String)},
                                         {"value-conversion-failed", Type::prim(ValKind::String)}, {"another", Type::prim(ValKind::String)}});
  iface.func("[static]connection.open", CFuncType{{{"database", Type::prim(ValKind::String)}}, Type::result(Type::own(conn), renamed)}, noop);
  // Only the last case differs, `another` in place of `other`, with the same payload and position;
  // that is enough to refuse the link.
  EXPECT_FALSE(InstancePre::create(linker, bytes));
  // A different parameter type is refused by name.
  iface.func("[static]connection.open", CFuncType{{{"database", Type::prim(ValKind::U32)}}, Type::result(Type::own(conn), error)}, noop);
  auto pre = InstancePre::create(linker, bytes);
  ASSERT_FALSE(pre);
  // The whole text is compared: import, function, then the component's type before the host's.
  // Named types such as `error` are spelled out in full, so the differing parameter can be found
  // in the message alone.
  EXPECT_EQ(pre.error().display(),
            "import `vesk:kelv/runtime-sql@0.0.1`: function `[static]connection.open` has type "
            "func(database: string) -> result<own<connection>, variant { connection-failed(string), "
            "bad-parameter(string), query-failed(string), value-conversion-failed(string), other(string) }> in the "
            "component but func(database: u32) -> result<own<connection>, variant { connection-failed(string), "
            "bad-parameter(string), query-failed(string), value-conversion-failed(string), other(string) }> in the host");
}

TEST(SqlShape, FuelRunningOutInRealloc) {
  auto bytes = testing::wat_component("sql-shape", kComponent);
  if (bytes.empty()) KELV_MISSING_TOOL("jco");
  SqlHost host;
  Linker linker;
  host.add(linker);
  auto pre = InstancePre::create(linker, bytes);
  ASSERT_TRUE(pre);
  StoreConfig sc;
  sc.fuel = 1;  // not even enough for the allocation of the first argument
  Store store(sc);
  auto inst = (*pre)->instantiate(store);
  ASSERT_TRUE(inst);
  const Val args[] = {Val::string("app_db"), Val::string("q"), Val::list({})};
  auto out = (*inst)->call(*(*inst)->export_func("", "run"), args);
  // Copying the argument strings into guest memory calls the guest's realloc before `run` itself
  // starts. Running dry there must be reported as its own outcome, not as a trap.
  EXPECT_EQ(out.kind, Outcome::OutOfFuel) << out.trap.message;
}

// Lowering a host function's results calls the guest's realloc from inside the host function:
// it runs on the guest's own execution, and what stops it stops the guest's call.
TEST(SqlShape, ReallocFromAHostFunctionRunsOnTheGuestsExecution) {
  auto bytes = testing::wat_component("sql-shape", kComponent);
  if (bytes.empty()) KELV_MISSING_TOOL("jco");
  struct Case {
    const char* name;
    std::function<void(wasm::Store&)> in_query;  // run by the host's `query` before it answers
    Outcome expected;
  };
  // Fuel is removed or the interrupt raised while `query` is still in the host, so the next guest
  // code to run is the realloc for its results, and that is where the call has to stop.
  const Case cases[] = {
      {"value", [](wasm::Store&) {}, Outcome::Value},
      {"fuel", [](wasm::Store& s) { s.set_fuel(0); }, Outcome::OutOfFuel},
      {"interrupt", [](wasm::Store& s) { s.interrupt(); }, Outcome::Interrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqlHost host;
    Linker linker;
    host.add(linker);
    // Stays null until `query` runs, which lets the fuel callback ignore what was consumed
    // earlier, such as by the reallocs for the arguments.
    const wasm::Execution* queried = nullptr;
    std::set<const wasm::Execution*> seen;
    auto& iface = linker.instance("vesk:kelv/runtime-sql@0.0.1");
    // Replaces SqlHost's `query` with one that always returns a column named "abc". The non-empty
    // list and string need guest memory, so lowering the result cannot avoid realloc.
    iface.func("[method]connection.query", kQueryType, [&](CallContext& cx, std::span<const Val>) -> HostResult {
      queried = cx.host->store.running_execution();
      c.in_query(cx.host->store);
      return std::vector<Val>{Val::ok(Val::record({Val::list({Val::record({Val::string("abc"), Val::enum_(0)})}), Val::list({})}))};
    });
    auto pre = InstancePre::create(linker, bytes);
    ASSERT_TRUE(pre) << pre.error().full_display();
    Store store;
    // From `query` on, every fuel unit consumed notes the execution it ran on.
    store.set_fuel_yield(1, [&](wasm::Store& s) {
      if (queried != nullptr) seen.insert(s.running_execution());
    });
    auto inst = (*pre)->instantiate(store);
    ASSERT_TRUE(inst);
    const Val args[] = {Val::string("app_db"), Val::string("q"), Val::list({})};
    auto out = (*inst)->call(*(*inst)->export_func("", "run"), args);
    EXPECT_EQ(out.kind, c.expected) << out.trap.describe();
    if (c.expected == Outcome::Value) {
      // Exact equality with a one-element set: a realloc run on some other execution would add a
      // second pointer and fail the test.
      EXPECT_EQ(seen, std::set<const wasm::Execution*>{queried}) << "the reallocs of the results ran on the guest's execution";
      EXPECT_EQ(out.values[0].disc, 0u);
      EXPECT_EQ(host.dropped, 1);
    }
  }
}

TEST(SqlShape, MissingHostFunctionIsNamed) {
  auto bytes = testing::wat_component("sql-shape", kComponent);
  if (bytes.empty()) KELV_MISSING_TOOL("jco");
  Linker linker;
  // The resource is registered, without a destructor, so that the link fails on a function and not
  // on the resource. Both functions are absent, and the message names `query`.
  linker.instance("vesk:kelv/runtime-sql@0.0.1").resource("connection");
  auto pre = InstancePre::create(linker, bytes);
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().display(),
            "import `vesk:kelv/runtime-sql@0.0.1`: the host does not define function `[method]connection.query`");
}

}  // namespace
}  // namespace wasm::component
