// Interpreter code made on a function's first call: loading translates nothing, each function is
// translated once however many threads, instances and stores call it first, and functions that
// never run are never translated.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

constexpr OptLevel kTiers[] = {OptLevel::None, OptLevel::SpeedAndSize};

constexpr auto compile = &test_support::compile_wat;

// $main calls $callee directly, tail-calls $tail (which calls $leaf through a table) and leaves
// $unused_a and $unused_b alone.
const char* kModule = R"((module
  (type $t (func (param i32) (result i32)))
  (table funcref (elem $leaf))
  (func $main (export "main") (param i32) (result i32)
    (return_call $tail (call $callee (local.get 0))))
  (func $callee (param i32) (result i32) (i32.mul (local.get 0) (i32.const 3)))
  (func $tail (param i32) (result i32) (call_indirect (type $t) (local.get 0) (i32.const 0)))
  (func $leaf (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
  (func $unused_a (export "unused") (param i32) (result i32) (call $unused_b (local.get 0)))
  (func $unused_b (param i32) (result i32) (i32.div_u (local.get 0) (i32.const 0)))
))";

TEST(FirstCallTranslation, OnlyFunctionsThatRunAreTranslated) {
  for (OptLevel opt : kTiers) {
    SCOPED_TRACE(opt == OptLevel::None ? "interpreted only" : "with the native tier");
    auto m = compile(kModule, opt);
    ASSERT_TRUE(m);
    EXPECT_EQ(translated_function_count(*m), 0u) << "loading translates nothing";
    Store store;
    auto inst = instantiate(store, m, {});
    ASSERT_TRUE(inst.has_value()) << inst.error().display();
    EXPECT_EQ(translated_function_count(*m), 0u) << "nor does instantiation";
    CallResult r = call(store, (*inst)->export_func("main"), std::vector{Value::i32(5)});
    ASSERT_TRUE(r.ok()) << r.trap.describe();
    EXPECT_EQ(r.values.at(0).as_i32(), 16u);
    EXPECT_EQ(translated_function_count(*m), 4u) << "main, callee, tail (tail call), leaf (table)";
    // Another instance in another store shares the translations.
    Store other;
    auto inst2 = instantiate(other, m, {});
    ASSERT_TRUE(inst2.has_value());
    r = call(other, (*inst2)->export_func("main"), std::vector{Value::i32(1)});
    EXPECT_EQ(r.values.at(0).as_i32(), 4u);
    EXPECT_EQ(translated_function_count(*m), 4u);
    // A function translated on the call that traps: the trap and its backtrace are as before.
    r = call(other, (*inst2)->export_func("unused"), std::vector{Value::i32(1)});
    ASSERT_EQ(r.kind, OutcomeKind::Trap);
    EXPECT_EQ(r.trap.kind, TrapKind::IntegerDivideByZero);
    ASSERT_EQ(r.trap.backtrace.size(), 2u);
    EXPECT_EQ(r.trap.backtrace[0].function_index, 5u);
    EXPECT_EQ(r.trap.backtrace[1].function_index, 4u);
    EXPECT_EQ(translated_function_count(*m), 6u);
  }
}

// Many threads make the first call of the same functions at once, each in instances of its own
// stores: one translation of each function wins, the others wait for it, and every call gets the
// result and the fuel use of a single-threaded run.
TEST(FirstCallTranslation, FirstCallsFromManyThreadsAtOnceAgree) {
  constexpr int kFuncs = 24;
  std::string text = "(module\n";
  for (int k = 0; k < kFuncs; ++k) {
    // Each function loops a little and calls the one before it: callers meet callees that are
    // being translated by another thread.
    text += "(func $f" + std::to_string(k) + " (export \"f" + std::to_string(k) +
            "\") (param i32) (result i32) (local $i i32) (local $acc i32)\n"
            "  (loop $l (local.set $acc (i32.add (local.get $acc) (i32.mul (local.get $i) (i32.const " +
            std::to_string(k + 2) + "))))\n"
            "    (local.set $i (i32.add (local.get $i) (i32.const 1)))\n"
            "    (br_if $l (i32.lt_u (local.get $i) (local.get 0))))\n";
    text += k == 0 ? "  (local.get $acc))\n"
                   : "  (i32.add (local.get $acc) (call $f" + std::to_string(k - 1) + " (local.get 0))))\n";
  }
  text += ")";
  constexpr std::uint64_t kFuel = 1u << 24;
  constexpr std::uint32_t kArg = 50;
  for (OptLevel opt : kTiers) {
    SCOPED_TRACE(opt == OptLevel::None ? "interpreted only" : "with the native tier");
    // The expected outcomes, from a module of its own called on one thread.
    struct Expected {
      std::uint32_t value;
      std::uint64_t fuel;
    };
    std::vector<Expected> expected;
    {
      auto reference = compile(text, opt);
      ASSERT_TRUE(reference);
      Store store(StoreConfig{.fuel = kFuel});
      auto inst = instantiate(store, reference, {});
      ASSERT_TRUE(inst.has_value());
      for (int k = 0; k < kFuncs; ++k) {
        const std::uint64_t before = store.remaining_fuel();
        const CallResult r = call(store, (*inst)->export_func("f" + std::to_string(k)), std::vector{Value::i32(kArg)});
        ASSERT_TRUE(r.ok()) << r.trap.describe();
        expected.push_back({r.values.at(0).as_i32(), before - store.remaining_fuel()});
      }
    }
    auto m = compile(text, opt);
    ASSERT_TRUE(m);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0}, mismatches{0}, calls{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          Store store(StoreConfig{.fuel = kFuel});
          auto inst = instantiate(store, m, {});
          if (!inst) {
            ++mismatches;
            return;
          }
          ready.fetch_add(1);
          while (ready.load() < kThreads) std::this_thread::yield();
          // Half the threads start at the deep end, half at the shallow end, all on the same
          // functions at the same moment.
          for (int step = 0; step < kFuncs; ++step) {
            const int k = t % 2 == 0 ? step : kFuncs - 1 - step;
            const std::uint64_t before = store.remaining_fuel();
            const CallResult r =
                call(store, (*inst)->export_func("f" + std::to_string(k)), std::vector{Value::i32(kArg)});
            if (!r.ok() || r.values.at(0).as_i32() != expected[k].value ||
                before - store.remaining_fuel() != expected[k].fuel) {
              ++mismatches;
            }
            ++calls;
          }
        });
      }
    }  // joins
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(calls.load(), kThreads * kFuncs);
    EXPECT_EQ(translated_function_count(*m), static_cast<std::size_t>(kFuncs));
  }
}

}  // namespace
