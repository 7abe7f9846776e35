// Indexes over fields that hold arrays: one entry per element, uniqueness per element, composite
// indexes, the planner's lookups giving exactly what a scan gives, and the rebuild of stores whose
// indexes were written with one entry per whole array.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "docdb/client.h"
#include "query_text.h"
#include "encoding/keys.h"
#include "encoding/value_codec.h"
#include "exec/engine.h"
#include "exec/index.h"
#include "exec/plan.h"

namespace {

using docdb::Client;

using docdb_test::one;
using docdb_test::run;

// A RocksDB store in a fresh folder, so that a test reaches the engine behind the client.
struct Store {
  std::filesystem::path dir;
  std::string address;
  explicit Store(std::string_view name)
      : dir(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))),
        address("rocksdb://" + dir.string()) {
    std::filesystem::remove_all(dir);
  }
  ~Store() { std::filesystem::remove_all(dir); }
  Client client() const {
    auto c = Client::connect(address).value();
    EXPECT_TRUE(c.use("test", "test"));
    return c;
  }
  std::shared_ptr<docdb::engine::Engine> engine() const { return docdb::engine::Engine::open(address).value(); }
};

// The entries of one index, each as "values | record key" in JSON.
std::vector<std::string> entries(docdb::engine::Engine& engine, std::string_view table, std::string_view index) {
  namespace enc = docdb::enc;
  std::string prefix = enc::index_prefix(enc::db_prefix("test", "test"), table, index);
  auto tx = engine.store().begin(true);
  std::vector<std::string> out;
  auto r = tx->scan(prefix, enc::prefix_end(prefix), {}, [&](std::string_view key, std::string_view value) {
    std::string_view rest = key.substr(prefix.size());
    if (rest.size() == 1 && rest[0] == '\0') {
      out.emplace_back("<array marker>");
      return true;
    }
    std::string text;
    while (!rest.empty()) {
      std::string_view before = rest;
      auto v = enc::read_ordered(rest);
      if (!v) {
        rest = before;
        break;
      }
      text += v->to_json().dump() + " ";
      // A plain entry ends with the record key, which reads as a value too; stop before it.
      std::string_view probe = rest;
      if (value.empty() && !probe.empty()) {
        std::string_view k = rest;
        if (enc::read_record_key(k) && k.empty()) break;
      }
    }
    std::string_view keypart = value.empty() ? rest : value;
    auto rk = enc::read_record_key(keypart);
    text += "| " + (rk ? docdb::Value(docdb::RecordId{std::string(table), *rk}).to_json().dump() : std::string("?"));
    out.push_back(text);
    return true;
  });
  EXPECT_TRUE(r.has_value());
  return out;
}

// Each query with the planner on and off: the same answer, and with it on, a scan only where
// `scans` says so.
struct PlanCase {
  const char* text;
  const char* expect;
  bool scans = false;
};

void check_plans(Client& db, docdb::engine::Engine& engine, std::initializer_list<PlanCase> cases) {
  auto& sw = docdb::engine::planner_switches();
  for (const auto& c : cases) {
    for (bool on : {true, false}) {
      sw = {on, on, on, on};
      auto before = engine.table_scans.load();
      EXPECT_EQ(one(db, c.text), c.expect) << c.text << " (planner " << (on ? "on" : "off") << ")";
      if (on) {
        EXPECT_EQ(engine.table_scans.load() > before, c.scans) << c.text;
      }
    }
  }
  sw = {};
}

