// The GC heap under load: short-lived garbage is collected (bounded memory) without touching
// what is still reachable from frames, globals, tables, object fields or the host; a guest that
// keeps everything it allocates is stopped by the store's limits with a trap. Types are
// canonical across modules (call_indirect through another module's table).
#include <gtest/gtest.h>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "wasm/text/reader.h"

namespace {

using namespace wasm;

// Assembles the text to a binary module, then compiles that. Failures are recorded with EXPECT
// because gtest's ASSERT macros return void and cannot be used in a function that returns a value.
// On either failure the result is null, so a caller must check the pointer before instantiating;
// the tests do so with ASSERT_TRUE, which ends the test there.
CompiledModulePtr compile(const std::string& text) {
  auto bytes = text::read_module(text);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().display());
  if (!bytes) return nullptr;
  auto m = compile_module(*bytes);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return m ? *m : nullptr;
}

// Shared by several tests, each of which instantiates it in its own store. $list prepends while
// counting down, so $list(3) makes 3, then 2->3, then 1->2->3 and returns the node holding 1; n =
// 0 gives a null list, for which $sum returns 0. What $keep and slot 1 of $t refer to outlives the
// call that stored it, while a list held in a local loses that root when its function returns.
const char* kHeap = R"((module
  (type $node (struct (field $v i32) (field $next (ref null $node))))
  (type $bytes (array (mut i8)))
  (global $keep (mut (ref null $node)) (ref.null $node))
  (table $t 4 anyref)
  ;; A list of n nodes holding 1..n, kept in a local only.
  (func $list (param $n i32) (result (ref null $node)) (local $l (ref null $node))
    (block $done (loop $next
      (br_if $done (i32.eqz (local.get $n)))
      (local.set $l (struct.new $node (local.get $n) (local.get $l)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next)))
    (local.get $l))
  (func $sum (export "sum") (param $l (ref null $node)) (result i32) (local $s i32)
    (block $done (loop $next
      (br_if $done (ref.is_null (local.get $l)))
      (local.set $s (i32.add (local.get $s) (struct.get $node $v (local.get $l))))
      (local.set $l (struct.get $node $next (local.get $l)))
      (br $next)))
    (local.get $s))
  ;; n short-lived arrays of 256 bytes each.
  (func $garbage (export "garbage") (param $n i32)
    (block $done (loop $next
      (br_if $done (i32.eqz (local.get $n)))
      (drop (array.new $bytes (i32.const 7) (i32.const 256)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next))))
  ;; Lists kept in a local, a global and a table survive heavy garbage.
  (func (export "survive") (result i32) (local $l (ref null $node))
    (local.set $l (call $list (i32.const 100)))
    (global.set $keep (call $list (i32.const 10)))
    (table.set $t (i32.const 1) (call $list (i32.const 20)))
    (call $garbage (i32.const 40000))
    (i32.add (i32.add (call $sum (local.get $l)) (call $sum (global.get $keep)))
             (call $sum (ref.cast (ref null $node) (table.get $t (i32.const 1))))))
  (func (export "make") (param i32) (result (ref null $node)) (call $list (local.get 0)))
  ;; Keeps every node it makes: only the store's limits end it.
  (func (export "hoard")
    (loop $again
      (global.set $keep (struct.new $node (i32.const 1) (global.get $keep)))
      (drop (array.new $bytes (i32.const 0) (i32.const 1024)))
      (br $again)))
))";

