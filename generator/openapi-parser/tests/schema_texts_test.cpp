/*
 * Keeps the two embedded schema texts in step. One test pins the members that identify the
 * published text, and the other replays the local edits on a parsed copy of it and compares the
 * outcome with the subset text. Each test parses the texts anew, so no state passes between them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "openapi-parser/validate.h"

namespace kelv::openapi {
namespace {

using json = nlohmann::json;

TEST(SchemaTexts, PublishedSchemaIsTheEdition20241018) {
  const json schema = json::parse(published_schema_text());
  EXPECT_EQ(schema["id"], "https://spec.openapis.org/oas/3.0/schema/2024-10-18");
  EXPECT_EQ(schema["$schema"], "http://json-schema.org/draft-04/schema#");
  EXPECT_EQ(schema["description"], "The description of OpenAPI v3.0.x Documents");
  EXPECT_EQ(schema["required"], json::array({"openapi", "info", "paths"}));
  EXPECT_EQ(schema["definitions"].size(), 42u);
}

// The subset is the published schema with exactly five edits; applying them to the published text
// must give the subset text, member for member.
TEST(SchemaTexts, SubsetIsThePublishedSchemaWithFiveEdits) {
  json expected = json::parse(published_schema_text());
  json& definitions = expected["definitions"];

  // The non-const operator[] returns a reference into `expected`, so each write below changes the
  // tree that is compared at the end.
  json& headers = definitions["Response"]["properties"]["headers"];
  headers["maxProperties"] = 0;
  headers["_kelv_comment"] = "We have added maxProperties here, special handling in validations_rules";

  json& paths = definitions["Paths"];
  // Checked first because operator[] would quietly create a null member for a missing key, and
  // that null would then be copied.
  ASSERT_TRUE(paths["patternProperties"].contains("^\\/"));
  // A key cannot be renamed in place, so the value is copied before the old key goes. The new
  // pattern takes `/pets` but not `/pets/{id}`.
  paths["patternProperties"]["^\\/([^{}])*$"] = paths["patternProperties"]["^\\/"];
  paths["patternProperties"].erase("^\\/");
  paths["minProperties"] = 1;
  paths["description"] = "This object MUST NOT be empty.";
  paths["_kelv_comment"] =
      "We extened the regex here to now allow {} path-parameters, and also minproperties to 1 to force at least on "
      "path!";

  json& operation = definitions["Operation"];
  ASSERT_EQ(operation["required"], json::array({"responses"}));
  operation["required"] = json::array({"responses", "operationId"});
  operation["_kelv_comment"] = "We added operationId as a required value here.";

  json& in = definitions["Parameter"]["properties"]["in"];
  in["enum"] = json::array({"query", "header"});
  in["_kelv_comment"] =
      "Added the enum-validation below to limit the number of possible values. Since we don't support path right "
      "now.";

  json& content = definitions["Parameter"]["properties"]["content"];
  ASSERT_EQ(content["minProperties"], 1);
  ASSERT_EQ(content["maxProperties"], 1);
  content["minProperties"] = 0;
  content["maxProperties"] = 0;
  content["_kelv_comment"] = "Disabled for now in kelv to help error messages";

  const json subset = json::parse(subset_schema_text());
  // Member order does not matter to this comparison, array order does.
  EXPECT_EQ(subset, expected) << json::diff(expected, subset).dump(2);
}

}  // namespace
}  // namespace kelv::openapi
