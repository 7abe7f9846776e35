// Guest calls made from inside a host function on the running execution (`HostContext::call`)
// and host functions ending the guest with a given outcome (`HostContext::end`).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "wasm/fiber.h"
#include "wasm/instance.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

// Both failures are recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The test carries on with a null module, and the error text is read only when there is an
// error to read.
CompiledModulePtr compile(const std::string& text) {
  auto bytes = test_support::wat(text);
  EXPECT_FALSE(bytes.empty());
  auto m = compile_module(bytes);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return m ? *m : nullptr;
}

// `sum(n)` = n + host(n - 1), and the host calls `sum` back: guest and host frames alternate n
// deep, with the guest's `n` live across every host call.
const char* kModule = R"((module
  (import "env" "host" (func $host (param i32) (result i32)))
  (func $sum (export "sum") (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n))
      (then (i32.const 0))
      (else (i32.add (local.get $n) (call $host (i32.sub (local.get $n) (i32.const 1)))))))
  (func (export "div") (param i32 i32) (result i32) (i32.div_u (local.get 0) (local.get 1)))
  (func (export "spin") (loop $l (br $l)))
  (func (export "wide") (param i64 v128) (result v128 i64) (local.get 1) (local.get 0))
))";

// One store with one instance of `kModule`, whose sole import forwards to `host`. Set `host`
// before running `sum` with n > 0: calling an empty `std::function` throws. `sum(0)` returns
// without reaching it.
struct Fixture {
  Store store;
  Instance* inst = nullptr;
  // Slot `s[0]` holds the argument on entry and the result on return. Returning `nullopt` lets the
  // guest go on; returning a trap ends the call with it.
  std::function<std::optional<Trap>(HostContext&, std::span<std::uint64_t>)> host;

  explicit Fixture(StoreConfig config = {}) : store(config) {
    auto m = compile(kModule);
    const Value::Kind i32[] = {Value::Kind::I32};
    // The lambda looks `host` up through `this` at each call, so a test can assign or replace it
    // after instantiation. It also ties the import to this object's address: the fixture must stay
    // where it was built.
    FuncInst* h = new_host_func(store, intern_sig(i32, i32),
                                [this](HostContext& hc, std::span<std::uint64_t> s) { return host(hc, s); });
    const Extern imports[] = {Extern::func(h)};
    auto r = instantiate(store, m, imports);
    EXPECT_TRUE(r.has_value());
    if (r) inst = *r;
  }
};

// `sum(40)` calls host(39), which calls `sum(39)`, and so on down to host(0), so 40 host frames
// are live at the deepest point. Each one records the fiber and execution it sees; a set that ends
// with one entry proves they were the same throughout.
TEST(Reentrant, CallsBackOnTheSameFiberAndKeepsTheCallersFrames) {
  Fixture f;
  std::set<const Fiber*> fibers;
  std::set<const Execution*> executions;
  f.host = [&](HostContext& hc, std::span<std::uint64_t> s) -> std::optional<Trap> {
    fibers.insert(Fiber::current());
    executions.insert(hc.store.running_execution());
    const Value arg[] = {Value::i32(static_cast<std::uint32_t>(s[0]))};
    CallResult r = hc.call(f.inst->export_func("sum"), arg);
    if (!r.ok()) return r.trap;
    s[0] = r.values[0].bits;
    return std::nullopt;
  };
  const Value arg[] = {Value::i32(40)};
  auto r = call(f.store, f.inst->export_func("sum"), arg);
  ASSERT_TRUE(r.ok()) << r.trap.describe();
  // 40 + 39 + ... + 1 = 820. A caller whose `n` was overwritten during a nested call would spoil
  // the total.
  EXPECT_EQ(r.values[0].as_i32(), 40u * 41 / 2);
  EXPECT_EQ(fibers.size(), 1u) << "every nested call ran on the execution's own fiber";
  EXPECT_EQ(executions.size(), 1u);
  // A set holding only a null pointer would also have size 1, so this rules out host calls made
  // outside a fiber.
  EXPECT_NE(*fibers.begin(), nullptr);

  // Values of every width go in and out, v128 included.
  f.host = [&](HostContext& hc, std::span<std::uint64_t> s) -> std::optional<Trap> {
    const Value args[] = {Value::i64(0x1122334455667788ull), Value{Value::Kind::V128, 5, 6}};
    // `wide` swaps its operands: (i64, v128) goes in, (v128, i64) comes out. So `values[0]` must
    // be the vector with halves 5 and 6, and `values[1]` the 64-bit number.
    CallResult w = hc.call(f.inst->export_func("wide"), args);
    if (!w.ok() || w.values.size() != 2) return Trap{TrapKind::Host, "wide failed", {}};
    s[0] = (w.values[0].bits == 5 && w.values[0].high == 6 && w.values[1].bits == 0x1122334455667788ull) ? 1 : 0;
    return std::nullopt;
  };
  const Value one[] = {Value::i32(1)};
  // `sum(1)` makes a single host call, host(0), which answers 1 when the values match: 1 + 1 = 2.
  // A mismatch would answer 0 and give 1.
  r = call(f.store, f.inst->export_func("sum"), one);
  ASSERT_TRUE(r.ok()) << r.trap.describe();
  EXPECT_EQ(r.values[0].as_i32(), 2u);
}

