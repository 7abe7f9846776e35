// The application SQL service: admission, parameter and row conversions, statements on both
// databases through the service, audit links and the failure audit.
#include "kelv-db/sql_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kelv-db/testing/fixture.h"
#include "kelv-db/db.h"
#include "telemetry/log.h"

namespace {

using kelv::db::QueryResult;
using kelv::db::SqlColumn;
using kelv::db::SqlError;
using kelv::db::SqlErrorCode;
using kelv::db::SqlKind;
using kelv::db::SqlNumber;
using kelv::db::SqlParams;
using kelv::db::SqlValue;
using kelv::runtime_conf::AppId;
using json = nlohmann::json;

// Checks the SQL service for guest applications, from its separate conversions up to a running
// store. The first tests call the stages alone: admission by application id, parameters into
// engine values, rows into typed columns, audit identifiers into record links. The later ones send
// statements through WasmSqlPool with a database name, parameters, the application id and an
// optional audit statement with its own parameters. The fixture adds a log sink, so a failure can
// be checked both in its answer and in its event. The last tests cover queueing, shutdown and two
// separate databases.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Returns the first match as a pointer into the list, valid while the list is unchanged, or null
// when the name is absent.
const docdb::Value* param(const docdb::Params& params, std::string_view name) {
  for (const auto& [n, v] : params)
    if (n == name) return &v;
  return nullptr;
}

// Collects the service's ERROR events.
class CaptureSink final : public telemetry::Sink {
 public:
  void write(const telemetry::Event& event) override {
    // The target alone decides what is kept; the level is not looked at. Events from other parts
    // of the program would otherwise upset the exact counts in the tests.
    if (event.target != "kelv_db::pool::wasm_sql") return;
    // Events can arrive on the service's thread while the test thread reads the list through
    // snapshot().
    std::lock_guard lock(mutex);
    std::string app;
    bool pool_field = false;
    for (const auto& f : event.fields) {
      if (f.name == "app_id") app = telemetry::field_text(f.value);
      if (f.name == "TARGET" && telemetry::field_text(f.value) == "Runtime Wasm SQL POOL") pool_field = true;
    }
    // The text is copied because the event need not outlive this call. messages and apps grow
    // together, so the same index in both belongs to one event.
    messages.push_back(std::string(event.message));
    apps.push_back(app);
    // One event without the field turns the flag false for good. It starts true, so it says
    // something only once an event has arrived.
    all_have_pool_field = all_have_pool_field && pool_field;
  }
  // Hands out a copy made under the lock, so the caller can go through it while further events are
  // written.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
  std::vector<std::string> apps;
  bool all_have_pool_field = true;
};

// ---------------------------------------------------------------------------------------------
// Admission

TEST(SqlAdmission, OnlyTheReservedOrganisationAndProjectMayOpen) {
  // The first two colon-separated parts decide, and they must match exactly. The refused cases
  // change one thing at a time: another organisation, another project, upper case, a missing part,
  // one extra character, no text at all.
  const std::string org(kelv::db::kPlatformOrganizationId);
  const std::string proj(kelv::db::kPlatformProjectId);
  struct Case {
    std::string text;
    bool admitted;
  } cases[] = {
      {org + ":" + proj + ":console:1.0.0:kelv-localhost::0:hash::", true},
      {"00000000-0000-0000-0000-000000000000:" + proj + ":console:1.0.0", false},
      {org + ":00000000-0000-0000-0000-000000000000:console:1.0.0", false},
      {"2A6F4C9E-75B2-4D1F-9AE8-3C05B7E92D64:" + proj + ":console:1.0.0", false},  // upper case
      {org, false},                                                                // one part only
      {org + "x:" + proj + ":console:1.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The unchecked constructor takes malformed texts such as the empty one, so they reach the
    // admission check itself.
    auto app = std::optional<AppId>(AppId::unchecked(c.text));
    EXPECT_EQ(kelv::db::sql_admits(*app), c.admitted) << c.text;
    // The yes-or-no form and the form with an error must agree on each id.
    auto admitted = kelv::db::admit_sql_guest(*app);
    EXPECT_EQ(admitted.has_value(), c.admitted) << c.text;
    if (!c.admitted) {
      EXPECT_EQ(admitted.error().code(), SqlErrorCode::ConnectionFailed);
      // The same text answers every refused case, so a guest does not learn which part of its id
      // was wrong.
      EXPECT_EQ(admitted.error().text(), "Authorization to the database failed");
      EXPECT_EQ(admitted.error().case_name(), "connection-failed");
    }
  }
}

TEST(SqlError, DebugFormQuotesTheText) {
  // The debug form is the case name with the text in quotes.
  EXPECT_EQ(SqlError::other("No available connection").debug_form(), "Error::Other(\"No available connection\")");
  // display() uses the same form. Quotes and line breaks inside the text are escaped, so the
  // result stays on one line.
  EXPECT_EQ(SqlError::bad_parameter("say \"hi\"\n").display(), "Error::BadParameter(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(SqlError::value_conversion_failed("x").case_name(), "value-conversion-failed");
}

// ---------------------------------------------------------------------------------------------
// Parameters

TEST(SqlParameters, EachCaseBindsItsEngineValue) {
  // One entry per kind of value, plus the edges: unsigned numbers inside and outside the signed
  // range, JSON text with nulls and overflow, array text that holds no array, and a repeated name.
  SqlParams in = {
      {"n", SqlValue::null()},
      {"b", SqlValue::of_bool(true)},
      {"s", SqlValue::of_number(SqlNumber::signed64(-7))},
      {"u5", SqlValue::of_number(SqlNumber::unsigned64(5))},
      {"umax", SqlValue::of_number(SqlNumber::unsigned64(kU64Max))},
      {"f", SqlValue::of_number(SqlNumber::float64(2.5))},
      {"t", SqlValue::str("text")},
      {"a", SqlValue::array(R"( [1, null, "x", 1.0, 1e400] )")},
      {"o", SqlValue::object(R"({"k": null, "v": 18446744073709551615})")},
      {"a_obj", SqlValue::array(R"({"z": 1})")},
      {"a_num", SqlValue::array("42")},
      {"x", SqlValue::str("first")},
      {"x", SqlValue::str("second")},
  };
  auto out = kelv::db::parse_parameters(in);
  ASSERT_TRUE(out.has_value()) << out.error().debug_form();
  EXPECT_EQ(out->size(), 12u);  // the second x replaced the first
  EXPECT_TRUE(param(*out, "n")->is_null());
  EXPECT_EQ(*param(*out, "b"), docdb::Value(true));
  EXPECT_EQ(*param(*out, "s"), docdb::Value(std::int64_t{-7}));
  // 5 was sent as unsigned but fits a signed 64-bit integer, so it is bound as a plain Int.
  EXPECT_EQ(param(*out, "u5")->kind(), docdb::Kind::Int);
  EXPECT_EQ(*param(*out, "u5"), docdb::Value(std::int64_t{5}));
  // The largest unsigned value is not wrapped to -1: it keeps its magnitude.
  ASSERT_TRUE(param(*out, "umax")->as_number().has_value());
  // 2^64 - 1 is about 1.845e19, which lies above the bound; a value wrapped to -1 would lie far
  // below it.
  EXPECT_GT(*param(*out, "umax")->as_number(), 1.8e19);
  EXPECT_EQ(*param(*out, "f"), docdb::Value(2.5));
  EXPECT_EQ(*param(*out, "t"), docdb::Value(std::string("text")));
  const auto* a = param(*out, "a")->as_array();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->size(), 5u);
  // Within JSON text the spelling decides the kind: 1 becomes an Int, while 1.0 further down stays
  // a Float.
  EXPECT_EQ((*a)[0].kind(), docdb::Kind::Int);
  EXPECT_TRUE((*a)[1].is_none());  // null inside JSON text is NONE, unlike a null parameter
  EXPECT_EQ((*a)[3].kind(), docdb::Kind::Float);
  EXPECT_TRUE((*a)[4].is_none());  // beyond the float range
  const auto* o = param(*out, "o")->as_object();
  ASSERT_NE(o, nullptr);
  // A null member drops out of an object. In the array above it keeps its place as NONE, so the
  // array still has 5 elements.
  EXPECT_FALSE(o->contains("k"));
  // 18446744073709551615 is beyond the signed range, so inside JSON text it becomes a Float.
  EXPECT_EQ(o->at("v").kind(), docdb::Kind::Float);
  // The text decides what is bound, not the declared kind: an array parameter holding an object
  // gives an object, and one holding 42 gives an Int.
  EXPECT_NE(param(*out, "a_obj")->as_object(), nullptr);
  EXPECT_EQ(*param(*out, "a_num"), docdb::Value(std::int64_t{42}));
  EXPECT_EQ(*param(*out, "x"), docdb::Value(std::string("second")));
  EXPECT_TRUE(kelv::db::parse_parameters({})->empty());

  // Overflowing numbers become NONE; the same text inside strings is left alone.
  auto strings =
      kelv::db::parse_parameters({{"a", SqlValue::array(R"(["1e400", "q\"-1e999", -1e999, {"k": 2e308}])")}});
  ASSERT_TRUE(strings.has_value()) << strings.error().debug_form();
  const auto* items = param(*strings, "a")->as_array();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0], docdb::Value(std::string("1e400")));
  // The escaped quote does not end the string, so the -1e999 after it is still text. A scan for
  // large numbers has to follow escapes to get this right.
  EXPECT_EQ((*items)[1], docdb::Value(std::string("q\"-1e999")));
  EXPECT_TRUE((*items)[2].is_none());
  // 2e308 is above the largest double, about 1.8e308, so the member becomes NONE and drops out,
  // leaving an empty object.
  EXPECT_EQ((*items)[3], docdb::Value(docdb::Object{}));
  // A lone minus sign is still malformed.
  EXPECT_FALSE(kelv::db::parse_parameters({{"a", SqlValue::array("[-, 1e999]")}}).has_value());
}

TEST(SqlParameters, MalformedJsonTextIsRefusedWithItsPrefix) {
  struct Case {
    SqlValue value;
    std::string prefix;
  } cases[] = {
      {SqlValue::array("[1,2,]"), "Failed to convert the serialized array value back to json. "},
      {SqlValue::array("[1] [2]"), "Failed to convert the serialized array value back to json. "},
      {SqlValue::object("{\"a\":"), "Failed to convert the serialized object value back to json. "},
      {SqlValue::object(std::string(100000, '[') + std::string(100000, ']')),
       "Failed to convert the serialized object value back to json. "},
  };
  for (const auto& c : cases) {
    // A valid parameter goes first to show that one malformed value refuses the whole list. The
    // last case nests 100000 brackets, which must end in an error and not exhaust the stack.
    auto out = kelv::db::parse_parameters({{"ok", SqlValue::str("v")}, {"bad", c.value}});
    // The text is cut to 20 characters because the nested case would put 200000 into the message.
    ASSERT_FALSE(out.has_value()) << c.value.text.substr(0, 20);
    EXPECT_EQ(out.error().code(), SqlErrorCode::ValueConversionFailed);
    // Just the prefix is fixed; what follows it may carry the details of the particular parse
    // error.
    EXPECT_TRUE(out.error().text().starts_with(c.prefix)) << out.error().text();
  }
}

// ---------------------------------------------------------------------------------------------
// Rows

TEST(SqlRows, MembersBecomeTypedColumnsAndValues) {
  // nlohmann::json sorts object keys, so the columns come out as a to j and v[0] to v[9] follow
  // the letters.
  auto row = json::parse(R"({"a": 5, "b": 18446744073709551615, "c": 1.5, "d": 2e3, "e": [1, 2],
                             "f": {"x": "y"}, "g": null, "h": true, "i": "s", "j": -3})");
  auto out = kelv::db::row_to_query_result(row);
  ASSERT_EQ(out.rows.size(), 1u);
  const auto& v = out.rows[0];
  ASSERT_EQ(out.columns.size(), 10u);
  EXPECT_EQ(v[0], SqlValue::of_number(SqlNumber::signed64(5)));
  // The value does not fit a signed 64-bit integer, so it is answered as unsigned. The smaller 5
  // in column a is answered as signed.
  EXPECT_EQ(v[1], SqlValue::of_number(SqlNumber::unsigned64(kU64Max)));
  EXPECT_EQ(v[2], SqlValue::of_number(SqlNumber::float64(1.5)));
  // 2e3 is a whole number, but the exponent makes it a float in JSON, and it stays one.
  EXPECT_EQ(v[3], SqlValue::of_number(SqlNumber::float64(2000)));
  // Nested arrays and objects travel as compact JSON text, so the space in the input is gone.
  EXPECT_EQ(v[4], SqlValue::array("[1,2]"));
  EXPECT_EQ(out.columns[4], (SqlColumn{"e", SqlKind::Array}));
  EXPECT_EQ(v[5], SqlValue::object(R"({"x":"y"})"));
  EXPECT_EQ(v[6], SqlValue::null());
  EXPECT_EQ(out.columns[6].data_type, SqlKind::Null);
  EXPECT_EQ(v[7], SqlValue::of_bool(true));
  EXPECT_EQ(v[8], SqlValue::str("s"));
  EXPECT_EQ(v[9], SqlValue::of_number(SqlNumber::signed64(-3)));

  auto empty = kelv::db::row_to_query_result(json::object());
  EXPECT_TRUE(empty.columns.empty());
  // An empty object is still a row, one without cells; it is not the same as having no rows.
  ASSERT_EQ(empty.rows.size(), 1u);
  EXPECT_TRUE(empty.rows[0].empty());
}

TEST(SqlRows, RowsAlignOnTheUnionOfTheirKeys) {
  // Mixes three objects with a number and a text. The non-objects are skipped, so five inputs give
  // three rows.
  std::vector<json> rows = {json::parse(R"({"a": 1, "b": "x"})"), json(7), json::parse(R"({"c": true, "a": 2})"),
                            json("text"), json::parse("{}")};
  auto out = kelv::db::rows_to_query_result(rows);
  // Columns stand in the order in which their keys first appear: a and b from the first object, c
  // from the next one. Each takes its kind from a row that has the key.
  ASSERT_EQ(out.columns.size(), 3u);
  EXPECT_EQ(out.columns[0], (SqlColumn{"a", SqlKind::Number}));
  EXPECT_EQ(out.columns[1], (SqlColumn{"b", SqlKind::Str}));
  EXPECT_EQ(out.columns[2], (SqlColumn{"c", SqlKind::Boolean}));
  ASSERT_EQ(out.rows.size(), 3u);
  for (const auto& r : out.rows) EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(out.rows[0][2], SqlValue::null());
  EXPECT_EQ(out.rows[1][0], SqlValue::of_number(SqlNumber::signed64(2)));
  EXPECT_EQ(out.rows[1][1], SqlValue::null());
  // The empty object is kept as a row, filled with one null per column.
  EXPECT_EQ(out.rows[2], (std::vector<SqlValue>{SqlValue::null(), SqlValue::null(), SqlValue::null()}));
  // With no object among the inputs there are neither rows nor columns.
  EXPECT_EQ(kelv::db::rows_to_query_result({json(1), json::array()}), QueryResult{});
}

// ---------------------------------------------------------------------------------------------
// Audit links

TEST(SqlAuditLinks, TextIdentifiersBecomeRecordLinks) {
  auto record = docdb::Value::from_json(json::parse(R"({
      "actor": {"type": "user", "account_id": "abc"},
      "resource": {"type": "custom", "custom": "c", "organization_id": "o1", "project_id": "p1"},
      "status": "Success"})"));
  ASSERT_TRUE(record.has_value());
  auto linked = kelv::db::link_audit_ids(*record);
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->field("actor").field("account_id"), docdb::bind_record("account", "abc"));
  EXPECT_EQ(linked->field("resource").field("organization_id"), docdb::bind_record("organization", "o1"));
  EXPECT_EQ(linked->field("resource").field("project_id"), docdb::bind_record("project", "p1"));
  // Fields that hold no identifier pass through unchanged.
  EXPECT_EQ(linked->field("status"), docdb::Value(std::string("Success")));

