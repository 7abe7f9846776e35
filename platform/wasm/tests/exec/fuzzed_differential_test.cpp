// Differential check on fuzzed modules, against wabt's wasm-interp.
//
// Modules come from Binaryen's `wasm-opt -ttf` (translate-to-fuzz), which turns arbitrary bytes
// into a valid module whose exports call the logging imports `fuzzing-support.log-i32/i64/f32/
// f64/v128`. The seed bytes come from a fixed PRNG (one stream per seed number), so a seed
// number names the same module on every machine with the same Binaryen.
//
// Two references, each with its own conventions:
// - wasm-interp (wabt), the engine of our other differential checks. `--dummy-import-func` gives
//   every imported function a stand-in that prints its arguments ("called host
//   fuzzing-support.log-i32(i32:7) =>"), so logged values can be compared. It runs only the
//   exports without parameters, in export order, on one instance (earlier exports change memory
//   and globals for later ones); we do the same. Its number format is lossy for floats (printf
//   "%f"), exact for integers and v128 lanes.
// - Binaryen's own interpreter (`wasm-opt --fuzz-exec-before`): every export, with zero
//   arguments, the module's `hangLimitInitializer` called before each; values printed in full
//   (floats as the shortest decimal of their double value, NaN payloads included). It reaches
//   the functions with parameters that wasm-interp leaves out and checks floats bit for bit.
// Generation features are the ones both engines and Binaryen 108 encode alike: MVP, sign
// extension, non-trapping float-to-int, SIMD, bulk memory, multi-value, mutable globals, tail
// calls and the legacy try/catch/delegate exceptions. Binaryen 108 writes reference types with
// a pre-standard subtyping (funcref under externref) and GC with pre-standard opcodes, so neither
// is switched on: such modules would be invalid for both engines.
//
// A float operation whose input is a NaN may give any quiet NaN (x86, and so this engine, keeps
// the input's payload; both references make it canonical), and such bits reach a log through
// memory, a lane extraction or a reinterpretation, where no rule tells them apart. So both
// references check the module as Binaryen's `--denan` pass leaves it: every scalar
// float result that is a NaN becomes 0. Binaryen 108 leaves v128 values alone; their NaN lanes
// are compared by the rule of lane_agrees below, and a NaN lane that leaks into an integer
// (extract_lane of another shape) can still show a difference that is not a fault: reduce it
// (wasm-reduce with KELV_WASM_FUZZ_MODULE) before believing it.
//
// Each export gets fuel; an export that runs out of fuel here, or does not finish in
// wasm-interp's time limit, ends the comparison of its module (the instance states diverge from
// there). Traps are compared only as "trapped": the two engines word them differently.
//
// The default run covers a fixed seed list plus the regression cases (seeds and .wat files under
// fuzzed/). `tests/fuzz/differential.sh` runs long campaigns through the same test with
// KELV_WASM_FUZZ_FIRST / KELV_WASM_FUZZ_COUNT; KELV_WASM_FUZZ_MODULE=m.wasm compares one given
// module instead (the test command for wasm-reduce when minimising a disagreement).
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
#include "support/testing/tools.h"

