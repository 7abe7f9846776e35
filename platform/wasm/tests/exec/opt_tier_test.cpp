// The optimising tier (values in registers across operations) against the template tier and
// the interpreter: the same results, fuel left, traps and backtraces, on the tier forced for
// every function and on tier-up from the template code's counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec/codegen_queue.h"
#include "exec/jit.h"
#include "forced_tier.h"
#include "exec/module.h"
#include "wasm/instance.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

// Sets the optimising tier's mode for one test.
class TierMode {
 public:
  // set_optimising_tier hands back the mode it replaces, and the destructor puts that value in
  // place again. Scopes therefore nest: ThreadsTieringUpTheSameFunctionsAgree holds TierUp while
  // run_once inside it switches to Off and back to TierUp before the threads start.
  explicit TierMode(exec::OptimisingTier mode) : before_(exec::set_optimising_tier(mode)) {}
  // Runs on every way out of the scope, early returns and failed ASSERTs included, so a test that
  // stops half way does not leave its mode to the tests after it.
  ~TierMode() { exec::set_optimising_tier(before_); }
  // A copy would restore the saved mode a second time, at the end of another scope, and could undo
  // a mode set in between.
  TierMode(const TierMode&) = delete;
  TierMode& operator=(const TierMode&) = delete;

 private:
  // The mode in force before this object was made, not the one it set.
  exec::OptimisingTier before_;
};

