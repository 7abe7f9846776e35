// The native tier against the interpreter: the same results, fuel, yields, traps and backtraces;
// calls across the tiers; interruption and deep recursion in machine code.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

// The order is relied on: tests that index by tier treat slot 0 as the native tier and slot 1 as
// the interpreter.
constexpr OptLevel kTiers[] = {OptLevel::SpeedAndSize, OptLevel::None};

// Default arguments do not apply through a function pointer, so each test here passes its
// optimisation level explicitly.
constexpr auto compile = &test_support::compile_wat;

// The table has four slots, but only 0 ($fib) and 1 ($twice) are filled, so `indirect` can reach a
// function, a null entry or an index outside the table. `mix` alternates between the two through i
// & 1, and its br_table sends i % 5 of 0, 1 and 2 to the rotate, the subtraction and the global
// write, and 3 and 4 past them. `deep` has no base case and `spin` no exit, so neither returns by
// itself.
const char* kProgram = R"((module
  (memory (export "mem") 1 4)
  (global $sp (mut i32) (i32.const 4096))
  (table 4 funcref)
  (elem (i32.const 0) $fib $twice)
  (type $unary (func (param i32) (result i32)))
  (func $fib (export "fib") (param $n i32) (result i32)
    (if (result i32) (i32.lt_u (local.get $n) (i32.const 2))
      (then (local.get $n))
      (else (i32.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                     (call $fib (i32.sub (local.get $n) (i32.const 2)))))))
  (func $twice (param i32) (result i32) (i32.shl (local.get 0) (i32.const 1)))
  ;; memory, globals, an indirect call, division and a table switch in one loop
  (func (export "mix") (param $n i32) (result i64) (local $i i32) (local $acc i64) (local $p i32)
    (local.set $p (global.get $sp))
    (loop $l
      (i32.store offset=8 (i32.add (local.get $p) (i32.shl (i32.and (local.get $i) (i32.const 63)) (i32.const 2)))
                 (i32.mul (local.get $i) (i32.const 2654435761)))
      (local.set $acc (i64.add (local.get $acc)
        (i64.extend_i32_u (i32.load offset=8 (i32.add (local.get $p) (i32.shl (i32.and (i32.add (local.get $i) (i32.const 7)) (i32.const 63)) (i32.const 2)))))))
      (local.set $acc (i64.xor (local.get $acc)
        (i64.extend_i32_s (call_indirect (type $unary) (i32.and (local.get $i) (i32.const 15))
                                                     (i32.and (local.get $i) (i32.const 1))))))
      (local.set $acc (i64.add (local.get $acc) (i64.div_u (local.get $acc) (i64.const 7))))
      (block $b3 (block $b2 (block $b1 (block $b0
        (br_table $b0 $b1 $b2 $b3 (i32.rem_u (local.get $i) (i32.const 5))))
        (local.set $acc (i64.rotl (local.get $acc) (i64.const 3))) (br $b3))
        (local.set $acc (i64.sub (local.get $acc) (i64.const 1))) (br $b3))
        (global.set $sp (i32.add (global.get $sp) (i32.const 0))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $acc))
  (func (export "spin") (loop $l (br $l)))
  (func $deep (export "deep") (param i32) (result i32) (i32.add (call $deep (local.get 0)) (i32.const 1)))
  (func $inner (param i32) (result i32) (i32.div_s (i32.const 100) (local.get 0)))
  (func $middle (param i32) (result i32) (i32.add (call $inner (local.get 0)) (i32.const 1)))
  (func (export "divide") (param i32) (result i32) (call $middle (local.get 0)))
  (func (export "load") (param i32) (result i32) (i32.load offset=4 (local.get 0)))
  (func (export "indirect") (param i32) (result i32) (call_indirect (type $unary) (i32.const 5) (local.get 0)))
  (func (export "grow") (param i32) (result i32)
    (drop (memory.grow (local.get 0)))
    (i32.store (i32.sub (i32.mul (memory.size) (i32.const 65536)) (i32.const 4)) (i32.const 7))
    (i32.load (i32.sub (i32.mul (memory.size) (i32.const 65536)) (i32.const 4))))
))";

// What a run leaves to compare. If the module or instance could not be made, the defaults are
// returned and a failed EXPECT has already been recorded.
struct TierRun {
  CallResult result;
  std::uint64_t fuel_left = 0;
  int yields = 0;
};

// The program compiled once per tier.
CompiledModulePtr program(OptLevel opt) {
  // Function-local statics compile both modules once and share them among the tests. The native
  // module therefore gathers machine code as tests run, so a test that counts compiled functions
  // from zero has to compile a module of its own.
  static const std::vector<std::uint8_t> bytes = test_support::wat(kProgram);
  static const CompiledModulePtr native = compile_module(bytes, OptLevel::SpeedAndSize).value_or(nullptr);
  static const CompiledModulePtr interp = compile_module(bytes, OptLevel::None).value_or(nullptr);
  return opt == OptLevel::None ? interp : native;
}

// Every run gets a new store and instance, so memory, globals and fuel from one call cannot affect
// another. Without a `fuel` argument the store is configured with no budget, and fuel_left is then
// not something to compare.
TierRun run(OptLevel opt, const char* name, std::vector<Value> args, std::optional<std::uint64_t> fuel = std::nullopt,
        std::uint64_t yield_every = 0) {
  auto m = program(opt);
  EXPECT_TRUE(m);
  TierRun out;
  if (!m) return out;
  Store store(StoreConfig{.fuel = fuel});
  // The callback only counts. It refers to `out`, which is declared before the store and so
  // outlives it.
  if (yield_every != 0) store.set_fuel_yield(yield_every, [&out](Store&) { ++out.yields; });
  auto inst = instantiate(store, m, {});
  EXPECT_TRUE(inst.has_value());
  if (!inst) return out;
  out.result = call(store, (*inst)->export_func(name), args);
  out.fuel_left = store.remaining_fuel();
  return out;
}

