// WASI preview 1: the wasi-testsuite cases that need no preopened directory, plus the linker's
// errors and fallbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "wasm/linker.h"
#include "wasm/store.h"
#include "wasm/wasi_p1.h"
#include "wat_helper.h"
#include "wasm/testing/task_pool.h"

namespace {

using namespace wasm;
namespace fs = std::filesystem;

// Runs guests against the WASI preview 1 functions and checks what they print, how they end and
// how long they wait. The suite cases go from a .wasm file through run_wasi, which compiles, links
// and calls _start, and the outcome is compared with the JSON file beside the module. Other tests
// link small text modules directly, to check that stores sharing a linker keep separate contexts,
// that environments are read lazily and that a missing import is named. The last tests drive
// sleeping guests, on a small pool and through interruption and early destruction.
struct WasiRun {
  CallResult result;
  std::string out;
  std::string err;
  std::string error;  // compile or link failure
};

// A compile or link failure fills only error and leaves result at its default, so callers check
// error first. The sinks append to the local run by reference; it is declared before the config
// and the store, so it outlives both.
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
  // One linker for every run, each store with its own context: the way the module host runs
  // core modules.
  static const Linker linker = [] {
    Linker l;
    add_wasi_p1(l);
    return l;
  }();
  Store store(StoreConfig{.fuel = 10'000'000'000ull});
  set_wasi_p1_config(store, cfg);
  auto inst = linker.instantiate(store, *module);
  if (!inst) {
    run.error = inst.error().display();
    return run;
  }
  run.result = call(store, (*inst)->export_func("_start"), {});
  return run;
}

// A language folder that is absent is passed over, so a partial checkout yields fewer cases
// instead of an error.
std::vector<fs::path> suite_cases() {
  std::vector<fs::path> out;
  const fs::path root = fs::path(KELV_TESTDATA_DIR) / "wasi-testsuite";
  for (const char* lang : {"assemblyscript", "c", "rust"}) {
    if (!fs::is_directory(root / lang)) continue;
    for (const auto& e : fs::directory_iterator(root / lang)) {
      if (e.path().extension() == ".wasm") out.push_back(e.path());
    }
  }
  // Directory iteration has no specified order; sorting keeps the order of the cases the same
  // between runs.
  std::sort(out.begin(), out.end());
  return out;
}

// Three stores use one linker: one without a context, one with 1 argument and 2 variables, one
// with 3 arguments and 1 variable. The counts differ so that a mixed-up context shows.
TEST(WasiP1, OneLinkerServesStoresWithTheirOwnContexts) {
  auto module = compile_module(test_support::wat(R"((module
    (import "wasi_snapshot_preview1" "environ_sizes_get" (func $sizes (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "args_sizes_get" (func $args (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
    (memory (export "memory") 1)
    (data (i32.const 100) "out")
    (func (export "env_count") (result i32) (drop (call $sizes (i32.const 0) (i32.const 4))) (i32.load (i32.const 0)))
    (func (export "arg_count") (result i32) (drop (call $args (i32.const 0) (i32.const 4))) (i32.load (i32.const 0)))
    (func (export "write") (result i32)
      (i32.store (i32.const 8) (i32.const 100)) (i32.store (i32.const 12) (i32.const 3))
      (call $write (i32.const 1) (i32.const 8) (i32.const 1) (i32.const 16)))))"));
  ASSERT_TRUE(module.has_value());
  Linker linker;
  add_wasi_p1(linker);
  struct Run {
    std::size_t args, env;
    bool has_context;
    std::string out;
  };
  // All elements are in place before the loop because each sink keeps a reference to its own;
  // adding to the vector later could move them. The vector also precedes the stores, so it is
  // destroyed after them.
  std::vector<Run> runs = {{0, 0, false, {}}, {1, 2, true, {}}, {3, 1, true, {}}};
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<Instance*> instances;
  for (auto& run : runs) {
    stores.push_back(std::make_unique<Store>());
    if (run.has_context) {
      auto cfg = std::make_shared<WasiP1Config>();
      cfg->args.assign(run.args, "a");
      for (std::size_t i = 0; i < run.env; ++i) cfg->env.emplace_back("K" + std::to_string(i), "v");
      cfg->stdout_sink = [&run](std::span<const std::uint8_t> b) { run.out.append(b.begin(), b.end()); };
      set_wasi_p1_config(*stores.back(), cfg);
    }
    auto inst = linker.instantiate(*stores.back(), *module);
    ASSERT_TRUE(inst.has_value());
    instances.push_back(*inst);
  }
  // Interleaved: each store keeps seeing its own context.
  for (int round = 0; round < 2; ++round) {
    // Each size call writes its count at address 0, which the guest loads back. The store without
    // a context must answer 0 for both counts, and its write must still report success.
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Store& store = *stores[i];
      EXPECT_EQ(call(store, instances[i]->export_func("arg_count"), {}).values.at(0).as_i32(), runs[i].args);
      EXPECT_EQ(call(store, instances[i]->export_func("env_count"), {}).values.at(0).as_i32(), runs[i].env);
      EXPECT_EQ(call(store, instances[i]->export_func("write"), {}).values.at(0).as_i32(), 0u);
    }
  }
  EXPECT_EQ(runs[0].out, "");  // no context: the output goes nowhere
  // Each write sends the 3 bytes at address 100, described by the pair at address 8, and two
  // rounds give the text twice.
  EXPECT_EQ(runs[1].out, "outout");
  EXPECT_EQ(runs[2].out, "outout");
}

// A context's environment source is asked once, when the guest first reads its environment, and
// a context set in place of another is read afresh (not the environment joined from the first).
TEST(WasiP1, AnEnvironmentSourceIsAskedOnceOnTheFirstRead) {
  // environ_get puts the table of pointers at 64 and the strings at 128, so first_byte loads the
  // first pointer and then the byte it points to.
  auto module = compile_module(test_support::wat(R"((module
    (import "wasi_snapshot_preview1" "environ_sizes_get" (func $sizes (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "environ_get" (func $get (param i32 i32) (result i32)))
    (memory (export "memory") 1)
    (func (export "env_count") (result i32) (drop (call $sizes (i32.const 0) (i32.const 4))) (i32.load (i32.const 0)))
    ;; the first variable's first byte
    (func (export "first_byte") (result i32)
      (drop (call $get (i32.const 64) (i32.const 128))) (i32.load8_u (i32.load (i32.const 64))))))"));
  ASSERT_TRUE(module.has_value());
  Linker linker;
  add_wasi_p1(linker);
  Store store;
  int asked = 0;
  auto lazy = std::make_shared<WasiP1Config>();
  lazy->env = {{"IGNORED", "x"}};  // a source replaces the pairs
  lazy->env_source = [&asked] {
    ++asked;
    return std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}};
  };
  set_wasi_p1_config(store, lazy);
  auto inst = linker.instantiate(store, *module);
  ASSERT_TRUE(inst.has_value());
  // Neither setting the context nor instantiating the module may ask the source.
  EXPECT_EQ(asked, 0);
  const auto read = [&](const char* name) { return call(store, (*inst)->export_func(name), {}).values.at(0).as_i32(); };
  // Two size queries with a read of the strings between them must all be served by the one answer.
  EXPECT_EQ(read("env_count"), 2u);
  EXPECT_EQ(read("first_byte"), static_cast<std::uint32_t>('A'));
  EXPECT_EQ(read("env_count"), 2u);
  EXPECT_EQ(asked, 1);

  // The same instance goes on with a new context. An environment kept from the first would still
  // answer 2 and 'A' instead of 3 and 'Z', and the old source must not be asked again.
  auto plain = std::make_shared<WasiP1Config>();
  plain->env = {{"Z", "9"}, {"Y", "8"}, {"X", "7"}};
  set_wasi_p1_config(store, plain);
  EXPECT_EQ(read("env_count"), 3u);
  EXPECT_EQ(read("first_byte"), static_cast<std::uint32_t>('Z'));
  EXPECT_EQ(asked, 1);
}

class WasiSuite : public ::testing::TestWithParam<fs::path> {};

// A case passes when the guest's exit code, and its output if the spec gives one, match the JSON
// file of the same name. Without that file the defaults hold: no further arguments, no variables,
// exit code 0 and any output.
TEST_P(WasiSuite, Case) {
  const fs::path wasm = GetParam();
  nlohmann::json spec = nlohmann::json::object();
  // The path is copied because replace_extension changes the object it is called on.
  if (fs::path json = fs::path(wasm).replace_extension(".json"); fs::exists(json)) {
    std::ifstream in(json);
    // With exceptions off, text that is not JSON gives a discarded value; the value() calls below
    // throw on it, so a broken spec fails its case.
    spec = nlohmann::json::parse(in, nullptr, false);
  }
  if (spec.contains("dirs")) GTEST_SKIP() << "needs a preopened directory, which the runtime never gives";
  // The file name takes the place of the program name, ahead of the arguments from the spec.
  std::vector<std::string> args{wasm.filename().string()};
  const nlohmann::json spec_args = spec.value("args", nlohmann::json::array());
  for (const auto& a : spec_args) args.push_back(a.get<std::string>());
  std::vector<std::pair<std::string, std::string>> env;
  // Kept in a variable because items() only refers to the object; called on the temporary, it
  // could outlive what the loop walks over.
  const nlohmann::json spec_env = spec.value("env", nlohmann::json::object());
  for (const auto& [k, v] : spec_env.items()) env.emplace_back(k, v.get<std::string>());
  std::ifstream f(wasm, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  WasiRun run = run_wasi(bytes, args, env);
  ASSERT_TRUE(run.error.empty()) << run.error;
  const int want_exit = spec.value("exit_code", 0);
  // Returning from _start counts as exit code 0. Any other ending must be an exit call, so a trap
  // stops the case here and is shown with the guest's error output.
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

// Test names may hold only letters, digits and underscores, so a file a-b.wasm in folder c becomes
// c_a_b. The folder keeps equal file names of two languages apart; within a folder, names must
// still differ after the replacement.
std::string case_name(const ::testing::TestParamInfo<fs::path>& info) {
  std::string n = info.param.parent_path().filename().string() + "_" + info.param.stem().string();
  for (char& c : n) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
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
  // The instruction after the exit call is unreachable, so an exit outcome also shows that the
  // call did not return to the guest.
  ASSERT_EQ(run.result.kind, OutcomeKind::Exit);
  // Two variables give 2 * 100, and the errno 52 makes it 252.
  EXPECT_EQ(run.result.exit_code, 252);
}

TEST(Linker, MissingImportIsNamedAndTypedHostFunctionsWork) {
  auto module = compile_module(test_support::wat(R"((module
    (import "env" "add" (func $add (param i32 i32) (result i32)))
    (func (export "run") (result i32) (call $add (i32.const 40) (i32.const 2)))))"));
  ASSERT_TRUE(module.has_value());
  Store store;
  Linker empty;
  // The failed attempt uses the same store as the good one below, so it must leave the store fit
  // for another instantiation.
  auto missing = empty.instantiate(store, *module);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "unknown import: env::add");
  Linker linker;
  // The import's type comes from the lambda's parameters after the context and from its return
  // type: two i32 in, one i32 out, as the module declares.
  linker.func("env", "add", [](HostContext&, std::int32_t a, std::int32_t b) { return a + b; });
  auto inst = linker.instantiate(store, *module);
  ASSERT_TRUE(inst.has_value()) << inst.error().display();
  auto r = call(store, (*inst)->export_func("run"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].as_i32(), 42u);
}


// A guest that waits on a clock is parked, not sleeping on its thread.
const char* kSleeper = R"((module
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
  (memory 1)
  ;; One relative subscription on the monotonic clock at 0; its event at 64, the count at 128.
  (func $sleep (param $ns i64) (result i32)
    (i64.store (i32.const 0) (i64.const 77))
    (i32.store8 (i32.const 8) (i32.const 0))
    (i32.store (i32.const 16) (i32.const 1))
    (i64.store (i32.const 24) (local.get $ns))
    (i32.store16 (i32.const 40) (i32.const 0))
    (call $poll (i32.const 0) (i32.const 64) (i32.const 1) (i32.const 128)))
  ;; errno * 1000 + events * 100 + (userdata == 77)
  (func (export "sleep") (param $ns i64) (result i32)
    (i32.add (i32.mul (call $sleep (local.get $ns)) (i32.const 1000))
      (i32.add (i32.mul (i32.load (i32.const 128)) (i32.const 100))
               (i64.eq (i64.load (i32.const 64)) (i64.const 77)))))
  (func (export "sleep_forever") (loop $l (drop (call $sleep (i64.const 60000000000))) (br $l)))))";

using Pool = wasm::testing::TaskPool;

// A set of stores, each with its own instance of the sleeping guest, all made from one module and
// one linker. If compilation fails, module stays null and the vectors stay empty, so tests check
// module before indexing.
struct Sleepers {
  CompiledModulePtr module;
  Linker linker;
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<Instance*> instances;

  // Failures are recorded with EXPECT because the fatal ASSERT macros return from the function,
  // which they cannot do in a constructor.
  explicit Sleepers(int n) {
    auto m = compile_module(test_support::wat(kSleeper));
    EXPECT_TRUE(m.has_value());
    if (!m) return;
    module = *m;
    add_wasi_p1(linker, std::make_shared<WasiP1Config>());
    for (int i = 0; i < n; ++i) {
      stores.push_back(std::make_unique<Store>(StoreConfig{.stack_size = 128 * 1024, .value_stack_slots = 4096}));
      auto inst = linker.instantiate(*stores.back(), module);
      EXPECT_TRUE(inst.has_value());
      // A null entry on failure keeps the indexes of instances and stores in step.
      instances.push_back(inst ? *inst : nullptr);
    }
  }
};

TEST(Wasi, ManySleepingGuestsShareASmallPool) {
  // 40 guests sleeping 400 ms each on two threads: parked, they finish together in about the
  // sleep time; sleeping on their threads they would need 8 s.
  constexpr int kGuests = 40;
  Sleepers s(kGuests);
  ASSERT_TRUE(s.module);
  std::vector<std::unique_ptr<Execution>> execs;
  for (int i = 0; i < kGuests; ++i) {
    auto e = Execution::start(*s.stores[i], s.instances[i]->export_func("sleep"), std::vector{Value::i64(400'000'000)});
    ASSERT_TRUE(e.has_value());
    execs.push_back(std::move(*e));
  }
  std::atomic<int> done{0};
  const auto began = std::chrono::steady_clock::now();
  {
    // The executions and the counter are declared outside this block, so they outlive the pool,
    // whose tasks hold plain pointers to them.
    Pool pool(2);
    for (auto& e : execs) {
      Execution* raw = e.get();
      // The waker is set before the first resume is posted, so a guest that parks at once already
      // has something to wake it. It only posts a task; the guest goes on running on a pool
      // thread.
      raw->set_waker([&pool, raw, &done] {
        pool.post([raw, &done] {
          if (raw->resume()) done.fetch_add(1);
        });
      });
      pool.post([raw, &done] {
        // resume answers false when the guest has parked and true when it has finished, so each
        // guest is counted once, by whichever task ends it.
        if (raw->resume()) done.fetch_add(1);
      });
    }
    // The wait is bounded at about 2000 * 5 ms = 10 s, so a lost wake-up fails the count below
    // instead of hanging the test.
    for (int spins = 0; done.load() < kGuests && spins < 2000; ++spins)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(done.load(), kGuests);
  EXPECT_GE(took, std::chrono::milliseconds(400));
  // The bound is half of the 8 s that blocking sleeps would take (40 * 0.4 s over 2 threads),
  // which leaves room for a slow machine while still telling the two apart.
  EXPECT_LT(took, std::chrono::seconds(4));
  for (auto& e : execs) {
    ASSERT_TRUE(e->result().ok()) << e->result().trap.message;
    // The guest returns 0 * 1000 + 1 * 100 + 1 = 101; an errno would show in the thousands.
    EXPECT_EQ(e->result().values[0].as_i32(), 101u);  // success, one event, our userdata
  }

  // The synchronous call parks too (its own thread waits for the wake-up).
  const auto t0 = std::chrono::steady_clock::now();
  auto r = call(*s.stores[0], s.instances[0]->export_func("sleep"), std::vector{Value::i64(30'000'000)});
  ASSERT_TRUE(r.ok()) << r.trap.message;
  EXPECT_EQ(r.values[0].as_i32(), 101u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

TEST(Wasi, InterruptionAndDestructionEndALongSleep) {
  Sleepers s(2);
  ASSERT_TRUE(s.module);
  // An interrupted store wakes its sleeping guest, which stops at its next check.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.stores[0]->interrupt();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = call(*s.stores[0], s.instances[0]->export_func("sleep_forever"), {});
  // Joined before the checks, since destroying a thread that is still joinable ends the whole
  // process.
  stopper.join();
  EXPECT_EQ(r.kind, OutcomeKind::Interrupted);
  // A single poll lasts 60 s, so ending within 10 s shows that the sleep itself was cut short, not
  // merely noticed when it ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  // A parked sleeper destroyed before its time: the timer forgets it (no wake-up of a dead
  // execution, which the sanitizer would see), and its store serves the next call.
  {
    auto e = Execution::start(*s.stores[1], s.instances[1]->export_func("sleep"), std::vector{Value::i64(50'000'000)});
    ASSERT_TRUE(e.has_value());
    // The first resume parks the guest on its 50 ms clock and returns false; the execution is then
    // destroyed at the closing brace, still waiting.
    EXPECT_FALSE((*e)->resume());
  }
  // 100 ms is past the 50 ms deadline, so a timer entry left behind would have fired before the
  // next call.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A sleep of 0 ns must still report its one event with the userdata, hence 101 again.
  auto again = call(*s.stores[1], s.instances[1]->export_func("sleep"), std::vector{Value::i64(0)});
  ASSERT_TRUE(again.ok()) << again.trap.message;
  EXPECT_EQ(again.values[0].as_i32(), 101u);
}

}  // namespace
