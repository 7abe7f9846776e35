/*
 * Pins down how TOML and JSON text becomes a tree of values, and how typed readers turn that tree
 * into numbers, characters, records and tagged variants. The record tests send text through
 * read_document with read_point, which follows the field table of a small struct; the scalar and
 * tagging tests parse a short text and call one reader on the value. Many checks compare the whole
 * error message, so rewording an error in the reader breaks them.
 */
#include "kelv-config/reader.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace kelv::config::reader {
namespace {

struct Point {
  std::int64_t x = 0;
  std::optional<std::string> label;
};

// The order of the fields matters: the array form assigns by position, so [7] sets x. The flag
// after the key marks a required field, and into binds a member to the reader for its type.
const RecordSpec<Point>& point_spec() {
  static const RecordSpec<Point> spec{"Point",
                                      {FieldSpec<Point>{"x", true, into<Point>(&Point::x, read_integer<std::int64_t>)},
                                       FieldSpec<Point>{"label", false, into<Point>(&Point::label, read_string)}},
                                      ArrayForm::Legacy};
  return spec;
}

ReadResult<Point> read_point(const Value& v) {
  return read_record(v, point_spec());
}

TEST(Reader, TomlKeysComeSortedAndUnknownKeysAreSkipped) {
  // Written as z, a, m but stored as a, m, z, so code that reads a TOML table by position sees key
  // order, not file order.
  auto doc = parse_toml("z = 1\na = 2\nm = 3\n").value();
  ASSERT_EQ(doc.entries.size(), 3u);
  EXPECT_EQ(doc.entries[0].key, "a");
  EXPECT_EQ(doc.entries[2].key, "z");
  auto p = read_document<Point>(Format::Toml, "x = 4\nother = true\n", read_point);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 4);
  EXPECT_FALSE(p->label);
}

// The JSON parser itself accepts a repeated key and keeps both entries; the error appears when the
// entries are matched to the fields of a record.
TEST(Reader, JsonKeepsDocumentOrderAndDuplicates) {
  auto doc = parse_json(R"({"z":1,"a":2,"z":3})").value();
  ASSERT_EQ(doc.entries.size(), 3u);
  EXPECT_EQ(doc.entries[0].key, "z");
  EXPECT_EQ(doc.entries[1].key, "a");
  auto p = read_document<Point>(Format::Json, R"({"x":1,"x":2})", read_point);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "duplicate field `x`");
}

TEST(Reader, RecordErrors) {
  struct Case {
    Format format;
    const char* text;
    const char* message;
  };
  // Out of range and wrong kind are told apart: 9223372036854775808 is 2^63, one more than an i64
  // holds, and gives "invalid value", while 4.5 gives "invalid type". Arrays are checked against
  // the field count, so three values for two fields fail on length before the extra one could be
  // dropped.
  const Case cases[] = {
      {Format::Json, R"({"label":"a"})", "missing field `x`"},
      {Format::Json, R"({"x":"4"})", "invalid type: string \"4\", expected i64"},
      {Format::Json, R"({"x":4.5})", "invalid type: floating point `4.5`, expected i64"},
      {Format::Json, R"({"x":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {Format::Json, R"({"x":true})", "invalid type: boolean `true`, expected i64"},
      {Format::Json, R"("text")", "invalid type: string \"text\", expected struct Point"},
      {Format::Json, R"([1,"a",3])", "invalid length 3, expected struct Point with 2 elements"},
      {Format::Json, R"([])", "invalid length 0, expected struct Point with 2 elements"},
      {Format::Toml, "x = 1979-05-27\n", "invalid type: datetime `1979-05-27`, expected i64"},
      {Format::Toml, "x = [1]\n", "invalid type: sequence, expected i64"},
      {Format::Toml, "[x]\n", "invalid type: map, expected i64"},
  };
  for (const auto& c : cases) {
    auto p = read_document<Point>(c.format, c.text, read_point);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message(), c.message) << c.text;
    // Even an error about something absent, such as a missing field, must carry a position.
    EXPECT_TRUE(p.error().position().known()) << c.text;
  }
}

TEST(Reader, NullIsAbsentForOptionalFieldsOnly) {
  auto p = read_document<Point>(Format::Json, R"({"x":1,"label":null})", read_point);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->label);
  // A null for a required field counts as a value of the wrong type, not as a missing field.
  auto q = read_document<Point>(Format::Json, R"({"x":null})", read_point);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "invalid type: null, expected i64");
  // One value is enough for two fields because the one left out is optional; the empty array in
  // RecordErrors fails since x is required.
  auto array = read_document<Point>(Format::Json, R"([7])", read_point);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->x, 7);
}

TEST(Reader, JsonDisplayHasLineAndColumn) {
  auto p = read_document<Point>(Format::Json, "{\n  \"x\": \"4\"\n}", read_point);
  ASSERT_FALSE(p);
  // Column 10 is the closing quote: two blanks, "x" in columns 3 to 5, the colon, a blank, then
  // "4" in columns 8 to 10. JSON positions mark the end of the value, counted from 1.
  EXPECT_EQ(p.error().display(), "invalid type: string \"4\", expected i64 at line 2 column 10");
  auto syntax = parse_json("{\"x\": tru}");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().display().find(" at line 1 column "), std::string::npos);
  EXPECT_NE(syntax.error().display().find("syntax error"), std::string::npos) << syntax.error().display();
}