// Used both by the tests that compare tiers and by those that count optimised functions, so
// changing what a function calls can change an expected count: `truncate` must reach exactly one
// other function for the count of 2. Table 0 holds $twice at 1 and 3 and $sum at 2. `mix` calls
// entry (i & 1) + 1, so even passes go to $twice and odd ones to $sum, with an argument of at most
// 7. The memory starts at one page and may reach four, which leaves room for the two growths in
// `grown`.
const char* kProgram = R"((module
  (memory (export "mem") 1 4)
  (global $g (mut i32) (i32.const 5))
  (table 4 funcref)
  (elem (i32.const 0) $fib $twice $sum $twice)
  (type $unary (func (param i32) (result i32)))
  (func $fib (export "fib") (param $n i32) (result i32)
    (if (result i32) (i32.lt_u (local.get $n) (i32.const 2))
      (then (local.get $n))
      (else (i32.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                     (call $fib (i32.sub (local.get $n) (i32.const 2)))))))
  (func $twice (param i32) (result i32) (i32.shl (local.get 0) (i32.const 1)))
  (func $sum (export "sum") (param $n i32) (result i32) (local $i i32) (local $acc i32)
    (block $done (loop $l
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $acc (i32.add (local.get $acc) (i32.mul (local.get $i) (local.get $i))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l)))
    (local.get $acc))
  ;; loop-carried values across calls, a store and load, an indirect call and a switch
  (func (export "mix") (param $n i32) (result i64) (local $i i32) (local $acc i64) (local $x i32)
    (loop $l
      (i32.store offset=16 (i32.shl (i32.and (local.get $i) (i32.const 255)) (i32.const 2))
                 (i32.add (i32.mul (local.get $i) (i32.const 2654435761)) (local.get $x)))
      (local.set $x (i32.xor (local.get $x)
        (i32.load offset=16 (i32.shl (i32.and (i32.add (local.get $i) (i32.const 3)) (i32.const 255)) (i32.const 2)))))
      (local.set $acc (i64.add (local.get $acc) (i64.extend_i32_u (call $twice (local.get $x)))))
      (local.set $acc (i64.xor (local.get $acc)
        (i64.extend_i32_s (call_indirect (type $unary) (i32.and (local.get $i) (i32.const 7))
                                                     (i32.add (i32.and (local.get $i) (i32.const 1)) (i32.const 1))))))
      (local.set $acc (i64.sub (local.get $acc) (i64.div_u (local.get $acc) (i64.const 7))))
      (block $b2 (block $b1 (block $b0
        (br_table $b0 $b1 $b2 (i32.rem_u (local.get $i) (i32.const 3))))
        (local.set $acc (i64.rotl (local.get $acc) (i64.const 5))) (br $b2))
        (global.set $g (i32.add (global.get $g) (local.get $i))))
      (local.set $x (select (local.get $x) (global.get $g) (i32.and (local.get $i) (i32.const 4))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i64.add (local.get $acc) (i64.extend_i32_u (local.get $x))))
  ;; many values live at once: more than there are registers
  (func (export "wide") (param $n i32) (result i32)
    (local $a i32) (local $b i32) (local $c i32) (local $d i32) (local $e i32) (local $f i32)
    (local $g i32) (local $h i32) (local $k i32) (local $i i32)
    (loop $l
      (local.set $a (i32.add (local.get $a) (local.get $i)))
      (local.set $b (i32.xor (local.get $b) (local.get $a)))
      (local.set $c (i32.add (local.get $c) (i32.rotl (local.get $b) (i32.const 3))))
      (local.set $d (i32.sub (local.get $d) (local.get $c)))
      (local.set $e (i32.mul (local.get $e) (i32.or (local.get $d) (i32.const 1))))
      (local.set $f (i32.add (local.get $f) (i32.shr_u (local.get $e) (i32.const 7))))
      (local.set $g (i32.xor (local.get $g) (i32.add (local.get $f) (local.get $a))))
      (local.set $h (i32.add (local.get $h) (i32.sub (local.get $g) (local.get $b))))
      (local.set $k (i32.add (local.get $k) (i32.xor (local.get $h) (local.get $c))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_s (local.get $i) (local.get $n))))
    (i32.add (i32.add (i32.add (local.get $a) (local.get $b)) (i32.add (local.get $c) (local.get $d)))
      (i32.add (i32.add (local.get $e) (local.get $f)) (i32.add (local.get $g) (i32.add (local.get $h) (local.get $k))))))
  ;; the same value in a register and in the frame around a trap, deep in calls
  (func $inner (param i32) (result i32) (i32.div_s (i32.const 100) (local.get 0)))
  (func $middle (param $x i32) (result i32) (local $keep i32)
    (local.set $keep (i32.mul (local.get $x) (i32.const 3)))
    (i32.add (call $inner (local.get $x)) (local.get $keep)))
  (func (export "divide") (param i32) (result i32) (call $middle (local.get 0)))
  (func (export "load") (param i32) (result i32) (i32.load offset=4 (local.get 0)))
  (func (export "store_far") (param $p i32) (param $v i64) (result i64)
    (i64.store offset=65530 (local.get $p) (local.get $v))
    (i64.load offset=65530 (local.get $p)))
  ;; a comparison only a select reads, both widths; scaled addresses that wrap at 2^32
  (func (export "pick") (param $a i32) (param $b i32) (result i32)
    (select (local.get $a) (local.get $b) (i32.lt_u (local.get $a) (local.get $b))))
  (func (export "pick64") (param $a i64) (param $b i64) (result i64)
    (select (local.get $b) (local.get $a) (i64.gt_s (local.get $a) (local.get $b))))
  (func (export "scaled") (param $i i32) (result i32)
    (i32.store (i32.const 16) (i32.const 77))
    (i32.load (i32.add (i32.shl (local.get $i) (i32.const 2)) (i32.const 0x80000010))))
  ;; 64-bit arithmetic with constants beyond 32 bits
  (func (export "fnv") (param $n i32) (result i64) (local $i i32) (local $h i64)
    (local.set $h (i64.const 0xcbf29ce484222325))
    (loop $l
      (local.set $h (i64.mul (i64.xor (local.get $h) (i64.extend_i32_u (local.get $i))) (i64.const 0x100000001b3)))
      (local.set $h (i64.add (local.get $h) (i64.const 0x123456789)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $h))
  (func (export "spin") (loop $l (br $l)))
  (func $deep (export "deep") (param i32) (result i32) (i32.add (call $deep (local.get 0)) (i32.const 1)))
  ;; a loop test computed before the counter moves (the comparison's flags cross the add)
  (func (export "countdown") (param $n i32) (result i32) (local $c i32) (local $acc i32)
    (loop $l
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 3)) (local.get $n)))
      (local.set $c (i32.gt_u (local.get $n) (i32.const 3)))
      (local.set $n (i32.add (local.get $n) (i32.const -2)))
      (br_if $l (local.get $c)))
    (block $out
      (loop $m
        (local.set $c (i32.lt_s (local.get $n) (i32.const -6)))
        (local.set $n (i32.add (local.get $n) (i32.const -1)))
        (br_if $out (local.get $c))
        (local.set $acc (i32.xor (local.get $acc) (local.get $n)))
        (br $m)))
    (i32.add (local.get $acc) (local.get $n)))
  ;; unsigned comparisons added to a counter (the add takes the carry): both operand orders, a
  ;; result into another register, against a constant, 64-bit operands
  (func (export "steps") (param $a i32) (param $b i32) (param $n i32) (result i64)
    (local $i i32) (local $j i32) (local $m i32)
    (loop $l
      (local.set $i (i32.add (local.get $i) (i32.le_u (local.get $a) (local.get $b))))
      (local.set $j (i32.add (i32.gt_u (local.get $a) (local.get $b)) (local.get $j)))
      (local.set $m (i32.add (local.get $i) (i32.ge_u (local.get $b) (local.get $a))))
      (local.set $a (i32.add (i32.mul (local.get $a) (i32.const 1103515245)) (i32.add (local.get $m) (i32.const 12345))))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (local.get $n)))
    (i64.or (i64.or (i64.extend_i32_u (local.get $i)) (i64.shl (i64.extend_i32_u (local.get $j)) (i64.const 16)))
            (i64.shl (i64.extend_i32_u (local.get $m)) (i64.const 32))))
  (func (export "steps_k") (param $a i32) (param $w i64) (param $n i32) (result i64)
    (local $k i32) (local $g i32) (local $q i32)
    (loop $l
      (local.set $k (i32.add (local.get $k) (i32.lt_u (local.get $a) (i32.const 1000))))
      (local.set $g (i32.add (i32.ge_u (local.get $a) (i32.const -7)) (local.get $g)))
      (local.set $q (i32.add (local.get $q) (i64.le_u (local.get $w) (i64.extend_i32_u (local.get $a)))))
      (local.set $a (i32.add (i32.mul (local.get $a) (i32.const 1103515245)) (i32.const 12345)))
      (local.set $w (i64.rotl (local.get $w) (i64.const 1)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (local.get $n)))
    (i64.or (i64.or (i64.extend_i32_u (local.get $k)) (i64.shl (i64.extend_i32_u (local.get $g)) (i64.const 16)))
            (i64.shl (i64.extend_i32_u (local.get $q)) (i64.const 32))))
  ;; memory grown by a callee (twice) with many values live across the calls: the pages grown
  ;; are read after each growth, and an access one byte past the grown end traps
  (func $grow_write (param $p i32) (param $v i32) (result i32)
    (drop (memory.grow (i32.const 1)))
    (i32.store (local.get $p) (local.get $v))
    (memory.size))
  (func (export "grown") (param $at i32) (param $n i32) (result i32)
    (local $a i32) (local $b i32) (local $c i32) (local $d i32) (local $i i32)
    (loop $l
      (local.set $a (i32.add (local.get $a) (i32.load (i32.shl (i32.and (local.get $i) (i32.const 63)) (i32.const 2)))))
      (local.set $b (i32.rotl (i32.xor (local.get $b) (local.get $i)) (local.get $a)))
      (local.set $c (i32.add (local.get $c) (i32.mul (local.get $b) (i32.const 0x9e3779b1))))
      (local.set $d (i32.or (local.get $d) (i32.shr_u (local.get $c) (i32.const 29))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.set $d (i32.add (local.get $d) (call $grow_write (i32.const 70000) (local.get $c))))
    (local.set $a (i32.add (local.get $a) (i32.load (i32.const 70000))))
    (local.set $d (i32.add (local.get $d) (call $grow_write (i32.const 140000) (local.get $b))))
    (local.set $b (i32.xor (local.get $b) (i32.load (i32.const 140000))))
    (i32.add (i32.add (i32.add (local.get $a) (local.get $b)) (i32.add (local.get $c) (local.get $d)))
      (i32.load (local.get $at))))
  ;; memory.copy within memory 0 at its bounds, overlapping both ways
  (func (export "copy_at") (param $d i32) (param $s i32) (param $n i32) (result i32)
    (i32.store (i32.const 100) (i32.const 0x04030201))
    (i32.store (i32.const 104) (i32.const 0x08070605))
    (memory.copy (local.get $d) (local.get $s) (local.get $n))
    (i32.xor (i32.load (i32.const 100)) (i32.rotl (i32.load (i32.const 104)) (i32.const 7))))
  (func (export "bytes") (param $n i32) (result i32) (local $i i32) (local $h i32)
    (memory.fill (i32.const 1024) (i32.const 7) (local.get $n))
    (memory.copy (i32.const 4096) (i32.const 1024) (local.get $n))
    (local.set $h (i32.const 2166136261))
    (block $done (loop $l
      (br_if $done (i32.eq (local.get $i) (local.get $n)))
      (local.set $h (i32.mul (i32.xor (local.get $h) (i32.load8_u offset=4096 (local.get $i))) (i32.const 16777619)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l)))
    (local.get $h))
  ;; a local reused for unrelated values, each its own live range (its own register or the
  ;; frame): defined on both arms of an if, live across calls, passed as an argument and replaced
  ;; by a call's result in the same slot
  (func (export "ranges") (param $n i32) (result i32) (local $t i32) (local $u i32) (local $acc i32) (local $i i32)
    (loop $l
      (local.set $t (i32.mul (local.get $i) (i32.const 7)))
      (local.set $acc (i32.add (local.get $acc) (local.get $t)))
      (if (i32.and (local.get $i) (i32.const 1))
        (then (local.set $t (call $twice (local.get $acc))))
        (else (local.set $t (i32.xor (local.get $acc) (i32.const 0x55)))))
      (local.set $u (i32.add (local.get $t) (call $twice (local.get $t))))
      (local.set $acc (i32.xor (local.get $acc) (local.get $u)))
      (local.set $t (i32.rotl (local.get $u) (local.get $i)))
      (local.set $acc (i32.add (local.get $acc) (call $twice (i32.add (local.get $t) (call $twice (local.get $acc))))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i32.add (local.get $acc) (local.get $t)))
  ;; declared locals read before any write read zero, also where the call before left other
  ;; values in the same frame slots; a local written before it is read needs no zero
  (func $dirty (param $x i32) (result i32) (local $a i32) (local $b i64) (local $c i32)
    (local.set $a (i32.add (local.get $x) (i32.const 11)))
    (local.set $b (i64.const -1))
    (local.set $c (local.get $a))
    (i32.add (i32.wrap_i64 (local.get $b)) (i32.add (local.get $a) (local.get $c))))
  (func $fresh (param $x i32) (result i32) (local $a i32) (local $b i64) (local $c i32)
    (if (i32.and (local.get $x) (i32.const 1)) (then (local.set $a (local.get $x))))
    (local.set $c (i32.mul (local.get $x) (i32.const 3)))
    (i32.add (i32.add (local.get $a) (i32.wrap_i64 (local.get $b))) (local.get $c)))
  (func (export "zeroed") (param $n i32) (result i32)
    (i32.add (call $dirty (local.get $n)) (call $fresh (local.get $n))))
  ;; more constants than registers, 32 and 64 bits, used in a loop around a call: those kept in
  ;; registers come back after the call, the others are read where the code keeps them
  (func (export "consts") (param $n i32) (result i64) (local $i i32) (local $h i64) (local $g i32)
    (loop $l
      (local.set $h (i64.add (i64.mul (local.get $h) (i64.const 0x100000001b3)) (i64.const 0x7fffffff00000011)))
      (local.set $h (i64.xor (local.get $h) (i64.const 0x5555aaaa5555aaaa)))
      (local.set $h (i64.rotl (local.get $h) (i64.const 13)))
      (local.set $g (i32.add (i32.mul (local.get $g) (i32.const 1103515245)) (i32.const 12345)))
      (local.set $g (i32.xor (local.get $g) (call $twice (i32.and (local.get $g) (i32.const 0xffff)))))
      (local.set $h (i64.add (local.get $h) (i64.and (i64.extend_i32_u (local.get $g)) (i64.const 0xfff0fff0))))
      (local.set $h (i64.sub (local.get $h) (i64.const -0x8000000000000000)))
      (local.set $g (i32.or (local.get $g) (i32.shr_u (i32.const 0xdeadbeef) (i32.and (local.get $i) (i32.const 31)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i64.xor (local.get $h) (i64.extend_i32_u (local.get $g))))
  ;; floating point in registers: f64 and f32 values carried by a loop and across a call,
  ;; comparisons with a NaN, conversions both ways, rounding, the zero and NaN rules of min and
  ;; max, and f32 bits widened into an i64 (their upper half must be zero)
  (func (export "floats") (param $n i32) (result i64)
    (local $i i32) (local $x f64) (local $y f32) (local $acc i64) (local $nan f64)
    (local.set $x (f64.const 1.5))
    (local.set $y (f32.const -2.25))
    (local.set $nan (f64.div (f64.const 0) (f64.const 0)))
    (loop $l
      (local.set $x (f64.add (f64.mul (local.get $x) (f64.const 1.0001)) (f64.convert_i32_s (local.get $i))))
      (local.set $y (f32.sub (local.get $y) (f32.div (f32.convert_i32_u (local.get $i)) (f32.const 3))))
      (local.set $acc (i64.add (local.get $acc)
        (i64.extend_i32_u (call $twice (i32.trunc_sat_f64_s (f64.sqrt (local.get $x)))))))
      (local.set $acc (i64.xor (local.get $acc)
        (i64.reinterpret_f64 (f64.min (local.get $x) (f64.promote_f32 (local.get $y))))))
      (local.set $acc (i64.add (local.get $acc) (i64.extend_i32_u
        (i32.add (f64.lt (local.get $x) (local.get $nan)) (f64.ne (local.get $nan) (local.get $nan))))))
      (local.set $acc (i64.add (local.get $acc) (i64.trunc_sat_f32_s (f32.nearest (local.get $y)))))
      (local.set $acc (i64.add (local.get $acc)
        (i64.extend_i32_u (i32.reinterpret_f32 (f32.demote_f64 (f64.floor (local.get $x)))))))
      (local.set $acc (i64.add (local.get $acc) (i64.reinterpret_f64
        (f64.copysign (f64.convert_i64_u (local.get $acc)) (f64.promote_f32 (local.get $y))))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i64.add (local.get $acc) (i64.reinterpret_f64
      (f64.add (f64.max (f64.const -0) (f64.const 0)) (f64.max (local.get $x) (local.get $nan))))))
  ;; a jump table: each entry, the default (index 6 on), indices whose sign bit is set
  (func (export "switch") (param $n i32) (param $step i32) (result i32) (local $i i32) (local $acc i32)
    (loop $l
      (block $end (block $other (block $b5 (block $b4 (block $b3 (block $b2 (block $b1 (block $b0
        (br_table $b0 $b1 $b2 $b3 $b4 $b5 $other (i32.mul (local.get $i) (local.get $step))))
        (local.set $acc (i32.add (local.get $acc) (i32.const 1))) (br $end))
        (local.set $acc (i32.mul (local.get $acc) (i32.const 3))) (br $end))
        (local.set $acc (i32.xor (local.get $acc) (i32.const 0x55))) (br $end))
        (local.set $acc (i32.sub (local.get $acc) (i32.const 7))) (br $end))
        (local.set $acc (i32.rotl (local.get $acc) (i32.const 5))) (br $end))
        (local.set $acc (i32.add (local.get $acc) (local.get $i))) (br $end))
        (local.set $acc (i32.add (local.get $acc) (i32.const 1000))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $acc))
  ;; a float conversion trapping two calls deep, a float value kept across the call
  (func $to_int (param f64) (result i32) (i32.trunc_f64_s (local.get 0)))
  (func (export "truncate") (param $x f64) (result i32) (local $keep f64)
    (local.set $keep (f64.mul (local.get $x) (f64.const 2)))
    (i32.add (call $to_int (local.get $x)) (i32.trunc_f64_u (f64.abs (local.get $keep)))))
))";

// What one run leaves behind to compare. The run helpers return a value, so they cannot use
// gtest's ASSERT macros, which need a void function. After a failed EXPECT they hand back a
// default Outcome instead, and by then the test is already marked as failed.
struct Outcome {
  CallResult result;
  // Compared exactly between the ways, after traps as well as after normal returns: equal results
  // with different fuel mean that the tiers charged for different work or at different points.
  std::uint64_t fuel_left = 0;
};

// The run helpers turn a way into two settings. Interpreted compiles with OptLevel::None, the
// other two with SpeedAndSize; the optimising tier is Always for Optimised and Off for the others.
// Template is thus the compiled module with the optimising tier kept out.
enum class Way { Interpreted, Template, Optimised };

// Calls export `name` and notes its outcome and the fuel left; an optimised run must have
// optimised code of the module.
Outcome call_export(Way way, Store& store, const exec::CompiledModule& m, Instance& inst, const char* name,
                    const std::vector<Value>& args) {
  Outcome out;
  out.result = call(store, inst.export_func(name), args);
  // Has to be read after the call; what is left depends on where the run ended, so a trap in a
  // different place shows here too.
  out.fuel_left = store.remaining_fuel();
  // Without this check a run that stayed in another tier would agree with that tier trivially and
  // the comparison would say nothing about optimised code. The count is read after the call
  // because functions get their code on the way to being run. On a machine without a native tier
  // the check is left out and the run is still compared.
  if (way == Way::Optimised && native_tier_available()) {
    EXPECT_GT(exec::optimised_function_count(m), 0u) << name;
  }
  return out;
}

// Runs one export of kProgram in a module, store and instance made for this call alone. Nothing
// carries over from run to run: $g is 5 again, the memory has one page and the fuel is the full
// budget, so the outcomes of the three ways can be compared directly.
Outcome run_once(Way way, const char* name, std::vector<Value> args, std::uint64_t fuel) {
  // Declared first and so destroyed last: the mode has to hold while the module is compiled and
  // while the call runs, not just at one of the two.
  TierMode mode(way == Way::Optimised ? exec::OptimisingTier::Always : exec::OptimisingTier::Off);
  // The text is converted once, on the first call of this helper, and the bytes are kept for all
  // later runs. The compiled module must not be shared in this way, since it carries the code of
  // the mode it was run under.
  static const std::vector<std::uint8_t> bytes = test_support::wat(kProgram);
  // A module per run: the mode is read when each function gets its code.
  auto m = compile_module(bytes, way == Way::Interpreted ? OptLevel::None : OptLevel::SpeedAndSize);
  EXPECT_TRUE(m.has_value());
  Outcome out;
  // EXPECT does not stop the function, so the return is needed: going on would dereference a
  // result that holds no module.
  if (!m) return out;
  Store store(StoreConfig{.fuel = fuel});
  auto inst = instantiate(store, *m, {});
  EXPECT_TRUE(inst.has_value());
  if (!inst) return out;
  // Both results wrap a pointer: the first star unwraps the result, the second follows the pointer
  // to the module or the instance.
  return call_export(way, store, **m, **inst, name, args);
}

// Flattens a result into one string, so that a single EXPECT_EQ covers the kind, the values and
// the trap, and a mismatch prints both sides. A call that returns the i32 6765 becomes the number
// of its kind, a space and 6765.
std::string describe(const CallResult& r) {
  std::string s = std::to_string(static_cast<int>(r.kind));
  // Raw bits rather than numbers: a floating-point comparison would take -0 and 0 as equal and a
  // NaN as different from itself, while here both are judged by their exact pattern.
  for (const Value& v : r.values) s += " " + std::to_string(v.bits);
  // The trap is described for this kind alone; for the other kinds the number of the kind and the
  // values are the whole text.
  if (r.kind == OutcomeKind::Trap) {
    s += " " + r.trap.describe();
  }
  return s;
}

TEST(OptimisingTier, AgreesWithTheTemplateTierAndTheInterpreter) {
  struct Case {
    const char* name;
    // What some arguments reach. `switch` with 10 and 1 takes indices 0 to 9: acc goes 1, 3, 86,
    // 79, 2528, 2533 and then gains 1000 four times, which makes 6533. With step 0x40000001, i = 2
    // gives 0x80000002, the default, while i = 4 wraps to 4 and takes entry 4. `zeroed` with 4
    // adds 29 from $dirty and 12 from $fresh; a leftover value in $fresh's slots would change the
    // 41.
    std::vector<Value> args;
    // A budget of 1 << 30 lets a case run to its own end. The small ones, such as 20011, stop it
    // part way, and then the outcome and the fuel left show whether the tiers charge at the same
    // points.
    std::uint64_t fuel;
    // Deep recursion ends at the native stack's bound in machine code, deeper than interpreted.
    bool native_depth = false;
  };
  // Traces of some cases. `load` adds 4, so 65532 starts at 65536, the first byte past the page.
  // `scaled` turns 0x20000000 into 0x80000000 + 0x80000010, which wraps to 16, where 77 was
  // stored. `steps` packs i, j and m into one value: 5 against 5 gives 1, 0 and 2; 0x80000000
  // against 0x7fffffff gives 0, 1 and 0, where a signed test would give 1, 0 and 2. `copy_at` with
  // 102, 100 and 5 turns the bytes 1 to 8 into 1 2 1 2 3 4 5 8.
  const Case cases[] = {
      {"fib", {Value::i32(20)}, 1u << 30},
      {"fib", {Value::i32(1)}, 1u << 30},
      {"sum", {Value::i32(1000)}, 1u << 30},
      {"sum", {Value::i32(0)}, 1u << 30},
      {"mix", {Value::i32(3000)}, 1u << 30},
      {"wide", {Value::i32(5000)}, 1u << 30},
      {"divide", {Value::i32(7)}, 1u << 30},
      {"divide", {Value::i32(0)}, 1u << 30},  // trap two calls deep
      {"load", {Value::i32(65532)}, 1u << 30},  // out of bounds
      {"load", {Value::i32(100)}, 1u << 30},
      {"store_far", {Value::i32(0), Value::i64(static_cast<std::uint64_t>(-3))}, 1u << 30},
      {"store_far", {Value::i32(8), Value::i64(1)}, 1u << 30},  // past the end by one byte
      {"bytes", {Value::i32(300)}, 1u << 30},
      {"bytes", {Value::i32(70000)}, 1u << 30},  // the copy out of bounds
      {"deep", {Value::i32(1)}, 1u << 30, true},
      {"fnv", {Value::i32(1000)}, 1u << 30},
      {"pick", {Value::i32(3), Value::i32(9)}, 1u << 30},
      {"pick", {Value::i32(0xfffffff0u), Value::i32(9)}, 1u << 30},
      {"pick64", {Value::i64(static_cast<std::uint64_t>(-5)), Value::i64(4)}, 1u << 30},
      {"pick64", {Value::i64(7), Value::i64(4)}, 1u << 30},
      {"scaled", {Value::i32(0x20000000)}, 1u << 30},  // wraps to 16
      {"scaled", {Value::i32(5)}, 1u << 30},           // out of bounds by 2 GiB
      {"spin", {}, 100000},                        // out of fuel at a loop head
      {"mix", {Value::i32(3000)}, 20011},          // out of fuel inside the loop
      {"fib", {Value::i32(15)}, 3001},             // out of fuel at a function entry
      {"countdown", {Value::i32(21)}, 1u << 30},
      {"countdown", {Value::i32(4)}, 1u << 30},
      {"countdown", {Value::i32(1)}, 1u << 30},    // 1 - 2 wraps: the unsigned test ends the loop
      {"countdown", {Value::i32(0x7ffffff0)}, 200003},  // out of fuel in the loop
      {"copy_at", {Value::i32(102), Value::i32(100), Value::i32(5)}, 1u << 30},  // forward overlap
      {"copy_at", {Value::i32(100), Value::i32(102), Value::i32(5)}, 1u << 30},  // backward overlap
      {"copy_at", {Value::i32(65536), Value::i32(0), Value::i32(0)}, 1u << 30},  // empty, at the end
      {"copy_at", {Value::i32(65537), Value::i32(0), Value::i32(0)}, 1u << 30},  // empty, past it
      {"copy_at", {Value::i32(65532), Value::i32(100), Value::i32(4)}, 1u << 30},
      {"copy_at", {Value::i32(65533), Value::i32(100), Value::i32(4)}, 1u << 30},  // one byte out
      {"copy_at", {Value::i32(100), Value::i32(65533), Value::i32(4)}, 1u << 30},
      {"copy_at", {Value::i32(0xffffffffu), Value::i32(100), Value::i32(1)}, 1u << 30},  // no wrap
      {"copy_at", {Value::i32(100), Value::i32(0xfffffffcu), Value::i32(8)}, 1u << 30},
      {"steps", {Value::i32(5), Value::i32(5), Value::i32(1)}, 1u << 30},  // equal
      {"steps", {Value::i32(0xffffffffu), Value::i32(0), Value::i32(1)}, 1u << 30},
      {"steps", {Value::i32(0), Value::i32(0xffffffffu), Value::i32(1)}, 1u << 30},
      {"steps", {Value::i32(0x80000000u), Value::i32(0x7fffffff), Value::i32(1)}, 1u << 30},  // unsigned, not signed
      {"steps", {Value::i32(7), Value::i32(123456789), Value::i32(3000)}, 1u << 30},
      {"steps", {Value::i32(7), Value::i32(123456789), Value::i32(3000)}, 20011},  // out of fuel in the loop
      {"steps_k", {Value::i32(999), Value::i64(999), Value::i32(1)}, 1u << 30},  // below, equal
      {"steps_k", {Value::i32(1000), Value::i64(1001), Value::i32(1)}, 1u << 30},
      {"steps_k", {Value::i32(0xfffffff9u), Value::i64(0xfffffff9u), Value::i32(1)}, 1u << 30},
      {"steps_k", {Value::i32(0xfffffff8u), Value::i64(0x1fffffff8u), Value::i32(1)}, 1u << 30},  // beyond 32 bits
      {"steps_k", {Value::i32(3), Value::i64(0x123456789abcdefu), Value::i32(3000)}, 1u << 30},
      {"ranges", {Value::i32(1000)}, 1u << 30},
      {"ranges", {Value::i32(1)}, 1u << 30},
      {"ranges", {Value::i32(3000)}, 20011},        // out of fuel inside the loop
      {"zeroed", {Value::i32(4)}, 1u << 30},  // $fresh reads $a and $b unwritten
      {"zeroed", {Value::i32(5)}, 1u << 30},
      {"consts", {Value::i32(1000)}, 1u << 30},
      {"consts", {Value::i32(3000)}, 25013},  // out of fuel inside the loop
      {"floats", {Value::i32(2000)}, 1u << 30},
      {"floats", {Value::i32(1)}, 1u << 30},
      {"floats", {Value::i32(3000)}, 30011},         // out of fuel inside the loop
      {"truncate", {Value::f64(3.7)}, 1u << 30},
      {"truncate", {Value::f64(-1.5)}, 1u << 30},
      {"truncate", {Value::f64(1e10)}, 1u << 30},    // overflow, two calls deep
      {"truncate", {Value::f64(std::nan(""))}, 1u << 30},  // invalid conversion
      {"truncate", {Value::f64(-0.75)}, 1u << 30},   // towards zero
      {"switch", {Value::i32(10), Value::i32(1)}, 1u << 30},  // every entry, then the default
      {"switch", {Value::i32(64), Value::i32(0x40000001)}, 1u << 30},  // some with the sign bit set
      {"switch", {Value::i32(64), Value::i32(0xffffffffu)}, 1u << 30},
      {"switch", {Value::i32(3000), Value::i32(7)}, 20011},  // out of fuel inside the loop
      {"grown", {Value::i32(196604), Value::i32(50)}, 1u << 30},  // the last word of the third page
      {"grown", {Value::i32(196605), Value::i32(50)}, 1u << 30},  // one byte beyond it
      {"grown", {Value::i32(70000), Value::i32(3000)}, 20011},    // out of fuel inside the loop
  };
  for (const Case& c : cases) {
    // The interpreted run is the reference. The template run is kept apart from it, so that a
    // failure shows whether the optimised code differs from both or from just one of them.
    const Outcome a = run_once(Way::Interpreted, c.name, c.args, c.fuel);
    const Outcome b = run_once(Way::Template, c.name, c.args, c.fuel);
    const Outcome o = run_once(Way::Optimised, c.name, c.args, c.fuel);
    EXPECT_EQ(describe(o.result), describe(a.result)) << c.name;
    EXPECT_EQ(describe(o.result), describe(b.result)) << c.name;
    // A recursion that ends at the native stack's bound makes a different number of calls than an
    // interpreted one and so spends different fuel. The kind of end and its description are still
    // compared above.
    if (!c.native_depth) {
      EXPECT_EQ(o.fuel_left, a.fuel_left) << c.name;
    }
    // Holds for the deep recursion as well: both ways run machine code there, so they must reach
    // the bound after spending the same amount.
    EXPECT_EQ(o.fuel_left, b.fuel_left) << c.name;
  }
}

// call_indirect from machine code reads the table and checks the element itself, and enters a
// body of this module running in this instance directly; everything else goes through the
// interpreter's checks. Both roads must give the same results, traps, backtraces and fuel:
// tables holding shared function instances ($s, not exported) and this instance's own ($t,
// exported), a host function, another instance's function in this table and in its own table,
// another type, null, out of bounds, a table that grew, and a trap in the callee.
const char* kIndirectOther = R"((module
  (type $u (func (param i32) (result i32)))
  (memory 1)
  (data (i32.const 0) "\07")
  ;; reads this instance's memory: wrong when run in the caller's instance
  (func $peek (export "peek") (param i32) (result i32) (i32.add (i32.load8_u (i32.const 0)) (local.get 0)))
  (table (export "table") 2 funcref)
  (elem (i32.const 0) $peek)
))";

// The order of the elements is what the cases index by: 0 $inc, 1 $dbl, 2 the host's $triple, 3
// the other instance's $peek, 4 $mem, 5 $deep, 6 $pair of another type, and 7 left null because
// only seven of the eight slots are filled. Byte 0 of the memory is 3 here and 7 in the other
// module, so a body run with the wrong instance shows in the sum: `at_t` with 3 and 41 gives 7 +
// 41 from $peek and then adds this instance's 3, which makes 51.
const char* kIndirectProgram = R"((module
  (import "host" "triple" (func $triple (param i32) (result i32)))
  (import "other" "peek" (func $peek (param i32) (result i32)))
  (import "other" "table" (table $far 2 funcref))
  (type $u (func (param i32) (result i32)))
  (memory 1)
  (data (i32.const 0) "\03")
  (table $t (export "t") 8 funcref)
  (table $s 8 funcref)
  (elem (table $t) (i32.const 0) func $inc $dbl $triple $peek $mem $deep $pair)
  (elem (table $s) (i32.const 0) func $inc $dbl $triple $peek $mem $deep $pair)
  (func $inc (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
  (func $dbl (param i32) (result i32) (i32.shl (local.get 0) (i32.const 1)))
  (func $pair (param i32 i32) (result i32) (i32.add (local.get 0) (local.get 1)))
  ;; traps for 0, one call below the indirect call
  (func $deep (param i32) (result i32) (i32.div_u (i32.const 100) (local.get 0)))
  ;; reads this instance's memory (3), as its callers do after the call
  (func $mem (param i32) (result i32) (i32.add (i32.load8_u (i32.const 0)) (local.get 0)))
  (func (export "at_t") (param $e i32) (param $x i32) (result i32)
    (i32.add (call_indirect $t (type $u) (local.get $x) (local.get $e)) (i32.load8_u (i32.const 0))))
  (func (export "at_s") (param $e i32) (param $x i32) (result i32)
    (i32.add (call_indirect $s (type $u) (local.get $x) (local.get $e)) (i32.load8_u (i32.const 0))))
  (func (export "at_far") (param $e i32) (param $x i32) (result i32)
    (call_indirect $far (type $u) (local.get $x) (local.get $e)))
  ;; grows $t (its elements move), copies $dbl into the new part and calls it there
  (func (export "grown") (param $x i32) (result i32)
    (drop (table.grow $t (ref.null func) (i32.const 3)))
    (table.copy $t $t (i32.const 9) (i32.const 1) (i32.const 1))
    (call_indirect $t (type $u) (local.get $x) (i32.const 9)))
  ;; values live across the calls, in a loop over elements 0..k-1 of both tables
  (func (export "loop") (param $n i32) (param $k i32) (result i32) (local $i i32) (local $acc i32) (local $e i32)
    (loop $l
      (local.set $e (i32.rem_u (local.get $i) (local.get $k)))
      (local.set $acc (i32.add (local.get $acc)
        (call_indirect $s (type $u) (i32.and (i32.add (local.get $acc) (local.get $i)) (i32.const 1023)) (local.get $e))))
      (local.set $acc (i32.xor (local.get $acc)
        (call_indirect $t (type $u) (i32.add (local.get $i) (i32.const 1)) (local.get $e))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $acc))
))";

// Like run_once for kIndirectProgram, but the module has imports: the other module is instantiated
// first in the same store, because its function and table are needed to instantiate this one. Both
// are made anew for each run, so a table grown by one case is not seen by the next.
Outcome run_indirect(Way way, const char* name, std::vector<Value> args, std::uint64_t fuel) {
  TierMode mode(way == Way::Optimised ? exec::OptimisingTier::Always : exec::OptimisingTier::Off);
  static const std::vector<std::uint8_t> other_bytes = test_support::wat(kIndirectOther);
  static const std::vector<std::uint8_t> bytes = test_support::wat(kIndirectProgram);
  // The other module gets the same level, so that its $peek runs in the tier under test and not in
  // a fixed one.
  const OptLevel level = way == Way::Interpreted ? OptLevel::None : OptLevel::SpeedAndSize;
  auto other = compile_module(other_bytes, level);
  auto m = compile_module(bytes, level);
  EXPECT_TRUE(other.has_value() && m.has_value());
  Outcome out;
  if (!other || !m) return out;
  Store store(StoreConfig{.fuel = fuel});
  auto far = instantiate(store, *other, {});
  EXPECT_TRUE(far.has_value());
  if (!far) return out;
  // One list serves as parameters and as results, since the host function takes and returns a
  // single i32.
  const Value::Kind i32[] = {Value::Kind::I32};
  FuncInst* triple = new_host_func(store, intern_sig(i32, i32), [](HostContext&, std::span<std::uint64_t> s) {
    // The slots are shared: the argument arrives in s[0] and the result replaces it there. The
    // cast cuts the product to 32 bits, as i32 arithmetic would, so 41 gives 123 and large
    // arguments wrap.
    s[0] = static_cast<std::uint32_t>(s[0] * 3);
    // An empty optional means that the host function returned without a trap.
    return std::optional<Trap>();
  });
  // This is the other instance's own table, not a copy of its elements; `at_far` therefore calls
  // through a table that this instance did not create.
  const std::optional<Extern> table = (*far)->export_named("table");
  EXPECT_TRUE(table.has_value());
  if (!table) return out;
  // Matched by position, not by name: the order must be that of the import declarations in
  // kIndirectProgram, which is `triple`, `peek`, `table`.
  const Extern imports[] = {Extern::func(triple), Extern::func((*far)->export_func("peek")), *table};
  auto inst = instantiate(store, *m, imports);
  EXPECT_TRUE(inst.has_value());
  if (!inst) return out;
  return call_export(way, store, **m, **inst, name, args);
}

// Each case runs once per way and is compared with the interpreter in result and in fuel. The
// traps count as much as the values here, because machine code has to leave its direct road for
// the wrong type, the null entry and the index out of bounds and still end in the same way.
TEST(OptimisingTier, IndirectCallsAgreeWithTheTemplateTierAndTheInterpreter) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    std::uint64_t fuel;
  };
  // Arguments for the exports that take two: the element comes first and the value passed to it
  // second. `loop` uses the same helper with the number of passes and the number of elements.
  const auto at = [](std::uint32_t e, std::uint32_t x) { return std::vector<Value>{Value::i32(e), Value::i32(x)}; };
  std::vector<Case> cases;
  // The same eleven cases go through both tables, since $t is exported and $s is not and their
  // function instances are not held in the same way. With 41 the first five elements return 45,
  // 85, 126, 51 and 47, each with the caller's 3 included.
  for (const char* table : {"at_t", "at_s"}) {
    cases.push_back({table, at(0, 41), 1u << 20});           // a body of this module
    cases.push_back({table, at(1, 41), 1u << 20});
    cases.push_back({table, at(2, 41), 1u << 20});           // a host function
    cases.push_back({table, at(3, 41), 1u << 20});           // another instance's function
    cases.push_back({table, at(4, 41), 1u << 20});           // reads its instance's memory
    cases.push_back({table, at(5, 5), 1u << 20});
    cases.push_back({table, at(5, 0), 1u << 20});            // the callee traps
    cases.push_back({table, at(6, 41), 1u << 20});           // another type
    cases.push_back({table, at(7, 41), 1u << 20});           // null
    cases.push_back({table, at(8, 41), 1u << 20});           // one past the end
    cases.push_back({table, at(0xffffffffu, 41), 1u << 20});  // far past it, unsigned
  }
  cases.push_back({"at_far", at(0, 41), 1u << 20});  // another instance's table and function
  cases.push_back({"at_far", at(1, 41), 1u << 20});  // null there
  cases.push_back({"at_far", at(2, 41), 1u << 20});  // past its end
  // The table grows from 8 to 11 entries, entry 1 is copied to 9, and calling it there doubles 21
  // to 42. Code that kept the address or the length of the table from before the growth would read
  // the wrong place or trap.
  cases.push_back({"grown", {Value::i32(21)}, 1u << 20});
  // With k = 5 the element is i mod 5, so the loop passes over entries 0 to 4 in turn and changes
  // between direct bodies and the checked road on nearly every call while acc, i and e stay live.
  cases.push_back({"loop", at(1000, 5), 1u << 30});  // every kind of element that returns
  cases.push_back({"loop", at(300, 2), 1u << 30});   // bodies only
  cases.push_back({"loop", at(1000, 5), 9001});      // out of fuel inside the loop or a callee
  // The first six passes return, $deep among them, since its arguments there are 346 and 6 and not
  // 0. At i = 6 the element is 6, $pair, and the call through $s traps on the type before $t is
  // reached.
  cases.push_back({"loop", at(20, 7), 1u << 30});    // ends at the element of another type
  for (const Case& c : cases) {
    // Names the case in any failure below. Only the first argument is printed: the element for the
    // table exports, the number of passes for `loop`.
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.args[0].bits) + " fuel " + std::to_string(c.fuel));
    const Outcome a = run_indirect(Way::Interpreted, c.name, c.args, c.fuel);
    const Outcome b = run_indirect(Way::Template, c.name, c.args, c.fuel);
    const Outcome o = run_indirect(Way::Optimised, c.name, c.args, c.fuel);
    EXPECT_EQ(describe(b.result), describe(a.result));
    EXPECT_EQ(describe(o.result), describe(a.result));
    // Compared without exception, unlike for the deep recursion above: both roads of an indirect
    // call must charge the same, whether the callee returns, traps or runs out.
    EXPECT_EQ(b.fuel_left, a.fuel_left);
    EXPECT_EQ(o.fuel_left, a.fuel_left);
  }
}

// Machine code counts call depth by its stack pointer instead of a counter: the bound of
// `max_call_depth` must fall on the same call as interpreted, on every road a call takes out of
// machine code and back (the table, a host function calling back in, a function left to the
// interpreter, a tail call, the first call of a callee without code yet).
const char* kDepthProgram = R"((module
  (import "host" "again" (func $again (param i32) (result i32)))
  (type $u (func (param i32) (result i32)))
  (table 1 funcref)
  (elem (i32.const 0) $indirect)
  (func $direct (export "direct") (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n)) (then (i32.const 0))
      (else (i32.add (call $direct (i32.sub (local.get $n) (i32.const 1))) (i32.const 1)))))
  (func $indirect (export "indirect") (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n)) (then (i32.const 0))
      (else (i32.add (call_indirect (type $u) (i32.sub (local.get $n) (i32.const 1)) (i32.const 0))
                     (i32.const 1)))))
  ;; every third level through the host, which calls "mixed" again
  (func $mixed (export "mixed") (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n)) (then (i32.const 0))
      (else (i32.add
        (if (result i32) (i32.eqz (i32.rem_u (local.get $n) (i32.const 3)))
          (then (call $again (i32.sub (local.get $n) (i32.const 1))))
          (else (call $mixed (i32.sub (local.get $n) (i32.const 1)))))
        (i32.const 1)))))
  ;; every other level through a function with a handler, which stays interpreted
  (func $shelter (param $n i32) (result i32)
    (try (result i32)
      (do (call $alternate (local.get $n)))
      (catch_all (i32.const -1))))
  (func $alternate (export "alternate") (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n)) (then (i32.const 0))
      (else (i32.add (call $shelter (i32.sub (local.get $n) (i32.const 1))) (i32.const 1)))))
  ;; every other level a tail call, which keeps the depth
  (func $hop (param $n i32) (result i32) (return_call $hopping (local.get $n)))
  (func $hopping (export "hopping") (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n)) (then (i32.const 0))
      (else (i32.add (call $hop (i32.sub (local.get $n) (i32.const 1))) (i32.const 1)))))
))";