// Two bounds are checked after the guest has run: a loose one while uncollected garbage may still
// be present, and a tight one after a forced collection. The sums come first, since a collector
// that freed live nodes could meet both bounds as well.
TEST(Gc, ShortLivedGarbageRunsInBoundedMemoryAndReachableObjectsSurvive) {
  auto m = compile(kHeap);
  ASSERT_TRUE(m);
  Store store;
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().display();
  // 40000 arrays of 256 bytes: about 11 MB allocated in all.
  auto r = call(store, (*inst)->export_func("survive"), {});
  // The streamed message is evaluated only when the assertion fails, so the trap is read only if
  // there was no normal result.
  ASSERT_EQ(r.kind, OutcomeKind::Value) << r.trap.message;
  // The lists hold 1..100, 1..10 and 1..20, and 1..n adds up to n(n+1)/2: 5050 + 55 + 210 = 5315.
  // A separate term for each root shows which list is damaged if the total is off.
  EXPECT_EQ(r.values.at(0).as_i32(), 5050u + 55u + 210u);
  // This second round starts with the 100-node list already unreachable, because survive has
  // returned. The 10 nodes in the global and the 20 in the table stay live throughout.
  r = call(store, (*inst)->export_func("garbage"), std::vector{Value::i32(200000)});
  ASSERT_EQ(r.kind, OutcomeKind::Value) << r.trap.message;
  // 55 MB went through the heap; what is left is the live lists and the last young garbage.
  EXPECT_LT(store.gc_heap_bytes(), std::uint64_t{8} << 20);
  // Forcing a collection removes the dependence on when the heap last collected by itself. What
  // the guest can still reach is 30 small nodes, so 64 KiB leaves ample room, yet 256 leftover
  // arrays of 256 bytes would already exceed it.
  store.collect_garbage();
  EXPECT_LT(store.gc_heap_bytes(), std::uint64_t{64} << 10);
}

TEST(Gc, CollectingAtEveryAllocationKeepsWhatIsReachable) {
  // Lists in a local, a global and a table while garbage is made, with a collection before
  // every allocation: any root the collector missed would be freed and read afterwards.
  auto m = compile(R"((module
    (type $node (struct (field $v i32) (field $next (ref null $node))))
    (type $pair (array (mut anyref)))
    (global $g (mut (ref null $node)) (ref.null $node))
    (table $t 2 anyref)
    (func $list (param $n i32) (result (ref null $node)) (local $l (ref null $node))
      (block $done (loop $next
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $l (struct.new $node (local.get $n) (local.get $l)))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next)))
      (local.get $l))
    (func $sum (param $l (ref null $node)) (result i32) (local $s i32)
      (block $done (loop $next
        (br_if $done (ref.is_null (local.get $l)))
        (local.set $s (i32.add (local.get $s) (struct.get $node $v (local.get $l))))
        (local.set $l (struct.get $node $next (local.get $l)))
        (br $next)))
      (local.get $s))
    (func (export "run") (result i32) (local $a (ref null $node)) (local $p (ref null $pair))
      (local.set $a (call $list (i32.const 50)))
      (global.set $g (call $list (i32.const 20)))
      (table.set $t (i32.const 0) (call $list (i32.const 10)))
      ;; an array holding a list, and a list made external and back
      (local.set $p (array.new $pair (call $list (i32.const 5)) (i32.const 3)))
      (drop (call $list (i32.const 100)))
      (i32.add
        (i32.add (call $sum (local.get $a)) (call $sum (global.get $g)))
        (i32.add
          (call $sum (ref.cast (ref null $node) (table.get $t (i32.const 0))))
          (call $sum (ref.cast (ref null $node)
            (any.convert_extern (extern.convert_any (array.get $pair (local.get $p) (i32.const 2)))))))))
  ))");
  ASSERT_TRUE(m);
  // Stress mode is set when the store is built, so it covers every allocation of the run,
  // including those in $list while the partly built list is held just by that function's local.
  Store store(StoreConfig{.gc_stress = true});
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().display();
  auto r = call(store, (*inst)->export_func("run"), {});
  ASSERT_EQ(r.kind, OutcomeKind::Value) << r.trap.message;
  // The terms are 1..50 from the local, 1..20 from the global, 1..10 from the table and 1..5 from
  // the array, 1555 in all. The three array elements all refer to the same list, and element 2 is
  // read back through the extern round trip. The dropped 100-node list adds nothing to the sum; it
  // is there to allocate while the others must survive.
  EXPECT_EQ(r.values.at(0).as_i32(), 1275u + 210u + 55u + 15u);
}

