// Component instances, nested in one component or made from one pre-instantiation: each has its
// own resource handle table, and synchronous calls enter any instance that has not trapped.
// Optional imports the host leaves out are absent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures.h"
#include "wasm/component/runtime.h"
#include "wasm/testing/recipe.h"
#include "wasm/text/reader.h"

namespace wasm::component {
namespace {

std::unique_ptr<ComponentInstance> instantiate(const std::string& name, const std::string& text, wasm::Store& store) {
  auto bytes = testing::wat_component(name, text);
  EXPECT_FALSE(bytes.empty()) << "jco could not assemble " << name;
  if (bytes.empty()) return nullptr;
  return testing::instance_of(bytes, store);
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

// A parent and its child calling each other through a table (the parent's `f` calls the child's
// `g`, which calls the parent's `f` again): each level adds one, and the recursion ends at 0.
const char* const kDonut = R"((component
  (core module $M1
    (type $ft (func (param i32) (result i32)))
    (table (export "tbl") 1 1 funcref)
    (func (export "f") (param i32) (result i32)
      (if (result i32) (i32.eqz (local.get 0))
        (then (i32.const 100))
        (else (i32.add
                (call_indirect (type $ft) (i32.sub (local.get 0) (i32.const 1)) (i32.const 0))
                (i32.const 1))))))
  (core instance $m1 (instantiate $M1))
  (func $f (param "n" u32) (result u32) (canon lift (core func $m1 "f")))
  (component $B
    (import "f" (func $f (param "n" u32) (result u32)))
    (core func $fl (canon lower (func $f)))
    (core module $MB
      (import "" "f" (func $f (param i32) (result i32)))
      (func (export "g") (param i32) (result i32) (call $f (local.get 0))))
    (core instance $mb (instantiate $MB (with "" (instance (export "f" (func $fl))))))
    (func (export "g") (param "n" u32) (result u32) (canon lift (core func $mb "g")))
  )
  (instance $b (instantiate $B (with "f" (func $f))))
  (core func $gl (canon lower (func $b "g")))
  (core module $M2
    (import "" "tbl" (table 1 1 funcref))
    (import "" "g" (func $g (param i32) (result i32)))
    (elem (i32.const 0) func $g))
  (core instance (instantiate $M2 (with "" (instance (export "tbl" (table $m1 "tbl")) (export "g" (func $gl))))))
  (export "f" (func $f))
))";

// Synchronous calls enter any instance that has not trapped: a child calls its parent, the parent
// its child, and the two recurse into each other; recursion without end stops at the execution's
// bounds with a trap, and the host's call comes back.
// Lowered host functions and the resource built-ins are each instance's own, whether the
// instance is the first of its pre-instantiation or a later one (which makes them from what the
// ones before it needed), and however many instances live at once: each call reaches its own
// instance's state, also after another instance is gone.
TEST(Instances, LoweredFunctionsOfEveryInstanceReachTheirOwnState) {
  const auto bytes = wasm::text::read_component(R"((component
    (import "who" (func $who (result u32)))
    (type $r (resource (rep i32)))
    (core func $who' (canon lower (func $who)))
    (core func $new (canon resource.new $r))
    (core module $M
      (import "" "who" (func $who (result i32)))
      (import "" "new" (func $new (param i32) (result i32)))
      (func (export "who") (result i32) (call $who))
      (func (export "make") (result i32) (call $new (i32.const 7))))
    (core instance $m (instantiate $M (with "" (instance (export "who" (func $who')) (export "new" (func $new))))))
    (func (export "who") (result u32) (canon lift (core func $m "who")))
    (func (export "make") (result u32) (canon lift (core func $m "make")))))");
  ASSERT_TRUE(bytes) << bytes.error().display();
  Linker linker;
  linker.func("who", "func() -> u32", [](CallContext& cx, std::span<const Val>) -> HostResult {
    return std::vector<Val>{Val::u32(*static_cast<std::uint32_t*>(cx.host_data("n").get()))};
  });
  auto pre = InstancePre::create(linker, *bytes);
  ASSERT_TRUE(pre) << pre.error().full_display();
  constexpr int kInstances = 4;
  wasm::Store store, other_store;
  std::unique_ptr<ComponentInstance> insts[kInstances];
  for (int i = 0; i < kInstances; ++i) {
    InstancePre::HostData data{{"n", std::make_shared<std::uint32_t>(100 + i)}};
    auto inst = (*pre)->instantiate(i % 2 == 0 ? store : other_store, std::move(data));
    ASSERT_TRUE(inst) << inst.error().full_display();
    insts[i] = std::move(*inst);
  }
  const auto check = [&](int i, std::uint32_t handle) {
    SCOPED_TRACE(i);
    auto& inst = *insts[i];
    auto who = inst.call(*inst.export_func("", "who"), {});
    ASSERT_TRUE(who.ok()) << who.trap.describe();
    EXPECT_EQ(who.values, std::vector<Val>{Val::u32(100 + i)});
    auto made = inst.call(*inst.export_func("", "make"), {});
    ASSERT_TRUE(made.ok()) << made.trap.describe();
    EXPECT_EQ(made.values, std::vector<Val>{Val::u32(handle)});  // each instance numbers its own handles
  };
  for (int i = 0; i < kInstances; ++i) check(i, 1);
  insts[1].reset();
  for (int i : {0, 2, 3}) check(i, 2);
}

// Whether a function is present depends on every resource type its type reaches. A type may
// share one subtree among many cases (each level here has two cases of the level below, 2^48
// paths in all, none of them reaching a resource), and the absent resource may come after it:
// the search looks at each distinct type once, not along every path, so the component
// instantiates at once and the function is not present.
TEST(Instances, PresenceOfAFunctionOverADeeplySharedTypeIsFoundAtOnce) {
  constexpr int kLevels = 48;
  std::string types = "(type $t0 u32)";
  for (int k = 1; k <= kLevels; ++k)
    types += fmt::format(R"((type $t{} (variant (case "a" $t{}) (case "b" $t{}))))", k, k - 1, k - 1);
  types += fmt::format(R"((type $own (own $r)) (type $top (variant (case "shared" $t{}) (case "absent" $own))))", kLevels);
  const auto bytes = wasm::text::read_component(fmt::format(R"((component
    (import "r" (type $r (sub optional resource)))
    {0}
    (type $ft (func optional (param "x" $top)))
    (core module $K
      (memory (export "mem") 1)
      (func (export "k") (param i32))
      (func (export "realloc") (param i32 i32 i32 i32) (result i32) (i32.const 0)))
    (core instance $k (instantiate $K))
    (func $k (type $ft) (canon lift (core func $k "k") (memory $k "mem") (realloc (func $k "realloc"))))
    (core module $M
      (import "" "p" (global $p i32))
      (func (export "present") (result i32) (global.get $p)))
    (core global $p (canon optional.present (func $k)))
    (core instance $m (instantiate $M (with "" (instance (export "p" (global $p))))))
    (func (export "present") (result u32) (canon lift (core func $m "present")))))",
                                                            types));
  ASSERT_TRUE(bytes) << bytes.error().display();
  wasm::Store store;
  auto inst = testing::instance_of(*bytes, store);
  ASSERT_TRUE(inst);
  auto present = inst->call(*inst->export_func("", "present"), {});
  ASSERT_TRUE(present.ok()) << present.trap.describe();
  EXPECT_EQ(present.values, std::vector<Val>{Val::u32(0)});
}

TEST(Instances, GuestsCallTheirParentsAndChildrenAndEndlessRecursionTraps) {
  auto family = testing::wat_component("family", kFamily);
  ASSERT_FALSE(family.empty()) << "jco could not assemble family";
  auto donut = testing::wat_component("donut", kDonut);
  ASSERT_FALSE(donut.empty()) << "jco could not assemble donut";
  struct Case {
    const std::vector<std::uint8_t>* bytes;
    const char* func;
    std::vector<Val> args;
    std::vector<Val> results;
    const char* trap = nullptr;  // the trap's text, when the call traps
  };
  const Case cases[] = {
      {&family, "ping", {}, {}},             // the host calls a child
      {&family, "sibling", {}, {}},          // a child calls its sibling
      {&family, "child-to-parent", {}, {}},  // a child calls a function of its parent
      {&family, "parent-to-child", {}, {}},  // the parent calls its child
      {&donut, "f", {Val::u32(0)}, {Val::u32(100)}},
      {&donut, "f", {Val::u32(3)}, {Val::u32(103)}},  // f(3) g(2) f(2) g(1) f(1) g(0) f(0)
      {&donut, "f", {Val::u32(100000000)}, {}, "call stack exhausted"},
  };
  Linker linker;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.func) + " " + (c.args.empty() ? "" : to_string(c.args[0])));
    auto pre = InstancePre::create(linker, *c.bytes);
    ASSERT_TRUE(pre) << pre.error().full_display();
    wasm::Store store;
    auto inst = (*pre)->instantiate(store);
    ASSERT_TRUE(inst) << inst.error().full_display();
    auto out = (*inst)->call(*(*inst)->export_func("", c.func), c.args);
    if (c.trap != nullptr) {
      ASSERT_EQ(out.kind, Outcome::Trap);
      EXPECT_NE(out.trap.message.find(c.trap), std::string::npos) << out.trap.message;
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.trap.describe();
    EXPECT_EQ(out.values, c.results);
  }
}

// A top-level import of each kind, as the host defines it, leaves out an optional one (or defines
// an optional instance without something its type requires), or leaves out a required one. `present` exports what `optional.present` reads of an optional item (a
// required one is present by definition, and asking is invalid); `call`, where there is a
// function, calls it through its lowering.
TEST(Instances, OptionalImportsTheHostLeavesOutAreAbsent) {
  // What the host defines: everything the imports name, an instance "i" with nothing in it, or
  // nothing at all.
  enum class Host { Defines, EmptyInstance, Nothing };
  struct Case {
    const char* what;
    const char* imports;  // the import and the aliases that name its item
    const char* item;     // what optional.present reads (null: a required item)
    bool has_call;        // a function `$g` to lower and call
    Host host;
    int present;           // -1: the link fails
    const char* outcome;   // the link error, or the call's trap (empty: the call answers 42)
  };
  const char* const kFunc = R"((import "f" (func $g optional (result u32))))";
  const char* const kRequiredFunc = R"((import "f" (func $g (result u32))))";
  const char* const kInstance = R"((import "i" (instance $i optional (export "g" (func (result u32)))))
      (alias export $i "g" (func $g)))";
  const char* const kRequiredInstance = R"((import "i" (instance $i (export "g" (func (result u32)))))
      (alias export $i "g" (func $g)))";
  const char* const kInstanceWithResource = R"((import "i" (instance $i optional (export "r" (type (sub resource))))))";
  const char* const kFuncInInstance = R"((import "i" (instance $i (export "g" (func optional (result u32)))))
      (alias export $i "g" (func $g)))";
  const char* const kRequiredFuncInInstance = kRequiredInstance;
  const char* const kResource = R"((import "i" (instance $i (export "r" (type (sub optional resource)))))
      (alias export $i "r" (type $r)))";
  const char* const kRequiredResource = R"((import "i" (instance $i (export "r" (type (sub resource)))))
      (alias export $i "r" (type $r)))";
  const char* const kTopResource = R"((import "r" (type $r (sub optional resource))))";
  const char* const kRequiredTopResource = R"((import "r" (type $r (sub resource))))";
  const Case cases[] = {
      {"function", kFunc, "(func $g)", true, Host::Defines, 1, ""},
      {"function", kFunc, "(func $g)", true, Host::Nothing, 0, "function is not present"},
      {"function", kRequiredFunc, nullptr, true, Host::Nothing, -1,
       "missing import: function `f` is not defined by the host"},
      {"instance", kInstance, "(instance $i)", true, Host::Defines, 1, ""},
      {"instance", kInstance, "(instance $i)", true, Host::Nothing, 0, "function is not present"},
      {"instance's function", kInstance, "(func $g)", true, Host::Nothing, 0, "function is not present"},
      {"instance the host defines without its function", kInstance, "(instance $i)", true, Host::EmptyInstance, 0,
       "function is not present"},
      {"instance the host defines without its resource", kInstanceWithResource, "(instance $i)", false,
       Host::EmptyInstance, 0, ""},
      {"instance", kRequiredInstance, nullptr, true, Host::Nothing, -1,
       "missing import: instance `i` is not defined by the host"},
      {"function of an instance", kFuncInInstance, "(func $g)", true, Host::Defines, 1, ""},
      {"function of an instance", kFuncInInstance, "(func $g)", true, Host::EmptyInstance, 0, "function is not present"},
      {"function of an instance", kRequiredFuncInInstance, nullptr, true, Host::EmptyInstance, -1,
       "import `i`: the host does not define function `g`"},
      {"resource of an instance", kResource, "(type $r)", false, Host::Defines, 1, ""},
      {"resource of an instance", kResource, "(type $r)", false, Host::EmptyInstance, 0, ""},
      {"resource of an instance", kRequiredResource, nullptr, false, Host::EmptyInstance, -1,
       "import `i`: the host does not define resource `r`"},
      // The host defines no resource types of its own at the top level: an optional one is
      // absent, a required one is the component's own as before.
      {"top-level resource", kTopResource, "(type $r)", false, Host::Nothing, 0, ""},
      {"top-level resource", kRequiredTopResource, nullptr, false, Host::Nothing, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, host {}, {}", c.what, c.host == Host::Defines ? "defines it" : "leaves it out", c.imports));
    const std::string given = fmt::format("{} {}", c.item != nullptr ? R"((export "p" (global $p)))" : "",
                                          c.has_call ? R"((export "g" (func $g')))" : "");
    const std::string args = given.size() > 1 ? fmt::format(R"((with "" (instance {})))", given) : "";
    const std::string text = fmt::format(R"((component
      {0}
      {1}
      {2}
      (core module $M
        {3}
        (func (export "present") (result i32) {6})
        (func (export "call") (result i32) {4}))
      (core instance $m (instantiate $M {5}))
      (func (export "present") (result u32) (canon lift (core func $m "present")))
      (func (export "call") (result u32) (canon lift (core func $m "call")))))",
        c.imports, c.item != nullptr ? fmt::format("(canon optional.present {} (core global $p))", c.item) : "",
        c.has_call ? R"((canon lower (func $g) (core func $g')))" : "",
        fmt::format("{} {}", c.item != nullptr ? R"((import "" "p" (global $p i32)))" : "",
                    c.has_call ? R"((import "" "g" (func $g (result i32))))" : ""),
        c.has_call ? "(call $g)" : "(i32.const 42)", args, c.item != nullptr ? "(global.get $p)" : "(i32.const 1)");
    const auto bytes = wasm::text::read_component(text);
    ASSERT_TRUE(bytes) << bytes.error().display();
    Linker linker;
    const auto answer = [](CallContext&, std::span<const Val>) -> HostResult { return std::vector<Val>{Val::u32(42)}; };
    if (c.host == Host::Defines) {
      linker.func("f", "func() -> u32", answer);
      auto& i = linker.instance("i");
      i.resource("r");
      i.func("g", "func() -> u32", answer);
    } else if (c.host == Host::EmptyInstance) {
      linker.instance("i");
    }
    auto pre = InstancePre::create(linker, *bytes);
    if (c.present < 0) {
      ASSERT_FALSE(pre);
      EXPECT_EQ(pre.error().code(), ComponentErrorCode::LinkError);
      EXPECT_EQ(pre.error().display(), c.outcome);
      continue;
    }
    ASSERT_TRUE(pre) << pre.error().full_display();
    wasm::Store store;
    auto inst = (*pre)->instantiate(store);
    ASSERT_TRUE(inst) << inst.error().full_display();
    auto present = (*inst)->call(*(*inst)->export_func("", "present"), {});
    ASSERT_TRUE(present.ok()) << present.trap.describe();
    EXPECT_EQ(present.values, std::vector<Val>{Val::u32(static_cast<std::uint32_t>(c.present))});
    auto called = (*inst)->call(*(*inst)->export_func("", "call"), {});
    if (*c.outcome == '\0') {
      ASSERT_TRUE(called.ok()) << called.trap.describe();
      EXPECT_EQ(called.values, std::vector<Val>{Val::u32(42)});
    } else {
      ASSERT_EQ(called.kind, Outcome::Trap);
      EXPECT_EQ(called.trap.message, c.outcome);
    }
  }
  // Passed on as an export of the component, an absent function traps when the host calls it,
  // and the instance stays usable.
  const auto bytes = wasm::text::read_component(R"((component
    (import "f" (func $f optional (result u32)))
    (core module $M (func (export "k") (result i32) (i32.const 7)))
    (core instance $m (instantiate $M))
    (export "f" (func $f))
    (func (export "k") (result u32) (canon lift (core func $m "k")))))");
  ASSERT_TRUE(bytes) << bytes.error().display();
  auto pre = InstancePre::create(Linker(), *bytes);
  ASSERT_TRUE(pre) << pre.error().full_display();
  wasm::Store store;
  auto inst = (*pre)->instantiate(store);
  ASSERT_TRUE(inst) << inst.error().full_display();
  auto called = (*inst)->call(*(*inst)->export_func("", "f"), {});
  ASSERT_EQ(called.kind, Outcome::Trap);
  EXPECT_EQ(called.trap.message, "function is not present");
  auto again = (*inst)->call(*(*inst)->export_func("", "k"), {});
  ASSERT_TRUE(again.ok()) << again.trap.describe();
  EXPECT_EQ(again.values, std::vector<Val>{Val::u32(7)});
}


