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

// Four pool threads carry 1000 executions that each park three times in fetch. A parked execution
// hands its pool thread back, and its wake posts a new resume, so it may continue on a different
// thread from the one it parked on.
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
    // Shared with the task on io, which fills it in while this host call is parked. The argument
    // is copied out of s[0] first because the same slot later takes the result.
    auto answer = std::make_shared<std::uint64_t>(0);
    ctx.suspend_until([&, arg, answer](std::function<void()> wake) {
      io.post([arg, answer, wake] {
        *answer = arg * 2 + 1;
        // Has to follow the write: once woken, the execution may be resumed on another thread at
        // once and read *answer.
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
    // All the stores are alive together, so the stack size counts a thousand times: 1000 x 128 KiB
    // is 125 MiB.
    stores.push_back(std::make_unique<Store>(StoreConfig{.stack_size = 128 * 1024, .value_stack_slots = 4096}));
    auto inst = linker.instantiate(*stores.back(), *module);
    ASSERT_TRUE(inst.has_value());
    auto e = Execution::start(*stores.back(), (*inst)->export_func("run"), std::vector{Value::i32(kCalls)});
    ASSERT_TRUE(e.has_value());
    execs.push_back(std::move(*e));
  }
  for (auto& e : execs) {
    Execution* raw = e.get();
    // Set before the first resume is posted, since fetch can park and be woken as soon as a pool
    // thread takes that task. The waker only posts to the pool; resuming right here would run the
    // execution on whichever thread delivers the wake.
    raw->set_waker([&pool, raw, &done] {
      pool.post([raw, &done] {
        if (raw->resume()) done.fetch_add(1);
      });
    });
    pool.post([raw, &done] {
      // resume() returns true once the execution has finished and false when it parked again, so
      // each execution adds one to done, however many resumes it took.
      if (raw->resume()) done.fetch_add(1);
    });
  }
  // Gives up after 3000 sleeps of 5 ms, about 15 seconds, so that a lost wake fails the assertion
  // below instead of hanging the test.
  for (int spins = 0; done.load() < kExecutions && spins < 3000; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(done.load(), kExecutions);
  for (auto& e : execs) {
    ASSERT_TRUE(e->result().ok()) << e->result().trap.message;
    // fetch(i) answers 2i + 1 and run calls it with 0, 1 and 2, which makes 9.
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
    // Runs inside the execution that used up the fuel and parks it there. The resume() in the loop
    // below then returns false, which is why suspensions and yields must come out equal.
    s.running_execution()->yield();
  });
  auto inst = instantiate(store, *module, {});
  ASSERT_TRUE(inst.has_value());
  auto e = *Execution::start(store, (*inst)->export_func("spin"), std::vector{Value::i32(50000)});
  int suspensions = 0;
  while (!e->resume()) ++suspensions;
  EXPECT_TRUE(e->result().ok());
  // With a yield for every 10000 units of fuel, more than ten yields mean over 100000 units, or
  // more than two for each of the 50000 iterations.
  EXPECT_GT(yields, 10);
  EXPECT_EQ(suspensions, yields);
}

// Instantiation run as an execution of its own (host code on the execution's fiber): its start
// function's parks park that execution, whoever resumes it, and it picks up where it was.
TEST(Async, AStartFunctionParksTheExecutionThatInstantiates) {
  auto module = compile_module(test_support::wat(R"((module
    (import "host" "fetch" (func $fetch (param i32) (result i32)))
    (global $sum (export "sum") (mut i32) (i32.const 0))
    (func $init (local $n i32)
      (local.set $n (i32.const 200000))
      (loop $l
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br_if $l (local.get $n)))
      (global.set $sum (call $fetch (i32.const 20))))
    (start $init)))"));
  ASSERT_TRUE(module.has_value());
  TaskPool io(1);
  Linker linker;
  const Value::Kind params[] = {Value::Kind::I32}, results[] = {Value::Kind::I32};
  int fetches = 0;
  linker.define_func("host", "fetch", intern_sig(params, results), [&](HostContext& ctx, std::span<std::uint64_t> s) {
    ++fetches;
    const std::uint64_t arg = s[0];
    auto answer = std::make_shared<std::uint64_t>(0);
    ctx.suspend_until([&io, arg, answer](std::function<void()> wake) {
      io.post([arg, answer, wake] {
        *answer = arg + 1;
        wake();
      });
    });
    s[0] = *answer;
    return std::optional<Trap>();
  });
  Store store;
  int yields = 0;
  store.set_fuel_yield(10000, [&](Store& s) {
    ++yields;
    s.running_execution()->yield();
  });
  // Starts as an error because a default-constructed expected would hold a null pointer and pass
  // has_value(). If the host body never runs, the check below fails with "not run".
  std::expected<Instance*, ExecError> inst = std::unexpected(ExecError(ExecErrorCode::LinkError, "not run"));
  auto e = *Execution::start_host(store, [&](HostContext&) {
    inst = linker.instantiate(store, *module);
    return std::optional<Trap>();
  });
  std::mutex mutex;
  std::condition_variable cv;
  int wakes = 0;
  e->set_waker([&] {
    std::lock_guard lock(mutex);
    ++wakes;
    cv.notify_all();
  });
  int parks = 0;
  while (!e->resume()) {
    ++parks;
    std::unique_lock lock(mutex);
    // Comparing counts covers a wake that arrives before the wait begins, as the predicate is then
    // already true. It also demands one wake for each park, fuel yields included. The lock ends
    // with the loop body, so the waker can take the mutex during the next resume().
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return wakes == parks; })) << "never woken";
  }
  ASSERT_TRUE(e->result().ok()) << e->result().trap.message;
  ASSERT_TRUE(inst.has_value()) << inst.error().full_display();
  EXPECT_EQ(static_cast<std::uint32_t>((*inst)->export_global("sum")->bits), 21u);
  // One call in spite of all the parks: a resume continues after suspend_until and does not enter
  // the host function again.
  EXPECT_EQ(fetches, 1);
  EXPECT_GE(yields, 10);
  EXPECT_EQ(parks, yields + 1);  // each yield and the fetch
}

