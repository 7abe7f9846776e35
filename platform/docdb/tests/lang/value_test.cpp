/*
 * Covers the value type on its own and in its text forms: ordering, truthiness, rendering, literal
 * parsing and JSON. Most tests are tables of values checked in a loop, so a new case is usually
 * one more row. The round-trip test joins the parts, sending rendered text through the parser and
 * evaluator with a FakeContext and comparing the outcome with the value it started from.
 */
#include "docdb/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fake_context.h"

namespace docdb {
namespace {

TEST(Value, KindsSortInTheLanguagesOrder) {
  // One value of each kind, in ascending order.
  std::vector<Value> ordered = {
      Value(),
      Value::null(),
      Value(false),
      Value(true),
      Value(-1.5),
      Value(1),
      Value(1.5),
      Value(""),
      Value("a"),
      Value(Duration{1}),
      Value(Datetime{0}),
      Value(*Uuid::parse("00000000-0000-0000-0000-000000000001")),
      Value(Array{}),
      Value(Array{Value(1)}),
      Value(Object{}),
      Value(Bytes{{1}}),
      Value(make_record_id("a", 5)),
      Value(make_record_id("a", "b")),
      Value(make_record_id("b", 1)),
  };
  // Neighbours are compared both ways round, so a comparison that is not antisymmetric fails here.
  // Sorting the reversed list afterwards also brings together values that are not neighbours.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(compare(ordered[i], ordered[i + 1]) < 0) << ordered[i].render() << " vs " << ordered[i + 1].render();
    EXPECT_TRUE(compare(ordered[i + 1], ordered[i]) > 0);
  }
  std::vector<Value> shuffled(ordered.rbegin(), ordered.rend());
  std::sort(shuffled.begin(), shuffled.end(), [](const Value& a, const Value& b) { return compare(a, b) < 0; });
  EXPECT_EQ(shuffled, ordered);
}

TEST(Value, NumbersCompareAcrossIntAndFloat) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_TRUE(compare(Value(1), Value(1.5)) < 0);
  // The integer is 2^53 + 1, which a double cannot hold. Converting it to double first would round
  // it to 2^53 and make the two sides equal, so the comparison has to be exact.
  EXPECT_TRUE(compare(Value(std::int64_t{9007199254740993}), Value(9007199254740992.0)) > 0);
  EXPECT_TRUE(compare(Value(1e300), Value(std::nan(""))) < 0);
  // Unlike `==` on doubles, NaN equals itself here. Sorting needs that, since std::sort requires a
  // consistent order.
  EXPECT_TRUE(compare(Value(std::nan("")), Value(std::nan(""))) == 0);
}

TEST(Value, NoneNullAndTruthiness) {
  EXPECT_NE(Value(), Value::null());
  for (const Value& v : {Value(), Value::null(), Value(false), Value(0), Value(0.0), Value(""), Value(Array{}),
                         Value(Object{}), Value(Duration{0})})
    EXPECT_FALSE(v.truthy()) << v.render();
  // Content decides, not meaning: the string "0" and an array holding just NONE are not empty, so
  // they are true. A datetime of 0 is a real moment and is true, while a duration of 0 is false.
  for (const Value& v :
       {Value(true), Value(-1), Value("0"), Value(Array{Value()}), Value(Datetime{0}), Value(make_record_id("t", 1))})
    EXPECT_TRUE(v.truthy()) << v.render();
}

