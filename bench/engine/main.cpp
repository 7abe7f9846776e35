// Engine benchmark: runs each kernel in our interpreter, natively (gcc -O2) and in wabt's
// wasm-interp, in one run, and prints the ratios against the targets, then against V8 (Node) on
// the same kernel files; then measures
// instantiation of a module with one memory page and 100 functions, and the load time and peak
// memory of a large module, against Node's (V8) compilation of the same module.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store.h"

extern "C" int bench_fib(void);
extern "C" int bench_mem(void);
extern "C" int bench_sort(void);

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Best of `reps` runs.
template <class F>
double best_of(int reps, F&& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

double wasm_interp_time(const std::string& wasm_path) {
  const std::string cmd = std::string(KELV_WASM_INTERP) + " " + wasm_path + " --run-all-exports >/dev/null 2>&1";
  auto t = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = seconds_since(t);
  return rc == 0 ? s : -1;
}

// `--load <file> <jit|interp>`: loads the module once in this process; prints seconds, peak
// resident memory in MB, how many functions the native tier takes and how many have machine code
// afterwards.
int load_once(const std::string& path, const std::string& tier) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  const auto t = Clock::now();
  auto module = wasm::compile_module(bytes, tier == "interp" ? wasm::OptLevel::None : wasm::OptLevel::SpeedAndSize);
  const double s = seconds_since(t);
  if (!module) {
    std::fprintf(stderr, "cannot compile %s: %s\n", path.c_str(), module.error().full_display().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.4f %.1f %zu %zu\n", s, static_cast<double>(usage.ru_maxrss) / 1024.0,
              wasm::native_function_count(**module), wasm::compiled_function_count(**module));
  return 0;
}

// The large module's first answer: the export called, with arguments that make it do real work
// (an allocation: cabi_realloc(0, 0, 8, 64)) without calling any import.
constexpr const char* kFirstAnswerExport = "cabi_realloc";

// `--first-answer <file> <jit|interp>`: loads the module, instantiates it with an import that
// returns zeros for every function import, and calls `kFirstAnswerExport` once, in this process;
// prints seconds from the bytes to the answer, peak resident memory in MB and the answer.
int first_answer_once(const std::string& path, const std::string& tier) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  const auto t = Clock::now();
  auto module = wasm::compile_module(bytes, tier == "interp" ? wasm::OptLevel::None : wasm::OptLevel::SpeedAndSize);
  if (!module) {
    std::fprintf(stderr, "cannot compile %s: %s\n", path.c_str(), module.error().full_display().c_str());
    return 1;
  }
  wasm::Linker linker;
  for (const wasm::ImportInfo& i : wasm::module_imports(**module)) {
    if (i.kind != wasm::ExternKindTag::Func) {
      std::fprintf(stderr, "%s imports a non-function (%s %s)\n", path.c_str(), i.module.c_str(), i.name.c_str());
      return 1;
    }
    linker.define_func(i.module, i.name, i.func_sig, [](wasm::HostContext&, std::span<std::uint64_t> slots) {
      std::fill(slots.begin(), slots.end(), 0);
      return std::optional<wasm::Trap>();
    });
  }
  wasm::Store store;
  auto inst = linker.instantiate(store, *module);
  if (!inst) {
    std::fprintf(stderr, "cannot instantiate %s: %s\n", path.c_str(), inst.error().display().c_str());
    return 1;
  }
  wasm::FuncInst* f = (*inst)->export_func(kFirstAnswerExport);
  if (f == nullptr) {
    std::fprintf(stderr, "%s has no export %s\n", path.c_str(), kFirstAnswerExport);
    return 1;
  }
  const wasm::Value args[] = {wasm::Value::i32(0), wasm::Value::i32(0), wasm::Value::i32(8), wasm::Value::i32(64)};
  auto r = wasm::call(store, f, args);
  const double s = seconds_since(t);
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", kFirstAnswerExport, r.trap.describe().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.4f %.1f %u\n", s, static_cast<double>(usage.ru_maxrss) / 1024.0, r.values.at(0).as_i32());
  return 0;
}