// Dropping the instantiating execution while its start function is parked unwinds both (ASan
// sees any frame or stack left behind), and the store runs another execution afterwards.
TEST(Async, AnInstantiationDroppedWhileItsStartFunctionIsParkedUnwinds) {
  auto spinning = compile_module(test_support::wat(R"((module
    (func $spin (loop $l (br $l))) (start $spin)))"));
  auto plain = compile_module(test_support::wat(R"((module (func (export "one") (result i32) (i32.const 1))))"));
  ASSERT_TRUE(spinning.has_value() && plain.has_value());
  Store store;
  store.set_fuel_yield(10000, [](Store& s) { s.running_execution()->yield(); });
  // Declared outside the block so that it can be read after the execution is gone. It stays false
  // when the host body is unwound from within instantiate instead of running on.
  bool returned = false;
  {
    auto e = *Execution::start_host(store, [&](HostContext&) {
      auto inst = instantiate(store, *spinning, {});
      returned = true;
      return std::optional<Trap>();
    });
    // The start function loops forever, so a resume can come back only through a fuel yield. After
    // five of them the execution is still parked inside instantiate when the block ends and drops
    // it.
    for (int k = 0; k < 5; ++k) ASSERT_FALSE(e->resume());
  }
  EXPECT_FALSE(returned);
  EXPECT_EQ(store.running_execution(), nullptr);
  auto inst = instantiate(store, *plain, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().full_display();
  auto r = call(store, (*inst)->export_func("one"), {});
  ASSERT_TRUE(r.ok()) << r.trap.message;
  EXPECT_EQ(r.values[0].as_i32(), 1u);
}

}  // namespace
