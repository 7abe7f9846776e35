// Instances of one module share its function instances and start their private tables from one
// image: what that must not change. Each instance's functions are its own as soon as they are
// values, its tables are its own, and entries filled from the image behave like written ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

// $t is private (filled from the module's image); $pub is exported and its segment has an
// offset from an import, so it is filled per instance.
const char* kModule = R"((module
  (import "env" "host" (func $host (result i32)))
  (import "env" "base" (global $base i32))
  (type $r (func (result i32)))
  (global $id (mut i32) (i32.const 0))
  (table $t 4 funcref)
  (table $pub (export "pub") 4 funcref)
  (elem (table $t) (i32.const 0) func $get_id $host $seven)
  (elem (table $pub) (global.get $base) func $seven)
  (func $get_id (export "get_id") (result i32) (global.get $id))
  (func $seven (result i32) (i32.const 7))
  (func (export "set_id") (param i32) (global.set $id (local.get 0)))
  (func (export "call") (param i32) (result i32) (call_indirect $t (type $r) (local.get 0)))
  (func (export "tail") (param i32) (result i32) (return_call_indirect $t (type $r) (local.get 0)))
  (func (export "call_pub") (param i32) (result i32) (call_indirect $pub (type $r) (local.get 0)))
  (func (export "get") (param i32) (result funcref) (table.get $t (local.get 0)))
  (func (export "ref") (result funcref) (ref.func $get_id))
  (func (export "set") (param i32 funcref) (table.set $t (local.get 0) (local.get 1)))
  (func (export "copy_out") (param i32 i32 i32) (table.copy $pub $t (local.get 0) (local.get 1) (local.get 2)))
  (func (export "copy_in") (param i32 i32 i32) (table.copy $t $t (local.get 0) (local.get 1) (local.get 2)))
))";

struct Case {
  const char* name;
  OptLevel opt;
};
const Case kCases[] = {{"native tier", OptLevel::SpeedAndSize}, {"interpreter", OptLevel::None}};

CompiledModulePtr compile(const char* text, OptLevel opt) {
  // Plain function references (funcref): the typed proposal would type ref.func more precisely.
  auto bytes = test_support::wat(text, "--enable-tail-call --debug-names");
  EXPECT_FALSE(bytes.empty());
  auto m = compile_module(bytes, opt);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return m ? *m : nullptr;
}

struct Two {
  Store store;
  Instance* a = nullptr;
  Instance* b = nullptr;

  explicit Two(const CompiledModulePtr& m) {
    const FuncSig* sig = module_imports(*m)[0].func_sig;
    // a answers 100 from its host import and starts $pub's segment at 1; b: 200, at 2.
    for (std::uint32_t k = 1; k <= 2; ++k) {
      FuncInst* host = new_host_func(store, sig, [k](HostContext&, std::span<std::uint64_t> s) {
        s[0] = 100 * k;
        return std::optional<Trap>();
      });
      GlobalInst* base = store.new_global(Value::Kind::I32, false, Value::i32(k));
      const Extern imports[] = {Extern::func(host), Extern::global(base)};
      auto inst = instantiate(store, m, imports);
      EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().display());
      (k == 1 ? a : b) = inst ? *inst : nullptr;
    }
  }
  Value run(Instance* i, const char* name, std::vector<Value> args = {}) {
    auto r = call(store, i->export_func(name), args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.trap.message;
    return r.ok() && !r.values.empty() ? r.values[0] : Value::i32(0xdead);
  }
  std::string trap(Instance* i, const char* name, std::vector<Value> args) {
    auto r = call(store, i->export_func(name), args);
    return r.kind == OutcomeKind::Trap ? r.trap.message : "no trap";
  }
};

