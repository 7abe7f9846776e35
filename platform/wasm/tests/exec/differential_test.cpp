// Differential check against wabt's wasm-interp: for spec-suite modules without imports, every
// export without parameters is run by both engines; results (or the fact of a trap) must agree.
// wasm-interp has no fuel, so it runs under a time limit and exports that do not finish in
// either engine are not compared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <fstream>
#include <sstream>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "wasm/testing/spec_suite.h"
#include "support/testing/tools.h"

namespace {

using namespace wasm;

std::string describe(const Value& v) {
  char buf[64];
  switch (v.kind) {
    case Value::Kind::I32: std::snprintf(buf, sizeof buf, "i32:%u", v.as_i32()); break;
    case Value::Kind::I64: std::snprintf(buf, sizeof buf, "i64:%llu", static_cast<unsigned long long>(v.as_i64())); break;
    case Value::Kind::F32:
      if (std::isnan(v.as_f32())) return "f32:nan";
      std::snprintf(buf, sizeof buf, "f32:%f", static_cast<double>(v.as_f32()));
      break;
    case Value::Kind::F64:
      if (std::isnan(v.as_f64())) return "f64:nan";
      std::snprintf(buf, sizeof buf, "f64:%f", v.as_f64());
      break;
    default: return "other";
  }
  return buf;
}

// wasm-interp's lines "name() => i32:1, i64:2" or "name() => error: ...".
std::map<std::string, std::string> run_wasm_interp(const std::string& path) {
  std::map<std::string, std::string> out;
  const std::string cmd = "timeout 2 wasm-interp --run-all-exports '" + path + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    const auto arrow = s.find("() =>");
    if (arrow == std::string::npos) continue;
    std::string result = arrow + 6 <= s.size() ? s.substr(arrow + 6) : std::string();
    if (result.rfind("error", 0) == 0) result = "trap";
    // Normalise NaN spellings.
    for (const char* nan : {"f32:-nan", "f64:-nan"}) {
      if (auto at = result.find(nan); at != std::string::npos) result.replace(at, std::strlen(nan), std::string(nan, 4) + "nan");
    }
    out[s.substr(0, arrow)] = result;
  }
  ::pclose(p);
  return out;
}

TEST(Differential, SpecModulesAgreeWithWasmInterp) {
  if (std::system("wasm-interp --version >/dev/null 2>&1") != 0) KELV_MISSING_TOOL("wasm-interp");
  const char* const scripts[] = {"block", "br", "call", "endianness", "fac", "forward", "int_exprs", "labels",
                                 "left-to-right", "local_get", "memory_grow", "nop", "return", "stack", "traps",
                                 "unreachable", "unwind", "float_exprs", "conversions", "select"};
  int compared = 0;
  std::vector<std::string> mismatches;
  // Converted into a folder of this test's own, so that it never races with the spec-suite tests
  // converting the same scripts in parallel.
  const auto root = std::filesystem::path(KELV_BINARY_DIR) / "wasm-exec-differential";
  for (const char* name : scripts) {
    const auto dir = root / name;
    const auto json_path = dir / (std::string(name) + ".json");
    if (!std::filesystem::exists(json_path)) {
      std::filesystem::create_directories(dir);
      const std::string cmd = "wast2json --enable-all '" +
                              (wasm::testing::spec_suite_dir() / (std::string(name) + ".wast")).string() + "' -o '" +
                              json_path.string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) continue;
    }
    std::ifstream in(json_path);
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("commands")) continue;
    for (const auto& cmd : j["commands"]) {
      if (cmd.value("type", "") != "module" || cmd.value("module_type", "binary") != "binary") continue;
      const auto path = dir / cmd.value("filename", "");
      auto module = compile_module(wasm::testing::read_file_bytes(path));
      if (!module || !module_imports(**module).empty()) continue;
      const auto theirs = run_wasm_interp(path.string());
      Store store(StoreConfig{.fuel = 50'000'000});
      auto inst = instantiate(store, *module, {});
      if (!inst) continue;
      for (const auto& e : module_exports(**module)) {
        if (e.kind != ExternKindTag::Func) continue;
        FuncInst* f = (*inst)->export_func(e.name);
        if (!f->sig->params.empty()) continue;
        // Every export runs, in order, as wasm-interp runs them: earlier ones may change memory.
        store.set_fuel(50'000'000);
        auto r = call(store, f, {});
        auto it = theirs.find(e.name);
        if (it == theirs.end() || r.kind == OutcomeKind::OutOfFuel) continue;
        std::string ours;
        if (r.kind == OutcomeKind::Trap) {
          ours = "trap";
        } else {
          for (std::size_t i = 0; i < r.values.size(); ++i) ours += (i ? ", " : "") + describe(r.values[i]);
        }
        if (ours.find("other") != std::string::npos) continue;
        ++compared;
        if (ours != it->second) {
          mismatches.push_back(std::string(name) + " " + path.filename().string() + " " + e.name + ": ours " + ours +
                               ", wasm-interp " + it->second);
        }
      }
    }
  }
  std::string report;
  for (const auto& m : mismatches) report += "\n  " + m;
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << compared << " results differ:" << report;
  EXPECT_GT(compared, 50);
}

}  // namespace
