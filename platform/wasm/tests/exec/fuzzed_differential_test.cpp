// Differential check on fuzzed modules, against wabt's wasm-interp.
//
// Modules come from Binaryen's `wasm-opt -ttf` (translate-to-fuzz), which turns arbitrary bytes
// into a valid module whose exports call the logging imports `fuzzing-support.log-i32/i64/f32/
// f64/v128`. The seed bytes come from a fixed PRNG (one stream per seed number), so a seed
// number names the same module on every machine with the same Binaryen.
//
// Reference: wasm-interp, not Binaryen's own interpreter. `--dummy-import-func` gives every
// imported function a stand-in that prints its arguments ("called host fuzzing-support.log-i32
// (i32:7) =>"), so the logged values of both engines can be compared, and it is the engine the
// rest of our differential checks use. wasm-interp runs only the exports without parameters, in
// export order, on one instance (earlier exports change memory and globals for later ones); we
// do the same. Its number format is the comparison format: integers exact, v128 as four hex
// lanes, floats with printf's "%f" (NaN sign ignored, as the sign of a NaN result is not
// deterministic).
//
// Generation features are the ones both engines and Binaryen 108 encode alike: MVP, sign
// extension, non-trapping float-to-int, SIMD, bulk memory, multi-value, mutable globals, tail
// calls and the legacy try/catch/delegate exceptions. Binaryen 108 writes reference types with
// a pre-standard subtyping (funcref under externref) and GC with pre-standard opcodes, so neither
// is switched on: such modules would be invalid for both engines.
//
// Each export gets fuel; an export that runs out of fuel here, or does not finish in
// wasm-interp's time limit, ends the comparison of its module (the instance states diverge from
// there). Traps are compared only as "trapped": the two engines word them differently.
//
// The default run covers a fixed seed list plus the regression cases (seeds and .wat files under
// fuzzed/). `tests/fuzz/differential.sh` runs long campaigns through the same test with
// KELV_WASM_FUZZ_FIRST / KELV_WASM_FUZZ_COUNT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <string>
#include <vector>

#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store.h"

namespace {

using namespace wasm;
namespace fs = std::filesystem;

// Seeds whose modules once showed an engine fault; they always run.
const std::vector<std::uint64_t> kRegressionSeeds = {};
constexpr std::uint64_t kDefaultFirstSeed = 1;
constexpr std::uint64_t kDefaultSeedCount = 24;
constexpr std::uint64_t kFuelPerExport = 20'000'000;

const char* const kBinaryenFeatures =
    "--enable-sign-ext --enable-nontrapping-float-to-int --enable-simd --enable-bulk-memory "
    "--enable-multivalue --enable-mutable-globals --enable-tail-call --enable-exception-handling";
const char* const kInterpFeatures = "--enable-exceptions --enable-tail-call";

// One export's run: the values it logged, then its results or "trap".
struct ExportRun {
  std::string name;
  std::vector<std::string> events;
};

struct Outcome {
  bool instantiated = false;
  std::vector<ExportRun> runs;  // exports that finished, in order
  bool cut_short = false;       // a later export did not finish (time limit or fuel)
};

std::string float_text(double v, const char* kind) {
  if (std::isnan(v)) return std::string(kind) + ":nan";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%s:%f", kind, v);
  return buf;
}

std::string v128_text(std::uint64_t lo, std::uint64_t hi) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "v128 i32x4:0x%08x 0x%08x 0x%08x 0x%08x", static_cast<std::uint32_t>(lo),
                static_cast<std::uint32_t>(lo >> 32), static_cast<std::uint32_t>(hi),
                static_cast<std::uint32_t>(hi >> 32));
  return buf;
}

std::string value_text(Value::Kind kind, std::uint64_t bits, std::uint64_t high) {
  char buf[64];
  switch (kind) {
    case Value::Kind::I32: std::snprintf(buf, sizeof buf, "i32:%" PRIu32, static_cast<std::uint32_t>(bits)); return buf;
    case Value::Kind::I64: std::snprintf(buf, sizeof buf, "i64:%" PRIu64, bits); return buf;
    case Value::Kind::F32: return float_text(std::bit_cast<float>(static_cast<std::uint32_t>(bits)), "f32");
    case Value::Kind::F64: return float_text(std::bit_cast<double>(bits), "f64");
    case Value::Kind::V128: return v128_text(bits, high);
    default: return "ref";
  }
}

