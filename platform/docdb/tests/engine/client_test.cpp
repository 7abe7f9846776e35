#include "docdb/client.h"
#include "query_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "exec/engine.h"
#include "exec/plan.h"
#include "test_store.h"

namespace {

using docdb::Client;
using docdb::Value;

Client memory_db() {
  auto c = Client::connect("memory").value();
  EXPECT_TRUE(c.use("test", "test"));
  return c;
}

using docdb_test::one;
using docdb_test::run;

TEST(Client, CreateSelectUpdateDelete) {
  auto db = memory_db();
  EXPECT_EQ(one(db, "CREATE person:1 SET name = 'Ann', age = 30"), R"([{"age":30,"id":"person:1","name":"Ann"}])");
  EXPECT_EQ(one(db, "CREATE person:1 SET name = 'x'"), "ERR: Database record `person:1` already exists");
  EXPECT_EQ(one(db, "SELECT * FROM person:1"), R"([{"age":30,"id":"person:1","name":"Ann"}])");
  EXPECT_EQ(one(db, "SELECT VALUE name FROM person"), R"(["Ann"])");
  EXPECT_EQ(one(db, "UPDATE person:1 SET age += 1 RETURN age"), R"([{"age":31}])");
  EXPECT_EQ(one(db, "UPDATE person:2 SET age = 1"), "[]");
  EXPECT_EQ(one(db, "UPSERT person:2 SET age = 1"), R"([{"age":1,"id":"person:2"}])");
  EXPECT_EQ(one(db, "SELECT count() FROM person GROUP ALL"), R"([{"count":2}])");
  EXPECT_EQ(one(db, "SELECT name, age FROM person ORDER BY age DESC LIMIT 1"), R"([{"age":31,"name":"Ann"}])");
  EXPECT_EQ(one(db, "DELETE person:2"), "[]");
  EXPECT_EQ(one(db, "SELECT * FROM ONLY person:2"), "null");
  auto rec = db.select(docdb::make_record_id("person", 1)).value();
  EXPECT_EQ(rec.field("name"), Value("Ann"));
}

// The mark of tables moves with each statement that creates, changes, relates or deletes one of
// their records, and stays while other tables, or another database's table of the same name, are
// written.
TEST(Client, AMarkOfTablesMovesWithTheirRecordsOnly) {
  auto db = memory_db();
  run(db, "CREATE region:eu SET name = 'eu'; CREATE app:a SET n = 1; CREATE node:n SET at = time::now();");
  const std::vector<std::string_view> tables{"app", "hosts"};
  auto mark = [&] {
    auto m = db.tables_mark(tables);
    EXPECT_TRUE(m.has_value() && m->has_value());
    return m && *m ? **m : docdb::kv::RangesMark{};
  };
  struct Case {
    std::string_view statement;
    bool moves;
  };
  for (const auto& [statement, moves] : std::vector<Case>{
           {"UPDATE node:n SET at = time::now();", false},
           {"USE NS test DB other; CREATE app:b SET n = 1;", false},
           {"CREATE app:c SET n = 2;", true},
           {"UPDATE app:a SET n = 3;", true},
           {"RELATE region:eu->hosts->app:a;", true},
           {"DELETE region:eu->hosts;", true},
           {"DELETE app:c;", true},
           {"SELECT * FROM app;", false},
       }) {
    SCOPED_TRACE(statement);
    const auto was = mark();
    run(db, statement);
    ASSERT_TRUE(db.use("test", "test"));
    if (moves)
      EXPECT_NE(was, mark());
    else
      EXPECT_EQ(was, mark());
  }
}

// A text sent again is served from the parsed-text cache: it must behave exactly like the first
// time, with other parameters, in another database, and for definitions (which keep their text).
TEST(Client, RepeatedTextsBehaveAsNew) {
  auto db = memory_db();
  const std::string define = "DEFINE FIELD n ON t TYPE int DEFAULT 7; DEFINE INDEX t_n ON t FIELDS n";
  const std::string create = "CREATE type::thing('t', $k) SET n = $n RETURN n";
  for (const char* database : {"one", "two"}) {
    ASSERT_TRUE(db.use("test", database));
    EXPECT_EQ(run(db, define), (std::vector<std::string>{"null", "null"}));
    EXPECT_EQ(one(db, create, {{"k", Value(1)}, {"n", Value(5)}}), R"([{"n":5}])");
    EXPECT_EQ(one(db, create, {{"k", Value(2)}, {"n", Value(6)}}), R"([{"n":6}])");
    EXPECT_EQ(one(db, create, {{"k", Value(3)}, {"n", Value("x")}}).substr(0, 5), "ERR: ");
    auto info = one(db, "INFO FOR TABLE t");
    EXPECT_NE(info.find("DEFINE FIELD n ON t TYPE int DEFAULT 7"), std::string::npos) << info;
    EXPECT_NE(info.find("DEFINE INDEX t_n ON t FIELDS n"), std::string::npos) << info;
  }
  auto bad = db.query("SELECT * FROM t WHERE");
  ASSERT_FALSE(bad.has_value());
  auto again = db.query("SELECT * FROM t WHERE");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(bad.error().display(), again.error().display());
}

TEST(Client, TransactionsKeepNothingOfAFailedOne) {
  auto db = memory_db();
  auto r = run(db, "BEGIN; CREATE a:1; CREATE a:1; CREATE a:2; COMMIT;");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "ERR: The query was not executed due to a failed transaction");
  EXPECT_EQ(r[1], "ERR: Database record `a:1` already exists");
  EXPECT_EQ(r[2], "ERR: The query was not executed due to a failed transaction");
  EXPECT_EQ(one(db, "SELECT * FROM a"), "[]");
  r = run(db, "BEGIN TRANSACTION; CREATE a:1; CREATE a:2; COMMIT TRANSACTION; SELECT VALUE id FROM a");
  EXPECT_EQ(r.back(), R"(["a:1","a:2"])");
  r = run(db, "BEGIN; CREATE a:3; CANCEL; SELECT count() FROM a GROUP ALL");
  EXPECT_EQ(r.back(), R"([{"count":2}])");
}

