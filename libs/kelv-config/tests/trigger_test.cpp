#include "kelv-config/trigger.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace kelv::config {
namespace {

using reader::Format;

reader::ReadResult<Trigger> toml_trigger(const std::string& text) {
  return reader::read_document<Trigger>(Format::Toml, text, read_trigger);
}
reader::ReadResult<Trigger> json_trigger(const std::string& text) {
  return reader::read_document<Trigger>(Format::Json, text, read_trigger);
}

TEST(Trigger, HttpFromTomlToJson) {
  auto t = toml_trigger("type = \"http\"\npath = \"/a\"\nmethod = \"get\"\n");
  ASSERT_TRUE(t) << t.error().display();
  const Http* http = t->get_if<Http>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->method, "get");
  EXPECT_FALSE(http->cors);
  EXPECT_EQ(trigger_to_json(*t).dump(), R"({"type":"http","path":"/a","method":"GET","cors":null})");
}

TEST(Trigger, JsonRoundTrip) {
  const char* texts[] = {
      R"({"type":"graphql","path":"/g","schema":"s"})",
      R"({"type":"http","path":"/a","method":"POST","cors":{"allow_origin":["*"],"allow_headers":[]}})",
      R"({"type":"long-running","domain":"x.example"})",
      R"({"type":"long-running"})",
      R"({"type":"cron","schedule":"* * * * *","timeout":60})",
      R"({"type":"job","timeout":null,"allow_parallel":true})",
      R"({"type":"job","timeout":5,"allow_parallel":false})",
  };
  for (const char* text : texts) {
    auto t = json_trigger(text);
    ASSERT_TRUE(t) << text << ": " << t.error().display();
    EXPECT_EQ(trigger_to_json(*t).dump(), text);
  }
}

