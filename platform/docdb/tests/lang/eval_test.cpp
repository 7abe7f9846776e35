/*
 * Checks the query language's evaluator by running small texts and comparing the value's rendered
 * form with an expected string, so a result's type counts as well as its amount (`2` and `2f`
 * differ). Expression tables go through `check`, which takes a context and optionally a current
 * document; whole statement lists go through `run_text` with a scope. Type coercion and the data
 * clauses of UPDATE are called directly on parsed types and statements. Records, graph edges and
 * user functions have to be put into the `FakeContext` before the texts that read them are run.
 * The last two tests cover the depth limits on stored values and on evaluation.
 */
#include "docdb/eval.h"

#include <gtest/gtest.h>

#include "fake_context.h"

namespace docdb {
namespace {

using testing::eval_text;
using testing::FakeContext;
using testing::run_text;

struct Case {
  const char* text;
  const char* rendered;  // the value's text form; nullptr: an error is expected
};

// Evaluates one case, with `doc` as the current document when the text reads fields or `@`. The
// ASSERT inside returns from this helper alone, so a failing case is reported and the caller's
// loop goes on to the next one.
void check(FakeContext& ctx, const Case& c, const Value* doc = nullptr) {
  auto v = eval_text(ctx, c.text, doc);
  if (c.rendered == nullptr) {
    EXPECT_FALSE(v.has_value()) << c.text << " gave " << (v ? v->render() : "");
  } else {
    // Has to be an ASSERT: the next line dereferences `v`, which holds an error when evaluation
    // failed.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().display();
    EXPECT_EQ(v->render(), c.rendered) << c.text;
  }
}

TEST(Eval, OperatorsFollowTheLanguage) {
  FakeContext ctx;
  const Case cases[] = {
      {"1 + 2", "3"},
      {"1 + 2.5", "3.5f"},
      {"7 / 2", "3.5f"},
      {"6 / 3", "2"},
      {"7 % 3", "1"},
      {"2 ** 10", "1024"},
      {"(-1) ** 3", "-1"},
      {"(-1) ** 9223372036854775807", "-1"},
      {"1 ** 9223372036854775807", "1"},
      {"3 ** 39", "4052555153018976267"},
      {"3 ** 40", nullptr},
      {"2 ** 62", "4611686018427387904"},
      {"2 ** 63", nullptr},
      {"1 / 0", nullptr},
      {"9223372036854775807 + 1", nullptr},
      {"-9223372036854775808", "-9223372036854775808"},
      {"'a' + 'b'", "'ab'"},
      {"[1] + [2]", "[1, 2]"},
      {"'a' + 1", nullptr},
      {"NONE ?? 'x'", "'x'"},
      {"NULL ?? 1", "1"},
      {"0 ?? 1", "0"},
      {"0 ?: 5", "5"},
      {"false OR 'y'", "'y'"},
      {"1 AND 0", "0"},
      {"!true", "false"},
      {"!NONE", "true"},
      {"1 = 1.0", "true"},
      {"1 == 1", "true"},
      {"NONE = NULL", "false"},
      {"NONE != NULL", "true"},
      {"'Access' IN ['Access', 'CI']", "true"},
      {"'x' IN ['Access', 'CI']", "false"},
      {"3 NOT IN [1, 2]", "true"},
      {"1 IN NONE", "false"},
      {"[1, 2, 3] CONTAINS 2", "true"},
      {"'abc' CONTAINS 'b'", "true"},
      {"[1, 2] CONTAINSALL [1, 2]", "true"},
      {"[1, 2] CONTAINSANY [3, 2]", "true"},
      {"[1, 2] CONTAINSNONE [3]", "true"},
      {"'2' < 10", "false"},  // strings sort after numbers
      {"NONE < NULL", "true"},
      {"d'2025-01-01T00:00:00Z' + 1h30m", "d'2025-01-01T01:30:00Z'"},
      {"d'2025-01-02T00:00:00Z' - d'2025-01-01T00:00:00Z'", "1d"},
      {"d'2025-01-02T00:00:00Z' - 1d > d'2024-12-31T00:00:00Z'", "true"},
      {"1h + 30m", "1h30m"},
      {"time::now() - d'2023-11-14T22:13:10Z' > 5s", "true"},
      {"time::now() - d'2023-11-14T22:13:10Z' > 60s", "false"},
      // `??` binds tighter than `-`: a missing time gives a datetime, which sorts after durations.
      {"(time::now() - NONE ?? duration::from::secs(0)) > 60s", "true"},
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"1 < 2 AND 2 < 3", "true"},
      {"true OR false AND false", "true"},
      {"'a' IS 'a'", "true"},
      {"NONE IS NOT NULL", "true"},
  };
  for (const auto& c : cases) check(ctx, c);
}

TEST(Eval, CastsConvertOrFail) {
  FakeContext ctx;
  // A cast converts where it can and fails otherwise. Datetimes are normalised to UTC, so half a
  // second past midnight at +01:00 becomes 23:00:00.500Z of the day before. NONE has no string
  // form, yet `option<string>` lets it through. Container casts work on the elements: `['1', 2]`
  // becomes `[1, 2]`.
  const Case cases[] = {
      {"<string>1", "'1'"},
      {"<string>1.5", "'1.5f'"},
      {"<string>'x'", "'x'"},
      {"<string>d'2025-01-01T00:00:00Z'", "'2025-01-01T00:00:00Z'"},
      {"<string>{ a: 1, b: 'x' }", "\"{ a: 1, b: 'x' }\""},
      {"<string>[1, 'a']", "\"[1, 'a']\""},
      {"<string>node:abc", "'node:abc'"},
      {"<string>NONE", nullptr},
      {"<int>'42'", "42"},
      {"<int>1.9", "1"},
      {"<int>'x'", nullptr},
      {"<float>1", "1f"},
      {"<number>'2.5'", "2.5f"},
      {"<bool>'true'", "true"},
      {"<datetime>'2025-01-01T00:00:00.5+01:00'", "d'2024-12-31T23:00:00.500Z'"},
      {"<datetime>'yesterday'", nullptr},
      {"<duration>'1h30m'", "1h30m"},
      {"<record>'node:abc'", "node:abc"},
      {"<record<node>>'node:abc'", "node:abc"},
      {"<record<node>>'account:abc'", nullptr},
      {"<bytes>'ab'", "b\"6162\""},
      {"<option<string>>NONE", "NONE"},
      {"<array<int>>['1', 2]", "[1, 2]"},
      {"<uuid>'2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64'", "u'2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64'"},
  };
  for (const auto& c : cases) check(ctx, c);
}

// Coercion is what a declared type applies, and it is narrower than a cast: the string '1' is no
// number here, though `<number>'2.5'` converts. A float passes as int when it is whole (2.0, not
// 2.5). `Value()` is NONE and distinct from NULL, so `option<string>` takes the first and refuses
// the second unless the type names null.
TEST(Eval, FieldTypesCoerceStrictly) {
  struct CoerceCase {
    const char* type;
    Value value;
    bool ok;
  };
  const CoerceCase cases[] = {
      {"string", Value("x"), true},
      {"string", Value(1), false},
      {"option<string>", Value(), true},
      {"option<string>", Value::null(), false},
      {"option<string | null>", Value::null(), true},
      {"number", Value(1), true},
      {"number", Value("1"), false},
      {"int", Value(2.0), true},
      {"int", Value(2.5), false},
      {"datetime", Value("2025-01-01T00:00:00Z"), false},
      {"datetime", Value(Datetime{0}), true},
      {"record<node>", Value(make_record_id("node", "a")), true},
      {"record<node>", Value(make_record_id("account", "a")), false},
      {"option<record<node>>", Value(), true},
      {"array<object>", Value(Array{Value(Object{})}), true},
      {"array<object>", Value(Array{Value(1)}), false},
      {"bool", Value(), false},
      {"any", Value(), true},
  };
  for (const auto& c : cases) {
    auto t = parse_type(c.type);
    // This ASSERT sits in the test body, so a type that doesn't parse ends the whole test instead
    // of one case; `*t` below relies on it.
    ASSERT_TRUE(t) << c.type;
    auto r = coerce(*t, c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.type << " " << c.value.render();
    // A refusal also has to say what was expected; the search ignores the rest of the message,
    // which varies with the type and value.
    if (!r) {
      EXPECT_NE(r.error().display().find("Expected `"), std::string::npos);
    }
  }
}

TEST(Eval, BuiltInFunctions) {
  FakeContext ctx;
  // String functions count characters, not UTF-8 bytes: 'äb' is three bytes long but has length 2.
  // Base64 comes without padding, so seven bytes give ten characters and no `==`. `count` of an
  // array counts its truthy elements, which leaves out the 0. `type::thing` turns a whole float
  // into an integer key (7.0 gives a:7), but 1e300 fits no integer and becomes a string key; given
  // a record as the key, it takes over that record's key and drops its table.
  const Case cases[] = {
      {"string::concat('', 1)", "'1'"},
      {"string::concat('a', 'b', 3)", "'ab3'"},
      {"string::slice('abcdefghij', 0, 7)", "'abcdefg'"},
      {"string::slice('abc', 1)", "'bc'"},
      {"string::slice('äbc', 0, 2)", "'äb'"},
      {"string::slug('Ab+c/D==')", "'ab-c-d'"},
      {"string::join('.', 'a', 'b')", "'a.b'"},
      {"string::len('äb')", "2"},
      {"string::lowercase('AbC')", "'abc'"},
      {"string::starts_with('abc', 'ab')", "true"},
      {"crypto::sha256('abc')", "'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'"},
      {"encoding::base64::encode(<bytes>'abcdefg')", "'YWJjZGVmZw'"},
      {"array::first([])", "NONE"},
      {"array::first([3, 4])", "3"},
      {"array::last([3, 4])", "4"},
      {"array::len([1, 2])", "2"},
      {"array::len('x')", nullptr},
      {"array::flatten([[1], [2, 3], 4])", "[1, 2, 3, 4]"},
      {"array::distinct([1, 1, 2])", "[1, 2]"},
      {"array::group([[1, 2], [2, 3]])", "[1, 2, 3]"},
      {"math::sum([1, 2, 3])", "6"},
      {"math::sum([1, 2.5])", "3.5f"},
      {"math::sum([])", "0"},
      {"math::max([1, 5, 2])", "5"},
      {"math::min([4, 5, 2])", "2"},
      {"count()", "1"},
      {"count([1, 0, 'a'])", "2"},
      {"type::thing('organization', 'x-y')", "organization:⟨x-y⟩"},
      {"type::thing('a', [1, 'b'])", "a:[1, 'b']"},
      {"type::thing('a', 7)", "a:7"},
      {"type::thing('a', 7.0)", "a:7"},
      {"type::thing('a', 1e300)", "a:⟨1e+300f⟩"},
      {"type::thing('application', type::thing('x', 'k'))", "application:k"},
      {"type::thing(node:a)", "node:a"},
      {"type::is::string('x')", "true"},
      {"type::is::number(1.5)", "true"},
      {"type::string(5)", "'5'"},
      {"time::unix(d'1970-01-02T00:00:00Z')", "86400"},
      {"time::now()", "d'2023-11-14T22:13:20Z'"},
      {"duration::from::secs(90)", "1m30s"},
      {"no::such()", nullptr},
  };
  for (const auto& c : cases) check(ctx, c);
  auto u = eval_text(ctx, "rand::uuid()");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->as_uuid());
  // The value is random, so only its version is checked: 8 digits, a dash, 4 digits and a dash put
  // the version digit at index 14.
  EXPECT_EQ(u->as_uuid()->to_string()[14], '4');
}

TEST(Eval, PathsReadRecordsAndGraphs) {
  FakeContext ctx;
  ctx.put(make_record_id("billing_package", "basic"), Object{{"max_applications", Value(5)}});
  ctx.put(make_record_id("organization", "o1"), Object{{"organization_id", Value("o1")}, {"name", Value("Org")}});
  ctx.put(make_record_id("project", "p1"), Object{{"project_id", Value("p1")}, {"name", Value("P1")}});
  ctx.put(make_record_id("project", "p2"), Object{{"project_id", Value("p2")}, {"name", Value("P2")}});
  ctx.put(make_record_id("application", "a1"), Object{{"name", Value("app")}});
  // Arguments are the edge's own id, then the record it leaves and the record it enters. The three
  // edges form o1 -> p1, o1 -> p2 and p1 -> a1, so walking back from a1 reaches p1 through e3 and
  // then o1 through e1.
  ctx.relate(make_record_id("organization_has_projects", "e1"), make_record_id("organization", "o1"),
             make_record_id("project", "p1"));
  ctx.relate(make_record_id("organization_has_projects", "e2"), make_record_id("organization", "o1"),
             make_record_id("project", "p2"));
  ctx.relate(make_record_id("project_has_applications", "e3"), make_record_id("project", "p1"),
             make_record_id("application", "a1"));

  // The current document carries the id of a1, which is where `@<-` and a leading `<-` start. It
  // has no `name` of its own, so the 'app' expected below can only come from the stored record.
  Value doc(Object{{"billing_package", Value(make_record_id("billing_package", "basic"))},
                   {"id", Value(make_record_id("application", "a1"))},
                   {"triggers", Value(Array{Value(Object{{"ty", Value("Http")}, {"path", Value("/")}}),
                                            Value(Object{{"ty", Value("Cron")}})})},
                   {"time", Value(Object{{"created", Value(Datetime{0})}})}});
  // Reading past what exists gives NONE, not an error: a missing field, index 5 of two elements,
  // even index 1e300. A field or `{...}` after an array applies to each element, and a picked
  // field that an element lacks is left out, as `path` is for Cron. Rendered objects list their
  // keys in sorted order, so `path` comes before `ty` however they were written. The parentheses
  // in `(@<-...)[0]` make the index pick from the finished list of records.
  const Case cases[] = {
      {"billing_package.max_applications", "5"},
      {"billing_package.missing", "NONE"},
      {"time.created", "d'1970-01-01T00:00:00Z'"},
      {"nothing.at.all", "NONE"},
      {"triggers[WHERE ty = 'Http']", "[{ path: '/', ty: 'Http' }]"},
      {"triggers[? ty = 'Nope']", "[]"},
      {"triggers.ty", "['Http', 'Cron']"},
      {"triggers[0].path", "'/'"},
      {"triggers[5]", "NONE"},
      {"triggers[$].ty", "'Cron'"},
      {"triggers[1e300]", "NONE"},
      {"triggers[1.0].ty", "'Cron'"},
      {"triggers[-1].ty", "'Cron'"},
      {"triggers[*].ty", "['Http', 'Cron']"},
      {"triggers.{ty, path}", "[{ path: '/', ty: 'Http' }, { ty: 'Cron' }]"},
      {"@.id", "application:a1"},
      {"organization:o1->organization_has_projects->project", "[project:p1, project:p2]"},
      {"organization:o1->organization_has_projects->project.name", "['P1', 'P2']"},
      {"organization:o1->organization_has_projects->project.{id, name}",
       "[{ id: project:p1, name: 'P1' }, { id: project:p2, name: 'P2' }]"},
      {"organization:o1->organization_has_projects->project[WHERE name = 'P2'].project_id", "['p2']"},
      {"organization:o1->(organization_has_projects WHERE out = project:p1)->project", "[project:p1]"},
      {"(@<-project_has_applications<-project)[0].project_id", "'p1'"},
      {"(@<-project_has_applications<-project<-organization_has_projects<-organization)[0].organization_id", "'o1'"},
      {"<-project_has_applications.id", "[project_has_applications:e3]"},
      {"$unset<-project_has_applications", "[]"},
      {"$unset.field", "NONE"},
      {"count(organization:o1->organization_has_projects->project)", "2"},
      {"array::len(organization:o1->organization_has_projects)", "2"},
      // Array keys are indexed without reading the record.
      {"metric_value:['app', 'h1'][0]", "'app'"},
      {"application_counter:[application:a1, '2025-01'][0].name", "'app'"},
      {"t:{ a: 1 }['a']", "1"},
  };
  for (const auto& c : cases) check(ctx, c, &doc);
}

TEST(Eval, ControlFlowAndUserFunctions) {
  FakeContext ctx;
  // For 'abc' the hash starts with `ba7816b`; the base64 of those seven characters is
  // `YmE3ODE2Yg`, which the slug lowercases to `yme3ode2yg`, the label expected below.
  ctx.define(
      R"(DEFINE FUNCTION OVERWRITE fn::generate_subdomain($input: string, $base_host: string, $exclude_subdomain: bool) {
      IF $base_host == '127.0.0.1' OR $exclude_subdomain {
          // For local environment we don't setup sub-domain,
          RETURN $base_host;
      };
      LET $sha256 = crypto::sha256($input);
      LET $b64 = encoding::base64::encode(<bytes>string::slice($sha256, 0, 7));
      RETURN string::join(".", string::slug(string::slice($b64, 0, 10)), $base_host);
  };)");
  Scope scope;
  struct RunCase {
    const char* text;
    const char* rendered;
  };
  // Each text sets the variables it reads, so the cases don't depend on their order. A block's
  // value is its last expression (2 * 5 gives 10). RETURN inside an IF block ends the whole text,
  // not just the block, while a RETURN in parentheses hands its value to the expression around it.
  // A typed LET coerces, so 2.0 is stored as 2.
  const RunCase cases[] = {
      {"RETURN fn::generate_subdomain('abc', 'example.com', false);", "'yme3ode2yg.example.com'"},
      {"RETURN fn::generate_subdomain('abc', '127.0.0.1', false);", "'127.0.0.1'"},
      {"RETURN fn::generate_subdomain('abc', 'example.com', true);", "'example.com'"},
      {"LET $v = []; LET $n = IF $v = [] THEN { 1 } ELSE { $v[0].deployment_number } END; RETURN $n;", "1"},
      {"LET $v = [{ deployment_number: 4 }]; LET $n = IF $v = [] THEN 1 ELSE $v[0].deployment_number + 1 END; RETURN "
       "$n;",
       "5"},
      {"LET $sum = 0; FOR $x IN [1, 2, 3] { IF $x = 2 { CONTINUE; }; LET $sum = $sum + $x; }; RETURN $sum;", "0"},
      {"LET $out = IF 1 > 2 { 'a' } ELSE IF 2 > 1 { 'b' } ELSE { 'c' }; RETURN $out;", "'b'"},
      {"$x = 3; RETURN $x * 2;", "6"},
      // Doubled braces are a block holding a block: the same value.
      {"LET $v = [{ deployment_number: 4 }]; RETURN IF $v = [] THEN {{ 1 }} ELSE {{ $v[0].deployment_number }} END;",
       "4"},
      {"LET $x: int = 2.0; RETURN $x;", "2"},
      {"RETURN (RETURN IF 1 = 1 { 10737418240 } ELSE { 0 });", "10737418240"},
      {"LET $b = { LET $inner = 2; $inner * 5 }; RETURN $b;", "10"},
      {"IF true { RETURN 'early'; }; RETURN 'late';", "'early'"},
  };
  for (const auto& c : cases) {
    auto v = run_text(ctx, c.text, scope);
    ASSERT_TRUE(v) << c.text << ": " << v.error().display();
    EXPECT_EQ(v->render(), c.rendered) << c.text;
  }
  // FOR's body runs in its own scope: LET inside it does not leak, so the outer $sum stays 0
  // above; a THROW ends the evaluation with the thrown text.
  auto thrown = run_text(ctx, "THROW 'no way';", scope);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code(), LangErrorCode::Thrown);
  EXPECT_EQ(thrown.error().display(), "An error occurred: no way");
  // Arguments are held to the declared parameter types: the integer 1 isn't turned into a string
  // for `$input`, although `<string>1` would convert it.
  auto bad_arg = run_text(ctx, "RETURN fn::generate_subdomain(1, 'x', false);", scope);
  ASSERT_FALSE(bad_arg);
  EXPECT_EQ(bad_arg.error().code(), LangErrorCode::InvalidArgument);
  // Statements of the engine are handed to it.
  int before = ctx.runs;
  // Compared with the count taken just before, since earlier texts share the context; the SELECT
  // must reach it exactly once even when nested inside a LET.
  auto ran = run_text(ctx, "LET $r = (SELECT * FROM x); RETURN $r;", scope);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ctx.runs, before + 1);
}