TEST(SharedFunctions, EachInstanceHasItsOwnFunctionReferences) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = compile(kModule, c.opt);
    ASSERT_TRUE(m);
    Two t(m);
    ASSERT_TRUE(t.a && t.b);
    // However a function is reached (ref.func, an element read as a value, an export), it is the
    // same reference within its instance, another one in the other instance.
    const Value a_ref = t.run(t.a, "ref"), a_get = t.run(t.a, "get", {Value::i32(0)});
    const Value b_ref = t.run(t.b, "ref"), b_get = t.run(t.b, "get", {Value::i32(0)});
    EXPECT_EQ(a_ref.bits, a_get.bits);
    EXPECT_EQ(a_ref.as_ref(), t.a->export_func("get_id"));
    EXPECT_EQ(b_ref.bits, b_get.bits);
    EXPECT_NE(a_ref.bits, b_ref.bits);
    for (const Value& v : {a_ref, b_ref}) {
      const auto* f = static_cast<const FuncInst*>(v.as_ref());
      ASSERT_NE(f, nullptr);
      EXPECT_FALSE(f->shared());
    }
    EXPECT_EQ(static_cast<const FuncInst*>(a_ref.as_ref())->instance, t.a);
    EXPECT_EQ(static_cast<const FuncInst*>(b_ref.as_ref())->instance, t.b);
    // The instances' state is their own, and calls through the private table reach it.
    t.run(t.a, "set_id", {Value::i32(11)});
    t.run(t.b, "set_id", {Value::i32(22)});
    EXPECT_EQ(t.run(t.a, "call", {Value::i32(0)}).as_i32(), 11u);
    EXPECT_EQ(t.run(t.b, "call", {Value::i32(0)}).as_i32(), 22u);
    EXPECT_EQ(t.run(t.a, "tail", {Value::i32(0)}).as_i32(), 11u);
    EXPECT_EQ(t.run(t.b, "tail", {Value::i32(0)}).as_i32(), 22u);
    // A reference the host got calls into its own instance.
    auto r = call(t.store, static_cast<const FuncInst*>(b_get.as_ref()), {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.values.at(0).as_i32(), 22u);
    // Imported functions in the image are each instance's own import.
    EXPECT_EQ(t.run(t.a, "call", {Value::i32(1)}).as_i32(), 100u);
    EXPECT_EQ(t.run(t.b, "call", {Value::i32(1)}).as_i32(), 200u);
    EXPECT_EQ(t.run(t.a, "call", {Value::i32(2)}).as_i32(), 7u);
  }
}

// Exported functions (kept together per instance) and functions that are values without being
// exported (kept by index) are each one reference within an instance however they are reached.
TEST(SharedFunctions, ExportedAndUnexportedFunctionsAreEachOneReference) {
  const char* text = R"((module
    (table $t 2 funcref)
    (elem (table $t) (i32.const 0) func $g $f)
    (elem declare func $h)
    (func $f (export "f") (export "f_again") (result i32) (i32.const 1))
    (func $g (result i32) (i32.const 2))
    (func $h (result i32) (i32.const 3))
    (func (export "ref_f") (result funcref) (ref.func $f))
    (func (export "ref_h") (result funcref) (ref.func $h))
    (func (export "get") (param i32) (result funcref) (table.get $t (local.get 0)))
  ))";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = compile(text, c.opt);
    ASSERT_TRUE(m);
    Store store;
    Instance* inst[2] = {};
    for (auto*& i : inst) {
      auto made = instantiate(store, m, {});
      ASSERT_TRUE(made.has_value()) << made.error().display();
      i = *made;
    }
    const auto ref = [&](Instance* i, const char* name, std::vector<Value> args = {}) -> const void* {
      auto r = call(store, i->export_func(name), args);
      EXPECT_TRUE(r.ok()) << name << ": " << r.trap.message;
      return r.ok() ? r.values.at(0).as_ref() : nullptr;
    };
    const void* seen[2][3] = {};  // $f, $g, $h of each instance
    for (int k = 0; k < 2; ++k) {
      Instance* i = inst[k];
      // $f: two exports, ref.func and a table element.
      const void* f = i->export_func("f");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(i->export_func("f_again"), f);
      EXPECT_EQ(ref(i, "ref_f"), f);
      EXPECT_EQ(ref(i, "get", {Value::i32(1)}), f);
      // $g: only a table element; $h: only ref.func. Asked for twice, the same.
      const void* g = ref(i, "get", {Value::i32(0)});
      EXPECT_EQ(ref(i, "get", {Value::i32(0)}), g);
      const void* h = ref(i, "ref_h");
      EXPECT_EQ(ref(i, "ref_h"), h);
      seen[k][0] = f;
      seen[k][1] = g;
      seen[k][2] = h;
      const std::uint32_t want[] = {1, 2, 3};
      for (int j = 0; j < 3; ++j) {
        const auto* fi = static_cast<const FuncInst*>(seen[k][j]);
        ASSERT_NE(fi, nullptr) << j;
        EXPECT_EQ(fi->instance, i) << j;
        EXPECT_FALSE(fi->shared()) << j;
        auto r = call(store, fi, {});
        ASSERT_TRUE(r.ok()) << j;
        EXPECT_EQ(r.values.at(0).as_i32(), want[j]);
      }
    }
    for (int j = 0; j < 3; ++j) EXPECT_NE(seen[0][j], seen[1][j]) << j;
  }
}

