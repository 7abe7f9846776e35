// Differential tests: the same requests on this engine and on the embedded reference engine of
// the npm package @surrealdb/node (tests/tools), compared statement by statement.
//
// The reference is a later major version of the language, so a few results differ by design;
// they are listed in kKnownDifferences with the reason. Requests the reference cannot parse are
// skipped (its syntax moved on in places), as are statements whose results depend on generated
// ids or the clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "docdb/client.h"
#include "support/testing/tools.h"
#include "test_store.h"

namespace {

using nlohmann::json;

std::string tools_dir() { return std::string(KELV_SOURCE_DIR) + "/tests/tools"; }

bool peer_available() {
  return std::filesystem::exists(tools_dir() + "/node_modules/@surrealdb/node/dist/surrealdb-node.mjs") &&
         std::system("node --version > /dev/null 2>&1") == 0;
}

// Runs every request on the reference engine (one shared in-memory database, in order).
std::vector<json> run_peer(const std::vector<std::string>& requests) {
  auto dir = std::filesystem::temp_directory_path();
  auto in = dir / ("docdb-peer-in-" + std::to_string(::getpid()));
  auto out = dir / ("docdb-peer-out-" + std::to_string(::getpid()));
  {
    std::ofstream f(in);
    for (const auto& r : requests) f << json{{"text", r}}.dump() << "\n";
  }
  std::string cmd = "node '" + std::string(KELV_SOURCE_DIR) + "/platform/docdb/tests/engine/peer/peer.mjs' '" +
                    tools_dir() + "' mem:// < '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
  int rc = std::system(cmd.c_str());
  std::vector<json> lines;
  if (rc == 0) {
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) lines.push_back(json::parse(line, nullptr, false));
  }
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return lines;
}

json run_ours(docdb::Client& db, const std::string& text) {
  auto r = db.query(text);
  if (!r) return json{{"failed", r.error().display()}};
  json results = json::array();
  for (std::size_t i = 0; i < r->size(); ++i) {
    const auto& x = r->result(i);
    results.push_back(x ? json{{"ok", true}, {"value", x->to_json()}} : json{{"ok", false}, {"error", x.error().display()}});
  }
  return json{{"results", results}};
}

