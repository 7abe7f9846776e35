// try_table catch clauses that target the function's own label: the caught values are the
// function's results, as if the handler returned them.
#include <gtest/gtest.h>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "wasm/text/reader.h"

namespace {

using namespace wasm;

// Runs small guests to check that a catch clause branching to the outermost label ends the
// function with the exception's payload as its results. The module text passes through the text
// reader, the compile step and instantiation, and the exports are then called with arguments that
// pick the throwing or the normal path. The calls of the first test share one instance, so a
// global set by one call is read by the next. The second test puts such a catch inside a counting
// loop.
const char* kModule = R"((module
  (tag $pair (param i32 i64))
  (tag $one (param i32))
  (tag $vec (param v128 f64))
  (func $throw_pair (param i32) (throw $pair (local.get 0) (i64.const -5)))

  ;; The direct throw and the throw from a callee, with locals and stack values around.
  (func (export "pair") (param $x i32) (result i32 i64) (local $t i32)
    (local.set $t (i32.const 99))
    (i32.const 1)
    (drop)
    (try_table (catch $pair 0)
      (block
        (if (i32.eqz (local.get $x)) (then (throw $pair (local.get $t) (i64.const 7))))
        (call $throw_pair (i32.add (local.get $x) (i32.const 100)))))
    (unreachable))

  ;; A normal return next to a catch that returns.
  (func (export "maybe") (param $x i32) (result i32)
    (try_table (catch $one 0)
      (if (local.get $x) (then (throw $one (local.get $x)))))
    (i32.const -1))

  ;; catch_ref hands out the exception too; catch_all_ref only the exception.
  (func $catch_ref (param $x i32) (result i32 exnref)
    (try_table (catch_ref $one 0) (throw $one (local.get $x)))
    (unreachable))
  (func (export "rethrown") (param $x i32) (result i32)
    (block $h (result i32)
      (try_table (catch $one $h)
        (call $catch_ref (local.get $x))
        (throw_ref))
      (unreachable)))
  (func $catch_all_ref (result exnref)
    (try_table (catch_all_ref 0) (throw $one (i32.const 3)))
    (unreachable))
  (func (export "all_ref") (result i32)
    (block $h (result i32)
      (try_table (catch $one $h) (throw_ref (call $catch_all_ref)))
      (unreachable)))

  ;; catch_all to the label of a function without results.
  (global $g (mut i32) (i32.const 0))
  (func (export "all") (param $x i32)
    (try_table (catch_all 0)
      (global.set $g (i32.const 1))
      (if (local.get $x) (then (throw $one (i32.const 0))))
      (global.set $g (i32.const 2))))
  (func (export "g") (result i32) (global.get $g))

  ;; Wide values land in the result slots in order.
  (func (export "vec") (result v128 f64)
    (try_table (catch $vec 0)
      (throw $vec (v128.const i64x2 1 2) (f64.const 2.5)))
    (unreachable))
  (func (export "vec_lanes") (result i64)
    (block $h (result v128 f64)
      (try_table (catch $vec $h) (throw $vec (v128.const i64x2 11 22) (f64.const 1)))
      (unreachable))
    (drop)
    (i64x2.extract_lane 1))
))";


// The label of a catch clause is counted from outside its try_table, so a 0 directly in a function
// body names the function itself, while $h names an enclosing block.
TEST(TryTable, CatchToTheFunctionLabelReturnsTheCaughtValues) {
  auto bytes = text::read_module(kModule);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  auto m = compile_module(*bytes);
  ASSERT_TRUE(m.has_value()) << m.error().full_display();
  Store store;
  auto inst = instantiate(store, *m, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().display();
  // A trap is reported but does not end the test, so callers check the size before indexing or go
  // through at().
  auto run = [&](const char* name, std::vector<Value> args) {
    auto r = call(store, (*inst)->export_func(name), args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.trap.message;
    return r.values;
  };

  // With 0 the function throws from its own body: $t is 99 and the second value is the constant 7.
  auto v = run("pair", {Value::i32(0)});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].as_i32(), 99u);
  EXPECT_EQ(static_cast<std::int64_t>(v[1].as_i64()), 7);
  // With 5 the throw comes from the callee, which gets 5 + 100 = 105 and adds -5, so the unwinding
  // crosses a frame.
  v = run("pair", {Value::i32(5)});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].as_i32(), 105u);
  EXPECT_EQ(static_cast<std::int64_t>(v[1].as_i64()), -5);

  // 42 is thrown and returned by the catch; 0 skips the throw and reaches the constant -1, which
  // reads as 0xffffffff unsigned.
  EXPECT_EQ(run("maybe", {Value::i32(42)}).at(0).as_i32(), 42u);
  EXPECT_EQ(run("maybe", {Value::i32(0)}).at(0).as_i32(), 0xffffffffu);
  // $catch_ref returns 8 and the exception; throw_ref consumes the exception, and the 8 that
  // arrives at $h is the payload it still carries.
  EXPECT_EQ(run("rethrown", {Value::i32(8)}).at(0).as_i32(), 8u);
  EXPECT_EQ(run("all_ref", {}).at(0).as_i32(), 3u);

  // The throw comes between the two writes to $g, so 1 remains; without it the second write leaves
  // 2.
  run("all", {Value::i32(1)});
  EXPECT_EQ(run("g", {}).at(0).as_i32(), 1u);
  run("all", {Value::i32(0)});
  EXPECT_EQ(run("g", {}).at(0).as_i32(), 2u);

  v = run("vec", {});
  ASSERT_EQ(v.size(), 2u);
  // The first i64 lane is the low half of the v128 and the second the high half.
  EXPECT_EQ(v[0].bits, 1u);
  EXPECT_EQ(v[0].high, 2u);
  EXPECT_EQ(v[1].as_f64(), 2.5);
  EXPECT_EQ(run("vec_lanes", {}).at(0).as_i64(), 22u);
}

TEST(TryTable, CaughtAtTheFunctionLabelUnderRepeatedCalls) {
  // The landing pad must leave the frame as a return does: a loop of calls that each catch at
  // their own label keeps its caller's values intact.
  auto bytes = text::read_module(R"((module
    (tag $e (param i32))
    (func $f (param i32) (result i32) (try_table (catch $e 0) (throw $e (local.get 0))) (i32.const 0))
    (func (export "sum") (param $n i32) (result i32) (local $acc i32)
      (block $done (loop $l
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $acc (i32.add (local.get $acc) (call $f (local.get $n))))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $l)))
      (local.get $acc))))");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  auto m = compile_module(*bytes);
  ASSERT_TRUE(m.has_value()) << m.error().full_display();
  Store store;
  auto inst = instantiate(store, *m, {});
  ASSERT_TRUE(inst.has_value());
  // $f throws its argument and returns it from the catch, so the loop adds 1000 + 999 + ... + 1 =
  // 1000 * 1001 / 2 = 500500.
  auto r = call(store, (*inst)->export_func("sum"), std::vector{Value::i32(1000)});
  ASSERT_TRUE(r.ok()) << r.trap.message;
  EXPECT_EQ(r.values.at(0).as_i32(), 500500u);
}

}  // namespace