// Each `hc.call` adds just one `sum` frame before the next host call, so a limit counted afresh
// for each nested call would not be reached. Only a count carried across host frames stops
// `sum(1000)` at a limit of 100.
TEST(Reentrant, DepthIsBoundedAcrossHostFrames) {
  StoreConfig config;
  config.max_call_depth = 100;
  Fixture f(config);
  f.host = [&](HostContext& hc, std::span<std::uint64_t> s) -> std::optional<Trap> {
    const Value arg[] = {Value::i32(static_cast<std::uint32_t>(s[0]))};
    CallResult r = hc.call(f.inst->export_func("sum"), arg);
    if (!r.ok()) {
      // Hands the nested outcome on whole, trap included. Each host frame on the way out repeats
      // this, so the outermost `call` reports the exhaustion that happened at the bottom.
      hc.end(r);
      return r.trap;
    }
    s[0] = r.values[0].bits;
    return std::nullopt;
  };
  const Value arg[] = {Value::i32(1000)};
  auto r = call(f.store, f.inst->export_func("sum"), arg);
  ASSERT_EQ(r.kind, OutcomeKind::Trap);
  EXPECT_EQ(r.trap.kind, TrapKind::CallStackExhausted);
}

TEST(Reentrant, AFailedCallIsOnlyReportedToTheHost) {
  Fixture f;
  CallResult seen;
  f.host = [&](HostContext& hc, std::span<std::uint64_t> s) -> std::optional<Trap> {
    const Value args[] = {Value::i32(1), Value::i32(0)};
    // 1 / 0 traps in the callee. The result is only stored in `seen`, and the host neither returns
    // the trap nor ends the guest, so the outer `sum` must continue.
    seen = hc.call(f.inst->export_func("div"), args);
    const Value wrong[] = {Value::i64(1)};
    // One i64 where `div` takes two i32: the call is refused with a Host trap delivered as a
    // result, just like a trap raised by guest code.
    CallResult refused = hc.call(f.inst->export_func("div"), wrong);
    s[0] = refused.kind == OutcomeKind::Trap && refused.trap.kind == TrapKind::Host ? 7 : 0;
    return std::nullopt;
  };
  const Value arg[] = {Value::i32(1)};
  auto r = call(f.store, f.inst->export_func("sum"), arg);
  ASSERT_TRUE(r.ok()) << r.trap.describe();
  // 1 + 7, where 7 is the host's sign that the mismatched call was refused. Any other outcome of
  // that call would give 1 + 0.
  EXPECT_EQ(r.values[0].as_i32(), 8u) << "the caller went on after the callee trapped";
  EXPECT_EQ(seen.kind, OutcomeKind::Trap);
  EXPECT_EQ(seen.trap.kind, TrapKind::IntegerDivideByZero);
  ASSERT_FALSE(seen.trap.backtrace.empty());
  // Imports come first in the function index space: `$host` is 0, `$sum` is 1 and `div` is 2.
  EXPECT_EQ(seen.trap.backtrace[0].function_index, 2u);
}

