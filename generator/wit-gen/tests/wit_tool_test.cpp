// The generated WIT must be accepted by a real WIT toolchain (wit-gen/testing/wit_tools.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "support/testing/tools.h"
#include "wit-gen/generator.h"
#include "wit-gen/testing/wit_tools.h"

namespace kelv::wit {
namespace {

using namespace kelv::wit::testing;
namespace fs = std::filesystem;

// Writes the files of `ast`'s WIT into a fresh folder and checks them with jco.
void expect_valid_wit(const ast::Ast& ast, bool import, const std::string& name) {
  // WitGenerator borrows nothing visible here from the caller but `ast`; an ASSERT that fails
  // leaves only this helper, so a test that calls it twice still makes its second call.
  auto generator = WitGenerator::make(ast);
  ASSERT_TRUE(generator.has_value()) << generator.error().display();
  auto filled = generator->generate(std::nullopt, import);
  ASSERT_TRUE(filled.has_value()) << filled.error().display();
  // `name` becomes part of the folder name, so two worlds checked in one test need different
  // names.
  const fs::path dir = write_files("wit-gen-" + name, filled->render_files());
  expect_jco_builds(dir, name);
  // HasFailure covers the whole running test, so after a failure the generated files stay on disk
  // for inspection, including those of later calls in the same test.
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
  // The title brings spaces, a lone hyphen and a dot, the version a pre-release part.
  ast::Ast ast = pet_store("Pet Store - API 3.0", "1.0.0-rc.1");
  // Covers repeated underscores, a field named like the WIT keyword `type`, and a name that starts
  // with a digit.
  ast.register_type("a___b", object({field("type", id("Pet")), field("2nd", ast::Type::tuple({s32(), id("Pet")}))}));
  ast::Interface odd{"/2fa", {}, std::nullopt};
  // Hyphens at both ends of the name, and a text with a blank line in its middle.
  odd.operations.push_back(operation("-verify-", {field("a___b", id("a___b"))}, std::nullopt, "line one\n\nline three\n"));
  ast.interfaces.push_back(std::move(odd));
  // `world`, `record` and `list` are words of the WIT language itself, used here as interface,
  // operation and field names.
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
  // In the script below, `1n` is a BigInt, the JavaScript form of a 64-bit integer.
  const fs::path dir = write_files("wit-gen-js", filled->render_files());
  // Every exported function, with the generated names in their JavaScript form.
  expect_componentize_js_builds(dir, "pet-store",
                                "export const pets = {\n"
                                "  listPets(limit) { return [{ petId: 1n, tag: undefined }]; },\n"
                                "  getPet(petId) { return { tag: 'ok', val: { petId, tag: 'cat' } }; },\n"
                                "};\n"
                                "export const store = { ping() {} };\n");
  fs::remove_all(dir);
}

// A default-constructed tree has no interfaces or types added to it.
TEST_F(WitTool, EmptyTreeGivesValidWit) { expect_valid_wit(ast::Ast{}, false, "empty"); }

}  // namespace
}  // namespace kelv::wit