// Record writes with their values at hand store what their statements would (schema, defaults,
// indexes, events alike), all of them in one transaction or none.
TEST(Client, RecordWritesStoreWhatTheirStatementsWouldAllOrNothing) {
  auto db = memory_db();
  run(db,
      "DEFINE TABLE t SCHEMAFULL; DEFINE FIELD a ON t TYPE string; DEFINE FIELD b ON t TYPE option<int>;"
      "DEFINE FIELD body ON t TYPE string; DEFINE FIELD made ON t TYPE string DEFAULT 'yes';"
      "DEFINE INDEX by_a ON t COLUMNS a; DEFINE TABLE seen SCHEMALESS;"
      "DEFINE EVENT tell ON TABLE t WHEN $event = 'UPDATE' THEN ( CREATE seen SET of = $after.id, body = $after.body );");
  using docdb::RecordWrite;
  const auto id = [](std::int64_t k) { return docdb::make_record_id("t", k); };
  const auto without_id = [&](std::int64_t k) {
    auto v = db.select(id(k)).value();
    if (auto* o = v.as_object()) o->erase("id");
    return v.render();
  };
  // A create, then an update that sets fields, removes one and extends a text.
  std::vector<RecordWrite> writes(1);
  writes[0].id = id(1);
  writes[0].fields = docdb::Object{{"a", Value("x")}, {"b", Value(std::int64_t{1})}, {"body", Value("one")}};
  ASSERT_TRUE(db.write_records(writes));
  run(db, "CREATE t:2 CONTENT { a: 'x', b: 1, body: 'one' };");
  EXPECT_EQ(without_id(1), without_id(2));
  writes[0] = RecordWrite{RecordWrite::Kind::Update, id(1),
                          docdb::Object{{"a", Value("y")}, {"b", Value()}, {"body", Value("two")}}, "body", "\n"};
  ASSERT_TRUE(db.write_records(writes));
  run(db, "UPDATE t:2 SET a = 'y', b = NONE, body = string::concat(body, '\\n', 'two');");
  EXPECT_EQ(without_id(1), without_id(2));
  EXPECT_EQ(one(db, "SELECT a, b, body, made FROM t:1"), R"([{"a":"y","body":"one\ntwo","made":"yes"}])");
  EXPECT_EQ(one(db, "SELECT VALUE id FROM t WHERE a = 'y' ORDER BY id"), R"(["t:1","t:2"])");
  EXPECT_EQ(one(db, "SELECT VALUE body FROM seen WHERE of = t:1"), R"(["one\ntwo"])");

  // Refusals undo every write of the call, the ones before too.
  struct Refused {
    const char* name;
    RecordWrite second;
    const char* error;
  };
  Refused refused[] = {
      {"a taken id", RecordWrite{RecordWrite::Kind::Create, id(2), docdb::Object{{"a", Value("z")}, {"body", Value("")}}},
       "Database record `t:2` already exists"},
      {"an update of a record that is gone", RecordWrite{RecordWrite::Kind::Update, id(9), docdb::Object{{"a", Value("z")}}},
       "The record `t:9` does not exist"},
      {"a value the schema refuses",
       RecordWrite{RecordWrite::Kind::Create, id(4), docdb::Object{{"a", Value(std::int64_t{5})}, {"body", Value("")}}},
       "Couldn't coerce value for field `a`"},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<RecordWrite> batch(2);
    batch[0].id = id(3);
    batch[0].fields = docdb::Object{{"a", Value("z")}, {"body", Value("")}};
    batch[1] = std::move(c.second);
    auto r = db.write_records(batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), docdb::DbErrorCode::Statement);
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    EXPECT_EQ(one(db, "SELECT VALUE id FROM t ORDER BY id"), R"(["t:1","t:2"])");
  }
}

