// Memory images: instances of a module whose data segments allow it map the module's image of
// memory 0 copy-on-write instead of copying the segments. What a guest sees must not change:
// contents, isolation between instances, growth, limits, memory.init/data.drop, traps.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

constexpr std::uint32_t kBigAt = 1000, kBigLength = 70000;  // above the image threshold

// A module with a large segment, a smaller one overwriting part of it and a passive one.
// `memory` is the memory declaration, `big_offset` the large segment's offset expression.
std::string module_text(const std::string& memory, const std::string& big_offset, const std::string& before = "",
                        const std::string& after = "") {
  return "(module " + before + memory + after + "\n(data " + big_offset + " \"" + std::string(kBigLength, 'A') +
         "\")\n"
         R"((data (i32.const 5000) "XYZ")
  (data $p "passive!")
  (func (export "load8") (param i32) (result i32) (i32.load8_u (local.get 0)))
  (func (export "store8") (param i32 i32) (i32.store8 (local.get 0) (local.get 1)))
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "size") (result i32) (memory.size))
  (func (export "init") (param i32) (memory.init $p (local.get 0) (i32.const 0) (i32.const 8)))
  (func (export "drop") (data.drop $p))
  (func (export "init_active") (param i32) (memory.init 0 (i32.const 0) (i32.const 0) (local.get 0))))
)";
}

// Counts what the limiter was asked for.
struct Recording final : ResourceLimiter {
  std::uint64_t used = 0;
  bool memory_growing(std::uint64_t current, std::uint64_t desired, const std::optional<std::uint64_t>&) override {
    used += desired - current;
    return true;
  }
  bool table_growing(std::uint64_t, std::uint64_t, const std::optional<std::uint64_t>&) override { return true; }
};

struct Guest {
  Store& store;
  Instance* inst;
  std::int64_t call(const char* name, std::vector<Value> args = {}) {
    auto r = wasm::call(store, inst->export_func(name), args);
    if (r.kind != OutcomeKind::Value) return -1000 - static_cast<int>(r.kind);
    return r.values.empty() ? 0 : static_cast<std::int32_t>(r.values[0].as_i32());
  }
  std::int64_t load(std::uint32_t at) { return call("load8", {Value::i32(at)}); }
  bool in_reservation() { return inst->memories.at(0)->in_reservation; }
  bool imaged() { return inst->memories.at(0)->imaged; }
};

constexpr std::int64_t kTrapped = -1000 - static_cast<int>(OutcomeKind::Trap);

void expect_initial_contents(Guest& g) {
  EXPECT_EQ(g.load(0), 0);
  EXPECT_EQ(g.load(kBigAt - 1), 0);
  EXPECT_EQ(g.load(kBigAt), 'A');
  EXPECT_EQ(g.load(4999), 'A');
  EXPECT_EQ(g.load(5000), 'X');  // the later segment wins
  EXPECT_EQ(g.load(5002), 'Z');
  EXPECT_EQ(g.load(5003), 'A');
  EXPECT_EQ(g.load(kBigAt + kBigLength - 1), 'A');
  EXPECT_EQ(g.load(kBigAt + kBigLength), 0);
  EXPECT_EQ(g.load(4 * 65536 - 1), 0);
  EXPECT_EQ(g.load(4 * 65536), kTrapped);
}

struct Case {
  const char* name;
  std::string text;
  bool image;
  std::uint64_t other_memory_bytes = 0;
};

std::vector<Case> cases() {
  const std::string memory = "(memory (export \"mem\") 4 8)";
  return {
      {"constant offsets", module_text(memory, "(i32.const 1000)"), true},
      {"offset from an imported global",
       module_text(memory, "(global.get $g)", "(global $g (import \"env\" \"g\") i32)"), false},
      {"a second memory", module_text(memory, "(i32.const 1000)", "", "(memory $other 1)"), false, 65536},
      {"no maximum", module_text("(memory (export \"mem\") 4)", "(i32.const 1000)"), true},
  };
}

Instance* instantiate_case(Store& store, const CompiledModulePtr& m) {
  Linker linker;
  linker.define("env", "g", Extern::global(store.new_global(Value::Kind::I32, false, Value::i32(kBigAt))));
  auto inst = linker.instantiate(store, m);
  EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().display());
  return inst ? *inst : nullptr;
}

TEST(MemoryImage, InstancesSeeTheSegmentsAndOnlyTheirOwnWrites) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto m = compile_module(test_support::wat(c.text));
    ASSERT_TRUE(m.has_value()) << m.error().display();
    Store store, other_store;
    Guest a{store, instantiate_case(store, *m)};
    Guest b{store, instantiate_case(store, *m)};
    ASSERT_TRUE(a.inst && b.inst);
    EXPECT_EQ(a.imaged(), c.image);
    EXPECT_TRUE(a.in_reservation());  // a slot, with or without the image
    expect_initial_contents(a);
    // Writes stay in their instance: not in the other, not in the image.
    EXPECT_EQ(a.call("store8", {Value::i32(kBigAt), Value::i32('q')}), 0);
    EXPECT_EQ(a.call("store8", {Value::i32(200000), Value::i32('r')}), 0);
    EXPECT_EQ(a.load(kBigAt), 'q');
    EXPECT_EQ(a.load(200000), 'r');
    expect_initial_contents(b);
    Guest fresh{other_store, instantiate_case(other_store, *m)};
    ASSERT_TRUE(fresh.inst);
    expect_initial_contents(fresh);
  }
}