TEST(SharedFunctions, TablesStayApartAndEntriesBehaveOnFirstUse) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = compile(kModule, c.opt);
    ASSERT_TRUE(m);
    Two t(m);
    ASSERT_TRUE(t.a && t.b);
    t.run(t.a, "set_id", {Value::i32(11)});
    t.run(t.b, "set_id", {Value::i32(22)});
    // The untouched entry and the one past the segment.
    EXPECT_EQ(t.trap(t.a, "call", {Value::i32(3)}), "uninitialized element");
    EXPECT_EQ(t.trap(t.a, "call", {Value::i32(4)}), "undefined element");
    EXPECT_EQ(t.trap(t.a, "get", {Value::i32(4)}), "out of bounds table access");
    EXPECT_EQ(t.run(t.a, "get", {Value::i32(3)}).bits, 0u);
    // b's function written into a's table runs in b; b's table does not change.
    t.run(t.a, "set", {Value::i32(3), t.run(t.b, "ref")});
    EXPECT_EQ(t.run(t.a, "call", {Value::i32(3)}).as_i32(), 22u);
    EXPECT_EQ(t.trap(t.b, "call", {Value::i32(3)}), "uninitialized element");
    EXPECT_EQ(t.run(t.a, "get", {Value::i32(3)}).bits, t.run(t.b, "ref").bits);
    // Within the private table entries move as they are and still run in their instance.
    t.run(t.b, "copy_in", {Value::i32(3), Value::i32(0), Value::i32(1)});
    EXPECT_EQ(t.run(t.b, "call", {Value::i32(3)}).as_i32(), 22u);
    EXPECT_EQ(t.run(t.b, "get", {Value::i32(3)}).bits, t.run(t.b, "ref").bits);
    // Into the exported table they go as a's own references, which the host and any importer
    // see (the segment of $pub wrote $seven at a's base, 1).
    auto* pub = static_cast<TableInst*>(t.a->export_named("pub")->object);
    ASSERT_NE(pub->elements[1], nullptr);
    EXPECT_FALSE(static_cast<const FuncInst*>(pub->elements[1])->shared());
    EXPECT_EQ(static_cast<const FuncInst*>(pub->elements[1])->instance, t.a);
    auto* pub_b = static_cast<TableInst*>(t.b->export_named("pub")->object);
    EXPECT_EQ(pub_b->elements[1], nullptr);
    EXPECT_NE(pub_b->elements[2], nullptr);
    t.run(t.a, "copy_out", {Value::i32(0), Value::i32(0), Value::i32(3)});
    for (int i = 0; i < 3; ++i) {
      const auto* f = static_cast<const FuncInst*>(pub->elements[i]);
      ASSERT_NE(f, nullptr);
      EXPECT_FALSE(f->shared()) << i;
    }
    EXPECT_EQ(pub->elements[0], t.run(t.a, "ref").as_ref());
    EXPECT_EQ(t.run(t.a, "call_pub", {Value::i32(0)}).as_i32(), 11u);
    EXPECT_EQ(t.run(t.a, "call_pub", {Value::i32(1)}).as_i32(), 100u);
    auto r = call(t.store, static_cast<const FuncInst*>(pub->elements[0]), {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.values.at(0).as_i32(), 11u);
  }
}

TEST(SharedFunctions, AnElementSegmentOutOfRangeTrapsAtInstantiation) {
  struct Bad {
    const char* name;
    const char* text;
  };
  // A private table (the module's image cannot hold the segment) and an exported one.
  const Bad cases[] = {
      {"private table", R"((module (table 2 funcref) (func $f) (elem (i32.const 1) func $f $f)))"},
      {"exported table", R"((module (table (export "t") 2 funcref) (func $f) (elem (i32.const 3) func $f)))"},
      {"offset past the end", R"((module (table 2 funcref) (func $f) (elem (i32.const 3))))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = compile(c.text, OptLevel::SpeedAndSize);
    ASSERT_TRUE(m);
    for (int round = 0; round < 2; ++round) {  // the second one starts from the module's template
      Store store;
      auto inst = instantiate(store, m, {});
      ASSERT_FALSE(inst.has_value());
      EXPECT_EQ(inst.error().code(), ExecErrorCode::InstantiationTrap);
      EXPECT_NE(inst.error().display().find("out of bounds table access"), std::string::npos) << inst.error().display();
    }
  }
}

TEST(SharedFunctions, AFailingSegmentLeavesEarlierWritesInAnImportedTable) {
  auto m = compile(R"((module
    (import "env" "t" (table 3 funcref))
    (global $id (mut i32) (i32.const 5))
    (func $get_id (result i32) (global.get $id))
    (elem (i32.const 0) func $get_id)
    (elem (i32.const 2) func $get_id $get_id)))",
                   OptLevel::SpeedAndSize);
  ASSERT_TRUE(m);
  Store store;
  auto table = store.new_table(Value::Kind::FuncRef, 3, std::nullopt, false, nullptr);
  ASSERT_TRUE(table.has_value());
  const Extern imports[] = {Extern::table(*table)};
  auto inst = instantiate(store, m, imports);
  ASSERT_FALSE(inst.has_value());
  EXPECT_EQ(inst.error().code(), ExecErrorCode::InstantiationTrap);
  const auto* f = static_cast<const FuncInst*>((*table)->elements[0]);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->shared());
  EXPECT_EQ((*table)->elements[2], nullptr);
  // The function stays usable (its instance lives as long as the store).
  auto r = call(store, f, {});
  ASSERT_TRUE(r.ok()) << r.trap.message;
  EXPECT_EQ(r.values.at(0).as_i32(), 5u);
}

