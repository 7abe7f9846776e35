/*
 * Checks the life of a trigger: reading it from TOML or JSON, writing it as JSON, validating its
 * fields and printing it for debugging. The type tag selects one of five kinds, and the remaining
 * keys or array values are then read for that kind. The first tests call the trigger readers
 * directly on small texts; the later ones place triggers and component inputs in whole application
 * and component documents and run them as tables of cases. Range and length limits belong to
 * validate, so a value can read without error and still be rejected there.
 */
#include "kelv-config/trigger.h"

#include <gtest/gtest.h>

#include "document_cases.h"
#include "test_util.h"

namespace kelv::config {
namespace {

using reader::Format;

// These helpers return the result unopened, so a test can look at either the trigger or the error.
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
  // Stops the test here, since get_if gives a null pointer for another kind and the next lines
  // dereference it.
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->method, "get");
  EXPECT_FALSE(http->cors);
  // The method is upper-cased when written, while the trigger itself keeps "get" as it was read. A
  // missing cors is written as null instead of being left out.
  EXPECT_EQ(trigger_to_json(*t).dump(), R"({"type":"http","path":"/a","method":"GET","cors":null})");
}

TEST(Trigger, JsonRoundTrip) {
  // Each text is in the exact form the writer produces: no blanks, keys in the writer's order,
  // method in upper case. Absent values differ by field: a long-running trigger without a domain
  // has no domain key, while a job without a timeout carries "timeout":null.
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
  // Tags are case sensitive, so Http is unknown. Keys of the wrong spelling are skipped, which is
  // why allow-parallel with a hyphen ends as a missing allow_parallel. A timeout is required for
  // cron but optional for job, and where it is given both refuse a fraction. The duplicate cases
  // are JSON because a TOML parser rejects a repeated key before any trigger is read.
  // 9223372036854775808 is one above the i64 maximum.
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
  // The schedule belongs to cron; for http it is an unknown key and is ignored.
  auto http = toml_trigger("type = \"http\"\npath = \"/a\"\nmethod = \"GET\"\nschedule = \"x\"\n");
  ASSERT_TRUE(http);
  // Both cors lists must be present but may be empty, and empty lists give no message in validate.
  auto cors = toml_trigger(
      "type = \"http\"\npath = \"/a\"\nmethod = \"GET\"\ncors = { allow_origin = [], allow_headers = [] }\n");
  ASSERT_TRUE(cors);
  Messages m;
  cors->validate("triggers", m);
  EXPECT_TRUE(m.empty());
  // The reader accepts any i64, so -5 passes here; the range is checked by validate, as
  // FieldChecks shows.
  auto negative = json_trigger(R"({"type":"job","timeout":-5,"allow_parallel":true})");
  ASSERT_TRUE(negative);
}

TEST(Trigger, FieldChecks) {
  struct Case {
    Trigger trigger;
    std::vector<std::string> messages;
  };
  // One entry over the limit of 100, and each one character over the limit of 1024, except index
  // 3, which must stay out of the messages.
  std::vector<std::string> many(101, std::string(1025, 'o'));
  many[3] = "short";
  // The message about the number of entries comes first, then one per long entry: 1 + 100 messages
  // in all.
  std::vector<std::string> expected_cors = {
      "Field `triggers.http.cors.allow_origin` cannot contain more than 100 entries"};
  // Runs to index 100, since entries beyond the allowed number still have their length checked.
  for (int i = 0; i < 101; ++i) {
    if (i != 3)
      expected_cors.push_back("Field `triggers.http.cors.allow_origin[" + std::to_string(i) +
                              "]` exceeds max length of 1024");
  }
  // Values sit on both sides of each limit. The slash plus 16384 letters makes 16385 characters,
  // one too many; without the slash the same length gives two messages, length first. OPTIONS has
  // exactly the 7 characters allowed. A graphql path is checked for length but not for a leading
  // slash. A timeout of 43200 passes, and a negative one gives the same message as one that is too
  // large. Absent optional values give no message.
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
    // Cut to 80 characters, because some triggers hold texts of 16 KB or more that would flood the
    // test output.
    EXPECT_EQ(m, c.messages) << debug_string(c.trigger).substr(0, 80);
  }
}

