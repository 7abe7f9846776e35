// Every document of the npm package @readme/oas-examples (3.0, JSON and its YAML twin), unmodified:
// each accepted with its model text or refused with its exact text, against golden files.
//
// The goldens live in tests/fixtures/oas-examples/{json,yaml}/<document>.txt, apart for the two
// forms: YAML is read key-sorted, so a twin can meet another fault first. The document's own path
// stands as `{path}` in them. To regenerate them after a deliberate change, run
//   KELV_UPDATE_GOLDEN=1 build/asan/generator/openapi-parser/openapi-parser_tests --gtest_filter='OasExamples.*'
// and read the diff before committing it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ast-core/debug_text.h"
#include "openapi-parser/parse.h"
#include "support/testing/tools.h"

namespace kelv::openapi {
namespace {

namespace fs = std::filesystem;
using C = OpenApiParserErrorCode;

const fs::path kGolden = fs::path(OPENAPI_FIXTURE_DIR) / "oas-examples";

fs::path examples_root() { return support::testing::npm_tools_dir() / "@readme" / "oas-examples" / "3.0"; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::expected<ast::Ast, OpenApiParserError> parse_file(const fs::path& file) {
  ast::Ast tree;
  return file.extension() == ".json" ? parse_from_json_file(tree, file) : parse_from_yaml_file(tree, file);
}

// What a golden file holds: "accepted" and the model text, or the variant's name and its text.
std::string outcome(const fs::path& file) {
  auto parsed = parse_file(file);
  if (parsed) return "accepted\n" + ast::debug_text(*parsed);
  return std::string(parsed.error().debug()) + "\n" + replace_all(parsed.error().display(), file.string(), "{path}");
}

// The package's documents under `form` ("json" or "yaml"), relative to that folder, sorted.
std::vector<fs::path> documents(const std::string& form) {
  std::vector<fs::path> found;
  const fs::path dir = examples_root() / form;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == "." + form)
      found.push_back(fs::relative(entry.path(), dir));
  }
  std::ranges::sort(found);
  return found;
}

class OasExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(examples_root() / "json" / "petstore.json")) KELV_MISSING_TOOL("@readme/oas-examples");
  }
};

TEST_F(OasExamples, EveryDocumentAndTwinMatchesItsGolden) {
  const bool update = std::getenv("KELV_UPDATE_GOLDEN") != nullptr;
  const auto json_documents = documents("json");
  const auto yaml_documents = documents("yaml");
  ASSERT_GE(json_documents.size(), 41u);
  // Every YAML document is the twin of a JSON one; only response-empty-examples has none.
  std::set<fs::path> without_twin;
  for (const auto& doc : json_documents) without_twin.insert(fs::path(doc).replace_extension(".yaml"));
  for (const auto& doc : yaml_documents) {
    EXPECT_TRUE(without_twin.erase(doc)) << doc << " has no JSON twin";
  }
  without_twin.erase(fs::path("response-empty-examples.yaml"));
  for (const auto& doc : without_twin) {
    EXPECT_TRUE(doc.string().starts_with("openapi-workshop/")) << doc << " has no YAML twin";
  }

  std::set<fs::path> goldens_used;
  for (const std::string form : {"json", "yaml"}) {
    for (const auto& doc : form == "json" ? json_documents : yaml_documents) {
      SCOPED_TRACE(form + "/" + doc.string());
      const std::string text = outcome(examples_root() / form / doc);
      const fs::path golden = kGolden / form / fs::path(doc).replace_extension(".txt");
      goldens_used.insert(golden);
      if (update) {
        fs::create_directories(golden.parent_path());
        std::ofstream(golden, std::ios::binary) << text;
      }
      ASSERT_TRUE(fs::exists(golden)) << "no golden " << golden;
      EXPECT_EQ(text, read(golden));
    }
  }
  // A golden without its document is stale.
  for (const auto& entry : fs::recursive_directory_iterator(kGolden)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_TRUE(goldens_used.contains(entry.path())) << "stale golden " << entry.path();
  }
}