// Runs one export of kDepthProgram with argument n under a bound of max_depth nested calls. Module
// and store are new for each run, so the first call of each callee happens inside the recursion
// being measured, when it has no code yet.
Outcome run_depth(Way way, const char* name, std::uint32_t n, std::uint32_t max_depth) {
  TierMode mode(way == Way::Optimised ? exec::OptimisingTier::Always : exec::OptimisingTier::Off);
  static const std::vector<std::uint8_t> bytes = test_support::wat(kDepthProgram);
  auto m = compile_module(bytes, way == Way::Interpreted ? OptLevel::None : OptLevel::SpeedAndSize);
  EXPECT_TRUE(m.has_value());
  Outcome out;
  if (!m) return out;
  // The fuel is far more than these short recursions use, so that a run ends at the depth bound or
  // by returning and not for lack of fuel.
  Store store(StoreConfig{.fuel = 1u << 30, .max_call_depth = max_depth});
  // The host function is an import and must exist before the instance does, yet it has to call
  // into that instance. It captures this variable by reference, and the variable is filled in
  // after instantiation. The module has no start function, so nothing calls $again while it is
  // still null.
  Instance* inst = nullptr;
  const Value::Kind i32[] = {Value::Kind::I32};
  FuncInst* again = new_host_func(store, intern_sig(i32, i32), [&inst](HostContext& hc, std::span<std::uint64_t> s) {
    // Cuts the argument to its low 32 bits; the upper half of an i32 slot carries no meaning.
    const Value arg[] = {Value::i32(static_cast<std::uint32_t>(s[0]))};
    // Enters the instance again from inside a call. The depth used so far must go on counting in
    // this inner run, or `mixed` would recurse further than the bound allows.
    CallResult r = hc.call(inst->export_func("mixed"), arg);
    // When the inner run fails, which is what happens at the bound, there is no value to return.
    // Its result goes to hc.end and its trap is returned from the host function, so that the outer
    // run ends as well instead of adding 1 to a value that was never made.
    if (!r.ok()) {
      hc.end(r);
      return std::optional<Trap>(r.trap);
    }
    // On success the inner result replaces the argument in the slot and becomes the result of
    // $again.
    s[0] = r.values.at(0).bits;
    return std::optional<Trap>();
  });
  const Extern imports[] = {Extern::func(again)};
  auto made = instantiate(store, *m, imports);
  EXPECT_TRUE(made.has_value());
  if (!made) return out;
  // From here on the host function can be called; this assignment has to come before the call
  // below.
  inst = *made;
  out.result = call(store, inst->export_func(name), std::vector<Value>{Value::i32(n)});
  out.fuel_left = store.remaining_fuel();
  return out;
}