TEST(Client, WriteConflictsAreRetryable) {
  auto db = memory_db();
  run(db, "CREATE counter:1 SET n = 0");
  constexpr int kThreads = 6, kEach = 20;
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        for (;;) {
          auto r = db.query("BEGIN; LET $c = (SELECT VALUE n FROM ONLY counter:1); UPDATE counter:1 SET n = $c + 1; COMMIT;");
          ASSERT_TRUE(r.has_value());
          auto c = r->check();
          if (c) break;
          ASSERT_NE(c.error().display().find("This transaction can be retried"), std::string::npos) << c.error().display();
          conflicts.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(one(db, "SELECT VALUE n FROM ONLY counter:1"), std::to_string(kThreads * kEach));
}

TEST(Client, GraphEdgesAndTraversal) {
  auto db = memory_db();
  run(db, "CREATE org:1 SET name = 'o'; CREATE project:1 SET name = 'p1'; CREATE project:2 SET name = 'p2';"
          "RELATE org:1->has:a->project:1; RELATE org:1->has:b->project:2 SET weight = 2;");
  EXPECT_EQ(one(db, "SELECT VALUE ->has->project.name FROM ONLY org:1"), R"(["p1","p2"])");
  EXPECT_EQ(one(db, "SELECT VALUE <-has<-org.name FROM ONLY project:2"), R"(["o"])");
  EXPECT_EQ(one(db, "SELECT VALUE out FROM has WHERE in = org:1 AND weight = 2"), R"(["project:2"])");
  // Deleting a node removes its edges.
  run(db, "DELETE project:1");
  EXPECT_EQ(one(db, "SELECT count() FROM has GROUP ALL"), R"([{"count":1}])");
}

TEST(Client, SchemaEnforcement) {
  auto db = memory_db();
  auto r = run(db,
               "DEFINE TABLE user SCHEMAFULL;"
               "DEFINE FIELD name ON user TYPE string ASSERT string::len($value) > 0;"
               "DEFINE FIELD age ON user TYPE option<int>;"
               "DEFINE FIELD created ON user TYPE datetime DEFAULT time::now() READONLY;"
               "DEFINE FIELD tag ON user TYPE string VALUE string::lowercase($value) DEFAULT 'X';"
               "DEFINE INDEX by_name ON user FIELDS name UNIQUE;");
  for (const auto& x : r) EXPECT_EQ(x, "null");
  EXPECT_EQ(one(db, "CREATE user:1 SET name = 'a', extra = 1 RETURN name, tag, extra"), R"([{"name":"a","tag":"x"}])");
  EXPECT_NE(one(db, "CREATE user:2 SET name = 5").find("ERR: "), std::string::npos);
  EXPECT_NE(one(db, "CREATE user:3 SET name = ''").find("ERR: Found '' for field `name`"), std::string::npos);
  EXPECT_EQ(one(db, "CREATE user:4 SET name = 'a'"),
            "ERR: Database index `by_name` already contains 'a', with record `user:1`");
  EXPECT_NE(one(db, "UPDATE user:1 SET created = d'2020-01-01T00:00:00Z'").find("readonly"), std::string::npos);
  EXPECT_EQ(one(db, "DEFINE TABLE user"), "ERR: The table 'user' already exists");
  EXPECT_EQ(one(db, "DEFINE TABLE IF NOT EXISTS user"), "null");
}

// Bound parameters, a FOR over a bound array and the values a field's expressions see are read
// where they lie, not copied: rebinding a name must still give the new value, and leave the
// caller's parameters and the other items as they were.
TEST(Client, BoundAndFieldValuesAreReadWhereTheyLie) {
  auto db = memory_db();
  const docdb::Params params{{"list", Value(docdb::Array{Value(1), Value(2), Value(3)})}, {"p", Value(1)}};
  EXPECT_EQ(run(db, "FOR $x IN $list { LET $list = []; LET $x = $x + 1; CREATE n SET v = $x; }; LET $p = $p + 1; "
                    "RETURN [$p, $list];",
                params),
            (std::vector<std::string>{"null", "null", "[2,[1,2,3]]"}));
  EXPECT_EQ(one(db, "SELECT VALUE v FROM n ORDER BY v"), "[2,3,4]");
  EXPECT_EQ(params[0].second.render(), "[1, 2, 3]");
  EXPECT_EQ(params[1].second.render(), "1");
  // $value follows DEFAULT, $after keeps what the write brought, $this is the record.
  run(db, "DEFINE FIELD a ON t DEFAULT 'd' VALUE string::concat($value, $after ?? '_', $this.b);");
  EXPECT_EQ(one(db, "CREATE t:1 SET b = 'B' RETURN a"), R"([{"a":"d_B"}])");
  EXPECT_EQ(one(db, "CREATE t:2 SET a = 'x', b = 'B' RETURN a"), R"([{"a":"xxB"}])");
}

TEST(Client, EventsSeeBeforeAndAfter) {
  auto db = memory_db();
  run(db, "DEFINE EVENT log ON item WHEN $event = 'UPDATE' THEN (CREATE audit SET was = $before.v, now = $after.v)");
  run(db, "CREATE item:1 SET v = 1; UPDATE item:1 SET v = 2;");
  EXPECT_EQ(one(db, "SELECT was, now FROM audit"), R"([{"now":2,"was":1}])");
  run(db, "OPTION IMPORT; UPDATE item:1 SET v = 3;");
  EXPECT_EQ(one(db, "SELECT count() FROM audit GROUP ALL"), R"([{"count":1}])");
}

TEST(Client, PlannerAvoidsFullScans) {
  // A RocksDB store, so that the test can reach the engine the client runs on by its address.
  auto dir = std::filesystem::temp_directory_path() / ("docdb-plan-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string address = "rocksdb://" + dir.string();
  auto db = Client::connect(address).value();
  ASSERT_TRUE(db.use("test", "test"));
  auto engine = docdb::engine::Engine::open(address).value();
  run(db, "DEFINE INDEX by_k ON t FIELDS k; DEFINE INDEX by_n ON t FIELDS n; DEFINE INDEX by_kn ON t FIELDS k, n UNIQUE;");
  std::string text = "BEGIN;";
  for (int i = 0; i < 50; ++i) text += "CREATE t:" + std::to_string(i) + " SET k = " + std::to_string(i % 5) + ", n = " + std::to_string(i) + ";";
  run(db, text + "COMMIT;");
  run(db, "RELATE t:1->e:a->t:2; RELATE t:1->e:b->t:3; RELATE t:4->e:c->t:1;");
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"SELECT VALUE n FROM t WHERE k = 3 AND n < 20", "[3,8,13,18]"},
      {"SELECT VALUE n FROM t WHERE k = 2 AND n = 7", "[7]"},
      {"SELECT VALUE n FROM t WHERE k = 2.0 AND n = 7", "[7]"},
      {"SELECT VALUE n FROM t WHERE id = t:7", "[7]"},
      {"SELECT n FROM t ORDER BY n DESC LIMIT 2", R"([{"n":49},{"n":48}])"},
      {"SELECT VALUE id FROM e WHERE in = t:1", R"(["e:a","e:b"])"},
      {"SELECT VALUE id FROM e WHERE out = t:1", R"(["e:c"])"},
  };
  auto& sw = docdb::engine::planner_switches();
  for (const auto& c : cases) {
    for (bool on : {true, false}) {
      sw = {on, on, on, on};
      auto scans = engine->table_scans.load();
      EXPECT_EQ(one(db, c.text), c.expect) << c.text << " planner " << on;
      if (on) {
        EXPECT_EQ(engine->table_scans.load(), scans) << c.text << " scanned its table";
      } else {
        EXPECT_GT(engine->table_scans.load(), scans) << c.text;
      }
    }
  }
  sw = {};
  std::filesystem::remove_all(dir);
}

