// One compiled module, many stores on many threads; the engine handle's request numbers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "wasm/engine.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

TEST(Concurrency, ManyStoresInstantiateOneModuleAtOnce) {
  // Address 0 holds 0x2a (42) and run adds the value it has just stored at address 4, so t = 3, i
  // = 7 stores 3007 and returns 3049. A memory shared between stores would let another thread's
  // write change that sum.
  auto module = compile_module(test_support::wat(R"((module
    (memory 1) (data (i32.const 0) "\2a")
    (func (export "run") (param i32) (result i32)
      (i32.store (i32.const 4) (local.get 0))
      (i32.add (i32.load8_u (i32.const 0)) (i32.load (i32.const 4))))))"));
  ASSERT_TRUE(module.has_value());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        Store store;
        auto inst = instantiate(store, *module, {});
        // A failed instantiation is not reported here; it only leaves the count short of 8 * 100 =
        // 800.
        if (!inst) continue;
        auto r = call(store, (*inst)->export_func("run"), std::vector{Value::i32(static_cast<std::uint32_t>(t * 1000 + i))});
        if (r.ok() && r.values[0].as_i32() == static_cast<std::uint32_t>(42 + t * 1000 + i)) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 800);
}

TEST(Concurrency, RequestNumbersAreSharedByCopiesAndDistinct) {
  EngineHandle handle;
  EngineHandle copy = handle;
  EXPECT_EQ(handle.take_request_number(), 0u);
  EXPECT_EQ(copy.take_request_number(), 1u);
  std::vector<std::thread> threads;
  std::mutex m;
  std::set<std::uint64_t> seen;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        // The number is taken outside the lock, so the threads' calls can overlap; the mutex
        // guards only the set.
        const auto n = copy.take_request_number();
        std::lock_guard lock(m);
        seen.insert(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so a number handed out twice would leave fewer than 4 * 250 entries.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(engine_config().fuel);
  EXPECT_FALSE(engine_config().stack_switching);
}

}  // namespace