TEST(Trigger, ReaderErrors) {
  struct Case {
    Format format;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {Format::Json, R"({"type":"Http","path":"/a","method":"GET"})",
       "unknown variant `Http`, expected one of `graphql`, `http`, `long-running`, `cron`, `job`"},
      {Format::Json, R"({"path":"/a"})", "missing field `type`"},
      {Format::Json, R"({"type":"http","type":"http","path":"/a","method":"GET"})", "duplicate field `type`"},
      {Format::Json, R"({"type":"http","path":"/a","path":"/b","method":"GET"})", "duplicate field `path`"},
      {Format::Toml, "type = \"cron\"\nschedule = \"x\"\n", "missing field `timeout`"},
      {Format::Toml, "type = \"job\"\n", "missing field `allow_parallel`"},
      {Format::Toml, "type = \"job\"\nallow-parallel = true\n", "missing field `allow_parallel`"},
      {Format::Toml, "type = \"job\"\nallow_parallel = \"true\"\n",
       "invalid type: string \"true\", expected a boolean"},
      {Format::Toml, "type = \"http\"\npath = \"/a\"\nmethod = \"GET\"\ncors = { allow_origin = [] }\n",
       "missing field `allow_headers`"},
      {Format::Json, R"({"type":"cron","schedule":"x","timeout":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {Format::Json, R"({"type":"cron","schedule":"x","timeout":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {Format::Json, R"("http")", "invalid type: string \"http\", expected internally tagged enum Trigger"},
      {Format::Json, R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {Format::Json, R"({"type":"graphql","path":"/g"})", "missing field `schema`"},
      {Format::Json, R"({"type":"graphql","schema":"s"})", "missing field `path`"},
      {Format::Json, R"({"type":"http","path":"/a"})", "missing field `method`"},
      {Format::Json, R"({"type":"long-running","domain":5})", "invalid type: integer `5`, expected a string"},
      {Format::Json, R"({"type":"cron","timeout":5})", "missing field `schedule`"},
      {Format::Json, R"({"type":"http","path":"/a","method":"GET","cors":{"allow_origin":"*","allow_headers":[]}})",
       "invalid type: string \"*\", expected a sequence"},
      {Format::Json, R"({"type":"http","path":"/a","method":"GET","cors":{"allow_origin":[1],"allow_headers":[]}})",
       "invalid type: integer `1`, expected a string"},
      {Format::Toml, "type = \"job\"\nallow_parallel = true\ntimeout = 1.5\n",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    auto t = reader::read_document<Trigger>(c.format, c.text, read_trigger);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), c.message) << c.text;
  }
}

TEST(Trigger, OptionalAndIgnoredFields) {
  auto job = toml_trigger("type = \"job\"\nallow_parallel = false\n").value();
  EXPECT_FALSE(job.get_if<Job>()->timeout);
  auto http = toml_trigger("type = \"http\"\npath = \"/a\"\nmethod = \"GET\"\nschedule = \"x\"\n");
  ASSERT_TRUE(http);
  auto cors = toml_trigger(
      "type = \"http\"\npath = \"/a\"\nmethod = \"GET\"\ncors = { allow_origin = [], allow_headers = [] }\n");
  ASSERT_TRUE(cors);
  Messages m;
  cors->validate("triggers", m);
  EXPECT_TRUE(m.empty());
  auto negative = json_trigger(R"({"type":"job","timeout":-5,"allow_parallel":true})");
  ASSERT_TRUE(negative);
}

TEST(Trigger, FieldChecks) {
  struct Case {
    Trigger trigger;
    std::vector<std::string> messages;
  };
  std::vector<std::string> many(101, std::string(1025, 'o'));
  many[3] = "short";
  std::vector<std::string> expected_cors = {
      "Field `triggers.http.cors.allow_origin` cannot contain more than 100 entries"};
  for (int i = 0; i < 101; ++i) {
    if (i != 3)
      expected_cors.push_back("Field `triggers.http.cors.allow_origin[" + std::to_string(i) +
                              "]` exceeds max length of 1024");
  }
  const Case cases[] = {
      {Trigger{Http{"api", "GET", std::nullopt}}, {"Field `triggers.http.path` does not start with char \"/\""}},
      {Trigger{Http{"", "GET", std::nullopt}}, {"Field `triggers.http.path` does not start with char \"/\""}},
      {Trigger{Http{"/" + std::string(16384, 'a'), "GET", std::nullopt}},
       {"Field `triggers.http.path` exceeds max length of 16384"}},
      {Trigger{Http{std::string(16385, 'a'), "GET", std::nullopt}},
       {"Field `triggers.http.path` exceeds max length of 16384",
        "Field `triggers.http.path` does not start with char \"/\""}},
      {Trigger{Http{"/", "OPTIONS", std::nullopt}}, {}},
      {Trigger{Http{"/", "OPTIONSX", std::nullopt}}, {"Field `triggers.http.method` exceeds max length of 7"}},
      {Trigger{Http{"/", "GET", CorsTrigger{many, {}}}}, expected_cors},
      {Trigger{GraphQl{std::string(1025, 'p'), std::string(1025, 's')}},
       {"Field `triggers.graphql.path` exceeds max length of 1024",
        "Field `triggers.graphql.schema` exceeds max length of 1024"}},
      {Trigger{LongRunning{std::string(65, 'd')}}, {"Field `triggers.long-running.domain` exceeds max length of 64"}},
      {Trigger{LongRunning{std::nullopt}}, {}},
      {Trigger{CronJob{"* * * * *", -5}}, {"Field `triggers.cron.timeout` exceeds max size of 43200"}},
      {Trigger{CronJob{"* * * * *", 43200}}, {}},
      {Trigger{Job{-5, true}}, {"Field `triggers.job.timeout` exceeds max size of 43200"}},
      {Trigger{Job{std::nullopt, true}}, {}},
  };
  for (const auto& c : cases) {
    Messages m;
    c.trigger.validate("triggers", m);
    EXPECT_EQ(m, c.messages) << debug_string(c.trigger).substr(0, 80);
  }
}

TEST(Trigger, ListStopsAtFirstBadElement) {
  auto list = reader::read_document<std::vector<Trigger>>(Format::Json, R"([{"type":"long-running"},{"type":"nope"}])",
                                                          read_trigger_list);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("unknown variant `nope`"), std::string::npos);
}

TEST(Trigger, DebugForm) {
  EXPECT_EQ(debug_string(Trigger{CronJob{"x", 5}}), "Cronjob(CronJob { schedule: \"x\", timeout: 5 })");
  EXPECT_EQ(debug_string(Trigger{Job{std::nullopt, true}}), "Job(Job { timeout: None, allow_parallel: true })");
}

}  // namespace
}  // namespace kelv::config