  // A system actor, a resource without identifiers and non-objects are left alone.
  auto plain = docdb::Value::from_json(json::parse(R"({"actor": {"type": "system", "identifier": "x"},
                                                       "resource": {"type": "invalid"}})"));
  EXPECT_EQ(*kelv::db::link_audit_ids(*plain), *plain);
  // A text, a null and an array have no members to link; they must come back as they are, without
  // an error.
  for (auto v : {docdb::Value(std::string("t")), docdb::Value::null(), docdb::Value(docdb::Array{})})
    EXPECT_EQ(*kelv::db::link_audit_ids(v), v);
}

TEST(SqlAuditLinks, OnlyAStatementWithTheMarkerLinksItsAuditParameter) {
  auto record = *docdb::Value::from_json(json::parse(R"({"actor": {"type": "user", "account_id": "abc"}})"));
  // Both parameters hold the same record, so a later difference between them can come from the
  // name alone.
  docdb::Params params = {{"audit", record}, {"other", record}};
  // This statement reads the audit table but does not contain "CREATE audit CONTENT $audit", so
  // the parameters keep their text identifiers.
  kelv::db::apply_audit_links("SELECT * FROM audit", params);
  EXPECT_EQ(params[0].second, record);
  kelv::db::apply_audit_links("CREATE audit CONTENT $audit", params);
  EXPECT_EQ(params[0].second.field("actor").field("account_id"), docdb::bind_record("account", "abc"));
  EXPECT_EQ(params[1].second, record);  // only the parameter named audit
}