TEST(NativeTier, TakesTheProgramAndAgreesWithTheInterpreter) {
  // Where there is no native tier, both modules would run interpreted and the counts below could
  // not hold, so the test is skipped instead of failing.
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  auto native = program(OptLevel::SpeedAndSize);
  auto interp = program(OptLevel::None);
  ASSERT_TRUE(native && interp);
  EXPECT_EQ(native_function_count(*interp), 0u);
  EXPECT_EQ(native_function_count(*native), 11u);  // every function of the program
  // The arguments cover success and failure alike. load(65530) adds its offset of 4 and would read
  // past byte 65535, while load(8) fits. indirect(1) doubles 5, 3 meets an empty slot and 9 lies
  // outside the table. grow(9) exceeds the maximum of four pages, so the memory keeps its size and
  // the store still lands in its last four bytes.
  struct Case {
    const char* name;
    std::vector<Value> args;
  } cases[] = {{"fib", {Value::i32(20)}},     {"mix", {Value::i32(3000)}},   {"divide", {Value::i32(7)}},
               {"divide", {Value::i32(0)}},   {"load", {Value::i32(65530)}}, {"load", {Value::i32(8)}},
               {"indirect", {Value::i32(1)}}, {"indirect", {Value::i32(3)}}, {"indirect", {Value::i32(9)}},
               {"grow", {Value::i32(1)}},     {"grow", {Value::i32(9)}}};
  for (const auto& c : cases) {
    // Both tiers get the same budget, large enough for these cases, so that equal fuel_left means
    // equal fuel charged.
    const TierRun a = run(OptLevel::SpeedAndSize, c.name, c.args, 1u << 30);
    const TierRun b = run(OptLevel::None, c.name, c.args, 1u << 30);
    SCOPED_TRACE(c.name);
    // The kind has to match before anything else is compared, since a trap on one side and a value
    // on the other would make the remaining checks noise.
    ASSERT_EQ(a.result.kind, b.result.kind) << a.result.trap.describe();
    EXPECT_EQ(a.fuel_left, b.fuel_left);
    EXPECT_EQ(a.result.trap.describe(), b.result.trap.describe());
    ASSERT_EQ(a.result.values.size(), b.result.values.size());
    // Comparing raw bits avoids interpreting the value by its type.
    for (std::size_t i = 0; i < a.result.values.size(); ++i) EXPECT_EQ(a.result.values[i].bits, b.result.values[i].bits);
  }
  // Agreement alone would also hold if both tiers failed in the same way, so these runs check that
  // `mix` finishes without a fuel budget and that fib(20) is 6765.
  const TierRun mix = run(OptLevel::SpeedAndSize, "mix", {Value::i32(3000)});
  EXPECT_TRUE(mix.result.ok()) << mix.result.trap.describe();
  const TierRun fib = run(OptLevel::SpeedAndSize, "fib", {Value::i32(20)});
  EXPECT_EQ(fib.result.values.at(0).as_i32(), 6765u);
  // A trap names every frame (function and name), as in the interpreter.
  const TierRun div = run(OptLevel::SpeedAndSize, "divide", {Value::i32(0)});
  ASSERT_EQ(div.result.kind, OutcomeKind::Trap);
  EXPECT_EQ(div.result.trap.kind, TrapKind::IntegerDivideByZero);
  // Frames are listed innermost first: inner, middle, then the exported function, which has no
  // name of its own in the text and is only counted.
  ASSERT_EQ(div.result.trap.backtrace.size(), 3u);
  EXPECT_EQ(div.result.trap.backtrace[0].function_name, "inner");
  EXPECT_EQ(div.result.trap.backtrace[1].function_name, "middle");
}

