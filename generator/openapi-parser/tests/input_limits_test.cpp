#include <gtest/gtest.h>

#include "input/json_input.h"
#include "input/yaml_text.h"
#include "openapi-parser/reader.h"
#include "openapi-parser/validate.h"
#include "validator/validation.h"

namespace kelv::openapi {
namespace {

using C = OpenApiParserErrorCode;

TEST(SpecificationNotEmpty, OnlyNoBytesOrExactBraces) {
  for (std::string_view empty : {"", "{}"}) {
    auto result = check_specification_not_empty(empty, "spec.yaml");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Specification `spec.yaml` is empty and therefore invalid.");
  }
  for (std::string_view not_empty : {" {}", "{ }", "{}\n", "null"}) {
    EXPECT_TRUE(check_specification_not_empty(not_empty, "spec.yaml")) << not_empty;
  }
}

std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text = R"({"openapi": "3.0.3", "x": )";
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text + "}";
}

TEST(InputLimits, JsonTextsOverALimitAreRefusedFirst) {
  struct Case {
    std::string what;
    std::string text;
    std::string display;
  };
  const std::string long_key(1 << 20, 'k');
  // A deep location is shown cut to its first 160 characters.
  std::string deep_location = "/x";
  while (deep_location.size() < 160) deep_location += "/0";
  deep_location.resize(160);
  const Case cases[] = {
      {"100000 nested arrays", nested(100000, "[", "]"),
       "The specification `spec.json` is refused at `" + deep_location + "...`: values nest deeper than 256 levels."},
      {"a 1 MiB path key", R"({"openapi": "3.0.3", "paths": {"/)" + long_key + R"(": {}}})",
       "The specification `spec.json` is refused at `/paths/~1" + std::string(62, 'k') +
           "...`: a member name is 1048577 bytes long, over the limit of 4096 bytes."},
      {"a 1 MiB openapi value", R"({"openapi": "3.0.3)" + long_key + R"("})",
       "The specification `spec.json` is refused at `/openapi`: the `openapi` value is 1048581 bytes long, over the "
       "limit of 64 bytes."},
      {"a duplicate member", R"({"openapi": "3.0.3", "info": {"title": "a", "title": "b"}})",
       "The specification `spec.json` is refused at `/info/title`: the member name `title` appears twice in one "
       "object."},
      {"a text over 32 MiB", std::string((32u << 20) + 1, ' '),
       "The specification `spec.json` is refused: it is 33554433 bytes long, over the limit of 33554432 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = validate_specification("spec.json", c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), C::InputOverLimit);
    EXPECT_EQ(result.error().display(), c.display);
  }
  // Right at the limits nothing is refused for its shape.
  auto at_limit = validator::read_checked_json("spec.json", nested(255, "[", "]"));
  EXPECT_TRUE(at_limit) << at_limit.error().display();
  const std::string key(4096, 'k');
  EXPECT_TRUE(validator::read_checked_json("spec.json", R"({"openapi": "3.0.3", ")" + key + R"(": 1})"));
}

TEST(InputLimits, LongKeysWithinTheLimitValidateWithoutCrashing) {
  // The subset's path pattern and the component-name pattern run over every key.
  const std::string key(4000, 'a');
  const std::string text = R"({"openapi": "3.0.3", "info": {"title": "t", "version": "1.0.0"}, "paths": {"/)" + key +
                           R"(": {}}, "components": {"schemas": {")" + key + R"(": {"type": "string"}}}})";
  EXPECT_TRUE(validate_specification("spec.json", text));
}

TEST(YamlToJson, CoreSchemaScalarsAndSortedCompactOutput) {
  auto json = input::yaml_to_json_text("spec.yaml", R"(
zeta: [true, False, TRUE, ~, null, 0x1F, 0o17, -12, 1.5e3, "text", '3.0.3', 3.0.3, .inf]
alpha:
  b: 1
  a: {}
"key with: colon": yes
empty:
)",
                                       input::YamlSource::Text);
  ASSERT_TRUE(json) << json.error().display();
  EXPECT_EQ(*json,
            R"({"alpha":{"a":{},"b":1},"empty":null,"key with: colon":"yes",)"
            R"("zeta":[true,false,true,null,null,31,15,-12,1500.0,"text","3.0.3","3.0.3",null]})");
  // Every key is text, also one that reads as a number.
  auto numeric_key = input::yaml_to_json_text("spec.yaml", "200: {description: ok}\n", input::YamlSource::Text);
  ASSERT_TRUE(numeric_key);
  EXPECT_EQ(*numeric_key, R"({"200":{"description":"ok"}})");
}

TEST(YamlToJson, HostileTextsAreRefusedWithClearErrors) {
  // Nine levels of ten aliases each would expand to 10^9 values.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'j'; ++level) {
    const std::string prev(1, static_cast<char>(level - 1));
    bomb += std::string(1, level) + ": &" + std::string(1, level) + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  auto expanded = input::yaml_to_json_text("spec.yaml", bomb, input::YamlSource::Text);
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error().code(), C::InputOverLimit);
  EXPECT_NE(expanded.error().display().find("expands to more than 1000000 values (aliases included)"),
            std::string::npos)
      << expanded.error().display();

  auto duplicate = input::yaml_to_json_text("spec.yaml", "info:\n  title: a\n  title: b\n", input::YamlSource::Text);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().display(),
            "The specification `spec.yaml` is refused at `/info`: the member name `title` appears twice in one "
            "object.");

  auto deep = input::yaml_to_json_text("spec.yaml", std::string(100000, '[') + std::string(100000, ']'),
                                       input::YamlSource::Text);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().code() == C::InputOverLimit || deep.error().code() == C::UnableToDeserializeYaml)
      << deep.error().display();

  auto nested_within_parser = input::yaml_to_json_text("spec.yaml", std::string(300, '[') + std::string(300, ']'),
                                                       input::YamlSource::Text);
  ASSERT_FALSE(nested_within_parser);
  EXPECT_EQ(nested_within_parser.error().code(), C::InputOverLimit);
  EXPECT_NE(nested_within_parser.error().display().find("values nest deeper than 256 levels"), std::string::npos);

  auto broken = input::yaml_to_json_text("spec.yaml", "a: [1, 2\n", input::YamlSource::Text);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), C::UnableToDeserializeYaml);
  EXPECT_NE(broken.error().display().find("line"), std::string::npos) << broken.error().display();
}

}  // namespace
}  // namespace kelv::openapi
