/*
 * Feeds JSON text to validate_specification and pins the error code and listing for each way it
 * can fail: version detection, JSON reading, the published schema, then the narrower subset. Most
 * tests start from a document that passes, change one part and dump it back to text. The first
 * text of an error is the file name and the second, where present, is the listing. A document that
 * breaks the published schema is reported under that code, so subset cases must stay valid by the
 * published rules.
 */
#include "openapi-parser/validate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelv::openapi {
namespace {

using json = nlohmann::json;
using C = OpenApiParserErrorCode;

// A document that passes both stages; cases change one part of it.
json valid_document() {
  // The empty headers object is deliberate: the subset allows the member as long as it has no
  // entries, so this sits exactly on the limit.
  return json::parse(R"({
    "openapi": "3.0.3",
    "info": {"title": "Pets", "version": "1.0.0", "contact": {"email": "team@example.com"}},
    "paths": {
      "/pets": {
        "get": {
          "operationId": "listPets",
          "parameters": [{"name": "limit", "in": "query", "schema": {"type": "integer"}}],
          "responses": {"200": {"description": "ok", "headers": {}}}
        }
      }
    }
  })");
}

// Returns the listing of a document that must fail. It reports a pass through ADD_FAILURE and
// returns early, because reading the error of a successful result is not valid. With fewer than
// two texts it yields an empty string, so the comparison in the caller fails instead of an index
// running out of range.
std::string failure_listing(const json& document, C expected_code) {
  auto result = validate_specification("spec.json", document.dump());
  if (result) {
    ADD_FAILURE() << "validation passed";
    return {};
  }
  EXPECT_EQ(result.error().code(), expected_code) << result.error().display();
  return result.error().texts().size() > 1 ? result.error().texts()[1] : std::string();
}

// The compact dump writes no blank after the colon and the indented one does, so both spellings of
// the version member are covered.
TEST(ValidateSpecification, ValidDocumentPasses) {
  EXPECT_TRUE(validate_specification("spec.json", valid_document().dump()));
  EXPECT_TRUE(validate_specification("spec.json", valid_document().dump(2)));
}