TEST(Value, RenderingUsesTheLanguagesForms) {
  struct Case {
    Value value;
    const char* text;
  };
  // Listed out of order on purpose: the expected text has the keys sorted as a, a-b, b.
  Object obj{{"b", Value("x")}, {"a", Value(1)}, {"a-b", Value::null()}};
  // The forms keep types apart: 1.0 gets an `f` so that it is not read as an integer, and the
  // string key "123" gets angle brackets to differ from the number 123. Durations split into the
  // largest units first, with a year of 365 days, so 373 days become 1y1w1d.
  const Case cases[] = {
      {Value(), "NONE"},
      {Value::null(), "NULL"},
      {Value(42), "42"},
      {Value(1.0), "1f"},
      {Value(0.25), "0.25f"},
      {Value("it's"), "\"it's\""},
      {Value("say \"hi\""), "'say \"hi\"'"},
      {Value("both ' and \""), "'both \\' and \"'"},
      {Value(Duration{5400LL * 1'000'000'000}), "1h30m"},
      {Value(Duration{0}), "0ns"},
      {Value(Duration{1'500'000}), "1ms500µs"},
      {Value(Duration{(365 + 8) * 86400LL * 1'000'000'000}), "1y1w1d"},
      {Value(Datetime{0}), "d'1970-01-01T00:00:00Z'"},
      {Value(Datetime{1'123'000'000}), "d'1970-01-01T00:00:01.123Z'"},
      {Value(Datetime{-1}), "d'1969-12-31T23:59:59.999999999Z'"},
      {Value(make_record_id("t", "k")), "t:k"},
      {Value(make_record_id("t", "a-b")), "t:⟨a-b⟩"},
      {Value(make_record_id("t", "123")), "t:⟨123⟩"},
      {Value(make_record_id("knows", "4psu9o5ikx")), "knows:⟨4psu9o5ikx⟩"},
      {Value(make_record_id("t", 123)), "t:123"},
      {Value(make_record_id("my-table", "k")), "`my-table`:k"},
      {Value(RecordId{"t", Array{Value(1), Value("x")}}), "t:[1, 'x']"},
      {Value(obj), "{ a: 1, 'a-b': NULL, b: 'x' }"},
      {Value(Bytes{{0xAB, 0x01}}), "b\"AB01\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.render(), c.text);
}

TEST(Value, RenderedValuesParseBackToThemselves) {
  testing::FakeContext ctx;
  // Chosen for awkward text: quotes, a tab, closing brackets and backslashes inside ids, names
  // that start with a digit, an empty key. The duration is 93784 seconds and 5 nanoseconds, or
  // 1d2h3m4s5ns, so it uses several units at once.
  std::vector<Value> values = {
      Value(),
      Value::null(),
      Value(true),
      Value(-7),
      Value(2.5),
      Value(1.0),
      Value(std::nan("")),
      Value(-HUGE_VAL),
      Value("it's \"quoted\""),
      Value("tab\there"),
      Value(Duration{93784000000005}),
      Value(Datetime{1'700'000'000'123'456'789}),
      Value(*Uuid::parse("2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64")),
      Value(Bytes{{0, 255}}),
      Value(make_record_id("application", "2a6f4c9e:5e8d:kelv-local-portal")),
      Value(make_record_id("t", "with⟩angle")),
      Value(make_record_id("t", "ends\\")),
      Value(make_record_id("odd\\`name", "k")),
      Value(make_record_id("t", -3)),
      Value(RecordId{"application_state", Array{Value("r1"), Value("n1")}}),
      Value(RecordId{"t", Object{{"a", Value(1)}}}),
      Value(Object{{"nested", Value(Array{Value(Object{{"k", Value(Datetime{0})}})})}, {"x y", Value(1)}}),
      Value(Object{{"1a", Value(1)}, {"", Value(2)}, {"_k", Value(3)}}),
      Value(RecordId{"2025_table", std::string("2025_08_20_x_APP_DB")}),
  };
  for (const auto& v : values) {
    auto back = testing::eval_text(ctx, v.render());
    ASSERT_TRUE(back) << v.render() << ": " << back.error().display();
    // Equality alone would miss a changed number type, because Value(1) equals Value(1.0); the
    // rendered texts `1` and `1f` differ.
    EXPECT_EQ(back->render(), v.render());
    EXPECT_EQ(*back, v) << v.render();
  }
}

TEST(Value, LiteralParsers) {
  EXPECT_EQ(parse_duration("1h30m")->nanos, 5400LL * 1'000'000'000);
  EXPECT_EQ(parse_duration("10d")->nanos, 864000LL * 1'000'000'000);
  EXPECT_EQ(parse_duration("2ms")->nanos, 2'000'000);
  EXPECT_EQ(parse_duration("3µs")->nanos, 3'000);
  EXPECT_FALSE(parse_duration("1.5s"));
  EXPECT_FALSE(parse_duration("5"));
  // Too many years for a 64-bit count of nanoseconds, which reaches only about 292; it must fail
  // rather than wrap around.
  EXPECT_FALSE(parse_duration("99999999999999y"));
  EXPECT_EQ(parse_datetime("2024-02-29")->nanos, 1709164800LL * 1'000'000'000);
  // 2023 is not a leap year, so the day is checked against the calendar and not just against 31.
  EXPECT_FALSE(parse_datetime("2023-02-29"));
  EXPECT_FALSE(parse_datetime("2024-01-01T10:00:00"));  // no zone
  EXPECT_EQ(parse_datetime("2024-01-01T10:00:00+02:00")->nanos, parse_datetime("2024-01-01T08:00:00Z")->nanos);
  EXPECT_FALSE(Uuid::parse("2a6f4c9e75b24d1f9ae83c05b7e92d64"));
}

TEST(Value, JsonConversion) {
  Value v(Object{{"id", Value(make_record_id("t", "a-b"))},
                 {"at", Value(Datetime{0})},
                 {"d", Value(Duration{60'000'000'000})},
                 {"n", Value(1)},
                 {"f", Value(1.5)},
                 {"none", Value()},
                 {"null", Value::null()},
                 {"list", Value(Array{Value("x")})}});
  auto j = v.to_json();
  // NONE drops its key, while NULL stays as a JSON null. Datetimes, durations and record ids turn
  // into plain strings, so their types are lost on the way out.
  EXPECT_EQ(j.dump(),
            R"({"at":"1970-01-01T00:00:00Z","d":"1m","f":1.5,"id":"t:⟨a-b⟩","list":["x"],"n":1,"null":null})");
  auto back = Value::from_json(nlohmann::json::parse(R"({"a":[1,2.5,"s",true,null],"big":18446744073709551615})"));
  ASSERT_TRUE(back);
  // The big number is 2^64 - 1, beyond a signed 64-bit integer, so it arrives as a rounded float
  // instead of failing.
  EXPECT_EQ(back->render(), "{ a: [1, 2.5f, 's', true, NULL], big: 1.8446744073709552e+19f }");
  // Deep nesting is refused instead of recursing without bound.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_FALSE(Value::from_json(nlohmann::json::parse(deep)));
  // The same 300 levels pass once the caller raises the limit to exactly 300, so the limit itself
  // is still allowed.
  EXPECT_TRUE(Value::from_json(nlohmann::json::parse(deep), 300));
}

}  // namespace
}  // namespace docdb
