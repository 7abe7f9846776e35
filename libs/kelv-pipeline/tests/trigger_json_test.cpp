// Trigger records as kelv.json carries them (read back by the target folder's reader) and as the
// package writes them.
#include "fixtures.h"
#include "kelv-config/kelv_json.h"
#include "kelv-file/json.h"

namespace pipeline_test {
namespace {

// The trigger read from a kelv.json entry, or the reader's message.
std::expected<cfg::Trigger, std::string> read_trigger_json(const std::string& trigger) {
  auto record = cfg::parse_kelv_json(R"({"bin":{},"templates":{},"wasm":{"a":{"hash":"h","triggers":[{"action":"Add","trigger":)" +
                                     trigger + "}]}}}");
  if (!record) return std::unexpected(record.error().message());
  return record->wasm.at("a").triggers->front().trigger;
}

TEST(TriggerJson, ReadingByTagWithUnknownMembersIgnored) {
  const cfg::Trigger cron{cfg::CronJob{"0 * * * *", 30}};
  EXPECT_EQ(read_trigger_json(R"({"type":"cron","schedule":"0 * * * *","timeout":30,"note":"x"})"), cron);
  EXPECT_EQ(read_trigger_json(R"({"schedule":"0 * * * *","timeout":30,"type":"cron"})"), cron);
  const cfg::Trigger job{cfg::Job{std::nullopt, false}};
  EXPECT_EQ(read_trigger_json(R"({"type":"job","allow_parallel":false})"), job);
  EXPECT_EQ(read_trigger_json(R"({"type":"job","timeout":null,"allow_parallel":false})"), job);
  EXPECT_EQ(read_trigger_json(R"({"type":"long-running"})"), cfg::Trigger{cfg::LongRunning{}});
  EXPECT_EQ(read_trigger_json(R"({"type":"http","path":"/a","method":"GET"})"),
            (cfg::Trigger{cfg::Http{"/a", "GET", std::nullopt}}));
}

TEST(TriggerJson, Refusals) {
  struct Case {
    std::string json;
    std::string word;  // what the message names
  };
  const Case cases[] = {
      {R"({"type":"Cron","schedule":"x","timeout":1})", "Cron"},
      {R"({"type":"CronJob","schedule":"x","timeout":1})", "CronJob"},
      {R"({"type":"cronjob","schedule":"x","timeout":1})", "cronjob"},
      {R"({"type":"cron","schedule":"x","timeout":1.5})", "invalid type"},
      {R"({"type":"cron","schedule":"x","timeout":"30"})", "invalid type"},
      {R"({"type":"job"})", "allow_parallel"},
      {R"({"schedule":"x","timeout":1})", "type"},
  };
  for (const auto& c : cases) {
    auto r = read_trigger_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.word), std::string::npos) << c.json << " -> " << r.error();
  }
}

TEST(TriggerJson, WrittenForms) {
  // The manifest form writes cors as null and leaves an absent domain out; the package form
  // leaves cors out and writes the domain as null.
  EXPECT_EQ(cfg::trigger_to_json(cfg::Trigger{cfg::Http{"/a", "get", std::nullopt}}).dump(),
            R"({"type":"http","path":"/a","method":"GET","cors":null})");
  EXPECT_EQ(cfg::trigger_to_json(cfg::Trigger{cfg::LongRunning{}}).dump(), R"({"type":"long-running"})");
  EXPECT_EQ(file::to_json_text(std::vector<file::Trigger>{file::Http{"/a", "GET", std::nullopt}, file::LongRunning{},
                                                          file::CronJob{"* * * * *", 5}, file::Job{0, true}}),
            R"([{"trigger":{"Http":{"path":"/a","method":"GET"}}},{"trigger":{"LongRunning":{"domain":null}}},)"
            R"({"trigger":{"Cronjob":{"schedule":"* * * * *","timeout":5}}},{"trigger":{"Job":{"timeout":0,"allow_parallel":true}}}])");
}

}  // namespace
}  // namespace pipeline_test