TEST(Client, CredentialsAreRequiredOnceSet) {
  auto dir = std::filesystem::temp_directory_path() / ("docdb-auth-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string address = "rocksdb://" + dir.string();
  {
    auto db = Client::connect(address).value();
    ASSERT_TRUE(db.signin_root("root", "s3cret"));
    ASSERT_TRUE(db.use("n", "d"));
    ASSERT_TRUE(db.query("CREATE x:1").has_value());
  }
  {
    auto db = Client::connect(address).value();
    ASSERT_TRUE(db.use("n", "d"));
    auto r = db.query("SELECT * FROM x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), docdb::DbErrorCode::Auth);
    EXPECT_FALSE(db.signin_root("root", "wrong"));
    ASSERT_TRUE(db.signin_root("root", "s3cret"));
    EXPECT_EQ(one(db, "SELECT VALUE id FROM x"), R"(["x:1"])");
  }
  // The password is not stored in the clear anywhere in the store's files.
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content.find("s3cret"), std::string::npos) << f.path();
  }
  std::filesystem::remove_all(dir);
}

TEST(Client, ExportImportRoundTrip) {
  auto db = memory_db();
  run(db, "DEFINE TABLE node SCHEMAFULL; DEFINE FIELD name ON node TYPE string;"
          "DEFINE TABLE link TYPE RELATION FROM node TO node ENFORCED;"
          "DEFINE FUNCTION fn::twice($x: int) { RETURN $x * 2; };"
          "DEFINE EVENT e ON node WHEN $event = 'CREATE' THEN (CREATE log SET at = time::now());"
          "CREATE node:a SET name = 'a'; CREATE node:b SET name = \"it's\";"
          "RELATE node:a->link->node:b SET at = d'2025-01-01T00:00:00Z';");
  auto text = db.export_text();
  EXPECT_NE(text.find("OPTION IMPORT;"), std::string::npos);
  EXPECT_NE(text.find("-- TABLE DATA: node"), std::string::npos);
  EXPECT_NE(text.find("INSERT RELATION [ "), std::string::npos);
  auto path = std::filesystem::temp_directory_path() / ("docdb-export-" + std::to_string(::getpid()) + ".surql");
  ASSERT_TRUE(db.export_to(path));
  auto copy = memory_db();
  auto imported = copy.import_from(path);
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(copy.export_text(), text);
  EXPECT_EQ(one(copy, "SELECT VALUE ->link->node.name FROM ONLY node:a"), R"(["it's"])");
  EXPECT_EQ(one(copy, "RETURN fn::twice(4)"), "8");
  // Events did not fire during the import: only the original's two log records came over.
  EXPECT_EQ(one(copy, "SELECT count() FROM log GROUP ALL"), R"([{"count":2}])");
  std::filesystem::remove(path);
}

}  // namespace

