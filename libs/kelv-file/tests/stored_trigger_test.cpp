#include "kelv-file/stored_trigger.h"

#include <gtest/gtest.h>

namespace kelv::file {
namespace {

TEST(StoredTrigger, RoundTripAndForms) {
  std::vector<StoredTrigger> triggers = {StoredHttp{"/a", "d", "GET", file::V1CorsTrigger{{"*"}, {}}},
                                         StoredHttp{"/b", "d", "", std::nullopt},
                                         StoredCronjob{"* * * * *", 5},
                                         StoredLongRunning{std::nullopt},
                                         StoredLongRunning{"x"},
                                         StoredJob{10, true}};
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& t : triggers) arr.push_back(nlohmann::json::parse(stored_trigger_to_json(t).dump()));
  auto back = read_stored_triggers(arr);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, triggers);
  auto extra = read_stored_triggers(nlohmann::json::parse(
      R"([{"allow_parallel":false,"extra":1,"timeout":3,"ty":"Job"},["Cronjob","s",1],{"ty":"LongRunning","domain":null}])"));
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(std::get<StoredJob>((*extra)[0]), (StoredJob{3, false}));
  EXPECT_TRUE(read_stored_triggers(nlohmann::json::array())->empty());
}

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
  };
  for (const auto& c : cases) {
    auto r = read_stored_triggers(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind, c.kind) << c.json << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace kelv::file