// ---------------------------------------------------------------------------------------------
// The service on a started store

class SqlServiceTest : public kelv::db::testing::StoreTest {
 protected:
  // The store is not started here: one test needs it closed and another changes the options first.
  // The sink is registered before any pool exists, so it sees the events from the first command
  // on.
  void SetUp() override {
    StoreTest::SetUp();
    sink = std::make_shared<CaptureSink>();
    telemetry::add_sink(sink);
  }
  void TearDown() override {
    // Sinks are registered outside the fixture, so they are removed here; a later test would
    // otherwise still write into this one.
    telemetry::clear_sinks();
    StoreTest::TearDown();
  }
  // Has the same form as the admitted case in the admission test, so calls in the tests below are
  // not turned away for their id.
  std::string app_id() const {
    return std::string(kelv::db::kPlatformOrganizationId) + ":" + std::string(kelv::db::kPlatformProjectId) +
           ":console:1.0.0:kelv-localhost::0:hash::";
  }
  std::shared_ptr<CaptureSink> sink;
};

// One parameter for each kind a guest can send. big is 2^63, one more than the largest signed
// 64-bit integer, so it can come back correctly only as unsigned.
SqlParams every_value_type() {
  return {
      {"n", SqlValue::null()},
      {"b", SqlValue::of_bool(true)},
      {"i", SqlValue::of_number(SqlNumber::signed64(-42))},
      {"u", SqlValue::of_number(SqlNumber::unsigned64(7))},
      {"big", SqlValue::of_number(SqlNumber::unsigned64(std::uint64_t{1} << 63))},
      {"f", SqlValue::of_number(SqlNumber::float64(0.25))},
      {"s", SqlValue::str("héllo")},
      {"a", SqlValue::array("[1,\"two\",[3]]")},
      {"o", SqlValue::object(R"({"k":"v","n":1})")},
  };
}