TEST(ValidateSpecification, VersionDetectionAndJsonReading) {
  struct Case {
    std::string text;
    C code;
  };
  const std::string valid = valid_document().dump();
  // The codes reveal the order of the steps. A missing colon is broken JSON, yet it counts as an
  // unknown specification, so the version is looked for before parsing. A 3.1.0 text with a syntax
  // error is a JSON failure, so parsing comes before the version is refused. Version 3.0.10 is
  // taken for a 3.0 document and only then fails the published schema.
  const Case cases[] = {
      {" {}", C::UnknownOpenApiSpecification},
      // Blanks around the colon, as JSON allows, still mark the version: these are 3.0 documents
      // that lack the rest.
      {R"({"openapi" : "3.0.3"})", C::OpenApiSpecification3_0_3NotFullfiled},
      {"{\"openapi\"\n\t:  \"3.0.3\"}", C::OpenApiSpecification3_0_3NotFullfiled},
      {R"({"openapi" : "3.1.0", "info": {"title": "t", "version": "1"}, "paths": {}})", C::UnsupportedOpenApiVersion},
      {R"({"openapi": 3.0})", C::UnknownOpenApiSpecification},
      {R"({"openapi" "3.0.3"})", C::UnknownOpenApiSpecification},
      {R"({"openapi": "3.0.3", broken)", C::UnableToDeserializeJson},
      {R"({"openapi": "3.0.3"} x)", C::UnableToDeserializeJson},
      {R"({"openapi": "3.1.0", broken)", C::UnableToDeserializeJson},
      {R"({"openapi": "3.1.0", "info": {"title": "t", "version": "1"}, "paths": {}})", C::UnsupportedOpenApiVersion},
      {R"({"openapi":"3.1.0","info":{"title":"t","version":"1","description":"'openapi':'3.0.x"},"paths":{}})",
       C::OpenApiSpecification3_0_3NotFullfiled},
      {R"({"openapi": "3.0.10", "info": {"title": "t", "version": "1"}, "paths": {}})",
       C::OpenApiSpecification3_0_3NotFullfiled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = validate_specification("spec.json", c.text);
    // ASSERT is needed here, since the next lines read the error, which exists only on failure.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code) << result.error().display();
    EXPECT_EQ(result.error().texts().at(0), "spec.json");
  }
  // The trailing comma makes the parser stop within the first line. Only the start of the
  // displayed text is compared, through rfind at position 0, which leaves the wording of the JSON
  // library open.
  auto broken = validate_specification("spec.json", R"({"openapi": "3.0.3",)");
  ASSERT_FALSE(broken);
  ASSERT_TRUE(broken.error().json_error());
  EXPECT_EQ(broken.error().json_error()->line, 1u);
  EXPECT_EQ(broken.error().display().rfind("Unable to deserialize the json file `spec.json` with the error ", 0), 0u);
}

TEST(ValidateSpecification, PublishedSchemaListingHasNoEmptyLines) {
  json doc = valid_document();
  // Two digits after the last dot break the version pattern of the published schema. Together with
  // the bad email this gives two entries, which are needed to see what stands between them.
  doc["openapi"] = "3.0.10";
  doc["info"]["contact"]["email"] = "not an address";
  EXPECT_EQ(failure_listing(doc, C::OpenApiSpecification3_0_3NotFullfiled),
            "\n- Error: `\"not an address\" is not a 'email'`.\n  At path `/info/contact/email`\n"
            "- Error: `Failed to match regex specified by 'pattern' constraint.`.\n  At path `/openapi`\n");
}

TEST(ValidateSpecification, FormatsAreAsserted) {
  json bad_regex = valid_document();
  // operator[] creates the absent `components` and `schemas` objects on the way. The pattern has
  // an unclosed group and bracket, so it is a valid string but not a valid regular expression.
  bad_regex["components"]["schemas"]["Name"] = {{"type", "string"}, {"pattern", "([a-z"}};
  // The schema stands in a oneOf (schema or reference), so the entry is the one for the whole value.
  EXPECT_EQ(failure_listing(bad_regex, C::OpenApiSpecification3_0_3NotFullfiled),
            "\n- Error: `{\"pattern\":\"([a-z\",\"type\":\"string\"} is not valid under any of the schemas listed in "
            "the 'oneOf' keyword`.\n  At path `/components/schemas/Name`\n");
  json bad_uri = valid_document();
  // Blanks and a control character are not allowed in a URI reference. The test searches for the
  // format name only, so it does not depend on how the value is printed.
  bad_uri["info"]["termsOfService"] = "not a uri reference \x01";
  EXPECT_NE(failure_listing(bad_uri, C::OpenApiSpecification3_0_3NotFullfiled).find("is not a 'uri-reference'"),
            std::string::npos);
  json good = valid_document();
  // Lookahead and `\d` must be accepted as regular expression syntax. The pattern only has to be
  // well formed, as no value is matched against it.
  good["components"]["schemas"]["Name"] = {{"type", "string"}, {"pattern", "^[a-z]+(?=x)\\d{2}$"}};
  good["info"]["license"] = {{"name", "MIT"}, {"url", "https://example.com/license"}};
  EXPECT_TRUE(validate_specification("spec.json", good.dump()));
}

TEST(ValidateSpecification, SubsetListingRewritesAndEmptyLines) {
  json doc = valid_document();
  // Copies a complete operation, so the braces in the path are the only thing wrong with this
  // entry.
  doc["paths"]["/pets/{id}"] = {{"get", doc["paths"]["/pets"]["get"]}};
  // An operation without `operationId` satisfies the published schema, which leaves it for the
  // subset to reject.
  doc["paths"]["/pets"]["post"] = {{"responses", {{"200", {{"description", "ok"}}}}}};
  // Here every entry starts with its own line break, unlike the published listing, where only the
  // first does. In the locations `~1` is the JSON Pointer escape for a slash, so
  // `/paths/~1pets/post` means the member `/pets`. The path error is placed at `/paths` because it
  // concerns a member name that the object does not accept.
  EXPECT_EQ(failure_listing(doc, C::KelvOpenApiSpecification3_0NotFulfilled),
            "\n- Error: `Missing required property 'operationId'.`.\n  At path `/paths/~1pets/post`\n"
            "\n- Error: `We are not allowing path parameters yet replace {param} in url to query or request body for "
            "now ('/pets/{id}' was unexpected)`.\n  At path `/paths`\n");
}

TEST(ValidateSpecification, SubsetRules) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string expected_text;  // empty: the document passes
    std::string location;
  };
  const Case cases[] = {
      {"empty response headers pass", [](json&) {}, "", ""},
      {"response headers", [](json& d) {
         // One header exceeds the limit of zero. The entry is placed at the response and not at
         // its headers, because the response stands in a oneOf that fails as a whole.
         d["paths"]["/pets"]["get"]["responses"]["200"]["headers"]["X-Rate"] = {{"schema", {{"type", "integer"}}}};
       },
       "We don't support headers in response objects, please remove it or leave it as empty.",
       "/paths/~1pets/get/responses/200"},
      {"empty paths", [](json& d) { d["paths"] = json::object(); },
       "Object should have no fewer than 1 properties.", "/paths"},
      {"brace not after a slash", [](json& d) {
         // `/pets{id}` fails the same path pattern as `/pets/{id}`, but the advice about path
         // parameters is not added when the brace does not follow a slash.
         d["paths"]["/pets{id}"] = d["paths"]["/pets"];
         d["paths"]["/pets{id}"]["get"]["operationId"] = "other";
       },
       "Additional properties are not allowed ('/pets{id}' was unexpected)", "/paths"},
      {"extension paths pass", [](json& d) { d["paths"]["x-note"] = "fine"; }, "", ""},
      {"operation parameter in path", [](json& d) {
         // The standard demands `required: true` for a path parameter. With it the document passes
         // the published schema, and the limit on `in` is what fails.
         d["paths"]["/pets"]["get"]["parameters"][0] = {
             {"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
       },
       "We only support the following values [`query`, `header`] for `in` in the parameter section. Invalid used "
       "value is `path`",
       "/paths/~1pets/get/parameters/0"},
      {"component parameter in path", [](json& d) {
         // No operation refers to this component, so it is checked where it is declared.
         d["components"]["parameters"]["Id"] = {
             {"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
       },
       "We only support the following values [`query`, `header`] for `in` in the parameter section. Invalid used "
       "value is `path`",
       "/components/parameters/Id"},
      {"path item parameter in path keeps the validator's text", [](json& d) {
         // The explicit json::array keeps the nested braces from being read as an object. The
         // parameter is the same as in the operation case, but at the level of the path item the
         // text is not rewritten.
         d["paths"]["/pets"]["parameters"] = json::array(
             {{{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}}});
       },
       R"({"in":"path","name":"id","required":true,"schema":{"type":"string"}} is not valid under any of the schemas listed in the 'oneOf' keyword)",
       "/paths/~1pets/parameters/0"},
      {"cookie parameter keeps the validator's text", [](json& d) {
         // `cookie` is a valid location by the published schema and is missing from the subset,
         // just like `path`, but only `path` gets the special text.
         d["paths"]["/pets"]["get"]["parameters"][0]["in"] = "cookie";
       },
       R"({"in":"cookie","name":"limit","schema":{"type":"integer"}} is not valid under any of the schemas listed in the 'oneOf' keyword)",
       "/paths/~1pets/get/parameters/0"},
      {"parameter content", [](json& d) {
         // A parameter may have either `schema` or `content`, not both. Removing the first keeps
         // the document valid by the published schema, so the subset's ban on content is what
         // fails.
         d["paths"]["/pets"]["get"]["parameters"][0].erase("schema");
         d["paths"]["/pets"]["get"]["parameters"][0]["content"]["application/json"]["schema"] = {{"type", "integer"}};
       },
       R"({"content":{"application/json":{"schema":{"type":"integer"}}},"in":"query","name":"limit"} is not valid under any of the schemas listed in the 'oneOf' keyword)",
       "/paths/~1pets/get/parameters/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh document for each case keeps one change from leaking into the next.
    json doc = valid_document();
    c.change(doc);
    auto result = validate_specification("spec.json", doc.dump());
    if (c.expected_text.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << result.error().display();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), C::KelvOpenApiSpecification3_0NotFulfilled) << result.error().display();
    // The whole listing is compared, which also proves that the change caused exactly one entry.
    EXPECT_EQ(result.error().texts().at(1), "\n- Error: `" + c.expected_text + "`.\n  At path `" + c.location + "`\n");
  }
}

TEST(ValidateSpecification, HeadersTextAppliesToEveryHeadersEntryOnceAnyPathResponseHasHeaders) {
  json doc = valid_document();
  // Nothing refers to this response, so its headers are found by checking the component itself.
  doc["components"]["responses"]["Err"] = {{"description", "e"}, {"headers", {{"X-A", {{"schema", {{"type", "string"}}}}}}}};
  // Only under components: the validator's own text.
  std::string listing = failure_listing(doc, C::KelvOpenApiSpecification3_0NotFulfilled);
  EXPECT_NE(listing.find("is not valid under any of the schemas listed in the 'oneOf' keyword"), std::string::npos);
  EXPECT_EQ(listing.find("We don't support headers"), std::string::npos);
  // With a response under paths that has headers, the component's entry gets the advice too.
  doc["paths"]["/pets"]["get"]["responses"]["200"]["headers"]["X-B"] = {{"schema", {{"type", "string"}}}};
  listing = failure_listing(doc, C::KelvOpenApiSpecification3_0NotFulfilled);
  // The component has not changed since the first listing, yet its text has: the wording depends
  // on the whole document, not on the entry alone.
  EXPECT_EQ(listing,
            "\n- Error: `We don't support headers in response objects, please remove it or leave it as empty.`.\n"
            "  At path `/components/responses/Err`\n"
            "\n- Error: `We don't support headers in response objects, please remove it or leave it as empty.`.\n"
            "  At path `/paths/~1pets/get/responses/200`\n");
}

TEST(ValidateSpecification, UnexpectedMembersAreNamedTogether) {
  json doc = valid_document();
  // Added as `b`, then `a`, but named in sorted order, since the JSON library keeps object members
  // sorted by key. `x-fine` is not named because members starting with `x-` are permitted
  // extensions.
  doc["info"]["b"] = 1;
  doc["info"]["a"] = 2;
  doc["info"]["x-fine"] = 3;
  doc["info"]["title"] = 5;  // a failing member before others must not make them unexpected
  EXPECT_EQ(failure_listing(doc, C::OpenApiSpecification3_0_3NotFullfiled),
            "\n- Error: `Value type not permitted by 'type' constraint.`.\n  At path `/info/title`\n"
            "- Error: `Additional properties are not allowed ('a', 'b' were unexpected)`.\n  At path `/info`\n");
}

// Members matched by a pattern (paths, status codes) are each checked: every faulty one is listed,
// not only the first.
TEST(ValidateSpecification, EveryFaultyPatternMemberIsListed) {
  // The valid `200` response stays in place, so the listing must name the two faulty codes and
  // skip the good one between the lines of the same object.
  json doc = valid_document();
  doc["paths"]["/pets"]["get"]["responses"]["201"] = {{"description", 1}};
  doc["paths"]["/pets"]["get"]["responses"]["404"] = {{"description", 2}};
  EXPECT_EQ(failure_listing(doc, C::OpenApiSpecification3_0_3NotFullfiled),
            "\n- Error: `{\"description\":1} is not valid under any of the schemas listed in the 'oneOf' keyword`.\n"
            "  At path `/paths/~1pets/get/responses/201`\n"
            "- Error: `{\"description\":2} is not valid under any of the schemas listed in the 'oneOf' keyword`.\n"
            "  At path `/paths/~1pets/get/responses/404`\n");
  // Starts over because the faulty descriptions would fail the published schema, and the subset
  // entries expected next would not be reported.
  doc = valid_document();
  // Both operations lack only `operationId`, so the same rule fails under two different paths and
  // must be listed for each.
  doc["paths"]["/a"]["post"] = {{"responses", {{"200", {{"description", "ok"}}}}}};
  doc["paths"]["/b"]["post"] = {{"responses", {{"200", {{"description", "ok"}}}}}};
  EXPECT_EQ(failure_listing(doc, C::KelvOpenApiSpecification3_0NotFulfilled),
            "\n- Error: `Missing required property 'operationId'.`.\n  At path `/paths/~1a/post`\n"
            "\n- Error: `Missing required property 'operationId'.`.\n  At path `/paths/~1b/post`\n");
}

}  // namespace
}  // namespace kelv::openapi