// memory.copy and memory.fill from machine code: operands from registers a loop keeps them in,
// overlapping copies both ways, zero lengths at the end, and ranges past the end (a trap before
// anything is written), against the interpreter: results, memory contents, traps and fuel.
TEST(NativeTier, BulkMemoryAgreesWithTheInterpreter) {
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  // Each round copies, then fills three bytes just after the source range, then moves the
  // destination up by one. The checksum covers the first 128 bytes as sum * 31 + byte, modulo
  // 2^32, and adds the memory's last byte of the first page, which the cases at the end write to.
  const char* text = R"((module
    (memory 1 2)
    (data (i32.const 0) "abcdefghijklmnopqrstuvwxyz")
    ;; `n` rounds of copies and fills whose operands the loop carries; then a checksum
    (func (export "rounds") (param $n i32) (param $dst i32) (param $src i32) (param $len i32) (result i32)
      (local $i i32) (local $sum i32)
      (loop $l
        (memory.copy (local.get $dst) (local.get $src) (local.get $len))
        (memory.fill (i32.add (local.get $src) (local.get $len)) (i32.add (local.get $i) (i32.const 65))
                     (i32.const 3))
        (local.set $dst (i32.add (local.get $dst) (i32.const 1)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
      (local.set $i (i32.const 0))
      (loop $s
        (local.set $sum (i32.add (i32.mul (local.get $sum) (i32.const 31)) (i32.load8_u (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $s (i32.lt_u (local.get $i) (i32.const 128))))
      (i32.add (local.get $sum) (i32.load8_u (i32.const 65535))))
    (func (export "grow") (result i32) (memory.grow (i32.const 1)))))";
  // The two modules are reused for all cases. The state that a case changes lives in the
  // instances, which are created anew below.
  auto native = compile(text, OptLevel::SpeedAndSize);
  auto interp = compile(text, OptLevel::None);
  ASSERT_TRUE(native && interp);
  // Since `dst` rises each round, {2, 65535, 0, 1} writes the last byte and then traps at 65536,
  // and what the first round wrote must remain. A zero length is allowed at 65536 but not at
  // 65537. In the last case source plus length is 2^32 + 16, so a bound check done in 32 bits
  // would see 16 and let it through.
  struct Case {
    std::uint32_t n, dst, src, len;
    bool grow;
  } cases[] = {
      {4, 30, 0, 26, false},       // no overlap
      {8, 3, 0, 20, false},        // overlapping, destination after the source
      {8, 0, 5, 20, false},        // overlapping, destination before the source
      {2, 65536, 0, 0, false},     // nothing at the very end
      {1, 65535, 0, 1, false},     // the last byte
      {2, 65535, 0, 1, false},     // the second round reaches past the end
      {1, 0, 65530, 7, false},     // a source past the end
      {1, 65537, 0, 0, false},     // nothing, but past the end
      {3, 65535, 0, 1, true},      // past the end before growth, not after
      {1, 0, 0xfffffff0u, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " rounds, " + std::to_string(c.dst) + " <- " + std::to_string(c.src) + " x " +
                 std::to_string(c.len) + (c.grow ? ", grown" : ""));
    CallResult got[2];
    std::uint64_t fuel[2] = {0, 0};
    std::vector<std::uint8_t> bytes[2];
    // Slot 0 holds the native run and slot 1 the interpreted one. Each has its own store with
    // equal fuel, so neither can see the other's writes.
    for (int tier = 0; tier < 2; ++tier) {
      Store store(StoreConfig{.fuel = 1u << 30});
      auto inst = instantiate(store, tier == 0 ? native : interp, {});
      ASSERT_TRUE(inst.has_value());
      // Growing to two pages first makes destinations 65535, 65536 and 65537 all valid for the
      // three rounds of that case. The result is not needed, as a refused growth would leave the
      // memory sizes to be compared anyway.
      if (c.grow) (void)call(store, (*inst)->export_func("grow"), {});
      const Value args[] = {Value::i32(c.n), Value::i32(c.dst), Value::i32(c.src), Value::i32(c.len)};
      got[tier] = call(store, (*inst)->export_func("rounds"), args);
      fuel[tier] = store.remaining_fuel();
      // Memory is read directly from the instance, after traps as well as after normal returns.
      // The bytes are copied out because the store that owns them ends with this iteration.
      const MemoryInst& m = *(*inst)->memories[0];
      bytes[tier].assign(m.base, m.base + m.size);
    }
    ASSERT_EQ(got[0].kind, got[1].kind) << got[0].trap.describe();
    EXPECT_EQ(got[0].trap.describe(), got[1].trap.describe());
    EXPECT_EQ(fuel[0], fuel[1]);
    EXPECT_TRUE(bytes[0] == bytes[1]);
    // A trapped run has no values, so the checksum is compared only when the call returned one.
    // Kind, trap text, fuel and memory are compared in both situations.
    if (got[1].kind == OutcomeKind::Value) {
      EXPECT_EQ(got[0].values.at(0).bits, got[1].values.at(0).bits);
    }
  }
}

TEST(NativeTier, FuelRunsOutAtTheSameInstructionAndYieldsEveryTenThousandUnits) {
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  // Budgets range from a single unit to 250000. The test does not fix which of them run out, only
  // that both tiers end the same way with the same amount left, so charging per block must still
  // stop at the exact point.
  for (std::uint64_t fuel : {std::uint64_t{1}, std::uint64_t{57}, std::uint64_t{10007}, std::uint64_t{250000}}) {
    const TierRun a = run(OptLevel::SpeedAndSize, "mix", {Value::i32(5000)}, fuel);
    const TierRun b = run(OptLevel::None, "mix", {Value::i32(5000)}, fuel);
    SCOPED_TRACE(fuel);
    EXPECT_EQ(a.result.kind, b.result.kind);
    EXPECT_EQ(a.fuel_left, b.fuel_left);
  }
  // A budget of 2^40 is far more than fib(22) uses, so this run completes and only the yields
  // interrupt it, once per 10000 units.
  const TierRun a = run(OptLevel::SpeedAndSize, "fib", {Value::i32(22)}, std::uint64_t{1} << 40, 10000);
  const TierRun b = run(OptLevel::None, "fib", {Value::i32(22)}, std::uint64_t{1} << 40, 10000);
  ASSERT_TRUE(a.result.ok());
  EXPECT_GT(a.yields, 10);
  EXPECT_EQ(a.yields, b.yields);
  EXPECT_EQ(a.fuel_left, b.fuel_left);
  // The number of yields is the fuel used divided by 10000, rounded down; a run that used 25000
  // units would yield twice. This ties the count to the fuel, so two tiers that skipped the same
  // yields would still fail.
  EXPECT_EQ(a.yields, static_cast<int>(((std::uint64_t{1} << 40) - a.fuel_left) / 10000));
}

TEST(NativeTier, InterruptionStopsAMachineCodeLoop) {
  auto m = program(OptLevel::SpeedAndSize);
  ASSERT_TRUE(m);
  Store store;
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value());
  // The thread is declared after the store, so its destructor joins it before the store goes away
  // and interrupt() has a live object to act on. The pause gives the call time to enter the loop.
  std::jthread stopper([&store] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    store.interrupt();
  });
  // No fuel is set and `spin` has no exit, so the call can come back only because of the
  // interrupt.
  const CallResult r = call(store, (*inst)->export_func("spin"), {});
  EXPECT_EQ(r.kind, OutcomeKind::Interrupted);
}

// Machine code must report exhausted depth as an ordinary trap with the interpreter's kind and
// message, and must still be able to produce a backtrace. The length of that backtrace is not
// compared, only that its innermost frame is `deep`.
TEST(NativeTier, DeepRecursionTrapsInBothTiers) {
  for (OptLevel opt : kTiers) {
    const TierRun r = run(opt, "deep", {Value::i32(1)});
    ASSERT_EQ(r.result.kind, OutcomeKind::Trap);
    EXPECT_EQ(r.result.trap.kind, TrapKind::CallStackExhausted);
    EXPECT_EQ(r.result.trap.message, "call stack exhausted");
    ASSERT_FALSE(r.result.trap.backtrace.empty());
    EXPECT_EQ(r.result.trap.backtrace[0].function_name, "deep");
  }
}

// Functions the native tier leaves to the interpreter (exception handlers, an operation without
// a template in a loop) call and are called by machine code; exceptions cross machine-code
// frames.
TEST(NativeTier, CallsCrossTheTiers) {
  // The calls run from `run` to $floaty, $thrower, $leaf and the host, so control passes from
  // interpreted code into machine code, out to the host and back again. $thrower throws only for
  // arguments above 100, which lets the same module exercise both the normal path and the
  // exception path.
  const char* text = R"((module
    (import "host" "twice" (func $host (param i32) (result i32)))
    (tag $oops (param i32))
    (func $leaf (param i32) (result i32) (i32.add (call $host (local.get 0)) (i32.const 1)))
    (func $thrower (param i32) (result i32)
      (if (i32.gt_u (local.get 0) (i32.const 100)) (then (throw $oops (local.get 0))))
      (call $leaf (local.get 0)))
    (func $floaty (param i32) (result i32) (local $f f64) (local $i i32)
      (loop $l
        (local.set $f (f64.add (local.get $f)
          (f64x2.extract_lane 0 (f64x2.splat (f64.convert_i32_u (call $thrower (local.get $i)))))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (local.get 0))))
      (i32.trunc_f64_u (local.get $f)))
    (func (export "run") (param i32) (result i32)
      (try (result i32)
        (do (call $floaty (local.get 0)))
        (catch $oops)))
  ))";
  for (OptLevel opt : kTiers) {
    auto m = compile(text, opt);
    ASSERT_TRUE(m);
    // Without a native tier the counts do not apply, but the results below must hold all the same,
    // so only this check is conditional.
    if (opt != OptLevel::None && native_tier_available()) {
      EXPECT_EQ(native_function_count(*m), 2u) << "leaf and thrower native; floaty and run interpreted";
    }
    Linker linker;
    // The same one-element list serves as both the parameters and the results of the host
    // function's signature.
    const Value::Kind i32[] = {Value::Kind::I32};
    // The span carries the arguments in and the results out, so writing slot 0 returns the doubled
    // value. An empty optional means that the host function did not trap.
    linker.define_func("host", "twice", intern_sig(i32, i32), [](HostContext&, std::span<std::uint64_t> s) {
      s[0] = s[0] * 2;
      return std::optional<Trap>();
    });
    Store store;
    auto inst = linker.instantiate(store, m);
    ASSERT_TRUE(inst.has_value());
    // sum over i < 10 of (2i + 1) = 100
    CallResult r = call(store, (*inst)->export_func("run"), std::vector{Value::i32(10)});
    ASSERT_TRUE(r.ok()) << r.trap.describe();
    EXPECT_EQ(r.values.at(0).as_i32(), 100u);
    // i = 101 throws from machine code, through the interpreted loop, into the handler of `run`.
    r = call(store, (*inst)->export_func("run"), std::vector{Value::i32(200)});
    ASSERT_TRUE(r.ok()) << r.trap.describe();
    EXPECT_EQ(r.values.at(0).as_i32(), 101u);
  }
}