// First finds by interpretation the largest n that still returns, then runs that n and the next
// one in all three ways. Comparing both sides of the edge catches a bound that falls one call
// early as well as one that falls one call late. A step of n costs one nested call in `direct`,
// `indirect` and `hopping`, where the tail call replaces $hop, and two in `alternate`, which
// passes through $shelter.
TEST(OptimisingTier, TheCallDepthBoundFallsOnTheSameCallInEveryTier) {
  for (const char* name : {"direct", "indirect", "mixed", "alternate", "hopping"}) {
    for (std::uint32_t max_depth : {1u, 2u, 37u, 150u}) {
      SCOPED_TRACE(std::string(name) + " max_depth " + std::to_string(max_depth));
      // The deepest recursion that still returns, interpreted.
      std::uint32_t deepest = 0;
      // The limit ends the search if the bound never falls. It lies well above what a working
      // bound allows, since each step of n nests at least one call: for 37 it is 78, for 1 it is
      // 6.
      while (deepest < 2 * max_depth + 4 &&
             run_depth(Way::Interpreted, name, deepest + 1, max_depth).result.kind == OutcomeKind::Value) {
        // Counts up from 0 without testing 0 itself. That n = 0 returns is checked below, where
        // the run with n = deepest must end with a value.
        ++deepest;
      }
      // Reaching the limit means that no trap was seen, so deepest would not be an edge and the
      // comparison below would be about nothing.
      ASSERT_LT(deepest, 2 * max_depth + 4) << "the bound never fell";
      for (std::uint32_t n : {deepest, deepest + 1}) {
        const Outcome a = run_depth(Way::Interpreted, name, n, max_depth);
        const Outcome b = run_depth(Way::Template, name, n, max_depth);
        const Outcome o = run_depth(Way::Optimised, name, n, max_depth);
        // Ties the reference to an absolute expectation, so that three ways that are wrong
        // together do not pass. For `alternate` it also shows that the depth trap goes through the
        // catch_all in $shelter: if the handler took it, the run would end with a value.
        EXPECT_EQ(a.result.kind, n == deepest ? OutcomeKind::Value : OutcomeKind::Trap) << n;
        EXPECT_EQ(describe(b.result), describe(a.result)) << n;
        EXPECT_EQ(describe(o.result), describe(a.result)) << n;
        // Equal fuel at deepest + 1 means that the trap came after the same amount of work, not
        // merely that there was one.
        EXPECT_EQ(b.fuel_left, a.fuel_left) << n;
        EXPECT_EQ(o.fuel_left, a.fuel_left) << n;
      }
    }
  }
}

