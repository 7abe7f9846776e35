// Component instances, nested in one component or made from one pre-instantiation: each has its
// own resource handle table, and a guest calls neither into its own instance nor into a parent or
// a child of it.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "wasm/component/runtime.h"

namespace wasm::component {
namespace {

std::unique_ptr<ComponentInstance> instantiate(const std::string& name, const std::string& text, wasm::Store& store) {
  auto bytes = testing::wat_component(name, text);
  EXPECT_FALSE(bytes.empty()) << "jco could not assemble " << name;
  if (bytes.empty()) return nullptr;
  Linker linker;
  auto pre = InstancePre::create(linker, bytes);
  EXPECT_TRUE(pre) << pre.error().full_display();
  if (!pre) return nullptr;
  auto inst = (*pre)->instantiate(store);
  EXPECT_TRUE(inst) << inst.error().full_display();
  return inst ? std::move(*inst) : nullptr;
}

// Two instances of one component that makes and drops handles of its own resource.
const char* const kSiblings = R"((component
  (component $C
    (type $r (resource (rep i32)))
    (core func $new (canon resource.new $r))
    (core func $drop (canon resource.drop $r))
    (core module $m
      (import "h" "new" (func $new (param i32) (result i32)))
      (import "h" "drop" (func $drop (param i32)))
      (func (export "make") (result i32) (call $new (i32.const 7)))
      (func (export "drop") (param i32) (call $drop (local.get 0))))
    (core instance $i (instantiate $m (with "h" (instance (export "new" (func $new)) (export "drop" (func $drop))))))
    (func (export "make") (result u32) (canon lift (core func $i "make")))
    (func (export "drop") (param "h" u32) (canon lift (core func $i "drop")))
  )
  (instance $a (instantiate $C))
  (instance $b (instantiate $C))
  (export "a-make" (func $a "make"))
  (export "a-drop" (func $a "drop"))
  (export "b-make" (func $b "make"))
  (export "b-drop" (func $b "drop"))
))";

TEST(Instances, EachNestedInstanceHasItsOwnHandleTable) {
  wasm::Store store;
  auto inst = instantiate("siblings", kSiblings, store);
  ASSERT_NE(inst, nullptr);
  auto call = [&](const char* name, std::vector<Val> args = {}) { return inst->call(*inst->export_func("", name), args); };
  struct Step {
    const char* func;
    std::vector<Val> args;
    std::vector<Val> results;
    bool traps = false;
  };
  const Step steps[] = {
      {"a-make", {}, {Val::u32(1)}},
      {"b-make", {}, {Val::u32(1)}},     // numbers start over in every instance
      {"b-drop", {Val::u32(1)}, {}},     // drops b's own handle...
      {"b-drop", {Val::u32(1)}, {}, true},  // ...which is gone now
      {"a-drop", {Val::u32(1)}, {}},     // a's handle was never b's to drop
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.func);
    auto out = call(s.func, s.args);
    if (s.traps) {
      ASSERT_EQ(out.kind, Outcome::Trap);
      EXPECT_NE(out.trap.message.find("unknown handle index 1"), std::string::npos) << out.trap.message;
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.trap.describe();
    EXPECT_EQ(out.values, s.results);
  }
}

// A component defining a resource at the top level, instantiated several times from one
// pre-instantiation: what instantiation resolves once is shared, the resource's handles are not.
const char* const kTopLevel = R"((component
  (type $r (resource (rep i32)))
  (core func $new (canon resource.new $r))
  (core func $drop (canon resource.drop $r))
  (core module $m
    (import "h" "new" (func $new (param i32) (result i32)))
    (import "h" "drop" (func $drop (param i32)))
    (func (export "make") (result i32) (call $new (i32.const 7)))
    (func (export "drop") (param i32) (call $drop (local.get 0))))
  (core instance $i (instantiate $m (with "h" (instance (export "new" (func $new)) (export "drop" (func $drop))))))
  (func (export "make") (result u32) (canon lift (core func $i "make")))
  (func (export "drop") (param "h" u32) (canon lift (core func $i "drop")))
))";