// Tail calls between machine-code functions replace the frame: a million of them use no stack,
// and fuel is charged as in the interpreter.
TEST(NativeTier, TailCallsReplaceTheFrame) {
  // The two functions count down by handing over to each other. Starting `even` at 1000001 means
  // $even sees the odd numbers and $odd the even ones, so it is $odd that reaches zero, and it
  // returns 0.
  const char* text = R"((module
    (func $even (export "even") (param i64) (result i32)
      (if (result i32) (i64.eqz (local.get 0)) (then (i32.const 1))
        (else (return_call $odd (i64.sub (local.get 0) (i64.const 1))))))
    (func $odd (param i64) (result i32)
      (if (result i32) (i64.eqz (local.get 0)) (then (i32.const 0))
        (else (return_call $even (i64.sub (local.get 0) (i64.const 1))))))))";
  std::uint64_t fuel_left[2] = {0, 0};
  for (int t = 0; t < 2; ++t) {
    auto m = compile(text, kTiers[t]);
    ASSERT_TRUE(m);
    Store store(StoreConfig{.fuel = std::uint64_t{1} << 40});
    auto inst = instantiate(store, m, {});
    ASSERT_TRUE(inst.has_value());
    // If each hop kept a frame, this depth would be expected to end like the deep recursion test,
    // with an exhausted call stack instead of a value.
    const CallResult r = call(store, (*inst)->export_func("even"), std::vector{Value::i64(1000001)});
    ASSERT_TRUE(r.ok()) << r.trap.describe();
    EXPECT_EQ(r.values.at(0).as_i32(), 0u);
    fuel_left[t] = store.remaining_fuel();
  }
  // Fuel is compared after the same million hops in each tier, so even a difference of one unit
  // per tail call would show clearly.
  EXPECT_EQ(fuel_left[0], fuel_left[1]);
}

// A guest parked in a host function under machine-code frames, then destroyed: the cancellation
// crosses the machine code as a stopped run (no C++ exception through it), the host frame is
// unwound, and the store runs again.
TEST(NativeTier, CancellingAParkedExecutionUnwindsThroughMachineCode) {
  // `run` calls $inner once per index and adds up the results. The host function returns its
  // argument unchanged, so index i contributes i + 1, and parking at index 2 leaves two finished
  // host calls and one open one beneath two guest frames.
  const char* text = R"((module
    (import "host" "park" (func $park (param i32) (result i32)))
    (func $inner (param i32) (result i32) (i32.add (call $park (local.get 0)) (i32.const 1)))
    (func (export "run") (param i32) (result i32) (local $i i32) (local $acc i32)
      (loop $l
        (local.set $acc (i32.add (local.get $acc) (call $inner (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (local.get 0))))
      (local.get $acc))))";
  auto m = compile(text, OptLevel::SpeedAndSize);
  ASSERT_TRUE(m);
  if (native_tier_available()) {
    EXPECT_EQ(native_function_count(*m), 2u);
  }
  int destroyed = 0;
  // Captured by reference, so the same host function can suspend in the first run and return
  // normally in the second.
  bool park = true;
  // Counts destructor runs, which makes the unwinding of a host frame visible from the test.
  struct Sentinel {
    int* count;
    ~Sentinel() { ++*count; }
  };
  // Holds the wake-up function outside the host frame. Nothing calls it, so the guest stays parked
  // until the execution is destroyed.
  std::function<void()> kept_wake;
  Linker linker;
  const Value::Kind i32[] = {Value::Kind::I32};
  linker.define_func("host", "park", intern_sig(i32, i32), [&](HostContext& hc, std::span<std::uint64_t> s) {
    Sentinel sentinel{&destroyed};
    if (park && s[0] == 2) {
      // On cancellation this call must leave by unwinding, destroying the sentinel on the way. If
      // it returned normally, the line after it would record a failure.
      hc.suspend_until([&](std::function<void()> wake) { kept_wake = std::move(wake); });
      ADD_FAILURE() << "a cancelled execution came back from its suspension";
    }
    return std::optional<Trap>();
  });
  Store store;
  auto inst = linker.instantiate(store, m);
  ASSERT_TRUE(inst.has_value());
  const Value arg[] = {Value::i32(5)};
  auto e = Execution::start(store, (*inst)->export_func("run"), arg);
  ASSERT_TRUE(e.has_value());
  // resume() gives false because the guest has stopped in the host function and has not finished.
  ASSERT_FALSE((*e)->resume());
  // The calls for indices 0 and 1 have returned and destroyed their sentinels. The third sentinel
  // is still alive in the parked frame.
  EXPECT_EQ(destroyed, 2);
  // Destroying the execution is what cancels the run. It has to happen while the store and the
  // locals that the host function captured are still alive.
  e->reset();
  EXPECT_EQ(destroyed, 3) << "the parked host frame was unwound";
  park = false;
  // Reusing the same store and instance checks that the cancelled run left no half-finished state
  // behind to disturb a new call.
  const CallResult r = call(store, (*inst)->export_func("run"), arg);
  ASSERT_TRUE(r.ok()) << r.trap.describe();
  EXPECT_EQ(r.values.at(0).as_i32(), 15u);  // sum of i + 1 for i < 5
}