// wasm-interp spells a NaN "nan" or "-nan"; the sign is not deterministic.
std::string normalise_reference(std::string s) {
  for (const char* nan : {"f32:-nan", "f64:-nan"}) {
    for (auto at = s.find(nan); at != std::string::npos; at = s.find(nan, at)) s.erase(at + 4, 1);
  }
  return s;
}

// Splits "... v128 i32x4:0x00000001 0x00000002 0x00000003 0x00000004 ..." into the text with
// each vector replaced by "v128" and the vectors' 64-bit halves.
constexpr std::string_view kV128 = "v128 i32x4:";
std::string split_vectors(const std::string& s, std::vector<std::uint64_t>& halves) {
  std::string skeleton;
  std::size_t from = 0;
  for (auto at = s.find(kV128); at != std::string::npos; at = s.find(kV128, from)) {
    skeleton += s.substr(from, at - from) + "v128";
    std::size_t pos = at + kV128.size();
    std::uint32_t lane[4] = {};
    for (int i = 0; i < 4; ++i) {
      while (pos < s.size() && s[pos] == ' ') ++pos;
      char* end = nullptr;
      lane[i] = static_cast<std::uint32_t>(std::strtoul(s.c_str() + pos, &end, 16));
      pos = static_cast<std::size_t>(end - s.c_str());
    }
    halves.push_back(lane[0] | std::uint64_t{lane[1]} << 32);
    halves.push_back(lane[2] | std::uint64_t{lane[3]} << 32);
    from = pos;
  }
  return skeleton + s.substr(from);
}

// Two 32-bit lanes of a v128 holding float NaNs agree when both are quiet and, where the
// reference gives the canonical NaN, ours is canonical too. Integer lanes must be equal.
bool f32_nan(std::uint32_t x) { return (x & 0x7f800000u) == 0x7f800000u && (x & 0x007fffffu) != 0; }
bool lane_agrees(std::uint32_t ref, std::uint32_t ours) {
  if (ref == ours) return true;
  if (!f32_nan(ref) || !f32_nan(ours)) return false;
  if ((ref & 0x00400000u) == 0 || (ours & 0x00400000u) == 0) return false;
  return (ref & 0x7fffffffu) != 0x7fc00000u || (ours & 0x7fffffffu) == 0x7fc00000u;
}
bool f64_nan(std::uint64_t x) {
  return (x & 0x7ff0000000000000ull) == 0x7ff0000000000000ull && (x & 0x000fffffffffffffull) != 0;
}
bool half_agrees(std::uint64_t ref, std::uint64_t ours) {
  if (ref == ours) return true;
  if (f64_nan(ref) && f64_nan(ours) && (ref & (1ull << 51)) && (ours & (1ull << 51))) {
    const std::uint64_t canonical = 0x7ff8000000000000ull;
    return (ref & ~(1ull << 63)) != canonical || (ours & ~(1ull << 63)) == canonical;
  }
  return lane_agrees(static_cast<std::uint32_t>(ref), static_cast<std::uint32_t>(ours)) &&
         lane_agrees(static_cast<std::uint32_t>(ref >> 32), static_cast<std::uint32_t>(ours >> 32));
}

bool event_agrees(const std::string& ref, const std::string& ours) {
  if (ref == ours) return true;
  std::vector<std::uint64_t> a, b;
  if (split_vectors(ref, a) != split_vectors(ours, b)) return false;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!half_agrees(a[i], b[i])) return false;
  }
  return true;
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs wasm-interp on the module and reads its lines: "called host fuzzing-support.log-i32
// (i32:5) =>" for a logged value, "name() => i32:1, f32:2.000000" or "name() => error: ..." for
// a finished export.
Outcome run_reference(const fs::path& module) {
  Outcome out;
  const std::string cmd = "timeout 10 wasm-interp " + std::string(kInterpFeatures) +
                          " --dummy-import-func --run-all-exports " + shell_quote(module.string()) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string text;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  const int status = ::pclose(p);
  const bool timed_out = WIFEXITED(status) && WEXITSTATUS(status) == 124;
  constexpr std::string_view log_prefix = "called host fuzzing-support.log-";
  std::vector<std::string> pending;
  std::size_t start = 0;
  bool any_line = false;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const auto open = line.find('(');
    const auto close = line.rfind(") =>");
    if (line.starts_with(log_prefix) && open != std::string::npos && close != std::string::npos && close > open) {
      pending.push_back("log " + normalise_reference(line.substr(open + 1, close - open - 1)));
      any_line = true;
    } else if (const auto arrow = line.find("() =>"); arrow != std::string::npos) {
      std::string result = line.substr(arrow + 5);
      if (!result.empty() && result.front() == ' ') result.erase(0, 1);
      pending.push_back(result.starts_with("error") ? "trap" : normalise_reference(result));
      out.runs.push_back({line.substr(0, arrow), std::move(pending)});
      pending.clear();
      any_line = true;
    }
  }
  // A module wasm-interp refuses (or cannot instantiate) prints no export line at all.
  out.instantiated = any_line || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
  out.cut_short = timed_out || !pending.empty();
  return out;
}

