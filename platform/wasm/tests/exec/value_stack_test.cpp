// Value stacks freed with their stores are kept per thread (at most two) for the next stores of
// the same stack size. A store that gets one back must behave as with a new one: its locals start
// at zero whatever the last user left, it still traps when it runs out, and stacks of stores
// destroyed on another thread join that thread's.
//
// Each case runs on a thread of its own, whose kept stacks start empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

// `fill` and `fresh` have the same frames: `fresh` reads its never-set locals where `fill` left
// all ones.
const char* kModule = R"((module
  (func $fill (export "fill") (param $n i32) (result i32)
    (local $a i64) (local $b i64) (local $c i64) (local $d i64)
    (local.set $a (i64.const -1)) (local.set $b (i64.const -1))
    (local.set $c (i64.const -1)) (local.set $d (i64.const -1))
    (if (result i32) (i32.eqz (local.get $n))
      (then (i32.const 0))
      (else (call $fill (i32.sub (local.get $n) (i32.const 1))))))
  (func $fresh (export "fresh") (param $n i32) (result i64)
    (local $a i64) (local $b i64) (local $c i64) (local $d i64)
    (i64.add (i64.add (i64.add (local.get $a) (local.get $b)) (i64.add (local.get $c) (local.get $d)))
      (if (result i64) (i32.eqz (local.get $n))
        (then (i64.const 0))
        (else (call $fresh (i32.sub (local.get $n) (i32.const 1)))))))
  (func $deep (export "deep") (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n))
      (then (i32.const 0))
      (else (i32.add (i32.const 1) (call $deep (i32.sub (local.get $n) (i32.const 1)))))))
))";

constexpr std::size_t kSlots = 4096;

// Interpreted and native: both keep their frames on the value stack.
const CompiledModulePtr& module(OptLevel opt = OptLevel::SpeedAndSize) {
  static const CompiledModulePtr interpreted = test_support::compile_wat(kModule, OptLevel::None);
  static const CompiledModulePtr native = test_support::compile_wat(kModule, OptLevel::SpeedAndSize);
  return opt == OptLevel::None ? interpreted : native;
}

struct Guest {
  std::unique_ptr<Store> store;
  Instance* inst = nullptr;

  explicit Guest(std::size_t slots = kSlots, OptLevel opt = OptLevel::SpeedAndSize)
      : store(std::make_unique<Store>(StoreConfig{.value_stack_slots = slots, .max_call_depth = 1'000'000})) {
    auto r = instantiate(*store, module(opt), {});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    if (r) inst = *r;
  }
  CallResult call(const char* name, std::uint32_t n) {
    const Value arg[] = {Value::i32(n)};
    return wasm::call(*store, inst->export_func(name), arg);
  }
  const std::uint64_t* stack() const { return store->value_stack_.get(); }
};

void on_own_thread(const std::function<void()>& body) {
  std::thread(body).join();
}

void reuse_after_deep_store(OptLevel opt);

TEST(ValueStack, AStoreGivenADeepStoresStackBackStartsFromZeroAnswersAndStillTraps) {
  for (const OptLevel opt : {OptLevel::None, OptLevel::SpeedAndSize}) {
    SCOPED_TRACE(opt == OptLevel::None ? "interpreted" : "native");
    ASSERT_NE(module(opt), nullptr);
    on_own_thread([opt] { reuse_after_deep_store(opt); });
  }
}

void reuse_after_deep_store(OptLevel opt) {
  {
    const std::uint64_t* used = nullptr;
    {
      Guest a(kSlots, opt);
      auto r = a.call("fill", 200);
      ASSERT_TRUE(r.ok()) << r.trap.describe();
      used = a.stack();
      ASSERT_NE(used, nullptr);
      EXPECT_EQ(kept_value_stacks(), 0);
    }
    EXPECT_EQ(kept_value_stacks(), 1);

    Guest b(kSlots, opt);
    auto fresh = b.call("fresh", 200);
    ASSERT_TRUE(fresh.ok()) << fresh.trap.describe();
    EXPECT_EQ(b.stack(), used) << "the freed stack was taken again";
    EXPECT_EQ(kept_value_stacks(), 0);
    EXPECT_EQ(fresh.values.at(0).as_i64(), 0u) << "locals start at zero on a stack someone used";

    auto out = b.call("deep", 10'000'000);
    EXPECT_EQ(out.kind, OutcomeKind::Trap);
    EXPECT_EQ(out.trap.kind, TrapKind::CallStackExhausted);
    auto after = b.call("deep", 100);
    ASSERT_TRUE(after.ok()) << after.trap.describe();
    EXPECT_EQ(after.values.at(0).as_i32(), 100u);
  }
}

