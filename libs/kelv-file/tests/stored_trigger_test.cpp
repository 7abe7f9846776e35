/*
 * Checks how stored triggers travel through JSON, where a `ty` key names the kind beside that
 * kind's own fields. Triggers are written to a JSON array, read back and compared, and
 * hand-written texts then try the layouts the reader accepts. A table of refused inputs pins the
 * error code and part of the message, and a last case pins the reported position.
 */
#include "kelv-file/stored_trigger.h"

#include <gtest/gtest.h>

namespace kelv::file {
namespace {

// The list holds optional parts both set and unset, so the round trip shows that a missing cors or
// domain is not confused with a present one.
TEST(StoredTrigger, RoundTripAndForms) {
  std::vector<StoredTrigger> triggers = {StoredHttp{"/a", "d", "GET", file::V1CorsTrigger{{"*"}, {}}},
                                         StoredHttp{"/b", "d", "", std::nullopt},
                                         StoredCronjob{"* * * * *", 5},
                                         StoredLongRunning{std::nullopt},
                                         StoredLongRunning{"x"},
                                         StoredJob{10, true}};
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& t : triggers) arr.push_back(stored_trigger_to_json(t));
  auto back = read_stored_triggers(arr.dump());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, triggers);
  // `ty` last, between the fields and first; an unknown key skipped; null for an optional field.
  auto extra = read_stored_triggers(
      R"([{"allow_parallel":false,"extra":1,"timeout":3,"ty":"Job"},["Cronjob","s",1],)"
      R"( {"ty":"LongRunning","domain":null}, {"schedule":"m","ty":"Cronjob","timeout":7}])");
  // The second element of the text is an array: the kind comes first and the fields follow by
  // position, so ["Cronjob","s",1] needs no keys.
  ASSERT_TRUE(extra) << extra.error().display();
  // The count must hold before the elements are indexed, hence an assertion that stops the test.
  ASSERT_EQ(extra->size(), 4u);
  EXPECT_EQ(std::get<StoredJob>((*extra)[0]), (StoredJob{3, false}));
  EXPECT_EQ(std::get<StoredCronjob>((*extra)[3]), (StoredCronjob{"m", 7}));
  EXPECT_TRUE(read_stored_triggers(" [ ] ")->empty());
}

// Kind names are matched exactly, so cronjob is unknown although Cronjob is valid. In the array
// form the length counts the fields without the kind: ["Job",1] is reported as length 1 where 2
// are needed. A fraction such as 1.5 is refused for an integer field and not rounded.
TEST(StoredTrigger, Refusals) {
  struct Case {
    const char* json;
    KelvFileErrorCode kind;
    const char* message;
  };
  const Case cases[] = {
      {R"({"ty":"Job"})", KelvFileErrorCode::InvalidType, "expected a sequence"},
      {R"([{"ty":"Http","path":"/","method":"GET"}])", KelvFileErrorCode::MissingField, "missing field `domain`"},
      {R"([{"ty":"GraphQl","path":"/","schema":""}])", KelvFileErrorCode::UnknownVariant, "unknown variant `GraphQl`"},
      {R"([{"ty":"cronjob","schedule":"s","timeout":1}])", KelvFileErrorCode::UnknownVariant,
       "unknown variant `cronjob`"},
      {R"([{"ty":"Cronjob","schedule":"s","timeout":1.5}])", KelvFileErrorCode::InvalidType, "expected i64"},
      {R"([{"path":"/"}])", KelvFileErrorCode::MissingField, "missing field `ty`"},
      {R"([[]])", KelvFileErrorCode::MissingField, "missing field `ty`"},
      {R"([["Job",1]])", KelvFileErrorCode::InvalidLength,
       "invalid length 1, expected struct variant Trigger::Job with 2 elements"},
      {R"([["Job",1,true,3]])", KelvFileErrorCode::InvalidLength, ""},
      {R"([5])", KelvFileErrorCode::InvalidType, "internally tagged enum Trigger"},
      {R"([{"ty":"Http","path":"/","domain":"d","method":"GET","cors":{"allow_origin":[]}}])",
       KelvFileErrorCode::MissingField, "missing field `allow_headers`"},
      // A key given twice, `ty` or a field, is refused.
      {R"([{"ty":"Job","timeout":1,"timeout":2,"allow_parallel":true}])", KelvFileErrorCode::DuplicateField,
       "duplicate field `timeout`"},
      {R"([{"ty":"Job","timeout":1,"allow_parallel":true,"ty":"Job"}])", KelvFileErrorCode::DuplicateField,
       "duplicate field `ty`"},
      {R"([{"ty":"Job","timeout":1,"allow_parallel":true}] x)", KelvFileErrorCode::TrailingCharacters,
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_stored_triggers(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().code(), c.kind) << c.json << ": " << r.error().display();
    // The row's text only has to occur somewhere in the message, so rows can leave out the
    // surrounding wording.
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
  // The refusal names where the reader stopped: the second `timeout` key.
  auto twice = read_stored_triggers("[{\"ty\":\"Job\",\n \"timeout\":1, \"timeout\":2}]");
  ASSERT_FALSE(twice);
  // Columns count from 1. On the second line a space, the first key with its value, a comma and
  // another space fill columns 1 to 14, so the second key's opening quote is at 15. The object
  // also lacks `allow_parallel`, but the duplicate is met first.
  EXPECT_EQ(twice.error().display(), "duplicate field `timeout` at line 2 column 15");
}

}  // namespace
}  // namespace kelv::file
