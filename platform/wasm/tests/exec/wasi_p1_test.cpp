// WASI preview 1: the wasi-testsuite cases that need no preopened directory, plus the linker's
// errors and fallbacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "wasm/linker.h"
#include "wasm/store.h"
#include "wasm/wasi_p1.h"
#include "wat_helper.h"

namespace {

using namespace wasm;
namespace fs = std::filesystem;

struct WasiRun {
  CallResult result;
  std::string out;
  std::string err;
  std::string error;  // compile or link failure
};

WasiRun run_wasi(const std::vector<std::uint8_t>& bytes, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env) {
  WasiRun run;
  auto module = compile_module(bytes);
  if (!module) {
    run.error = module.error().full_display();
    return run;
  }
  auto cfg = std::make_shared<WasiP1Config>();
  cfg->args = std::move(args);
  cfg->env = std::move(env);
  cfg->stdout_sink = [&](std::span<const std::uint8_t> b) { run.out.append(b.begin(), b.end()); };
  cfg->stderr_sink = [&](std::span<const std::uint8_t> b) { run.err.append(b.begin(), b.end()); };
  Linker linker;
  add_wasi_p1(linker, cfg);
  Store store(StoreConfig{.fuel = 10'000'000'000ull});
  auto inst = linker.instantiate(store, *module);
  if (!inst) {
    run.error = inst.error().display();
    return run;
  }
  run.result = call(store, (*inst)->export_func("_start"), {});
  return run;
}

std::vector<fs::path> suite_cases() {
  std::vector<fs::path> out;
  const fs::path root = fs::path(KELV_TESTDATA_DIR) / "wasi-testsuite";
  for (const char* lang : {"assemblyscript", "c", "rust"}) {
    if (!fs::is_directory(root / lang)) continue;
    for (const auto& e : fs::directory_iterator(root / lang)) {
      if (e.path().extension() == ".wasm") out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class WasiSuite : public ::testing::TestWithParam<fs::path> {};

TEST_P(WasiSuite, Case) {
  const fs::path wasm = GetParam();
  nlohmann::json spec = nlohmann::json::object();
  if (fs::path json = fs::path(wasm).replace_extension(".json"); fs::exists(json)) {
    std::ifstream in(json);
    spec = nlohmann::json::parse(in, nullptr, false);
  }
  if (spec.contains("dirs")) GTEST_SKIP() << "needs a preopened directory, which the runtime never gives";
  std::vector<std::string> args{wasm.filename().string()};
  const nlohmann::json spec_args = spec.value("args", nlohmann::json::array());
  for (const auto& a : spec_args) args.push_back(a.get<std::string>());
  std::vector<std::pair<std::string, std::string>> env;
  const nlohmann::json spec_env = spec.value("env", nlohmann::json::object());
  for (const auto& [k, v] : spec_env.items()) env.emplace_back(k, v.get<std::string>());
  std::ifstream f(wasm, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  WasiRun run = run_wasi(bytes, args, env);
  ASSERT_TRUE(run.error.empty()) << run.error;
  const int want_exit = spec.value("exit_code", 0);
  if (run.result.kind == OutcomeKind::Value) {
    EXPECT_EQ(want_exit, 0);
  } else {
    ASSERT_EQ(run.result.kind, OutcomeKind::Exit) << outcome_name(run.result.kind) << ": " << run.result.trap.describe()
                                                  << "\nstderr: " << run.err;
    EXPECT_EQ(run.result.exit_code, want_exit) << "stderr: " << run.err;
  }
  if (spec.contains("stdout")) {
    EXPECT_EQ(run.out, spec["stdout"].get<std::string>());
  }
}

std::string case_name(const ::testing::TestParamInfo<fs::path>& info) {
  std::string n = info.param.parent_path().filename().string() + "_" + info.param.stem().string();
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Testsuite, WasiSuite, ::testing::ValuesIn(suite_cases()), case_name);

TEST(Wasi, HelloArgsEnvAndExit) {
  auto bytes = test_support::wat(R"((module
    (import "wasi_snapshot_preview1" "fd_write" (func $w (param i32 i32 i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
    (import "wasi_snapshot_preview1" "environ_sizes_get" (func $es (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "path_unlink_file" (func $unlink (param i32 i32 i32) (result i32)))
    (memory (export "memory") 1)
    (data (i32.const 16) "hi\n")
    (func (export "_start")
      (i32.store (i32.const 0) (i32.const 16)) (i32.store (i32.const 4) (i32.const 3))
      (drop (call $w (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))
      (drop (call $es (i32.const 32) (i32.const 36)))
      ;; an unimplemented call answers ENOSYS (52); exit with count*100 + that errno
      (call $exit (i32.add (i32.mul (i32.load (i32.const 32)) (i32.const 100))
                           (call $unlink (i32.const 3) (i32.const 0) (i32.const 0))))
      unreachable)))");
  WasiRun run = run_wasi(bytes, {"x"}, {{"A", "1"}, {"B", "2"}});
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(run.out, "hi\n");
  ASSERT_EQ(run.result.kind, OutcomeKind::Exit);
  EXPECT_EQ(run.result.exit_code, 252);
}

TEST(Linker, MissingImportIsNamedAndTypedHostFunctionsWork) {
  auto module = compile_module(test_support::wat(R"((module
    (import "env" "add" (func $add (param i32 i32) (result i32)))
    (func (export "run") (result i32) (call $add (i32.const 40) (i32.const 2)))))"));
  ASSERT_TRUE(module.has_value());
  Store store;
  Linker empty;
  auto missing = empty.instantiate(store, *module);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "unknown import: env::add");
  Linker linker;
  linker.func("env", "add", [](HostContext&, std::int32_t a, std::int32_t b) { return a + b; });
  auto inst = linker.instantiate(store, *module);
  ASSERT_TRUE(inst.has_value()) << inst.error().display();
  auto r = call(store, (*inst)->export_func("run"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].as_i32(), 42u);
}

}  // namespace
