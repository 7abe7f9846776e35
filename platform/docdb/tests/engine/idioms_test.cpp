// The statement kinds and idioms the system's texts use, each with its expected result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "docdb/client.h"

namespace {

// Runs query texts against an in-memory database and compares the JSON or error text of each
// text's last statement with an exact string. Each test hands run_cases a setup text and a list of
// cases; run_cases connects, applies the setup, then sends the cases through last(), which folds
// data and failures into one comparable string. The cases of one list share a connection and its
// data, so many build on records that earlier cases wrote, and reordering or removing one can
// change what later ones should expect.
struct Case {
  // May hold several statements separated by semicolons. The earlier ones prepare data or
  // parameters for the last, whose result is the one compared.
  const char* text;
  // A text refused as a whole is expected as "REQUEST ERR: <text>" instead. The match is on exact
  // text, so object keys must stand in the order the JSON dump gives them, which is sorted and not
  // the order of the SELECT: `name, live` comes out as live, then name.
  const char* expect;  // JSON of the last statement's result, or "ERR: <text>"
};

// Reads the final result only. An error in an earlier statement of the same text goes unreported
// here and shows up just through its effect on the last one.
std::string last(docdb::Client& db, const std::string& text) {
  auto r = db.query(text);
  // The request itself failed, for example on a parse error, so there are no statement results to
  // look at. The separate prefix lets a case tell this from a single statement that failed.
  if (!r) return "REQUEST ERR: " + r.error().display();
  // Without this check, size() - 1 below would have no valid position to name.
  if (r->size() == 0) return "<no result>";
  const auto& x = r->result(r->size() - 1);
  // NONE and NULL both dump as null, so a case cannot tell them apart from this string alone.
  return x ? x->to_json().dump() : "ERR: " + x.error().display();
}

// ASSERT_TRUE returns from the function it stands in, which is why this one returns void: when the
// setup fails, the cases are skipped instead of failing one after another for want of their data.
void run_cases(const char* setup, std::initializer_list<Case> cases) {
  auto db = docdb::Client::connect("memory").value();
  ASSERT_TRUE(db.use("app", "app"));
  auto s = db.query(setup);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  // A request can be accepted while one of its statements fails, so the test above is not enough;
  // check() brings such a statement error to light before any case runs.
  auto c = s->check();
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // EXPECT_EQ lets the loop go on after a mismatch. Since the cases share data, look at the first
  // failure first: later ones may merely follow from it. The query text is printed to show which
  // case it was.
  for (const auto& k : cases) EXPECT_EQ(last(db, k.text), k.expect) << k.text;
}

// One key can be written in several ways: the record created as t:⟨with space⟩ is found again
// through type::thing, and a key given in backticks is printed in angle brackets when cast to a
// string. Selecting a record that does not exist gives an empty list, not an error, while ONLY
// gives the bare object in place of a one-element list.
TEST(Idioms, RecordIdsAndLiterals) {
  run_cases("CREATE application:`app-1` SET name = 'a'; CREATE state:['r1', 'n1'] SET v = 1;"
            "CREATE t:⟨with space⟩ SET v = 2;",
            {
                {"SELECT VALUE name FROM application:`app-1`", R"(["a"])"},
                {"SELECT VALUE id FROM state:['r1', 'n1']", R"(["state:['r1', 'n1']"])"},
                {"SELECT VALUE v FROM type::thing('t', 'with space')", "[2]"},
                {"RETURN <string>application:`app-1`", R"("application:⟨app-1⟩")"},
                {"RETURN [NONE, NULL, 1d + 1h, <datetime>'2025-01-01T00:00:00Z' + 1d]",
                 R"([null,null,"1d1h","2025-01-02T00:00:00Z"])"},
                {"RETURN (SELECT * FROM nothing:1) = []", "true"},
                {"SELECT * FROM ONLY state:['r1', 'n1']", R"({"id":"state:['r1', 'n1']","v":1})"},
            });
}

// The first two cases are the same create-or-increment step in two syntaxes, THEN … END and
// braces. They depend on their order: the first finds no counter:2 and creates it with 5, the
// second finds it and adds 1, giving 6. The counter:1 of the setup is left alone by both.
TEST(Idioms, ConditionalsBlocksAndLoops) {
  run_cases("CREATE counter:1 SET n = 1;",
            {
                {"LET $r = (SELECT * FROM counter:2); IF $r = [] THEN CREATE counter:2 SET n = 5 ELSE UPDATE counter:2 SET n += 1 END; "
                 "SELECT VALUE n FROM counter:2",
                 "[5]"},
                {"LET $r = (SELECT * FROM counter:2); IF $r = [] { CREATE counter:2 SET n = 5; } ELSE { UPDATE counter:2 SET n += 1; }; "
                 "SELECT VALUE n FROM counter:2",
                 "[6]"},
                {"LET $x = IF 1 > 2 THEN 'a' ELSE IF 2 > 1 THEN 'b' ELSE 'c' END; RETURN $x", R"("b")"},
                {"FOR $i IN [1, 2, 3] { CREATE item SET n = $i; }; SELECT VALUE n FROM item ORDER BY n", "[1,2,3]"},
                {"RETURN { LET $a = 2; RETURN $a * 3; }", "6"},
            });
}

// The stat cases form a chain. The first insert stores hits 1, the second meets the same id and
// adds 1, giving 2; b and c then add 1 and 2, so the ordered list is [1,2,2]. Only after that does
// a plain insert of `a` fail as a duplicate, whereas INSERT IGNORE passes over the repeated id and
// leaves one record. The final case needs stat:a and stat:b as the ends of its relation.
TEST(Idioms, InsertForms) {
  run_cases("DEFINE TABLE _migration SCHEMALESS;",
            {
                {"INSERT IGNORE INTO _migration (id) VALUES('m1_APP_DB'); INSERT IGNORE INTO _migration (id) VALUES('m1_APP_DB');"
                 "SELECT VALUE id FROM _migration",
                 R"(["_migration:m1_APP_DB"])"},
                {"INSERT INTO stat { id: 'a', hits: 1 } ON DUPLICATE KEY UPDATE hits += 1;"
                 "INSERT INTO stat { id: 'a', hits: 1 } ON DUPLICATE KEY UPDATE hits += 1;"
                 "SELECT VALUE hits FROM stat:a",
                 "[2]"},
                {"INSERT INTO stat [{ id: 'b', hits: 1 }, { id: 'c', hits: 2 }]; SELECT VALUE hits FROM stat ORDER BY hits", "[1,2,2]"},
                {"INSERT INTO stat { id: 'a' }", "ERR: Database record `stat:a` already exists"},
                {"INSERT RELATION INTO likes [{ in: stat:a, out: stat:b }]; SELECT VALUE ->likes->stat.id FROM ONLY stat:a",
                 R"(["stat:b"])"},
            });
}

// Covers paths that run forwards and backwards, filters inside a path, and `@`, which starts a
// path at the current row. In the nested SELECT it stands for organization:o1, so the walk reaches
// both applications and the WHERE leaves "one". A filtered list can also serve as a condition:
// triggers[WHERE ty = 'Cronjob'] counts as true when something is left in it.
TEST(Idioms, GraphPathsWithFiltersAndAt) {
  // Each filter gets something to keep and something to drop: application a2 is deleted, and
  // region r2 is inactive with no triggers. Both regions hang on a1, so the live counts are 1 for
  // a1 and 0 for a2, which has no regions at all.
  run_cases(
      "CREATE organization:o1 SET organization_id = 'o1'; CREATE project:p1 SET project_id = 'p1';"
      "CREATE application:a1 SET name = 'one', is_deleted = false; CREATE application:a2 SET name = 'two', is_deleted = true;"
      "CREATE application_region:r1 SET active = true, triggers = [{ ty: 'Cronjob' }];"
      "CREATE application_region:r2 SET active = false, triggers = [];"
      "RELATE organization:o1->organization_has_projects->project:p1;"
      "RELATE project:p1->project_has_applications->application:a1; RELATE project:p1->project_has_applications->application:a2;"
      "RELATE application:a1->application_has_regions->application_region:r1;"
      "RELATE application:a1->application_has_regions->application_region:r2;",
      {
          {"SELECT VALUE count() FROM organization:o1->organization_has_projects->project->project_has_applications->application "
           "WHERE is_deleted = false GROUP ALL",
           "[1]"},
          {"SELECT name, array::len(->application_has_regions->application_region[WHERE active = true]) AS live FROM application "
           "ORDER BY name",
           R"([{"live":1,"name":"one"},{"live":0,"name":"two"}])"},
          {"SELECT organization_id, (SELECT VALUE name FROM @->organization_has_projects->project->project_has_applications->application "
           "WHERE is_deleted = false) AS apps FROM organization:o1",
           R"([{"apps":["one"],"organization_id":"o1"}])"},
          {"SELECT VALUE (@<-project_has_applications<-project)[0].project_id FROM application:a1", R"(["p1"])"},
          {"SELECT VALUE array::len(->application_has_regions->application_region[WHERE active = true AND triggers[WHERE ty = 'Cronjob']]) "
           "FROM ONLY application:a1",
           "1"},
          {"SELECT count() AS n, is_deleted FROM application GROUP BY is_deleted ORDER BY is_deleted",
           R"([{"is_deleted":false,"n":1},{"is_deleted":true,"n":1}])"},
      });
}

// A call to an unknown function fails as a statement when it runs, hence the "ERR:" prefix and not
// "REQUEST ERR:".
TEST(Idioms, UserFunctionsAndEvents) {
  // The event asks for an update and for a changed status. The CREATE fails the first condition
  // and the second UPDATE, from 'b' to 'b', fails the other, so status_log ends with the single
  // row from a to b.
  run_cases(
      "DEFINE FUNCTION OVERWRITE fn::slug($name: string) { RETURN string::concat(string::lowercase($name), '-x'); };"
      "DEFINE TABLE app SCHEMALESS;"
      "DEFINE EVENT status ON TABLE app WHEN $event = 'UPDATE' AND $before.status != $after.status THEN {"
      "  CREATE status_log SET app = $after.id, from = $before.status, to = $after.status; };",
      {
          {"RETURN fn::slug('Hello')", R"("hello-x")"},
          {"CREATE app:1 SET status = 'a'; UPDATE app:1 SET status = 'b'; UPDATE app:1 SET status = 'b';"
           "SELECT from, to FROM status_log",
           R"([{"from":"a","to":"b"}])"},
          {"RETURN fn::nothing()", "ERR: The function 'fn::nothing' does not exist"},
      });
}

// An undeclared field such as junk is dropped without an error, while a wrongly typed one refuses
// the write. The first case must succeed, because node:1 is an end of the relations tried later.
// account:a is created just before the last RELATE, since an enforced relation needs both records
// to exist.
TEST(Idioms, SchemafullTablesAndRelations) {
  // The two defaults on time work together: the parent's gives {}, and time.created then fills it,
  // so a record that never mentions time still gets the date. The relation checks two things,
  // shown by separate cases: that the `in` record is of table account, and that it exists.
  run_cases(
      "DEFINE TABLE node SCHEMAFULL; DEFINE FIELD name ON node TYPE string; DEFINE FIELD ip_addresses ON node TYPE array<string>;"
      "DEFINE FIELD time ON node TYPE object DEFAULT {}; DEFINE FIELD time.created ON node TYPE datetime DEFAULT d'2025-01-01T00:00:00Z';"
      "DEFINE FIELD settings ON node FLEXIBLE TYPE object DEFAULT {};"
      "DEFINE TABLE owns TYPE RELATION FROM account TO node ENFORCED;",
      {
          {"CREATE node:1 SET name = 'n', ip_addresses = ['1.1.1.1'], junk = 1, settings = { deep: { x: 1 } } RETURN AFTER",
           R"([{"id":"node:1","ip_addresses":["1.1.1.1"],"name":"n","settings":{"deep":{"x":1}},"time":{"created":"2025-01-01T00:00:00Z"}}])"},
          {"CREATE node:2 SET name = 'n', ip_addresses = [1]",
           "ERR: Couldn't coerce value for field `ip_addresses` of `node:2`: Expected `array<string>` but found `[1]`"},
          {"RELATE account:missing->owns->node:1", "ERR: The record 'account:missing' does not exist"},
          {"RELATE node:1->owns->node:1",
           "ERR: Found record: `node:1` which is not allowed as the `in` of relation table `owns`"},
          {"CREATE account:a; RELATE account:a->owns->node:1 RETURN NONE; SELECT VALUE <-owns<-account.id FROM ONLY node:1",
           R"(["account:a"])"},
      });
}

// While s is absent, its children neither demand a value nor supply one: s.a is a required string,
// yet t:1 is accepted, and the default of s.b does not bring s into being. Setting s to NONE later
// removes the whole object, again with no complaint about s.a.
TEST(Idioms, FieldsUnderAnAbsentOptionalObjectAreNotEnforced) {
  // Only s.a and s.sub.c lack both a default and an optional type, so they are the ones that fail
  // once their parent is present. With s = { a: 'v' }, b becomes 7 and tags becomes [], while sub
  // stays out; with sub: {} added, the missing c is an error.
  run_cases(
      "DEFINE TABLE t SCHEMAFULL; DEFINE FIELD x ON t TYPE int; DEFINE FIELD s ON t TYPE option<object>;"
      "DEFINE FIELD s.a ON t TYPE string; DEFINE FIELD s.b ON t TYPE int DEFAULT 7;"
      "DEFINE FIELD s.tags ON t TYPE array<string> DEFAULT []; DEFINE FIELD s.tags[*] ON t TYPE string;"
      "DEFINE FIELD s.sub ON t TYPE option<object>; DEFINE FIELD s.sub.c ON t TYPE string;",
      {
          {"CREATE t:1 SET x = 1 RETURN AFTER", R"([{"id":"t:1","x":1}])"},
          {"UPDATE t:1 SET x = 2 RETURN AFTER", R"([{"id":"t:1","x":2}])"},
          // Present, the parent's children apply again: checks, defaults, a nested absent option.
          {"CREATE t:2 SET x = 1, s = { a: 'v' } RETURN AFTER",
           R"([{"id":"t:2","s":{"a":"v","b":7,"tags":[]},"x":1}])"},
          {"CREATE t:3 SET x = 1, s = {}", "ERR: Couldn't coerce value for field `s.a` of `t:3`: Expected `string` but found `NONE`"},
          {"CREATE t:4 SET x = 1, s = { a: 'v', sub: {} }",
           "ERR: Couldn't coerce value for field `s.sub.c` of `t:4`: Expected `string` but found `NONE`"},
          {"UPDATE t:1 SET s = { a: 'v', tags: ['p', 'q'] } RETURN AFTER",
           R"([{"id":"t:1","s":{"a":"v","b":7,"tags":["p","q"]},"x":2}])"},
          {"UPDATE t:1 SET s = NONE RETURN AFTER", R"([{"id":"t:1","x":2}])"},
      });
}

// Undeclared contents are dropped silently, on UPDATE as on CREATE: obj.c and obj.deep.z vanish
// while flex.r stays. The same rule reaches values the schema computes itself, so made loses its
// drop key.
TEST(Idioms, SchemafullObjectsKeepOnlyDeclaredOrFlexibleContents) {
  // Several ways of keeping contents stand side by side: a `.*` child for wide, FLEXIBLE before
  // the type for flex or after it for conf, and array<object>, whose elements keep undeclared
  // keys. Declaring only.inner alone is enough for the object `only` to be kept, but not its key
  // other.
  run_cases(
      "DEFINE TABLE t SCHEMAFULL; DEFINE FIELD obj ON t TYPE object; DEFINE FIELD obj.a ON t TYPE int;"
      "DEFINE FIELD obj.deep ON t TYPE object; DEFINE FIELD obj.deep.x ON t TYPE int;"
      "DEFINE FIELD obj.wide ON t TYPE object; DEFINE FIELD obj.wide.* ON t TYPE any;"
      "DEFINE FIELD flex ON t FLEXIBLE TYPE object; DEFINE FIELD list ON t TYPE array<object>;"
      "DEFINE FIELD conf ON t TYPE option<object> flexible;"
      "DEFINE FIELD made ON t TYPE object VALUE { keep: 1, drop: 2 }; DEFINE FIELD made.keep ON t TYPE int;"
      "DEFINE FIELD only.inner ON t TYPE option<int>;"
      "DEFINE TABLE u SCHEMALESS; DEFINE FIELD obj ON u TYPE object; DEFINE FIELD obj.a ON u TYPE int;",
      {
          {"CREATE t:1 CONTENT { obj: { a: 1, b: 2, deep: { x: 1, y: 2 }, wide: { p: 1, q: 2 } }, conf: { k: { v: 1 } }, "
           "flex: { p: { q: 1 } }, list: [{ k: 1 }], only: { inner: 1, other: 2 }, junk: 1 } RETURN AFTER",
           R"([{"conf":{"k":{"v":1}},"flex":{"p":{"q":1}},"id":"t:1","list":[{"k":1}],"made":{"keep":1},)"
           R"("obj":{"a":1,"deep":{"x":1},"wide":{"p":1,"q":2}},"only":{"inner":1}}])"},
          {"UPDATE t:1 SET obj.c = 3, obj.deep.z = 1, flex.r = 1 RETURN AFTER",
           R"([{"conf":{"k":{"v":1}},"flex":{"p":{"q":1},"r":1},"id":"t:1","list":[{"k":1}],"made":{"keep":1},)"
           R"("obj":{"a":1,"deep":{"x":1},"wide":{"p":1,"q":2}},"only":{"inner":1}}])"},
          // Schemaless tables keep everything.
          {"CREATE u:1 SET obj = { a: 1, b: 2 } RETURN AFTER", R"([{"id":"u:1","obj":{"a":1,"b":2}}])"},
      });
}

// The outer list has one entry per record, each a list of operations, so an update that changes
// nothing gives [[]]. Arrays are compared by position: [1,2,3] to [1,5] replaces index 1 and
// removes index 2, after which += [7, 8] adds at 2 and 3. A changed string is given as a text
// patch, NONE removes a field while NULL adds a null, and a slash within a field name is written
// ~1 in the path.
TEST(Idioms, ReturnDiffGivesPatchOperations) {
  run_cases("CREATE t:1 SET a = 1, b = { c: 'x', d: [1, 2, 3] }, `e/f` = 1, gone = true;",
            {
                {"CREATE t:2 SET a = 1 RETURN DIFF", R"([[{"op":"replace","path":"/","value":{"a":1,"id":"t:2"}}]])"},
                {"UPDATE t:1 SET a = 2, b.c = 'y', b.d = [1, 5], `e/f` = 2, gone = NONE, n = NULL RETURN DIFF",
                 R"([[{"op":"remove","path":"/gone"},{"op":"replace","path":"/a","value":2},)"
                 R"({"op":"change","path":"/b/c","value":"@@ -1,1 +1,1 @@\n-x\n+y\n"},{"op":"replace","path":"/b/d/1","value":5},)"
                 R"({"op":"remove","path":"/b/d/2"},{"op":"replace","path":"/e~1f","value":2},{"op":"add","path":"/n","value":null}]])"},
                {"UPDATE t:1 SET b.d += [7, 8] RETURN DIFF",
                 R"([[{"op":"add","path":"/b/d/2","value":7},{"op":"add","path":"/b/d/3","value":8}]])"},
                {"UPDATE t:1 SET a = 2 RETURN DIFF", "[[]]"},
                {"DELETE t:2 RETURN DIFF", R"([[{"op":"remove","path":"/"}]])"},
            });
}

// MERGE joins objects key by key but replaces arrays and other values whole, and NONE deletes a
// key. SPLIT gives one row per element, yet a record with an empty array still yields one row
// holding []. LIMIT counts rows after the split, so LIMIT 2 returns the two rows of bag:1.
TEST(Idioms, MergeIsDeepAndSplitMultipliesRows) {
  // The second merge continues from the first: arr is still [9] and c still 3, while b, an object
  // until then, becomes the plain number 7.
  run_cases("CREATE t:1 SET obj = { a: 1, b: { x: 1, y: 2 } }, arr = [1, 2];"
            "CREATE bag:1 SET tags = ['a', 'b'], n = 1; CREATE bag:2 SET tags = [], n = 2;",
            {
                {"UPDATE t:1 MERGE { obj: { b: { y: 5 }, c: 3 }, arr: [9] } RETURN AFTER",
                 R"([{"arr":[9],"id":"t:1","obj":{"a":1,"b":{"x":1,"y":5},"c":3}}])"},
                {"UPDATE t:1 MERGE { obj: { a: NONE, b: 7 } } RETURN AFTER", R"([{"arr":[9],"id":"t:1","obj":{"b":7,"c":3}}])"},
                {"SELECT VALUE tags FROM bag SPLIT tags", R"(["a","b",[]])"},
                {"SELECT n, tags FROM bag SPLIT tags ORDER BY n LIMIT 2", R"([{"n":1,"tags":"a"},{"n":1,"tags":"b"}])"},
                {"SELECT n, tags AS t FROM bag SPLIT tags", R"([{"n":1,"t":"a"},{"n":1,"t":"b"},{"n":2,"t":[]}])"},
                // An absent nested field still gives its parent object.
                {"SELECT n, o.l FROM bag", R"([{"n":1,"o":{}},{"n":2,"o":{}}])"},
                {"SELECT * OMIT tags FROM bag SPLIT tags", R"([{"id":"bag:1","n":1},{"id":"bag:1","n":1},{"id":"bag:2","n":2}])"},
                // The split field has to be selected (by its path, an alias, or `*`).
                {"SELECT n FROM bag SPLIT tags ORDER BY n LIMIT 2",
                 "REQUEST ERR: Parse error at line 1, column 25: Missing split idiom `\"tags\"` in statement selection"},
                {"SELECT VALUE n FROM bag WHERE n > 0 SPLIT ON tags",
                 "REQUEST ERR: Parse error at line 1, column 46: Missing split idiom `\"tags\"` in statement selection"},
                {"SELECT n, o FROM bag SPLIT o.l",
                 "REQUEST ERR: Parse error at line 1, column 28: Missing split idiom `\"o.l\"` in statement selection"},
            });
}

// The numbers 9 and 10 sort before the strings '9' and '10' in each mode. Plain comparison puts
// capitals first and accented letters last; COLLATE brings A next to a and Ä among the a's.
// NUMERIC compares runs of digits by their value, so item9 comes before item10, which COLLATE
// alone places the other way round. With DESC the real numbers move to the end.
TEST(Idioms, OrderByCollateAndNumeric) {
  // The reference engine's orders of the same values.
  run_cases("FOR $s IN ['b', 'B', 'a', 'A', 'é', 'e', 'item10', 'item9', 'Item9', 'item09', '10', '9', 'a b', 'ab', '_a', 'Ärger'] {"
            " CREATE w SET s = $s; }; CREATE w SET s = 10; CREATE w SET s = 9;",
            {
                {"SELECT VALUE s FROM w ORDER BY s COLLATE",
                 R"([9,10,"_a","10","9","A","a","a b","ab","Ärger","B","b","e","é","item09","item10","Item9","item9"])"},
                {"SELECT VALUE s FROM w ORDER BY s NUMERIC",
                 R"([9,10,"9","10","A","B","Item9","_a","a","a b","ab","b","e","item9","item09","item10","Ärger","é"])"},
                {"SELECT VALUE s FROM w ORDER BY s COLLATE NUMERIC DESC",
                 R"(["item10","item09","item9","Item9","é","e","b","B","Ärger","ab","a b","a","A","10","9","_a",10,9])"},
            });
}

// These are turned down while parsing, so the whole request fails, not just one statement. Where a
// text breaks both SPLIT rules, the missing selection is reported first: `SELECT count() … SPLIT
// tags GROUP ALL` gets that message, and the one about GROUP appears once tags is selected.
TEST(Idioms, UnsupportedFeaturesAreRefusedPlainly) {
  run_cases("CREATE t:1;",
            {
                {"LIVE SELECT * FROM t",
                 "REQUEST ERR: Parse error at line 1, column 1: live queries (LIVE SELECT, KILL) are not supported"},
                {"KILL 'b7e0c7b5-1a6f-4f0e-8f0a-3c1b2a7f9d11'",
                 "REQUEST ERR: Parse error at line 1, column 1: live queries (LIVE SELECT, KILL) are not supported"},
                {"SELECT tags FROM t SPLIT tags GROUP BY tags",
                 "REQUEST ERR: Parse error at line 1, column 1: SPLIT and GROUP are mutually exclusive"},
                {"SELECT count() FROM t SPLIT tags GROUP ALL",
                 "REQUEST ERR: Parse error at line 1, column 29: Missing split idiom `\"tags\"` in statement selection"},
                {"DEFINE USER bob ON ROOT PASSWORD 'secret' ROLES OWNER",
                 "REQUEST ERR: Parse error at line 1, column 8: users and access methods are not supported (only root signs in)"},
                {"DEFINE ACCESS account ON DATABASE TYPE RECORD",
                 "REQUEST ERR: Parse error at line 1, column 8: users and access methods are not supported (only root signs in)"},
                // Permissions are kept with the definition; only root signs in, so they never restrict.
                {"DEFINE TABLE p SCHEMALESS PERMISSIONS FOR select WHERE false; CREATE p:1; SELECT * FROM p",
                 R"([{"id":"p:1"}])"},
            });
}

}  // namespace
