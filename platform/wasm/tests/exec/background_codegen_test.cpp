// Machine code generated on the engine's background thread (stores with
// `StoreConfig::background_code_generation`): the first calls interpret and never wait for the
// generator, the code is entered once published, outcomes and fuel are the interpreter's either
// way, and a module gone before its turn is not touched.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec/codegen_queue.h"
#include "exec/memory_image.h"
#include "wasm/instance.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

constexpr auto compile = &test_support::compile_wat;

// Sets the process's cap on reserved memory slots for a scope.
struct SlotCap {
  std::size_t before;
  explicit SlotCap(std::size_t cap) : before(exec::set_reserved_slot_cap(cap)) {}
  ~SlotCap() { exec::set_reserved_slot_cap(before); }
};

// Holds the background thread for a scope: nothing queued meanwhile is generated.
struct Paused {
  bool before = exec::pause_queued_generation(true);
  ~Paused() { exec::pause_queued_generation(before); }
};

const char* kModule = R"((module
  (memory 1 2)
  (type $unary (func (param i32) (result i32)))
  (table 2 funcref)
  (elem (i32.const 0) $twice $inc)
  (func $fib (export "fib") (param $n i32) (result i32)
    (if (result i32) (i32.lt_u (local.get $n) (i32.const 2))
      (then (local.get $n))
      (else (i32.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                     (call $fib (i32.sub (local.get $n) (i32.const 2)))))))
  (func $twice (param i32) (result i32) (i32.shl (local.get 0) (i32.const 1)))
  (func $inc (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
  ;; memory and an indirect call in a loop
  (func (export "sum") (param $n i32) (result i32) (local $i i32) (local $acc i32)
    (loop $l
      (i32.store (i32.shl (i32.and (local.get $i) (i32.const 255)) (i32.const 2)) (local.get $i))
      (local.set $acc (i32.add (local.get $acc)
        (call_indirect (type $unary) (i32.load (i32.shl (i32.and (local.get $i) (i32.const 255)) (i32.const 2)))
                                     (i32.and (local.get $i) (i32.const 1)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $acc))
  (func $inner (param i32) (result i32) (i32.div_s (i32.const 100) (local.get 0)))
  (func (export "divide") (param i32) (result i32) (call $inner (local.get 0)))
  ;; outside what sum writes, so that the cases may run in any order
  (func (export "load") (param i32) (result i32) (i32.load offset=4 (local.get 0)))
))";

struct Case {
  const char* name;
  std::uint32_t arg;
};
const Case kCases[] = {{"fib", 18}, {"sum", 2000}, {"divide", 7}, {"divide", 0}, {"load", 65532}, {"load", 2048}};

// What a call ended with (kind, values or trap text and every frame) and the fuel it took.
std::string outcome(const CallResult& r, std::uint64_t fuel) {
  std::string s = std::to_string(static_cast<int>(r.kind)) + " fuel " + std::to_string(fuel);
  for (const Value& v : r.values) s += " " + std::to_string(v.as_i64());
  if (r.kind == OutcomeKind::Trap) {
    s += " " + r.trap.describe();
    for (const BacktraceFrame& f : r.trap.backtrace) s += " | " + f.function_name;
  }
  return s;
}

std::string call_case(Store& store, Instance* inst, const Case& c) {
  const std::uint64_t before = store.remaining_fuel();
  const CallResult r = call(store, inst->export_func(c.name), std::vector{Value::i32(c.arg)});
  return outcome(r, before - store.remaining_fuel());
}

// Every case interpreted only: what every other run must end with.
std::vector<std::string> interpreted_outcomes() {
  auto m = compile(kModule, OptLevel::None);
  std::vector<std::string> out;
  if (!m) return out;
  Store store(StoreConfig{.fuel = 1u << 30});
  auto inst = instantiate(store, m, {});
  if (!inst) return out;
  for (const Case& c : kCases) out.push_back(call_case(store, *inst, c));
  return out;
}

// Instances whose memory 0 lies in a guarded slot run the code that leaves bounds to the guard;
// those whose memory found none (the cap on reserved slots reached) the variant that checks
// each access. Both are generated in the background the same way.
TEST(BackgroundCodeGeneration, FirstCallsInterpretUntilTheCodeIsPublishedThenRunIt) {
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  const std::vector<std::string> expected = interpreted_outcomes();
  ASSERT_EQ(expected.size(), std::size(kCases));
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "memory checked by the code" : "memory in a guarded slot");
    auto m = compile(kModule, OptLevel::SpeedAndSize);
    ASSERT_TRUE(m);
    Store store(StoreConfig{.fuel = 1u << 30, .background_code_generation = true});
    std::optional<SlotCap> cap;
    if (checked) {
      // A first instance gives the module its slots; the cap then leaves the second without.
      auto first = instantiate(store, m, {});
      ASSERT_TRUE(first.has_value());
      cap.emplace(exec::reserved_slot_count());
    }
    auto inst = instantiate(store, m, {});
    ASSERT_TRUE(inst.has_value()) << inst.error().display();
    cap.reset();
    ASSERT_EQ((*inst)->checked_memory0, checked);
    {
      Paused paused;
      // The generator is held, so these calls can end only by interpreting.
      for (std::size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(std::string(kCases[i].name) + " first");
        EXPECT_EQ(call_case(store, *inst, kCases[i]), expected[i]);
      }
      EXPECT_EQ(compiled_function_count(*m), 0u) << "nothing generated while the generator is held";
    }
    exec::wait_for_queued_generation();
    if (!checked) {
      // fib, twice, inc, sum, inner, divide and load: the functions that ran, no other.
      EXPECT_EQ(compiled_function_count(*m), 7u);
    }
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
      SCOPED_TRACE(std::string(kCases[i].name) + " in machine code");
      EXPECT_EQ(call_case(store, *inst, kCases[i]), expected[i]);
    }
  }
}

TEST(BackgroundCodeGeneration, AModuleGoneBeforeItsTurnIsNotTouched) {
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  auto survivor = compile(kModule, OptLevel::SpeedAndSize);
  ASSERT_TRUE(survivor);
  {
    Paused paused;
    for (int round = 0; round < 2; ++round) {
      auto doomed = compile(kModule, OptLevel::SpeedAndSize);
      ASSERT_TRUE(doomed);
      Store store(StoreConfig{.background_code_generation = true});
      auto inst = instantiate(store, doomed, {});
      ASSERT_TRUE(inst.has_value());
      const Case& c = kCases[round];
      EXPECT_TRUE(call(store, (*inst)->export_func(c.name), std::vector{Value::i32(c.arg)}).ok());
    }  // the store, the instance and the module go while their functions wait
    Store store(StoreConfig{.background_code_generation = true});
    auto inst = instantiate(store, survivor, {});
    ASSERT_TRUE(inst.has_value());
    EXPECT_TRUE(call(store, (*inst)->export_func("fib"), std::vector{Value::i32(10)}).ok());
  }
  exec::wait_for_queued_generation();
  EXPECT_EQ(compiled_function_count(*survivor), 1u) << "the module still alive gets its code";
}

// Threads making the first calls of one module's functions at once, in stores of both kinds,
// while the generator publishes code under them: every call ends as interpreted only.
TEST(BackgroundCodeGeneration, ThreadsCallingWhileCodeArrivesAgreeWithTheInterpreter) {
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  const std::vector<std::string> expected = interpreted_outcomes();
  ASSERT_EQ(expected.size(), std::size(kCases));
  auto m = compile(kModule, OptLevel::SpeedAndSize);
  ASSERT_TRUE(m);
  constexpr int kThreads = 8, kRounds = 20;
  std::atomic<int> ready{0}, mismatches{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Store store(StoreConfig{.fuel = 1u << 30, .background_code_generation = t % 4 != 0});
        auto inst = instantiate(store, m, {});
        if (!inst) {
          ++mismatches;
          return;
        }
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) {
          for (std::size_t k = 0; k < std::size(kCases); ++k) {
            const std::size_t i = t % 2 == 0 ? k : std::size(kCases) - 1 - k;
            if (call_case(store, *inst, kCases[i]) != expected[i]) ++mismatches;
          }
        }
      });
    }
  }  // joins
  EXPECT_EQ(mismatches.load(), 0);
  exec::wait_for_queued_generation();
  EXPECT_EQ(compiled_function_count(*m), 7u);
}

}  // namespace
