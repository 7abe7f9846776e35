/*
 * Checks the parser from four sides: that a corpus of real texts is accepted, that bad texts give
 * exact and discreet errors, that oversized or deeply nested input is refused, and that the syntax
 * tree has the right shape. Each test hands text to parse() and looks at either the error or the
 * statements, without evaluating anything. Tree checks index into the statement list and then
 * unpack the expected node type with std::get, which throws on a mismatch. Reordering the
 * statements in a test text therefore means updating the indexes below it.
 */
#include "docdb/parser.h"

#include <gtest/gtest.h>

#include "corpus_util.h"

namespace docdb {
namespace {

// Entries are parsed one by one and a failure does not stop the loop, so a single run lists every
// text the parser rejects, with its label and message.
TEST(ParserCorpus, EveryTextOfTheSystemParses) {
  for (const char* file : {"system_texts.surql", "reconstructed.surql"}) {
    auto entries = testing::read_corpus(testing::corpus_dir() + file);
    // Without this an empty corpus would let the loop below pass with nothing checked.
    ASSERT_FALSE(entries.empty()) << file;
    int failures = 0;
    for (const auto& e : entries) {
      auto q = parse(e.text);
      if (!q) {
        ++failures;
        ADD_FAILURE() << file << ":" << e.label << ": " << q.error().display() << "\n" << e.text;
      } else {
        // A text that parses to no statements at all would otherwise count as accepted.
        EXPECT_FALSE(q->statements.empty()) << e.label;
      }
    }
    EXPECT_EQ(failures, 0) << file;
  }
}

}  // namespace
}  // namespace docdb

namespace docdb {
namespace {

// Each message is matched as a substring, so a case may pin down the position, the wording or
// both. Lines and columns count from 1: `SELECT * FROM` has 13 characters, so the end of the text
// is column 14. An unterminated string is reported at its opening quote, column 18 in the CREATE
// case, not where the text runs out.
TEST(ParserErrors, GivePositionAndExpectationWithoutEchoingTheText) {
  struct Case {
    const char* text;
    const char* expected;  // substring of the message
  };
  const Case cases[] = {
      {"SELECT * FROM", "line 1, column 14: expected a value, found the end of the text"},
      {"SELECT * users", "line 1, column 10: expected FROM, found 'users'"},
      {"SELECT *\nFROM t\nWHERE = 1", "line 3, column 7: expected a value, found '='"},
      {"CREATE t SET a = 'unterminated", "line 1, column 18: found an unterminated string"},
      {"CREATE t SET a == 1", "expected '=', '+=' or '-='"},
      {"LET x = 1", "line 1, column 5: expected a parameter name after LET"},
      {"DEFINE TABLE t TYPE WEIRD", "expected ANY, NORMAL or RELATION"},
      {"DEFINE FIELD f ON t TYPE strin", "expected a type name"},
      {"DEFINE THING x", "expected TABLE, FIELD, INDEX, EVENT or FUNCTION after DEFINE"},
      {"SELECT * FROM t; SELECT", "line 1, column 24"},
      {"IF true THEN 1", "expected END"},
      {"IF true { 1 } ELSE 2", "expected '{' after ELSE"},
      {"SELECT * FROM t WHERE a = 1 b", "expected ';' between statements, found 'b'"},
      {"INSERT INTO t (a, b) VALUES (1)", "a row of 1 values for 2 fields"},
      {"SELECT * FROM t:", "expected a record key after ':'"},
      {"RETURN 1h30x", "invalid duration"},
      {"RETURN d'2024-13-01'", "invalid datetime literal"},
      {"RETURN 'bad \\u{zz}'", "invalid escape"},
      {"/* open comment", "an unterminated comment"},
      {"RETURN 99999999999999999999", "number literal out of range"},
      {"RETURN ^", "found an unexpected character"},
      {"RELATE a:1 e b:2", "expected '->' or '<-'"},
  };
  for (const auto& c : cases) {
    auto q = parse(c.text);
    // Stops the test here on an unexpected success, because the lines below read the error.
    ASSERT_FALSE(q) << c.text;
    // Lexical problems such as a bad escape or a number out of range share the one code with
    // grammar errors; only the message tells them apart.
    EXPECT_EQ(q.error().code(), LangErrorCode::Parse) << c.text;
    EXPECT_NE(q.error().display().find(c.expected), std::string::npos) << c.text << " → " << q.error().display();
  }
  // A secret later in the text never shows up; a long token is cut.
  auto q = parse("CREATE user SET password = 'hunter2-very-secret' oops");
  // The stray `oops` makes the parse fail after the password literal has been read, so the message
  // could have quoted it.
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().display().find("hunter2"), std::string::npos);
  // Here the offending token itself is the sensitive part. Short tokens are quoted in full, as the
  // `found 'b'` case above shows, but this one of 27 characters must not appear whole.
  auto q2 = parse("SELECT * FROM t WHERE a = 1 supersecrettokenvalue123456");
  ASSERT_FALSE(q2);
  EXPECT_EQ(q2.error().display().find("supersecrettokenvalue123456"), std::string::npos);
}

// Parentheses, arrays, blocks and unary operators are tried separately, since each can nest on its
// own and the depth limit has to hold for all of them. Without it, recursion this deep could
// exhaust the stack and crash the process instead of returning an error.
TEST(ParserLimits, DeepAndLongTextsAreRefused) {
  std::string deep(100000, '(');
  auto q = parse("RETURN " + deep);
  ASSERT_FALSE(q);
  // The parentheses are never closed, so TooDeep rather than Parse shows that the parser gave up
  // on the depth before reaching the end of the text.
  EXPECT_EQ(q.error().code(), LangErrorCode::TooDeep);
  std::string arrays(50000, '[');
  EXPECT_EQ(parse("RETURN " + arrays).error().code(), LangErrorCode::TooDeep);
  std::string blocks;
  for (int i = 0; i < 5000; ++i) blocks += "IF true { ";
  EXPECT_EQ(parse(blocks).error().code(), LangErrorCode::TooDeep);
  std::string unary(100000, '!');
  EXPECT_EQ(parse("RETURN " + unary + "1").error().code(), LangErrorCode::TooDeep);
  ParseLimits small;
  small.max_length = 64;
  // One character over the limit of 64. Blanks alone are enough, so the limit applies to the raw
  // text and not to its tokens.
  auto long_text = parse(std::string(65, ' '), small);
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().code(), LangErrorCode::TooLong);
  // Long but flat texts are fine: many statements, long lists.
  std::string many;
  // 20000 statements of 19 characters make 380000 characters, which the default limits must admit;
  // depth must not build up from one statement to the next.
  for (int i = 0; i < 20000; ++i) many += "UPDATE t SET a = 1;";
  auto ok = parse(many);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->statements.size(), 20000u);
}