namespace {

// A child process commits through the client, starts a long transaction and is killed with
// SIGKILL in the middle of it: on reopen the committed record is there and the transaction left
// either nothing or everything (never a part).
TEST(ClientDurability, SigkillKeepsCommitsAndNoPartOfATransaction) {
  auto dir = std::filesystem::temp_directory_path() / ("docdb-crash-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string address = "rocksdb://" + dir.string();
  constexpr int kBatch = 3000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto db = Client::connect(address).value();
    (void)db.use("n", "d");
    auto r = db.query("CREATE kept:1 SET v = 'committed'");
    if (!r || !r->check()) ::_exit(3);
    std::string text = "BEGIN;";
    for (int i = 0; i < kBatch; ++i) text += "CREATE part:" + std::to_string(i) + " SET v = " + std::to_string(i) + ";";
    text += "COMMIT;";
    (void)!::write(fds[1], "x", 1);
    (void)db.query(text);
    (void)!::write(fds[1], "y", 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  auto db = Client::connect(address).value();
  ASSERT_TRUE(db.use("n", "d"));
  EXPECT_EQ(one(db, "SELECT VALUE v FROM kept:1"), R"(["committed"])");
  auto n = one(db, "SELECT VALUE count() FROM part GROUP ALL");
  EXPECT_TRUE(n == "[]" || n == "[" + std::to_string(kBatch) + "]") << n;
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Writers racing a definition change: every write either lands under the new index or is refused
// as retryable, so the index ends up complete.
TEST(ClientConcurrency, DefinitionsAndWritesDoNotRace) {
  auto db = Client::connect("memory", 2).value();
  ASSERT_TRUE(db.use("t", "t"));
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 300; ++i) {
        std::string id = std::to_string(t) + "_" + std::to_string(i);
        for (;;) {
          auto r = db.query("CREATE item:" + id + " SET k = " + std::to_string(i % 7));
          ASSERT_TRUE(r.has_value());
          if (r->check()) break;
          ASSERT_EQ(r->result(0).error().code(), docdb::DbErrorCode::Conflict) << r->result(0).error().display();
        }
        written.fetch_add(1);
      }
    });
  }
  while (written.load() < 50) std::this_thread::yield();
  auto d = db.query("DEFINE INDEX by_k ON item FIELDS k");
  ASSERT_TRUE(d.has_value());
  for (;;) {
    if (d->check()) break;
    d = db.query("DEFINE INDEX by_k ON item FIELDS k");
    ASSERT_TRUE(d.has_value());
  }
  for (auto& w : writers) w.join();
  auto& sw = docdb::engine::planner_switches();
  auto indexed = one(db, "SELECT VALUE count() FROM item WHERE k = 3 GROUP ALL");
  sw.index_equality = false;
  auto scanned = one(db, "SELECT VALUE count() FROM item WHERE k = 3 GROUP ALL");
  sw = {};
  EXPECT_EQ(indexed, scanned);
}

}  // namespace