TEST(Reader, JsonOnlyBlanksMayFollow) {
  EXPECT_TRUE(parse_json("{} \t\r\n"));
  EXPECT_FALSE(parse_json("{} x"));
  EXPECT_FALSE(parse_json("{}{}"));
  EXPECT_FALSE(parse_json(""));
}

TEST(Reader, JsonNestingIsBounded) {
  // The brackets are balanced, so depth alone can make this text fail.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

TEST(Reader, TomlDisplayShowsTheLine) {
  auto p = read_document<Point>(Format::Toml, "label = \"a\"\nx = \"four\"\n", read_point);
  ASSERT_FALSE(p);
  // Here column 5 is the opening quote of the value, unlike the JSON position, which marks its
  // end. The caret line is padded to sit under that quote.
  EXPECT_EQ(p.error().display(),
            "TOML parse error at line 2, column 5\n  |\n2 | x = \"four\"\n  |     ^\n"
            "invalid type: string \"four\", expected i64\n");
  auto syntax = parse_toml("a = \n");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().display().find("TOML parse error at line 1"), std::string::npos);
  // A repeated TOML key fails in the parser, so it does not reach the duplicate check of the
  // record reader.
  auto dup = parse_toml("a = 1\na = 2\n");
  ASSERT_FALSE(dup);
}

TEST(Reader, Floats) {
  EXPECT_EQ(read_f64(testing::json("5")).value(), 5.0);
  // The parsed tree is a temporary that lives until the end of the full expression, so the
  // reference into its entries stays valid during the read.
  EXPECT_FALSE(read_f64(testing::toml("v = inf").entries[0].value));
  EXPECT_FALSE(read_f64(testing::toml("v = nan").entries[0].value));
  // 1e300 is a fine f64 but far above the largest f32, about 3.4e38, and is refused rather than
  // turned into infinity.
  EXPECT_FALSE(read_f32(testing::json("1e300")));
  EXPECT_EQ(read_f32(testing::json("1.5")).value(), 1.5f);
  EXPECT_FALSE(read_f64(testing::json("\"1\"")));
}

TEST(Reader, Chars) {
  // Two bytes of UTF-8 but one code point, so the length test must count characters, not bytes.
  EXPECT_EQ(read_char(testing::json("\"\xC3\xA9\"")).value(), U'\u00e9');
  EXPECT_FALSE(read_char(testing::json("\"ab\"")));
  EXPECT_FALSE(read_char(testing::json("\"\"")));
}

TEST(Reader, IntegerRanges) {
  EXPECT_EQ(read_integer<std::uint8_t>(testing::json("255")).value(), 255);
  EXPECT_EQ(read_integer<std::uint8_t>(testing::json("300")).error().message(),
            "invalid value: integer `300`, expected u8");
  EXPECT_FALSE(read_integer<std::uint16_t>(testing::json("-1")));
  // 2^64 - 1, the largest u64, does not fit a signed 64-bit integer, so the value tree must keep
  // it without loss.
  EXPECT_EQ(read_integer<std::uint64_t>(testing::json("18446744073709551615")).value(), 18446744073709551615ull);
  EXPECT_EQ(read_integer<std::int8_t>(testing::json("-128")).value(), -128);
}

TEST(Reader, Tagging) {
  constexpr std::string_view kinds[] = {"a", "b"};
  // The tag may stand anywhere in the object. It is taken out and the other entries keep their
  // order, so y moves from index 2 to 1. The variant is the index of the tag in kinds.
  auto internal = split_internal_tag(testing::json(R"({"x":1,"type":"b","y":2})"), "type", kinds, "E").value();
  EXPECT_EQ(internal.variant, 1u);
  ASSERT_EQ(internal.rest.entries.size(), 2u);
  EXPECT_EQ(internal.rest.entries[1].key, "y");
  EXPECT_EQ(split_internal_tag(testing::json(R"({"x":1})"), "type", kinds, "E").error().message(),
            "missing field `type`");
  EXPECT_EQ(split_internal_tag(testing::json(R"({"type":"c"})"), "type", kinds, "E").error().message(),
            "unknown variant `c`, expected one of `a`, `b`");
  EXPECT_EQ(split_internal_tag(testing::json(R"({"type":"a","type":"a"})"), "type", kinds, "E").error().message(),
            "duplicate field `type`");

  // The content comes before the tag here, so the split can't depend on key order.
  auto adjacent = split_adjacent_tag(testing::json(R"({"v":3,"t":"a"})"), "t", "v", kinds, "E").value();
  EXPECT_EQ(adjacent.variant, 0u);
  ASSERT_TRUE(adjacent.content);
  EXPECT_EQ(adjacent.content->integer, 3);

  // The single key names the variant and its value is the content. Two keys are ambiguous and
  // fail, while a plain string names a variant without content.
  auto external = split_external_tag(testing::json(R"({"b":5})"), kinds, "E").value();
  EXPECT_EQ(external.variant, 1u);
  EXPECT_FALSE(split_external_tag(testing::json(R"({"b":5,"a":1})"), kinds, "E"));
  EXPECT_EQ(split_external_tag(testing::json(R"("a")"), kinds, "E").value().variant, 0u);

  auto untagged = read_untagged<std::string>(testing::json("5"), "U", {read_string});
  EXPECT_EQ(untagged.error().message(), "data did not match any variant of untagged enum U");
}

}  // namespace
}  // namespace kelv::config::reader