TEST(ArrayIndexes, EntriesPerDistinctElementFollowEveryWrite) {
  Store store("docdb-ix-entries");
  auto db = store.client();
  auto engine = store.engine();
  run(db, "DEFINE INDEX by_tags ON t FIELDS tags;"
          "CREATE t:1 SET tags = ['x', 'y', 'x']; CREATE t:2 SET tags = 'x'; CREATE t:3 SET tags = [];");
  EXPECT_EQ(entries(*engine, "t", "by_tags"),
            (std::vector<std::string>{"<array marker>", "\"x\" | \"t:1\"", "\"x\" | \"t:2\"", "\"y\" | \"t:1\"",
                                      "[] | \"t:3\""}));
  run(db, "UPDATE t:1 SET tags = ['y', 'z']; UPDATE t:3 SET tags = ['x']; DELETE t:2;");
  EXPECT_EQ(entries(*engine, "t", "by_tags"),
            (std::vector<std::string>{"<array marker>", "\"x\" | \"t:3\"", "\"y\" | \"t:1\"", "\"z\" | \"t:1\""}));
  // A failed write keeps the entries as they were.
  run(db, "DEFINE INDEX one_tag ON t FIELDS tags UNIQUE");
  EXPECT_EQ(one(db, "UPDATE t:1 SET tags = ['q', 'x']"), "ERR: Database index `one_tag` already contains 'x', with record `t:3`");
  EXPECT_EQ(entries(*engine, "t", "one_tag"),
            (std::vector<std::string>{"<array marker>", "\"x\" | \"t:3\"", "\"y\" | \"t:1\"", "\"z\" | \"t:1\""}));
  // A cross product too large to index is refused, not stored.
  run(db, "DEFINE INDEX pairs ON w FIELDS a, b");
  std::string many = "[";
  for (int i = 0; i < 400; ++i) many += std::to_string(i) + ",";
  many.back() = ']';
  EXPECT_EQ(one(db, "CREATE w:1 SET a = " + many + ", b = " + many + " RETURN NONE").substr(0, 40),
            "ERR: Cannot store w:1: index `pairs` wou");
  EXPECT_EQ(one(db, "SELECT VALUE id FROM w"), "[]");
}