TEST(Trigger, ListStopsAtFirstBadElement) {
  // The first element is valid, but one bad element makes the whole read fail; no partial list is
  // returned.
  auto list = reader::read_document<std::vector<Trigger>>(Format::Json, R"([{"type":"long-running"},{"type":"nope"}])",
                                                          read_trigger_list);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("unknown variant `nope`"), std::string::npos);
}

TEST(Trigger, DebugForm) {
  // The outer name is that of the kind and the inner one that of the struct, and they differ in
  // case: Cronjob around CronJob.
  EXPECT_EQ(debug_string(Trigger{CronJob{"x", 5}}), "Cronjob(CronJob { schedule: \"x\", timeout: 5 })");
  EXPECT_EQ(debug_string(Trigger{Job{std::nullopt, true}}), "Job(Job { timeout: None, allow_parallel: true })");
}

}  // namespace
}  // namespace kelv::config

namespace kelv::config {
namespace {

using testing::Doc;
using testing::DocumentCase;
using testing::Loaded;

using testing::app_with;
using testing::component_with;
// Uses EXPECT because an ASSERT macro can't return from a function with a result. If the list is
// empty, at(0) throws instead of reading past the end; if it holds more than one trigger, the test
// fails but goes on with the first. The reference points into the loaded document and is valid as
// long as that is.
const Trigger& only_trigger(const Loaded& l) {
  EXPECT_EQ(l.app->triggers.size(), 1u);
  return l.app->triggers.at(0);
}

// The tail of the unknown-variant messages, in the order the reader lists the tags. Cases wrap
// their first part in std::string, as two character pointers can't be joined with +.
constexpr const char* kTagList = "`graphql`, `http`, `long-running`, `cron`, `job`";

// Trigger tables and arrays of application.toml, and the entry tables of component.toml's input.
TEST(Trigger, TaggedTablesArraysAndInputEntries) {
  // Each case gives a name, the kind of document, its text and the expected error; cases that load
  // have a lambda that inspects the result. In the array form the tag comes first and is not
  // counted, so ["http", "/a", "GET"] has length 2 against three fields. Unlike the table form, it
  // also needs the optional values, so cors can't be left out. File and Secret can be given as
  // arrays of their one value, but an env entry can't.
  const DocumentCase cases[] = {
      {"http without cors", Doc::App, app_with("[[trigger]]\ntype = \"http\"\npath = \"/a\"\nmethod = \"GET\"\n"), "",
       [](const Loaded& l) {
         // A failed ASSERT leaves just this lambda, which is enough to keep the next line from
         // using a null pointer.
         ASSERT_NE(only_trigger(l).get_if<Http>(), nullptr);
         EXPECT_FALSE(only_trigger(l).get_if<Http>()->cors);
       }},
      {"http without method", Doc::App, app_with("[[trigger]]\ntype = \"http\"\npath = \"/a\"\n"),
       "missing field `method`"},
      {"tags are lower case", Doc::App, app_with("[[trigger]]\ntype = \"HTTP\"\npath = \"/a\"\nmethod = \"GET\"\n"),
       std::string("unknown variant `HTTP`, expected one of ") + kTagList},
      {"cron needs timeout", Doc::App, app_with("[[trigger]]\ntype = \"cron\"\nschedule = \"* * * * *\"\n"),
       "missing field `timeout`"},
      {"job without timeout", Doc::App, app_with("[[trigger]]\ntype = \"job\"\nallow_parallel = true\n"), "",
       [](const Loaded& l) { EXPECT_EQ(only_trigger(l).get_if<Job>()->timeout, std::nullopt); }},
      {"job needs allow_parallel", Doc::App, app_with("[[trigger]]\ntype = \"job\"\ntimeout = 5\n"),
       "missing field `allow_parallel`"},
      {"allow_parallel as text", Doc::App, app_with("[[trigger]]\ntype = \"job\"\nallow_parallel = \"true\"\n"),
       "invalid type: string \"true\", expected a boolean"},
      {"timeout as float", Doc::App,
       app_with("[[trigger]]\ntype = \"job\"\nallow_parallel = true\ntimeout = 1.5\n"),
       "invalid type: floating point `1.5`, expected i64"},
      {"long-running with only its tag", Doc::App, app_with("[[trigger]]\ntype = \"long-running\"\n"), "",
       [](const Loaded& l) { EXPECT_EQ(only_trigger(l).get_if<LongRunning>()->domain, std::nullopt); }},
      {"keys of other kinds are skipped", Doc::App,
       app_with("[[trigger]]\ntype = \"http\"\npath = \"/a\"\nmethod = \"GET\"\nschedule = \"x\"\n"), "",
       [](const Loaded& l) { EXPECT_NE(only_trigger(l).get_if<Http>(), nullptr); }},
      {"no tag", Doc::App, app_with("[[trigger]]\npath = \"/a\"\n"), "missing field `type`"},
      {"the kind's index is no tag", Doc::App, app_with("[[trigger]]\ntype = 1\npath = \"/a\"\nmethod = \"GET\"\n"),
       "invalid type: integer `1`, expected variant identifier"},
      {"an element that is a text", Doc::App, app_with("trigger = [\"http\"]\n"),
       "invalid type: string \"http\", expected internally tagged enum Trigger"},
      {"an element that is a date-time", Doc::App, app_with("trigger = [1979-05-27T07:32:00Z]\n"),
       "invalid type: datetime `1979-05-27T07:32:00Z`, expected internally tagged enum Trigger"},
      {"array form: tag, then every value", Doc::App,
       app_with("trigger = [[\"http\", \"/a\", \"GET\", { allow_origin = [\"*\"], allow_headers = [] }]]\n"), "",
       [](const Loaded& l) {
         // The values after the tag fill path, method and cors in that order. A struct inside the
         // array, here cors, may still be written as a table.
         const Http* http = only_trigger(l).get_if<Http>();
         ASSERT_NE(http, nullptr);
         EXPECT_EQ(http->method, "GET");
         EXPECT_EQ(http->cors, (CorsTrigger{{"*"}, {}}));
       }},
      {"array form: optional values are needed too", Doc::App, app_with("trigger = [[\"http\", \"/a\", \"GET\"]]\n"),
       "invalid length 2, expected struct Http with 3 elements"},
      {"array form: one value too many", Doc::App,
       app_with("trigger = [[\"http\", \"/a\", \"GET\", { allow_origin = [], allow_headers = [] }, \"x\"]]\n"),
       "invalid length 4, expected 3 elements in sequence"},
      {"array form: a kind with one value", Doc::App, app_with("trigger = [[\"long-running\"]]\n"),
       "invalid length 0, expected struct LongRunning with 1 element"},
      {"array form: one value in sequence", Doc::App, app_with("trigger = [[\"long-running\", \"d.example\", 1]]\n"),
       "invalid length 2, expected 1 element in sequence"},
      {"array form: empty", Doc::App, app_with("trigger = [[]]\n"), "missing field `type`"},
      {"array form: cron and job", Doc::App,
       app_with("trigger = [[\"cron\", \"0 * * * * *\", 60], [\"job\", 5, true]]\n"), "",
       [](const Loaded& l) {
         // Guards the two index accesses below, which do no bounds check of their own.
         ASSERT_EQ(l.app->triggers.size(), 2u);
         EXPECT_EQ(l.app->triggers[0], (Trigger{CronJob{"0 * * * * *", 60}}));
         // A job's array holds the timeout before allow_parallel, so 5 and true can't be swapped.
         EXPECT_EQ(l.app->triggers[1], (Trigger{Job{5, true}}));
       }},
      {"array form: tag must be a text", Doc::App, app_with("trigger = [[2, \"x\"]]\n"),
       "invalid type: integer `2`, expected variant identifier"},
      {"array form: unknown tag", Doc::App, app_with("trigger = [[\"cronjob\", \"x\", 1]]\n"),
       std::string("unknown variant `cronjob`, expected one of ") + kTagList},
      {"array form: a value of the wrong kind", Doc::App, app_with("trigger = [[\"job\", \"5\", true]]\n"),
       "invalid type: string \"5\", expected i64"},
      {"secret without type", Doc::Component, component_with("[input.secrets.KEY]\nnote = 1\n"),
       "missing field `type`"},
      {"file without output_path", Doc::Component, component_with("[input.files.cfg]\npath = \"/x\"\n"),
       "missing field `output_path`"},
      {"env entry without optional", Doc::Component, component_with("[input.env.PORT]\ntype = \"U16\"\n"), "",
       [](const Loaded& l) { EXPECT_FALSE(l.component->input->env.at("PORT").optional); }},
      {"optional as integer", Doc::Component, component_with("[input.env.PORT]\ntype = \"U16\"\noptional = 1\n"),
       "invalid type: integer `1`, expected a boolean"},
      {"entries sorted by name", Doc::Component,
       component_with("[input.env]\nB = { type = \"Bool\" }\nA = { type = \"Bool\" }\n"
                      "[input.files]\nz = { output_path = \"/z\" }\ny = { output_path = \"/y\" }\n"),
       "",
       [](const Loaded& l) {
         // The entries are written as B, A and z, y, so the first element shows that the maps are
         // ordered by name and not by position in the file.
         EXPECT_EQ(l.component->input->env.begin()->first, "A");
         EXPECT_EQ(l.component->input->files.begin()->first, "y");
       }},
      {"file as an array of its one value", Doc::Component, component_with("[input.files]\ncfg = [\"/etc/cfg\"]\n"),
       "", [](const Loaded& l) { EXPECT_EQ(l.component->input->files.at("cfg").output_path, "/etc/cfg"); }},
      {"secret as an array of its one value", Doc::Component, component_with("[input.secrets]\nKEY = [\"Bool\"]\n"),
       "", [](const Loaded& l) { EXPECT_EQ(l.component->input->secrets.at("KEY").type, ValueType::Bool); }},
      {"file array too short", Doc::Component, component_with("[input.files]\ncfg = []\n"),
       "invalid length 0, expected struct File with 1 element"},
      {"secret array too long", Doc::Component, component_with("[input.secrets]\nKEY = [\"Bool\", \"x\"]\n"),
       "invalid length 2, expected 1 element in sequence"},
      {"env entry as an array", Doc::Component, component_with("[input.env]\nPORT = [\"U16\"]\n"),
       "invalid type: sequence, expected struct Env"},
      {"secrets not a table", Doc::Component, component_with("[input]\nsecrets = 5\n"),
       "invalid type: integer `5`, expected a map"},
      {"secret entry as a plain text", Doc::Component, component_with("[input.secrets]\nKEY = \"String\"\n"),
       "invalid type: string \"String\", expected struct Secret"},
      {"not TOML: an unclosed table header", Doc::App, app_with("[[trigger]\ntype = \"job\"\n"), "", {}, true},
  };
  testing::run_document_cases(cases);
}

// The trigger list of application.toml.
TEST(Trigger, ApplicationTriggerList) {
  // These cases deal with the list as a whole and with close misses in tags and cors. The tag may
  // come after the other keys, so a table can't be read in one pass that relies on type being
  // first. When http lacks both path and method, the error names path, the earlier field. The
  // names cronjob and long_running are refused although they resemble the names used in code; the
  // tags are cron and long-running. A repeated key makes the text invalid TOML, so that case
  // expects a parse failure rather than a duplicate field error.
  const DocumentCase cases[] = {
      {"tag last reads like tag first", Doc::App,
       app_with("trigger = [{ path = \"/a\", method = \"GET\", type = \"http\" },"
                " { type = \"http\", path = \"/a\", method = \"GET\" }]\n"),
       "", [](const Loaded& l) { EXPECT_EQ(l.app->triggers.at(0), l.app->triggers.at(1)); }},
      {"empty list", Doc::App, app_with("trigger = []\n"), "",
       [](const Loaded& l) { EXPECT_TRUE(l.app->triggers.empty()); }},
      {"a single table is no list", Doc::App, app_with("[trigger]\ntype = \"long-running\"\n"),
       "invalid type: map, expected a sequence"},
      {"cors without allow_headers", Doc::App,
       app_with("[[trigger]]\ntype = \"http\"\npath = \"/a\"\nmethod = \"GET\"\ncors = { allow_origin = [] }\n"),
       "missing field `allow_headers`"},
      {"allow_origin as one text", Doc::App,
       app_with("[[trigger]]\ntype = \"http\"\npath = \"/a\"\nmethod = \"GET\"\n"
                "cors = { allow_origin = \"*\", allow_headers = [] }\n"),
       "invalid type: string \"*\", expected a sequence"},
      {"allow_origin empty", Doc::App,
       app_with("[[trigger]]\ntype = \"http\"\npath = \"/a\"\nmethod = \"GET\"\n"
                "cors = { allow_origin = [], allow_headers = [\"x-a\"] }\n"),
       "", [](const Loaded& l) { EXPECT_EQ(only_trigger(l).get_if<Http>()->cors, (CorsTrigger{{}, {"x-a"}})); }},
      {"cron without timeout", Doc::App, app_with("[[trigger]]\ntype = \"cron\"\nschedule = \"x\"\n"),
       "missing field `timeout`"},
      {"cronjob is no tag", Doc::App, app_with("[[trigger]]\ntype = \"cronjob\"\n"),
       std::string("unknown variant `cronjob`, expected one of ") + kTagList},
      {"long_running is no tag", Doc::App, app_with("[[trigger]]\ntype = \"long_running\"\n"),
       std::string("unknown variant `long_running`, expected one of ") + kTagList},
      {"a job with http keys", Doc::App,
       app_with("[[trigger]]\ntype = \"job\"\nallow_parallel = false\npath = \"/a\"\nmethod = \"GET\"\n"), "",
       [](const Loaded& l) { EXPECT_EQ(only_trigger(l), (Trigger{Job{std::nullopt, false}})); }},
      {"method kept as written", Doc::App, app_with("[[trigger]]\ntype = \"http\"\npath = \"/a\"\nmethod = \"get\"\n"),
       "", [](const Loaded& l) { EXPECT_EQ(only_trigger(l).get_if<Http>()->method, "get"); }},
      {"http missing path and method names path", Doc::App, app_with("[[trigger]]\ntype = \"http\"\n"),
       "missing field `path`"},
      {"kinds mixed, in file order", Doc::App,
       app_with("[[trigger]]\ntype = \"http\"\npath = \"/a\"\nmethod = \"GET\"\n"
                "[[trigger]]\ntype = \"cron\"\nschedule = \"x\"\ntimeout = 5\n"),
       "",
       [](const Loaded& l) {
         // Checked before indexing, since a shorter list would make the lines below read past its
         // end.
         ASSERT_EQ(l.app->triggers.size(), 2u);
         // Unlike tables, whose keys are sorted, the elements of a list keep the order of the
         // file.
         EXPECT_EQ(l.app->triggers[0].kind(), TriggerKind::Http);
         EXPECT_EQ(l.app->triggers[1].kind(), TriggerKind::Cronjob);
       }},
      {"the kind's index is no tag", Doc::App, app_with("[[trigger]]\ntype = 4\nallow_parallel = true\n"),
       "invalid type: integer `4`, expected variant identifier"},
      {"a tag that is a table", Doc::App, app_with("[[trigger]]\ntype = { http = {} }\n"),
       "invalid type: map, expected variant identifier"},
      {"not TOML: a key given twice", Doc::App,
       app_with("[[trigger]]\ntype = \"job\"\ntype = \"job\"\nallow_parallel = true\n"), "", {}, true},
  };
  testing::run_document_cases(cases);
}

}  // namespace
}  // namespace kelv::config
