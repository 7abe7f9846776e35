/*
 * Checks how a WASI target is chosen, first from lists of export names and then from real
 * binaries. The table test needs no outside help and holds the selection rules. The fixture test
 * builds a small module with wat2wasm, has jco turn it into a component, and feeds both to the
 * binary reader. Without those tools the fixture leaves its data unset, and the test reports which
 * one is missing.
 */
#include "kelv-file/wasi_target.h"

#include <gtest/gtest.h>

namespace kelv::file {
namespace {

struct Case {
  std::vector<std::string> exports;
  std::string expected;  // triple text, or the failing export name after "!"
};

TEST(WasiTarget, FromExports) {
  // Only names shaped like wasi:package/interface@version count, besides _start. Version 0.2 gives
  // wasip2, while 0.1 or _start gives wasip1, and wasip2 wins in either order. A name with no
  // version, no interface or another namespace is ignored, leaving plain wasi. An 0.3 export is an
  // error even after an 0.2 match, so the search cannot stop at the first hit.
  const Case cases[] = {
      {{}, "wasm32-wasi"},
      {{"memory", "cabi_realloc"}, "wasm32-wasi"},
      {{"_start"}, "wasm32-wasip1-wasm"},
      {{"wasi:cli/run@0.2.0"}, "wasm32-wasip2-wasm"},
      {{"wasi:http/incoming-handler@0.2.3"}, "wasm32-wasip2-wasm"},
      {{"_start", "wasi:cli/run@0.2.0"}, "wasm32-wasip2-wasm"},
      {{"wasi:cli/run@0.2.0", "wasi:cli/run@0.1.0"}, "wasm32-wasip2-wasm"},
      {{"wasi:cli/run@0.2.0", "wasi:cli/run@0.3.0"}, "!wasi:cli/run@0.3.0"},
      {{"wasi:cli/run@0.3.0", "wasi:cli/run@0.2.0"}, "!wasi:cli/run@0.3.0"},
      {{"wasi:cli/run"}, "wasm32-wasi"},
      {{"example:pkg/iface@0.3.0"}, "wasm32-wasi"},
      {{"_start", "wasi:cli/run@0.1.0"}, "wasm32-wasip1-wasm"},
      {{"wasi:cli/run@0.1.0"}, "wasm32-wasip1-wasm"},
      {{"wasi:cli/runner@0.2.0"}, "wasm32-wasip2-wasm"},
      {{"wasi:cli@0.2.0"}, "wasm32-wasi"},
      {{"wasi:cli/run@0.2.0", "_start"}, "wasm32-wasip2-wasm"},
  };
  for (const auto& c : cases) {
    auto r = wasi_target_from_exports(c.exports);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.expected;
      EXPECT_EQ(r.error().code(), KelvFileErrorCode::UnMappedWasiVersion);
      // The leading mark only flags a failing row; removing it leaves the export name that the
      // message must quote.
      EXPECT_EQ(r.error().display(),
                "Kelv application exports version `" + c.expected.substr(1) + "` witch its not supported.");
    } else {
      ASSERT_TRUE(r.has_value()) << c.expected;
      EXPECT_EQ(r->to_string(), c.expected);
    }
  }
}

}  // namespace
}  // namespace kelv::file

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include "support/testing/tools.h"

namespace kelv::file {
namespace {

// Gives no value when the file cannot be opened, which differs from an empty file, read as an
// empty vector. Binary mode keeps the bytes free of newline translation.
std::optional<std::vector<std::uint8_t>> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A command module from the text format, and the component jco makes of it.
class RealBinaries : public ::testing::Test {
 protected:
  // Runs before the test body and reports no failure itself: when a tool fails, the matching
  // member stays unset and the body deals with it.
  void SetUp() override {
    // The random suffix keeps runs at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kelv-file-wasi-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before wat2wasm opens it.
    std::ofstream(dir_ / "m.wat") << R"((module (memory (export "memory") 1) (func (export "_start"))))";
    const std::string d = dir_.string();
    // jco needs m.wasm as its input, so a failure here ends the setup with both members unset.
    if (std::system(("wat2wasm '" + d + "/m.wat' -o '" + d + "/m.wasm' >/dev/null 2>&1").c_str()) != 0) return;
    module_ = read_all(dir_ / "m.wasm");
    const std::string jco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
    if (std::system(
            ("'" + jco + "' new '" + d + "/m.wasm' --wasi-command -o '" + d + "/c.wasm' >/dev/null 2>&1").c_str()) == 0)
      component_ = read_all(dir_ / "c.wasm");
  }
  // GoogleTest calls this after a failed assertion in the body as well, so the directory is
  // removed either way.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::optional<std::vector<std::uint8_t>> module_, component_;
};

TEST_F(RealBinaries, TargetFromModuleAndComponent) {
  // The module is checked before the component because the second is made from the first; with no
  // module, jco was never run.
  if (!module_) KELV_MISSING_TOOL("wat2wasm");
  EXPECT_EQ(wasi_target_from_binary(*module_).value().to_string(), "wasm32-wasip1-wasm");
  if (!component_) KELV_MISSING_TOOL("jco");
  auto names = export_names_of(*component_);
  ASSERT_TRUE(names.has_value()) << names.error().display();
  EXPECT_EQ(wasi_target_from_binary(*component_).value().to_string(), "wasm32-wasip2-wasm");

  // The bytes stop after 0x07, 0x05. In the WebAssembly format that starts an export section of
  // five bytes, none of which follow, so reading must end in an error and not in a default target.
  const std::vector<std::uint8_t> junk = {0, 'a', 's', 'm', 1, 0, 0, 0, 0x07, 0x05};
  auto bad = wasi_target_from_binary(junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), KelvFileErrorCode::RecordDecodeError);
}

}  // namespace
}  // namespace kelv::file
