// The whole road on real documents: a specification read by the OpenAPI reader, the WIT generated
// from it for both worlds, compared with golden texts and checked by a real WIT toolchain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelv-gen/driver.h"
#include "support/testing/tools.h"
// The WIT toolchain runs are the WIT generator tests' own.
#include "wit-gen/testing/wit_tools.h"

namespace kelv::gen {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(KELV_SOURCE_DIR) / "generator/kelv-gen/tests/golden";
const fs::path kKinOpenapi = "/usr/share/gocode/src/github.com/getkin/kin-openapi";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Project generators that add nothing, so that only the WIT files come back.
ProjectGenerators wit_only() {
  auto none = [](const ast::Ast&, std::string_view, std::string_view, std::string_view)
      -> std::expected<FileMap, GeneratorError> { return FileMap{}; };
  return {none, none};
}

void expect_jco_accepts(const FileMap& files, const std::string& name) {
  const fs::path dir = wit::testing::write_files("kelv-gen-" + name, files);
  wit::testing::expect_jco_builds(dir, name);
  fs::remove_all(dir);
}

// Writes the texts instead of comparing them when KELV_UPDATE_GOLDEN is set.
void expect_golden(const std::string& text, const std::string& file) {
  if (std::getenv("KELV_UPDATE_GOLDEN") != nullptr) std::ofstream(kGolden / file, std::ios::binary) << text;
  EXPECT_EQ(text, read(kGolden / file)) << file;
}

const fs::path kOasExamples = support::testing::npm_tools_dir() / "@readme/oas-examples/3.0";

struct Document {
  fs::path spec;
  std::string project;
  std::string golden;   // the goldens' common stem
  std::string missing;  // the package that installs the document
};

// Accepted real documents: kin-openapi's petstore and the accepted @readme/oas-examples ones, JSON
// and YAML twin (YAML is read key-sorted, so its members come in another order).
const Document kDocuments[] = {
    {kKinOpenapi / "openapi3filter/testdata/petstore.yaml", "petstore", "kin-petstore",
     "golang-github-getkin-kin-openapi-dev"},
    {kOasExamples / "json/form-data.json", "form-data", "form-data.json", "@readme/oas-examples"},
    {kOasExamples / "yaml/form-data.yaml", "form-data", "form-data.yaml", "@readme/oas-examples"},
    {kOasExamples / "json/response-http-behavior.json", "http-behavior", "response-http-behavior.json",
     "@readme/oas-examples"},
    {kOasExamples / "yaml/response-http-behavior.yaml", "http-behavior", "response-http-behavior.yaml",
     "@readme/oas-examples"},
};

SpecificationSource source_of(const fs::path& spec) {
  return spec.extension() == ".json" ? SpecificationSource::json_file(spec) : SpecificationSource::yaml_file(spec);
}

TEST(GeneratorRoad, AcceptedDocumentsGiveGoldenWitThatJcoBuilds) {
  if (!support::testing::tool_present("jco")) KELV_MISSING_TOOL("jco");
  for (const auto& doc : kDocuments) {
    SCOPED_TRACE(doc.spec.string());
    if (!fs::exists(doc.spec)) KELV_MISSING_TOOL(doc.missing);
    auto ast = parse_openapi(Language::Rust, source_of(doc.spec));
    ASSERT_TRUE(ast.has_value()) << ast.error().display();
    for (auto [language, world] : {std::pair{Language::Rust, "import"}, std::pair{Language::CSharp, "export"}}) {
      auto files = generate_project(language, *ast, doc.project, "/", "0.1.0", std::nullopt, wit_only());
      ASSERT_TRUE(files.has_value()) << files.error().display();
      expect_golden(files->at("wit/types.wit"), doc.golden + ".types.wit");
      expect_golden(files->at("wit/world.wit"), doc.golden + ".world-" + world + ".wit");
      expect_jco_accepts(*files, world);
      // Output depends only on input: a second reading gives the same bytes.
      auto again = parse_openapi(language, source_of(doc.spec));
      ASSERT_TRUE(again.has_value());
      auto second = generate_project(language, *again, doc.project, "/", "0.1.0", std::nullopt, wit_only());
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(*second, *files);
    }
  }
}

// The export world of a real document, implemented in JavaScript: the generated names in their
// JavaScript form, the optional body as `undefined`, the error case thrown.
TEST(GeneratorRoad, FormDataExportWorldIsImplementedInJavaScript) {
  const auto spec = kOasExamples / "json/form-data.json";
  if (!fs::exists(spec)) KELV_MISSING_TOOL("@readme/oas-examples");
  if (!support::testing::tool_present("componentize-js")) KELV_MISSING_TOOL("componentize-js");
  auto ast = parse_openapi(Language::CSharp, source_of(spec));
  ASSERT_TRUE(ast.has_value()) << ast.error().display();
  auto files = generate_project(Language::CSharp, *ast, "form-data", "/", "0.1.0", std::nullopt, wit_only());
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const fs::path dir = wit::testing::write_files("kelv-gen-js", *files);
  wit::testing::expect_componentize_js_builds(
      dir, "x-www-form-urlencoded-support",
      "export const anything = {\n"
      "  demoFormData(body) {\n"
      "    if (body === undefined) throw { payload: { tag: 'unauthorized' } };\n"
      "    return { tag: 'ok', val: { accessToken: body.scope ?? 0, tokenType: body.clientId, expiresIn: 3600 } };\n"
      "  },\n"
      "};\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelv::gen