// An i32 value that reaches machine code from outside (an argument, a host function's result)
// may carry any upper half: an address in a register is used as it is only where this code
// itself made it with a 32-bit instruction. Each case reads memory at the low 32 bits of such a
// value, after a store there.
const char* kUpperHalfProgram = R"((module
  (import "host" "dirty" (func $dirty (param i32) (result i32)))
  (memory 1)
  (func (export "param") (param $p i32) (result i32)
    (i32.store (local.get $p) (i32.const 0x1234))
    (i32.load (local.get $p)))
  (func (export "result") (param $p i32) (result i32) (local $q i32)
    (local.set $q (call $dirty (local.get $p)))
    (i32.store offset=4 (local.get $q) (i32.const 77))
    (i32.load offset=4 (local.get $q)))
  (func (export "copied") (param $p i32) (result i32) (local $q i32) (local $r i32)
    (local.set $q (local.get $p))
    (local.set $r (local.get $q))
    (i32.store8 (local.get $r) (i32.const 9))
    (i32.load8_u (local.get $q)))
  ;; the same registers first given a 32-bit value here, then one from outside
  (func (export "reused") (param $p i32) (result i32) (local $q i32)
    (local.set $q (i32.add (local.get $p) (i32.const 8)))
    (i32.store (local.get $q) (i32.const 5))
    (local.set $q (call $dirty (local.get $q)))
    (i32.add (i32.load (local.get $q)) (i32.load (i32.const 24))))
))";

