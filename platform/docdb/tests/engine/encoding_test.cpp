#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "encoding/keys.h"
#include "encoding/value_codec.h"

namespace {

using docdb::Value;

std::vector<Value> samples() {
  using docdb::Array;
  using docdb::Object;
  return {
      Value(),
      Value::null(),
      Value(false),
      Value(true),
      Value(std::int64_t{-5}),
      Value(std::int64_t{0}),
      Value(std::int64_t{7}),
      Value(std::int64_t{INT64_MAX}),
      Value(std::int64_t{INT64_MIN}),
      Value(-2.5),
      Value(0.0),
      Value(3.25),
      Value(""),
      Value("a"),
      Value(std::string("a\0b", 3)),
      Value("ab"),
      Value("b"),
      Value(docdb::Duration{5}),
      Value(docdb::Datetime{-100}),
      Value(docdb::Datetime{1'700'000'000'000'000'000}),
      Value(Array{}),
      Value(Array{Value(1)}),
      Value(Array{Value(1), Value("x")}),
      Value(Array{Value(2)}),
      Value(Object{}),
      Value(Object{{"a", Value(1)}}),
      Value(docdb::make_record_id("t", 1)),
      Value(docdb::make_record_id("t", "k")),
      Value(docdb::RecordId{"t", docdb::RecordKey{Array{Value("r"), Value("n")}}}),
  };
}

TEST(Encoding, StoredValuesRoundTripAndGarbageIsRefused) {
  Value all = docdb::Object{};
  int i = 0;
  for (const auto& v : samples()) {
    auto bytes = docdb::enc::encode_record(v);
    auto back = docdb::enc::decode_record(bytes);
    ASSERT_TRUE(back.has_value()) << v.render();
    EXPECT_EQ(*back, v) << v.render();
    if (!v.is_none()) (*all.as_object())["f" + std::to_string(i++)] = v;
  }
  auto bytes = docdb::enc::encode_record(all);
  EXPECT_EQ(docdb::enc::decode_record(bytes), all);
  // Every truncation and a sweep of single-byte corruptions decode to a value or nothing, never
  // crash.
  for (std::size_t n = 0; n < bytes.size(); ++n) (void)docdb::enc::decode_record(std::string_view(bytes).substr(0, n));
  std::mt19937 rng(7);
  for (int k = 0; k < 2000; ++k) {
    std::string b = bytes;
    b[rng() % b.size()] = static_cast<char>(rng());
    (void)docdb::enc::decode_record(b);
  }
}

TEST(Encoding, OrderedKeysSortAsValuesAndDecode) {
  auto vals = samples();
  for (const auto& v : vals) {
    std::string k;
    docdb::enc::append_ordered(k, v);
    std::string_view in = k;
    auto back = docdb::enc::read_ordered(in);
    ASSERT_TRUE(back.has_value()) << v.render();
    EXPECT_EQ(*back, v);
    EXPECT_TRUE(in.empty());
  }
  // Within a kind (ints and floats are separate kinds in keys), byte order is value order.
  for (const auto& a : vals) {
    for (const auto& b : vals) {
      if (a.kind() != b.kind()) continue;
      std::string ka, kb;
      docdb::enc::append_ordered(ka, a);
      docdb::enc::append_ordered(kb, b);
      auto c = docdb::compare(a, b);
      EXPECT_EQ(ka < kb, c < 0) << a.render() << " vs " << b.render();
      EXPECT_EQ(ka == kb, c == 0) << a.render() << " vs " << b.render();
    }
  }
}

TEST(Encoding, DatabasePrefixesAndRecordKeysNeverOverlap) {
  // "a" + "bc" and "ab" + "c" are different databases; neither prefix starts the other.
  auto p1 = docdb::enc::db_prefix("a", "bc");
  auto p2 = docdb::enc::db_prefix("ab", "c");
  EXPECT_FALSE(p1.starts_with(p2));
  EXPECT_FALSE(p2.starts_with(p1));
  // The records of table "t" are not inside the key range of table "t2" and vice versa.
  auto t = docdb::enc::table_prefix(p1, "t");
  auto t2 = docdb::enc::table_prefix(p1, "t2");
  EXPECT_FALSE(t2.starts_with(t));
  auto rk = docdb::enc::record_key(p1, docdb::make_record_id("t", "x"));
  EXPECT_TRUE(rk.starts_with(t));
  EXPECT_LT(rk, docdb::enc::prefix_end(t));
  // Graph entries decode back to the edge id.
  auto from = docdb::make_record_id("node", 1);
  auto edge = docdb::RecordId{"e", docdb::RecordKey{docdb::Array{Value("a"), Value(2)}}};
  auto gk = docdb::enc::graph_key(p1, from, '>', edge);
  auto back = docdb::enc::graph_edge(gk, docdb::enc::graph_prefix(p1, from, '>').size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, edge);
}

}  // namespace