// From the bytes to the first answer, ours per tier (each in a process of its own) against Node
// doing the same (compile, instantiate with the same zero-returning imports, one call).
void bench_first_answer(const char* self, const std::string& path) {
  double secs[2] = {0, 0}, peak[2] = {0, 0};
  unsigned answer[2] = {0, 0};
  for (int tier = 0; tier < 2; ++tier) {
    const std::string cmd = std::string(self) + " --first-answer " + path + (tier == 0 ? " jit" : " interp");
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) return;
    const int got = std::fscanf(out, "%lf %lf %u", &secs[tier], &peak[tier], &answer[tier]);
    ::pclose(out);
    if (got != 3) {
      std::printf("load to first answer: %s failed\n", cmd.c_str());
      return;
    }
  }
  const std::string node =
      std::string("node -e 'const b = require(\"fs\").readFileSync(process.argv[1]); const t = process.hrtime.bigint(); "
                  "const m = new WebAssembly.Module(b); const imports = {}; "
                  "for (const i of WebAssembly.Module.imports(m)) (imports[i.module] ?\?= {})[i.name] = () => 0; "
                  "const r = new WebAssembly.Instance(m, imports).exports.") +
      kFirstAnswerExport +
      "(0, 0, 8, 64); const s = Number(process.hrtime.bigint() - t) / 1e9; "
      "console.log(s, process.resourceUsage().maxRSS / 1024, r >>> 0)' " + path + " 2>/dev/null";
  double node_s = 0, node_mb = 0;
  unsigned node_answer = 0;
  FILE* out = ::popen(node.c_str(), "r");
  if (out == nullptr) return;
  const int got = std::fscanf(out, "%lf %lf %u", &node_s, &node_mb, &node_answer);
  ::pclose(out);
  std::printf("load to first answer (compile, instantiate, %s(0, 0, 8, 64) = %u): %.3f s, peak %.0f MB with the tier; "
              "%.3f s, peak %.0f MB interpreted only",
              kFirstAnswerExport, answer[0], secs[0], peak[0], secs[1], peak[1]);
  if (got != 3 || node_s <= 0) {
    std::printf("; node did not run\n");
    return;
  }
  std::printf("; Node (V8) %.3f s, peak %.0f MB (answer %u); ours/Node time %.2f, memory %.2f\n", node_s, node_mb,
              node_answer, secs[0] / node_s, peak[0] / node_mb);
}

// The large module loaded in a process of its own per tier (peak memory is per process).
void bench_large_load(const char* self) {
  const std::string path = KELV_BENCH_LARGE_MODULE;
  if (path.empty() || !std::ifstream(path)) {
    std::printf("large module load: %s not found, skipped\n", path.empty() ? "(none configured)" : path.c_str());
    return;
  }
  double secs[2] = {0, 0}, peak[2] = {0, 0};
  std::size_t funcs = 0, compiled = 0;
  for (int tier = 0; tier < 2; ++tier) {
    const std::string cmd = std::string(self) + " --load " + path + (tier == 0 ? " jit" : " interp");
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) return;
    std::size_t n = 0, c = 0;
    const int got = std::fscanf(out, "%lf %lf %zu %zu", &secs[tier], &peak[tier], &n, &c);
    ::pclose(out);
    if (got != 4) {
      std::printf("large module load: %s failed\n", cmd.c_str());
      return;
    }
    if (tier == 0) {
      funcs = n;
      compiled = c;
    }
  }
  std::printf("load %s (%zu functions for the native tier): %.3f s, peak %.0f MB with the tier (%zu compiled); "
              "%.3f s, peak %.0f MB interpreted only\n",
              path.substr(path.rfind('/') + 1).c_str(), funcs, secs[0], peak[0], compiled, secs[1], peak[1]);
  // V8 through Node, in the same run: compiling the same bytes into a module (validation
  // included, code generated lazily as ours), and the peak of its process.
  const std::string node =
      "node -e 'const b = require(\"fs\").readFileSync(process.argv[1]); const t = process.hrtime.bigint(); "
      "new WebAssembly.Module(b); const s = Number(process.hrtime.bigint() - t) / 1e9; "
      "console.log(s, process.resourceUsage().maxRSS / 1024)' " + path + " 2>/dev/null";
  FILE* out = ::popen(node.c_str(), "r");
  if (out == nullptr) return;
  double node_s = 0, node_mb = 0;
  const int got = std::fscanf(out, "%lf %lf", &node_s, &node_mb);
  ::pclose(out);
  if (got != 2 || node_s <= 0) {
    std::printf("load against Node: node did not run, skipped\n");
    return;
  }
  std::printf("load against Node (V8): %.3f s, peak %.0f MB; ours/Node time %.2f (target <= 2), memory %.2f "
              "(target <= 1)\n",
              node_s, node_mb, secs[0] / node_s, peak[0] / node_mb);
  bench_first_answer(self, path);
}