TEST(Parser, ShapesOfTheSystemsStatements) {
  // Keywords in any case, comments with apostrophes, both IF forms, record-id forms.
  auto q = parse(
      "select value kelv_status from application where id = application:`a:b:c`; -- don't stop here\n"
      "# nor here's\n"
      "LET $x = IF $v = [] THEN { 1 } ELSE { $v[0].n } END;\n"
      "if $x { RETURN 1; } else if $y { RETURN 2; } else { RETURN 3; };\n"
      "SELECT * FROM t:⟨kelv⟩, t:123, t:[1, 'a'], t:{ a: 1 }, t:u'2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64', "
      "_migration:2025_08_20_x_APP_DB;\n"
      "UPSERT application_state:['r','n'] SET x = 1 RETURN NONE;\n"
      "INSERT IGNORE INTO region (id, name) VALUES ($a, $b), ('x', 'y') ON DUPLICATE KEY UPDATE name = $input.name;\n"
      "RELATE a:1->e->b:2 SET w = 1;\n"
      "DEFINE TABLE IF NOT EXISTS e TYPE RELATION FROM a TO b ENFORCED;\n"
      "DEFINE FIELD IF NOT EXISTS ip_addresses.*.name ON TABLE node TYPE string;\n"
      "DEFINE INDEX IF NOT EXISTS u ON TABLE e FIELDS in, out UNIQUE;\n"
      "SELECT count() AS n, kind FROM t GROUP BY kind ORDER BY n DESC LIMIT 5 START 2;\n"
      "SELECT * FROM log:[1, 'a']..[2, 'b'];\n");
  ASSERT_TRUE(q) << q.error().display();
  // Semicolons inside the IF blocks belong to the blocks and do not add to the count. An
  // apostrophe in a comment taken as the start of a string would swallow the statements after it
  // and change the number.
  ASSERT_EQ(q->statements.size(), 12u);
  const auto& sel = std::get<ast::SelectStmt>(q->statements[0]->node);
  EXPECT_TRUE(sel.value);
  ASSERT_EQ(sel.from.size(), 1u);
  EXPECT_EQ(std::get<ast::Table>(sel.from[0]->node).name, "application");
  const auto& cond = std::get<ast::Binary>(sel.cond->node);
  const auto& rid = std::get<ast::RecordIdExpr>(cond.rhs->node);
  EXPECT_EQ(rid.table, "application");
  // The backticks make the whole of `a:b:c` one string key; its colons do not split the id
  // further.
  EXPECT_EQ(std::get<ast::Literal>(rid.key->node).value, Value("a:b:c"));
  const auto& many = std::get<ast::SelectStmt>(q->statements[3]->node);
  ASSERT_EQ(many.from.size(), 6u);
  // A key that starts with digits but goes on with other characters is a string, not a number
  // followed by leftovers.
  EXPECT_EQ(std::get<ast::Literal>(std::get<ast::RecordIdExpr>(many.from[5]->node).key->node).value,
            Value("2025_08_20_x_APP_DB"));
  // A key of digits only becomes an integer, so `t:123` and a quoted `123` are different records.
  EXPECT_EQ(std::get<ast::Literal>(std::get<ast::RecordIdExpr>(many.from[1]->node).key->node).value, Value(123));
  const auto& ins = std::get<ast::InsertStmt>(q->statements[5]->node);
  EXPECT_TRUE(ins.ignore);
  EXPECT_EQ(ins.rows.size(), 2u);
  EXPECT_EQ(ins.on_duplicate.size(), 1u);
  const auto& table = std::get<ast::DefineTableStmt>(q->statements[7]->node);
  EXPECT_EQ(table.type, ast::DefineTableStmt::TableType::Relation);
  EXPECT_TRUE(table.enforced);
  EXPECT_EQ(table.existence, ast::Existence::IfNotExists);
  const auto& field = std::get<ast::DefineFieldStmt>(q->statements[8]->node);
  // The path `ip_addresses.*.name` splits into three parts, with the wildcard as a part of its own
  // kind in the middle.
  ASSERT_EQ(field.name.parts.size(), 3u);
  EXPECT_EQ(field.name.parts[1].kind, ast::Part::Kind::All);
  const auto& grouped = std::get<ast::SelectStmt>(q->statements[10]->node);
  EXPECT_EQ(grouped.group.size(), 1u);
  ASSERT_EQ(grouped.order.size(), 1u);
  EXPECT_TRUE(grouped.order[0].desc);
  const auto& range = std::get<ast::RecordIdExpr>(std::get<ast::SelectStmt>(q->statements[11]->node).from[0]->node);
  // The first bound sits in `key` and the second in `range_end`, so `range` is what tells a range
  // from a plain record id.
  EXPECT_TRUE(range.range);
  EXPECT_TRUE(range.range_end);
  // Each statement knows its own source text.
  std::string_view text = "UPDATE t SET a = 1 ;  DELETE t";
  auto two = parse(text);
  ASSERT_TRUE(two);
  // `pos` and `end` are byte offsets from 0, with `end` exclusive. The first statement spans 0 to
  // 18, leaving out the blank and the semicolon after it; the second starts at 22, past the two
  // blanks.
  EXPECT_EQ(text.substr(two->statements[0]->pos, two->statements[0]->end - two->statements[0]->pos),
            "UPDATE t SET a = 1");
  EXPECT_EQ(text.substr(two->statements[1]->pos, two->statements[1]->end - two->statements[1]->pos), "DELETE t");
}

}  // namespace
}  // namespace docdb