TEST_F(SqlServiceTest, PlatformGuestWritesAndReadsEveryValueTypeOnBothDatabases) {
  start();
  auto pool = kelv::db::WasmSqlPool::create(4);
  // Database names are matched without regard to case, so all four spellings must work.
  for (std::string db : {"app_db", "node_db", "APP_DB", "Node_Db"}) {
    SCOPED_TRACE(db);
    // The hash gives each spelling a table of its own. The names share one store in this test, so
    // a common table would already hold the records one and two in the second round.
    const std::string table = "sql_probe_" + std::to_string(std::hash<std::string>{}(db) % 100000);
    auto written =
        pool->execute(db,
                      "CREATE " + table +
                          ":one CONTENT { n: $n, b: $b, i: $i, u: $u, big: $big, f: $f, s: $s, a: $a, o: $o };"
                          "CREATE " +
                          table + ":two CONTENT { s: 'second', extra: 1 };",
                      every_value_type(), app_id(), std::nullopt, {});
    ASSERT_TRUE(written.has_value()) << written.error().debug_form();
    // The count covers the whole text: one record from each of the two CREATE statements.
    EXPECT_EQ(*written, 2u);

    auto read = pool->query(db,
                            "SELECT n, b, i, u, big, f, s, a, o FROM " + table +
                                ":one; "
                                "SELECT * OMIT id FROM " +
                                table + " ORDER BY s",
                            {}, app_id(), std::nullopt, {});
    ASSERT_TRUE(read.has_value()) << read.error().debug_form();
    // Only the last statement's rows are answered; both rows carry every column.
    ASSERT_EQ(read->rows.size(), 2u);
    std::vector<std::string> names;
    for (const auto& c : read->columns) names.push_back(c.name);
    for (const auto& r : read->rows) EXPECT_EQ(r.size(), names.size());
    // Looks a cell up by column name, so the checks do not depend on column order. An unknown name
    // marks the test as failed and yields null, which lets the remaining checks run.
    auto at = [&](std::size_t row, std::string_view name) {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return read->rows[row][i];
      ADD_FAILURE() << "no column " << name;
      return SqlValue::null();
    };
    // Rows in order of s: "héllo" < "second".
    EXPECT_EQ(at(0, "n"), SqlValue::null());
    EXPECT_EQ(at(0, "b"), SqlValue::of_bool(true));
    EXPECT_EQ(at(0, "i"), SqlValue::of_number(SqlNumber::signed64(-42)));
    // Sent as unsigned, answered as signed: the engine keeps no mark of the original signedness,
    // and 7 fits the signed form.
    EXPECT_EQ(at(0, "u"), SqlValue::of_number(SqlNumber::signed64(7)));
    // 9223372036854775808 has to come back to the last digit, and as unsigned.
    EXPECT_EQ(at(0, "big"), SqlValue::of_number(SqlNumber::unsigned64(std::uint64_t{1} << 63)));
    EXPECT_EQ(at(0, "f"), SqlValue::of_number(SqlNumber::float64(0.25)));
    EXPECT_EQ(at(0, "s"), SqlValue::str("héllo"));
    EXPECT_EQ(at(0, "a"), SqlValue::array("[1,\"two\",[3]]"));
    EXPECT_EQ(at(0, "o"), SqlValue::object(R"({"k":"v","n":1})"));
    EXPECT_EQ(at(0, "extra"), SqlValue::null());  // absent in this row
    EXPECT_EQ(at(1, "extra"), SqlValue::of_number(SqlNumber::signed64(1)));
    // The second record was created without b, so its cell is null, just like a value stored as
    // null.
    EXPECT_EQ(at(1, "b"), SqlValue::null());
  }
  // The two names reach two different databases when they are served separately; here the
  // node database shares the application client, so both tables stand in one store.
  EXPECT_TRUE(sink->snapshot().empty());
}

