// The interpreter's specialised forms against the plain semantics they replace: operations
// with an immediate operand (also when the constant comes first), memory-0 accesses with a
// folded `+ k` or `(i << s) + k` address (which must wrap at 2^32 like the i32.add they
// replace), memory 0's base and size kept at hand across calls that grow and move it, and tail
// calls into an instance without memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

// Reports a failure through EXPECT, because ASSERT cannot be used in a function that returns a
// value, and then returns nullptr. Callers therefore check the result with ASSERT_TRUE before
// using it.
CompiledModulePtr compile(const std::string& text, OptLevel opt = OptLevel::SpeedAndSize) {
  auto bytes = test_support::wat(text);
  EXPECT_FALSE(bytes.empty());
  auto m = compile_module(bytes, opt);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return m ? *m : nullptr;
}

// Each export isolates one form so that a failing case names it. The memory starts at one page and
// no function here grows it, so the bound stays at 65536 bytes. Constant-first variants such as
// sub_from and ge_u_k_first matter because swapping the operands of a subtraction, shift or
// ordered comparison changes the answer.
const char* kForms = R"((module
  (memory 1 100)
  (func (export "sub_from") (param i32) (result i32) (i32.sub (i32.const 5) (local.get 0)))
  (func (export "sub_k") (param i32) (result i32) (i32.sub (local.get 0) (i32.const 5)))
  (func (export "lt_k_first") (param i32) (result i32) (i32.lt_s (i32.const 3) (local.get 0)))
  (func (export "ge_u_k_first") (param i32) (result i32) (i32.ge_u (i32.const 3) (local.get 0)))
  (func (export "shl_33") (param i32) (result i32) (i32.shl (local.get 0) (i32.const 33)))
  (func (export "shr_s_k") (param i32) (result i32) (i32.shr_s (local.get 0) (i32.const 4)))
  (func (export "shl_k_first") (param i32) (result i32) (i32.shl (i32.const 1) (local.get 0)))
  (func (export "i64_sub_k") (param i64) (result i64) (i64.sub (local.get 0) (i64.const -7)))
  (func (export "i64_shr_u_65") (param i64) (result i64) (i64.shr_u (local.get 0) (i64.const 65)))
  (func (export "br_lt_k") (param i32) (result i32)
    (block $b (br_if $b (i32.lt_u (local.get 0) (i32.const 10))) (return (i32.const 1)))
    (i32.const 0))
  (func (export "count_k") (param i32) (result i32) (local $i i32)
    (loop $l (local.set $i (i32.add (local.get $i) (i32.const 3)))
             (br_if $l (i32.gt_s (local.get 0) (local.get $i))))
    (local.get $i))
  ;; x + k wraps at 2^32 before the offset is added.
  (func (export "load_k") (param i32) (result i32)
    (i32.load offset=4 (i32.add (local.get 0) (i32.const 1024))))
  (func (export "store_k") (param i32 i32)
    (i32.store offset=4 (i32.add (local.get 0) (i32.const 1024)) (local.get 1)))
  (func (export "load_x") (param i32) (result i32)
    (i32.load offset=8 (i32.add (i32.shl (local.get 0) (i32.const 2)) (i32.const 1024))))
  (func (export "store_x") (param i32 i32)
    (i64.store (i32.add (i32.shl (local.get 0) (i32.const 3)) (i32.const 2048)) (i64.extend_i32_u (local.get 1))))
  (func (export "load64_x") (param i32) (result i64)
    (i64.load (i32.add (i32.shl (local.get 0) (i32.const 3)) (i32.const 2048))))
  ;; an index computed just before its shift (a masked hash), the constant after the shift
  (func (export "load_masked_x") (param i32) (result i32)
    (i32.load (i32.add (i32.shl (i32.and (local.get 0) (i32.const 0x7fffffff)) (i32.const 2)) (i32.const 1024))))
  (func (export "load8") (param i32) (result i32) (i32.load8_s (local.get 0)))
  (func (export "add3") (param i32 i32) (result i32) (local $t i32)
    (local.set $t (i32.add (i32.add (local.get 0) (local.get 1)) (i32.const 7)))
    (local.get $t))
  (func (export "bit") (param i32) (result i32)
    (if (result i32) (i32.and (local.get 0) (i32.const 4)) (then (i32.const 1)) (else (i32.const 0))))
  (func (export "count_down") (param i32) (result i32) (local $n i32)
    (loop $l
      (local.set $n (i32.add (local.get $n) (i32.const 1)))
      (br_if $l (local.tee 0 (i32.add (local.get 0) (i32.const -1)))))
    (i32.add (i32.mul (local.get $n) (i32.const 1000)) (local.get 0)))
))";