// Vector moves, selects and globals, memory.size and ref.func have templates; SIMD operations
// run through the interpreter inside machine code.
TEST(NativeTier, VectorsAndReferencesAgreeWithTheInterpreter) {
  // The select takes $a when the argument is nonzero and otherwise $b, the global's previous
  // value. The result adds lane 1 of the new global, the page count of 2, and 0 because a
  // reference to $f is not null.
  const char* text = R"((module
    (memory 2)
    (global $g (mut v128) (v128.const i64x2 1 2))
    (func $f (export "f") (param i32) (result i64) (local $a v128) (local $b v128)
      (local.set $a (v128.const i64x2 0x1111 0x2222))
      (local.set $b (global.get $g))
      (global.set $g (select (local.get $a) (local.get $b) (local.get 0)))
      (i64.add (i64x2.extract_lane 1 (global.get $g))
        (i64.add (i64.extend_i32_u (memory.size))
                 (i64.extend_i32_u (ref.is_null (ref.func $f))))))
    (elem declare func $f)))";
  for (OptLevel opt : kTiers) {
    auto m = compile(text, opt);
    ASSERT_TRUE(m);
    if (opt != OptLevel::None && native_tier_available()) {
      // The whole function counts as native even though it contains SIMD operations that have no
      // template of their own.
      EXPECT_EQ(native_function_count(*m), 1u);
    }
    Store store;
    auto inst = instantiate(store, m, {});
    ASSERT_TRUE(inst.has_value());
    // The call with 0 has to come first. It writes the global back unchanged and yields 2 + 2 + 0,
    // whereas after the call with 1 the global would hold 0x2222 in lane 1 and the same call would
    // return 0x2224.
    CallResult r = call(store, (*inst)->export_func("f"), std::vector{Value::i32(0)});
    ASSERT_TRUE(r.ok()) << r.trap.describe();
    EXPECT_EQ(r.values.at(0).as_i64(), 4u);  // lane 1 of the global, two pages
    r = call(store, (*inst)->export_func("f"), std::vector{Value::i32(1)});
    ASSERT_TRUE(r.ok()) << r.trap.describe();
    EXPECT_EQ(r.values.at(0).as_i64(), 0x2224u);
  }
}