// The list from make was held in a guest local that is gone once the call returns, and it is
// stored in neither the global nor the table. The host's value is therefore the one thing that can
// keep it alive through the garbage and the forced collection.
TEST(Gc, HostHeldReferencesStayValid) {
  auto m = compile(kHeap);
  ASSERT_TRUE(m);
  Store store;
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value());
  auto made = call(store, (*inst)->export_func("make"), std::vector{Value::i32(30)});
  ASSERT_EQ(made.kind, OutcomeKind::Value);
  const Value list = made.values.at(0);
  EXPECT_EQ(inspect_ref(list).kind, RefKind::Struct);
  ASSERT_EQ(call(store, (*inst)->export_func("garbage"), std::vector{Value::i32(20000)}).kind, OutcomeKind::Value);
  store.collect_garbage();
  auto r = call(store, (*inst)->export_func("sum"), std::vector{list});
  ASSERT_EQ(r.kind, OutcomeKind::Value) << r.trap.message;
  // 1 + 2 + ... + 30 = 465, so every node of the chain must have survived, not just the head the
  // host holds.
  EXPECT_EQ(r.values.at(0).as_i32(), 465u);
  // A reference the heap does not know is refused, not followed.
  auto forged = call(store, (*inst)->export_func("sum"), std::vector{Value{Value::Kind::AnyRef, 0x1000, 0}});
  EXPECT_EQ(forged.kind, OutcomeKind::Trap);
  // Ends the host's hold on the list. It has to follow the last use of the value, since a later
  // collection may then free the nodes.
  store.unroot(list);
}

// hoard loops without an exit, so its call can end only in a trap. Each turn keeps one small node
// and drops a 1024-byte array: most of what it allocates can be reclaimed, but the list in the
// global grows without end. The same compiled module runs against two separate stores, one for
// each kind of limit.
TEST(Gc, GuestThatKeepsAllocatingIsStoppedByTheStoreLimits) {
  auto m = compile(kHeap);
  ASSERT_TRUE(m);
  {
    // The runtime's limiter: the heap counts like a memory.
    Store store;
    MemoryLimiter limiter(std::uint64_t{16} << 20);
    // Set before instantiation, so the limiter is in place before the guest's first allocation.
    store.set_limiter(&limiter);
    auto inst = instantiate(store, m, {});
    ASSERT_TRUE(inst.has_value());
    auto r = call(store, (*inst)->export_func("hoard"), {});
    ASSERT_EQ(r.kind, OutcomeKind::Trap);
    EXPECT_EQ(r.trap.kind, TrapKind::HeapExhausted);
    // Heap usage may reach the limit exactly but must not pass it, even after the allocation that
    // trapped.
    EXPECT_LE(store.gc_heap_bytes(), std::uint64_t{16} << 20);
  }
  {
    // Without a limiter the store's own bound holds.
    Store store(StoreConfig{.max_gc_heap_bytes = std::uint64_t{8} << 20});
    auto inst = instantiate(store, m, {});
    ASSERT_TRUE(inst.has_value());
    auto r = call(store, (*inst)->export_func("hoard"), {});
    ASSERT_EQ(r.kind, OutcomeKind::Trap);
    EXPECT_EQ(r.trap.kind, TrapKind::HeapExhausted);
    EXPECT_LE(store.gc_heap_bytes(), std::uint64_t{8} << 20);
  }
}

