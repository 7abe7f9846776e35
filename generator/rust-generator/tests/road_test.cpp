// Real OpenAPI documents through the whole road (reader, Rust generator, WIT generator): the file
// maps against golden files, the same bytes from a second process, and the generated crate
// checked by the installed Rust toolchain and the manifests by the platform's own reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelv-config/app_definition.h"
#include "kelv-config/component.h"
#include "kelv-gen/driver.h"
#include "crate_check.h"
#include "support/testing/tools.h"

namespace kelv::rustgen {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace gentest;

const fs::path kExamples = support::testing::npm_tools_dir() / "@readme/oas-examples/3.0/yaml";
const fs::path kKinOpenapi = "/usr/share/gocode/src/github.com/getkin/kin-openapi/openapi3filter/testdata";

struct Document {
  const char* name;  // golden folder
  fs::path path;
};

const Document kDocuments[] = {
    {"form-data", kExamples / "form-data.yaml"},
    {"response-http-behavior", kExamples / "response-http-behavior.yaml"},
    {"kin-petstore", kKinOpenapi / "petstore.yaml"},
};

std::expected<gen::FileMap, gen::GeneratorError> generate(const Document& document) {
  auto ast = gen::parse_openapi(gen::Language::Rust, gen::SpecificationSource::yaml_file(document.path));
  if (!ast) return std::unexpected(ast.error());
  return gen::generate_project(gen::Language::Rust, *ast, document.name, "/api/", "0.1.0", std::nullopt);
}

// A second process writes the same document's project into a folder, for the comparison below.
TEST(RustRoad, WriteProjectForAnotherProcess) {
  const char* request = std::getenv("RUST_GENERATOR_WRITE");
  if (request == nullptr)
    GTEST_SKIP() << "the second process of the RustRoad SecondProcessGivesTheSameBytes tests, which run it";
  const std::string wanted(request);
  const auto colon = wanted.find(':');
  for (const auto& document : kDocuments) {
    if (wanted.substr(0, colon) != document.name) continue;
    auto files = generate(document);
    ASSERT_TRUE(files.has_value()) << files.error().display();
    write_project(wanted.substr(colon + 1), *files);
  }
}

void PrintTo(const Document& document, std::ostream* os) { *os << document.name; }

class RustRoad : public ::testing::TestWithParam<Document> {};

TEST_P(RustRoad, GoldenFileMap) {
  const Document& document = GetParam();
  ASSERT_TRUE(fs::exists(document.path)) << document.path;
  auto files = generate(document);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const fs::path golden = kFixtures / "golden" / document.name;
  if (std::getenv("KELV_UPDATE_GOLDEN") != nullptr) {
    fs::remove_all(golden);
    write_project(golden, *files);
  }
  std::vector<std::string> expected_paths;
  for (const auto& entry : fs::recursive_directory_iterator(golden)) {
    if (entry.is_regular_file()) expected_paths.push_back(fs::relative(entry.path(), golden).generic_string());
  }
  std::sort(expected_paths.begin(), expected_paths.end());
  std::vector<std::string> paths;
  for (const auto& [path, text] : *files) {
    paths.push_back(path);
    EXPECT_EQ(text, read_file(golden / path)) << document.name << ": " << path;
  }
  EXPECT_EQ(paths, expected_paths);
}

TEST_P(RustRoad, SecondProcessGivesTheSameBytes) {
  const Document& document = GetParam();
  auto files = generate(document);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const fs::path dir = scratch(std::string("second-") + document.name);
  const auto second = run("RUST_GENERATOR_WRITE=" + std::string(document.name) + ":" + dir.string() + " " +
                          quoted(fs::read_symlink("/proc/self/exe")) +
                          " --gtest_filter=RustRoad.WriteProjectForAnotherProcess");
  ASSERT_EQ(second.status, 0) << second.output;
  std::size_t compared = 0;
  for (const auto& [path, text] : *files) {
    EXPECT_EQ(read_file(dir / path), text) << path;
    ++compared;
  }
  EXPECT_EQ(compared, files->size());
  fs::remove_all(dir);
}

TEST_P(RustRoad, ManifestsReadByThePlatform) {
  auto files = generate(GetParam());
  ASSERT_TRUE(files.has_value()) << files.error().display();
  auto component = config::parse_raw_component(files->at("component.toml"));
  EXPECT_TRUE(component.has_value()) << (component ? "" : component.error().display());
  auto app = config::parse_app_definition(files->at("application.toml"));
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().display());
}

// Every .rs parses with the installed rustfmt (which refuses, say, `let type`); the crate
// type-checks against stub crates for wstd, serde and serde_json and a stub of the bindings
// written from the golden WIT with the bindings' naming rules.
TEST_P(RustRoad, CrateParsesAndTypeChecks) {
  if (!rust_tools_present()) {
    KELV_MISSING_TOOL("rustc", "rustfmt");
  }
  const Document& document = GetParam();
  auto files = generate(document);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  expect_crate_checks(*files, read_file(kFixtures / "bindings" / (std::string(document.name) + ".rs")), document.name);
}

INSTANTIATE_TEST_SUITE_P(Documents, RustRoad, ::testing::ValuesIn(kDocuments),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace kelv::rustgen
