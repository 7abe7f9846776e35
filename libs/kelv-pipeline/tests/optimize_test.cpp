// Module optimisation: the section-by-section rebuild, Binaryen's settings and failures, the
// check of the result, and the job's messages.
#include <cstdlib>
#include <unistd.h>
#include <dirent.h>

#include <filesystem>

#include "fixtures.h"
#include "wasm/binary_reader.h"

namespace pipeline_test {
namespace {

namespace fs = std::filesystem;

const char* kAddModule = R"((module
  (func $add (export "add") (param i32 i32) (result i32)
    (local i32)
    (local.set 2 (i32.add (local.get 0) (local.get 1)))
    (local.get 2))
  (func $unused (param i32) (result i32) (i32.mul (local.get 0) (i32.const 1))))
)";

std::size_t temp_files() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().rfind("kelv-optimize-", 0) == 0) ++n;
  return n;
}

TEST(Rebuild, ReplacesOnlyTheCoreModules) {
  const auto module = wat(kAddModule);
  // A component holding a module and a nested component that holds a module.
  std::vector<std::uint8_t> nested = component_of({module});
  std::vector<std::uint8_t> outer = component_of({module});
  section(outer, 4, nested);
  std::size_t calls = 0;
  const ModuleOptimizer tag = [&](std::span<const std::uint8_t> in) -> PipelineResult<std::vector<std::uint8_t>> {
    ++calls;
    std::vector<std::uint8_t> out(in.begin(), in.end());
    section(out, 0, custom("optimised", "yes"));  // a visible change of the module's length
    return out;
  };
  auto rebuilt = rebuild_with_optimized_modules(outer, tag);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_EQ(calls, 2u);
  std::vector<std::uint8_t> tagged = module;
  section(tagged, 0, custom("optimised", "yes"));
  std::vector<std::uint8_t> want_nested = component_of({tagged});
  std::vector<std::uint8_t> want = component_of({tagged});
  section(want, 4, want_nested);
  EXPECT_EQ(*rebuilt, want);

  // A plain core module comes out unchanged; so does a component with an identity optimiser.
  const ModuleOptimizer same = [](std::span<const std::uint8_t> in) -> PipelineResult<std::vector<std::uint8_t>> {
    return std::vector<std::uint8_t>(in.begin(), in.end());
  };
  EXPECT_EQ(*rebuild_with_optimized_modules(module, tag), module);
  EXPECT_EQ(*rebuild_with_optimized_modules(outer, same), outer);

  std::vector<std::uint8_t> cut(outer.begin(), outer.end() - 3);
  auto broken = rebuild_with_optimized_modules(cut, same);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().debug(), "WasmParseError");
  EXPECT_NE(broken.error().display().find(" (at offset 0x"), std::string::npos);
}

// Other tests optimise in parallel processes: this one counts its scratch files in a temporary
// folder of its own.
struct OwnTempDir {
  fs::path dir;
  std::string saved;
  bool had = false;
  OwnTempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelv-opt-test-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    if (const char* t = std::getenv("TMPDIR")) { saved = t; had = true; }
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~OwnTempDir() {
    if (had) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(Binaryen, OptimisesWithTheFixedFeatureSet) {
  OwnTempDir own;
  const std::size_t before = temp_files();
  const auto module = wat(kAddModule);
  auto once = optimize_component_bytes(module);
  ASSERT_TRUE(once) << once.error().display();
  EXPECT_TRUE(wasm::read_preamble(*once));
  EXPECT_LT(once->size(), module.size());
  EXPECT_FALSE(validate_binary(*once));
  EXPECT_EQ(*optimize_component_bytes(module), *once);  // the same input, the same output
  // The text form is read too.
  auto from_text = optimize_component_bytes(std::vector<std::uint8_t>(kAddModule, kAddModule + std::strlen(kAddModule)));
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_TRUE(wasm::read_preamble(*from_text));

  // Bulk memory and non-trapping float-to-int are in the set; SIMD is not.
  const auto allowed = wat(R"((module (memory 1)
      (func (export "f") (param f32) (result i32) (memory.fill (i32.const 0) (i32.const 0) (i32.const 1))
        (i32.trunc_sat_f32_s (local.get 0)))))");
  EXPECT_TRUE(optimize_component_bytes(allowed));
  const auto simd = wat(R"((module (func (export "f") (result v128) (v128.const i32x4 0 0 0 0))))");
  auto refused = optimize_component_bytes(simd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Failed to validate wasm: error validating input");

  auto garbage = optimize_component_bytes(std::vector<std::uint8_t>{0, 'a', 's', 'm', 9, 9, 9, 9, 1, 2, 3});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().debug(), "WasmOptimizationError");
  EXPECT_EQ(garbage.error().display(), "Failed to read module");
  EXPECT_EQ(temp_files(), before);
}

TEST(OptimizeModuleJob, ShrinksTheModuleKeepsTheRestAndReportsSizes) {
  DeployContext ctx = basic_context();
  ctx.component_bytes = component_of({wat(kAddModule)});
  ctx.region_groups["h"] = RegionGroup{{"eu"}, {}};
  RecordingLogger log;
  ASSERT_TRUE(run_job(OptimizeModule{}, ctx, log));
  ASSERT_FALSE(ctx.optimized_module.empty());
  EXPECT_LT(ctx.optimized_module.size(), ctx.component_bytes.size());
  EXPECT_FALSE(validate_binary(ctx.optimized_module));
  auto sections = wasm::list_sections(ctx.optimized_module);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 3u);
  EXPECT_EQ((*sections)[0].custom_name, "kelv-note");
  EXPECT_EQ((*sections)[2].custom_name, "kelv-note");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Optimizing base component",
                                fmt::format("Optimized base component, size before optimization: {} bytes, size after "
                                            "optimization: {} bytes",
                                            ctx.component_bytes.size(), ctx.optimized_module.size())}));

  // A plain core module: equal sizes.
  DeployContext core = basic_context();
  core.component_bytes = wat(kAddModule);
  core.region_groups["h"] = RegionGroup{{"eu"}, {}};
  RecordingLogger same;
  ASSERT_TRUE(run_job(OptimizeModule{}, core, same));
  EXPECT_EQ(core.optimized_module, core.component_bytes);

  // A module Binaryen finds invalid fails the job; nothing is stored.
  DeployContext bad = basic_context();
  bad.component_bytes = component_of({wat(R"((module (func (export "f") (result v128) (v128.const i32x4 0 0 0 0))))")});
  bad.region_groups["h"] = RegionGroup{{"eu"}, {}};
  RecordingLogger failed;
  auto r = run_job(OptimizeModule{}, bad, failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to validate wasm: error validating input");
  EXPECT_TRUE(bad.optimized_module.empty());
}

TEST(OptimizeModuleJob, TheRealComponentStillValidates) {
  DeployContext ctx = basic_context();
  ctx.component_bytes = read_fixture("minimal.wasm");
  ASSERT_FALSE(ctx.component_bytes.empty()) << "the jco-built test component is missing (scripts/setup installs jco)";
  ctx.region_groups["h"] = RegionGroup{{"eu"}, {}};
  RecordingLogger log;
  auto r = run_job(OptimizeModule{}, ctx, log);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(validate_binary(ctx.optimized_module));
  auto before = find_target_wasi_version(ctx.component_bytes);
  auto after = find_target_wasi_version(ctx.optimized_module);
  ASSERT_TRUE(before);
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
}

}  // namespace
}  // namespace pipeline_test