// When `traps` is set, the expected outcome is an out-of-bounds memory trap and `result` is
// ignored. It is also ignored for the two store functions, which return nothing.
struct Case {
  const char* func;
  std::vector<Value> args;
  bool traps;
  std::uint64_t result;  // i32 results compared as u32
};

// Runs all cases on one instance, in table order. The order matters: the first store_k leaves
// 0xdeadbeef at address 4 for the next load_k and load8, and a later store_k leaves 0xabc at
// address 8 for load_x and load_masked_x.
void check_forms(OptLevel opt) {
  auto m = compile(kForms, opt);
  ASSERT_TRUE(m);
  Store store;
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().display();
  // The value is 0xfffffc00. Adding 1024 wraps to 0, and the static offset of 4 is added after
  // that, giving address 4. The offset itself must not wrap, which the cases near 2^32 check.
  const std::uint32_t wrap = 0u - 1024u;  // x + 1024 == 0 (mod 2^32)
  // Shift counts are taken modulo the width: 33 acts as 1, so 5 becomes 10, and 35 acts as 3, so 1
  // becomes 8. At the memory's end, load_k(65536 - 1024 - 8) reads bytes 65532 to 65535 and
  // succeeds, while an argument one higher starts at 65533 and traps. load8 at address 4 reads the
  // low byte 0xef of the little-endian word and sign-extends it to 0xffffffef.
  const std::vector<Case> cases = {
      {"sub_from", {Value::i32(7)}, false, 0xfffffffeu},
      {"sub_k", {Value::i32(3)}, false, 0xfffffffeu},
      {"lt_k_first", {Value::i32(3)}, false, 0},
      {"lt_k_first", {Value::i32(4)}, false, 1},
      {"lt_k_first", {Value::i32(0xffffffffu)}, false, 0},
      {"ge_u_k_first", {Value::i32(3)}, false, 1},
      {"ge_u_k_first", {Value::i32(0xffffffffu)}, false, 0},
      {"shl_33", {Value::i32(5)}, false, 10},
      {"shr_s_k", {Value::i32(0x80000000u)}, false, 0xf8000000u},
      {"shl_k_first", {Value::i32(35)}, false, 8},
      {"add3", {Value::i32(0xfffffff0u), Value::i32(5)}, false, 0xfffffffcu},
      {"add3", {Value::i32(0xfffffff0u), Value::i32(9)}, false, 0},
      {"bit", {Value::i32(12)}, false, 1},
      {"bit", {Value::i32(11)}, false, 0},
      {"count_down", {Value::i32(5)}, false, 5000},
      {"count_down", {Value::i32(1)}, false, 1000},
      {"br_lt_k", {Value::i32(9)}, false, 0},
      {"br_lt_k", {Value::i32(10)}, false, 1},
      {"count_k", {Value::i32(10)}, false, 12},
      {"store_k", {Value::i32(wrap), Value::i32(0xdeadbeefu)}, false, 0},
      {"load_k", {Value::i32(wrap)}, false, 0xdeadbeefu},  // reads address 4
      {"load8", {Value::i32(4)}, false, 0xffffffefu},
      {"load_k", {Value::i32(65536 - 1024 - 8)}, false, 0},
      {"load_k", {Value::i32(65536 - 1024 - 7)}, true, 0},
      {"load_k", {Value::i32(0xffffffffu)}, false, 0},  // wraps to 1023, + 4
      {"store_k", {Value::i32(65536 - 1024 - 7), Value::i32(1)}, true, 0},
      {"store_x", {Value::i32(3), Value::i32(77)}, false, 0},
      {"load64_x", {Value::i32(3)}, false, 77},
      {"load64_x", {Value::i32(0x20000003u)}, false, 77},  // the shift drops the high bits
      {"store_k", {Value::i32(0u - 1020u), Value::i32(0xabcu)}, false, 0},  // writes address 8
      {"load_x", {Value::i32(0x40000000u - 256)}, false, 0xabcu},  // (i << 2) + 1024 wraps to 0, + 8
      {"load_x", {Value::i32(0x40000000u - 257)}, true, 0},  // wraps to 2^32 - 4, + 8 is past 4 GiB
      {"load_x", {Value::i32((65536 - 1024 - 8) / 4)}, true, 0},
      {"load_masked_x", {Value::i32(0xc0000000u - 254)}, false, 0xabcu},  // masked, shifted and wrapped to 8
      {"load_masked_x", {Value::i32(0x40000000u - 257)}, true, 0},  // 2^32 - 4, past 4 GiB
      {"load_masked_x", {Value::i32(0x80000000u + (65536 - 1024) / 4)}, true, 0},  // the memory's end
      {"load_masked_x", {Value::i32(0x80000000u + (65536 - 1024 - 4) / 4)}, false, 0},
  };
  // A failed ASSERT in this loop leaves check_forms at once, so the remaining cases do not run on
  // a memory whose contents may already be wrong.
  for (const Case& c : cases) {
    auto r = call(store, (*inst)->export_func(c.func), c.args);
    // The label uses the first argument only, so each entry in the table needs at least one
    // argument.
    const std::string what = std::string(c.func) + "(" + std::to_string(c.args[0].as_i64()) + ")";
    if (c.traps) {
      ASSERT_EQ(r.kind, OutcomeKind::Trap) << what;
      EXPECT_EQ(r.trap.kind, TrapKind::OutOfBoundsMemory) << what;
      continue;
    }
    ASSERT_EQ(r.kind, OutcomeKind::Value) << what << ": " << r.trap.message;
    // A store has no result to compare. Its effect is checked by the loads that follow it in the
    // table.
    if (r.values.empty()) continue;
    // The kind of the returned value picks the comparison, so i32 results are compared on their
    // low 32 bits and the i64 from load64_x on all 64.
    if (r.values[0].kind == Value::Kind::I64) {
      EXPECT_EQ(r.values[0].as_i64(), c.result) << what;
    } else {
      EXPECT_EQ(r.values[0].as_i32(), static_cast<std::uint32_t>(c.result)) << what;
    }
  }
  // The i64 forms take i64 arguments and are checked apart from the table: 1 - (-7) is 8, so the
  // negative immediate must keep its sign.
  auto r = call(store, (*inst)->export_func("i64_sub_k"), std::vector{Value::i64(1)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].as_i64(), 8u);
  // A count of 65 acts as 1 for a 64-bit shift. The shift is unsigned, so the top bit moves down
  // to bit 62 and a zero comes in above it.
  r = call(store, (*inst)->export_func("i64_shr_u_65"), std::vector{Value::i64(0x8000000000000000ull)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.values[0].as_i64(), 0x4000000000000000ull);
}

// Interpreted and with the native tier (which generates from the same forms).
TEST(InterpForms, ImmediatesAndFoldedAddressesKeepTheirMeaning) {
  // Each pass compiles and instantiates afresh, so the second level starts from zeroed memory and
  // not from what the first one stored.
  for (const OptLevel opt : {OptLevel::None, OptLevel::SpeedAndSize}) {
    SCOPED_TRACE(opt == OptLevel::None ? "interpreted" : "native tier");
    check_forms(opt);
  }
}

// The caller keeps memory 0's base and size across straight-line code; a callee that grows the
// memory (which may move it) must not leave it with a stale base or a stale bound.
TEST(InterpForms, MemoryGrownByACalleeIsSeenAfterTheCall) {
  // The growth happens in $grow, one frame below the store and load that follow it, so
  // grow_then_touch has to pick up the new base and size after the call returns. The memory starts
  // with no pages and may reach 2000.
  auto m = compile(R"((module
    (memory 0 2000)
    (func $grow (param i32) (result i32) (memory.grow (local.get 0)))
    (func (export "grow_then_touch") (param i32 i32) (result i32)
      (drop (call $grow (local.get 0)))
      (i32.store (local.get 1) (i32.const 42))
      (i32.load (local.get 1)))
    (func (export "touch") (param i32) (result i32) (i32.load (local.get 0)))
  ))");
  ASSERT_TRUE(m);
  Store store;
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().display();
  auto r = call(store, (*inst)->export_func("touch"), std::vector{Value::i32(0)});
  ASSERT_EQ(r.kind, OutcomeKind::Trap) << "a memory without pages has nothing to read";
  EXPECT_EQ(r.trap.kind, TrapKind::OutOfBoundsMemory);
  // Grow step by step to 1900 pages: the mapping has to move at some point.
  std::uint32_t have = 0;
  // The totals are page counts, and `end` is the address of the last i32 at that size, such as
  // 65532 for one page or 131068 for two. Reading it must trap before the growth, which shows that
  // the old bound is still enforced.
  for (std::uint32_t total : {1u, 2u, 40u, 400u, 1900u}) {
    const Value end = Value::i32(total * 65536 - 4);
    r = call(store, (*inst)->export_func("touch"), std::vector{end});
    ASSERT_EQ(r.kind, OutcomeKind::Trap) << total;
    // memory.grow takes a number of pages to add, hence total - have: 1, 1, 38, 360 and 1500. Its
    // result is dropped, so a refused growth would show up as a trap in the store that follows.
    r = call(store, (*inst)->export_func("grow_then_touch"), std::vector{Value::i32(total - have), end});
    ASSERT_EQ(r.kind, OutcomeKind::Value) << total << ": " << r.trap.message;
    EXPECT_EQ(r.values[0].as_i32(), 42u);
    have = total;
    // Reads the same address in a separate call, which shows that the 42 went into the memory the
    // instance now owns and not into an earlier mapping.
    r = call(store, (*inst)->export_func("touch"), std::vector{end});
    ASSERT_EQ(r.kind, OutcomeKind::Value) << total << ": " << r.trap.message;
    EXPECT_EQ(r.values[0].as_i32(), 42u);
  }
}