// A component whose core definitions a fresh instance makes from its plan's recipe: modules
// defined in place, bags of exports, aliases, lowered host functions and the resource built-in
// of a host resource. Each core instance's start function logs its number; the second one
// traps when the host says so. The third imports the second's exports and the first's through
// a bag, the second the first's and host functions through two.
const char* const kRecipe = R"((component
  (import "test:recipe/host" (instance $h
    (export "thing" (type $thing (sub resource)))
    (export "make" (func (param "rep" u32) (result (own $thing))))
    (export "log" (func (param "x" u32)))
    (export "fail-now" (func (result bool)))))
  (alias export $h "thing" (type $thing))
  (core func $log (canon lower (func $h "log")))
  (core module $State
    (import "h" "log" (func $log (param i32)))
    (global (export "g") (mut i32) (i32.const 0))
    (table (export "t") 2 funcref)
    (func $one (export "one") (result i32) (i32.const 1))
    (func $start (call $log (i32.const 1)))
    (start $start))
  (core instance $s (instantiate $State (with "h" (instance (export "log" (func $log))))))
  (core func $make (canon lower (func $h "make")))
  (core func $fail (canon lower (func $h "fail-now")))
  (core func $drop (canon resource.drop $thing))
  (core module $Use
    (import "s" "g" (global $g (mut i32)))
    (import "s" "t" (table $t 2 funcref))
    (import "s" "one" (func $one (result i32)))
    (import "h" "make" (func $make (param i32) (result i32)))
    (import "h" "drop" (func $drop (param i32)))
    (import "h" "log" (func $log (param i32)))
    (import "h" "fail" (func $fail (result i32)))
    (type $rt (func (result i32)))
    (elem declare func $one)
    (func $start (call $log (i32.const 2)) (if (call $fail) (then unreachable)))
    (start $start)
    (func (export "set") (param i32) (global.set $g (local.get 0)) (table.set $t (i32.const 1) (ref.func $one)))
    (func (export "get") (result i32) (global.get $g))
    (func (export "slot") (result i32)
      (if (result i32) (ref.is_null (table.get $t (i32.const 1)))
        (then (i32.const 0)) (else (call_indirect $t (type $rt) (i32.const 1)))))
    (func (export "make") (param i32) (result i32) (call $make (local.get 0)))
    (func (export "drop") (param i32) (call $drop (local.get 0))))
  (core instance $sbag (export "g" (global $s "g")) (export "t" (table $s "t")) (export "one" (func $s "one")))
  (core instance $hbag (export "make" (func $make)) (export "drop" (func $drop)) (export "log" (func $log))
                       (export "fail" (func $fail)))
  (core instance $u (instantiate $Use (with "s" (instance $sbag)) (with "h" (instance $hbag))))
  (core module $Top
    (import "u" "get" (func $get (result i32)))
    (import "u" "slot" (func $slot (result i32)))
    (import "s" "log" (func $log (param i32)))
    (func $start (call $log (i32.const 3)))
    (start $start)
    (func (export "sum") (result i32) (i32.add (call $get) (call $slot))))
  (core instance $ubag (export "get" (func $u "get")) (export "slot" (func $u "slot")) (export "log" (func $log)))
  (core instance $top (instantiate $Top (with "u" (instance $ubag)) (with "s" (instance $ubag))))
  (func (export "set") (param "v" u32) (canon lift (core func $u "set")))
  (func (export "get") (result u32) (canon lift (core func $u "get")))
  (func (export "slot") (result u32) (canon lift (core func $u "slot")))
  (func (export "sum") (result u32) (canon lift (core func $top "sum")))
  (func (export "make") (param "rep" u32) (result u32) (canon lift (core func $u "make")))
  (func (export "drop") (param "h" u32) (canon lift (core func $u "drop")))))";