// $f and $s refer to each other, so each module declares them in one rec group; the two groups
// have the same shape and order, which makes them the same types. Slot 0 of the shared table holds
// $get of type $f, and slot 1 holds $other, which takes no parameter.
TEST(Gc, TypesAreCanonicalAcrossModules) {
  // Two modules declare the same recursion group independently; a function of one is called
  // through call_indirect of the other, and a cast in the other accepts its struct.
  const char* provider = R"((module
    (rec (type $f (func (param (ref null $s)) (result i32))) (type $s (struct (field i32))))
    (type $g (func (result i32)))
    (table (export "t") 2 funcref)
    (elem (i32.const 0) $get $other)
    (func $get (type $f) (struct.get $s 0 (local.get 0)))
    (func $other (type $g) (i32.const 1))
    (func (export "mk") (result anyref) (struct.new $s (i32.const 42)))
  ))";
  const char* user = R"((module
    (rec (type $f (func (param (ref null $s)) (result i32))) (type $s (struct (field i32))))
    (import "p" "t" (table 2 funcref))
    (func (export "call") (param $i i32) (param $a anyref) (result i32)
      (call_indirect (type $f) (ref.cast (ref null $s) (local.get $a)) (local.get $i)))
  ))";
  auto pm = compile(provider);
  auto um = compile(user);
  ASSERT_TRUE(pm && um);
  Store store;
  auto p = instantiate(store, pm, {});
  ASSERT_TRUE(p.has_value());
  auto table = (*p)->export_named("t");
  ASSERT_TRUE(table.has_value());
  // The provider must be instantiated first, because its exported table is the user module's
  // single import.
  auto u = instantiate(store, um, std::vector{*table});
  ASSERT_TRUE(u.has_value()) << u.error().display();
  auto obj = call(store, (*p)->export_func("mk"), {});
  ASSERT_EQ(obj.kind, OutcomeKind::Value);
  auto r = call(store, (*u)->export_func("call"), std::vector{Value::i32(0), obj.values.at(0)});
  ASSERT_EQ(r.kind, OutcomeKind::Value) << r.trap.message;
  EXPECT_EQ(r.values.at(0).as_i32(), 42u);
  // Same struct, other slot. The cast is evaluated before call_indirect and succeeds as it did
  // above, so the expected message pins the trap to the signature check on $other.
  r = call(store, (*u)->export_func("call"), std::vector{Value::i32(1), obj.values.at(0)});
  ASSERT_EQ(r.kind, OutcomeKind::Trap);
  EXPECT_EQ(r.trap.message, "indirect call type mismatch");
}

// $i and $f differ only in their result, i32 against f32. Both functions are obtained through
// exported getters, so the host passes real function references and the type alone decides between
// them.
TEST(Gc, HostArgumentsMustHaveTheParameterType) {
  // A typed function reference parameter is called through without a check at run time, so
  // the host's argument is checked on the way in: a function of another type is refused.
  auto m = compile(R"((module
    (type $i (func (result i32)))
    (type $f (func (result f32)))
    (func $one (type $i) (i32.const 1))
    (func $half (type $f) (f32.const 0.5))
    (elem declare func $one $half)
    (func (export "one") (result (ref $i)) (ref.func $one))
    (func (export "half") (result (ref $f)) (ref.func $half))
    (func (export "run") (param $g (ref $i)) (result i32) (call_ref $i (local.get $g)))
  ))");
  ASSERT_TRUE(m);
  Store store;
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value());
  auto one = call(store, (*inst)->export_func("one"), {});
  auto half = call(store, (*inst)->export_func("half"), {});
  ASSERT_TRUE(one.ok() && half.ok());
  auto r = call(store, (*inst)->export_func("run"), std::vector{one.values.at(0)});
  ASSERT_EQ(r.kind, OutcomeKind::Value) << r.trap.message;
  EXPECT_EQ(r.values.at(0).as_i32(), 1u);
  EXPECT_EQ(call(store, (*inst)->export_func("run"), std::vector{half.values.at(0)}).kind, OutcomeKind::Trap);
  // The parameter is (ref $i), not (ref null $i), so a null function reference does not fit it
  // either.
  EXPECT_EQ(call(store, (*inst)->export_func("run"), std::vector{Value::null(Value::Kind::FuncRef)}).kind,
            OutcomeKind::Trap);
}

}  // namespace