// Runs four UPDATE statements in turn on one document, so each expected text builds on the result
// before it and the statements can't be reordered.
TEST(Eval, DataClausesWriteDocuments) {
  FakeContext ctx;
  Scope scope;
  scope.set("extra", Value(Object{{"z", Value(1)}}));
  auto q = parse(
      "UPDATE x SET a = 1, b.c = a + 1, n += 2, list += 'x', list -= 'y', gone = NONE;"
      "UPDATE x UNSET b;"
      "UPDATE x MERGE $extra;"
      "UPDATE x CONTENT { only: true };");
  ASSERT_TRUE(q);
  Value doc(Object{
      {"id", Value(make_record_id("x", 1))}, {"gone", Value(1)}, {"list", Value(Array{Value("y"), Value("k")})}});
  // `env` points at the same document that `apply_data` changes, so expressions read the current
  // state.
  Env env{ctx, scope, &doc};
  // In the first statement assignments take effect from left to right: `b.c` sees the new `a` and
  // becomes 2, with `b` created on the way. `n += 2` on a missing field gives 2. The list goes
  // from ['y', 'k'] to ['y', 'k', 'x'] and then to ['k', 'x'], and assigning NONE removes `gone`.
  // CONTENT replaces everything except the id.
  const char* expected[] = {
      "{ a: 1, b: { c: 2 }, id: x:1, list: ['k', 'x'], n: 2 }",
      "{ a: 1, id: x:1, list: ['k', 'x'], n: 2 }",
      "{ a: 1, id: x:1, list: ['k', 'x'], n: 2, z: 1 }",
      "{ id: x:1, only: true }",
  };
  // `expected` needs one entry per statement, and each statement must be an UPDATE, as `std::get`
  // throws on any other kind.
  for (std::size_t i = 0; i < q->statements.size(); ++i) {
    const auto& u = std::get<ast::UpdateStmt>(q->statements[i]->node);
    auto r = apply_data(u.data, doc, env);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(doc.render(), expected[i]);
  }
}