// Requests of both engines' common syntax, covering the statement kinds the system uses.
const std::vector<std::string> kRequests = {
    "CREATE person:1 SET name = 'Ann', age = 30",
    "CREATE person:2 CONTENT { name: 'Bob', age: 20, tags: ['x', 'y'] }",
    "SELECT * FROM person ORDER BY age",
    "SELECT name FROM person WHERE age > 25",
    "SELECT VALUE name FROM person ORDER BY name DESC",
    "SELECT count() FROM person GROUP ALL",
    "SELECT count() AS n, age > 25 AS old FROM person GROUP BY old",
    "UPDATE person:1 SET age += 1",
    "UPDATE person:1 MERGE { city: 'Oslo' }",
    "UPDATE person SET seen = true WHERE age < 25",
    "UPSERT person:3 SET name = 'Cy', age = 40",
    "SELECT * FROM ONLY person:3",
    "DELETE person:3",
    "SELECT * FROM person:3",
    "CREATE person:1 SET name = 'dup'",
    "INSERT INTO city { id: 'oslo', pop: 1 }",
    "INSERT INTO city [{ id: 'bergen', pop: 2 }, { id: 'tromso', pop: 3 }]",
    "INSERT IGNORE INTO city { id: 'oslo', pop: 100 }",
    "SELECT VALUE pop FROM city ORDER BY pop",
    "RELATE person:1->knows:k1->person:2 SET since = 2020",
    "SELECT VALUE ->knows->person.name FROM ONLY person:1",
    "SELECT VALUE <-knows<-person.name FROM ONLY person:2",
    "SELECT name, ->knows->person[WHERE age < 25].name AS young FROM person:1",
    "LET $x = 5; RETURN $x * 2",
    "RETURN IF 1 > 2 THEN 'a' ELSE 'b' END",
    "RETURN [1, 2, 3][1]",
    "RETURN string::concat('a', 'b', 'c')",
    "RETURN array::len([1, 2, 3])",
    "RETURN math::sum([1, 2, 3.5])",
    "RETURN <int>'42'",
    "RETURN NONE ?? 'fallback'",
    "RETURN type::thing('person', 1)",
    "DEFINE TABLE account SCHEMAFULL",
    "DEFINE FIELD email ON account TYPE string",
    "DEFINE FIELD nick ON account TYPE option<string>",
    "DEFINE INDEX account_email ON account FIELDS email UNIQUE",
    "CREATE account:1 SET email = 'a@x', junk = 1",
    "CREATE account:2 SET email = 'a@x'",
    "SELECT * FROM account",
    "DEFINE FUNCTION fn::double($x: int) { RETURN $x * 2; }",
    "RETURN fn::double(21)",
    "FOR $i IN [1, 2] { CREATE counter SET n = $i; }",
    "SELECT VALUE n FROM counter ORDER BY n",
    "SELECT * FROM person WHERE id = person:2",
    "SELECT name FROM person ORDER BY age DESC LIMIT 1",
    "SELECT name FROM person ORDER BY name LIMIT 1 START 1",
    // MERGE is deep: nested objects merge key by key, NONE removes, arrays and scalars replace.
    "CREATE doc:1 SET obj = { a: 1, b: { x: 1, y: 2 } }, arr = [1, 2], v = 5",
    "UPDATE doc:1 MERGE { obj: { c: 3, b: { y: 5 } }, arr: [9] } RETURN AFTER",
    "UPDATE doc:1 MERGE { obj: { a: NONE, b: 7 }, v: { p: 1, q: NONE } } RETURN AFTER",
    "UPDATE doc:1 MERGE { obj: {}, w: { m: { n: NONE } } } RETURN AFTER",
    // SPLIT: one row per element of a non-empty array, before projection, ORDER and LIMIT.
    "CREATE bag:1 SET tags = ['a', 'b'], n = 1, o = { l: [1, 2] }; CREATE bag:2 SET tags = [], n = 2; "
    "CREATE bag:3 SET tags = 'x', n = 3",
    "SELECT * FROM bag SPLIT tags",
    "SELECT * FROM bag SPLIT o.l",
    "SELECT * FROM bag SPLIT tags, o.l",
    "SELECT * FROM bag SPLIT ON tags ORDER BY n DESC LIMIT 2",
    "SELECT * FROM bag WHERE n < 3 SPLIT tags",
    "SELECT VALUE tags FROM bag SPLIT tags",
    "SELECT n AS tags FROM bag SPLIT tags",
    // RETURN DIFF on numbers and added fields (strings differ: see kKnownDifferences).
    "UPDATE doc:1 SET v = 6, extra = true RETURN DIFF",
    "UPDATE doc:1 SET v = 'changed text' RETURN DIFF",
    "UPDATE doc:1 SET v = 'changed words' RETURN DIFF",
    "UPDATE doc:1 SET v = 'the quick brown fox jumps over the lazy dog' RETURN DIFF",
    "UPDATE doc:1 SET v = 'the quick red fox jumped over the lazy dogs' RETURN DIFF",
    "UPDATE doc:1 SET v = 'aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj' RETURN DIFF",
    "UPDATE doc:1 SET v = 'aaaa bXbb cccc dddd eeee ffff gggg hhhh iYii jjjj' RETURN DIFF",
    "UPDATE doc:1 SET v = 'abcabcabcabc abcabcabc' RETURN DIFF",
    "UPDATE doc:1 SET v = 'abcabcabXabc abcabcabc' RETURN DIFF",
    "UPDATE doc:1 SET v = 'ünïcödé text, with \"symbols\" & 100% <tags>\n' RETURN DIFF",
    "UPDATE doc:1 SET v = '' RETURN DIFF",
    "UPDATE doc:1 SET v = 'x', obj.b = 'new' RETURN DIFF",
    // Indexes over arrays: one entry per element, unique per element (NONE, NULL and [] never
    // collide), composite indexes over the product of their columns' elements.
    "DEFINE INDEX ux ON u FIELDS tags UNIQUE",
    "CREATE u:1 SET tags = ['x', 'y']",
    "CREATE u:2 SET tags = ['y', 'z']",
    "CREATE u:3 SET tags = ['z', 'x', 'x']",
    "CREATE u:4 SET tags = []; CREATE u:5 SET tags = []; CREATE u:6 SET tags = NULL; CREATE u:7 SET tags = NULL",
    "CREATE u:8 SET tags = 'z'",
    "CREATE u:9 SET tags = ['z']",
    "UPDATE u:1 SET tags = ['x', 'w']",
    "CREATE u:10 SET tags = ['y']",
    "CREATE u:11 SET tags = [NULL, 'q']; CREATE u:12 SET tags = [NULL, 'r']",
    "CREATE u:13 SET tags = [[1, 2]]; CREATE u:14 SET tags = [1, 2]",
    "CREATE u:15 SET tags = [[1, 2]]",
    "DELETE u:1; CREATE u:16 SET tags = ['x']",
    "SELECT VALUE id FROM u WHERE tags CONTAINS 'x'",
    "SELECT VALUE id FROM u WHERE tags = 'z'",
    "SELECT VALUE id FROM u WHERE tags = ['y']",
    "SELECT VALUE id FROM u WHERE tags = []",
    "DEFINE INDEX cx ON c FIELDS a, tags UNIQUE",
    "CREATE c:1 SET a = 1, tags = ['x', 'y']",
    "CREATE c:2 SET a = 1, tags = ['y']",
    "CREATE c:3 SET a = 2, tags = ['y']; CREATE c:4 SET a = [1, 2], tags = ['z', 'w']",
    "CREATE c:5 SET a = 2, tags = 'w'",
    "SELECT VALUE id FROM c WHERE a = 2 AND tags = 'y'",
    "SELECT VALUE id FROM c WHERE a = 1",
    "DEFINE FIELD tags ON l TYPE option<array<string>>; DEFINE INDEX lx ON l FIELDS tags",
    "CREATE l:1 SET tags = ['x', 'y']; CREATE l:2 SET tags = ['y']; CREATE l:3",
    "SELECT VALUE id FROM l WHERE tags CONTAINS 'y'",
    "UPDATE l SET n = 1 WHERE tags CONTAINS 'x' RETURN AFTER",
    // SPLIT on a selected field (the reference refuses the others as we do).
    "SELECT n, tags FROM bag SPLIT tags",
    "SELECT n, o.l FROM bag SPLIT o.l",
    // Ordering, grouping and the other SELECT clauses.
    "CREATE s:1 SET n = 3, name = 'b', g = 'x', tags = ['a']; CREATE s:2 SET n = 1, name = 'A', g = 'y'; CREATE s:3 SET n = 2, name = 'c', g = 'x', tags = ['b', 'a']; CREATE s:4 SET n = 10, name = 'item10', g = 'y'; CREATE s:5 SET n = 2.5, name = 'item9', g = 'x'",
    "CREATE w:1 SET s = 'b'; CREATE w:2 SET s = 'B'; CREATE w:3 SET s = 'a'; CREATE w:4 SET s = 'A'; CREATE w:5 SET s = 'é'; CREATE w:6 SET s = 'e'; CREATE w:7 SET s = 'f'; CREATE w:8 SET s = 'item10'; CREATE w:9 SET s = 'item9'; CREATE w:10 SET s = 'Item9'; CREATE w:11 SET s = 'item09'; CREATE w:12 SET s = 'x2y10'; CREATE w:13 SET s = 'x2y9'; CREATE w:14 SET s = 10; CREATE w:15 SET s = 9; CREATE w:16 SET s = '10'; CREATE w:17 SET s = '9'; CREATE w:18 SET s = 'a b'; CREATE w:19 SET s = 'ab'; CREATE w:20 SET s = '_a'; CREATE w:21 SET s = 'Ärger'; CREATE w:22 SET s = 'arg'; CREATE w:23 SET s = 'v1.10'; CREATE w:24 SET s = 'v1.9'; CREATE w:25 SET s = 'v01.9'",
    "SELECT VALUE s FROM w ORDER BY s",
    "SELECT VALUE s FROM w ORDER BY s COLLATE",
    "SELECT VALUE s FROM w ORDER BY s NUMERIC",
    "SELECT VALUE s FROM w ORDER BY s COLLATE NUMERIC",
    "SELECT VALUE s FROM w ORDER BY s COLLATE DESC",
    "SELECT name FROM s ORDER BY name COLLATE",
    "SELECT name FROM s ORDER BY name NUMERIC",
    "SELECT name FROM s ORDER BY name",
    "SELECT n FROM s ORDER BY n DESC START 1",
    "SELECT n FROM s LIMIT 0",
    "SELECT n FROM s ORDER BY n LIMIT 2 START 10",
    "SELECT g, count() AS c, math::sum(n) AS total FROM s GROUP BY g",
    "SELECT g, math::max(n) AS m, math::min(n) AS mi FROM s GROUP BY g",
    "SELECT array::group(tags) AS all FROM s GROUP ALL",
    "SELECT array::distinct(tags) AS all FROM s GROUP ALL",
    "SELECT count() FROM s WHERE n > 100 GROUP ALL",
    "SELECT g FROM s GROUP BY g",
    "SELECT * FROM [1, 2, 3]",
    "SELECT VALUE $this * 2 FROM [1, 2, 3]",
    "SELECT VALUE n FROM s:1..3",
    "SELECT VALUE n FROM s:1..=3",
    "SELECT VALUE n FROM s:2..",
    "SELECT n, name FROM s WHERE g = 'x' ORDER BY n DESC LIMIT 1",
    "SELECT * OMIT tags, g FROM s:1",
    "SELECT n AS a.b FROM s:1",
    "SELECT tags[0] FROM s ORDER BY n",
    "SELECT tags[*] AS t FROM s:3",
    "SELECT VALUE tags.len() FROM s:3",
    "SELECT *, n * 2 AS d FROM s:2",
    "SELECT count() AS c FROM s GROUP BY g ORDER BY c",
    "SELECT VALUE name FROM s ORDER BY n DESC LIMIT 2",
    "SELECT name FROM s WHERE tags CONTAINS 'a' ORDER BY name",
    "SELECT name FROM s WHERE tags CONTAINSANY ['b', 'z']",
    "SELECT name FROM s WHERE 'a' IN tags",
    "SELECT name FROM s WHERE tags ALLINSIDE ['a', 'b']",
    "SELECT * FROM s WHERE n = 1 FETCH nothing",
    "SELECT n FROM ONLY s:1",
    "SELECT n FROM ONLY s",
    "SELECT * FROM s:1, s:2",
    "SELECT VALUE n FROM s WHERE n IN [1, 2, 3]",
    "SELECT VALUE n FROM s WHERE n INSIDE [1, 2]",
    "SELECT VALUE n FROM (SELECT n FROM s WHERE n > 2)",
    "SELECT VALUE n FROM s WHERE name ~ 'item'",
    "SELECT count() FROM s GROUP BY g, n > 2",
    "SELECT VALUE id FROM s LIMIT 2",
    "SELECT math::mean(n) AS m FROM s GROUP ALL",
    "SELECT array::len(tags) AS l FROM s WHERE tags != NONE ORDER BY l",
    // A UNIQUE index defined over stored arrays, and arrays that repeat an element.
    "CREATE d:1 SET tags = ['x', 'y']; CREATE d:2 SET tags = ['y']",
    "DEFINE INDEX dx ON d FIELDS tags UNIQUE",
    "CREATE e:1 SET tags = ['x', 'y']; CREATE e:2 SET tags = ['z']; DEFINE INDEX ex ON e FIELDS tags UNIQUE",
    "CREATE e:3 SET tags = ['z', 'q']",
    "UPDATE e:1 SET tags += 'q'",
    "UPDATE e:2 SET tags = ['z', 'z', 'y']",
    "UPDATE e:2 SET tags = ['w', 'w']",
    "SELECT * FROM e",
    // IN a list through an index, and over record ids (ours gives each in key order, the
    // reference an indexed IN per list element: compared in one order).
    "DEFINE INDEX gx ON g FIELDS k; CREATE g:1 SET k = 'x'; CREATE g:2 SET k = 'y'; CREATE g:3 SET k = 'x'; CREATE g:4 SET k = 'z'",
    "SELECT VALUE id FROM g WHERE k IN ['y', 'x', 'q'] ORDER BY id",
    "SELECT VALUE id FROM g WHERE id IN [g:3, g:1, g:3, h:1] ORDER BY id",
    "SELECT VALUE id FROM g WHERE k IN 'xyz' ORDER BY id",
};