TEST_F(SqlServiceTest, UnknownDatabasesAndBadParametersAreAnsweredInOrder) {
  start();
  auto pool = kelv::db::WasmSqlPool::create(1);
  // Case is forgiven but nothing else is: a leading space or another separator makes the name
  // unknown.
  for (std::string db : {" app_db", "app-db", "other"}) {
    // The parameter is malformed too, yet the error names the database, so the name is checked
    // before the parameters are parsed.
    auto q = pool->query(db, "SELECT 1", {{"a", SqlValue::array("[1,")}}, app_id(), std::nullopt, {});
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error(), SqlError::connection_failed("Unknown database " + db));
    auto e = pool->execute(db, "SELECT 1", {}, app_id(), std::nullopt, {});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), SqlError::connection_failed("Unknown database " + db));
  }
  EXPECT_TRUE(sink->snapshot().empty());  // unknown databases write no event

  // Valid params but malformed audit params: refused before the statement runs.
  auto e = pool->execute("app_db", "CREATE sql_never:one SET v = 1", {{"v", SqlValue::str("x")}}, app_id(),
                         "CREATE audit CONTENT $audit", {{"audit", SqlValue::object("{")}});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), SqlErrorCode::ValueConversionFailed);
  // The refused statement would have created sql_never:one. An empty answer shows that it did not
  // run, and reading a table nobody wrote to is no error.
  auto never = pool->query("app_db", "SELECT * FROM sql_never", {}, app_id(), std::nullopt, {});
  ASSERT_TRUE(never.has_value());
  EXPECT_TRUE(never->rows.empty());
  auto events = sink->snapshot();
  // The one event belongs to the refused call; the query after it succeeded and logged nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("Wasm SQL Parameter parsing Query error: Error::ValueConversionFailed(\""))
      << events[0];
  EXPECT_TRUE(sink->all_have_pool_field);
  EXPECT_EQ(sink->apps[0], app_id());
}

