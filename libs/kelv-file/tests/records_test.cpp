/*
 * Pins the text that the record types produce: the debug and plain forms of environment values,
 * error messages, target triple names and JSON. The tests build values in memory and compare whole
 * strings, so a change in key order, number format or wording shows up here. Parsing is covered
 * only for target triples, where a parsed value is printed and parsed again to show that nothing
 * is lost. The JSON tests start from the shared minimal application and then set optional parts to
 * show how absent and present values differ.
 */
#include "kelv-file/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "kelv-file/json.h"
#include "kelv-file/target_triple.h"
#include "test_support.h"

namespace kelv::file {
namespace {

TEST(EnvValue, DebugForms) {
  const std::pair<ApplicationEnvValue, std::string> cases[] = {
      {ApplicationEnvValue::s8(5), "S8(5)"},
      {ApplicationEnvValue::s8(-128), "S8(-128)"},
      {ApplicationEnvValue::u8(255), "U8(255)"},
      {ApplicationEnvValue::u16(8080), "U16(8080)"},
      {ApplicationEnvValue::s64(INT64_MIN), "S64(-9223372036854775808)"},
      {ApplicationEnvValue::u64(UINT64_MAX), "U64(18446744073709551615)"},
      {ApplicationEnvValue::f64(2.0), "F64(2.0)"},
      {ApplicationEnvValue::f64(0.1), "F64(0.1)"},
      {ApplicationEnvValue::f64(1e16), "F64(1e16)"},
      {ApplicationEnvValue::f64(1.5e16), "F64(1.5e16)"},
      {ApplicationEnvValue::f64(9999999999999998.0), "F64(9999999999999998.0)"},
      {ApplicationEnvValue::f64(0.0001), "F64(0.0001)"},
      {ApplicationEnvValue::f64(-0.0), "F64(-0.0)"},
      {ApplicationEnvValue::f32(1e-5f), "F32(1e-5)"},
      {ApplicationEnvValue::f32(0.1f), "F32(0.1)"},
      {ApplicationEnvValue::f64(std::numeric_limits<double>::quiet_NaN()), "F64(NaN)"},
      {ApplicationEnvValue::f64(-std::numeric_limits<double>::infinity()), "F64(-inf)"},
      {ApplicationEnvValue::f32(std::numeric_limits<float>::infinity()), "F32(inf)"},
      {ApplicationEnvValue::boolean(true), "Bool(true)"},
      {ApplicationEnvValue::character(U'x'), "Char('x')"},
      {ApplicationEnvValue::character(U'\''), "Char('\\'')"},
      {ApplicationEnvValue::string("abc"), "String(\"abc\")"},
      {ApplicationEnvValue::string("a\"b\\c\nd\x1b"), "String(\"a\\\"b\\\\c\\nd\\u{1b}\")"},
      {ApplicationEnvValue::string("it's \u00e9"), "String(\"it's \u00e9\")"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.debug(), text);
}

// Unlike debug, the plain form has no kind name, quotes or exponent. The same 2.0 that debugs as
// F64(2.0) gives 2 here, and 1e16 is written with all of its digits.
TEST(EnvValue, PlainForms) {
  EXPECT_EQ(ApplicationEnvValue::f64(2.0).plain(), "2");
  // The shortest digits that identify the float are expected; widening to double first would show
  // 0.10000000149011612.
  EXPECT_EQ(ApplicationEnvValue::f32(0.1f).plain(), "0.1");
  EXPECT_EQ(ApplicationEnvValue::f64(1e16).plain(), "10000000000000000");
  EXPECT_EQ(ApplicationEnvValue::f64(1e-5).plain(), "0.00001");
  EXPECT_EQ(ApplicationEnvValue::character(U'\u00e9').plain(), "\u00e9");
  EXPECT_EQ(ApplicationEnvValue::string("a b").plain(), "a b");
  EXPECT_EQ(ApplicationEnvValue::s16(-3).plain(), "-3");
}

// The first argument is the application's own value and the second comes from kelv.json. The
// second wins, but only when both have the same kind.
TEST(MergeEnvValue, SameKindTakesTheKelvJsonValue) {
  auto merged = merge_env_value(ApplicationEnvValue::s8(1), ApplicationEnvValue::s8(5));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, ApplicationEnvValue::s8(5));
  // The number 5 would fit an S8, yet U8 against S8 is still refused: the kinds are compared, not
  // the ranges.
  auto bad = merge_env_value(ApplicationEnvValue::s8(1), ApplicationEnvValue::u8(5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), KelvFileErrorCode::UnableToMapEnvFromKelvJsonWamEnv);
  EXPECT_EQ(bad.error().debug(), "UnableToMapEnvFromKelvJsonWamEnv");
  // The message names the kelv.json value first, which is the reverse of the argument order.
  EXPECT_EQ(bad.error().display(),
            "Type mismatch: Can't map from kelv.json value: `U8(5)` to kelv application value: `S8(1)`");
}

// Display text is compared in full, so any edit to a message must be made here too. The debug form
// of an error is just its code name and drops the detail.
TEST(KelvFileError, FixedMessages) {
  EXPECT_EQ(unknown_file_version("1", "x").display(),
            "Kelv application files with version '1' is not supported. Error: x");
  EXPECT_EQ(unable_to_read_address_table("t").display(), "Failed to read the address table with error 't'");
  EXPECT_EQ(failed_to_decode_field("t").display(), "Failed to decode field 't'");
  EXPECT_EQ(table_size_exceeds_platform_limit().display(), "Table size exceeds platform limit");
  EXPECT_EQ(unmapped_wasi_version("wasi:cli/run@0.3.0").display(),
            "Kelv application exports version `wasi:cli/run@0.3.0` witch its not supported.");
  EXPECT_EQ(std_io_error(std::make_error_code(std::errc::permission_denied)).display(), "Permission denied");
  // Encode and decode errors carry their text through display unchanged, with no prefix added.
  EXPECT_EQ(record_encode_error("e").display(), "e");
  EXPECT_EQ(record_decode_error("d").debug(), "RecordDecodeError");
}

TEST(TargetTriple, CanonicalTextsAndParsing) {
  EXPECT_EQ(TargetTriple::wasi().to_string(), "wasm32-wasi");
  EXPECT_EQ(TargetTriple::wasip1().to_string(), "wasm32-wasip1-wasm");
  EXPECT_EQ(TargetTriple::wasip2().to_string(), "wasm32-wasip2-wasm");
  // Several spellings map to one value, and printing then gives the canonical one: wasm32-wasip1
  // parses to wasip1(), which prints as wasm32-wasip1-wasm.
  const std::pair<std::string, TargetTriple> accepted[] = {
      {"wasm32-wasi", TargetTriple::wasi()},          {"wasm32-wasip1", TargetTriple::wasip1()},
      {"wasm32-wasip1-wasm", TargetTriple::wasip1()}, {"wasm32-wasip2", TargetTriple::wasip2()},
      {"wasm32-wasip2-wasm", TargetTriple::wasip2()}, {"wasm32-unknown-wasi", TargetTriple::wasi()},
  };
  for (const auto& [text, triple] : accepted) {
    auto t = TargetTriple::parse(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, triple) << text;
  }
  // For these triples the printed spelling may differ from the input. What must hold is that the
  // printed text parses back to an equal value.
  for (std::string text : {"x86_64-unknown-linux-gnu", "aarch64-apple-darwin", "x86_64-pc-windows-msvc",
                           "wasm32-unknown-unknown", "riscv64gc-unknown-linux-musl", "wasm32-wasip1-threads-wasm"}) {
    auto t = TargetTriple::parse(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().display();
    EXPECT_EQ(TargetTriple::parse(t->to_string()).value(), *t) << text;
  }
  EXPECT_EQ(TargetTriple::parse("x86_64-unknown-linux-gnu")->to_string(), "x86_64-unknown-linux-gnu");
  // The host triple depends on the machine running the test, so it is compared with itself after a
  // round trip and not with a fixed text.
  EXPECT_EQ(TargetTriple::parse(TargetTriple::host().to_string()).value(), TargetTriple::host());
  // Refused inputs cover no text at all, an empty second part, unknown names, surplus parts and a
  // wasip number beyond the two known ones.
  for (std::string text : {"", "wasm32-", "foo-bar", "wasm32-wasi-extra-bits", "wasm32-wasip3"}) {
    auto refused = TargetTriple::parse(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().code(), KelvFileErrorCode::InvalidTargetTriple) << text;
  }
}

// Unset options of an application are written as null and not left out, and the compiled bytes
// become an array of decimal numbers, so 0x61 appears as 97.
TEST(Json, ApplicationForm) {
  auto app = testing::minimal_application();
  EXPECT_EQ(
      to_json_text(app),
      R"({"file_version":"V1","correlation_id":"c","name":"a","application_version":"1",)"
      R"("application_env_table":{"env":{}},"capabilities":null,"triggers":[],"scaling":null,"regions":[],)"
      R"("target_triple":null,"compiled_application":[0,97,115,109],"target_wasi_version":"wasm32-wasip2-wasm"})");
  // A scaling record with nothing set is still an object with four null members, which differs
  // from the plain null of an application without scaling.
  app.scaling = V1Scaling{};
  app.capabilities = V1Capabilities{{"https://a"}};
  app.target_triple = TargetTriple::wasi();
  auto j = to_json(app);
  EXPECT_EQ(to_json_text(j["scaling"]), R"({"max_parallel":null,"max_memory":null,"max_cpu":null,"timeout":null})");
  EXPECT_EQ(to_json_text(j["capabilities"]), R"({"allowed_outgoing_urls":["https://a"]})");
  EXPECT_EQ(j["target_triple"], "wasm32-wasi");
}

TEST(Json, TriggerAndValueForms) {
  // An absent cors key is left out altogether, while an absent domain in LongRunning is written as
  // null. A cors record with empty lists still appears.
  EXPECT_EQ(to_json_text(Trigger(Http{"/h", "GET", std::nullopt})),
            R"({"trigger":{"Http":{"path":"/h","method":"GET"}}})");
  EXPECT_EQ(to_json_text(Trigger(Http{"/h", "GET", V1CorsTrigger{}})),
            R"({"trigger":{"Http":{"path":"/h","method":"GET","cors":{"allow_origin":[],"allow_headers":[]}}}})");
  EXPECT_EQ(to_json_text(Trigger(CronJob{"* * * * *", 30})),
            R"({"trigger":{"Cronjob":{"schedule":"* * * * *","timeout":30}}})");
  EXPECT_EQ(to_json_text(Trigger(Job{5, true})), R"({"trigger":{"Job":{"timeout":5,"allow_parallel":true}}})");
  EXPECT_EQ(to_json_text(Trigger(LongRunning{})), R"({"trigger":{"LongRunning":{"domain":null}}})");
  EXPECT_EQ(to_json_text(Trigger(GraphQl{"/g", "s"})), R"({"trigger":{"GraphQl":{"path":"/g","schema":"s"}}})");

  ApplicationEnvTable table;
  // Z is inserted first but expected last, because the output is sorted by name. JSON has no
  // infinity, so the value becomes null.
  table.env["Z"] = ApplicationEnvValue::f64(std::numeric_limits<double>::infinity());
  table.env["A"] = ApplicationEnvValue::f32(0.1f);
  table.env["B"] = ApplicationEnvValue::s8(-1);
  table.env["C"] = ApplicationEnvValue::character(U'\u00e9');
  // The largest u64 must come out digit for digit; passing through a double would round it.
  table.env["D"] = ApplicationEnvValue::u64(UINT64_MAX);
  table.env["E"] = ApplicationEnvValue::boolean(false);
  table.env["F"] = ApplicationEnvValue::string("x");
  table.env["G"] = ApplicationEnvValue::f64(2.0);
  EXPECT_EQ(to_json_text(table),
            "{\"env\":{\"A\":{\"F32\":0.1},\"B\":{\"S8\":-1},\"C\":{\"Char\":\"\u00e9\"},"
            "\"D\":{\"U64\":18446744073709551615},\"E\":{\"Bool\":false},\"F\":{\"String\":\"x\"},"
            "\"G\":{\"F64\":2.0},\"Z\":{\"F64\":null}}}");
}

// Metadata leaves target_triple out when it is unset, where the application form writes null. The
// fields not assigned here show their defaults, such as an empty URL list.
TEST(Json, MetadataAndRequestForms) {
  KelvApplicationMetadata m;
  m.name = "hello";
  m.hash = "h";
  m.max_parallel = 3;
  m.max_memory = "128";
  m.max_cpu = 7;
  m.timeout = "30";
  m.regions = {"eu"};
  m.version = "1.0.0";
  m.wasmtype = Wasmtype::Component;
  m.pipeline_id = "p";
  const std::string expected_meta =
      R"({"name":"hello","hash":"h","max_parallel":3,"max_memory":"128","max_cpu":7,"timeout":"30",)"
      R"("envs":{"env":{}},"capabilities":{"allowed_outgoing_urls":[]},"regions":["eu"],"triggers":[],)"
      R"("version":"1.0.0","wasmtype":"Component","pipeline_id":"p","target_wasi_version":"wasm32-wasip2-wasm"})";
  EXPECT_EQ(to_json_text(m), expected_meta);
  m.target_triple = TargetTriple::wasip1();
  m.wasmtype = Wasmtype::Core;
  auto j = to_json(m);
  EXPECT_EQ(j["target_triple"], "wasm32-wasip1-wasm");
  EXPECT_EQ(j["wasmtype"], "Core");
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  // Once set, the triple sits between wasmtype at index 11 and pipeline_id, which moves from 12 to
  // 13. The check relies on iteration following the written order.
  EXPECT_EQ(keys[12], "target_triple");
  EXPECT_EQ(keys[13], "pipeline_id");

  KelvNonCompiledApplicationData d{m, testing::minimal_application()};
  auto dj = to_json(std::vector<KelvNonCompiledApplicationData>{d});
  ASSERT_TRUE(dj.is_array());
  // The metadata must come before the application, so the first key is read at begin and the
  // second one step later.
  EXPECT_EQ(dj[0].begin().key(), "appplication_metadata");
  EXPECT_EQ((++dj[0].begin()).key(), "application");
}

}  // namespace
}  // namespace kelv::file
