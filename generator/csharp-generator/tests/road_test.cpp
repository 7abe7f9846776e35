// Real OpenAPI documents through the whole road (reader, C# generator, WIT generator): the file
// maps against golden files with the solution's GUIDs masked, the same bytes from a second
// process, every .cs parsed by the C# grammar for tree-sitter, the XML files checked by xmllint
// and the manifests read by the platform's own reader. No .NET SDK can be installed here, so
// these checks stand in for a build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "kelv-config/app_definition.h"
#include "kelv-config/component.h"
#include "kelv-gen/driver.h"
#include "ast-core/testing/project_files.h"
#include "support/testing/tools.h"

namespace kelv::csgen {
namespace {

namespace fs = std::filesystem;
using namespace gentest;

const fs::path kFixtures = CSHARP_GENERATOR_FIXTURES;
// Globals of one source file are initialized in order of definition, so these paths must stay
// above the table that is built from them.
const fs::path kExamples = support::testing::npm_tools_dir() / "@readme/oas-examples/3.0/yaml";
const fs::path kKinOpenapi = "/usr/share/gocode/src/github.com/getkin/kin-openapi/openapi3filter/testdata";

// The name does several jobs: project name, golden folder, request to the second process and
// suffix of the test name. It must be unique and hold no colon, because the request is split at
// its first one.
struct Document {
  const char* name;
  fs::path path;
};

const Document kDocuments[] = {
    {"form-data", kExamples / "form-data.yaml"},
    {"response-http-behavior", kExamples / "response-http-behavior.yaml"},
    {"kin-petstore", kKinOpenapi / "petstore.yaml"},
    {"orders", kFixtures / "documents/orders.yaml"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `Document`. Failure messages then show the name instead of the raw bytes of the struct.
void PrintTo(const Document& document, std::ostream* os) { *os << document.name; }

// Base path and version are fixed because they feed the generated text: changing either can change
// the golden files. A failure of the reader and one of the generator come back in the same error
// type.
std::expected<gen::FileMap, gen::GeneratorError> generate(const fs::path& path, const std::string& name) {
  auto ast = gen::parse_openapi(gen::Language::CSharp, gen::SpecificationSource::yaml_file(path));
  if (!ast) return std::unexpected(ast.error());
  return gen::generate_project(gen::Language::CSharp, *ast, name, "/api/", "0.1.0", std::nullopt);
}

// The solution with its three GUIDs replaced by G1, G2 and G3 after checking their form and
// places: G1 once (the solution), G2 once (the project kind), G3 five times (the project).
std::string masked_solution(const std::string& text) {
  // The form is that of a random (version 4) GUID in upper case: the third group starts with 4 and
  // the fourth with 8, 9, A or B. The braces lie outside the capture, so they survive the masking.
  static const std::regex guid("\\{([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})\\}");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), guid); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1]);
  }
  EXPECT_EQ(found.size(), 7u) << text;
  // EXPECT only records a failure and goes on, and ASSERT can't be used in a function that returns
  // a value. Without this return, `found[6]` could read past the end.
  if (found.size() != 7) return text;
  // Matches come in text order: the project kind first, then the project five times (indexes 1 to
  // 5), then the solution last, which makes the seven counted above.
  const std::string g2 = found[0];
  const std::string g3 = found[1];
  const std::string g1 = found[6];
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(found[i], g3);
  EXPECT_NE(g1, g2);
  EXPECT_NE(g2, g3);
  std::string out = text;
  for (const auto& [guid_text, mark] : {std::pair{g1, "G1"}, std::pair{g2, "G2"}, std::pair{g3, "G3"}}) {
    // Searching again from the start is enough to replace every occurrence, and it ends because a
    // mark never contains the GUID it replaces.
    for (auto at = out.find(guid_text); at != std::string::npos; at = out.find(guid_text)) out.replace(at, guid_text.size(), mark);
  }
  return out;
}

// Takes the map by value, so the caller's own files keep their real GUIDs.
gen::FileMap masked(gen::FileMap files) {
  for (auto& [path, text] : files) {
    if (path.ends_with(".sln")) text = masked_solution(text);
  }
  return files;
}