// One kernel in V8 (Node's WebAssembly, same file): best of 5 after a first call, and its result;
// nothing when node does not run.
std::optional<std::pair<double, std::uint32_t>> v8_kernel_time(const std::string& path, const char* name) {
  const std::string cmd = std::string("node ") + KELV_BENCH_V8_KERNEL + " " + path + " " + name + " 5 2>/dev/null";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  double s = 0;
  std::uint32_t result = 0;
  const int got = std::fscanf(out, "%lf %u", &s, &result);
  ::pclose(out);
  if (got != 2 || s <= 0) return std::nullopt;
  return std::pair(s, result);
}

struct KernelFile {
  const char* name;
  const char* label;
};

// Keeps this thread (and the processes it starts, which inherit the mask) on the CPU it runs on
// while it lives. On a shared host a CPU whose sibling thread is busy runs the same code up to
// 1.6x slower for seconds at a time (gcc's fib as much as ours), so ours and node each landing on
// a CPU of its own moved the ratios by as much as the differences they measure.
struct PinnedToOneCpu {
  cpu_set_t before;
  bool pinned = false;
  PinnedToOneCpu() {
    const int cpu = ::sched_getcpu();
    if (cpu < 0 || ::sched_getaffinity(0, sizeof before, &before) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToOneCpu() {
    if (pinned) (void)::sched_setaffinity(0, sizeof before, &before);
  }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;
};

// Ours (the native tier) against V8 on the same kernel files, both best of 5 after a first call,
// in rounds that alternate the two; the median of the rounds' ratios against the target (ours no
// slower than V8).
void bench_against_v8(std::span<const KernelFile> kernels, int rounds) {
  const PinnedToOneCpu pin;
  std::printf("against V8 (Node's WebAssembly, the same files), best of 5 after a first call, %d rounds%s:\n", rounds,
              pin.pinned ? ", both on one CPU" : "");
  for (const KernelFile& k : kernels) {
    const std::string path = std::string(KELV_BENCH_KERNEL_DIR) + "/" + k.name + ".wasm";
    auto module = wasm::compile_module(read_file(path), wasm::OptLevel::SpeedAndSize);
    if (!module) return;
    std::vector<double> ratios, ours_s, v8_s;
    for (int round = 0; round < rounds; ++round) {
      // A fresh instance per round, as node's: the kernels keep state in their memory, so the
      // same calls on both sides give the same result.
      wasm::Store store;
      auto inst = wasm::instantiate(store, *module, {});
      if (!inst) return;
      wasm::FuncInst* f = (*inst)->export_func(k.name);
      std::uint32_t result = 0;
      auto once = [&] {
        auto r = wasm::call(store, f, {});
        if (!r.ok()) {
          std::fprintf(stderr, "%s: %s\n", k.name, r.trap.describe().c_str());
          std::exit(1);
        }
        result = r.values[0].as_i32();
      };
      once();
      const double ours = best_of(5, once);
      const auto v8 = v8_kernel_time(path, k.name);
      if (!v8) {
        std::printf("  %-12s node did not run, skipped\n", k.label);
        return;
      }
      if (v8->second != result) {
        std::fprintf(stderr, "%s: result %u differs from V8's %u\n", k.name, result, v8->second);
        std::exit(1);
      }
      ours_s.push_back(ours);
      v8_s.push_back(v8->first);
      ratios.push_back(ours / v8->first);
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("  %-12s ours", k.label);
    for (double s : ours_s) std::printf(" %.4f", s);
    std::printf(" s, V8");
    for (double s : v8_s) std::printf(" %.4f", s);
    std::printf(" s; ours/V8");
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf(", median %.2f (target <= 1.0) %s\n", median, median <= 1.0 ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--load") return load_once(argv[2], argv[3]);
  if (argc > 3 && std::string(argv[1]) == "--first-answer") return first_answer_once(argv[2], argv[3]);
  const bool only_instantiate = argc > 1 && std::string(argv[1]) == "--instantiate";
  // `--v8`: only the kernels against V8.
  const KernelFile v8_files[] = {{"bench_fib", "fib(32)"}, {"bench_mem", "memory loop"}, {"bench_sort", "sort+hash"}};
  if (argc > 1 && std::string(argv[1]) == "--v8") {
    bench_against_v8(v8_files, 3);
    return 0;
  }
  // `--profile <kernel>`: runs only our engine on one kernel, a few times (for perf).
  const std::string profile = argc > 2 && std::string(argv[1]) == "--profile" ? argv[2] : "";
  const int profile_runs = argc > 3 ? std::atoi(argv[3]) : 10;
  // `--profile <kernel> [runs] [jit|interp|template|optimised]`: which tier to profile (the native
  // tier with tier-up by default; `template`: without the optimising tier; `optimised`: that tier
  // on every function from its first call).
  const std::string profile_tier = argc > 4 ? argv[4] : "jit";
  // perf report names the generated code from /tmp/perf-<pid>.map.
  if (!profile.empty()) wasm::exec::set_perf_map(true);
  if (profile_tier == "template") wasm::exec::set_optimising_tier(wasm::exec::OptimisingTier::Off);
  if (profile_tier == "optimised") wasm::exec::set_optimising_tier(wasm::exec::OptimisingTier::Always);
  struct Kernel {
    const char* name;
    const char* label;
    int (*native)(void);
  } kernels[] = {
      {"bench_fib", "fib(32)", bench_fib},
      {"bench_mem", "memory loop", bench_mem},
      {"bench_sort", "sort+hash", bench_sort},
  };
  std::printf("%-12s %9s %9s %9s %9s | %10s %10s | %10s %10s\n", "kernel", "jit s", "interp s", "native s",
              "w-interp s", "jit/nat", "interp/nat", "jit/w-int", "intp/w-int");
  for (const auto& k : kernels) {
    if (only_instantiate) break;
    if (!profile.empty() && profile != k.name) continue;
    const std::string path = std::string(KELV_BENCH_KERNEL_DIR) + "/" + k.name + ".wasm";
    // Ours twice: with the native tier (the runtime's setting) and interpreter only.
    double ours[2] = {0, 0};
    std::uint32_t ours_result = 0;
    for (int tier = 0; tier < 2; ++tier) {
      const wasm::OptLevel opt = tier == 0 ? wasm::OptLevel::SpeedAndSize : wasm::OptLevel::None;
      if (!profile.empty() && (profile_tier == "interp") != (tier == 1)) continue;
      auto module = wasm::compile_module(read_file(path), opt);
      if (!module) {
        std::fprintf(stderr, "cannot compile %s: %s\n", path.c_str(), module.error().full_display().c_str());
        return 1;
      }
      wasm::Store store;
      auto inst = wasm::instantiate(store, *module, {});
      if (!inst) {
        std::fprintf(stderr, "cannot instantiate: %s\n", inst.error().display().c_str());
        return 1;
      }
      wasm::FuncInst* f = (*inst)->export_func(k.name);
      std::uint32_t result = 0;
      ours[tier] = best_of(profile.empty() ? 5 : 1, [&] {
        auto r = wasm::call(store, f, {});
        if (!r.ok()) {
          std::fprintf(stderr, "%s: %s\n", k.name, r.trap.describe().c_str());
          std::exit(1);
        }
        result = r.values[0].as_i32();
      });
      if (!profile.empty()) {
        for (int i = 1; i < profile_runs; ++i) (void)wasm::call(store, f, {});
        std::printf("%-12s %10.4f\n", k.label, ours[tier]);
        return 0;
      }
      if (tier == 1 && result != ours_result) {
        std::fprintf(stderr, "%s: interpreter result %u differs from native tier %u\n", k.name, result, ours_result);
        return 1;
      }
      ours_result = result;
    }
    volatile int native_result = 0;
    const double native = best_of(5, [&] { native_result = k.native(); });
    if (static_cast<std::uint32_t>(native_result) != ours_result) {
      std::fprintf(stderr, "%s: result %u differs from native %d\n", k.name, ours_result, native_result);
      return 1;
    }
    const double interp = wasm_interp_time(path);
    std::printf("%-12s %9.4f %9.4f %9.4f %9.4f | %10.2f %10.2f | %10.3f %10.3f\n", k.label, ours[0], ours[1], native,
                interp, ours[0] / native, ours[1] / native, interp > 0 ? ours[0] / interp : -1.0,
                interp > 0 ? ours[1] / interp : -1.0);
  }
  std::printf("targets: ours/native <= 8, ours/wasm-interp <= 0.1\n");
  if (!only_instantiate && profile.empty()) {
    bench_against_v8(v8_files, 3);
  }

  // Instantiation: one page of memory, 100 small functions.
  std::string wat = "(module (memory (export \"memory\") 1)\n";
  for (int i = 0; i < 100; ++i) {
    wat += "(func (export \"f" + std::to_string(i) + "\") (param i32) (result i32) (i32.add (local.get 0) (i32.const " +
           std::to_string(i) + ")))\n";
  }
  wat += "(data (i32.const 0) \"hello\"))";
  {
    std::ofstream(std::string("/tmp/bench-engine-inst.wat")) << wat;
    const std::string cmd = std::string(KELV_WAT2WASM) + " /tmp/bench-engine-inst.wat -o /tmp/bench-engine-inst.wasm";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  auto small = wasm::compile_module(read_file("/tmp/bench-engine-inst.wasm"));
  if (!small) return 1;
  const int kInst = only_instantiate ? 200000 : 2000;
  auto t = Clock::now();
  for (int i = 0; i < kInst; ++i) {
    wasm::Store store;
    auto inst = wasm::instantiate(store, *small, {});
    if (!inst) return 1;
  }
  const double per_store = seconds_since(t) / kInst;
  wasm::Store shared;
  constexpr int kShared = 5000;  // below the store's instance limit
  t = Clock::now();
  for (int i = 0; i < kShared; ++i) {
    auto inst = wasm::instantiate(shared, *small, {});
    if (!inst) return 1;
  }
  const double per_inst = seconds_since(t) / kShared;
  std::printf("instantiate (1 page, 100 functions): %.2f us with a new store, %.2f us into an existing store "
              "(target < 20 us)\n",
              per_store * 1e6, per_inst * 1e6);
  // What one request pays: a fresh store, an instance and one call (fiber included).
  const wasm::Value arg[] = {wasm::Value::i32(1)};
  t = Clock::now();
  for (int i = 0; i < kInst; ++i) {
    wasm::Store store;
    auto inst = wasm::instantiate(store, *small, {});
    if (!inst) return 1;
    auto r = wasm::call(store, (*inst)->export_func("f7"), arg);
    if (!r.ok() || r.values[0].as_i32() != 8) return 1;
  }
  std::printf("new store + instantiate + one call: %.2f us\n", seconds_since(t) / kInst * 1e6);
  if (!only_instantiate) bench_large_load(argv[0]);
  return 0;
}