// What the host functions of kRecipe see of one instance: the start functions' log, whether the
// second start function is to trap, and the things dropped.
struct RecipeHost {
  std::vector<std::uint32_t> log;
  bool fail = false;
};

struct RecipeFixture {
  Linker linker;
  std::vector<std::uint32_t> dropped;
  std::shared_ptr<const InstancePre> pre;

  RecipeFixture() {
    auto& h = linker.instance("test:recipe/host");
    h.resource("thing", [this](std::uint32_t rep) { dropped.push_back(rep); });
    h.func("make", "func(rep: u32) -> thing",
           [](CallContext&, std::span<const Val> args) -> HostResult { return std::vector<Val>{Val::own(static_cast<std::uint32_t>(args[0].bits))}; });
    h.func("log", "func(x: u32)", [](CallContext& cx, std::span<const Val> args) -> HostResult {
      static_cast<RecipeHost*>(cx.host_data("recipe").get())->log.push_back(static_cast<std::uint32_t>(args[0].bits));
      return std::vector<Val>{};
    });
    h.func("fail-now", "func() -> bool", [](CallContext& cx, std::span<const Val>) -> HostResult {
      return std::vector<Val>{Val::boolean(static_cast<RecipeHost*>(cx.host_data("recipe").get())->fail)};
    });
    const auto bytes = wasm::text::read_component(kRecipe);
    EXPECT_TRUE(bytes) << bytes.error().display();
    if (!bytes) return;
    auto p = InstancePre::create(linker, *bytes);
    EXPECT_TRUE(p) << p.error().full_display();
    if (p) pre = *p;
  }