TEST_F(SqlServiceTest, StatementFailuresAreAnsweredAndAuditedOnTheApplicationDatabase) {
  start();
  auto pool = kelv::db::WasmSqlPool::create(2);
  // The identifiers go in as plain text, the way a guest sends them, so the stored record can show
  // whether they were linked.
  const std::string audit_json =
      std::string(R"({"resource": {"type": "custom", "custom": "sql", "organization_id": ")") +
      std::string(kelv::db::kPlatformOrganizationId) + R"(", "project_id": ")" +
      std::string(kelv::db::kPlatformProjectId) +
      R"("}, "actor": {"type": "user", "account_id": "abc"}, "values": [],
                                    "status": "Failure", "severity": "Warning", "timestamp": "2026-01-02T03:04:05Z"})";
  const std::string create_audit = "CREATE audit CONTENT $audit";

  // A successful statement never runs the audit statement.
  auto ok = pool->execute("node_db", "CREATE sql_ok:one SET v = 1", {}, app_id(), create_audit,
                          {{"audit", SqlValue::object(audit_json)}});
  ASSERT_TRUE(ok.has_value()) << ok.error().debug_form();
  // Counts through the application database's own client and not through the pool, so the check
  // adds no events. A grouped count may answer no row for an empty table, which is taken as 0.
  auto count_audits = [&] {
    auto client = kelv::db::get_db();
    auto r = client->query("SELECT count() AS c FROM audit GROUP ALL");
    auto rows = r->take_json(0);
    return rows->empty() ? 0 : (*rows)[0]["c"].get<int>();
  };
  EXPECT_EQ(count_audits(), 0);

  // A failed transaction on the node database: the real error is answered, and the audit
  // record goes to the application database with its identifiers linked (the caller's statement
  // carries the marker, so its audit parameters are linked).
  auto failed = pool->execute(
      "node_db",
      "-- " + create_audit + "\nBEGIN; CREATE sql_fail:one SET v = 1; CREATE sql_fail:one SET v = 2; COMMIT;", {},
      app_id(), create_audit, {{"audit", SqlValue::object(audit_json)}});
  // The second CREATE uses the id sql_fail:one again, which breaks the transaction. The marker
  // stands behind "--", so it is found in the text without being run as a statement.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), SqlErrorCode::BadParameter);
  // A broken transaction also reports a general failure text. The guest must get the error of the
  // statement that caused it instead.
  EXPECT_EQ(failed.error().text().find(kelv::db::kFailedTransaction), std::string::npos) << failed.error().text();
  EXPECT_EQ(count_audits(), 1);
  auto stored = kelv::db::get_db()->query("SELECT * FROM audit")->take_list(0);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].field("actor").field("account_id"), docdb::bind_record("account", "abc"));
  EXPECT_EQ((*stored)[0].field("resource").field("project_id"),
            docdb::bind_record("project", std::string(kelv::db::kPlatformProjectId)));

  // A query with a failing statement: BadParameter with the first failure, and the event.
  auto q = pool->query("app_db", "SELECT * FROM sql_ok; THROW 'boom'; RETURN 1", {}, app_id(), std::nullopt, {});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().code(), SqlErrorCode::BadParameter);
  // One failing statement fails the whole query, although the one before it succeeded and another
  // follows. The thrown text reaches the guest.
  EXPECT_NE(q.error().text().find("boom"), std::string::npos);

  // A text that does not parse fails as a whole.
  auto broken = pool->query("app_db", "SELEC nonsense FROM", {}, app_id(), std::nullopt, {});
  ASSERT_FALSE(broken.has_value());
  // A text that cannot be parsed is QueryFailed, whereas a parsed statement that fails while
  // running is BadParameter.
  EXPECT_EQ(broken.error().code(), SqlErrorCode::QueryFailed);

  auto events = sink->snapshot();
  // One event for each of the three failures, in call order: the transaction, the thrown error,
  // the unparsable text. The successful statement and the stored audit record add none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].starts_with("Wasm SQL Execute - error: ")) << events[0];
  EXPECT_TRUE(events[1].starts_with("Wasm SQL execute error: Error::BadParameter(")) << events[1];
  EXPECT_TRUE(events[2].starts_with("Wasm SQL Prepare statement execute error: Error::QueryFailed(")) << events[2];
}

TEST_F(SqlServiceTest, AFailingAuditStatementOnlyAddsAnEvent) {
  start();
  auto pool = kelv::db::WasmSqlPool::create(2);
  // Both the statement and its audit statement throw. The caller must be told about 'first', the
  // error of its own statement.
  auto failed = pool->execute("app_db", "THROW 'first'", {}, app_id(), "THROW 'audit broke'", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("first"), std::string::npos);
  auto events = sink->snapshot();
  ASSERT_EQ(events.size(), 2u);
  // The audit failure comes first in the log, so the audit statement runs before the statement's
  // own error is logged.
  EXPECT_TRUE(events[0].starts_with("Wasm SQL Audit-failure: Error::BadParameter(")) << events[0];
  EXPECT_NE(events[0].find("audit broke"), std::string::npos);
}

