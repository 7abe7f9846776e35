// runtime-sql through a component: a hand-written guest opens a connection, queries and
// executes through the real SQL service on a started store, and is refused when it is not one
// of the platform's own applications.
#include "kelv-runtime-sql/runtime_sql.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../kelv-db/tests/fixture.h"
#include "kelv-db/db.h"
#include "wasm/store.h"

namespace {

using kelv::runtime_sql::SqlState;
using wasm::component::Val;

const char* kComponent = R"((component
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
    (type $exec-t (func (param "self" $borrow) (param "statement" string) (param "params" $params)
                        (param "audit-statement" (option string)) (param "audit-params" $params)
                        (result (result u64 (error $err-e)))))
    (export "[method]connection.execute" (func (type $exec-t)))
  ))
  (import "vesk:kelv/runtime-sql@0.0.1" (instance $sql (type $sql-t)))
  (alias export $sql "connection" (type $conn))
  (alias export $sql "value" (type $value))
  (alias export $sql "query-result" (type $qr))
  (alias export $sql "error" (type $err))
  (alias export $sql "[static]connection.open" (func $open))
  (alias export $sql "[method]connection.query" (func $query))
  (alias export $sql "[method]connection.execute" (func $execute))

  (core module $libc
    (memory (export "memory") 1)
    (global $next (mut i32) (i32.const 1024))
    (func (export "realloc") (param i32 i32 i32 i32) (result i32)
      (local $p i32)
      (local.set $p (i32.and (i32.sub (i32.add (global.get $next) (local.get 2)) (i32.const 1))
                             (i32.sub (i32.const 0) (local.get 2))))
      (global.set $next (i32.add (local.get $p) (local.get 3)))
      (local.get $p)))
  (core instance $libc (instantiate $libc))
  (alias core export $libc "memory" (core memory $mem))
  (alias core export $libc "realloc" (core func $realloc))

  (core module $m
    (import "sql" "open" (func $open (param i32 i32 i32)))
    (import "sql" "query" (func $query (param i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32)))
    (import "sql" "execute" (func $execute (param i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32)))
    (import "sql" "drop" (func $drop (param i32)))
    (import "libc" "realloc" (func $realloc (param i32 i32 i32 i32) (result i32)))
    (import "libc" "memory" (memory 1))
    ;; Opens `db`; on success runs the statement (query or execute) and drops the handle.
    (func $go (param $kind i32) (param $db i32) (param $dblen i32) (param $st i32) (param $stlen i32) (param $p i32)
              (param $plen i32) (result i32)
      (local $a i32) (local $b i32) (local $h i32)
      (local.set $a (call $realloc (i32.const 0) (i32.const 0) (i32.const 8) (i32.const 32)))
      (call $open (local.get $db) (local.get $dblen) (local.get $a))
      (if (i32.load8_u (local.get $a)) (then (return (local.get $a))))
      (local.set $h (i32.load offset=4 (local.get $a)))
      (local.set $b (call $realloc (i32.const 0) (i32.const 0) (i32.const 8) (i32.const 32)))
      (if (local.get $kind)
        (then (call $execute (local.get $h) (local.get $st) (local.get $stlen) (local.get $p) (local.get $plen)
                             (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (local.get $b)))
        (else (call $query (local.get $h) (local.get $st) (local.get $stlen) (local.get $p) (local.get $plen)
                           (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (local.get $b))))
      (call $drop (local.get $h))
      (local.get $b))
    (func (export "run") (param i32 i32 i32 i32 i32 i32) (result i32)
      (call $go (i32.const 0) (local.get 0) (local.get 1) (local.get 2) (local.get 3) (local.get 4) (local.get 5)))
    (func (export "exec") (param i32 i32 i32 i32 i32 i32) (result i32)
      (call $go (i32.const 1) (local.get 0) (local.get 1) (local.get 2) (local.get 3) (local.get 4) (local.get 5))))

  (core func $open-l (canon lower (func $open) (memory $mem) (realloc $realloc)))
  (core func $query-l (canon lower (func $query) (memory $mem) (realloc $realloc)))
  (core func $execute-l (canon lower (func $execute) (memory $mem) (realloc $realloc)))
  (core func $drop-l (canon resource.drop $conn))
  (core instance $sqlc (export "open" (func $open-l)) (export "query" (func $query-l))
                       (export "execute" (func $execute-l)) (export "drop" (func $drop-l)))
  (core instance $main (instantiate $m (with "sql" (instance $sqlc)) (with "libc" (instance $libc))))
  (type $params (list (tuple string $value)))
  (type $res (result $qr (error $err)))
  (type $run-t (func (param "database" string) (param "statement" string) (param "params" $params) (result $res)))
  (func $run (type $run-t) (canon lift (core func $main "run") (memory $mem) (realloc $realloc)))
  (export "run" (func $run))
  (type $eres (result u64 (error $err)))
  (type $exec-t (func (param "database" string) (param "statement" string) (param "params" $params) (result $eres)))
  (func $exec (type $exec-t) (canon lift (core func $main "exec") (memory $mem) (realloc $realloc)))
  (export "exec" (func $exec))
))";

