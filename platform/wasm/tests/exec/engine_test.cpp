/*
 * Compiles small modules, instantiates them in a store and calls their exports, checking values,
 * traps, fuel, interruption, memory limits, exception catching and host data. Several tests share
 * the text module kFib, and compile() turns text into a module or a null pointer. Fuel, limiter
 * and yield callback are set on a store before it instantiates, because instantiation itself
 * already allocates the module's memory. After that a test reads both the call's outcome and what
 * the store or limiter has counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

struct Loaded {
  Store store;
  Instance* inst = nullptr;
};

// A failure is recorded without ending the test and gives null, so callers assert the pointer
// before they use it.
CompiledModulePtr compile(const std::string& text) {
  auto bytes = test_support::wat(text);
  EXPECT_FALSE(bytes.empty());
  auto m = compile_module(bytes);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return m ? *m : nullptr;
}

// "spin" has no exit and "deep" no base case; the addition after deep's recursive call keeps it
// from being a tail call, so its frames pile up. The memory may grow to three pages, which the
// limiter test relies on.
const char* kFib = R"((module
  (func $fib (export "fib") (param $n i32) (result i32)
    (if (result i32) (i32.lt_u (local.get $n) (i32.const 2))
      (then (local.get $n))
      (else (i32.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                     (call $fib (i32.sub (local.get $n) (i32.const 2)))))))
  (func (export "loop") (param $n i32) (result i64) (local $acc i64)
    (block $done
      (loop $l
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $acc (i64.add (local.get $acc) (i64.extend_i32_u (local.get $n))))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $l)))
    (local.get $acc))
  (func (export "spin") (loop $l (br $l)))
  (func $deep (export "deep") (param i32) (result i32) (i32.add (call $deep (local.get 0)) (i32.const 1)))
  (func (export "div") (param i32 i32) (result i32) (i32.div_s (local.get 0) (local.get 1)))
  (func (export "swap") (param i32 i32) (result i32 i32) (local.get 1) (local.get 0))
  (memory (export "mem") 1 3)
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "load") (param i32) (result i32) (i32.load (local.get 0)))
))";

TEST(Engine, RunsFibAndLoops) {
  auto m = compile(kFib);
  ASSERT_TRUE(m);
  Store store;
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().display();
  auto r = call(store, (*inst)->export_func("fib"), std::vector{Value::i32(20)});
  ASSERT_EQ(r.kind, OutcomeKind::Value) << r.trap.message;
  EXPECT_EQ(r.values.at(0).as_i32(), 6765u);
  r = call(store, (*inst)->export_func("loop"), std::vector{Value::i32(100000)});
  ASSERT_EQ(r.kind, OutcomeKind::Value);
  // 100000 * 100001 / 2 = 5000050000 is beyond 32 bits, so an accumulator cut to i32 would show.
  EXPECT_EQ(r.values.at(0).as_i64(), 5000050000ull);
  r = call(store, (*inst)->export_func("swap"), std::vector{Value::i32(1), Value::i32(2)});
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_EQ(r.values[0].as_i32(), 2u);
  EXPECT_EQ(r.values[1].as_i32(), 1u);
}

TEST(Engine, TrapsTellTheirKind) {
  auto m = compile(kFib);
  ASSERT_TRUE(m);
  Store store;
  auto inst = *instantiate(store, m, {});
  // -2^31 / -1 would be 2^31, which i32 cannot hold, hence the overflow case. The load at 65534
  // needs bytes up to 65537, but the single page ends at 65535. The cases share one instance, so
  // it must stay callable after a trap.
  struct Case {
    const char* func;
    std::vector<Value> args;
    TrapKind kind;
  } cases[] = {
      {"div", {Value::i32(1), Value::i32(0)}, TrapKind::IntegerDivideByZero},
      {"div", {Value::i32(0x80000000u), Value::i32(0xffffffffu)}, TrapKind::IntegerOverflow},
      {"load", {Value::i32(65534)}, TrapKind::OutOfBoundsMemory},
      {"deep", {Value::i32(0)}, TrapKind::CallStackExhausted},
  };
  for (const auto& c : cases) {
    auto r = call(store, inst->export_func(c.func), c.args);
    ASSERT_EQ(r.kind, OutcomeKind::Trap) << c.func;
    EXPECT_EQ(r.trap.kind, c.kind) << c.func << ": " << r.trap.message;
    EXPECT_EQ(r.trap.message, trap_message(c.kind));
  }
  // The backtrace names the recursing function.
  auto r = call(store, inst->export_func("deep"), std::vector{Value::i32(0)});
  ASSERT_FALSE(r.trap.backtrace.empty());
  EXPECT_EQ(r.trap.backtrace.front().function_name, "deep");
}

TEST(Engine, FuelRunsOutAndYields) {
  auto m = compile(kFib);
  ASSERT_TRUE(m);
  Store store(StoreConfig{.fuel = 1000});
  auto inst = *instantiate(store, m, {});
  auto r = call(store, inst->export_func("spin"), {});
  EXPECT_EQ(r.kind, OutcomeKind::OutOfFuel);
  // The endless loop uses up the whole budget, leaving exactly zero rather than a wrapped negative
  // count.
  EXPECT_EQ(store.remaining_fuel(), 0u);

  // Instantiation succeeds without fuel, as the module has no start function to run; the first
  // call is what runs out, even for fib(1), which does not recurse.
  Store zero(StoreConfig{.fuel = 0});
  auto inst0 = *instantiate(zero, m, {});
  EXPECT_EQ(call(zero, inst0->export_func("fib"), std::vector{Value::i32(1)}).kind, OutcomeKind::OutOfFuel);

  Store yielding(StoreConfig{.fuel = 1'000'000});
  int yields = 0;
  yielding.set_fuel_yield(10000, [&](Store&) { ++yields; });
  auto inst2 = *instantiate(yielding, m, {});
  r = call(yielding, inst2->export_func("loop"), std::vector{Value::i32(20000)});
  ASSERT_EQ(r.kind, OutcomeKind::Value);
  const std::uint64_t used = 1'000'000 - yielding.remaining_fuel();
  EXPECT_GT(used, 20000u * 5);
  // One yield is due per full 10000 units, and the division drops the rest: 125000 units used
  // would mean 12 yields. The check above puts the use over 100000, so at least 10 are expected.
  EXPECT_EQ(static_cast<std::uint64_t>(yields), used / 10000);
}

TEST(Engine, InterruptStopsARunawayLoop) {
  auto m = compile(kFib);
  ASSERT_TRUE(m);
  Store store;
  auto inst = *instantiate(store, m, {});
  // The delay gives the main thread time to enter the loop, so that the interrupt meets running
  // code.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    store.interrupt();
  });
  auto r = call(store, inst->export_func("spin"), {});
  // The thread refers to the local store and must end before the store goes; destroying a joinable
  // std::thread would also terminate the program.
  stopper.join();
  EXPECT_EQ(r.kind, OutcomeKind::Interrupted);
}

TEST(Engine, LimiterCountsAndRefusesGrowth) {
  auto m = compile(kFib);
  ASSERT_TRUE(m);
  // Declared before the store, which is given a pointer to it, so that the limiter is destroyed
  // after the store. Two pages are allowed, 131072 bytes.
  MemoryLimiter limiter(2 * 65536);
  Store store;
  store.set_limiter(&limiter);
  auto inst = *instantiate(store, m, {});
  EXPECT_EQ(limiter.memory_used(), 65536u);
  auto r = call(store, inst->export_func("grow"), std::vector{Value::i32(1)});
  // memory.grow returns the old size in pages, so 1 means that the memory now has two.
  EXPECT_EQ(r.values.at(0).as_i32(), 1u);
  r = call(store, inst->export_func("grow"), std::vector{Value::i32(1)});
  // A third page is still within the module's own maximum of 3, so the refusal can only come from
  // the limiter. The result is memory.grow's -1 read as unsigned.
  EXPECT_EQ(r.values.at(0).as_i32(), 0xffffffffu) << "the limiter refuses a third page";
  EXPECT_EQ(limiter.memory_used(), 2u * 65536u);

  // 100 bytes cannot hold even the initial 65536-byte page, so instantiation fails with an error
  // instead of a later growth returning -1.
  MemoryLimiter tiny(100);
  Store small;
  small.set_limiter(&tiny);
  auto refused = instantiate(small, m, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ExecErrorCode::ResourceExhausted);
}

}  // namespace

namespace {

TEST(Engine, TryTableCatchesIntoItsLabel) {
  // (func (result i32) (block (result i32) (try_table (catch $t 0) (throw $t (i32.const 7))) (i32.const 0)))
  // assembled by hand: the packaged text assembler predates try_table.
  const std::vector<std::uint8_t> bytes = {
      0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,                    // preamble
      0x01, 0x09, 0x02, 0x60, 0x01, 0x7f, 0x00, 0x60, 0x00, 0x01, 0x7f,  // types
      0x03, 0x02, 0x01, 0x01,                                            // functions
      0x0d, 0x03, 0x01, 0x00, 0x00,                                      // tags
      0x07, 0x05, 0x01, 0x01, 0x66, 0x00, 0x00,                          // export "f"
      0x0a, 0x14, 0x01, 0x12, 0x00, 0x02, 0x7f, 0x1f, 0x40, 0x01, 0x00, 0x00, 0x00,
      0x41, 0x07, 0x08, 0x00, 0x0b, 0x41, 0x00, 0x0b, 0x0b};
  auto m = compile_module(bytes);
  ASSERT_TRUE(m.has_value()) << m.error().full_display();
  Store store;
  auto inst = instantiate(store, *m, {});
  ASSERT_TRUE(inst.has_value());
  auto r = call(store, (*inst)->export_func("f"), {});
  ASSERT_TRUE(r.ok()) << r.trap.message;
  // 7 is the thrown payload arriving at the block's label; leaving the try_table normally would
  // have given the 0 that follows it.
  EXPECT_EQ(r.values[0].as_i32(), 7u);
}

}  // namespace

namespace {

TEST(Engine, FuelIsSettledWhileAHostFunctionRuns) {
  auto m = compile(R"((module
    (import "env" "probe" (func $probe))
    (func (export "run") (local $i i32)
      (call $probe)
      (loop $l (local.set $i (i32.add (local.get $i) (i32.const 1)))
               (br_if $l (i32.lt_u (local.get $i) (i32.const 1000))))
      (call $probe))))");
  ASSERT_TRUE(m);
  Store store(StoreConfig{.fuel = 1'000'000});
  std::vector<std::uint64_t> seen;
  // No parameters and no results, to match the type under which the module imports "probe".
  const FuncSig* sig = intern_sig({}, {});
  FuncInst* probe = new_host_func(store, sig, [&](HostContext& ctx, std::span<std::uint64_t>) {
    seen.push_back(ctx.store.remaining_fuel());
    // An empty optional means no trap, so the calling wasm function goes on.
    return std::optional<Trap>();
  });
  // The entries carry no names, so their order has to follow the module's import list.
  const Extern imports[] = {Extern::func(probe)};
  auto inst = instantiate(store, m, imports);
  ASSERT_TRUE(inst.has_value());
  ASSERT_TRUE(call(store, (*inst)->export_func("run"), {}).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_LT(seen[0], 1'000'000u);
  // The body runs 1000 times, as the test comes after the increment, and must cost more than 3
  // units a round. Fuel written back only when the call ends would make the two readings equal.
  EXPECT_GT(seen[0] - seen[1], 1000u * 3) << "the loop's fuel shows up between the two probes";
  EXPECT_LE(store.remaining_fuel(), seen[1]);
}

// Host data keys: the first ones live in the store itself, later ones beyond; every key keeps its
// own state whichever part holds it, setting a key again replaces only its state, and a cleared
// key reads as none.
TEST(Engine, StoreHostDataKeepsEveryKeyApart) {
  Store store;
  // Only the addresses serve as keys: the five bytes hold the same value, so a lookup by content
  // would mix them up.
  const char keys[5] = {};
  std::vector<std::shared_ptr<int>> values;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(store.host_data(&keys[i]), nullptr);
    values.push_back(std::make_shared<int>(i));
    store.set_host_data(&keys[i], values.back());
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*static_cast<const int*>(store.host_data(&keys[i])), i);
  for (int i : {0, 3}) store.set_host_data(&keys[i], std::make_shared<int>(10 + i));
  store.set_host_data(&keys[1], nullptr);
  // Keys 0 and 3 were set again to 10 and 13, key 1 was cleared, and 2 and 4 keep their first
  // state. -1 marks the cleared key, as no stored state is negative.
  const int expected[5] = {10, -1, 2, 13, 4};
  for (int i = 0; i < 5; ++i) {
    const void* got = store.host_data(&keys[i]);
    if (expected[i] < 0) EXPECT_EQ(got, nullptr);
    else EXPECT_EQ(*static_cast<const int*>(got), expected[i]);
  }
  // The vector's pointer is the only owner left; a store still holding the old state would make
  // the count 2.
  EXPECT_EQ(values[0].use_count(), 1) << "a replaced state is let go";
}

}  // namespace