  std::expected<std::unique_ptr<ComponentInstance>, ComponentError> instantiate(wasm::Store& store,
                                                                                std::shared_ptr<RecipeHost> host) {
    return pre->instantiate(store, InstancePre::HostData{{"recipe", std::move(host)}});
  }
};

std::uint32_t call_u32(ComponentInstance& inst, const char* name, std::vector<Val> args = {}) {
  auto out = inst.call(*inst.export_func("", name), args);
  EXPECT_TRUE(out.ok()) << name << ": " << out.trap.describe();
  return out.ok() && !out.values.empty() ? static_cast<std::uint32_t>(out.values[0].bits) : 0xffffffff;
}

// Two instances of one recipe, in one store and in two: each has its own global, table slot and
// handle table, whatever the other does with its own.
TEST(Instances, InstancesOfOneRecipeSeeTheirOwnState) {
  RecipeFixture fx;
  ASSERT_NE(fx.pre, nullptr);
  EXPECT_GT(wasm::testing::recipe_steps(*fx.pre), 0u) << "the component's instances are to be made by the recipe";
  for (const bool same_store : {true, false}) {
    SCOPED_TRACE(same_store ? "one store" : "two stores");
    wasm::Store store, other_store;
    auto a = fx.instantiate(store, std::make_shared<RecipeHost>());
    ASSERT_TRUE(a) << a.error().full_display();
    auto b = fx.instantiate(same_store ? store : other_store, std::make_shared<RecipeHost>());
    ASSERT_TRUE(b) << b.error().full_display();
    ComponentInstance& x = **a;
    ComponentInstance& y = **b;
    // The global and the table slot: set in one, untouched in the other.
    ASSERT_TRUE(x.call(*x.export_func("", "set"), std::vector<Val>{Val::u32(41)}).ok());
    struct Read {
      ComponentInstance* inst;
      const char* func;
      std::uint32_t value;
    };
    for (const Read& r : {Read{&x, "get", 41}, Read{&x, "slot", 1}, Read{&x, "sum", 42}, Read{&y, "get", 0},
                          Read{&y, "slot", 0}, Read{&y, "sum", 0}}) {
      SCOPED_TRACE(r.func);
      EXPECT_EQ(call_u32(*r.inst, r.func), r.value);
    }
    // Handles: each instance numbers its own, and a drop reaches only its own instance's.
    fx.dropped.clear();
    EXPECT_EQ(call_u32(x, "make", {Val::u32(10)}), 1u);
    EXPECT_EQ(call_u32(x, "make", {Val::u32(11)}), 2u);
    EXPECT_EQ(call_u32(y, "make", {Val::u32(20)}), 1u);
    ASSERT_TRUE(y.call(*y.export_func("", "drop"), std::vector<Val>{Val::u32(1)}).ok());
    EXPECT_EQ(fx.dropped, std::vector<std::uint32_t>{20});
    ASSERT_TRUE(x.call(*x.export_func("", "drop"), std::vector<Val>{Val::u32(1)}).ok());
    EXPECT_EQ(fx.dropped, (std::vector<std::uint32_t>{20, 10}));
  }
}