TEST(CsharpRoad, WriteProjectForAnotherProcess) {
  const char* request = std::getenv("CSHARP_GENERATOR_WRITE");
  if (request == nullptr)
    GTEST_SKIP() << "the second process of the CsharpRoad SecondProcessGivesTheSameBytesExceptGuids tests, which run it";
  const std::string wanted(request);
  const auto colon = wanted.find(':');
  for (const auto& document : kDocuments) {
    if (wanted.substr(0, colon) != document.name) continue;
    auto files = generate(document.path, document.name);
    ASSERT_TRUE(files.has_value()) << files.error().display();
    for (const auto& [path, text] : *files) write_file(fs::path(wanted.substr(colon + 1)) / path, text);
  }
}

// The document's member names are the JSON's on both sides, and each case answers with its own
// payload: the orders document on the generated text (no .NET SDK here to run it).
TEST(CsharpRoad, OrdersSpeakTheDocument) {
  auto files = generate(kFixtures / "documents/orders.yaml", "orders");
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const auto& json = files->at(".kelv/Json.cs");
  // Each member must appear both as a case label, where the converter reads it, and as the first
  // argument of a call, where it is written. A name changed on one side only would fail here.
  for (const char* member : {"productId", "giftNote", "orderId", "createdAt", "type", "retryAfter"}) {
    EXPECT_NE(json.find("case \"" + std::string(member) + "\":"), std::string::npos) << member;
    EXPECT_NE(json.find("(\"" + std::string(member) + "\""), std::string::npos) << member;  // written under it
  }
  EXPECT_NE(json.find("if (!seen_productId) throw new JsonException(\"The required member `productId` is missing\");"),
            std::string::npos);
  EXPECT_NE(json.find("[JsonSerializable(typeof(List<string>))]"), std::string::npos);  // Order.tags
  // The array component Labels is read and written as the array itself.
  const auto labels = json.find("public class LabelsConverter");
  // Must stop the test on failure, since `substr` throws when it is given npos as its start.
  ASSERT_NE(labels, std::string::npos);
  // Cuts out this one class, up to the next one. If it is the last, the inner `find` gives npos
  // and `substr` clamps the huge count to the end of the text.
  const std::string converter = json.substr(labels, json.find("public class", labels + 1) - labels);
  // An array component has no object around it: the JSON is ["a"], not {"labels":["a"]}, so the
  // converter has no reason to look for an opening brace.
  EXPECT_EQ(converter.find("StartObject"), std::string::npos) << converter;
  EXPECT_NE(converter.find("        List<string> labels = JsonSerializer.Deserialize<List<string>>(ref reader, options);\n"
                           "        return new Import.ITypes.Labels(labels);\n"),
            std::string::npos)
      << converter;
  EXPECT_NE(converter.find("        JsonSerializer.Serialize(writer, value.labels, options);\n"), std::string::npos);
  const auto& router = files->at(".kelv/Router.cs");
  EXPECT_NE(router.find("case Import.ITypes.CreateOrderOk.Tags.Created:\n"
                        "                                response_code = 201;\n"
                        "                                content_type = \"application/json\";\n"
                        "                                content = Encoding.UTF8.GetBytes(JsonHelper.Serialize(ok.AsCreated));\n"),
            std::string::npos)
      << router;
  // The error payload goes with its documented media type.
  EXPECT_NE(router.find("                                response_code = 400;\n"
                        "                                content_type = \"application/problem+json\";\n"
                        "                                content = Encoding.UTF8.GetBytes(JsonHelper.Serialize(err.AsBadRequest));\n"),
            std::string::npos)
      << router;
  EXPECT_NE(router.find("int pageSize = TypeParser.ParseRequired<int>(queryParams.GetValueOrDefault(\"pageSize\"), "
                        "\"query parameter `pageSize`\");"),
            std::string::npos);
}

class CsharpRoad : public ::testing::TestWithParam<Document> {};