Outcome run_ours(const std::vector<std::uint8_t>& bytes, std::string& why_not) {
  Outcome out;
  auto module = compile_module(bytes);
  if (!module) {
    why_not = "does not compile: " + module.error().display();
    return out;
  }
  std::vector<std::string>* events = nullptr;
  Linker linker;
  auto logger = [&events](Value::Kind kind) {
    return [&events, kind](HostContext&, std::span<std::uint64_t> slots) -> std::optional<Trap> {
      if (events != nullptr) events->push_back("log " + value_text(kind, slots[0], kind == Value::Kind::V128 ? slots[1] : 0));
      return std::nullopt;
    };
  };
  for (auto [name, kind] : {std::pair{"log-i32", Value::Kind::I32}, std::pair{"log-i64", Value::Kind::I64},
                            std::pair{"log-f32", Value::Kind::F32}, std::pair{"log-f64", Value::Kind::F64},
                            std::pair{"log-v128", Value::Kind::V128}}) {
    const Value::Kind params[] = {kind};
    linker.define_func("fuzzing-support", name, intern_sig(params, {}), logger(kind));
  }
  Store store(StoreConfig{.fuel = kFuelPerExport});
  auto inst = linker.instantiate(store, *module);
  if (!inst) {
    why_not = "does not instantiate: " + inst.error().display();
    return out;
  }
  out.instantiated = true;
  for (const auto& e : module_exports(**module)) {
    if (e.kind != ExternKindTag::Func) continue;
    const FuncInst* f = (*inst)->export_func(e.name);
    if (!f->sig->params.empty()) continue;
    ExportRun run{e.name, {}};
    events = &run.events;
    store.set_fuel(kFuelPerExport);
    const CallResult r = call(store, f, {});
    events = nullptr;
    if (r.kind == OutcomeKind::OutOfFuel) {
      out.cut_short = true;
      break;
    }
    if (r.kind != OutcomeKind::Value) {
      run.events.push_back("trap");
    } else {
      std::string results;
      for (const Value& v : r.values) results += (results.empty() ? "" : ", ") + value_text(v.kind, v.bits, v.high);
      run.events.push_back(results);
    }
    out.runs.push_back(std::move(run));
  }
  return out;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The seed bytes of a seed number: 2 to 16 KiB from a Mersenne twister seeded with the number
// (its raw output is fixed by the C++ standard, unlike the distributions).
std::vector<std::uint8_t> seed_bytes(std::uint64_t seed) {
  std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ull + 1);
  const std::size_t n = 2048 + rng() % (14 * 1024);
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  return bytes;
}

struct Tally {
  int modules = 0, skipped = 0, exports = 0;
  std::vector<std::string> mismatches;
};