// Differences by design between the two language versions: request index → reason.
const std::map<std::size_t, std::string> kKnownDifferences = {
    {36, "undeclared fields of a SCHEMAFULL table: the later version refuses the write, 2.x (ours) drops them"},
    {37, "follows from 36: account:1 does not exist on the reference, so its unique index does not refuse account:2"},
    {38, "follows from 36"},
    // The reference answers an equality through an index over arrays by its entries, so the same
    // query gives other records than its own scan does; ours gives what a scan gives.
    {85, "index over arrays: the reference finds only records holding the element ['y'] (a scan: u:10, whose array is ['y'])"},
    {86, "index over arrays: the reference indexes [] as NULL and finds nothing (a scan: u:4, u:5)"},
    {92, "index over arrays: the reference gives c:3, whose tags ['y'] merely hold 'y' (a scan: none)"},
    {93, "index over arrays: the reference gives c:1 once per element and c:4, whose a is [1, 2] (a scan: c:1)"},
    {115, "array::group as an aggregate: 2.x (ours) flattens the group's arrays and keeps each value once, the later "
          "version lists the values as they are"},
    {116, "array::distinct as an aggregate, as 115"},
    {117, "GROUP ALL over no rows: 2.x (ours) gives no group, the later version one with count 0"},
    // The reference writes a UNIQUE index's entries element by element without removing repeats,
    // so a record whose array repeats an element collides with itself ("… with record `e:2`" for
    // e:2). Ours keeps each distinct element once: uniqueness holds between records.
    {154, "an array repeating an element in a UNIQUE index: the reference reports the record's own repeat first"},
    {155, "an array repeating an element in a UNIQUE index: the reference refuses it as a duplicate of itself"},
    {156, "follows from 155"},
};