namespace {

// A statement plans with the definitions it has and then begins its transaction, which takes the
// newest ones: definitions changed meanwhile by another thread must not be freed under its plan
// (ASan sees it). Indexed selects race index definitions of the same table.
TEST(ClientConcurrency, DefinitionsChangedDuringAStatementOutliveIt) {
  auto db = Client::connect("memory").value();
  ASSERT_TRUE(db.use("t", "t"));
  run(db, "DEFINE INDEX by_k ON item FIELDS k; CREATE item:1 SET k = 1, j = 1");
  std::atomic<bool> done{false};
  std::thread definer([&] {
    for (int i = 0; i < 400; ++i) {
      (void)db.query(i % 2 == 0 ? "DEFINE INDEX by_j ON item FIELDS j" : "REMOVE INDEX by_j ON item");
    }
    done = true;
  });
  int answered = 0;
  while (!done) {
    auto r = db.query("SELECT VALUE id FROM item WHERE k = 1");
    if (r && r->check()) ++answered;
  }
  definer.join();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(one(db, "SELECT VALUE k FROM item WHERE k = 1"), "[1]");
}

// Concurrent CREATEs of one record id: exactly one succeeds, the others fail (already exists, or
// a retryable conflict), and the record is the winner's.
TEST(ClientConcurrency, CreatingOneIdTwiceNeverOverwrites) {
  auto db = Client::connect("memory").value();
  ASSERT_TRUE(db.use("t", "t"));
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        auto r = db.query("CREATE race:" + std::to_string(round) + " SET by = " + std::to_string(t));
        if (r && r->check()) ok.fetch_add(1);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
  }
}

}  // namespace