TEST(Instances, InstancesOfOnePreInstantiationHaveTheirOwnHandleTables) {
  auto bytes = testing::wat_component("top-level", kTopLevel);
  ASSERT_FALSE(bytes.empty()) << "jco could not assemble top-level";
  Linker linker;
  auto pre = InstancePre::create(linker, bytes);
  ASSERT_TRUE(pre) << pre.error().full_display();
  wasm::Store store, other_store;
  std::unique_ptr<ComponentInstance> insts[3];
  wasm::Store* stores[3] = {&store, &other_store, &store};  // two in one store, one in another
  for (int i = 0; i < 3; ++i) {
    auto inst = (*pre)->instantiate(*stores[i]);
    ASSERT_TRUE(inst) << inst.error().full_display();
    insts[i] = std::move(*inst);
  }
  // A trap poisons its instance, so each instance's trap comes after its successful calls.
  struct Step {
    int inst;
    const char* func;
    std::vector<Val> args;
    std::vector<Val> results;
    const char* trap = nullptr;  // the trap's text, when the call traps
  };
  const Step steps[] = {
      {0, "make", {}, {Val::u32(1)}},
      {0, "make", {}, {Val::u32(2)}},
      {1, "make", {}, {Val::u32(1)}},  // numbers start over in every instance
      {2, "make", {}, {Val::u32(1)}},  // also in the same store
      {0, "drop", {Val::u32(2)}, {}},
      {2, "drop", {Val::u32(1)}, {}},
      {1, "drop", {Val::u32(1)}, {}},
      {1, "drop", {Val::u32(2)}, {}, "unknown handle index 2"},  // the first instance's handle is not the second's
      {2, "drop", {Val::u32(2)}, {}, "unknown handle index 2"},
      {0, "drop", {Val::u32(2)}, {}, "unknown handle index 2"},  // dropped once
      {0, "make", {}, {}, "cannot enter component instance"},    // the trap poisoned it
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.inst) + " " + s.func);
    auto& inst = *insts[s.inst];
    auto out = inst.call(*inst.export_func("", s.func), s.args);
    if (s.trap != nullptr) {
      ASSERT_EQ(out.kind, Outcome::Trap);
      EXPECT_NE(out.trap.message.find(s.trap), std::string::npos) << out.trap.message;
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.trap.describe();
    EXPECT_EQ(out.values, s.results);
  }
}

// A parent with two children: $A exports `ping`; $B imports it from its sibling and the parent's
// own `noop`. The parent's core code calls $A's `ping` through a lowering of its own.
const char* const kFamily = R"((component
  (component $A
    (core module $m (func (export "ping")))
    (core instance $i (instantiate $m))
    (func (export "ping") (canon lift (core func $i "ping")))
  )
  (component $B
    (import "ping" (func $ping))
    (import "cb" (func $cb))
    (core func $pingl (canon lower (func $ping)))
    (core func $cbl (canon lower (func $cb)))
    (core module $m
      (import "h" "ping" (func $ping))
      (import "h" "cb" (func $cb))
      (func (export "sibling") (call $ping))
      (func (export "parent") (call $cb)))
    (core instance $i (instantiate $m (with "h" (instance (export "ping" (func $pingl)) (export "cb" (func $cbl))))))
    (func (export "sibling") (canon lift (core func $i "sibling")))
    (func (export "parent") (canon lift (core func $i "parent")))
  )
  (core module $pm (func (export "noop")))
  (core instance $pi (instantiate $pm))
  (func $noop (canon lift (core func $pi "noop")))
  (instance $a (instantiate $A))
  (instance $b (instantiate $B (with "ping" (func $a "ping")) (with "cb" (func $noop))))
  (alias export $a "ping" (func $ping))
  (core func $pingl (canon lower (func $ping)))
  (core module $m2 (import "h" "ping" (func $ping)) (func (export "child") (call $ping)))
  (core instance $i2 (instantiate $m2 (with "h" (instance (export "ping" (func $pingl))))))
  (func (export "parent-to-child") (canon lift (core func $i2 "child")))
  (export "ping" (func $ping))
  (export "sibling" (func $b "sibling"))
  (export "child-to-parent" (func $b "parent"))
))";

TEST(Instances, AGuestCallsNeitherItsParentNorItsChild) {
  auto bytes = testing::wat_component("family", kFamily);
  ASSERT_FALSE(bytes.empty()) << "jco could not assemble family";
  Linker linker;
  auto pre = InstancePre::create(linker, bytes);
  ASSERT_TRUE(pre) << pre.error().full_display();
  struct Case {
    const char* func;
    bool traps;
  };
  const Case cases[] = {
      {"ping", false},             // the host calls a child
      {"sibling", false},          // a child calls its sibling
      {"child-to-parent", true},   // a child calls a function of its parent, which is not running
      {"parent-to-child", true},   // the parent calls its child
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.func);
    // A trap poisons the instances it went through: every case gets an instance of its own.
    wasm::Store store;
    auto inst = (*pre)->instantiate(store);
    ASSERT_TRUE(inst) << inst.error().full_display();
    auto out = (*inst)->call(*(*inst)->export_func("", c.func), {});
    if (!c.traps) {
      EXPECT_TRUE(out.ok()) << out.trap.describe();
      continue;
    }
    ASSERT_EQ(out.kind, Outcome::Trap);
    EXPECT_NE(out.trap.message.find("cannot enter component instance"), std::string::npos) << out.trap.message;
  }
}

}  // namespace
}  // namespace wasm::component