TEST_F(SqlServiceTest, AnUnopenedDatabaseIsAConnectionFailure) {
  // There is no start() in this test. Creating the pool still works; the closed database shows up
  // when the first command is served.
  auto pool = kelv::db::WasmSqlPool::create(1);
  auto q = pool->query("app_db", "SELECT 1", {}, app_id(), std::nullopt, {});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error(), SqlError::connection_failed("Tried to use an uninitialised database"));
  auto events = sink->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "Wasm SQL connection query error: Error::ConnectionFailed(\"Tried to use an uninitialised database\")");
}

TEST_F(SqlServiceTest, ManyCallersAreServedOneAtATime) {
  start();
  // With a capacity of 1 most of the callers below also have to wait for room in the channel,
  // besides waiting for their answers.
  auto pool = kelv::db::WasmSqlPool::create(1);
  ASSERT_TRUE(pool->execute("app_db", "CREATE sql_counter:c SET n = 0", {}, app_id(), std::nullopt, {}).has_value());
  std::vector<std::thread> callers;
  // The threads count failures here, and the test thread checks the sum once they are done.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // A read-then-write that would lose updates if two ran at once.
        auto r = pool->execute("app_db",
                               "LET $n = (SELECT VALUE n FROM ONLY sql_counter:c); UPDATE sql_counter:c SET n = $n + 1",
                               {}, app_id(), std::nullopt, {});
        if (!r) failures.fetch_add(1);
      }
    });
  }
  // All callers must have finished before the counter is read, and a std::thread that is still
  // joinable when destroyed ends the program.
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  auto q = pool->query("app_db", "SELECT n FROM sql_counter:c", {}, app_id(), std::nullopt, {});
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->rows.size(), 1u);
  // 8 threads with 10 rounds each give 80. Two commands running at once could read the same n, and
  // the sum would come out lower.
  EXPECT_EQ(q->rows[0][0], SqlValue::of_number(SqlNumber::signed64(80)));
}

TEST_F(SqlServiceTest, QueuedCommandsAreAnsweredWhenTheLastHandleGoes) {
  start();
  // Declared outside the block so that the futures outlive the pool.
  std::vector<std::future<std::expected<std::uint64_t, SqlError>>> answers;
  {
    // The capacity of 8 is above the 5 commands, so no send waits. The end of the block drops the
    // last handle, possibly with commands still queued.
    auto pool = kelv::db::WasmSqlPool::create(8);
    for (int i = 0; i < 5; ++i)
      answers.push_back(pool->send_execute("app_db", "CREATE sql_drain SET i = $i",
                                           {{"i", SqlValue::of_number(SqlNumber::signed64(i))}}, app_id(), std::nullopt,
                                           {}));
  }
  for (auto& a : answers) {
    // A command thrown away at shutdown would show here: its promise would be destroyed unanswered
    // and get() would throw.
    auto r = a.get();
    ASSERT_TRUE(r.has_value()) << r.error().debug_form();
    EXPECT_EQ(*r, 1u);
  }
}

}  // namespace

namespace {

// Two stores: "node_db" reaches the node database only, and a failure audit of a node-database
// call still lands in the application database.
TEST_F(SqlServiceTest, SeparateDatabasesKeepTheirOwnRowsAndAuditsGoToTheApplicationDatabase) {
  // The second address gives the node database a store of its own. The options have to be set
  // before start(), which opens the databases.
  options = kelv::db::testing::options_for(conn, "rocksdb://" + (dir / "node-v2").string());
  start();
  // The test stops here if the databases are not separate, since the checks below would mean
  // nothing on a shared store.
  ASSERT_EQ(kelv::db::database_mode(), kelv::db::DatabaseMode::Separate);
  auto pool = kelv::db::WasmSqlPool::create(2);
  ASSERT_TRUE(pool->execute("node_db", "CREATE sql_where:n SET at = 'node'", {}, app_id(), std::nullopt, {}));
  ASSERT_TRUE(pool->execute("app_db", "CREATE sql_where:a SET at = 'app'", {}, app_id(), std::nullopt, {}));
  auto node_rows = pool->query("node_db", "SELECT at FROM sql_where", {}, app_id(), std::nullopt, {});
  ASSERT_TRUE(node_rows.has_value());
  // Both databases hold a table of this name with one row each. Two rows here would mean that the
  // writes went to the same place.
  ASSERT_EQ(node_rows->rows.size(), 1u);
  EXPECT_EQ(node_rows->rows[0][0], SqlValue::str("node"));

  // $s is bound from the audit parameters in the last argument; the statement itself has none.
  auto failed =
      pool->execute("node_db", "THROW 'no'", {}, app_id(),
                    "CREATE audit CONTENT { resource: { type: 'invalid' }, actor: { type: 'system', identifier: 't' }, "
                    "values: [], status: $s, severity: 'Info', timestamp: '2026-01-01T00:00:00Z' }",
                    {{"s", SqlValue::str("Failure")}});
  ASSERT_FALSE(failed.has_value());
  auto in_app = pool->query("app_db", "SELECT status FROM audit", {}, app_id(), std::nullopt, {});
  ASSERT_TRUE(in_app.has_value()) << in_app.error().debug_form();
  ASSERT_EQ(in_app->rows.size(), 1u);
  EXPECT_EQ(in_app->rows[0][0], SqlValue::str("Failure"));
  // The failing call named node_db, yet its audit record must not be there. The row found above in
  // app_db is the one place it was written.
  auto in_node = pool->query("node_db", "SELECT status FROM audit", {}, app_id(), std::nullopt, {});
  ASSERT_TRUE(in_node.has_value());
  EXPECT_TRUE(in_node->rows.empty());
}

}  // namespace

