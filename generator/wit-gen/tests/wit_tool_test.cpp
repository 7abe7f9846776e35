// The generated WIT must be accepted by a real WIT toolchain: `jco types` parses it, and
// `jco embed --dummy` + `jco new` build a component from it, which also catches what parsing lets
// through (duplicate variant cases, for one).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "support/testing/tools.h"
#include "wit-gen/generator.h"

namespace kelv::wit {
namespace {

using namespace kelv::wit::testing;
namespace fs = std::filesystem;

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

// Writes the files of `ast`'s WIT into a fresh folder and checks them with jco.
void expect_valid_wit(const ast::Ast& ast, bool import, const std::string& name) {
  const fs::path jco = support::testing::npm_tools_dir() / ".bin" / "jco";
  auto generator = WitGenerator::make(ast);
  ASSERT_TRUE(generator.has_value()) << generator.error().display();
  auto filled = generator->generate(std::nullopt, import);
  ASSERT_TRUE(filled.has_value()) << filled.error().display();
  const fs::path dir = fs::temp_directory_path() / ("wit-gen-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "wit");
  for (const auto& [path, text] : filled->render_files()) std::ofstream(dir / path, std::ios::binary) << text;

  const std::string wit = (dir / "wit").string();
  auto types = run(jco.string() + " types '" + wit + "' -o '" + (dir / "types").string() + "'");
  EXPECT_EQ(types.status, 0) << name << ": jco types refused the WIT:\n" << types.output;
  auto embed = run(jco.string() + " embed --dummy --wit '" + wit + "' -o '" + (dir / "core.wasm").string() + "'");
  EXPECT_EQ(embed.status, 0) << name << ": jco embed refused the WIT:\n" << embed.output;
  if (embed.status == 0) {
    auto component = run(jco.string() + " new '" + (dir / "core.wasm").string() + "' -o '" +
                         (dir / "component.wasm").string() + "'");
    EXPECT_EQ(component.status, 0) << name << ": jco new refused the module:\n" << component.output;
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

class WitTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::testing::tool_present("jco")) KELV_MISSING_TOOL("jco");
  }
};

TEST_F(WitTool, ImportAndExportWorldsBuildComponents) {
  expect_valid_wit(pet_store(), true, "import");
  expect_valid_wit(pet_store(), false, "export");
}

TEST_F(WitTool, NamesTheSanitiserLeavesInvalidStillGiveValidWit) {
  ast::Ast ast = pet_store("Pet Store - API 3.0", "1.0.0-rc.1");
  ast.register_type("a___b", object({field("type", id("Pet")), field("2nd", ast::Type::tuple({s32(), id("Pet")}))}));
  ast::Interface odd{"/2fa", {}, std::nullopt};
  odd.operations.push_back(operation("-verify-", {field("a___b", id("a___b"))}, std::nullopt, "line one\n\nline three\n"));
  ast.interfaces.push_back(std::move(odd));
  ast::Interface keyword{"world", {}, std::nullopt};
  keyword.operations.push_back(operation("record", {field("list", str())}, std::nullopt));
  ast.interfaces.push_back(std::move(keyword));
  expect_valid_wit(ast, true, "names");
}

TEST_F(WitTool, ExportWorldIsImplementedInJavaScript) {
  if (!support::testing::tool_present("componentize-js")) KELV_MISSING_TOOL("componentize-js");
  const ast::Ast ast = pet_store();
  auto generator = WitGenerator::make(ast);
  ASSERT_TRUE(generator.has_value());
  auto filled = generator->generate(std::nullopt, false);
  ASSERT_TRUE(filled.has_value());
  const fs::path dir = fs::temp_directory_path() / ("wit-gen-js-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "wit");
  for (const auto& [path, text] : filled->render_files()) std::ofstream(dir / path, std::ios::binary) << text;
  // Every exported function, with the generated names in their JavaScript form.
  std::ofstream(dir / "app.js") << "export const pets = {\n"
                                   "  listPets(limit) { return [{ petId: 1n, tag: undefined }]; },\n"
                                   "  getPet(petId) { return { tag: 'ok', val: { petId, tag: 'cat' } }; },\n"
                                   "};\n"
                                   "export const store = { ping() {} };\n";
  const fs::path tool = support::testing::npm_tools_dir() / ".bin" / "componentize-js";
  // The JavaScript engine sees only the working folder, so the source is named relative to it.
  auto built = run("cd '" + dir.string() + "' && " + tool.string() +
                   " --wit wit --world-name pet-store -o component.wasm app.js");
  EXPECT_EQ(built.status, 0) << built.output;
  EXPECT_TRUE(fs::exists(dir / "component.wasm")) << built.output;
  fs::remove_all(dir);
}

TEST_F(WitTool, EmptyTreeGivesValidWit) { expect_valid_wit(ast::Ast{}, false, "empty"); }

}  // namespace
}  // namespace kelv::wit