namespace {

// Index and edge entries that hold their record's key are written without conflict tracking
// (the record's own key catches their conflicts); on both back ends, racing writers must still
// never create one id twice, never share a UNIQUE value, and leave no stale plain entry behind.
// On etcd, a statement of its own transaction takes the keys it needs absent as absent without
// reading them and runs again reading them when its commit is refused: the races below also prove
// that path.
class RacingWrites : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    store_.emplace(GetParam());
    ASSERT_FALSE(store_->address().empty());
    db_.emplace(Client::connect(store_->address()).value());
    ASSERT_TRUE(db_->use("t", "t"));
  }
  void TearDown() override {
    db_.reset();
    store_.reset();
  }
  // Runs `text` from `n` threads at once (thread number bound as $t), each until it no longer
  // meets a retryable conflict; gives how many succeeded and the other errors' texts.
  std::pair<int, std::vector<std::string>> race(int n, const std::string& text) {
    std::atomic<int> ok{0};
    std::mutex m;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
      threads.emplace_back([&, t] {
        for (;;) {
          auto r = db_->query(text, {{"t", Value(static_cast<std::int64_t>(t))}});
          ASSERT_TRUE(r.has_value());
          auto c = r->check();
          if (c) {
            ok.fetch_add(1);
            return;
          }
          if (r->result(0) || r->result(0).error().code() != docdb::DbErrorCode::Conflict) {
            std::lock_guard lock(m);
            errors.push_back(c.error().display());
            return;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return {ok.load(), errors};
  }
  std::optional<docdb::testing::ScratchStore> store_;
  std::optional<Client> db_;
};

TEST_P(RacingWrites, CreatesOfOneIdOrOneUniqueValueLetExactlyOneIn) {
  auto& db = *db_;
  run(db, "DEFINE INDEX by_u ON item FIELDS u UNIQUE; DEFINE INDEX by_k ON item FIELDS k");
  for (int round = 0; round < 10; ++round) {
    auto r = std::to_string(round);
    auto [ok, errors] = race(4, "CREATE item:same" + r + " SET u = 'a" + r + "', k = $t");
    EXPECT_EQ(ok, 1) << "round " << round;
    for (const auto& e : errors) EXPECT_NE(e.find("already exists"), std::string::npos) << e;
    std::tie(ok, errors) = race(4, "CREATE item SET u = 'b" + r + "', k = $t");
    EXPECT_EQ(ok, 1) << "round " << round;
    for (const auto& e : errors) EXPECT_NE(e.find("already contains"), std::string::npos) << e;
    EXPECT_EQ(one(db, "SELECT VALUE count() FROM item WHERE u = 'b" + r + "' GROUP ALL"), "[1]");
  }
  // Every plain entry belongs to a record that exists with that value, and the other way round.
  auto& sw = docdb::engine::planner_switches();
  std::vector<std::string> indexed;
  for (int k = 0; k < 4; ++k) indexed.push_back(one(db, "SELECT VALUE id FROM item WHERE k = " + std::to_string(k) + " ORDER BY id"));
  sw.index_equality = false;
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(indexed[k], one(db, "SELECT VALUE id FROM item WHERE k = " + std::to_string(k) + " ORDER BY id"));
  }
  sw = {};
}

TEST_P(RacingWrites, UpdatesMovingAnIndexedValueLeaveNoStaleEntry) {
  auto& db = *db_;
  run(db, "DEFINE INDEX by_k ON item FIELDS k; CREATE item:1 SET k = 0; CREATE item:2 SET k = 0");
  for (int round = 0; round < 10; ++round) {
    auto [ok, errors] = race(4, "UPDATE item:" + std::to_string(1 + round % 2) + " SET k = $t + 1");
    EXPECT_EQ(ok, 4) << "round " << round;
    EXPECT_TRUE(errors.empty());
  }
  auto& sw = docdb::engine::planner_switches();
  std::vector<std::string> indexed;
  for (int k = 0; k <= 4; ++k) indexed.push_back(one(db, "SELECT VALUE id FROM item WHERE k = " + std::to_string(k) + " ORDER BY id"));
  sw.index_equality = false;
  for (int k = 0; k <= 4; ++k) {
    EXPECT_EQ(indexed[k], one(db, "SELECT VALUE id FROM item WHERE k = " + std::to_string(k) + " ORDER BY id"));
  }
  sw = {};
  EXPECT_EQ(one(db, "SELECT VALUE count() FROM item WHERE k >= 0 GROUP ALL"), "[2]");
}

// What a write that needs a key absent answers when the key is there, in each form: on etcd the
// first attempt does not read those keys, so each answer below comes from the attempt that reads.
TEST_P(RacingWrites, RefusalsOfKeysThatAreThereKeepTheirTexts) {
  auto& db = *db_;
  run(db, "DEFINE INDEX by_u ON item FIELDS u UNIQUE; CREATE item:1 SET u = 'a'");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"CREATE item:1 SET u = 'z'", "ERR: Database record `item:1` already exists"},
      {"CREATE item:2 SET u = 'a'", "ERR: Database index `by_u` already contains 'a', with record `item:1`"},
      {"CREATE item:3, item:3 SET u = 'c'", "ERR: Database record `item:3` already exists"},
      {"CREATE item:4 SET u = 'd'; CREATE item:4 SET u = 'e'", "ERR: Database record `item:4` already exists"},
      {"BEGIN; CREATE item:1 SET u = 'y'; COMMIT", "ERR: Database record `item:1` already exists"},
      {"UPDATE item:1 SET u = 'a'", "OK"},
  };
  for (const auto& [text, want] : cases) {
    auto r = db.query(text);
    ASSERT_TRUE(r.has_value()) << text;
    std::string got = "OK";
    for (std::size_t i = 0; i < r->size(); ++i) {
      if (!r->result(i)) {
        got = "ERR: " + r->result(i).error().display();
        break;
      }
    }
    EXPECT_EQ(got, want) << text;
  }
  // Nothing of a refused statement was kept, and item:3 stays absent (its statement failed whole).
  EXPECT_EQ(one(db, "SELECT VALUE u FROM item ORDER BY id"), R"(["a","d"])");
}