std::vector<std::uint8_t> assemble(const std::filesystem::path& dir) {
  const std::string jco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
  if (!std::filesystem::exists(jco)) return {};
  const auto src = dir / "runtime-sql.wat", out = dir / "runtime-sql.wasm";
  std::ofstream(src) << kComponent;
  const std::string cmd = "'" + jco + "' parse '" + src.string() + "' -o '" + out.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string platform_app() {
  return std::string(kelv::db::kPlatformOrganizationId) + ":" + std::string(kelv::db::kPlatformProjectId) +
         ":console:1.0.0:kelv-localhost::0:hash::";
}

Val param(const char* name, Val v) {
  return Val::tuple({Val::string(name), std::move(v)});
}

class RuntimeSqlTest : public kelv::db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    bytes = assemble(dir);
    if (bytes.empty()) GTEST_SKIP() << "jco unavailable";
    ASSERT_TRUE(kelv::runtime_sql::add_to_linker(linker, kelv::runtime_sql::host_data_accessor()).has_value());
    auto p = wasm::component::InstancePre::create(linker, bytes);
    ASSERT_TRUE(p) << p.error().full_display();
    pre = *p;
  }
  // Runs `func` ("run" or "exec") of a new instance for `state`.
  wasm::component::CallOutcome call(std::shared_ptr<SqlState> state, const char* func, std::string db,
                                    std::string statement, std::vector<Val> params = {}) {
    wasm::Store store;
    auto inst = pre->instantiate(store, kelv::runtime_sql::host_data(state));
    EXPECT_TRUE(inst);
    const Val args[] = {Val::string(std::move(db)), Val::string(std::move(statement)), Val::list(std::move(params))};
    return (*inst)->call(*(*inst)->export_func("", func), args);
  }
  std::vector<std::uint8_t> bytes;
  wasm::component::Linker linker;
  std::shared_ptr<const wasm::component::InstancePre> pre;
};

TEST_F(RuntimeSqlTest, PlatformGuestExecutesAndQueriesBothDatabases) {
  start();
  auto pool = kelv::db::WasmSqlPool::create(2);
  auto app = kelv::runtime_conf::AppId::from_text(platform_app());
  ASSERT_TRUE(app);
  auto state = std::make_shared<SqlState>(*app, pool);
  const std::vector<Val> params = {
      param("n", Val::variant(0)),
      param("b", Val::variant(1, Val::boolean(true))),
      param("i", Val::variant(2, Val::variant(0, Val::s64(-42)))),
      param("u", Val::variant(2, Val::variant(1, Val::u64(std::uint64_t{1} << 63)))),
      param("f", Val::variant(2, Val::variant(2, Val::f64(0.5)))),
      param("s", Val::variant(3, Val::string("text ✓"))),
      param("a", Val::variant(4, Val::string("[1,2]"))),
      param("o", Val::variant(5, Val::string("{\"k\":1}"))),
  };
  for (const char* db : {"app_db", "node_db"}) {
    SCOPED_TRACE(db);
    const std::string table = std::string("guest_") + db;
    auto written =
        call(state, "exec", db,
             "CREATE " + table + ":one CONTENT { n: $n, b: $b, i: $i, u: $u, f: $f, s: $s, a: $a, o: $o }", params);
    ASSERT_TRUE(written.ok()) << written.trap.describe();
    EXPECT_EQ(written.values[0], Val::ok(Val::u64(1))) << wasm::component::to_string(written.values[0]);
    EXPECT_EQ(state->database, std::optional<std::string>(db));

    auto read = call(state, "run", db, "SELECT n, b, i, u, f, s, a, o FROM " + table);
    ASSERT_TRUE(read.ok()) << read.trap.describe();
    const Val& r = read.values[0];
    ASSERT_EQ(r.disc, 0u) << wasm::component::to_string(r);
    const Val& qr = r.items[0];
    std::vector<std::string> names;
    for (const auto& c : qr.items[0].items) names.push_back(c.items[0].str);
    ASSERT_EQ(qr.items[1].items.size(), 1u);
    const Val& row = qr.items[1].items[0];
    ASSERT_EQ(row.items.size(), names.size());
    auto at = [&](const std::string& name) {
      for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) return row.items[k];
      ADD_FAILURE() << "no column " << name;
      return Val::variant(0);
    };
    EXPECT_EQ(at("n"), Val::variant(0));
    EXPECT_EQ(at("b"), Val::variant(1, Val::boolean(true)));
    EXPECT_EQ(at("i"), Val::variant(2, Val::variant(0, Val::s64(-42))));
    EXPECT_EQ(at("u"), Val::variant(2, Val::variant(1, Val::u64(std::uint64_t{1} << 63))));
    EXPECT_EQ(at("f"), Val::variant(2, Val::variant(2, Val::f64(0.5))));
    EXPECT_EQ(at("s"), Val::variant(3, Val::string("text ✓")));
    EXPECT_EQ(at("a"), Val::variant(4, Val::string("[1,2]")));
    EXPECT_EQ(at("o"), Val::variant(5, Val::string("{\"k\":1}")));
  }

  // A name the service does not serve opens, and is refused at the statement.
  auto unknown = call(state, "run", "App-DB", "SELECT * FROM guest_app_db");
  ASSERT_TRUE(unknown.ok()) << unknown.trap.describe();
  EXPECT_EQ(unknown.values[0], Val::err(Val::variant(0, Val::string("Unknown database App-DB"))));
  // A malformed array parameter comes back as the service's conversion error.
  auto bad = call(state, "exec", "app_db", "RETURN $a", {param("a", Val::variant(4, Val::string("[1,")))});
  ASSERT_TRUE(bad.ok()) << bad.trap.describe();
  ASSERT_EQ(bad.values[0].disc, 1u);
  EXPECT_EQ(bad.values[0].items[0].disc, 3u);  // value-conversion-failed
}

