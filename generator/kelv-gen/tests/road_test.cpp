// The whole road on real documents: a specification read by the OpenAPI reader, the WIT generated
// from it for both worlds, compared with golden texts and checked by a real WIT toolchain.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelv-gen/driver.h"
#include "support/testing/tools.h"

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

struct Run {
  int status = -1;
  std::string output;
};

Run run(const std::string& command) {
  Run result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

void expect_jco_accepts(const FileMap& files, const std::string& name) {
  const fs::path jco = support::testing::npm_tools_dir() / ".bin" / "jco";
  const fs::path dir = fs::temp_directory_path() / ("kelv-gen-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "wit");
  for (const auto& [path, text] : files) std::ofstream(dir / path, std::ios::binary) << text;
  const std::string wit = (dir / "wit").string();
  auto types = run(jco.string() + " types '" + wit + "' -o '" + (dir / "types").string() + "'");
  EXPECT_EQ(types.status, 0) << name << ":\n" << types.output;
  auto embed = run(jco.string() + " embed --dummy --wit '" + wit + "' -o '" + (dir / "core.wasm").string() + "'");
  EXPECT_EQ(embed.status, 0) << name << ":\n" << embed.output;
  auto component =
      run(jco.string() + " new '" + (dir / "core.wasm").string() + "' -o '" + (dir / "c.wasm").string() + "'");
  EXPECT_EQ(component.status, 0) << name << ":\n" << component.output;
  fs::remove_all(dir);
}

// Writes the texts instead of comparing them when KELV_UPDATE_GOLDEN is set.
void expect_golden(const std::string& text, const std::string& file) {
  if (std::getenv("KELV_UPDATE_GOLDEN") != nullptr) std::ofstream(kGolden / file, std::ios::binary) << text;
  EXPECT_EQ(text, read(kGolden / file)) << file;
}

TEST(GeneratorRoad, KinOpenapiPetstoreWit) {
  const auto spec = kKinOpenapi / "openapi3filter/testdata/petstore.yaml";
  if (!fs::exists(spec)) KELV_MISSING_TOOL("golang-github-getkin-kin-openapi-dev");
  if (!support::testing::tool_present("jco")) KELV_MISSING_TOOL("jco");
  auto ast = parse_openapi(Language::Rust, SpecificationSource::yaml_file(spec));
  ASSERT_TRUE(ast.has_value()) << ast.error().display();
  for (auto [language, world] : {std::pair{Language::Rust, "import"}, std::pair{Language::CSharp, "export"}}) {
    auto files = generate_project(language, *ast, "petstore", "/", "0.1.0", std::nullopt, wit_only());
    ASSERT_TRUE(files.has_value()) << files.error().display();
    expect_golden(files->at("wit/types.wit"), "kin-petstore.types.wit");
    expect_golden(files->at("wit/world.wit"), std::string("kin-petstore.world-") + world + ".wit");
    expect_jco_accepts(*files, world);
    // Output depends only on input: a second reading gives the same bytes.
    auto again = parse_openapi(language, SpecificationSource::yaml_file(spec));
    ASSERT_TRUE(again.has_value());
    auto second = generate_project(language, *again, "petstore", "/", "0.1.0", std::nullopt, wit_only());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *files);
  }
}

}  // namespace
}  // namespace kelv::gen
