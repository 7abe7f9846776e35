/*
 * Tests the field checks, which append a message to the caller's list for each broken rule and
 * leave it alone otherwise. One list therefore gathers failures across several calls in call
 * order, and the expected size also proves that the passing calls added nothing.
 */
#include "kelv-config/validation.h"

#include <gtest/gtest.h>

namespace kelv::config {
namespace {

TEST(FieldValidation, TextLengthCountsBytes) {
  Messages m;
  // The limit is inclusive: 1024 bytes pass and 1025 fail.
  check_text_field(std::string(1024, 'a'), rules::kMax1024, "name", m);
  EXPECT_TRUE(m.empty());
  check_text_field(std::string(1025, 'a'), rules::kMax1024, "name", m);
  std::string euro;
  for (int i = 0; i < 342; ++i) euro += "\xE2\x82\xAC";  // 342 three-byte characters = 1026 bytes
  // Counting characters would give 342 and pass; only the 1026 bytes exceed the limit.
  check_text_field(euro, rules::kMax1024, "desc", m);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "Field `name` exceeds max length of 1024");
  EXPECT_EQ(m[1], "Field `desc` exceeds max length of 1024");
}

TEST(FieldValidation, StartsWith) {
  Messages m;
  check_text_field("", rules::kStartsWithSlash, "p", m);
  check_text_field("api", rules::kStartsWithSlash, "p", m);
  check_text_field("/api", rules::kStartsWithSlash, "p", m);
  // The empty text fails just as "api" does, while "/api" adds nothing.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "Field `p` does not start with char \"/\"");
}

TEST(FieldValidation, NumbersCompareUnsigned) {
  Messages m;
  check_number_field(43200, rules::kMax43200, "t", m);
  EXPECT_TRUE(m.empty());
  check_number_field(43201, rules::kMax43200, "t", m);
  // Read as unsigned, -1 becomes a huge value, so it breaks the maximum instead of passing as a
  // small number.
  check_number_field(-1, rules::kMax43200, "t", m);
  // A text rule applied to a number adds no message, so the size stays at 2.
  check_number_field(5, rules::kStartsWithSlash, "t", m);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "Field `t` exceeds max size of 43200");
  EXPECT_EQ(m[1], "Field `t` exceeds max size of 43200");
}

TEST(FieldValidation, EntryCountAndEveryEntry) {
  Messages m;
  std::vector<std::string> list(101, std::string(1025, 'x'));
  check_entry_count(list.size(), "l", m);
  for (std::size_t i = 0; i < list.size(); ++i) check_text_field(list[i], rules::kMax1024, indexed_name("l", i), m);
  // One count message plus 101 entry messages; the leading count message shifts entry 100 to
  // m[101].
  ASSERT_EQ(m.size(), 102u);
  EXPECT_EQ(m[0], "Field `l` cannot contain more than 100 entries");
  EXPECT_EQ(m[1], "Field `l[0]` exceeds max length of 1024");
  EXPECT_EQ(m[101], "Field `l[100]` exceeds max length of 1024");
  Messages none;
  check_entry_count(100, "l", none);
  EXPECT_TRUE(none.empty());
}

TEST(FieldValidation, TextMapAndJoin) {
  Messages m;
  check_text_map({{"b", std::string(1025, 'x')}, {"a", "ok"}, {"c", std::string(2000, 'y')}}, rules::kMax1024,
                 "commands", m);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "Field `commands.b` exceeds max length of 1024");
  // The separator is a newline and a space, placed only between messages.
  EXPECT_EQ(join_messages(m),
            "Field `commands.b` exceeds max length of 1024\n Field `commands.c` exceeds max length of 1024");
  EXPECT_EQ(join_messages({}), "");
}

}  // namespace
}  // namespace kelv::config