namespace docdb {
namespace {

// The list only asks for acceptance, so a new form can be added as one more line. The checks after
// it look at the trees of forms that are easy to accept and yet misread: open and closed ranges,
// and a reversed RELATE.
TEST(Parser, EveryStatementFormOfTheSubsetParses) {
  const char* texts[] = {
      "INFO FOR DB",
      "INFO FOR TABLE audit STRUCTURE",
      "USE NS kelv DB app",
      "OPTION IMPORT",
      "OPTION IMPORT = false",
      "BEGIN TRANSACTION; CANCEL TRANSACTION",
      "FOR $x IN [1, 2] { IF $x = 1 { CONTINUE; }; BREAK; }",
      "THROW 'stop'",
      "REMOVE FUNCTION IF EXISTS fn::generate_subdomain",
      "REMOVE EVENT x ON TABLE t",
      "REMOVE INDEX x ON t",
      "DEFINE FUNCTION fn::add($a: int, $b: option<int>) -> int { RETURN $a + ($b ?? 0); } COMMENT 'adds'",
      "DEFINE TABLE OVERWRITE t SCHEMALESS TYPE NORMAL PERMISSIONS FOR select, create WHERE true FOR delete NONE",
      "DEFINE FIELD OVERWRITE f ON t TYPE array<string, 10> DEFAULT ALWAYS [] READONLY PERMISSIONS FULL",
      "DEFINE INDEX i ON t COLUMNS a, b.c UNIQUE",
      "DEFINE EVENT e ON t WHEN $event = 'UPDATE' THEN (UPDATE x SET n += 1), (DELETE y)",
      "INSERT RELATION INTO knows [{ in: person:1, out: person:2 }]",
      "INSERT INTO t { a: 1 } RETURN NONE",
      "INSERT [{ id: t:1 }, { id: u:2 }]",
      "RELATE person:2<-knows<-person:1 CONTENT { since: 2020 } RETURN AFTER",
      "RELATE ONLY $a->likes->$b",
      "UPSERT ONLY t:1 MERGE { a: 1 } RETURN DIFF",
      "UPDATE t:1 UNSET a, b.c RETURN BEFORE",
      "UPDATE t REPLACE { a: 1 } WHERE a = 2 RETURN a, b AS c",
      "CREATE ONLY t:1 CONTENT { a: 1 } RETURN NULL",
      "DELETE FROM ONLY t:1 RETURN BEFORE",
      "SELECT * OMIT password FROM user FETCH org, org.owner",
      "SELECT * FROM t SPLIT ON tags",
      "SELECT a FROM t START AT 5 LIMIT BY 10 TIMEOUT 5s PARALLEL",
      "SELECT * FROM t:1..5, t:..5, t:1.., t:1..=5",
      "SELECT count() FROM t GROUP ALL",
      "SELECT * FROM t ORDER BY a COLLATE ASC, b NUMERIC DESC",
      "SELECT ->knows->(person WHERE age > 18) AS friends, <->knows AS all, ->? AS any FROM person:1",
      "SELECT VALUE <string>id FROM t WHERE name ~ 'ab' AND tags CONTAINSANY ['a'] AND x ∈ [1] AND y ∉ [2]",
      "RETURN [$x[$].a, $x[*].b, $x.*, $y.len(), @.a]",
      "RETURN [<record<a | b>>'a:1', <set<int>>[1, 1], <option<string>>NONE, <decimal>1.5dec, 1e3, 2f]",
      "RETURN [r't:k', u'2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64', d'2024-01-01', b\"00FF\"]",
      "LET $x: int = 1; $y = 2; RETURN $x + $y",
      "/* it's a comment */ RETURN 1 -- and another's\n",
  };
  for (const char* text : texts) {
    auto q = parse(text);
    EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().display());
  }
  auto q = parse("SELECT * FROM t:1..5, t:..5, t:1..=5");
  ASSERT_TRUE(q);
  const auto& from = std::get<ast::SelectStmt>(q->statements[0]->node).from;
  const auto& a = std::get<ast::RecordIdExpr>(from[0]->node);
  // `..5` leaves the upper bound out and `..=5` takes it in; a missing lower bound leaves `key`
  // empty.
  EXPECT_TRUE(a.range && a.key && a.range_end && !a.end_inclusive);
  const auto& b = std::get<ast::RecordIdExpr>(from[1]->node);
  EXPECT_TRUE(b.range && !b.key && b.range_end);
  const auto& c = std::get<ast::RecordIdExpr>(from[2]->node);
  EXPECT_TRUE(c.range && c.end_inclusive);
  auto rel = parse("RELATE person:2<-knows<-person:1");
  ASSERT_TRUE(rel);
  const auto& r = std::get<ast::RelateStmt>(rel->statements[0]->node);
  // Left-pointing arrows swap the ends, so `from` is the record written last. Its key `1` is at
  // offset 31, counted from 0; the key of `person:2` would be at 14.
  EXPECT_EQ(std::get<ast::RecordIdExpr>(r.from->node).key->pos, 31u);  // person:1 is the `in`
}

}  // namespace
}  // namespace docdb