// Every floating-point template against the interpreter on the awkward inputs: zeros of both
// signs, NaNs, infinities, the edges of each integer range, denormals.
TEST(NativeTier, FloatingPointAgreesWithTheInterpreter) {
  const char* binary[] = {"add", "sub", "mul", "div", "min", "max", "eq", "ne", "lt", "gt", "le", "ge"};
  const char* unary[] = {"sqrt", "ceil", "floor", "trunc", "nearest"};
  // The capital F marks where the source type goes, so one list serves both f32 and f64.
  const char* to_int[] = {"i32.trunc_F_s", "i32.trunc_F_u", "i64.trunc_F_s", "i64.trunc_F_u", "i32.trunc_sat_F_s",
                          "i32.trunc_sat_F_u", "i64.trunc_sat_F_s", "i64.trunc_sat_F_u"};
  // All generated functions share one signature, two f64 in and one i64 out, so a single loop can
  // call them and compare bits. An f32 operation demotes its inputs first and widens its 32 result
  // bits with zeros.
  std::string text = "(module\n";
  std::vector<std::pair<std::string, int>> exports;  // name, kind: 0 binary, 1 unary, 2 to int, 3 from int
  for (const char* t : {"f32", "f64"}) {
    for (const char* op : binary) {
      const std::string name = std::string(t) + "." + op;
      text += "(func (export \"" + name + "\") (param f64 f64) (result i64) ";
      // The comparisons are exactly the names with two letters. They yield an i32 of 0 or 1, which
      // only needs widening, while an arithmetic result must be reinterpreted to expose its bits.
      const bool cmp = std::string_view(op).size() == 2;
      const std::string a = std::string(t) == "f32" ? "(f32.demote_f64 (local.get 0))" : "(local.get 0)";
      const std::string b = std::string(t) == "f32" ? "(f32.demote_f64 (local.get 1))" : "(local.get 1)";
      const std::string r = "(" + name + " " + a + " " + b + ")";
      text += cmp ? "(i64.extend_i32_u " + r + "))\n"
                  : (std::string(t) == "f32" ? "(i64.extend_i32_u (i32.reinterpret_f32 " + r + ")))\n"
                                             : "(i64.reinterpret_f64 " + r + "))\n");
      exports.emplace_back(name, 0);
    }
    for (const char* op : unary) {
      const std::string name = std::string(t) + "." + op;
      text += "(func (export \"" + name + "\") (param f64 f64) (result i64) ";
      text += std::string(t) == "f32"
                  ? "(i64.extend_i32_u (i32.reinterpret_f32 (" + name + " (f32.demote_f64 (local.get 0))))))\n"
                  : "(i64.reinterpret_f64 (" + name + " (local.get 0))))\n";
      exports.emplace_back(name, 1);
    }
    for (std::string op : to_int) {
      // `op` is a copy, so the list stays intact for the second type. With f32, i32.trunc_F_s
      // becomes i32.trunc_f32_s.
      op.replace(op.find('F'), 1, t);
      const std::string arg = std::string(t) == "f32" ? "(f32.demote_f64 (local.get 0))" : "(local.get 0)";
      text += "(func (export \"" + op + "\") (param f64 f64) (result i64) ";
      // The i32 results are extended without sign, so -1 appears as 0xffffffff in both tiers; i64
      // results already have the right type.
      text += op.starts_with("i32") ? "(i64.extend_i32_u (" + op + " " + arg + ")))\n" : "(" + op + " " + arg + "))\n";
      exports.emplace_back(op, 2);
    }
    // Integer sources are passed as the bit pattern of the f64 argument, and the i32 variants use
    // its low half. This is how 64-bit integers that no double could represent by value still
    // reach the conversions.
    for (const char* from : {"i32_s", "i32_u", "i64_s", "i64_u"}) {
      const std::string op = std::string(t) + ".convert_" + from;
      const std::string arg = std::string(from).starts_with("i32") ? "(i32.wrap_i64 (i64.reinterpret_f64 (local.get 0)))"
                                                                    : "(i64.reinterpret_f64 (local.get 0))";
      text += "(func (export \"" + op + "\") (param f64 f64) (result i64) ";
      text += std::string(t) == "f32" ? "(i64.extend_i32_u (i32.reinterpret_f32 (" + op + " " + arg + "))))\n"
                                      : "(i64.reinterpret_f64 (" + op + " " + arg + ")))\n";
      exports.emplace_back(op, 3);
    }
  }
  // Promotion needs an f32 source, so the input is demoted first. Demotion is also exported alone,
  // and its result is the 32-bit pattern.
  text += "(func (export \"promote\") (param f64 f64) (result i64) (i64.reinterpret_f64 (f64.promote_f32 (f32.demote_f64 (local.get 0)))))\n";
  text += "(func (export \"demote\") (param f64 f64) (result i64) (i64.extend_i32_u (i32.reinterpret_f32 (f32.demote_f64 (local.get 0)))))\n";
  exports.emplace_back("promote", 1);
  exports.emplace_back("demote", 1);
  text += ")";
  const auto bytes = test_support::wat(text);
  ASSERT_FALSE(bytes.empty());
  auto native = compile_module(bytes, OptLevel::SpeedAndSize);
  auto interp = compile_module(bytes, OptLevel::None);
  ASSERT_TRUE(native.has_value() && interp.has_value());
  if (native_tier_available()) {
    // Each generated function was recorded in `exports`, so equality means the native tier takes
    // all of them and none is silently compared with itself in the interpreter.
    EXPECT_EQ(native_function_count(**native), exports.size());
  }
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Values sit on both sides of each limit: 2147483647.5 truncates into the i32 range and
  // 2147483648.0 does not, and -0.9 truncates to a valid unsigned zero while -1.0 does not.
  // 0.49999999999999994 must round to 0, which adding 0.5 first would get wrong.
  // 3.4028235677973366e38 lies halfway between the largest f32 and 2^128, so demotion gives
  // infinity. The integer patterns with 1025 and 0x7ffffffffffffdff fall just beside a rounding
  // midpoint for f64.
  const double inputs[] = {0.0, -0.0, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, nan, -nan, inf, -inf,
                           2147483647.5, 2147483648.0, -2147483648.5, -2147483649.0, 4294967295.9, 4294967296.0,
                           -0.9, -1.0, 9.2e18, 9.3e18, -9.2e18, -9.3e18, 1.8e19, 1.85e19, 1e-310,
                           3.4028235677973366e38, 1e39,
                           // as integer bits for the conversions from integers
                           std::bit_cast<double>(~std::uint64_t{0}), std::bit_cast<double>(std::uint64_t{1} << 63),
                           std::bit_cast<double>((std::uint64_t{1} << 63) + 1025),
                           std::bit_cast<double>(std::uint64_t{0x7ffffffffffffdff})};
  Store s1, s2;
  auto i1 = instantiate(s1, *native, {});
  auto i2 = instantiate(s2, *interp, {});
  ASSERT_TRUE(i1.has_value() && i2.has_value());
  // A NaN has all exponent bits set and a nonzero fraction; the fraction test keeps infinity out.
  // For f32 the upper 32 bits must also be clear, as the widened result leaves them.
  auto is_nan_bits = [](std::uint64_t b, bool f32) {
    return f32 ? ((b & 0x7f800000u) == 0x7f800000u && (b & 0x7fffffu) != 0 && b <= 0xffffffffu)
               : std::isnan(std::bit_cast<double>(b));
  };
  int compared = 0;
  for (const auto& [name, kind] : exports) {
    for (double a : inputs) {
      for (double b : {-0.0, 1.5, nan, -inf}) {
        // -0.0 compares equal to 0.0, so functions that ignore their second argument run with that
        // first value only, and the other three are skipped.
        if (kind != 0 && b != 0.0) continue;  // one run of the unary ones
        const std::vector<Value> args{Value::f64(a), Value::f64(b)};
        const CallResult x = call(s1, (*i1)->export_func(name), args);
        const CallResult y = call(s2, (*i2)->export_func(name), args);
        SCOPED_TRACE(name + " " + std::to_string(a) + " " + std::to_string(b));
        ASSERT_EQ(x.kind, y.kind) << x.trap.message << " / " << y.trap.message;
        // Truncating a NaN or an out-of-range value traps, and the two tiers must then agree on
        // the message as well, which tells an invalid conversion from an overflow.
        if (!x.ok()) {
          EXPECT_EQ(x.trap.message, y.trap.message);
          continue;
        }
        const std::uint64_t p = x.values.at(0).bits, q = y.values.at(0).bits;
        // Arithmetic on NaN operands may return any NaN; everything else is bit for bit.
        const bool f32 = name.starts_with("f32") || name == "demote";
        // The exemption needs a NaN on both sides and applies to two-operand functions only. A NaN
        // against a number still fails, and the unary operations and conversions must match even
        // in their NaN bits.
        const bool any_nan = kind == 0 && is_nan_bits(p, f32) && is_nan_bits(q, f32);
        if (!any_nan) {
          EXPECT_EQ(p, q);
        }
        ++compared;
      }
    }
  }
  // Guards against a loop that compares almost nothing. The 24 two-operand functions with 32
  // inputs and 4 second operands give 3072 comparisons by themselves.
  EXPECT_GT(compared, 1000);
}

// ---- code generated on a function's first call ----

