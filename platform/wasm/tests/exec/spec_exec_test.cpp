// Runs the official core test suite's executable commands (module, register, invoke/get,
// assert_return, assert_trap, assert_exhaustion, assert_unlinkable, assert_uninstantiable)
// through the execution tier. Decoding and validation failures (assert_invalid/malformed) are the
// front's tests. Every script runs unless it is in the skip list below, which says why.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "spec_runner.h"
#include "support/testing/tools.h"

namespace {

using namespace wasm;
namespace fs = std::filesystem;

// Scripts the engine does not run, with the reason: only proposals its settings switch off.
const std::map<std::string, std::string>& skip_list() {
  static const std::map<std::string, std::string> skips = [] {
    std::map<std::string, std::string> s;
    for (const char* n : {"i16x8_relaxed_q15mulr_s", "i32x4_relaxed_trunc", "i8x16_relaxed_swizzle",
                          "relaxed_dot_product", "relaxed_laneselect", "relaxed_madd_nmadd", "relaxed_min_max"}) {
      s[n] = "relaxed SIMD is not an enabled feature";
    }
    s["switch"] = "stack switching is disabled by the engine settings";
    return s;
  }();
  return skips;
}


// GC and typed function reference scripts need syntax the converter lacks: the script runner
// on our own text reader runs them (spec_wast_test.cpp), so they are not listed here at all.
bool run_by_our_reader(const fs::path& wast) {
  static const std::set<std::string> names = {
      "array", "array_copy", "array_fill", "array_init_data", "array_init_elem", "array_new_data",
      "array_new_elem", "binary_gc", "br_on_cast", "br_on_cast_fail", "i31", "ref_cast", "ref_eq",
      "ref_test", "struct", "type_canon", "type_equivalence", "type_rec", "type_subtyping",
      "call_ref", "return_call_ref", "br_on_non_null", "br_on_null", "ref_as_non_null",
      "table_sub", "extern", "local_init", "type"};
  return names.count(wasm::testing::spec_script_name(wast)) != 0;
}

std::vector<fs::path> converted_scripts() {
  std::vector<fs::path> out;
  for (auto& p : wasm::testing::spec_wast_files()) {
    if (!run_by_our_reader(p)) out.push_back(p);
  }
  return out;
}

using wasm::testing::Harness;

class SpecExec : public ::testing::TestWithParam<fs::path> {};

// Every script runs twice: with the native tier (the runtime's setting) and interpreted only.
void run_script(const fs::path& path, wasm::OptLevel opt) {
  const std::string name = wasm::testing::spec_script_name(path);
  if (auto it = skip_list().find(name); it != skip_list().end()) GTEST_SKIP() << it->second;
  auto script = wasm::testing::load_spec_script(path);
  if (!script) KELV_MISSING_TOOL("wast2json");
  Harness h;
  h.opt = opt;
  const bool trace = std::getenv("WASM_SPEC_TRACE") != nullptr;
  for (const auto& cmd : script->commands) {
    if (trace) std::fprintf(stderr, "line %d %s\n", cmd.line, cmd.type.c_str());
    h.run(cmd);
  }
  std::string report;
  for (const auto& f : h.failures) report += "\n  " + f;
  EXPECT_TRUE(h.failures.empty()) << name << ": " << h.passed << " commands passed, failures:" << report;
}

TEST_P(SpecExec, Script) { run_script(GetParam(), wasm::OptLevel::SpeedAndSize); }
TEST_P(SpecExec, ScriptInterpreted) { run_script(GetParam(), wasm::OptLevel::None); }

std::string test_name(const ::testing::TestParamInfo<fs::path>& info) {
  return wasm::testing::spec_script_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Suite, SpecExec, ::testing::ValuesIn(converted_scripts()), test_name);

}  // namespace