// Runs one export of kUpperHalfProgram with an i32 argument given as 64 raw bits, so that a case
// can choose what stands in the upper half of the slot.
Outcome run_upper_half(Way way, const char* name, std::uint64_t arg) {
  TierMode mode(way == Way::Optimised ? exec::OptimisingTier::Always : exec::OptimisingTier::Off);
  static const std::vector<std::uint8_t> bytes = test_support::wat(kUpperHalfProgram);
  auto m = compile_module(bytes, way == Way::Interpreted ? OptLevel::None : OptLevel::SpeedAndSize);
  EXPECT_TRUE(m.has_value());
  Outcome out;
  if (!m) return out;
  Store store(StoreConfig{.fuel = 1u << 20});
  const Value::Kind i32[] = {Value::Kind::I32};
  // Returns its argument's low half under junk.
  FuncInst* dirty = new_host_func(store, intern_sig(i32, i32), [](HostContext&, std::span<std::uint64_t> s) {
    // For 32 the slot becomes 0xdeadbeef00000020. Code that used the whole register as an index
    // would address memory far outside the page, where the rule asks for address 32.
    s[0] = (s[0] & 0xffffffffu) | 0xdeadbeef00000000u;
    return std::optional<Trap>();
  });
  const Extern imports[] = {Extern::func(dirty)};
  auto inst = instantiate(store, *m, imports);
  EXPECT_TRUE(inst.has_value());
  if (!inst) return out;
  // Built from its parts on purpose of the bits: Value::i32 takes a 32-bit number, so the upper
  // half of arg would be gone before the call.
  return call_export(way, store, **m, **inst, name, std::vector<Value>{Value{Value::Kind::I32, arg, 0}});
}

// The interpreter's outcome is the reference, so a case may also be a trap, as long as it is the
// same trap in each way.
TEST(OptimisingTier, AddressesFromOutsideIndexByTheirLow32Bits) {
  struct Case {
    const char* name;
    // The raw slot contents; the guest's address is the low half.
    std::uint64_t arg;
  };
  // What the cases come to: `param` uses address 16 for both arguments and returns 0x1234.
  // `result` with 32 stores and loads 77 at 36, while 0xffff0000 plus 4 is outside the one page
  // and traps. `copied` goes through two locals to address 64 and returns 9. `reused` adds 8 to
  // get 24, stores 5 there and reads it by the host's value and by the constant 24, which makes
  // 10; 0x700000010 gives the same, because the add wraps to 32 bits.
  const Case cases[] = {
      {"param", 0xfffffff000000010u}, {"param", 16},          {"result", 32}, {"result", 0xffff0000u},
      {"copied", 0x100000040u},       {"reused", 0x700000010u}, {"reused", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.arg));
    const Outcome a = run_upper_half(Way::Interpreted, c.name, c.arg);
    const Outcome b = run_upper_half(Way::Template, c.name, c.arg);
    const Outcome o = run_upper_half(Way::Optimised, c.name, c.arg);
    EXPECT_EQ(describe(b.result), describe(a.result));
    EXPECT_EQ(describe(o.result), describe(a.result));
    EXPECT_EQ(o.fuel_left, a.fuel_left);
  }
}

// Machine code does not read the interrupt flag at its check points but polls it where C++
// returns to it and every so many units: an interrupt a host function requests must still end
// the run at the next check point, after the straight-line code before it, as interpreted.
const char* kInterruptProgram = R"((module
  (import "host" "stop" (func $stop (param i32)))
  (memory (export "mem") 1)
  (func (export "after_host") (param $n i32) (result i32) (local $i i32)
    (call $stop (local.get $n))
    (i32.store (i32.const 0) (i32.const 1))
    (if (i32.gt_u (local.get $n) (i32.const 5))
      (then (i32.store (i32.const 4) (i32.const 2)))
      (else (i32.store (i32.const 4) (i32.const 3))))
    (i32.store (i32.const 12) (i32.add (i32.load (i32.const 4)) (i32.const 10)))
    (loop $l
      (i32.store (i32.const 8) (i32.add (i32.load (i32.const 8)) (i32.const 1)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i32.load (i32.const 8)))
  (func (export "loop_then_host") (param $n i32) (result i32) (local $i i32)
    (loop $l
      (i32.store (i32.const 8) (i32.add (i32.load (i32.const 8)) (i32.const 1)))
      (if (i32.eq (local.get $i) (i32.const 7)) (then (call $stop (i32.const 1))))
      (i32.store (i32.const 16) (local.get $i))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i32.load (i32.const 8)))
))";

// An interrupted run has no result to look at, so the start of the memory is kept beside the
// outcome: the stores that were made show how far the guest came.
struct InterruptRun {
  Outcome out;
  // The first 32 bytes, copied out. They cover the words the guests write: 0, 4, 8 and 12 in
  // `after_host`, 8 and 16 in `loop_then_host`. Word 8 counts the passes of the loop.
  std::vector<std::uint8_t> bytes;
};

// Runs one export of kInterruptProgram and saves its memory. With `before` the interrupt is
// already pending when the call starts; otherwise it can come only from the host function during
// the run.
InterruptRun run_interrupted(Way way, const char* name, std::uint32_t n, bool before) {
  TierMode mode(way == Way::Optimised ? exec::OptimisingTier::Always : exec::OptimisingTier::Off);
  static const std::vector<std::uint8_t> bytes = test_support::wat(kInterruptProgram);
  auto m = compile_module(bytes, way == Way::Interpreted ? OptLevel::None : OptLevel::SpeedAndSize);
  EXPECT_TRUE(m.has_value());
  InterruptRun run;
  if (!m) return run;
  Store store(StoreConfig{.fuel = 1u << 20});
  const Value::Kind i32[] = {Value::Kind::I32};
  // Requests the interrupt when its argument is not 0, and returns.
  FuncInst* stop = new_host_func(store, intern_sig(i32, {}), [&store](HostContext&, std::span<std::uint64_t> s) {
    // `after_host` passes its n on, so n = 0 runs the same code without a request;
    // `loop_then_host` passes 1, in the pass where i is 7.
    if (static_cast<std::uint32_t>(s[0]) != 0) store.interrupt();
    return std::optional<Trap>();
  });
  const Extern imports[] = {Extern::func(stop)};
  auto inst = instantiate(store, *m, imports);
  EXPECT_TRUE(inst.has_value());
  if (!inst) return run;
  // Comes after the instantiation, so that the pending request meets the exported call and not the
  // setting up of the instance.
  if (before) store.interrupt();
  run.out.result = call(store, (*inst)->export_func(name), std::vector<Value>{Value::i32(n)});
  run.out.fuel_left = store.remaining_fuel();
  const MemoryInst* mem = (*inst)->export_memory("mem");
  // Copied while the store, and with it the memory, is still alive; the vector outlives both. The
  // memory has one page, so 32 bytes are there to read.
  if (mem != nullptr) run.bytes.assign(mem->base, mem->base + 32);
  return run;
}

// Each case states whether it should be interrupted, and the interpreter is held to that before
// the other ways are held to the interpreter. An interrupt that machine code notices too late
// would still give the right kind, which is why fuel and memory are compared as well.
TEST(OptimisingTier, AnInterruptAHostRequestsEndsTheRunAtTheNextCheckPoint) {
  struct Case {
    const char* name;
    std::uint32_t n;
    bool before;  // requested before the call
    bool interrupted;
  };
  // In `after_host` 9 and 2 take different arms of the if after the request, storing 2 or 3 in
  // word 4. With 0 the host requests nothing, the loop body runs once and the result is 1, unless
  // the request was made before the call. `loop_then_host` with 20 reaches i = 7 and is
  // interrupted; with 5 the last i is 4, so it returns 5.
  const Case cases[] = {
      {"after_host", 9, false, true},      {"after_host", 2, false, true},
      {"after_host", 0, false, false},     {"after_host", 0, true, true},
      {"loop_then_host", 20, false, true}, {"loop_then_host", 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.n) + (c.before ? " before" : ""));
    const InterruptRun a = run_interrupted(Way::Interpreted, c.name, c.n, c.before);
    const InterruptRun b = run_interrupted(Way::Template, c.name, c.n, c.before);
    const InterruptRun o = run_interrupted(Way::Optimised, c.name, c.n, c.before);
    EXPECT_EQ(a.out.result.kind, c.interrupted ? OutcomeKind::Interrupted : OutcomeKind::Value);
    for (const InterruptRun* r : {&b, &o}) {
      EXPECT_EQ(describe(r->out.result), describe(a.out.result));
      EXPECT_EQ(r->out.fuel_left, a.out.fuel_left);
      // Shows that the same stores were made before the end: a check point passed over would leave
      // a higher count in word 8, one taken too early would leave words unwritten.
      EXPECT_EQ(r->bytes, a.bytes);
    }
  }
}

// Functions with floating-point arithmetic, comparisons and conversions get optimised code too
// (an interpreter's dispatch loop has a few of them among thousands of integer operations).
// Direct calls between optimised bodies pass their first arguments and first result in
// registers; every other callee is reached through an adapter that stores them into its frame.
// The callees here cover what the adapters and register entries must get right: no arguments,
// more arguments than registers of every scalar type, an unused argument, a permutation of the
// argument registers, several results, template code (a vector operation), v128 values passed
// through, a host function and another instance's function (imports), a trap and fuel running
// out in a callee, and fuel polls landing anywhere in the loop (`pre` shifts them).
const char* kCallsOther = R"((module
  (global $k (mut i64) (i64.const 3))
  (func (export "mix") (param i32 i64 f32 f64 i32 i64 f64 i32) (result i64)
    (global.set $k (i64.add (global.get $k) (i64.const 1)))
    (i64.xor (i64.mul (global.get $k) (local.get 1))
      (i64.add (i64.extend_i32_u (i32.sub (local.get 0) (local.get 7)))
        (i64.add (i64.trunc_sat_f64_s (f64.mul (local.get 3) (local.get 6)))
          (i64.add (i64.trunc_sat_f32_u (local.get 2)) (i64.add (local.get 5) (i64.extend_i32_s (local.get 4))))))))
))";