// Loading a module generates no machine code; each function gets it when it is first called, and
// functions that never run never get any.
TEST(NativeTier, FunctionsGetMachineCodeOnTheirFirstCallOnly) {
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  // Compiles its own module, because the shared one may already hold machine code from other tests
  // and the count has to start at zero.
  auto m = compile(kProgram, OptLevel::SpeedAndSize);
  ASSERT_TRUE(m);
  EXPECT_EQ(compiled_function_count(*m), 0u);
  // The two counters differ: this one tells how many functions the tier accepts,
  // compiled_function_count how many have machine code so far.
  EXPECT_EQ(native_function_count(*m), 11u) << "every function would be taken";
  Store store;
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ(compiled_function_count(*m), 0u) << "instantiation generates nothing";
  // 100 / 7 is 14, and $middle adds 1. The call passes through three functions, so the counter
  // rises by exactly those three.
  CallResult r = call(store, (*inst)->export_func("divide"), std::vector{Value::i32(7)});
  ASSERT_TRUE(r.ok()) << r.trap.describe();
  EXPECT_EQ(r.values.at(0).as_i32(), 15u);
  EXPECT_EQ(compiled_function_count(*m), 3u) << "divide, middle and inner";
  r = call(store, (*inst)->export_func("divide"), std::vector{Value::i32(5)});
  EXPECT_EQ(compiled_function_count(*m), 3u) << "each function is compiled once";
  r = call(store, (*inst)->export_func("fib"), std::vector{Value::i32(10)});
  EXPECT_EQ(r.values.at(0).as_i32(), 55u);
  // fib calls only itself, so its many recursive calls add a single function to the count.
  EXPECT_EQ(compiled_function_count(*m), 4u);
  // A second instance (in another store) shares the module's code.
  Store other;
  // Machine code belongs to the module and not to a store or an instance. The call to fib through
  // the second instance therefore finds code already there, and the count stays at 4.
  auto inst2 = instantiate(other, m, {});
  ASSERT_TRUE(inst2.has_value());
  r = call(other, (*inst2)->export_func("fib"), std::vector{Value::i32(12)});
  EXPECT_EQ(r.values.at(0).as_i32(), 144u);
  EXPECT_EQ(compiled_function_count(*m), 4u);
  EXPECT_EQ(native_function_count(*m), 11u);
  EXPECT_EQ(compiled_function_count(*program(OptLevel::None)), 0u);
}

// A call chain through functions that are generated in the middle of the run (each on its first
// call), one the tier never takes (an exception handler) and a host function, then a trap in a
// function compiled moments before: results, fuel and the backtrace are the interpreter's.
TEST(NativeTier, ChainsThroughFreshlyCompiledAndInterpretedFunctionsAgreeWithTheInterpreter) {
  // $a calls $b three times with consecutive arguments, and $c doubles the quotient from $d
  // through the host and adds 1. The tag is not thrown by any function here; its handler only
  // keeps $b in the interpreter, so each pass crosses the tiers in the middle of the chain.
  const char* text = R"((module
    (import "host" "twice" (func $host (param i32) (result i32)))
    (tag $never)
    (func $a (export "a") (param i32) (result i32) (local $i i32) (local $acc i32)
      (loop $l
        (local.set $acc (i32.add (local.get $acc) (call $b (i32.add (local.get 0) (local.get $i)))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (i32.const 3))))
      (local.get $acc))
    (func $b (param i32) (result i32)
      (try (result i32) (do (call $c (local.get 0))) (catch $never (i32.const -1))))
    (func $c (param i32) (result i32) (i32.add (call $host (call $d (local.get 0))) (i32.const 1)))
    (func $d (param i32) (result i32) (i32.div_u (i32.const 1000) (i32.sub (local.get 0) (i32.const 10))))
    (func $never_called (param i32) (result i32) (call $d (local.get 0)))
  ))";
  // Here fuel_left receives the fuel that one call used, the difference between the store's
  // balance before and after it.
  struct Outcome {
    CallResult result;
    std::uint64_t fuel_left = 0;
  };
  std::vector<Outcome> outcomes[2];
  for (int t = 0; t < 2; ++t) {
    auto m = compile(text, kTiers[t]);
    ASSERT_TRUE(m);
    Linker linker;
    const Value::Kind i32[] = {Value::Kind::I32};
    linker.define_func("host", "twice", intern_sig(i32, i32), [](HostContext&, std::span<std::uint64_t> s) {
      s[0] = s[0] * 2;
      return std::optional<Trap>();
    });
    Store store(StoreConfig{.fuel = std::uint64_t{1} << 30});
    auto inst = linker.instantiate(store, m);
    ASSERT_TRUE(inst.has_value());
    // 10 traps in $d on the call that first compiles it: the chain a, b, c, d.
    for (std::uint32_t arg : {10u, 20u, 4u}) {
      // The three calls share a store, so those after the trap also check that it left the
      // instance usable. Argument 20 gives quotients 100, 90 and 83 and a total of 549. Argument 4
      // makes the divisor a huge unsigned number, so each quotient is 0 and the total is 3.
      const std::uint64_t before = store.remaining_fuel();
      CallResult r = call(store, (*inst)->export_func("a"), std::vector{Value::i32(arg)});
      outcomes[t].push_back({std::move(r), before - store.remaining_fuel()});
    }
    // Slot 0 is the native tier, and only there do the counters mean anything. $never_called is
    // accepted by the tier but has no code, which explains the 4 beside the 3.
    if (t == 0 && native_tier_available()) {
      EXPECT_EQ(compiled_function_count(*m), 3u) << "a, c and d; b interpreted, never_called untouched";
      EXPECT_EQ(native_function_count(*m), 4u);
    }
  }
  ASSERT_EQ(outcomes[0].size(), 3u);
  ASSERT_EQ(outcomes[1].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const CallResult& x = outcomes[0][i].result;
    const CallResult& y = outcomes[1][i].result;
    SCOPED_TRACE(i);
    ASSERT_EQ(x.kind, y.kind);
    EXPECT_EQ(outcomes[0][i].fuel_left, outcomes[1][i].fuel_left);
    EXPECT_EQ(x.trap.describe(), y.trap.describe());
    ASSERT_EQ(x.values.size(), y.values.size());
    for (std::size_t v = 0; v < x.values.size(); ++v) EXPECT_EQ(x.values[v].bits, y.values[v].bits);
    ASSERT_EQ(x.trap.backtrace.size(), y.trap.backtrace.size());
    for (std::size_t f = 0; f < x.trap.backtrace.size(); ++f) {
      // Indices are compared besides the names, since they identify a function even where the text
      // gives it none.
      EXPECT_EQ(x.trap.backtrace[f].function_index, y.trap.backtrace[f].function_index);
    }
  }
  // Checks the first outcome against fixed expectations, because two tiers that agreed on a wrong
  // backtrace would pass the loop above. The interpreted frame `b` must appear between the
  // machine-code frames.
  const CallResult& trapped = outcomes[0][0].result;
  ASSERT_EQ(trapped.kind, OutcomeKind::Trap);
  EXPECT_EQ(trapped.trap.kind, TrapKind::IntegerDivideByZero);
  ASSERT_EQ(trapped.trap.backtrace.size(), 4u);
  const char* names[] = {"d", "c", "b", "a"};
  for (std::size_t f = 0; f < 4; ++f) EXPECT_EQ(trapped.trap.backtrace[f].function_name, names[f]);
  ASSERT_TRUE(outcomes[0][1].result.ok());
}