// Every back end of the storage seam gives the same results.
class Differential : public ::testing::TestWithParam<std::string> {};

TEST_P(Differential, CommonSyntaxGivesTheSameResults) {
  if (!peer_available()) KELV_MISSING_TOOL("node", "@surrealdb/node");
  auto peer = run_peer(kRequests);
  ASSERT_EQ(peer.size(), kRequests.size());
  docdb::testing::ScratchStore store(GetParam());
  ASSERT_FALSE(store.address().empty());
  auto db = docdb::Client::connect(store.address()).value();
  ASSERT_TRUE(db.use("test", "test"));
  std::set<std::size_t> differing;
  for (std::size_t i = 0; i < kRequests.size(); ++i) {
    json ours = run_ours(db, kRequests[i]);
    const json& theirs = peer[i];
    if (!theirs.is_object() || !theirs.contains("results")) continue;  // not in the reference's syntax
    bool same = ours.contains("results") && ours["results"].size() == theirs["results"].size();
    if (same) {
      for (std::size_t j = 0; j < ours["results"].size(); ++j) {
        const auto& a = ours["results"][j];
        const auto& b = theirs["results"][j];
        if (a.value("ok", false) != b.value("ok", false)) {
          same = false;
        } else if (a.value("ok", false)) {
          same &= a.value("value", json()) == b.value("value", json());
        } else {
          same &= a.value("error", std::string()) == b.value("error", std::string());
        }
      }
    }
    if (!same) {
      differing.insert(i);
      if (!kKnownDifferences.contains(i)) {
        ADD_FAILURE() << "request " << i << ": " << kRequests[i] << "\n  ours:   " << ours.dump()
                      << "\n  theirs: " << theirs.dump();
      }
    }
  }
  for (const auto& [i, why] : kKnownDifferences) {
    if (!differing.contains(i)) std::cout << "known difference no longer differs: " << i << " (" << why << ")\n";
  }
}

}  // namespace

