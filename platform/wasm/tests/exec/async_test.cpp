// Executions that suspend in an async host function and resume on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "wasm/linker.h"
#include "wasm/store.h"
#include "wat_helper.h"
#include "wasm/testing/task_pool.h"

namespace {

using namespace wasm;

using TaskPool = wasm::testing::TaskPool;

TEST(Async, ThousandSuspendedExecutionsCompleteOnASmallPool) {
  auto module = compile_module(test_support::wat(R"((module
    (import "host" "fetch" (func $fetch (param i32) (result i32)))
    (func (export "run") (param $n i32) (result i32) (local $i i32) (local $acc i32)
      (loop $l
        (local.set $acc (i32.add (local.get $acc) (call $fetch (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
      (local.get $acc))))"));
  ASSERT_TRUE(module.has_value());
  constexpr int kExecutions = 1000;
  constexpr int kCalls = 3;
  TaskPool pool(4);
  TaskPool io(2);  // completes the "async operations"
  Linker linker;
  const Value::Kind params[] = {Value::Kind::I32}, results[] = {Value::Kind::I32};
  linker.define_func("host", "fetch", intern_sig(params, results), [&](HostContext& ctx, std::span<std::uint64_t> s) {
    const std::uint64_t arg = s[0];
    auto answer = std::make_shared<std::uint64_t>(0);
    ctx.suspend_until([&, arg, answer](std::function<void()> wake) {
      io.post([arg, answer, wake] {
        *answer = arg * 2 + 1;
        wake();
      });
    });
    s[0] = *answer;
    return std::optional<Trap>();
  });
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<std::unique_ptr<Execution>> execs;
  std::atomic<int> done{0};
  for (int i = 0; i < kExecutions; ++i) {
    stores.push_back(std::make_unique<Store>(StoreConfig{.stack_size = 128 * 1024, .value_stack_slots = 4096}));
    auto inst = linker.instantiate(*stores.back(), *module);
    ASSERT_TRUE(inst.has_value());
    auto e = Execution::start(*stores.back(), (*inst)->export_func("run"), std::vector{Value::i32(kCalls)});
    ASSERT_TRUE(e.has_value());
    execs.push_back(std::move(*e));
  }
  for (auto& e : execs) {
    Execution* raw = e.get();
    raw->set_waker([&pool, raw, &done] {
      pool.post([raw, &done] {
        if (raw->resume()) done.fetch_add(1);
      });
    });
    pool.post([raw, &done] {
      if (raw->resume()) done.fetch_add(1);
    });
  }
  for (int spins = 0; done.load() < kExecutions && spins < 3000; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(done.load(), kExecutions);
  for (auto& e : execs) {
    ASSERT_TRUE(e->result().ok()) << e->result().trap.message;
    EXPECT_EQ(e->result().values[0].as_i32(), 1u + 3u + 5u);
  }
}

TEST(Async, FuelYieldSuspendsAndResumes) {
  auto module = compile_module(test_support::wat(R"((module
    (func (export "spin") (param $n i32) (loop $l
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (local.get $n))))))"));
  ASSERT_TRUE(module.has_value());
  Store store(StoreConfig{.fuel = 100'000'000});
  int yields = 0;
  store.set_fuel_yield(10000, [&](Store& s) {
    ++yields;
    s.running_execution()->yield();
  });
  auto inst = instantiate(store, *module, {});
  ASSERT_TRUE(inst.has_value());
  auto e = *Execution::start(store, (*inst)->export_func("spin"), std::vector{Value::i32(50000)});
  int suspensions = 0;
  while (!e->resume()) ++suspensions;
  EXPECT_TRUE(e->result().ok());
  EXPECT_GT(yields, 10);
  EXPECT_EQ(suspensions, yields);
}

}  // namespace