// Compares one module's runs; the first disagreement of a module is reported (later exports
// see the state it left).
void compare_module(const std::string& label, const fs::path& module, Tally& tally) {
  std::string why_not;
  const Outcome ours = run_ours(read_bytes(module), why_not);
  const Outcome ref = run_reference(module);
  ++tally.modules;
  if (!ref.instantiated) {
    ++tally.skipped;  // refused by wasm-interp: nothing to compare against
    return;
  }
  if (!ours.instantiated) {
    tally.mismatches.push_back(label + ": wasm-interp runs it, ours " + why_not);
    return;
  }
  const std::size_t n = std::min(ours.runs.size(), ref.runs.size());
  if (ours.runs.size() != ref.runs.size() && !ours.cut_short && !ref.cut_short) {
    tally.mismatches.push_back(label + ": " + std::to_string(ours.runs.size()) + " exports run here, " +
                               std::to_string(ref.runs.size()) + " in wasm-interp");
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const ExportRun& a = ref.runs[i];
    const ExportRun& b = ours.runs[i];
    bool same = a.name == b.name && a.events.size() == b.events.size();
    for (std::size_t k = 0; same && k < a.events.size(); ++k) same = event_agrees(a.events[k], b.events[k]);
    ++tally.exports;
    if (!same) {
      std::string msg = label + " export " + b.name + " (" + module.string() + "):\n    wasm-interp:";
      for (const auto& e : a.events) msg += " [" + e + "]";
      msg += "\n    ours:       ";
      for (const auto& e : b.events) msg += " [" + e + "]";
      tally.mismatches.push_back(msg);
      return;
    }
  }
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

bool tools_present() {
  return std::system("wasm-interp --version >/dev/null 2>&1") == 0 &&
         std::system("wasm-opt --version >/dev/null 2>&1") == 0;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "kelv-wasm-fuzzdiff-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!keep_ && !path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

std::string report(const Tally& t) {
  std::string s;
  for (const auto& m : t.mismatches) s += "\n  " + m;
  return s;
}

TEST(FuzzedDifferential, BinaryenModulesAgreeWithWasmInterp) {
  if (!tools_present()) GTEST_SKIP() << "wasm-interp or wasm-opt is not installed";
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::uint64_t> seeds = kRegressionSeeds;
  const std::uint64_t first = env_number("KELV_WASM_FUZZ_FIRST", kDefaultFirstSeed);
  const std::uint64_t count = env_number("KELV_WASM_FUZZ_COUNT", kDefaultSeedCount);
  for (std::uint64_t s = first; s < first + count; ++s) seeds.push_back(s);
  Tally tally;
  for (const std::uint64_t seed : seeds) {
    const fs::path seed_file = dir.path() / ("seed-" + std::to_string(seed) + ".bin");
    const fs::path module = dir.path() / ("seed-" + std::to_string(seed) + ".wasm");
    {
      const auto bytes = seed_bytes(seed);
      std::ofstream(seed_file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
    }
    const std::string gen = "wasm-opt -ttf " + shell_quote(seed_file.string()) + " -o " + shell_quote(module.string()) +
                            " " + kBinaryenFeatures + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0) << "wasm-opt could not generate the module of seed " << seed;
    const std::size_t before = tally.mismatches.size();
    compare_module("seed " + std::to_string(seed), module, tally);
    if (tally.mismatches.size() == before) {
      fs::remove(seed_file);
      fs::remove(module);
    }
  }
  if (!tally.mismatches.empty()) dir.keep();
  std::printf("fuzzed modules: %d (%d refused by wasm-interp), exports compared: %d\n", tally.modules, tally.skipped,
              tally.exports);
  EXPECT_TRUE(tally.mismatches.empty()) << tally.mismatches.size() << " modules disagree:" << report(tally);
  EXPECT_GT(tally.exports, static_cast<int>(seeds.size()));
}

// Minimal modules reduced from fuzzed ones that once disagreed (platform/wasm/tests/exec/fuzzed).
TEST(FuzzedDifferential, RegressionModulesAgreeWithWasmInterp) {
  if (!tools_present()) GTEST_SKIP() << "wasm-interp or wasm-opt is not installed";
  const fs::path cases = fs::path(KELV_SOURCE_DIR) / "platform/wasm/tests/exec/fuzzed";
  if (!fs::exists(cases)) GTEST_SKIP() << "no regression modules yet";
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  Tally tally;
  for (const auto& entry : fs::directory_iterator(cases)) {
    if (entry.path().extension() != ".wat") continue;
    const fs::path module = dir.path() / (entry.path().stem().string() + ".wasm");
    const std::string cmd = "wat2wasm --enable-all " + shell_quote(entry.path().string()) + " -o " +
                            shell_quote(module.string()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << entry.path();
    compare_module(entry.path().filename().string(), module, tally);
  }
  EXPECT_EQ(tally.skipped, 0);
  EXPECT_TRUE(tally.mismatches.empty()) << tally.mismatches.size() << " modules disagree:" << report(tally);
}

}  // namespace