TEST(ArrayIndexes, UniqueIndexesHoldEachElementOnce) {
  Store store("docdb-ix-unique");
  auto db = store.client();
  run(db, "DEFINE INDEX ux ON u FIELDS tags UNIQUE; DEFINE INDEX cx ON c FIELDS a, tags UNIQUE;");
  // The reference engine's answers, statement by statement.
  std::vector<std::pair<const char*, const char*>> cases = {
      {"CREATE u:1 SET tags = ['x', 'y'] RETURN NONE", "[]"},
      {"CREATE u:2 SET tags = ['y', 'z']", "ERR: Database index `ux` already contains 'y', with record `u:1`"},
      {"CREATE u:3 SET tags = ['z', 'x', 'x']", "ERR: Database index `ux` already contains 'x', with record `u:1`"},
      {"CREATE u:4 SET tags = [] RETURN NONE", "[]"},
      {"CREATE u:5 SET tags = [] RETURN NONE", "[]"},
      {"CREATE u:6 SET tags = NULL RETURN NONE", "[]"},
      {"CREATE u:7 SET tags = NULL RETURN NONE", "[]"},
      {"CREATE u:8 SET tags = 'z' RETURN NONE", "[]"},
      {"CREATE u:9 SET tags = ['z']", "ERR: Database index `ux` already contains 'z', with record `u:8`"},
      {"UPDATE u:1 SET tags = ['x', 'w'] RETURN NONE", "[]"},
      {"CREATE u:10 SET tags = ['y'] RETURN NONE", "[]"},
      {"CREATE u:11 SET tags = [NULL, 'q'] RETURN NONE", "[]"},
      {"CREATE u:12 SET tags = [NULL, 'r'] RETURN NONE", "[]"},
      {"CREATE u:13 SET tags = [[1, 2]] RETURN NONE", "[]"},
      {"CREATE u:14 SET tags = [1, 2] RETURN NONE", "[]"},
      {"CREATE u:15 SET tags = [[1, 2]]", "ERR: Database index `ux` already contains [1, 2], with record `u:13`"},
      {"DELETE u:1; CREATE u:16 SET tags = ['w'] RETURN NONE", "[]"},
      {"CREATE c:1 SET a = 1, tags = ['x', 'y'] RETURN NONE", "[]"},
      {"CREATE c:2 SET a = 1, tags = ['y']", "ERR: Database index `cx` already contains [1, 'y'], with record `c:1`"},
      {"CREATE c:3 SET a = 2, tags = ['y'] RETURN NONE", "[]"},
      {"CREATE c:4 SET a = [1, 2], tags = ['z', 'w'] RETURN NONE", "[]"},
      {"CREATE c:5 SET a = 2, tags = 'w'", "ERR: Database index `cx` already contains [2, 'w'], with record `c:4`"},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(one(db, text), expect) << text;
}

TEST(ArrayIndexes, LookupsGiveWhatAScanGives) {
  Store store("docdb-ix-plan");
  auto db = store.client();
  auto engine = store.engine();
  run(db, "DEFINE INDEX by_tags ON t FIELDS tags;"
          "CREATE t:1 SET tags = ['x', 'y'], n = 0; CREATE t:2 SET tags = 'x', n = 0; CREATE t:3 SET tags = ['y'], n = 0;"
          "CREATE t:4 SET tags = [], n = 0; CREATE t:5 SET tags = [['x']], n = 0; CREATE t:6 SET tags = ['x', 'x'], n = 0;"
          "CREATE t:7 SET tags = 'axb', n = 0; CREATE t:8 SET tags = { a: 'x' }, n = 0; CREATE t:9 SET tags = [1.0, 2], n = 0;"
          "CREATE t:10 SET tags = 1, n = 0; CREATE t:11 SET tags = NULL, n = 0; CREATE t:12 SET n = 0;"
          "CREATE t:13 SET tags = [[1]], n = 0;"
          // A field that can only hold lists answers CONTAINS through its index.
          "DEFINE FIELD tags ON l TYPE option<array<string>>; DEFINE INDEX by_tags ON l FIELDS tags;"
          "DEFINE INDEX by_k_tags ON l FIELDS k, tags;"
          "CREATE l:1 SET tags = ['x', 'y'], k = 1; CREATE l:2 SET tags = ['y'], k = 1; CREATE l:3 SET k = 2;"
          "CREATE l:4 SET tags = ['x'], k = 2; CREATE l:5 SET tags = [], k = 1;");
  check_plans(db, *engine,
              {
                  {"SELECT VALUE id FROM t WHERE tags = 'x'", R"(["t:2"])"},
                  {"SELECT VALUE id FROM t WHERE tags = ['x', 'y']", R"(["t:1"])"},
                  {"SELECT VALUE id FROM t WHERE tags = ['x']", "[]"},
                  {"SELECT VALUE id FROM t WHERE tags = [['x']]", R"(["t:5"])"},
                  {"SELECT VALUE id FROM t WHERE tags = []", R"(["t:4"])"},
                  {"SELECT VALUE id FROM t WHERE tags = NULL", R"(["t:11"])"},
                  {"SELECT VALUE id FROM t WHERE tags = NONE", R"(["t:12"])"},
                  {"SELECT VALUE id FROM t WHERE tags = 1.0", R"(["t:10"])"},
                  {"SELECT VALUE id FROM t WHERE tags = [1, 2.0]", R"(["t:9"])"},
                  {"SELECT VALUE id FROM t WHERE tags = { a: 'x' }", R"(["t:8"])"},
                  // [1] and [1.0] are equal but stored apart: left to a scan.
                  {"SELECT VALUE id FROM t WHERE tags = [[1.0]]", R"(["t:13"])", true},
                  // Strings contain substrings and objects their values: left to a scan on an untyped field.
                  {"SELECT VALUE id FROM t WHERE tags CONTAINS 'x'", R"(["t:1","t:2","t:6","t:7","t:8"])", true},
                  // IN a list: one lookup per element, each record once, in key order.
                  {"SELECT VALUE id FROM t WHERE tags IN ['x', 1, []]", R"(["t:2","t:4","t:10"])"},
                  {"SELECT VALUE id FROM t WHERE tags IN [['x', 'y'], 'axb', 'x']", R"(["t:1","t:2","t:7"])"},
                  {"SELECT VALUE id FROM t WHERE tags IN []", "[]"},
                  {"SELECT VALUE id FROM t WHERE id IN [t:3, t:1, t:3, u:1, 't:2']", R"(["t:1","t:3"])"},
                  // IN a string tests a substring: left to a scan.
                  {"SELECT VALUE id FROM t WHERE tags IN 'axb'", R"(["t:2","t:7"])", true},
                  {"SELECT VALUE id FROM l WHERE tags CONTAINS 'x'", R"(["l:1","l:4"])"},
                  {"SELECT VALUE id FROM l WHERE tags CONTAINS 'x' AND tags CONTAINS 'y'", R"(["l:1"])"},
                  {"SELECT VALUE id FROM l WHERE k = 1 AND tags CONTAINS 'y'", R"(["l:1","l:2"])"},
                  {"SELECT VALUE id FROM l WHERE k = 1 AND tags = ['y']", R"(["l:2"])"},
                  {"SELECT VALUE id FROM l WHERE tags CONTAINS NONE", "[]"},
                  {"SELECT VALUE id FROM l WHERE tags = NONE", R"(["l:3"])"},
              });
  // Writes through an index lookup touch each record once, however many entries it has.
  check_plans(db, *engine,
              {
                  {"UPDATE t SET n += 1 WHERE tags = ['x', 'x'] RETURN NONE", "[]"},
                  {"UPDATE t SET m += 1 WHERE id IN [t:6, t:6] AND tags IN [['x', 'x'], ['x', 'x']] RETURN NONE", "[]"},
                  {"SELECT VALUE m FROM t:6", "[2]"},
                  {"UPDATE l SET n += 1 WHERE tags CONTAINS 'x' RETURN NONE", "[]"},
                  {"SELECT VALUE n FROM t:6", "[2]"},
                  {"SELECT VALUE n FROM l:1", "[2]"},
              });
  EXPECT_EQ(one(db, "DELETE l WHERE tags CONTAINS 'y' RETURN BEFORE"),
            R"([{"id":"l:1","k":1,"n":2,"tags":["x","y"]},{"id":"l:2","k":1,"tags":["y"]}])");
}

// A value the row under test cannot change is looked up once: a path into a parameter, and a
// subquery that reads only its own rows (an event's `in IN (SELECT … WHERE in = $value.id)` is
// one). A subquery that reads the outer row stays a per-row test.
TEST(ArrayIndexes, ValuesNoRowChangesAreLookedUp) {
  Store store("docdb-ix-constant");
  auto db = store.client();
  auto engine = store.engine();
  run(db, "DEFINE INDEX by_in ON e FIELDS in; DEFINE INDEX by_in ON f FIELDS in;"
          "CREATE e:1 SET in = 'a', out = 'v1'; CREATE e:2 SET in = 'b', out = 'v2'; CREATE e:3 SET in = 'a', out = 'v3';"
          "CREATE f:1 SET in = 'v1', out = 'r1'; CREATE f:2 SET in = 'v2', out = 'r2'; CREATE f:3 SET in = 'v3', out = 'r3';"
          "CREATE f:4 SET in = 'v9', out = 'r4';");
  check_plans(db, *engine,
              {
                  {"LET $v = { id: 'a' }; SELECT VALUE id FROM e WHERE in = $v.id", R"(["e:1","e:3"])"},
                  {"LET $v = { id: { key: 'b' } }; SELECT VALUE id FROM e WHERE in = $v.id.key", R"(["e:2"])"},
                  {"SELECT VALUE out FROM f WHERE in IN (SELECT VALUE out FROM e WHERE in = 'a')", R"(["r1","r3"])"},
                  {"LET $v = { id: 'b' }; SELECT VALUE out FROM f WHERE in IN (SELECT VALUE out FROM e WHERE in = $v.id)",
                   R"(["r2"])"},
                  // Bare fields inside the subquery are its own rows'.
                  {"SELECT VALUE out FROM f WHERE in IN (SELECT VALUE out FROM e WHERE in = 'b' AND out = 'v2')",
                   R"(["r2"])"},
                  // The outer row through $parent: tested row by row.
                  {"SELECT VALUE id FROM f WHERE in IN (SELECT VALUE out FROM e WHERE out = $parent.in)",
                   R"(["f:1","f:2","f:3"])", true},
              });
  // A subquery over paths from its own rows (`id[0]`, as the billing checks' counters name their
  // application): the records it names are read by id, not the whole table with the subquery run
  // for each. Its scan runs once to plan and once more for the one record it names (the WHERE is
  // applied whole to what the plan yields).
  run(db, "CREATE app:1 SET enabled = true; CREATE app:2 SET enabled = true; CREATE app:3 SET enabled = false;"
          "CREATE counter:[app:1, 'm'] SET n = 9; CREATE counter:[app:2, 'x'] SET n = 9; CREATE counter:[app:3, 'm'] SET n = 9;");
  const std::string billing =
      "UPDATE app SET enabled = false WHERE enabled = true AND id IN (SELECT VALUE id[0] FROM counter WHERE n > 5 AND id[1] = 'm' "
      "AND id[0].enabled = true) RETURN id";
  const auto before = engine->table_scans.load();
  EXPECT_EQ(one(db, billing), R"([{"id":"app:1"}])");
  EXPECT_EQ(engine->table_scans.load() - before, 2u);
}

TEST(ArrayIndexes, OrderByAnIndexWalksItOnlyWhereItsOrderHolds) {
  Store store("docdb-ix-order");
  auto db = store.client();
  auto engine = store.engine();
  run(db, "DEFINE INDEX by_v ON o FIELDS v; DEFINE INDEX by_w_tags ON p FIELDS w, tags;"
          "CREATE o:1 SET v = 'b'; CREATE o:2 SET v = 'c'; CREATE o:3 SET v = 'a';"
          "CREATE p:1 SET w = 2, tags = ['x', 'y']; CREATE p:2 SET w = 1, tags = ['z']; CREATE p:3 SET w = 3, tags = [];");
  check_plans(db, *engine,
              {
                  {"SELECT v FROM o ORDER BY v LIMIT 2", R"([{"v":"a"},{"v":"b"}])"},
                  // A later array column lists a record once per element: each still comes once.
                  {"SELECT w FROM p ORDER BY w DESC LIMIT 2", R"([{"w":3},{"w":2}])"},
              });
  // An array in the ordered field: its elements' entries are spread over the index.
  run(db, "CREATE o:4 SET v = ['0']");
  check_plans(db, *engine, {{"SELECT v FROM o ORDER BY v LIMIT 2", R"([{"v":"a"},{"v":"b"}])", true},
                            {"SELECT v FROM o ORDER BY v DESC LIMIT 1", R"([{"v":["0"]}])", true}});
  // Ints and floats compare as numbers but are stored apart.
  run(db, "DEFINE INDEX by_n ON q FIELDS n; CREATE q:1 SET n = 1; CREATE q:2 SET n = 5;");
  check_plans(db, *engine, {{"SELECT n FROM q ORDER BY n LIMIT 2", R"([{"n":1},{"n":5}])"}});
  run(db, "CREATE q:3 SET n = 2.5");
  check_plans(db, *engine, {{"SELECT n FROM q ORDER BY n LIMIT 2", R"([{"n":1},{"n":2.5}])", true}});
}

// The runtime's schema indexes each region's list of trigger objects; its texts filter the list
// with `triggers[WHERE …]` and rewrite it whole.
TEST(ArrayIndexes, TheRuntimesTriggerIndexKeepsOneEntryPerTrigger) {
  Store store("docdb-ix-triggers");
  auto db = store.client();
  auto engine = store.engine();
  run(db, "DEFINE INDEX IF NOT EXISTS application_region_triggers_ty ON TABLE application_region FIELDS triggers;"
          "CREATE application_region:1 SET active = true, triggers = [{ ty: 'Http', domain: 'a.example', path: '/' },"
          " { ty: 'Cronjob', schedule: '0 * * * * *' }];"
          "CREATE application_region:2 SET active = true, triggers = [{ ty: 'Http', domain: 'a.example', path: '/' }];"
          "CREATE application_region:3 SET active = false, triggers = [];");
  EXPECT_EQ(entries(*engine, "application_region", "application_region_triggers_ty").size(), 5u);
  EXPECT_EQ(one(db, "LET $_MIGRATE_TRIGGERS = (SELECT id, triggers FROM application_region WHERE "
                    "active=true AND triggers[WHERE ty = 'Http']);"
                    "UPDATE $_MIGRATE_TRIGGERS SET triggers = $this.triggers RETURN NONE;"
                    "SELECT VALUE id FROM application_region WHERE active = true AND triggers[WHERE ty = 'Cronjob']"),
            R"(["application_region:1"])");
  run(db, "UPDATE application_region:1 SET triggers = [{ ty: 'Http', domain: 'a.example', path: '/' }]");
  EXPECT_EQ(entries(*engine, "application_region", "application_region_triggers_ty"),
            (std::vector<std::string>{"<array marker>", R"([] | "application_region:3")",
                                      R"({"domain":"a.example","path":"/","ty":"Http"} | "application_region:1")",
                                      R"({"domain":"a.example","path":"/","ty":"Http"} | "application_region:2")"}));
}

// A store written when indexes kept one entry per whole array: the entries are rebuilt when the
// database is first used, and nothing of it is lost.
TEST(ArrayIndexes, StoresOfTheOlderFormatAreRebuiltOnFirstUse) {
  namespace enc = docdb::enc;
  Store store("docdb-ix-upgrade");
  std::string db_prefix = enc::db_prefix("test", "test");
  {
    auto db = store.client();
    run(db, "DEFINE FIELD tags ON t TYPE array<string>; DEFINE INDEX by_tags ON t FIELDS tags;"
            "DEFINE INDEX one_tag ON t FIELDS tags UNIQUE; DEFINE INDEX by_n ON t FIELDS n;"
            "CREATE t:1 SET tags = ['a', 'b'], n = 1; CREATE t:2 SET tags = ['c'], n = 2;");
    // Write t:3 and all index entries the way the older format did, sharing 'b' with t:1 in the
    // unique index (which that format allowed), and drop the format key.
    auto engine = store.engine();
    auto tx = engine->store().begin(false);
    for (std::int64_t id : {3, 5}) {
      docdb::Array tags = id == 3 ? docdb::Array{docdb::Value("b"), docdb::Value("d")} : docdb::Array{};
      docdb::Object doc{{"id", docdb::Value(docdb::RecordId{"t", docdb::RecordKey(id)})},
                        {"tags", docdb::Value(tags)},
                        {"n", docdb::Value(id)}};
      ASSERT_TRUE(tx->put(enc::record_key(db_prefix, docdb::RecordId{"t", docdb::RecordKey(id)}),
                          enc::encode_record(docdb::Value(doc))));
    }
    for (const char* index : {"by_tags", "one_tag", "by_n"}) {
      std::string prefix = enc::index_prefix(db_prefix, "t", index);
      std::vector<std::string> old;
      ASSERT_TRUE(tx->scan(prefix, enc::prefix_end(prefix), {}, [&](std::string_view k, std::string_view) {
        old.emplace_back(k);
        return true;
      }));
      for (const auto& k : old) ASSERT_TRUE(tx->del(k));
    }
    std::vector<std::pair<std::int64_t, docdb::Array>> records = {
        {1, {docdb::Value("a"), docdb::Value("b")}}, {2, {docdb::Value("c")}}, {3, {docdb::Value("b"), docdb::Value("d")}},
        {5, {}}};
    for (const auto& [id, tags] : records) {
      std::string rkey;
      enc::append_record_key(rkey, docdb::RecordKey(id));
      std::string plain = enc::index_prefix(db_prefix, "t", "by_tags");
      enc::append_ordered(plain, docdb::Value(tags));
      ASSERT_TRUE(tx->put(plain + rkey, ""));
      std::string unique = enc::index_prefix(db_prefix, "t", "one_tag");
      enc::append_ordered(unique, docdb::Value(tags));
      ASSERT_TRUE(tx->put(unique, rkey));
      std::string by_n = enc::index_prefix(db_prefix, "t", "by_n");
      enc::append_ordered(by_n, docdb::Value(id));
      ASSERT_TRUE(tx->put(by_n + rkey, ""));
    }
    // A damaged record does not keep the database from opening; it stays as it was.
    ASSERT_TRUE(tx->put(enc::record_key(db_prefix, docdb::RecordId{"t", docdb::RecordKey(std::int64_t{9})}), "\x7f"));
    ASSERT_TRUE(tx->del(docdb::engine::index_format_key(db_prefix)));
    ASSERT_TRUE(tx->commit());
  }
  // Every handle is gone: the next connection opens the store again.
  auto db = store.client();
  auto engine = store.engine();
  EXPECT_EQ(one(db, "SELECT VALUE id FROM t WHERE tags CONTAINS 'b'"), R"(["t:1","t:3"])");
  EXPECT_EQ(one(db, "SELECT VALUE id FROM t WHERE tags = ['b', 'd']"), R"(["t:3"])");
  EXPECT_EQ(one(db, "SELECT VALUE id FROM t WHERE n = 3"), R"(["t:3"])");
  EXPECT_EQ(entries(*engine, "t", "by_tags"),
            (std::vector<std::string>{"<array marker>", R"("a" | "t:1")", R"("b" | "t:1")", R"("b" | "t:3")",
                                      R"("c" | "t:2")", R"("d" | "t:3")", R"([] | "t:5")"}));
  // Both records that share 'b' stay findable; new writes are held to the unique index.
  EXPECT_EQ(entries(*engine, "t", "one_tag"), (std::vector<std::string>{"<array marker>", R"("a" | "t:1")", R"("b" | "t:1")",
                                                                         R"("b" | "t:3")", R"("c" | "t:2")",
                                                                         R"("d" | "t:3")", R"([] | "t:5")"}));
  EXPECT_EQ(one(db, "CREATE t:4 SET tags = ['b'], n = 4"), "ERR: Database index `one_tag` already contains 'b', with record `t:1`");
  // An empty array no longer collides with another.
  EXPECT_EQ(one(db, "CREATE t:6 SET tags = [], n = 6 RETURN NONE"), "[]");
  EXPECT_EQ(one(db, "DELETE t:5, t:6 RETURN NONE"), "[]");
  // Removing the record that shares the entry leaves the other's.
  run(db, "DELETE t:3");
  EXPECT_EQ(one(db, "SELECT VALUE id FROM t WHERE tags CONTAINS 'b'"), R"(["t:1"])");
  EXPECT_EQ(entries(*engine, "t", "one_tag"),
            (std::vector<std::string>{"<array marker>", R"("a" | "t:1")", R"("b" | "t:1")", R"("c" | "t:2")"}));
  EXPECT_EQ(one(db, "SELECT VALUE id FROM t ORDER BY id"), "ERR: a stored record of t cannot be decoded");
  EXPECT_EQ(one(db, "SELECT VALUE id FROM t:1, t:2"), R"(["t:1","t:2"])");
}

}  // namespace