TEST(MemoryImage, GrowthLimitsAndSegmentInstructionsBehaveAsCopied) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto m = compile_module(test_support::wat(c.text));
    ASSERT_TRUE(m.has_value());
    Store store;
    Recording limiter;
    store.set_limiter(&limiter);
    Guest g{store, instantiate_case(store, *m)};
    ASSERT_TRUE(g.inst);
    // The limiter sees what the guest can use, never the reserved address space.
    EXPECT_EQ(limiter.used, 4u * 65536 + c.other_memory_bytes);
    EXPECT_EQ(g.call("grow", {Value::i32(1)}), 4);
    EXPECT_EQ(limiter.used, 5u * 65536 + c.other_memory_bytes);
    EXPECT_EQ(g.call("size"), 5);
    EXPECT_EQ(g.load(4 * 65536), 0);
    EXPECT_EQ(g.call("store8", {Value::i32(5 * 65536 - 1), Value::i32(7)}), 0);
    EXPECT_EQ(g.load(5 * 65536 - 1), 7);
    EXPECT_EQ(g.load(5 * 65536), kTrapped);
    EXPECT_EQ(g.load(kBigAt), 'A');  // growth kept the contents (and the image's pages)
    if (std::string(c.name) != "no maximum") {
      EXPECT_EQ(g.call("grow", {Value::i32(4)}), -1);  // beyond the maximum of 8
      EXPECT_EQ(g.call("grow", {Value::i32(3)}), 5);
      EXPECT_EQ(g.load(8 * 65536 - 1), 0);
      EXPECT_EQ(g.load(8 * 65536), kTrapped);
    }
    // Passive segments stay; active ones count as dropped after instantiation.
    EXPECT_EQ(g.call("init", {Value::i32(300)}), 0);
    EXPECT_EQ(g.load(300), 'p');
    EXPECT_EQ(g.load(307), '!');
    EXPECT_EQ(g.call("init_active", {Value::i32(0)}), 0);
    EXPECT_EQ(g.call("init_active", {Value::i32(1)}), kTrapped);
    EXPECT_EQ(g.call("drop"), 0);
    EXPECT_EQ(g.call("init", {Value::i32(300)}), kTrapped);
  }
}

TEST(MemoryImage, SmallDataAndSegmentsBeyondTheInitialSizeAreCopied) {
  // A segment past the initial size: the instantiation traps after the earlier segment was
  // written, as it does when copying.
  auto beyond = compile_module(test_support::wat(
      module_text("(memory (export \"mem\") 1)", "(i32.const 1000)")));
  ASSERT_TRUE(beyond.has_value());
  Store store;
  EXPECT_FALSE(instantiate(store, *beyond, {}).has_value());
  auto small = compile_module(test_support::wat(R"((module (memory (export "mem") 1)
    (data (i32.const 10) "hi") (func (export "load8") (param i32) (result i32) (i32.load8_u (local.get 0)))))"));
  ASSERT_TRUE(small.has_value());
  auto inst = instantiate(store, *small, {});
  ASSERT_TRUE(inst.has_value());
  Guest g{store, *inst};
  EXPECT_FALSE(g.imaged());
  EXPECT_EQ(g.load(11), 'i');
}

std::uint64_t address_space_in_use() {
  std::ifstream f("/proc/self/statm");
  std::uint64_t pages = 0;
  f >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(MemoryImage, WithoutAddressSpaceToReserveMemoriesAreMappedAndCopied) {
  // No maximum: the reservation would cover 4 GiB.
  auto m = compile_module(test_support::wat(cases()[3].text));
  ASSERT_TRUE(m.has_value());
  const pid_t child = ::fork();
  if (child == 0) {
    // Room for ordinary allocations, none for reserving a memory's maximum.
    const rlimit limit{address_space_in_use() + (256u << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    for (int i = 0; i < 2; ++i) {
      Store store;
      auto inst = instantiate(store, *m, {});
      if (!inst) ::_exit(3);
      Guest g{store, *inst};
      if (g.in_reservation() || g.imaged()) ::_exit(4);
      if (g.load(kBigAt) != 'A' || g.load(5000) != 'X' || g.load(0) != 0) ::_exit(5);
      if (g.call("grow", {Value::i32(1)}) != 4 || g.load(5 * 65536 - 1) != 0) ::_exit(6);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