namespace {

std::vector<std::pair<std::string, std::string>> corpus_entries(const std::string& name) {
  std::ifstream in(std::string(KELV_SOURCE_DIR) + "/platform/docdb/tests/lang/corpus/" + name);
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("-- query:", 0) == 0) {
      out.emplace_back(line.substr(10), "");
    } else if (!out.empty()) {
      out.back().second += line + "\n";
    }
  }
  return out;
}

// Corpus texts the two versions answer differently, by design of the later version.
const std::map<std::string, std::string> kKnownCorpusDifferences = {
    {"node-migration-guard #208", "OPTION IMPORT gives a result of its own in the later version; in 2.x it gives none"},
    {"refresh-tokens #235", "FOR over NONE: the later version refuses it, 2.x runs no iteration"},
    {"migration-subdomain #80", "crypto::sha256(NONE): the later version refuses the argument"},
    {"migration-default-domains #87", "FOR over NONE (as refresh-tokens #235)"},
    {"migration-default-domains #92", "FOR over NONE (as refresh-tokens #235)"},
    {"remove-portal #266", "a graph path from an unbound parameter: an empty list here, refused by the later version"},
    {"purge #357", "as remove-portal #266"},
    {"purge #358", "as remove-portal #266"},
    {"purge #359", "as remove-portal #266"},
    {"purge #360", "as remove-portal #266"},
};

