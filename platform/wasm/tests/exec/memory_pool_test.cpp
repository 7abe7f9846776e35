// Small memories freed on a thread are kept zeroed for the next memory of the same size. A
// guest must never see what an earlier instance left behind, whatever it wrote and however far
// it grew, and memories alive at the same time stay apart.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "wasm/instance.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

std::string module_text(int initial_pages) {
  return "(module (memory (export \"mem\") " + std::to_string(initial_pages) + " 8)" + R"(
  (func (export "load8") (param i32) (result i32) (i32.load8_u (local.get 0)))
  (func (export "store8") (param i32 i32) (i32.store8 (local.get 0) (local.get 1)))
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0))))
)";
}

struct Guest {
  Store& store;
  Instance* inst;
  std::int64_t call(const char* name, std::vector<Value> args = {}) {
    auto r = wasm::call(store, inst->export_func(name), args);
    if (r.kind != OutcomeKind::Value) return -1;
    return r.values.empty() ? 0 : static_cast<std::int32_t>(r.values[0].as_i32());
  }
  std::int64_t load(std::uint32_t at) { return call("load8", {Value::i32(at)}); }
  void store8(std::uint32_t at, int v) { ASSERT_EQ(call("store8", {Value::i32(at), Value::i32(v)}), 0); }
  std::uint64_t bytes() const { return inst->memories.at(0)->size; }
};

Instance* make(Store& store, const CompiledModulePtr& m) {
  auto inst = instantiate(store, m, {});
  EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().display());
  return inst ? *inst : nullptr;
}

// Offsets every case writes to and expects zero at in the next instance: the first and last
// byte of each page it may have.
std::vector<std::uint32_t> edges(std::uint64_t bytes) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t page = 0; page * 65536 < bytes; ++page) {
    out.push_back(static_cast<std::uint32_t>(page * 65536));
    out.push_back(static_cast<std::uint32_t>(page * 65536 + 65535));
  }
  return out;
}

TEST(MemoryPool, ANewInstanceSeesOnlyZerosWhateverTheLastOneWroteOrGrew) {
  struct Case {
    const char* name;
    int initial_pages;
    int grow_by;       // the writing instance grows first
    int next_initial;  // pages of the instance that must see zeros
  };
  const Case cases[] = {
      {"same size", 1, 0, 1},
      {"a few pages", 3, 0, 3},
      {"grown to another instance's size", 1, 2, 3},
      {"grown, then a smaller memory", 1, 3, 1},
      {"beyond what is kept", 4, 4, 8},  // 512 KiB: unmapped, never kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer_module = compile_module(test_support::wat(module_text(c.initial_pages)));
    auto reader_module = compile_module(test_support::wat(module_text(c.next_initial)));
    ASSERT_TRUE(writer_module && reader_module);
    std::set<const std::uint8_t*> bases;
    bool reused = false;
    // Several rounds: the reader of one round is the writer of the next, so kept mappings are
    // handed out again.
    for (int round = 0; round < 4; ++round) {
      {
        Store store;
        Guest w{store, make(store, *writer_module)};
        ASSERT_TRUE(w.inst);
        if (c.grow_by > 0) {
          ASSERT_EQ(w.call("grow", {Value::i32(c.grow_by)}), c.initial_pages);
        }
        for (std::uint32_t at : edges(w.bytes())) w.store8(at, 0x5a);
        reused = reused || !bases.insert(w.inst->memories[0]->base).second;
      }
      Store store;
      Guest r{store, make(store, *reader_module)};
      ASSERT_TRUE(r.inst);
      EXPECT_EQ(r.bytes(), static_cast<std::uint64_t>(c.next_initial) * 65536);
      for (std::uint32_t at : edges(r.bytes())) EXPECT_EQ(r.load(at), 0) << "at " << at;
      EXPECT_EQ(r.load(static_cast<std::uint32_t>(r.bytes())), -1);  // still bounded
      r.store8(0, 0x77);
      reused = reused || !bases.insert(r.inst->memories[0]->base).second;
    }
    if (c.initial_pages + c.grow_by <= 4) {
      EXPECT_TRUE(reused) << "no mapping was handed out again";
    }
  }
}

TEST(MemoryPool, MemoriesAliveTogetherStayApart) {
  auto m = compile_module(test_support::wat(module_text(1)));
  ASSERT_TRUE(m);
  {  // leaves mappings to be handed out again below
    Store store;
    Guest a{store, make(store, *m)}, b{store, make(store, *m)};
    a.store8(10, 1);
    b.store8(10, 2);
  }
  Store store;
  Guest a{store, make(store, *m)}, b{store, make(store, *m)};
  ASSERT_TRUE(a.inst && b.inst);
  EXPECT_NE(a.inst->memories[0]->base, b.inst->memories[0]->base);
  EXPECT_EQ(a.load(10), 0);
  EXPECT_EQ(b.load(10), 0);
  a.store8(20, 3);
  EXPECT_EQ(b.load(20), 0);
  EXPECT_EQ(a.load(20), 3);
}

}  // namespace