// Built so that a misplaced argument changes the result. $order weighs its arguments by 243, 81,
// 27, 9, 3 and 1, so a swap of two unequal ones is seen. $three returns t + i, t - i and t * i;
// the caller adds the last to $f and subtracts the other two, so $t becomes 2 * i, 6 in the pass
// where i is 3. `vectors` adds i + 5 + 5 * (t + i) to $t in each pass, which gives 5 for n = 1.
const char* kCallsProgram = R"((module
  (import "host" "mix" (func $host_mix (param i32 i64 f32 f64 i32 i64 f64 i32) (result i64)))
  (import "other" "mix" (func $far_mix (param i32 i64 f32 f64 i32 i64 f64 i32) (result i64)))
  (global $g (mut i32) (i32.const 0))
  (func $bump (global.set $g (i32.add (global.get $g) (i32.const 1))))
  (func $seven (result i32) (i32.const 7))
  (func $mix (param $a i32) (param $b i64) (param $c f32) (param $d f64) (param $e i32) (param $f i64) (param $h f64) (param $k i32) (result i64)
    (i64.add (i64.add (i64.extend_i32_u (local.get $a)) (i64.mul (local.get $b) (i64.const 3)))
      (i64.add (i64.add (i64.trunc_sat_f32_s (local.get $c)) (i64.trunc_sat_f64_s (local.get $d)))
        (i64.add (i64.extend_i32_s (i32.mul (local.get $e) (local.get $k)))
          (i64.add (i64.mul (local.get $f) (i64.const 5)) (i64.trunc_sat_f64_s (local.get $h)))))))
  (func $second (param i32 i32) (result i32) (i32.sub (local.get 1) (i32.const 1)))
  (func $three (param i32 i32) (result i32 i32 f64)
    (i32.add (local.get 0) (local.get 1)) (i32.sub (local.get 0) (local.get 1))
    (f64.convert_i32_s (i32.mul (local.get 0) (local.get 1))))
  (func $order (param i32 i32 i32 i32 i32 i32) (result i32)
    (i32.add (i32.mul (i32.add (i32.mul (i32.add (i32.mul (i32.add (i32.mul (i32.add (i32.mul
      (local.get 0) (i32.const 3)) (local.get 1)) (i32.const 3)) (local.get 2)) (i32.const 3))
      (local.get 3)) (i32.const 3)) (local.get 4)) (i32.const 3)) (local.get 5)))
  ;; template code only: a vector operation
  (func $lanes (param i32 i64 f64) (result i32)
    (i32.add (i32x4.extract_lane 3 (i32x4.add (i32x4.splat (local.get 0)) (i32x4.splat (i32.wrap_i64 (local.get 1)))))
      (i32.trunc_sat_f64_s (local.get 2))))
  (func $vmake (param i32) (result v128) (i32x4.mul (i32x4.splat (local.get 0)) (v128.const i32x4 1 2 3 4)))
  (func $vpass (param i32 v128 i64) (result v128 i32) (local.get 1) (i32.add (local.get 0) (i32.wrap_i64 (local.get 2))))
  (func $vsum (param v128 i32) (result i32)
    (i32.add (local.get 1) (i32.add (i32x4.extract_lane 0 (local.get 0)) (i32x4.extract_lane 3 (local.get 0)))))
  (func $div (param i32 i32) (result i32) (i32.div_u (local.get 0) (local.get 1)))
  (func $burn (param $n i32) (param $x i32) (result i32)
    (block $done (loop $l
      (br_if $done (i32.eqz (local.get $n)))
      (local.set $x (i32.add (i32.mul (local.get $x) (i32.const 31)) (i32.const 7)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $l)))
    (local.get $x))
  (func (export "calls") (param $n i32) (param $x i32) (param $pre i32) (result i64)
    (local $i i32) (local $acc i64) (local $f f64) (local $t i32)
    (local.set $t (call $burn (local.get $pre) (local.get $x)))
    (loop $l
      (call $bump)
      (local.set $f (f64.add (local.get $f) (f64.convert_i32_u (local.get $i))))
      (local.set $acc (i64.add (local.get $acc)
        (call $mix (local.get $i) (local.get $acc) (f32.convert_i32_s (local.get $x)) (local.get $f)
          (call $seven) (i64.extend_i32_u (local.get $x)) (f64.const 2.5) (local.get $i))))
      (local.set $t (call $order (local.get $x) (local.get $i) (i32.wrap_i64 (local.get $acc)) (local.get $t)
        (call $second (local.get $i) (local.get $x)) (i32.const 9)))
      (local.set $acc (i64.xor (local.get $acc) (i64.extend_i32_u (local.get $t))))
      (call $three (local.get $t) (local.get $i))
      (local.get $f) (f64.add) (local.set $f)
      (i32.sub) (local.set $t)
      (local.set $acc (i64.add (local.get $acc) (call $host_mix (local.get $t) (local.get $acc) (f32.const 1.5)
        (local.get $f) (local.get $i) (i64.const 11) (f64.const -3.25) (local.get $x))))
      (local.set $acc (i64.sub (local.get $acc) (call $far_mix (local.get $i) (local.get $acc) (f32.const 2.5)
        (local.get $f) (local.get $t) (i64.const 13) (f64.const 7.75) (local.get $i))))
      (local.set $t (i32.add (local.get $t) (call $lanes (local.get $i) (local.get $acc) (local.get $f))))
      ;; traps when i reaches x
      (local.set $acc (i64.add (local.get $acc)
        (i64.extend_i32_u (call $div (i32.const 1000000) (i32.sub (local.get $x) (local.get $i))))))
      (local.set $acc (i64.add (local.get $acc)
        (i64.extend_i32_u (call $burn (i32.and (local.get $i) (i32.const 7)) (local.get $t)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (i64.add (local.get $acc) (i64.extend_i32_u (global.get $g))))
  ;; v128 values through a body that only moves them, between vector code
  (func (export "vectors") (param $n i32) (result i32) (local $i i32) (local $t i32)
    (loop $l
      (local.set $t (i32.add (local.get $t)
        (call $vsum (call $vpass (local.get $i) (call $vmake (i32.add (local.get $t) (local.get $i))) (i64.const 5)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
    (local.get $t))
))";

// Sorts and hashes a few words: enough work that the compiler uses the caller-saved registers.
void scramble_registers() {
  // Enough words that they do not fit into registers together with the sort's own state.
  std::array<std::uint64_t, 48> words{};
  std::uint64_t h = 0x9e3779b97f4a7c15u;
  // Each word is made from the one before by a shift, an xor and a multiplication that wraps, so
  // the array is the same on each call and starts out unsorted.
  for (std::uint64_t& w : words) w = h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9u;
  std::sort(words.begin(), words.end());
  // Publishing the sum makes the work observable, so the compiler cannot drop the hashing and
  // sorting. Relaxed order is enough because nothing is read back or synchronised through it.
  static std::atomic<std::uint64_t> sink{0};
  sink.fetch_add(words[7] ^ words[40], std::memory_order_relaxed);
}

// Instantiates the calls program (with its host function and the other instance) in `store`.
std::optional<Instance*> instantiate_calls(Store& store, const CompiledModulePtr& m, const CompiledModulePtr& other) {
  // The other instance is made first and in the same store, because its `mix` is one of the
  // imports. The program then has the same signature in three forms: its own $mix, the host's and
  // the other instance's.
  auto far = instantiate(store, other, {});
  EXPECT_TRUE(far.has_value());
  if (!far) return std::nullopt;
  using K = Value::Kind;
  // Must agree with the parameter list of the `mix` imports in kCallsProgram, type by type.
  const K params[] = {K::I32, K::I64, K::F32, K::F64, K::I32, K::I64, K::F64, K::I32};
  const K results[] = {K::I64};
  FuncInst* host = new_host_func(store, intern_sig(params, results), [](HostContext&, std::span<std::uint64_t> s) {
    // Floating-point arguments arrive as bit patterns in 64-bit slots and have to be
    // reinterpreted, not converted.
    const double d = std::bit_cast<double>(s[3]) + std::bit_cast<double>(s[6]);
    // An f32 occupies the low half of its slot, so the slot is cut to 32 bits before it is read as
    // a float.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(s[2]));
    // Gives the integer arguments different weights, so that two of them swapped are noticed, and
    // masks the i32 slots because their upper halves carry no meaning. The floating part is
    // truncated and added as two's complement: in the first pass $f is 0, so d is -3.25, and -13 +
    // 1.5 = -11.5 contributes -11.
    s[0] = (s[0] & 0xffffffffu) * 7 + s[1] + static_cast<std::uint64_t>(static_cast<std::int64_t>(d * 4 + f)) +
           (s[4] & 0xffffffffu) * 11 + s[5] * 13 + (s[7] & 0xffffffffu);
    return std::optional<Trap>();
  });
  // By position again: the host's function first, then the other instance's, as the module
  // declares them.
  const Extern imports[] = {Extern::func(host), Extern::func((*far)->export_func("mix"))};
  auto inst = instantiate(store, m, imports);
  EXPECT_TRUE(inst.has_value());
  if (!inst) return std::nullopt;
  return *inst;
}

// Like run_once for kCallsProgram, with the other module compiled at the same level and a callback
// installed for the fuel polls. A setup that fails gives a default Outcome after the EXPECT has
// recorded it.
Outcome run_calls(Way way, const char* name, std::vector<Value> args, std::uint64_t fuel) {
  TierMode mode(way == Way::Optimised ? exec::OptimisingTier::Always : exec::OptimisingTier::Off);
  static const std::vector<std::uint8_t> other_bytes = test_support::wat(kCallsOther);
  static const std::vector<std::uint8_t> bytes = test_support::wat(kCallsProgram);
  const OptLevel level = way == Way::Interpreted ? OptLevel::None : OptLevel::SpeedAndSize;
  auto other = compile_module(other_bytes, level);
  auto m = compile_module(bytes, level);
  EXPECT_TRUE(other.has_value() && m.has_value());
  if (!other || !m) return {};
  Store store(StoreConfig{.fuel = fuel});
  // Work at every fuel poll that leaves the caller-saved registers changed, as a host's
  // scheduler would: values kept in them across the poll would be lost.
  store.set_fuel_yield(1, [](Store&) { scramble_registers(); });
  // After the callback is set, so that it is in place for the call and for each poll in it.
  auto inst = instantiate_calls(store, *m, *other);
  if (!inst) return {};
  return call_export(way, store, **m, **inst, name, args);
}

// One long export calls every kind of callee in each pass of its loop, and the cases move the
// point where the run stops or polls along that pass. Values held across a call or a poll feed
// into acc, $t or $f and so reach the result.
TEST(OptimisingTier, RegisterCallsAgreeWithEveryKindOfCallee) {
  struct Case {
    std::vector<Value> args;
    std::uint64_t fuel;
  };
  // n is the number of passes, x the value that the divisor x - i starts from, and pre the number
  // of rounds $burn does before the loop.
  const auto calls = [](std::uint32_t n, std::uint32_t x, std::uint32_t pre) {
    return std::vector<Value>{Value::i32(n), Value::i32(x), Value::i32(pre)};
  };
  // With x = 1000 and 60 passes, or 100000 and 1500, the divisor stays above 0. With x = 25 it is
  // 0 when i is 25, so that run traps inside $div. The loops below add 160 budgets that differ by
  // one unit each and 40 values of pre, each of which shifts the fuel spent before the loop.
  std::vector<Case> cases = {
      {calls(1, 1000, 0), 1u << 30},
      {calls(60, 1000, 3), 1u << 30},
      {calls(60, 25, 0), 1u << 30},  // the division by zero two frames down, in the 26th round
  };
  // Out of fuel at every point of a round, callee entries and bodies among them.
  for (std::uint64_t k = 0; k < 160; k += 1) cases.push_back({calls(60, 1000, 0), 20000 + k});
  // The fuel polls (every 64 Ki units) at every point of a round: the run goes on after them.
  for (std::uint32_t pre = 0; pre < 40; ++pre) cases.push_back({calls(1500, 100000, pre), 1u << 30});
  for (const Case& c : cases) {
    // Passed to each check as its message, so that a failure among the two hundred cases names the
    // arguments and the budget.
    const std::string what = std::to_string(c.args[0].bits) + " " + std::to_string(c.args[1].bits) + " " +
                             std::to_string(c.args[2].bits) + " fuel " + std::to_string(c.fuel);
    const Outcome a = run_calls(Way::Interpreted, "calls", c.args, c.fuel);
    const Outcome b = run_calls(Way::Template, "calls", c.args, c.fuel);
    const Outcome o = run_calls(Way::Optimised, "calls", c.args, c.fuel);
    EXPECT_EQ(describe(o.result), describe(a.result)) << what;
    EXPECT_EQ(describe(b.result), describe(a.result)) << what;
    EXPECT_EQ(o.fuel_left, a.fuel_left) << what;
    EXPECT_EQ(b.fuel_left, a.fuel_left) << what;
  }
  // Only the interpreter and the optimised way are compared here. For n = 1 the result is 5, and
  // 50 passes feed $t back through the vectors each time, so a lane lost in $vpass would spread
  // into the later passes.
  for (const std::uint32_t n : {1u, 50u}) {
    const std::vector<Value> args{Value::i32(n)};
    const Outcome a = run_calls(Way::Interpreted, "vectors", args, 1u << 30);
    const Outcome o = run_calls(Way::Optimised, "vectors", args, 1u << 30);
    EXPECT_EQ(describe(o.result), describe(a.result)) << n;
    EXPECT_EQ(o.fuel_left, a.fuel_left) << n;
  }
}

// Tier-up between two calls: the caller's optimised code calls callees still in template code
// (through their adapters), then optimised ones (their register entries), on one instance whose
// global carries state from call to call.
TEST(OptimisingTier, RegisterCallsAgreeAcrossTierUpBetweenCalls) {
  // Without machine code the count of optimised functions would stay at 0 and the checks at the
  // end could not hold.
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  static const std::vector<std::uint8_t> other_bytes = test_support::wat(kCallsOther);
  static const std::vector<std::uint8_t> bytes = test_support::wat(kCallsProgram);
  std::vector<std::string> results[2];
  std::vector<std::size_t> optimised;
  // Way 0 is the interpreter with the optimising tier off and gives the reference; way 1 starts in
  // template code and may tier up on the way.
  for (int way = 0; way < 2; ++way) {
    TierMode mode(way == 0 ? exec::OptimisingTier::Off : exec::OptimisingTier::TierUp);
    const OptLevel level = way == 0 ? OptLevel::None : OptLevel::SpeedAndSize;
    auto other = compile_module(other_bytes, level);
    auto m = compile_module(bytes, level);
    ASSERT_TRUE(other.has_value() && m.has_value());
    // One store and one instance for the 30 calls. $g grows by 100 in each call, so the first
    // result includes 100 and the second 200, and the other instance's $k and the fuel go on as
    // well. A call that goes wrong thus also disturbs those after it.
    Store store(StoreConfig{.fuel = 1u << 30});
    auto inst = instantiate_calls(store, *m, *other);
    ASSERT_TRUE(inst.has_value());
    for (int round = 0; round < 30; ++round) {
      const std::vector<Value> args{Value::i32(100), Value::i32(1000), Value::i32(static_cast<std::uint32_t>(round))};
      // The fuel is what is left of the shared budget, so it adds up the charges of the calls so
      // far, whichever tier each of them ran in.
      results[way].push_back(describe(call(store, (*inst)->export_func("calls"), args)) + " fuel " +
                             std::to_string(store.remaining_fuel()));
      // Taken after each call, so the list shows when functions were handed over and not just how
      // many.
      if (way == 1) optimised.push_back(exec::optimised_function_count(**m));
    }
  }
  EXPECT_EQ(results[1], results[0]);
  // The caller and its callees are handed over during the run, not all at once at its start.
  EXPECT_EQ(optimised.front(), 0u);
  // More than three means that callees were optimised and not the exported caller alone, so the
  // later calls do pass between optimised bodies.
  EXPECT_GT(optimised.back(), 3u);
}

TEST(OptimisingTier, TakesFunctionsWithFloatingPoint) {
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  TierMode mode(exec::OptimisingTier::Always);
  auto m = test_support::compile_wat(kProgram, OptLevel::SpeedAndSize);
  Store store(StoreConfig{});
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value());
  auto r = call(store, (*inst)->export_func("truncate"), std::vector<Value>{Value::f64(2.5)});
  ASSERT_EQ(r.kind, OutcomeKind::Value);
  // 2.5 becomes 2 in $to_int, and the doubled value 5 kept across the call becomes 5, which makes
  // 7.
  EXPECT_EQ(r.values.at(0).as_i32(), 7u);
  // An exact count: the mode optimises the functions that are run, not the whole module, so the
  // other functions of kProgram must not appear in it.
  EXPECT_EQ(exec::optimised_function_count(*m), 2u);  // truncate and its callee
}

TEST(OptimisingTier, HotFunctionsTierUpFromTheTemplateCode) {
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  // Stays in force for the whole test; the counts below are about one module and build on each
  // other, so the order of the calls matters.
  TierMode mode(exec::OptimisingTier::TierUp);
  auto m = test_support::compile_wat(kProgram, OptLevel::SpeedAndSize);
  Store store(StoreConfig{});
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value());
  // One call whose loop runs long: handed over by its loop head's counter, the next call runs
  // the new code. Few calls of a short function: not handed over.
  auto sum = call(store, (*inst)->export_func("sum"), std::vector<Value>{Value::i32(100000)});
  ASSERT_EQ(sum.kind, OutcomeKind::Value);
  // `sum` calls no other function, so one hand-over is all that this call can cause.
  EXPECT_EQ(exec::optimised_function_count(*m), 1u);
  auto again = call(store, (*inst)->export_func("sum"), std::vector<Value>{Value::i32(100000)});
  EXPECT_EQ(again.values.at(0).as_i32(), sum.values.at(0).as_i32());
  // Ten calls run `divide`, $middle and $inner ten times each, 100 / 3 + 9 = 42 every time. The
  // results are not looked at; what matters is that so few entries leave the count where it was.
  for (int i = 0; i < 10; ++i) (void)call(store, (*inst)->export_func("divide"), std::vector<Value>{Value::i32(3)});
  EXPECT_EQ(exec::optimised_function_count(*m), 1u);
  // Called often (fib's recursion), then the calls after run optimised with the same result.
  auto fib = call(store, (*inst)->export_func("fib"), std::vector<Value>{Value::i32(20)});
  // fib(20) enters the function 21891 times, so a single call from outside is enough to hand it
  // over. It joins `sum`, which makes two.
  EXPECT_EQ(exec::optimised_function_count(*m), 2u);
  auto fib2 = call(store, (*inst)->export_func("fib"), std::vector<Value>{Value::i32(20)});
  EXPECT_EQ(fib2.values.at(0).as_i32(), 6765u);
  EXPECT_EQ(fib.values.at(0).as_i32(), 6765u);
}

TEST(OptimisingTier, StoresThatGenerateInTheBackgroundHandHotFunctionsToItsThread) {
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  TierMode mode(exec::OptimisingTier::TierUp);
  auto m = test_support::compile_wat(kProgram, OptLevel::SpeedAndSize);
  // With this setting code is made on another thread, so a call does not wait for it and runs in
  // whatever tier is ready at that time.
  Store store(StoreConfig{.background_code_generation = true});
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value());
  const std::vector<Value> args{Value::i32(100000)};
  auto first = call(store, (*inst)->export_func("sum"), args);  // interpreted: its code is queued
  exec::wait_for_queued_generation();
  // Waiting first is essential, since the count could otherwise be read before the other thread is
  // done. It is still 0 because the code queued by the first call is template code, not optimised
  // code.
  EXPECT_EQ(exec::optimised_function_count(*m), 0u);
  auto second = call(store, (*inst)->export_func("sum"), args);  // template code, counts out
  exec::wait_for_queued_generation();
  // Template code was ready for the second call, and its loop counter handed `sum` over. The wait
  // makes the new code available before the count is read and before the third call.
  EXPECT_EQ(exec::optimised_function_count(*m), 1u);
  auto third = call(store, (*inst)->export_func("sum"), args);  // optimised
  ASSERT_EQ(first.kind, OutcomeKind::Value);
  // The same sum must come from all three stages; the first, interpreted one is the reference.
  EXPECT_EQ(second.values.at(0).as_i32(), first.values.at(0).as_i32());
  EXPECT_EQ(third.values.at(0).as_i32(), first.values.at(0).as_i32());
}

TEST(OptimisingTier, ThreadsTieringUpTheSameFunctionsAgree) {
  if (!native_tier_available()) GTEST_SKIP() << "no native tier on this machine";
  TierMode mode(exec::OptimisingTier::TierUp);
  // One module for all the threads, so they count and hand over the same functions at the same
  // time. Store and instance are made per thread and are not shared.
  auto m = test_support::compile_wat(kProgram, OptLevel::SpeedAndSize);
  // Must come before the threads start, because run_once sets the mode to Off while it runs and
  // would change it under them. It compiles a module of its own, so it leaves no code in the
  // shared one.
  const Outcome expected = run_once(Way::Interpreted, "mix", {Value::i32(4000)}, 1u << 30);
  // Sized before the threads start and not changed afterwards: each thread writes its own element,
  // so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs; the rest
    // is captured by reference and lives until after the join.
    threads.emplace_back([&, t] {
      Store store(StoreConfig{.fuel = 1u << 30});
      auto inst = instantiate(store, m, {});
      // Leaves this thread's string empty. That cannot match a described result, so the failure is
      // seen in the comparison at the end.
      if (!inst) return;
      for (int round = 0; round < 3; ++round) {
        // The later rounds are not compared, but they keep calling `mix` while the threads hand it
        // over, so that new code is entered by some threads while others are still producing it.
        auto r = call(store, (*inst)->export_func("mix"), std::vector<Value>{Value::i32(4000)});
        // Each round on a fresh global: the instance is new per thread, so compare the first.
        if (round == 0) got[t] = describe(r);
      }
    });
  }
  // Has to come before the strings are read and before the module and the mode go out of scope;
  // destroying a thread that was not joined would end the process.
  for (auto& th : threads) th.join();
  for (const std::string& g : got) EXPECT_EQ(g, describe(expected.result));
}

}  // namespace
