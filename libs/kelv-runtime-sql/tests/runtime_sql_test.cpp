// runtime-sql through a component: a hand-written guest opens a connection, queries and
// executes through the real SQL service on a started store, and is refused when it is not one
// of the platform's own applications.
#include "kelv-runtime-sql/runtime_sql.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iterator>
#include <string>
#include <vector>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/db.h"
#include "kelv-db/testing/held_sql_service.h"
#include "kelv-runtime-sql/testing/component.h"
#include "wasm/store.h"
#include "support/testing/tools.h"

namespace {

using kelv::runtime_sql::SqlState;
using wasm::component::Val;
using kelv::runtime_sql::testing::assemble;

// Joins the platform's organization and project ids, the pair that lets a guest open a database.
// OtherGuestsAreRefusedAtOpen changes one of the two at a time and is refused.
std::string platform_app() {
  return std::string(kelv::db::kPlatformOrganizationId) + ":" + std::string(kelv::db::kPlatformProjectId) +
         ":console:1.0.0:kelv-localhost::0:hash::";
}

// A parameter travels as a two-item tuple of name and value; params_from_val turns down a tuple
// that lacks the second item.
Val param(const char* name, Val v) {
  return Val::tuple({Val::string(name), std::move(v)});
}

// SetUp links the interface and prepares the guest once per test, and every call then instantiates
// it afresh from pre. The database is not started here: a test that needs real answers calls
// start() itself, so the others can run against no service or a held one.
class RuntimeSqlTest : public kelv::db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    bytes = assemble(dir);
    if (bytes.empty()) KELV_MISSING_TOOL("jco");
    // Has to come before InstancePre::create, which is given this linker to satisfy the guest's
    // imports. The accessor is how the host functions reach the SqlState that call_in passes to
    // instantiate.
    ASSERT_TRUE(kelv::runtime_sql::add_to_linker(linker, kelv::runtime_sql::host_data_accessor()).has_value());
    auto p = wasm::component::InstancePre::create(linker, bytes);
    ASSERT_TRUE(p) << p.error().full_display();
    pre = *p;
  }
  // Runs `func` ("run" or "exec") of a new instance for `state`.
  wasm::component::CallOutcome call(std::shared_ptr<SqlState> state, const char* func, std::string db,
                                    std::string statement, std::vector<Val> params = {}) {
    // The store lives for one call only, so guest memory cannot carry over between calls. What
    // lasts is the SqlState, which the caller shares and can inspect afterwards.
    wasm::Store store;
    return call_in(store, std::move(state), func, std::move(db), std::move(statement), std::move(params));
  }
  // Takes the store from the caller, so that a test can hold on to it and interrupt the call from
  // another thread.
  wasm::component::CallOutcome call_in(wasm::Store& store, std::shared_ptr<SqlState> state, const char* func,
                                       std::string db, std::string statement, std::vector<Val> params = {}) {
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
  // One parameter for each value case: 0 null, 1 boolean, 2 number, 3 string, 4 array and 5
  // object, the last two as JSON text. A number nests a second variant: 0 signed, 1 unsigned, 2
  // float. The unsigned value 2^63 is one above the largest signed 64-bit integer, so a detour
  // through the signed case would show; 0.5 is exact in binary, so it can be compared for
  // equality.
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
    // A table name per database keeps the second round's CREATE away from the first round's
    // record, and leaves one row for the SELECT to find.
    const std::string table = std::string("guest_") + db;
    auto written =
        call(state, "exec", db,
             "CREATE " + table + ":one CONTENT { n: $n, b: $b, i: $i, u: $u, f: $f, s: $s, a: $a, o: $o }", params);
    ASSERT_TRUE(written.ok()) << written.trap.describe();
    EXPECT_EQ(written.values[0], Val::ok(Val::u64(1))) << wasm::component::to_string(written.values[0]);
    // Both rounds share one state, so the second must replace app_db with node_db here.
    EXPECT_EQ(state->database, std::optional<std::string>(db));

    // This runs in a new instance and store, so the values can only have come back through the
    // database.
    auto read = call(state, "run", db, "SELECT n, b, i, u, f, s, a, o FROM " + table);
    ASSERT_TRUE(read.ok()) << read.trap.describe();
    const Val& r = read.values[0];
    // Case 0 is ok and 1 is err. Stop on an error here, because the lines below read the payload
    // as a query result.
    ASSERT_EQ(r.disc, 0u) << wasm::component::to_string(r);
    // The payload holds the columns in item 0, each starting with its name, and the rows in item
    // 1, each with its values in column order.
    const Val& qr = r.items[0];
    std::vector<std::string> names;
    for (const auto& c : qr.items[0].items) names.push_back(c.items[0].str);
    ASSERT_EQ(qr.items[1].items.size(), 1u);
    const Val& row = qr.items[1].items[0];
    ASSERT_EQ(row.items.size(), names.size());
    // Looks a value up by column name, so the order of the returned columns does not matter. The
    // explicit failure is needed because the fallback is null, which is just what column n
    // expects: a missing n would otherwise pass.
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
  // A refusal is an ordinary err result handed to the guest, not a trap, so the call itself still
  // counts as ok.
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
  // Each text gets one half right: the first has the platform's project under another
  // organization, the second the platform's organization with another project. A check of only one
  // id would let one of them in.
  for (std::string text :
       {std::string("00000000-0000-0000-0000-000000000000:") + std::string(kelv::db::kPlatformProjectId) + ":app:1.0.0",
        std::string(kelv::db::kPlatformOrganizationId) + ":other:app:1.0.0"}) {
    auto state = std::make_shared<SqlState>(kelv::runtime_conf::AppId::unchecked(text), pool);
    // (The guest hands back open's own answer, laid out like the query's result.)
    auto out = call(state, "run", "app_db", "SELECT * FROM audit");
    ASSERT_TRUE(out.ok()) << out.trap.describe();
    EXPECT_EQ(out.values[0], Val::err(Val::variant(0, Val::string("Authorization to the database failed"))));
    // A refused open leaves no database name in the state.
    EXPECT_FALSE(state->database.has_value());
  }
}