// The later version refuses to read a table that has no definition ("The table 'x' does not
// exist"); 2.x reads it as empty. Statements failing only for that reason are not compared.
bool undefined_table(const json& r) {
  auto e = r.value("error", std::string());
  return e.starts_with("The table '") && e.ends_with("' does not exist");
}

// The system's texts, in corpus order on one database each: where the reference accepts the
// syntax, each statement succeeds or fails on both alike.
TEST_P(Differential, CorpusStatementsSucceedAndFailAlike) {
  if (!peer_available()) KELV_MISSING_TOOL("node", "@surrealdb/node");
  auto entries = corpus_entries("system_texts.surql");
  std::vector<std::string> texts;
  for (const auto& e : entries) texts.push_back(e.second);
  auto peer = run_peer(texts);
  ASSERT_EQ(peer.size(), texts.size());
  docdb::testing::ScratchStore store(GetParam());
  ASSERT_FALSE(store.address().empty());
  auto db = docdb::Client::connect(store.address()).value();
  ASSERT_TRUE(db.use("test", "test"));
  std::size_t compared = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    json ours = run_ours(db, texts[i]);
    const json& theirs = peer[i];
    if (!theirs.is_object() || !theirs.contains("results") || !ours.contains("results")) continue;
    ++compared;
    std::string mine, other;
    const auto& a = ours["results"];
    const auto& b = theirs["results"];
    for (std::size_t j = 0; j < a.size(); ++j) {
      bool skip = j < b.size() && undefined_table(b[j]);
      mine += skip ? "- " : a[j].value("ok", false) ? "ok " : "err ";
    }
    for (std::size_t j = 0; j < b.size(); ++j) other += undefined_table(b[j]) ? "- " : b[j].value("ok", false) ? "ok " : "err ";
    if (mine != other && !kKnownCorpusDifferences.contains(entries[i].first)) {
      ADD_FAILURE() << entries[i].first << ": ours " << mine << "| reference " << other << "\n  " << ours.dump().substr(0, 300)
                    << "\n  " << theirs.dump().substr(0, 300);
    }
  }
  std::cout << compared << " of " << texts.size() << " corpus texts compared\n";
}

INSTANTIATE_TEST_SUITE_P(Backends, Differential, ::testing::ValuesIn(docdb::testing::backends()),
                         docdb::testing::backend_name);

}  // namespace