TEST(ValueStack, AThreadKeepsAtMostTwoAndGivesThemOnlyToStoresOfTheirSize) {
  ASSERT_NE(module(), nullptr);
  on_own_thread([] {
    std::vector<const std::uint64_t*> kept;
    {
      std::vector<std::unique_ptr<Guest>> alive;
      for (int i = 0; i < 4; ++i) {
        alive.push_back(std::make_unique<Guest>());
        ASSERT_TRUE(alive.back()->call("deep", 10).ok());
      }
      for (const auto& g : alive) kept.push_back(g->stack());
    }
    EXPECT_EQ(kept_value_stacks(), kKeptValueStacks);

    // Another size gets a new stack and leaves the kept ones where they are.
    {
      Guest other(2 * kSlots);
      ASSERT_TRUE(other.call("deep", 1000).ok());
      EXPECT_EQ(kept_value_stacks(), kKeptValueStacks);
    }
    EXPECT_EQ(kept_value_stacks(), kKeptValueStacks) << "the thread keeps no more than its bound";

    Guest same;
    ASSERT_TRUE(same.call("deep", 10).ok());
    EXPECT_EQ(kept_value_stacks(), kKeptValueStacks - 1);
    EXPECT_NE(std::find(kept.begin(), kept.end(), same.stack()), kept.end());
  });
}

TEST(ValueStack, AStoreDestroyedOnAnotherThreadGivesItsStackToThatThread) {
  ASSERT_NE(module(), nullptr);
  std::unique_ptr<Guest> moved;
  const std::uint64_t* used = nullptr;
  on_own_thread([&] {
    moved = std::make_unique<Guest>();
    ASSERT_TRUE(moved->call("fill", 100).ok());
    used = moved->stack();
  });
  ASSERT_NE(used, nullptr);
  on_own_thread([&] {
    moved.reset();
    EXPECT_EQ(kept_value_stacks(), 1);
    Guest next;
    auto r = next.call("fresh", 100);
    ASSERT_TRUE(r.ok()) << r.trap.describe();
    EXPECT_EQ(next.stack(), used);
    EXPECT_EQ(r.values.at(0).as_i64(), 0u);
  });
  // The thread that ended freed what it kept (a leak would fail the sanitizer's exit check).
}

TEST(ValueStack, ANestedExecutionTakesAStackAndGivesItBack) {
  ASSERT_NE(module(), nullptr);
  on_own_thread([] {
    Guest g;
    ASSERT_TRUE(g.call("deep", 1).ok());  // the store's own stack
    // A call into the store while it runs is an execution of its own, on a stack of its own.
    CallResult inner;
    const Value::Kind i32[] = {Value::Kind::I32};
    FuncInst* host = new_host_func(*g.store, intern_sig(i32, i32), [&](HostContext& hc, std::span<std::uint64_t> s) {
      const Value arg[] = {Value::i32(static_cast<std::uint32_t>(s[0]))};
      inner = wasm::call(hc.store, g.inst->export_func("fresh"), arg);
      s[0] = 0;
      return std::optional<Trap>();
    });
    for (int round = 0; round < 3; ++round) {
      const Value arg[] = {Value::i32(50)};
      auto r = wasm::call(*g.store, host, arg);
      ASSERT_TRUE(r.ok()) << r.trap.describe();
      ASSERT_TRUE(inner.ok()) << inner.trap.describe();
      EXPECT_EQ(inner.values.at(0).as_i64(), 0u);
      EXPECT_EQ(kept_value_stacks(), 1) << "round " << round;
    }
  });
}

}  // namespace
