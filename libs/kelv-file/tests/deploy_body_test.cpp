/*
 * Tests the JSON body of a deploy request from both sides: what the writer produces must parse
 * back to equal records, and damaged bodies must be refused with a specific code and message. Most
 * refusal cases start from the text of one fully populated sample and change a single piece of it,
 * so the change alone explains the error. Further cases cover leniency the parser must keep, such
 * as unknown keys and the array form of a record.
 */
#include "kelv-file/deploy_body.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "kelv-file/json.h"

namespace kelv::file {
namespace {

// Builds one metadata record and one application that agree on name, version, environment,
// capabilities, triggers and regions. Those parts therefore occur twice in the JSON text, which
// matters to `edited`, where only the first occurrence is replaced.
KelvNonCompiledApplicationData sample() {
  KelvApplicationMetadata m;
  m.name = "app";
  m.hash = "h1";
  // A negative number keeps the field's signedness under test; the refusal cases search for this
  // exact `-2` in the text.
  m.max_parallel = -2;
  m.max_memory = "128Mb";
  m.max_cpu = 4;
  m.timeout = "30s";
  // The values are picked for their text as much as for their kind: a quote that needs escaping, a
  // non-ASCII character, a fraction and a negative number.
  m.envs.env = {{"PORT", ApplicationEnvValue::u16(8080)},    {"NAME", ApplicationEnvValue::string("x\"y")},
                {"C", ApplicationEnvValue::character(U'é')}, {"F", ApplicationEnvValue::f64(0.5)},
                {"B", ApplicationEnvValue::boolean(true)},   {"N", ApplicationEnvValue::s8(-5)}};
  m.capabilities.allowed_outgoing_urls = {"https://a.example/*"};
  m.regions = {"eu", "us"};
  // One trigger of each of the five kinds, with LongRunning lacking its optional domain.
  m.triggers = {Trigger(Http{"/a", "GET", V1CorsTrigger{{"*"}, {"x-h"}}}), Trigger(CronJob{"* * * * *", 30}),
                Trigger(Job{10, true}), Trigger(LongRunning{std::nullopt}), Trigger(GraphQl{"/g", "type Q {}"})};
  m.version = "1.0.0";
  m.wasmtype = Wasmtype::Component;
  m.pipeline_id = "pl";
  m.target_wasi_version = TargetTriple::wasip2();
  KelvApplication a;
  a.correlation_id = "corr";
  a.name = "app";
  a.application_version = "1.0.0";
  a.application_env_table = m.envs;
  a.capabilities = m.capabilities;
  a.triggers = m.triggers;
  // Two members are set and two are empty, so both states of an optional pass through the round
  // trip.
  a.scaling = V1Scaling{3, std::nullopt, std::nullopt, "10s"};
  a.regions = m.regions;
  a.target_triple = TargetTriple::wasip1();
  // The module travels as a JSON array of numbers; 0 and 255 are the two ends of what a byte can
  // hold.
  a.compiled_application = {0, 97, 115, 109, 1, 0, 0, 0, 255};
  return {m, a};
}

TEST(DeployBody, ReadsWhatThePipelineWrites) {
  std::vector<KelvNonCompiledApplicationData> list = {sample(), sample()};
  // The second record goes without module bytes, capabilities and scaling, so an empty list and
  // absent optionals are read back next to a full record.
  list[1].application.compiled_application.clear();
  list[1].application.capabilities.reset();
  list[1].application.scaling.reset();
  std::string body = to_json_text(list);
  auto back = parse_non_compiled_application_list(body);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, list);
  std::vector<KelvApplicationMetadata> metas = {list[0].appplication_metadata};
  // The parser takes a list, so the single metadata record is wrapped in an array before it is
  // written.
  auto m = parse_application_metadata_list(to_json_text(nlohmann::ordered_json::array({to_json(metas[0])})));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, metas);
  // Whitespace around the array is fine, unlike the `[] x` case below, where something other than
  // whitespace follows it.
  EXPECT_TRUE(parse_application_metadata_list(" [ ] \n")->empty());
}