// On etcd every read is a round trip: the records a graph walk, a filter, a path or an index
// lookup yields are fetched together, a few requests for hundreds of records, not one each.
TEST(EtcdReads, TheRecordsOfAWalkOrALookupAreFetchedTogether) {
  docdb::testing::ScratchStore store("etcd");
  ASSERT_FALSE(store.address().empty());
  auto db = Client::connect(store.address()).value();
  ASSERT_TRUE(db.use("t", "t"));
  auto engine = docdb::engine::Engine::open(store.address()).value();
  run(db, "DEFINE INDEX by_group ON item FIELDS grp; CREATE hub:1;");
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += fmt::format("CREATE item:{0} SET grp = 'g', active = {1}, n = 1; RELATE hub:1->holds->item:{0};", i,
                        i % 3 == 0 ? "true" : "false");
  }
  run(db, text);
  struct Case {
    const char* text;
    const char* expect;
  };
  for (const Case& c : {
           Case{"SELECT VALUE count() FROM hub:1->holds->item WHERE active = true GROUP ALL", "[100]"},
           Case{"RETURN array::len(hub:1->holds->item[WHERE active = true])", "100"},
           Case{"RETURN math::sum(hub:1->holds->item.n)", "300"},
           Case{"SELECT VALUE count() FROM item WHERE grp = 'g' AND active = true GROUP ALL", "[100]"},
       }) {
    const auto before = engine->store().stats().reads;
    EXPECT_EQ(one(db, c.text), c.expect) << c.text;
    EXPECT_LT(engine->store().stats().reads - before, 20u) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RacingWrites, ::testing::ValuesIn(docdb::testing::backends()),
                         docdb::testing::backend_name);

}  // namespace