// With a null pool the open still goes through and records the name; the lack of a service shows
// only as error case 4 in the result.
TEST_F(RuntimeSqlTest, AStoreWithoutTheServiceAnswersNoAvailableConnection) {
  auto app = kelv::runtime_conf::AppId::from_text(platform_app());
  auto state = std::make_shared<SqlState>(*app, nullptr);
  auto out = call(state, "run", "app_db", "SELECT 1");
  ASSERT_TRUE(out.ok()) << out.trap.describe();
  EXPECT_EQ(out.values[0], Val::err(Val::variant(4, Val::string("No available connection"))));
  EXPECT_EQ(state->database, std::optional<std::string>("app_db"));
}

TEST_F(RuntimeSqlTest, AnInterruptEndsACallTheServiceHasNotAnswered) {
  auto pool = kelv::db::WasmSqlPool::create(2);
  kelv::db::testing::HeldSqlService held(pool);
  auto app = kelv::runtime_conf::AppId::from_text(platform_app());
  ASSERT_TRUE(app);
  auto state = std::make_shared<SqlState>(*app, pool);
  wasm::Store store;
  // The delay gives the call time to reach the held service, so the interrupt meets a waiting
  // call.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    store.interrupt();
  });
  const auto began = std::chrono::steady_clock::now();
  auto out = call_in(store, state, "run", "app_db", "SELECT 1");
  const auto took = std::chrono::steady_clock::now() - began;
  // Joined before any check, since destroying a joinable std::thread ends the process, and before
  // store, which the thread uses, goes out of scope.
  interrupter.join();
  EXPECT_EQ(out.kind, wasm::component::Outcome::Interrupted) << out.trap.describe();
  // The interrupt is due after about 100 ms, so ten seconds leaves ample room for a slow machine
  // while still catching a late wake-up.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The service answers the abandoned statement now; its wake-up must reach nothing.
  held.release();
  EXPECT_FALSE(held.first_answer().has_value());
  // Goes before the pool it was built with: a share kept in the state would keep the pool alive
  // past the reset below.
  state.reset();
  pool.reset();  // drains the queue and joins the service's thread
}