// Core instances that import each other's exports through bags are made in definition order
// (the start functions say so), every instance alike, and the links reach the right functions.
TEST(Instances, RecipeMakesCoreInstancesInDefinitionOrder) {
  RecipeFixture fx;
  ASSERT_NE(fx.pre, nullptr);
  wasm::Store store;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto host = std::make_shared<RecipeHost>();
    auto inst = fx.instantiate(store, host);
    ASSERT_TRUE(inst) << inst.error().full_display();
    EXPECT_EQ(host->log, (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_TRUE((*inst)->call(*(*inst)->export_func("", "set"), std::vector<Val>{Val::u32(5)}).ok());
    EXPECT_EQ(call_u32(**inst, "sum"), 6u);  // the global through one link, the table slot's function through two
  }
}

// An instantiation that fails half-way (the second module's start function traps, after the
// first module's instance was made) reports it as it always did, and leaves nothing behind: the next instance
// of the same recipe, in the same store, starts from nothing.
TEST(Instances, RecipeInstantiationFailingHalfWayLeavesNothingBehind) {
  RecipeFixture fx;
  ASSERT_NE(fx.pre, nullptr);
  wasm::Store store;
  auto failing = std::make_shared<RecipeHost>();
  failing->fail = true;
  auto bad = fx.instantiate(store, failing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ComponentErrorCode::InstantiationError);
  EXPECT_EQ(bad.error().display(), "core instance 4: unreachable");  // the inline instance of $s's arguments is 0
  EXPECT_EQ(failing->log, (std::vector<std::uint32_t>{1, 2}));  // the third was never made
  auto host = std::make_shared<RecipeHost>();
  auto good = fx.instantiate(store, host);
  ASSERT_TRUE(good) << good.error().full_display();
  EXPECT_EQ(host->log, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(call_u32(**good, "get"), 0u);
  EXPECT_EQ(call_u32(**good, "slot"), 0u);
  EXPECT_EQ(call_u32(**good, "make", {Val::u32(1)}), 1u);
  EXPECT_EQ(failing->log, (std::vector<std::uint32_t>{1, 2}));  // nothing of the failed instance ran again
}


// A nested component instantiated twice: its core definitions (a module whose start function
// counts into a global of another, linked through a bag) come from its own recipe, and each of
// its instances has its own.
TEST(Instances, NestedInstancesOfOneRecipeHaveTheirOwnCoreInstances) {
  const auto bytes = wasm::text::read_component(R"((component
    (component $C
      (core module $G
        (global (export "g") (mut i32) (i32.const 0)))
      (core instance $g (instantiate $G))
      (core module $M
        (import "c" "g" (global $g (mut i32)))
        (func $start (global.set $g (i32.add (global.get $g) (i32.const 1))))
        (start $start)
        (func (export "bump") (result i32)
          (global.set $g (i32.add (global.get $g) (i32.const 10))) (global.get $g)))
      (core instance $bag (export "g" (global $g "g")))
      (core instance $m (instantiate $M (with "c" (instance $bag))))
      (func (export "bump") (result u32) (canon lift (core func $m "bump"))))
    (instance $a (instantiate $C))
    (instance $b (instantiate $C))
    (export "a-bump" (func $a "bump"))
    (export "b-bump" (func $b "bump"))))");
  ASSERT_TRUE(bytes) << bytes.error().display();
  auto pre = InstancePre::create(Linker(), *bytes);
  ASSERT_TRUE(pre) << pre.error().full_display();
  EXPECT_GT(wasm::testing::recipe_steps(**pre), 0u) << "the nested component's instances are to be made by its recipe";
  wasm::Store store;
  auto inst = (*pre)->instantiate(store);
  ASSERT_TRUE(inst) << inst.error().full_display();
  // Each child's start function ran once, on its own global.
  for (const auto& [func, value] : {std::pair{"a-bump", 11u}, std::pair{"a-bump", 21u}, std::pair{"b-bump", 11u}}) {
    SCOPED_TRACE(func);
    EXPECT_EQ(call_u32(**inst, func), value);
  }
}

}  // namespace
}  // namespace wasm::component