TEST(Eval, WritesRefuseDocumentsNestedTooDeeply) {
  FakeContext ctx;
  Scope scope;
  // Each run wraps the previous value of `a` in one more array, so the nesting grows by one level
  // per pass.
  auto q = parse("UPDATE x SET a = [a];");
  ASSERT_TRUE(q);
  const auto& u = std::get<ast::UpdateStmt>(q->statements[0]->node);
  Value doc(Object{});
  Env env{ctx, scope, &doc};
  bool refused = false;
  // Stops at the first refusal. The few passes beyond the limit leave room for how levels are
  // counted, and they bound the loop, so a limit that never acts shows up as a failed test instead
  // of an endless one.
  for (unsigned i = 0; i < kMaxValueDepth + 5 && !refused; ++i) {
    auto r = apply_data(u.data, doc, env);
    if (!r) {
      refused = true;
      EXPECT_NE(r.error().display().find("nests deeper"), std::string::npos);
    }
  }
  EXPECT_TRUE(refused);
}

TEST(Eval, DeepEvaluationIsRefusedNotCrashed) {
  FakeContext ctx;
  // The function has no way out, so the evaluator's own depth limit has to end it; running out of
  // native stack would kill the test process instead of failing one test.
  ctx.define("DEFINE FUNCTION fn::loop($n: int) { RETURN fn::loop($n + 1); };");
  Scope scope;
  auto r = run_text(ctx, "RETURN fn::loop(0);", scope);
  ASSERT_FALSE(r);
  // The code matters as well as the failure: it shows that the depth limit stopped the calls and
  // not some other error, such as a refused argument.
  EXPECT_EQ(r.error().code(), LangErrorCode::TooDeep);
}

}  // namespace
}  // namespace docdb