// The refusals users meet first, checked here with their texts rather than through the goldens.
TEST_F(OasExamples, NamedRefusals) {
  const std::string media_type =
      "The response `200` of the operation `x-readme_code-samples` has the media type `application/json` without a "
      "schema; please give it a schema or remove the media type.";
  const std::string cycle =
      "The data-type `TreeNode` refers to itself (`TreeNode` -> `TreeNode`); recursive data-types are not supported, "
      "please break the cycle.";
  // Each refusal of a construct names the place it was met at, as a JSON pointer after its text.
  struct Case {
    std::string file;
    C code;
    std::string display;  // `{path}` stands for the document's path
    std::string place = {};
  };
  const Case cases[] = {
      {"json/petstore.json", C::KelvOpenApiSpecification3_0NotFulfilled,
       "Kelv uses a limited subset of the OpenAPI v3.0.* Specification, and requires these changes: `{path}` \n"
       "- Error: `We don't support headers in response objects, please remove it or leave it as empty.`.\n"
       "  At path `/paths/~1user~1login/get/responses/200`\n"
       "\n"
       "- Error: `We are not allowing path parameters yet replace {param} in url to query or request body for now "
       "('/pet/{petId}', '/pet/{petId}/uploadImage', '/store/order/{orderId}', '/user/{username}' were "
       "unexpected)`.\n"
       "  At path `/paths`\n"},
      {"json/parameters-cookies.json", C::KelvOpenApiSpecification3_0NotFulfilled,
       "Kelv uses a limited subset of the OpenAPI v3.0.* Specification, and requires these changes: `{path}` \n"
       "- Error: `{\"in\":\"cookie\",\"name\":\"foo\",\"schema\":{\"type\":\"string\"}} is not valid under any of "
       "the schemas listed in the 'oneOf' keyword`.\n"
       "  At path `/paths/~1post/post/parameters/0`\n"
       "\n"
       "- Error: `{\"in\":\"cookie\",\"name\":\"bar\",\"schema\":{\"type\":\"string\"}} is not valid under any of "
       "the schemas listed in the 'oneOf' keyword`.\n"
       "  At path `/paths/~1post/post/parameters/1`\n"
       "\n"
       "- Error: `Missing required property 'operationId'.`.\n"
       "  At path `/paths/~1post/post`\n"},
      {"json/schema-enums.json", C::CouldNotDeserializeInput,
       R"(Could not deserialize input: Error("invalid type: string \"\", expected f64", line: 159, column: 30))"},
      {"yaml/schema-enums.yaml", C::CouldNotDeserializeInput,
       R"(Could not deserialize input: Error("invalid type: string \"\", expected f64", line: 1, column: 1214))"},
      {"json/schema-encoding-style.json", C::UnsupportedCantIncludeObjectInAObject,
       "Unsupported can't declare and object in an object, please declare the inner object as its own ref. "
       "reference: ",
       "#/paths/~1form~1primitive/put/requestBody/content/multipart~1form-data/schema/properties/object"},
      {"json/schema-types.json", C::UnsupportedNumberFormat,
       "We don't support the format `int8` for the type `integer`; use int32 or int64 for an integer and float or "
       "double for a number, or leave the format out.",
       "#/paths/~1anything~1numbers/put/requestBody/content/application~1json/schema/properties/integer (format: int8)"},
      // Read key-sorted, the twin meets an untyped schema before the int8 one.
      {"yaml/schema-types.yaml", C::UnsupportedSchemaKindToResolve,
       "We don't support resolving components definition for the following schema-kind (Any)",
       "#/paths/~1anything~1arrays/post/requestBody/content/application~1json/schema/properties/array<any>/items"},
      {"json/readme-extensions.json", C::ResponseMediaTypeWithoutSchema, media_type,
       "#/paths/~1x-code-samples/post/responses/200/content/application~1json/schema"},
      {"yaml/readme-extensions.yaml", C::ResponseMediaTypeWithoutSchema, media_type,
       "#/paths/~1x-code-samples/post/responses/200/content/application~1json/schema"},
      {"json/circular-request-bodies.json", C::ReferenceCycle, cycle, "#/components/schemas/TreeNode/properties/parent"},
      {"yaml/circular-request-bodies.yaml", C::ReferenceCycle, cycle, "#/components/schemas/TreeNode/properties/children/items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = examples_root() / c.file;
    auto parsed = parse_file(path);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), c.code) << parsed.error().display();
    EXPECT_EQ(parsed.error().display(),
              replace_all(c.display, "{path}", path.string()) + (c.place.empty() ? "" : " (at " + c.place + ")"));
    EXPECT_EQ(parsed.error().place(), c.place);
  }
}

// Every one of the 89 operations lacks an `operationId`, and every one is listed.
TEST_F(OasExamples, HttpStatusCodesListsEveryOperation) {
  for (const std::string file : {"json/http-status-codes.json", "yaml/http-status-codes.yaml"}) {
    SCOPED_TRACE(file);
    auto parsed = parse_file(examples_root() / file);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), C::KelvOpenApiSpecification3_0NotFulfilled);
    const std::string listing = parsed.error().texts().at(1);
    std::size_t entries = 0;
    std::size_t missing_id = 0;
    for (auto at = listing.find("- Error: `"); at != std::string::npos; at = listing.find("- Error: `", at + 1)) {
      ++entries;
      if (listing.compare(at, 50, "- Error: `Missing required property 'operationId'.") == 0) ++missing_id;
    }
    EXPECT_EQ(entries, 89u);
    EXPECT_EQ(missing_id, 89u);
    EXPECT_NE(listing.find("At path `/paths/~1status~1100/get`"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelv::openapi