// Every environment value kind at its edges goes out under its name of the one kind table and
// comes back as it was written, alone in a record.
TEST(DeployBody, EveryEnvironmentKindRoundTrips) {
  struct Case {
    ApplicationEnvValue value;
  };
  const std::vector<Case> cases = {
      {ApplicationEnvValue::s8(INT8_MIN)},
      {ApplicationEnvValue::s8(INT8_MAX)},
      {ApplicationEnvValue::s16(INT16_MIN)},
      {ApplicationEnvValue::s32(INT32_MIN)},
      {ApplicationEnvValue::s64(INT64_MIN)},
      {ApplicationEnvValue::s64(INT64_MAX)},
      {ApplicationEnvValue::u8(UINT8_MAX)},
      {ApplicationEnvValue::u16(UINT16_MAX)},
      {ApplicationEnvValue::u32(UINT32_MAX)},
      {ApplicationEnvValue::u64(UINT64_MAX)},
      {ApplicationEnvValue::f32(-1.5e-7f)},
      {ApplicationEnvValue::f64(1e300)},
      {ApplicationEnvValue::character(U'\U0010FFFF')},
      {ApplicationEnvValue::string("tab\t \"quoted\" \u00e9")},
      {ApplicationEnvValue::boolean(false)},
  };
  // One flag per entry of the kind name table. A kind added to that table without a case above
  // fails the loop at the end of this test, so the cases cannot fall behind the table.
  std::vector<bool> seen(kEnvKindNames.size());
  for (const auto& c : cases) {
    const auto kind = static_cast<std::size_t>(c.value.kind());
    SCOPED_TRACE(c.value.debug());
    seen[kind] = true;
    KelvApplicationMetadata m = sample().appplication_metadata;
    m.envs.env = {{"V", c.value}};
    const std::string body = to_json_text(nlohmann::ordered_json::array({to_json(m)}));
    // Parsing back alone would not notice a writer and a parser that agree on a wrong name, so the
    // text itself must hold the key, such as `{"S8":`.
    EXPECT_NE(body.find("{\"" + std::string(kEnvKindNames[kind]) + "\":"), std::string::npos) << body;
    auto back = parse_application_metadata_list(body);
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front().envs.env.at("V"), c.value);
  }
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << kEnvKindNames[k];
}

// Replaces the first occurrence of `from` in the sample body.
std::string edited(std::string_view from, std::string_view to) {
  std::string body = to_json_text(std::vector<KelvNonCompiledApplicationData>{sample()});
  auto at = body.find(from);
  // A pattern that no longer occurs in the sample is reported here. The check does not stop the
  // test, so the replace is guarded as well: std::string::replace throws when given npos as a
  // position.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) body.replace(at, from.size(), to);
  return body;
}