TEST_F(RuntimeSqlTest, OtherGuestsAreRefusedAtOpen) {
  start();
  auto pool = kelv::db::WasmSqlPool::create(1);
  for (std::string text :
       {std::string("00000000-0000-0000-0000-000000000000:") + std::string(kelv::db::kPlatformProjectId) + ":app:1.0.0",
        std::string(kelv::db::kPlatformOrganizationId) + ":other:app:1.0.0"}) {
    auto state = std::make_shared<SqlState>(kelv::runtime_conf::AppId::unchecked(text), pool);
    // (The guest hands back open's own answer, laid out like the query's result.)
    auto out = call(state, "run", "app_db", "SELECT * FROM audit");
    ASSERT_TRUE(out.ok()) << out.trap.describe();
    EXPECT_EQ(out.values[0], Val::err(Val::variant(0, Val::string("Authorization to the database failed"))));
    EXPECT_FALSE(state->database.has_value());
  }
}

TEST_F(RuntimeSqlTest, AStoreWithoutTheServiceAnswersNoAvailableConnection) {
  auto app = kelv::runtime_conf::AppId::from_text(platform_app());
  auto state = std::make_shared<SqlState>(*app, nullptr);
  auto out = call(state, "run", "app_db", "SELECT 1");
  ASSERT_TRUE(out.ok()) << out.trap.describe();
  EXPECT_EQ(out.values[0], Val::err(Val::variant(4, Val::string("No available connection"))));
  EXPECT_EQ(state->database, std::optional<std::string>("app_db"));
}

TEST_F(RuntimeSqlTest, AnInstanceWithoutStateTraps) {
  wasm::Store store;
  auto inst = pre->instantiate(store);
  ASSERT_TRUE(inst);
  const Val args[] = {Val::string("app_db"), Val::string("SELECT 1"), Val::list({})};
  auto out = (*inst)->call(*(*inst)->export_func("", "run"), args);
  EXPECT_EQ(out.kind, wasm::component::Outcome::Trap);
  EXPECT_NE(out.trap.message.find("runtime-sql"), std::string::npos) << out.trap.message;
}

TEST(RuntimeSqlLinker, DefiningTwiceIsRefused) {
  wasm::component::Linker linker;
  ASSERT_TRUE(kelv::runtime_sql::add_to_linker(linker, kelv::runtime_sql::host_data_accessor()).has_value());
  auto again = kelv::runtime_sql::add_to_linker(linker, kelv::runtime_sql::host_data_accessor());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), kelv::runtime_sql::RuntimeSqlErrorCode::AlreadyDefined);
}

}  // namespace