// A tail call from a function that keeps memory 0 at hand into an instance without memory,
// and back through a call into memory again.
TEST(InterpForms, TailCallIntoAnInstanceWithoutMemory) {
  auto lib = compile(R"((module (func (export "twice") (param i32) (result i32) (i32.add (local.get 0) (local.get 0)))))");
  ASSERT_TRUE(lib);
  // run(21) makes $tail write 21 to address 8 and tail-call `twice`, which returns 42 straight to
  // `run`. The load in `run` comes after that call and must read 21 from the app's own memory,
  // which gives 63. Had it run before the call, it would have read 0 and the sum would be 42.
  auto app = compile(R"((module
    (import "lib" "twice" (func $twice (param i32) (result i32)))
    (memory 1)
    (func $tail (param i32) (result i32)
      (i32.store (i32.const 8) (local.get 0))
      (return_call $twice (i32.load (i32.const 8))))
    (func (export "run") (param i32) (result i32)
      (i32.add (call $tail (local.get 0)) (i32.load (i32.const 8))))
  ))");
  ASSERT_TRUE(app);
  Store store;
  auto l = instantiate(store, lib, {});
  ASSERT_TRUE(l.has_value()) << l.error().display();
  // The single entry supplies the app's only import. The function belongs to the first instance,
  // so the tail call also switches instances, and both live in the same store.
  const Extern imports[] = {Extern::func((*l)->export_func("twice"))};
  auto a = instantiate(store, app, imports);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  auto r = call(store, (*a)->export_func("run"), std::vector{Value::i32(21)});
  ASSERT_EQ(r.kind, OutcomeKind::Value) << r.trap.message;
  EXPECT_EQ(r.values[0].as_i32(), 63u);
}

}  // namespace