// Pins the code, and mostly the wording too, for each way a body can be wrong. The codes tell a
// value of the wrong JSON type from one that is out of range: for a byte of the module 1.0 is
// InvalidType, while 256 and -1 are InvalidValue.
TEST(DeployBody, RefusalsByKind) {
  struct Case {
    std::string body;
    KelvFileErrorCode kind;
    // When empty, only the code is tested, because find("") succeeds at position 0 in every
    // message.
    std::string message;  // a part of the message
  };
  // Some edits depend on where they land. Null capabilities are refused because the first
  // occurrence belongs to the metadata, where they are required. A null `target_triple` still
  // counts as seen, so the real one after it is a duplicate. 9223372036854775808 is one above the
  // largest i64. The 200 nested brackets sit under an unknown key, so the depth limit must hold
  // for skipped values too.
  const std::vector<Case> cases = {
      {"", KelvFileErrorCode::EndOfInput, "EOF"},
      {"{}", KelvFileErrorCode::InvalidType, "invalid type: map, expected a sequence"},
      {"[] x", KelvFileErrorCode::TrailingCharacters, "trailing characters"},
      {"[{\"application\":{}}", KelvFileErrorCode::MissingField, ""},
      {"[{\"application_metadata\":1}]", KelvFileErrorCode::MissingField, "missing field `appplication_metadata`"},
      {edited("\"max_parallel\":-2", "\"max_parallel\":2.0"), KelvFileErrorCode::InvalidType,
       "floating point `2.0`, expected i64"},
      {edited("\"max_parallel\":-2", "\"max_parallel\":\"2\""), KelvFileErrorCode::InvalidType,
       "string \"2\", expected i64"},
      {edited("\"max_parallel\":-2", "\"max_parallel\":9223372036854775808"), KelvFileErrorCode::InvalidValue,
       "expected i64"},
      {edited("\"max_cpu\":4", "\"max_cpu\":4,\"max_cpu\":4"), KelvFileErrorCode::DuplicateField,
       "duplicate field `max_cpu`"},
      {edited("\"correlation_id\":\"corr\"", "\"correlation_id\":\"corr\",\"target_triple\":null"),
       KelvFileErrorCode::DuplicateField, "duplicate field `target_triple`"},
      {edited("\"name\":\"app\",\"hash\":\"h1\",", ""), KelvFileErrorCode::MissingField, "missing field `name`"},
      {edited("\"capabilities\":{\"allowed_outgoing_urls\":[\"https://a.example/*\"]}", "\"capabilities\":null"),
       KelvFileErrorCode::InvalidType, "invalid type: null, expected struct Capabilities"},
      {edited("\"compiled_application\":[0,", "\"compiled_application\":[256,"), KelvFileErrorCode::InvalidValue,
       "integer `256`, expected u8"},
      {edited("\"compiled_application\":[0,", "\"compiled_application\":[-1,"), KelvFileErrorCode::InvalidValue,
       "integer `-1`, expected u8"},
      {edited("\"compiled_application\":[0,", "\"compiled_application\":[1.0,"), KelvFileErrorCode::InvalidType,
       "floating point"},
      {edited("\"compiled_application\":[0,97,115,109,1,0,0,0,255]", "\"compiled_application\":\"AGFzbQ\""),
       KelvFileErrorCode::InvalidType, "expected a sequence"},
      {edited("\"compiled_application\":[0,", "\"compiled_application\":[00,"), KelvFileErrorCode::Malformed,
       "invalid number"},
      {edited("{\"U16\":8080}", "{\"U8\":300}"), KelvFileErrorCode::InvalidValue, "integer `300`, expected u8"},
      {edited("{\"U16\":8080}", "\"U16\""), KelvFileErrorCode::InvalidType, "expected enum ApplicationEnvValue"},
      {edited("{\"U16\":8080}", "{\"u16\":8080}"), KelvFileErrorCode::UnknownVariant,
       "unknown variant `u16`, expected one of `S8`"},
      {edited("{\"U16\":8080}", "{\"U16\":8080,\"U8\":1}"), KelvFileErrorCode::Malformed, ""},
      {edited("{\"U16\":8080}", "{}"), KelvFileErrorCode::Malformed, ""},
      {edited("{\"Char\":\"é\"}", "{\"Char\":\"ab\"}"), KelvFileErrorCode::InvalidValue, "expected a character"},
      {edited("\"file_version\":\"V1\"", "\"file_version\":\"v1\""), KelvFileErrorCode::UnknownVariant,
       "unknown variant `v1`, expected `V1`"},
      {edited("\"wasmtype\":\"Component\"", "\"wasmtype\":\"component\""), KelvFileErrorCode::UnknownVariant,
       "expected `Core` or `Component`"},
      {edited("{\"Cronjob\":", "{\"CronJob\":"), KelvFileErrorCode::UnknownVariant,
       "unknown variant `CronJob`, expected one of `GraphQl`, `Http`, `LongRunning`, `Cronjob`, `Job`"},
      {edited("{\"trigger\":{\"Job\":{\"timeout\":10,\"allow_parallel\":true}}}", "{\"trigger\":\"Job\"}"),
       KelvFileErrorCode::InvalidType, ""},
      {edited("{\"trigger\":{\"Job\":{\"timeout\":10,\"allow_parallel\":true}}}", "{\"trigger\":null}"),
       KelvFileErrorCode::Malformed, ""},
      {edited("{\"trigger\":{\"Job\":{\"timeout\":10,\"allow_parallel\":true}}}", "{}"),
       KelvFileErrorCode::MissingField, "missing field `trigger`"},
      {edited("{\"Job\":{\"timeout\":10,\"allow_parallel\":true}}",
              "{\"Job\":{\"timeout\":10,\"allow_parallel\":true},\"Http\":{}}"),
       KelvFileErrorCode::Malformed, ""},
      {edited("{\"timeout\":10,\"allow_parallel\":true}", "{\"timeout\":10.0,\"allow_parallel\":true}"),
       KelvFileErrorCode::InvalidType, "floating point `10.0`, expected i64"},
      {edited("{\"schedule\":\"* * * * *\",\"timeout\":30}", "[\"* * * * *\"]"), KelvFileErrorCode::InvalidLength,
       "invalid length 1, expected struct CronJob with 2 elements"},
      {edited("\"allow_headers\":[\"x-h\"]", "\"allow_headerz\":[]"), KelvFileErrorCode::MissingField,
       "missing field `allow_headers`"},
      {edited("\"target_wasi_version\":\"wasm32-wasip2-wasm\"", "\"target_wasi_version\":\"pdp11-unknown-nothing\""),
       KelvFileErrorCode::InvalidTargetTriple, ""},
      {edited("\"regions\":[\"eu\",\"us\"]",
              "\"regions\":[\"eu\",\"us\"],\"extra\":" + std::string(200, '[') + std::string(200, ']')),
       KelvFileErrorCode::RecursionLimit, "recursion limit exceeded"},
      {edited("\"max_memory\":\"128Mb\"", "\"max_memory\":\"12\x01\""), KelvFileErrorCode::Malformed,
       "control character"},
      {edited("\"max_memory\":\"128Mb\"", "\"max_memory\":\"\xff\""), KelvFileErrorCode::Malformed, "unicode"},
  };
  for (const auto& c : cases) {
    auto r = parse_non_compiled_application_list(c.body);
    // The printed body is cut to 200 characters, which keeps a failure readable; the assertion
    // must stop here because the next lines call error().
    ASSERT_FALSE(r) << c.body.substr(0, 200);
    EXPECT_EQ(r.error().code(), c.kind) << debug_name(r.error().code()) << ": " << r.error().display() << "\n"
                                        << c.body.substr(0, 200);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(DeployBody, UnknownKeysNullOptionalsAndRepeatedNamesAreAccepted) {
  // Unknown keys with any value, at every level; null optionals; later env names replace earlier.
  std::string body =
      edited("\"correlation_id\":\"corr\"", "\"correlation_id\":\"corr\",\"x\":{\"a\":[1,null,{}]},\"y\":null");
  // Only acceptance matters here: the nested object under `x` and the null under `y` are both
  // unknown keys to be skipped.
  auto r = parse_non_compiled_application_list(body);
  ASSERT_TRUE(r) << r.error().display();
  // Packs several tolerated forms into one record: the environment name A given twice, a
  // LongRunning trigger without a domain, an Http trigger with an extra `domain` key, `wasmtype`
  // as an object with a null payload, and the short target text without its last part.
  auto twice = parse_application_metadata_list(
      R"([{"name":"n","hash":"h","max_parallel":1,"max_memory":"m","max_cpu":1,"timeout":"t",)"
      R"("envs":{"env":{"A":{"U8":1},"A":{"S32":-7}}},"capabilities":{"allowed_outgoing_urls":[]},"regions":[],)"
      R"("triggers":[{"trigger":{"LongRunning":{}}},{"trigger":{"Http":{"path":"/","method":"","cors":null,"domain":"d"}}}],)"
      R"("version":"1","wasmtype":{"Core":null},"target_triple":null,"pipeline_id":"p","target_wasi_version":"wasm32-wasip1"}])");
  ASSERT_TRUE(twice) << twice.error().display();
  // The later entry replaces the earlier one together with its kind: U8 1 is gone and S32 -7
  // remains.
  EXPECT_EQ(twice->at(0).envs.env.at("A"), ApplicationEnvValue::s32(-7));
  EXPECT_EQ(twice->at(0).wasmtype, Wasmtype::Core);
  EXPECT_FALSE(twice->at(0).target_triple);
  // The array form of a record.
  auto arr = parse_application_metadata_list(
      R"([["n","h",1,"m",1,"t",{"env":{}},{"allowed_outgoing_urls":[]},[],[],"1","Core",null,"p","wasm32-wasip2"]])");
  ASSERT_TRUE(arr) << arr.error().display();
  auto short_arr = parse_application_metadata_list(
      R"([["n","h",1,"m",1,"t",{"env":{}},{"allowed_outgoing_urls":[]},[],[],"1","Core",null,"p"]])");
  ASSERT_FALSE(short_arr);
  // Dropping the last of 15 elements leaves 14, and the null counts as one of them. The message
  // gives the length found and the length expected.
  EXPECT_EQ(short_arr.error().message(), "invalid length 14, expected struct KelvApplicationMetadata with 15 elements");
  EXPECT_EQ(short_arr.error().line(), 1u);
}

// Compares exact text: an empty list is still written out, there are no spaces, and a quote inside
// a URL is escaped.
TEST(DeployBody, CapabilitiesText) {
  EXPECT_EQ(write_capabilities_json(V1Capabilities{}), R"({"allowed_outgoing_urls":[]})");
  EXPECT_EQ(write_capabilities_json(V1Capabilities{{"a\"b", "c"}}), R"({"allowed_outgoing_urls":["a\"b","c"]})");
}

}  // namespace
}  // namespace kelv::file