// Memory 0 from its image (64 KiB of active data at least): the instances' data segments come from
// the module's lists, all of them empty (no passive segment) or their own (one passive).
TEST(SharedFunctions, DataSegmentsStayPerInstanceWithAMemoryImage) {
  for (const bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "with a passive segment" : "active segments only");
    const std::string text = std::string(R"((module
      (memory 2)
      (data (i32.const 0) ")") + std::string(65536, 'a') + R"(")
      (data (i32.const 70000) "xyz")
      )" + (passive ? R"((data "pq"))" : R"((data (i32.const 80000) "pq"))") + R"(
      (func (export "init") (param i32 i32) (memory.init 2 (i32.const 90000) (local.get 0) (local.get 1)))
      (func (export "drop") (param i32)
        (if (i32.eqz (local.get 0)) (then (data.drop 0)))
        (if (i32.eq (local.get 0) (i32.const 2)) (then (data.drop 2))))
      (func (export "init_active") (param i32) (memory.init 1 (i32.const 90000) (i32.const 0) (local.get 0)))
      (func (export "load") (param i32) (result i32) (i32.load8_u (local.get 0)))))";
    auto m = compile(text.c_str(), OptLevel::SpeedAndSize);
    ASSERT_TRUE(m);
    Store store;
    auto a = instantiate(store, m, {});
    auto b = instantiate(store, m, {});
    ASSERT_TRUE(a && b);
    // One list for both only when nothing in it can change.
    EXPECT_EQ((*a)->data_segments.data() == (*b)->data_segments.data(), !passive);
    const auto run = [&](Instance* i, const char* name, std::vector<Value> args) {
      auto r = call(store, i->export_func(name), args);
      return r.ok() ? std::string("ok") : r.trap.message;
    };
    const auto load = [&](Instance* i, std::uint32_t at) {
      auto r = call(store, i->export_func("load"), std::vector{Value::i32(at)});
      return r.ok() ? r.values.at(0).as_i32() : 0xdeadu;
    };
    for (Instance* i : {*a, *b}) {
      EXPECT_EQ(load(i, 0), std::uint32_t{'a'});
      EXPECT_EQ(load(i, 70001), std::uint32_t{'y'});
      // Active segments are dropped once applied: empty, and dropping them again changes nothing.
      EXPECT_EQ(run(i, "init_active", {Value::i32(0)}), "ok");
      EXPECT_EQ(run(i, "init_active", {Value::i32(1)}), "out of bounds memory access");
      EXPECT_EQ(run(i, "drop", {Value::i32(0)}), "ok");
      EXPECT_EQ(run(i, "init_active", {Value::i32(1)}), "out of bounds memory access");
    }
    if (passive) {
      EXPECT_EQ(load(*a, 80000), 0u);
      EXPECT_EQ(run(*a, "init", {Value::i32(0), Value::i32(2)}), "ok");
      EXPECT_EQ(load(*a, 90001), std::uint32_t{'q'});
      EXPECT_EQ(run(*a, "drop", {Value::i32(2)}), "ok");
      EXPECT_EQ(run(*a, "init", {Value::i32(0), Value::i32(1)}), "out of bounds memory access");
      // a's drop is a's alone.
      EXPECT_EQ(run(*b, "init", {Value::i32(1), Value::i32(1)}), "ok");
      EXPECT_EQ(load(*b, 90000), std::uint32_t{'q'});
    } else {
      EXPECT_EQ(load(*a, 80001), std::uint32_t{'q'});
      EXPECT_EQ(run(*a, "drop", {Value::i32(2)}), "ok");
      EXPECT_EQ(run(*b, "init", {Value::i32(0), Value::i32(1)}), "out of bounds memory access");
    }
  }
}

}  // namespace