TEST_P(CsharpRoad, GoldenFileMap) {
  const Document& document = GetParam();
  auto files = generate(document.path, document.name);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const auto expected = masked(*files);
  const fs::path golden = kFixtures / "golden" / document.name;
  // Update mode rewrites the golden folder and then still runs the comparison, now against the
  // files just written. Removing the folder first drops files that are no longer generated.
  if (std::getenv("KELV_UPDATE_GOLDEN") != nullptr) {
    fs::remove_all(golden);
    for (const auto& [path, text] : expected) write_file(golden / path, text);
  }
  std::vector<std::string> golden_paths;
  for (const auto& entry : fs::recursive_directory_iterator(golden)) {
    if (entry.is_regular_file()) golden_paths.push_back(fs::relative(entry.path(), golden).generic_string());
  }
  // Directory iteration has no fixed order, while the file map is sorted by path. Sorting lets the
  // two lists be compared directly, which also catches a golden file that is no longer generated.
  std::sort(golden_paths.begin(), golden_paths.end());
  std::vector<std::string> paths;
  for (const auto& [path, text] : expected) {
    paths.push_back(path);
    EXPECT_EQ(text, read_file(golden / path)) << document.name << ": " << path;
  }
  EXPECT_EQ(paths, golden_paths);
}

TEST_P(CsharpRoad, SecondProcessGivesTheSameBytesExceptGuids) {
  const Document& document = GetParam();
  auto files = generate(document.path, document.name);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const fs::path dir = scratch(std::string("second-") + document.name);
  // Starts this same test binary again through Linux's /proc/self/exe. The filter names the plain
  // test in full, and the parameterized ones are called "Documents/CsharpRoad...", so the child
  // can't start further children.
  const auto second = run("CSHARP_GENERATOR_WRITE=" + std::string(document.name) + ":" + dir.string() + " " +
                          quoted(fs::read_symlink("/proc/self/exe")) +
                          " --gtest_filter=CsharpRoad.WriteProjectForAnotherProcess");
  // Stops here on failure, as the comparison below needs the files that the child writes.
  ASSERT_EQ(second.status, 0) << second.output;
  for (const auto& [path, text] : *files) {
    const std::string other = read_file(dir / path);
    if (path.ends_with(".sln")) {
      EXPECT_NE(other, text);  // fresh GUIDs
      // Masking turns both solutions into the same text if they differ in nothing but their GUIDs,
      // and it checks the form and places of the GUIDs in each.
      EXPECT_EQ(masked_solution(other), masked_solution(text));
    } else {
      EXPECT_EQ(other, text) << path;
    }
  }
  fs::remove_all(dir);
}

TEST_P(CsharpRoad, SourcesParseAndXmlAndManifestsRead) {
  const Document& document = GetParam();
  auto files = generate(document.path, document.name);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const fs::path dir = scratch(document.name);
  std::string sources;
  std::string xml;
  for (const auto& [path, text] : *files) {
    write_file(dir / path, text);
    // Only paths are gathered here, so that node and xmllint each run once over all their files
    // instead of once per file.
    if (path.ends_with(".cs")) sources += " " + quoted(dir / path);
    if (path.ends_with(".csproj") || path == "nuget.config") xml += " " + quoted(dir / path);
  }
  const fs::path modules = support::testing::npm_tools_dir();
  if (!support::testing::tool_present("node") || !support::testing::tool_present("xmllint") ||
      !fs::exists(modules / "web-tree-sitter/package.json") || !fs::exists(modules / "tree-sitter-c-sharp/package.json")) {
    KELV_MISSING_TOOL("node", "xmllint", "web-tree-sitter/", "tree-sitter-c-sharp/");
  }
  const auto parsed = run("node " + quoted(kFixtures / "parse_csharp.cjs") + " " +
                          quoted(support::testing::npm_tools_dir()) + sources);
  EXPECT_EQ(parsed.status, 0) << parsed.output;
  const auto linted = run("xmllint --noout" + xml);
  EXPECT_EQ(linted.status, 0) << linted.output;
  auto component = config::parse_raw_component(files->at("component.toml"));
  EXPECT_TRUE(component.has_value()) << (component ? "" : component.error().display());
  auto app = config::parse_app_definition(files->at("application.toml"));
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().display());
  fs::remove_all(dir);
}

// GoogleTest allows only letters, digits and underscores in these suffixes, so hyphens are
// dropped: "kin-petstore" runs as "Documents/CsharpRoad.GoldenFileMap/kinpetstore". Names must
// still differ without their hyphens.
INSTANTIATE_TEST_SUITE_P(Documents, CsharpRoad, ::testing::ValuesIn(kDocuments), [](const auto& info) {
  std::string name = info.param.name;
  std::erase(name, '-');
  return name;
});

}  // namespace
}  // namespace kelv::csgen