// Many threads call into many instances of one module at once, so that functions are compiled
// while other threads run them (interpreted meanwhile) or run their callers: every result and the
// fuel each call takes agree with the interpreter, and each function is compiled once.
TEST(NativeTier, ConcurrentFirstCallsAgreeWithTheInterpreter) {
  // Enough functions that threads starting at different places are likely to meet some that are
  // still being compiled.
  constexpr int kFuncs = 48;
  std::string text = "(module (memory 1)\n";
  for (int k = 0; k < kFuncs; ++k) {
    // f_k(n): a loop over memory (reading only what it wrote, so that results do not depend on
    // the calls before) and arithmetic, then f_k+1(n / 2).
    text += "(func $f" + std::to_string(k) + " (export \"f" + std::to_string(k) +
            "\") (param $n i32) (result i32) (local $i i32) (local $acc i32)\n"
            "  (loop $l\n"
            "    (i32.store (i32.shl (i32.and (local.get $i) (i32.const 255)) (i32.const 2))\n"
            "      (i32.add (local.get $acc) (i32.const " + std::to_string(k * 7 + 1) + ")))\n"
            "    (local.set $acc (i32.xor (i32.mul (local.get $acc) (i32.const 31))\n"
            "      (i32.load (i32.shl (i32.and (local.get $i) (i32.const 255)) (i32.const 2)))))\n"
            "    (local.set $i (i32.add (local.get $i) (i32.const 1)))\n"
            "    (br_if $l (i32.lt_u (local.get $i) (local.get $n))))\n";
    // The last function has no successor, which ends the chain. The call comes after the loop, so
    // the callee's writes to the same memory cannot disturb the caller's reads.
    if (k + 1 < kFuncs) {
      text += "  (local.set $acc (i32.add (local.get $acc) (call $f" + std::to_string(k + 1) +
              " (i32.shr_u (local.get $n) (i32.const 1)))))\n";
    }
    text += "  (local.get $acc))\n";
  }
  text += ")";
  const auto bytes = test_support::wat(text);
  ASSERT_FALSE(bytes.empty());
  auto interp = compile_module(bytes, OptLevel::None);
  auto native = compile_module(bytes, OptLevel::SpeedAndSize);
  ASSERT_TRUE(interp.has_value() && native.has_value());
  constexpr std::uint32_t kArg = 300;
  constexpr std::uint64_t kFuel = std::uint64_t{1} << 40;
  struct Expected {
    std::uint32_t value;
    std::uint64_t fuel;
  };
  // Indexed by function number. It is filled before any thread starts and only read afterwards, so
  // the threads can share it without a lock.
  std::vector<Expected> expected;
  {
    // The reference comes from the interpreter on a single thread. One store can serve all 48
    // calls, because each loop reads only what it has just written and fuel is taken as a
    // difference.
    Store store(StoreConfig{.fuel = kFuel});
    auto inst = instantiate(store, *interp, {});
    ASSERT_TRUE(inst.has_value());
    for (int k = 0; k < kFuncs; ++k) {
      const std::uint64_t before = store.remaining_fuel();
      const CallResult r = call(store, (*inst)->export_func("f" + std::to_string(k)), std::vector{Value::i32(kArg)});
      ASSERT_TRUE(r.ok()) << r.trap.describe();
      expected.push_back({r.values.at(0).as_i32(), before - store.remaining_fuel()});
    }
  }
  constexpr int kThreads = 8, kInstances = 3;
  // Threads only count their mismatches here, and the expectations are checked on the main thread
  // after they have been joined.
  std::atomic<int> ready{0}, mismatches{0}, calls{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value since the loop variable changes and ends while threads run. The
    // module, the expected results and the counters are shared by reference.
    threads.emplace_back([&, t] {
      // Held through pointers so that a store keeps its address when the vector grows. Each thread
      // has its own stores, so the module is what the threads share.
      std::vector<std::unique_ptr<Store>> stores;
      std::vector<Instance*> instances;
      for (int i = 0; i < kInstances; ++i) {
        stores.push_back(std::make_unique<Store>(StoreConfig{.fuel = kFuel}));
        auto inst = instantiate(*stores.back(), *native, {});
        if (!inst) {
          ++mismatches;
          return;
        }
        instances.push_back(*inst);
      }
      // Each thread reports that its instances are ready and then waits for the others, so that
      // the first calls fall close together and not one thread after another.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread walks the functions from its own starting point, from the deep end or the
      // shallow end, so that first calls race and callers meet callees being compiled.
      for (int step = 0; step < kFuncs; ++step) {
        // Even threads go upwards from t * 5 and odd ones downwards: thread 2 starts at 10 and
        // climbs, thread 1 starts at 44 and descends. Either way 48 steps visit each function
        // exactly once.
        const int k = t % 2 == 0 ? (t * 5 + step) % kFuncs : kFuncs - 1 - (t * 3 + step) % kFuncs;
        // Rotates through the thread's three instances, so consecutive calls run on different
        // memories while using the same code.
        const int i = (t + step) % kInstances;
        const std::uint64_t before = stores[i]->remaining_fuel();
        const CallResult r =
            call(*stores[i], instances[i]->export_func("f" + std::to_string(k)), std::vector{Value::i32(kArg)});
        const std::uint64_t used = before - stores[i]->remaining_fuel();
        // The check on r.ok() has to come first, as a failed call has no value to read.
        if (!r.ok() || r.values.at(0).as_i32() != expected[k].value || used != expected[k].fuel) ++mismatches;
        ++calls;
      }
    });
  }
  // Destroying the jthreads joins them, so the counters are final when they are read below.
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
  // 8 threads with 48 calls each make 384. A thread that stopped early would be noticed here even
  // if it reported no mismatch.
  EXPECT_EQ(calls.load(), kThreads * kFuncs);
  if (native_tier_available()) {
    // All 48 functions were called by 8 threads each, so a count of exactly 48 shows that racing
    // first calls did not register a function twice.
    EXPECT_EQ(compiled_function_count(**native), static_cast<std::size_t>(kFuncs));
  }
}

}  // namespace