namespace {

using namespace wasm;
namespace fs = std::filesystem;

// Seeds whose modules once showed an engine fault; they always run.
const std::vector<std::uint64_t> kRegressionSeeds = {};

// Known differences: seeds that differential.sh flags but that are not faults, each reduced to
// the one operation where a NaN lane leaks into observable bits. Every one is a SIMD float
// operation whose result NaN the rules leave open: when all NaN inputs are canonical (or there
// are none, as for the square root of a negative number) the result may be a canonical NaN of
// either sign; when an input NaN is not canonical, any arithmetic (quiet) NaN. Our engine keeps
// what x86 gives (the input's payload and sign), Binaryen's interpreter makes the result
// canonical; both tiers agree, and each case below agrees with both references as soon as the
// input NaN is made a positive canonical one. Don't chase them again:
// - 5114 (export func_15): f32x4.sub(k, f32x4.neg(0x..ffffffa6)) keeps 0x7fffffa6 in lane 3
//   (Binaryen: 0x7fc00000); i8x16.extract_lane_s 12 reads its low byte (-90 against 0) into a
//   br_if, so the loop runs a different number of times and logs differ.
// - 5665 (export func_14): an all-ones i32x4.lt_u mask (0xffffffff is a NaN) divided by
//   f32x4.div stays 0xffffffff (Binaryen: 0x7fc00000); the logged v128 shows it after i8x16.add.
// - 8182 (export func_11): f64x2.add(k, 0xffff80020000ffe4) keeps that NaN (Binaryen:
//   0x7ff8000000000000), and a v128.store of it in an earlier export changes hashMemory's
//   logged value.
// - 12838 (export func_0): f32x4.sqrt of a negative lane gives +NaN 0x7fc00000 (Binaryen -NaN
//   0xffc00000); f64x2.extract_lane 1 reads that lane as the high half of an f64, so the f64
//   result differs in its sign only.
constexpr std::uint64_t kDefaultFirstSeed = 1;
constexpr std::uint64_t kDefaultSeedCount = 80;
constexpr std::uint64_t kFuelPerExport = 20'000'000;

const char* const kBinaryenFeatures =
    "--enable-sign-ext --enable-nontrapping-float-to-int --enable-simd --enable-bulk-memory "
    "--enable-multivalue --enable-mutable-globals --enable-tail-call --enable-exception-handling";
const char* const kInterpFeatures = "--enable-exceptions --enable-tail-call";

// One export's run: "log <values>" for each logged value, then its results (empty for none)
// or "trap", in the reference's own spelling. Our runs keep the values themselves, so that each
// reference's spelling can be read back with the types we know.
struct ExportRun {
  std::string name;
  std::vector<std::string> events;
};

struct Event {
  enum class Type { Log, Result, Trap } type = Type::Result;
  std::vector<Value> values;
};

struct OurRun {
  std::string name;
  std::vector<Event> events;
  std::uint64_t fuel_left = 0;  // the store's fuel after the export returned
};

template <class Run>
struct Outcome {
  bool instantiated = false;
  std::vector<Run> runs;   // exports that finished, in order
  bool cut_short = false;  // a later export did not finish (time limit, host limit or fuel)
};

// Which reference and its conventions: wasm-interp runs the exports without parameters on one
// instance; Binaryen runs every export with zero arguments and calls the module's
// `hangLimitInitializer` export before each one (so that every export gets its full loop and
// recursion budget).
enum class Reference { WasmInterp, Binaryen };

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

// Two NaNs agree when they are the same bits or both quiet. An operation whose input is a NaN may
// give any quiet NaN (the engines differ: x86 keeps the input's payload, Binaryen makes it
// canonical), so which quiet NaN is not compared; a signalling NaN only moves (loads, stores,
// locals, abs/neg/copysign, reinterpretation) and must keep its bits exactly. Integer lanes must
// be equal; a lane pair that is not two NaNs of either width is compared bit for bit.
bool f32_nan(std::uint32_t x) { return (x & 0x7f800000u) == 0x7f800000u && (x & 0x007fffffu) != 0; }
bool lane_agrees(std::uint32_t ref, std::uint32_t ours) {
  if (ref == ours) return true;
  return f32_nan(ref) && f32_nan(ours) && (ref & 0x00400000u) != 0 && (ours & 0x00400000u) != 0;
}
bool f64_nan(std::uint64_t x) {
  return (x & 0x7ff0000000000000ull) == 0x7ff0000000000000ull && (x & 0x000fffffffffffffull) != 0;
}
bool half_agrees(std::uint64_t ref, std::uint64_t ours) {
  if (ref == ours) return true;
  if (f64_nan(ref) && f64_nan(ours) && (ref & (1ull << 51)) && (ours & (1ull << 51))) return true;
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
Outcome<ExportRun> run_wasm_interp(const fs::path& module) {
  Outcome<ExportRun> out;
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

Outcome<OurRun> run_ours(const std::vector<std::uint8_t>& bytes, Reference convention, std::string& why_not,
                         OptLevel opt = OptLevel::SpeedAndSize) {
  Outcome<OurRun> out;
  auto module = compile_module(bytes, opt);
  if (!module) {
    why_not = "does not compile: " + module.error().display();
    return out;
  }
  std::vector<Event>* events = nullptr;
  Linker linker;
  auto logger = [&events](Value::Kind kind) {
    return [&events, kind](HostContext&, std::span<std::uint64_t> slots) -> std::optional<Trap> {
      if (events != nullptr) {
        events->push_back({Event::Type::Log, {Value{kind, slots[0], kind == Value::Kind::V128 ? slots[1] : 0}}});
      }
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
  const FuncInst* hang_reset =
      convention == Reference::Binaryen ? (*inst)->export_func("hangLimitInitializer") : nullptr;
  for (const auto& e : module_exports(**module)) {
    if (e.kind != ExternKindTag::Func) continue;
    const FuncInst* f = (*inst)->export_func(e.name);
    if (convention == Reference::WasmInterp && !f->sig->params.empty()) continue;
    std::vector<Value> args;
    for (Value::Kind k : f->sig->params) args.push_back(Value{k, 0, 0});
    OurRun run{e.name, {}};
    store.set_fuel(kFuelPerExport);
    if (hang_reset != nullptr && hang_reset->sig->params.empty()) (void)call(store, hang_reset, {});
    events = &run.events;
    const CallResult r = call(store, f, args);
    events = nullptr;
    run.fuel_left = store.remaining_fuel();
    if (r.kind == OutcomeKind::OutOfFuel) {
      out.cut_short = true;
      break;
    }
    if (r.kind != OutcomeKind::Value) {
      run.events.push_back({Event::Type::Trap, {}});
    } else {
      run.events.push_back({Event::Type::Result, r.values});
    }
    out.runs.push_back(std::move(run));
  }
  return out;
}

// Our event in wasm-interp's spelling.
std::string interp_text(const Event& e) {
  if (e.type == Event::Type::Trap) return "trap";
  std::string s = e.type == Event::Type::Log ? "log " : "";
  for (std::size_t i = 0; i < e.values.size(); ++i) {
    s += (i ? ", " : "") + value_text(e.values[i].kind, e.values[i].bits, e.values[i].high);
  }
  return s;
}

// Runs Binaryen's interpreter (`wasm-opt --fuzz-exec-before`) and reads its lines:
// "[fuzz-exec] calling NAME", "[LoggingExternalInterface logging V]", "[fuzz-exec] note result:
// NAME => V", "[trap ...]"; an uncaught exception ("[exception thrown: ...]") counts as a trap,
// a "[host limit ...]" ends the comparison.
Outcome<ExportRun> run_binaryen(const fs::path& module) {
  Outcome<ExportRun> out;
  const std::string cmd = "timeout 20 wasm-opt " + std::string(kBinaryenFeatures) + " --fuzz-exec-before " +
                          shell_quote(module.string()) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string text;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  const int status = ::pclose(p);
  const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.instantiated = finished || text.find("[fuzz-exec] calling") != std::string::npos;
  std::optional<ExportRun> current;
  bool finished_current = false;
  auto close_current = [&] {
    if (current && finished_current) out.runs.push_back(std::move(*current));
    current.reset();
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view calling = "[fuzz-exec] calling ", logging = "[LoggingExternalInterface logging ",
                               note = "[fuzz-exec] note result: ";
    if (line.starts_with(calling)) {
      if (current && !finished_current) current->events.push_back("");  // void result
      finished_current = true;
      close_current();
      if (out.cut_short) break;
      current = ExportRun{line.substr(calling.size()), {}};
      finished_current = false;
    } else if (!current) {
      continue;
    } else if (line.starts_with(logging) && line.ends_with("]")) {
      current->events.push_back("log " + line.substr(logging.size(), line.size() - logging.size() - 1));
    } else if (line.starts_with(note)) {
      const auto arrow = line.find(" => ");
      current->events.push_back(arrow == std::string::npos ? "" : line.substr(arrow + 4));
      finished_current = true;
    } else if (line.starts_with("[trap") || line.starts_with("[exception")) {
      current->events.push_back("trap");
      finished_current = true;
    } else if (line.starts_with("[host limit")) {
      out.cut_short = true;
      current.reset();
    }
  }
  if (current && !finished_current && finished) {
    current->events.push_back("");
    finished_current = true;
  }
  close_current();
  if (!finished) out.cut_short = true;
  return out;
}

// Scalar NaNs, by the rule of lane_agrees.
bool nan_agrees(std::uint64_t ref, std::uint64_t ours, int bits) {
  const std::uint64_t quiet = std::uint64_t{1} << (bits == 32 ? 22 : 51);
  if (ref == ours) return true;
  return (ref & quiet) != 0 && (ours & quiet) != 0;
}

// One value in Binaryen's spelling against ours: integers in decimal (either sign), a logged
// i64 as its low and high 32-bit halves, floats as the shortest decimal of their double value
// ("nan", "-nan:0x7fffc1", "inf"), v128 as "i32x4 0x.. 0x.. 0x.. 0x..".
bool binaryen_value_agrees(const std::string& ref, const Value& v, bool logged) {
  const char* c = ref.c_str();
  char* end = nullptr;
  switch (v.kind) {
    case Value::Kind::I32: return static_cast<std::uint32_t>(std::strtoll(c, &end, 10)) == static_cast<std::uint32_t>(v.bits);
    case Value::Kind::I64: {
      if (logged && ref.find(' ') != std::string::npos) {
        const auto lo = static_cast<std::uint32_t>(std::strtoll(c, &end, 10));
        const auto hi = static_cast<std::uint32_t>(std::strtoll(end, nullptr, 10));
        return (lo | std::uint64_t{hi} << 32) == v.bits;
      }
      return static_cast<std::uint64_t>(ref.starts_with("-") ? std::strtoll(c, &end, 10) : std::strtoull(c, &end, 10)) ==
             v.bits;
    }
    case Value::Kind::F32:
    case Value::Kind::F64: {
      const int bits = v.kind == Value::Kind::F32 ? 32 : 64;
      const std::uint64_t ours = bits == 32 ? (v.bits & 0xffffffffu) : v.bits;
      const bool ours_nan = bits == 32 ? f32_nan(static_cast<std::uint32_t>(ours)) : f64_nan(ours);
      const auto nan_at = ref.find("nan");
      if (nan_at != std::string::npos) {
        if (!ours_nan) return false;
        const int mantissa = bits == 32 ? 23 : 52;
        std::uint64_t payload = std::uint64_t{1} << (mantissa - 1);
        if (const auto colon = ref.find(':'); colon != std::string::npos) payload = std::strtoull(c + colon + 1, nullptr, 16);
        const std::uint64_t exp = bits == 32 ? 0x7f800000ull : 0x7ff0000000000000ull;
        const std::uint64_t sign = ref.starts_with("-") ? std::uint64_t{1} << (bits - 1) : 0;
        return nan_agrees(sign | exp | payload, ours, bits);
      }
      if (ours_nan) return false;
      const double d = std::strtod(c, &end);
      return bits == 32 ? std::bit_cast<std::uint32_t>(static_cast<float>(d)) == static_cast<std::uint32_t>(ours)
                        : std::bit_cast<std::uint64_t>(d) == ours;
    }
    case Value::Kind::V128: {
      std::vector<std::uint64_t> halves;
      if (split_vectors("v128 i32x4:" + (ref.starts_with("i32x4 ") ? ref.substr(6) : ref), halves) != "v128") return false;
      return half_agrees(halves[0], v.bits) && half_agrees(halves[1], v.high);
    }
    default: return false;
  }
}

bool binaryen_event_agrees(const std::string& ref, const Event& e) {
  if (e.type == Event::Type::Trap) return ref == "trap";
  if (ref == "trap") return false;
  std::string body = ref;
  if (e.type == Event::Type::Log) {
    if (!body.starts_with("log ")) return false;
    return e.values.size() == 1 && binaryen_value_agrees(body.substr(4), e.values[0], true);
  }
  if (body.starts_with("log ")) return false;
  if (e.values.empty()) return body.empty();
  if (e.values.size() == 1) return binaryen_value_agrees(body, e.values[0], false);
  if (!body.starts_with("(") || !body.ends_with(")")) return false;
  body = body.substr(1, body.size() - 2);
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const auto comma = body.find(", ", from);
    parts.push_back(body.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 2;
  }
  if (parts.size() != e.values.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!binaryen_value_agrees(parts[i], e.values[i], false)) return false;
  }
  return true;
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

// Compares one module's runs against a reference; the first disagreement of a module is
// reported (later exports see the state it left).
void compare_module(const std::string& label, const fs::path& module, Reference reference, Tally& tally) {
  std::string why_not;
  const Outcome<OurRun> ours = run_ours(read_bytes(module), reference, why_not);
  const Outcome<ExportRun> ref = reference == Reference::WasmInterp ? run_wasm_interp(module) : run_binaryen(module);
  const char* ref_name = reference == Reference::WasmInterp ? "wasm-interp" : "binaryen";
  ++tally.modules;
  if (!ref.instantiated) {
    ++tally.skipped;  // refused by the reference: nothing to compare against
    std::printf("%s: refused by %s\n", label.c_str(), ref_name);
    return;
  }
  if (!ours.instantiated) {
    tally.mismatches.push_back(label + ": " + ref_name + " runs it, ours " + why_not);
    return;
  }
  // The native tier against the interpreter: the same events bit for bit, the same fuel left
  // after every export, the same point where fuel ran out.
  if (native_tier_available()) {
    std::string why_not_interp;
    const Outcome<OurRun> interp = run_ours(read_bytes(module), reference, why_not_interp, OptLevel::None);
    bool same = interp.instantiated && interp.cut_short == ours.cut_short && interp.runs.size() == ours.runs.size();
    for (std::size_t i = 0; same && i < ours.runs.size(); ++i) {
      const OurRun& a = ours.runs[i];
      const OurRun& b = interp.runs[i];
      same = a.name == b.name && a.fuel_left == b.fuel_left && a.events.size() == b.events.size();
      for (std::size_t k = 0; same && k < a.events.size(); ++k) {
        same = a.events[k].type == b.events[k].type && a.events[k].values.size() == b.events[k].values.size();
        for (std::size_t v = 0; same && v < a.events[k].values.size(); ++v) {
          same = a.events[k].values[v].bits == b.events[k].values[v].bits &&
                 a.events[k].values[v].high == b.events[k].values[v].high;
        }
      }
      if (!same) {
        tally.mismatches.push_back(label + " export " + a.name + " (" + module.string() +
                                   "): the native tier and the interpreter differ (fuel left " +
                                   std::to_string(a.fuel_left) + " against " + std::to_string(b.fuel_left) + ")");
        return;
      }
    }
    if (!same) {
      tally.mismatches.push_back(label + " (" + module.string() + "): the native tier and the interpreter differ");
      return;
    }
  }
  const std::size_t n = std::min(ours.runs.size(), ref.runs.size());
  if (ours.runs.size() != ref.runs.size() && !ours.cut_short && !ref.cut_short) {
    tally.mismatches.push_back(label + ": " + std::to_string(ours.runs.size()) + " exports run here, " +
                               std::to_string(ref.runs.size()) + " in " + ref_name);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const ExportRun& a = ref.runs[i];
    const OurRun& b = ours.runs[i];
    bool same = a.name == b.name && a.events.size() == b.events.size();
    for (std::size_t k = 0; same && k < a.events.size(); ++k) {
      same = reference == Reference::WasmInterp ? event_agrees(a.events[k], interp_text(b.events[k]))
                                                : binaryen_event_agrees(a.events[k], b.events[k]);
    }
    ++tally.exports;
    if (!same) {
      std::string msg = label + " export " + b.name + " (" + module.string() + "):\n    " + ref_name + ":";
      for (const auto& e : a.events) msg += " [" + e + "]";
      msg += "\n    ours:";
      for (const auto& e : b.events) msg += " [" + interp_text(e) + "]";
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

TEST(FuzzedDifferential, GeneratedModulesAgreeWithReferences) {
  if (!tools_present()) KELV_MISSING_TOOL("wasm-interp", "wasm-opt");
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::uint64_t> seeds = kRegressionSeeds;
  const std::uint64_t first = env_number("KELV_WASM_FUZZ_FIRST", kDefaultFirstSeed);
  const std::uint64_t count = env_number("KELV_WASM_FUZZ_COUNT", kDefaultSeedCount);
  for (std::uint64_t s = first; s < first + count; ++s) seeds.push_back(s);
  Tally tally;
  // One given module instead of the seeds (for reducing a disagreement with wasm-reduce).
  if (const char* given = std::getenv("KELV_WASM_FUZZ_MODULE"); given != nullptr && *given != '\0') {
    compare_module(given, given, Reference::WasmInterp, tally);
    compare_module(given, given, Reference::Binaryen, tally);
    seeds.clear();
  }
  for (const std::uint64_t seed : seeds) {
    const fs::path seed_file = dir.path() / ("seed-" + std::to_string(seed) + ".bin");
    const fs::path module = dir.path() / ("seed-" + std::to_string(seed) + ".wasm");
    {
      const auto bytes = seed_bytes(seed);
      std::ofstream(seed_file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
    }
    // Odd seeds are optimised after generation (-O2): the optimiser's code shapes (locals
    // reused through local.tee, folded constants, branches on comparisons) are the ones the
    // translator's specialised forms look for.
    const std::string gen = "wasm-opt -ttf " + shell_quote(seed_file.string()) + " --denan" +
                            (seed % 2 == 1 ? " -O2" : "") + " -o " + shell_quote(module.string()) + " " +
                            kBinaryenFeatures + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0) << "wasm-opt could not generate the module of seed " << seed;
    const std::size_t before = tally.mismatches.size();
    compare_module("seed " + std::to_string(seed), module, Reference::WasmInterp, tally);
    compare_module("seed " + std::to_string(seed), module, Reference::Binaryen, tally);
    if (tally.mismatches.size() == before) {
      fs::remove(seed_file);
      fs::remove(module);
    }
  }
  if (!tally.mismatches.empty()) dir.keep();
  std::printf("fuzzed modules: %d comparisons (%d refused by the reference), exports compared: %d\n", tally.modules, tally.skipped,
              tally.exports);
  EXPECT_TRUE(tally.mismatches.empty()) << tally.mismatches.size() << " modules disagree:" << report(tally);
  EXPECT_GE(tally.exports, static_cast<int>(seeds.size()));
}

// Minimal modules reduced from fuzzed ones that once disagreed (platform/wasm/tests/exec/fuzzed).
TEST(FuzzedDifferential, RegressionModulesAgreeWithReferences) {
  if (!tools_present()) KELV_MISSING_TOOL("wasm-interp", "wasm-opt");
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
    compare_module(entry.path().filename().string(), module, Reference::WasmInterp, tally);
    compare_module(entry.path().filename().string(), module, Reference::Binaryen, tally);
  }
  EXPECT_EQ(tally.skipped, 0);
  EXPECT_TRUE(tally.mismatches.empty()) << tally.mismatches.size() << " modules disagree:" << report(tally);
}

}  // namespace