namespace {

// The last handle dropped from the answer callback, on the service's own thread.
TEST_F(SqlServiceTest, TheLastHandleMayGoFromTheAnswerCallback) {
  start();
  auto pool = kelv::db::WasmSqlPool::create(1);
  // A second handle on the heap, so the callback can give it up at a chosen moment with delete. A
  // handle captured by value would live as long as the callback object.
  auto* raw = new std::shared_ptr<kelv::db::WasmSqlPool>(pool);
  std::promise<void> released;
  auto future = pool->send_query("app_db", "RETURN 1", {}, app_id(), std::nullopt, {}, [&released, raw] {
    // Once pool.reset() has run, this delete destroys the pool on the service's own thread. A
    // thread cannot join itself, so that path must not wait for the thread to end.
    delete raw;
    released.set_value();
  });
  pool.reset();  // the callback now holds the last reference
  // The callback refers to this promise on the test's stack, so the test may not go on to its end
  // before the callback has set it.
  released.get_future().wait();
  // The answer must still be there after the pool is gone, so the future may not depend on the
  // pool's lifetime.
  auto answer = future.get();
  EXPECT_TRUE(answer.has_value());
}

}  // namespace

namespace {

// Capacity 1: while the service is busy with one command and a second waits in the channel, a
// third caller waits in its send (it gave no answer callback: it is not a parked guest), and the
// parked callers after it return at once. All are answered in the order they were sent.
TEST_F(SqlServiceTest, AFullChannelMakesCallersWaitForRoomInTurn) {
  start();
  auto pool = kelv::db::WasmSqlPool::create(1);
  // entered tells the test that the service thread is inside the first callback; gate keeps it
  // there until the test lets go.
  std::promise<void> entered, gate;
  auto gate_future = gate.get_future().share();
  std::mutex order_mutex;
  std::vector<int> order;
  // The callbacks run on another thread than the one that reads the order at the end, hence the
  // lock.
  auto record = [&](int n) {
    std::lock_guard lock(order_mutex);
    order.push_back(n);
  };
  auto first = pool->send_query("app_db", "RETURN 1", {}, app_id(), std::nullopt, {}, [&] {
    record(1);
    entered.set_value();
    gate_future.wait();  // holds the service thread
  });
  // Without this wait the second command could be taken out of the channel at once, and the
  // channel would not be full when the third arrives.
  entered.get_future().wait();
  // Takes the single place in the channel. It cannot be served while the first callback holds the
  // service thread.
  auto second = pool->send_query("app_db", "RETURN 2", {}, app_id(), std::nullopt, {}, [&] { record(2); });
  std::atomic<bool> third_sent{false};
  std::future<std::expected<QueryResult, SqlError>> third;
  // The third send is expected to block, so it needs a thread of its own; the test thread has to
  // stay free to open the gate.
  std::thread caller([&] {
    third = pool->send_query("app_db", "RETURN 3", {}, app_id(), std::nullopt, {});
    third_sent = true;
  });
  // Gives the third caller time to get through if the full channel did not hold it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(third_sent.load());
  // Parked callers: were they held, this thread would wait for the gate it opens below.
  auto parked = std::async(std::launch::async, [&] {
    std::vector<std::future<std::expected<QueryResult, SqlError>>> out;
    for (int n : {4, 5})
      out.push_back(pool->send_query("app_db", "RETURN " + std::to_string(n), {}, app_id(), std::nullopt, {},
                                     [&, n] { record(n); }));
    return out;
  });
  // The wait has a limit, so a held caller gives a readable failure and not a test that hangs.
  const bool returned = parked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // An EXPECT and not an ASSERT: leaving the test here would keep the gate shut and destroy a
  // thread that is still joinable.
  EXPECT_TRUE(returned) << "a parked caller was held by the full channel";
  // Frees the service thread. It takes the second command, and the room this makes lets the third
  // caller's send return.
  gate.set_value();
  // The future named third is assigned on that thread, so it may be read only after the join.
  caller.join();
  EXPECT_TRUE(third_sent.load());
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_TRUE(third.get().has_value());
  for (auto& answer : parked.get()) EXPECT_TRUE(answer.get().has_value());
  // An answer's callback runs after its future is ready: releasing the pool joins the service
  // thread, so every callback has run before the order is looked at.
  pool.reset();
  std::lock_guard lock(order_mutex);
  // The third command passed no callback and so leaves no mark. The parked ones, 4 and 5, come
  // after 2 in the order they were sent.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5}));
}

}  // namespace