TEST_F(RuntimeSqlTest, AnInstanceWithoutStateTraps) {
  wasm::Store store;
  // Instantiating without host data works; the missing state is only noticed once the guest calls
  // into the interface.
  auto inst = pre->instantiate(store);
  ASSERT_TRUE(inst);
  const Val args[] = {Val::string("app_db"), Val::string("SELECT 1"), Val::list({})};
  auto out = (*inst)->call(*(*inst)->export_func("", "run"), args);
  EXPECT_EQ(out.kind, wasm::component::Outcome::Trap);
  EXPECT_NE(out.trap.message.find("runtime-sql"), std::string::npos) << out.trap.message;
}

TEST(RuntimeSqlLinker, QueryResultsAreMeasuredByWhatTheGuestWouldHold) {
  using kelv::db::QueryResult;
  using kelv::db::SqlValue;
  QueryResult empty;
  EXPECT_EQ(kelv::runtime_sql::query_result_bytes(empty), 0u);
  // Texts count whole, every value and row at least a record's worth: many small values are as
  // costly as a few large ones.
  QueryResult r;
  r.columns = {{"name", kelv::db::SqlKind::Str}};
  r.rows = {{SqlValue::str(std::string(1000, 'x'))}, {SqlValue::null()}};
  // A text costs its length plus 16, a null value 16, and each row another 16. Here that is 20 for
  // the column, 1032 for the first row and 32 for the second, 1084 in all.
  EXPECT_EQ(kelv::runtime_sql::query_result_bytes(r), (4u + 16) + (16 + 1000 + 16) + (16 + 16));
  QueryResult wide;
  // A row with one null costs 32, so the limit divided by 32, rounded down, plus one row always
  // exceeds it. With a limit of 100 that would be 4 rows and 128 bytes.
  wide.rows.assign(kelv::runtime_sql::kMaxQueryResultBytes / 32 + 1, {SqlValue::null()});
  EXPECT_GT(kelv::runtime_sql::query_result_bytes(wide), kelv::runtime_sql::kMaxQueryResultBytes);
}

TEST(RuntimeSqlLinker, DefiningTwiceIsRefused) {
  // The linker is this test's own, so the first definition succeeds and only the second can clash.
  wasm::component::Linker linker;
  ASSERT_TRUE(kelv::runtime_sql::add_to_linker(linker, kelv::runtime_sql::host_data_accessor()).has_value());
  auto again = kelv::runtime_sql::add_to_linker(linker, kelv::runtime_sql::host_data_accessor());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), kelv::runtime_sql::RuntimeSqlErrorCode::AlreadyDefined);
}

TEST(RuntimeSqlLinker, ValuesTheInterfaceDoesNotAllowAreMalformedWithTheirReason) {
  struct Case {
    Val params;
    const char* text;
  };
  // The cases work inwards: the pair, the value case (0 to 5), its payload, the number case (0 to
  // 2) and its payload. Calling params_from_val directly allows shapes that a typed guest could
  // not send.
  const Case cases[] = {
      {Val::list({Val::tuple({Val::string("a")})}), "runtime-sql: a parameter is not a pair"},
      {Val::list({Val::tuple({Val::string("a"), Val::variant(9)})}), "runtime-sql: value case 9 out of range"},
      {Val::list({Val::tuple({Val::string("a"), Val::variant(1)})}),
       "runtime-sql: a boolean value without its payload"},
      {Val::list({Val::tuple({Val::string("a"), Val::variant(2, Val::variant(7, Val::s64(1)))})}),
       "runtime-sql: number case 7 out of range"},
      {Val::list({Val::tuple({Val::string("a"), Val::variant(2, Val::variant(0))})}),
       "runtime-sql: a number without its payload"},
  };
  for (const auto& c : cases) {
    auto params = kelv::runtime_sql::params_from_val(c.params);
    ASSERT_FALSE(params.has_value()) << c.text;
    EXPECT_EQ(params.error().code(), kelv::runtime_sql::RuntimeSqlErrorCode::MalformedValue);
    EXPECT_EQ(params.error().display(), c.text);
  }
}

}  // namespace