TEST(Reentrant, HostEndsTheGuestWithTheNestedOutcome) {
  struct Case {
    const char* name;
    std::function<void(Store&)> before;  // run by the host before its nested call
    OutcomeKind expected;
  };
  const Case cases[] = {
      {"fuel", [](Store& s) { s.set_fuel(10'000); }, OutcomeKind::OutOfFuel},
      {"interrupt", [](Store& s) { s.interrupt(); }, OutcomeKind::Interrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per case, so the fuel or interrupt set by one case cannot affect the next.
    Fixture f;
    CallResult nested;
    f.host = [&](HostContext& hc, std::span<std::uint64_t>) -> std::optional<Trap> {
      c.before(hc.store);
      // `spin` never returns by itself, so what `before` set up is the only thing that can end
      // this call.
      nested = hc.call(f.inst->export_func("spin"), {});
      if (!nested.ok()) hc.end(nested.kind);
      // What the host returns no longer matters once it ended the guest.
      return Trap{TrapKind::Host, "ignored", {}};
    };
    const Value arg[] = {Value::i32(3)};
    auto r = call(f.store, f.inst->export_func("sum"), arg);
    EXPECT_EQ(nested.kind, c.expected);
    // The host returned a Host trap, so seeing the expected kind here shows that `end` takes
    // precedence over the return value.
    EXPECT_EQ(r.kind, c.expected) << r.trap.message;
  }
  // Ending with a trap carries the message; ending with Value changes nothing.
  Fixture f;
  // The host returns `nullopt`, which would normally let the guest go on, so the trap seen below
  // can only come from the second `end`.
  f.host = [&](HostContext& hc, std::span<std::uint64_t>) -> std::optional<Trap> {
    hc.end(OutcomeKind::Value);
    hc.end(OutcomeKind::Trap, "gave up");
    return std::nullopt;
  };
  const Value arg[] = {Value::i32(3)};
  auto r = call(f.store, f.inst->export_func("sum"), arg);
  ASSERT_EQ(r.kind, OutcomeKind::Trap);
  EXPECT_EQ(r.trap.kind, TrapKind::Host);
  EXPECT_EQ(r.trap.message, "gave up");
}

TEST(Reentrant, ANestedCallMaySuspendTheExecution) {
  // The host calls `sum` back; the innermost host call parks the whole execution.
  Fixture f;
  int parked = 0;
  f.host = [&](HostContext& hc, std::span<std::uint64_t> s) -> std::optional<Trap> {
    if (s[0] == 0) {
      // The wake-up is called inside the callback, before the execution has finished parking. It
      // must still count, or `wait()` below would block for good.
      hc.suspend_until([&](std::function<void()> wake) {
        ++parked;
        wake();
      });
      // `s[0]` is already 0 here, so host(0) answers 0 and `sum(1)` is 1 + 0.
      return std::nullopt;
    }
    const Value arg[] = {Value::i32(static_cast<std::uint32_t>(s[0]))};
    CallResult r = hc.call(f.inst->export_func("sum"), arg);
    if (!r.ok()) return r.trap;
    s[0] = r.values[0].bits;
    return std::nullopt;
  };
  const Value arg[] = {Value::i32(10)};
  auto e = Execution::start(f.store, f.inst->export_func("sum"), arg);
  ASSERT_TRUE(e);
  // Starts at 1 to count the first `resume()` in the loop condition. That one returns false at the
  // suspension and the second runs to the end, hence 2.
  int resumes = 1;
  while (!(*e)->resume()) {
    (*e)->wait();
    ++resumes;
  }
  ASSERT_TRUE((*e)->result().ok()) << (*e)->result().trap.describe();
  EXPECT_EQ((*e)->result().values[0].as_i32(), 55u);
  EXPECT_EQ(parked, 1);
  EXPECT_EQ(resumes, 2);
}

// sum(n) -> host(n - 1) -> sum(n - 1) -> ... -> host(0), which parks for good: `on_park` gets its
// wake-up. Every host frame owns something that must be destroyed, and counts in `destroyed`
// when it goes.
void park_for_good_at_the_bottom(Fixture& f, int& destroyed, std::function<void(std::function<void()>)> on_park) {
  // The destructor counts the frame as unwound. The vector gives the frame heap memory to release,
  // so a frame dropped without running destructors would leak as well as go uncounted.
  struct Sentinel {
    int* count;
    std::vector<int> owned = std::vector<int>(1000);
    ~Sentinel() { ++*count; }
  };
  // `on_park` is captured by value because `host` outlives this function's parameters. `f` and
  // `destroyed` are captured by reference and must stay alive as long as a frame may still unwind.
  f.host = [&f, &destroyed, on_park](HostContext& hc, std::span<std::uint64_t> s) -> std::optional<Trap> {
    Sentinel sentinel{&destroyed};
    if (s[0] == 0) {
      hc.suspend_until(on_park);
      // Cancelling must leave `suspend_until` by unwinding the stack, not by returning, so
      // reaching this line is a failure.
      ADD_FAILURE() << "a cancelled execution came back from its suspension";
      return std::nullopt;
    }
    const Value arg[] = {Value::i32(static_cast<std::uint32_t>(s[0]))};
    CallResult r = hc.call(f.inst->export_func("sum"), arg);
    s[0] = r.ok() ? r.values[0].bits : 0;
    return std::nullopt;
  };
}

// With a plain host again, sum(3) is 3 + host(2) = 103: the store is usable after a cancelled
// execution.
void expect_store_runs_as_usual(Fixture& f) {
  f.host = [](HostContext&, std::span<std::uint64_t> s) -> std::optional<Trap> {
    s[0] = 100;
    return std::nullopt;
  };
  const Value arg[] = {Value::i32(3)};
  auto r = call(f.store, f.inst->export_func("sum"), arg);
  // A failed ASSERT leaves only this helper, which is why callers wrap it in
  // `ASSERT_NO_FATAL_FAILURE` to stop the test too.
  ASSERT_TRUE(r.ok()) << r.trap.describe();
  EXPECT_EQ(r.values[0].as_i32(), 103u);
}

TEST(Reentrant, DestroyingAParkedExecutionUnwindsItsFrames) {
  // sum(3): three host frames.
  Fixture f;
  int destroyed = 0;
  std::function<void()> kept_wake;
  park_for_good_at_the_bottom(f, destroyed, [&](std::function<void()> wake) { kept_wake = std::move(wake); });
  const Value arg[] = {Value::i32(3)};
  auto e = Execution::start(f.store, f.inst->export_func("sum"), arg);
  ASSERT_TRUE(e);
  ASSERT_FALSE((*e)->resume());
  // A parked execution still occupies the store as its running one; it gives up that place only
  // when destroyed or finished.
  EXPECT_EQ(f.store.running_execution(), e->get());
  EXPECT_EQ(destroyed, 0);
  // Resets the owning pointer inside `e`, which destroys the execution while host(2), host(1) and
  // host(0) are still on its fiber.
  e->reset();
  EXPECT_EQ(destroyed, 3) << "every host frame on the fiber was unwound";
  EXPECT_EQ(f.store.running_execution(), nullptr);
  // The work the guest waited for answers after all: its wake-up reaches nothing.
  kept_wake();

  // The store runs again as usual.
  ASSERT_NO_FATAL_FAILURE(expect_store_runs_as_usual(f));

  // A guest parked by the fuel yield unwinds as well; unstarted and finished executions are
  // simply dropped.
  f.store.set_fuel_yield(1000, [](Store& s) { s.running_execution()->yield(); });
  auto spin = Execution::start(f.store, f.inst->export_func("spin"), {});
  ASSERT_TRUE(spin);
  // `spin` has no host call to park in. The yield callback is what makes `resume()` return false
  // instead of looping forever.
  ASSERT_FALSE((*spin)->resume());
  spin->reset();
  EXPECT_EQ(f.store.running_execution(), nullptr);
  // Turns yielding off again, so that the last `sum` below finishes in a single `resume()`.
  f.store.set_fuel_yield(0, nullptr);
  // `start` runs no guest code by itself: with yielding off, `spin` would never come back from it.
  auto unstarted = Execution::start(f.store, f.inst->export_func("spin"), {});
  ASSERT_TRUE(unstarted);
  unstarted->reset();
  auto done = Execution::start(f.store, f.inst->export_func("sum"), arg);
  ASSERT_TRUE(done);
  EXPECT_TRUE((*done)->resume());
  done->reset();
}

TEST(Reentrant, AWakeUpWorksOnceAndOnlyForItsOwnSuspension) {
  // sum(2) -> host(1) parks, then calls sum(1) -> host(0), which parks again.
  Fixture f;
  std::vector<std::function<void()>> wakes;
  f.host = [&](HostContext& hc, std::span<std::uint64_t> s) -> std::optional<Trap> {
    // Every host call parks before doing anything else, so the two suspensions happen at different
    // depths of one execution, and `wakes[i]` belongs to the i-th of them.
    hc.suspend_until([&](std::function<void()> wake) { wakes.push_back(std::move(wake)); });
    if (s[0] == 0) return std::nullopt;
    const Value arg[] = {Value::i32(static_cast<std::uint32_t>(s[0]))};
    CallResult r = hc.call(f.inst->export_func("sum"), arg);
    s[0] = r.ok() ? r.values[0].bits : 0;
    return std::nullopt;
  };
  const Value arg[] = {Value::i32(2)};
  auto e = Execution::start(f.store, f.inst->export_func("sum"), arg);
  ASSERT_TRUE(e);
  int woken = 0;
  (*e)->set_waker([&] { ++woken; });
  ASSERT_FALSE((*e)->resume());
  ASSERT_EQ(wakes.size(), 1u);
  wakes[0]();
  wakes[0]();
  EXPECT_EQ(woken, 1) << "a second call of one wake-up";
  ASSERT_FALSE((*e)->resume());
  ASSERT_EQ(wakes.size(), 2u);
  wakes[0]();
  EXPECT_EQ(woken, 1) << "the first suspension is over: its wake-up must not end the second";
  wakes[1]();
  EXPECT_EQ(woken, 2);
  ASSERT_TRUE((*e)->resume());
  ASSERT_TRUE((*e)->result().ok()) << (*e)->result().trap.describe();
  // host(0) answers 0, so `sum(1)` is 1; host(1) passes that on, and `sum(2)` is 2 + 1 = 3.
  EXPECT_EQ((*e)->result().values[0].as_i32(), 3u);
  // The execution has finished, so even the latest wake-up must no longer reach the waker.
  wakes[1]();
  EXPECT_EQ(woken, 2);
}

TEST(Reentrant, AnInterruptEndsASynchronousCallParkedForGood) {
  // sum(3) parks on work that never answers; the store is interrupted from another thread.
  Fixture f;
  int destroyed = 0;
  std::function<void()> kept_wake;
  park_for_good_at_the_bottom(f, destroyed, [&](std::function<void()> wake) {
    kept_wake = std::move(wake);
    std::thread([&store = f.store] {
      // The delay gives the guest time to park, so that the interrupt finds a waiting call and not
      // running code.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      store.interrupt();
    }).detach();
  });
  const Value arg[] = {Value::i32(3)};
  // The plain `call` blocks while the guest is parked. `kept_wake` is not called until later, so
  // the interrupt alone can end the wait.
  auto r = call(f.store, f.inst->export_func("sum"), arg);
  EXPECT_EQ(r.kind, OutcomeKind::Interrupted);
  EXPECT_EQ(r.trap.message, "interrupted");
  EXPECT_EQ(destroyed, 3) << "every host frame on the fiber was unwound";
  EXPECT_EQ(f.store.running_execution(), nullptr);
  // As with a destroyed execution, a wake-up that arrives after the interrupted call has returned
  // must do nothing.
  kept_wake();

  // Cleared, the store runs again.
  f.store.clear_interrupt();
  ASSERT_NO_FATAL_FAILURE(expect_store_runs_as_usual(f));
}

}  // namespace
