// Memory 0 in guarded slots: the native tier leaves bounds checks to the guard, so an access
// beyond the memory faults and must become the same trap the check raises (message, backtrace,
// nothing written), whatever the address and static offset, before and after growth; slots go
// back to their module and the next instance must see only the image and zeros.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exec/memory_image.h"
#include "exec/module.h"
#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store.h"
#include "wat_helper.h"

namespace {

using namespace wasm;

constexpr OptLevel kNative = OptLevel::SpeedAndSize, kInterpreted = OptLevel::None;

CallResult run(Store& store, Instance* inst, const std::string& name, std::vector<Value> args = {}) {
  return call(store, inst->export_func(name), args);
}

constexpr auto compile = &test_support::compile_wat;

// Static offsets around the end of a page, the guard's reach (2 GiB, the largest the native
// tier folds into an access) and the end of the 32-bit range.
constexpr std::uint32_t kOffsets[] = {0, 65532, 65533, 65536, 0x7fffffe0u, 0x7ffffffbu, 0x7fffffffu, 0x80000000u,
                                      0xfffffffcu, 0xffffffffu};

// Per offset: i32 load and store, i64 load, load8, and a load of (address + 0x20), which wraps
// at 2^32 before the offset is added.
std::string guard_module(const std::string& memory) {
  std::ostringstream o;
  o << "(module (memory (export \"mem\") " << memory << ")\n";
  for (std::size_t i = 0; i < std::size(kOffsets); ++i) {
    const std::uint32_t k = kOffsets[i];
    o << "(func $load32_" << i << " (export \"load32_" << i << "\") (param i32) (result i32) (i32.load offset=" << k
      << " (local.get 0)))\n"
      << "(func (export \"store32_" << i << "\") (param i32 i32) (i32.store offset=" << k
      << " (local.get 0) (local.get 1)))\n"
      << "(func (export \"load64_" << i << "\") (param i32) (result i64) (i64.load offset=" << k
      << " (local.get 0)))\n"
      << "(func (export \"load8_" << i << "\") (param i32) (result i32) (i32.load8_u offset=" << k
      << " (local.get 0)))\n"
      << "(func (export \"wrap32_" << i << "\") (param i32) (result i32) (i32.load offset=" << k
      << " (i32.add (local.get 0) (i32.const 0x20))))\n";
  }
  o << R"((func (export "via_load32") (param i32) (result i32) (call $load32_0 (local.get 0)))
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "peek") (param i32) (result i32) (i32.load8_u (local.get 0)))))";
  return o.str();
}

struct Access {
  const char* op;
  std::uint64_t size;
  bool wraps;
};
constexpr Access kAccesses[] = {{"load32", 4, false}, {"store32", 4, false}, {"load64", 8, false},
                                {"load8", 1, false}, {"wrap32", 4, true}};

// Every address and offset against a memory of `pages`: a trap exactly when the access reaches
// past the end, with the trap's message and the function in its backtrace; a store that traps
// writes nothing.
void expect_bounds(Store& store, Instance* inst, std::uint64_t pages) {
  const std::uint64_t end = pages * 65536;
  const std::uint32_t addresses[] = {0, static_cast<std::uint32_t>(end - 8), static_cast<std::uint32_t>(end - 4),
                                     static_cast<std::uint32_t>(end - 1), static_cast<std::uint32_t>(end),
                                     0xffffffe0u, 0x7fffffffu, 0xffffffffu};
  for (std::size_t i = 0; i < std::size(kOffsets); ++i) {
    for (const Access& a : kAccesses) {
      for (std::uint32_t address : addresses) {
        const std::string name = std::string(a.op) + "_" + std::to_string(i);
        SCOPED_TRACE(name + " at " + std::to_string(address));
        const std::uint64_t at = std::uint64_t{a.wraps ? address + 0x20u : address} + kOffsets[i];
        const bool in_bounds = at + a.size <= end;
        const bool store_op = a.op[0] == 's';
        std::vector<Value> args{Value::i32(address)};
        if (store_op) args.push_back(Value::i32(0x5a5a5a5a));
        // What a trapping store must leave: the bytes up to the end of the memory.
        const std::uint8_t before = end > 0 ? inst->memories[0]->base[end - 1] : 0;
        CallResult r = run(store, inst, name, args);
        if (in_bounds) {
          EXPECT_EQ(r.kind, OutcomeKind::Value) << r.trap.message;
          continue;
        }
        ASSERT_EQ(r.kind, OutcomeKind::Trap);
        EXPECT_EQ(r.trap.message, "out of bounds memory access");
        ASSERT_FALSE(r.trap.backtrace.empty());
        EXPECT_EQ(r.trap.backtrace[0].function_index, inst->export_func(name)->index);
        if (end > 0) {
          EXPECT_EQ(inst->memories[0]->base[end - 1], before);
        }
      }
    }
  }
}

TEST(MemoryGuard, OutOfBoundsAccessesTrapAsCheckedOnesDoBeforeAndAfterGrowth) {
  for (OptLevel opt : {kNative, kInterpreted}) {
    SCOPED_TRACE(opt == kNative ? "native tier" : "interpreter");
    auto m = compile(guard_module("1 3"), opt);
    ASSERT_TRUE(m);
    Store store;
    auto inst = instantiate(store, m, {});
    ASSERT_TRUE(inst.has_value()) << inst.error().display();
    EXPECT_TRUE((*inst)->memories[0]->guarded);
    expect_bounds(store, *inst, 1);
    EXPECT_EQ(run(store, *inst, "grow", {Value::i32(1)}).values.at(0).as_i32(), 1u);
    expect_bounds(store, *inst, 2);
    EXPECT_EQ(run(store, *inst, "grow", {Value::i32(1)}).values.at(0).as_i32(), 2u);
    expect_bounds(store, *inst, 3);
    EXPECT_EQ(run(store, *inst, "grow", {Value::i32(1)}).values.at(0).as_i32(), 0xffffffffu);
    if (opt == kNative) {
      EXPECT_GT(compiled_function_count(*m), 0u);
    }
  }
}

TEST(MemoryGuard, AMemoryWithoutPagesTrapsOnEveryAccessUntilItGrows) {
  auto m = compile(guard_module("0 1"), kNative);
  ASSERT_TRUE(m);
  Store store;
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value());
  EXPECT_NE((*inst)->memories[0]->base, nullptr);  // the slot, not the null page
  expect_bounds(store, *inst, 0);
  EXPECT_EQ(run(store, *inst, "grow", {Value::i32(1)}).values.at(0).as_i32(), 0u);
  expect_bounds(store, *inst, 1);
}

TEST(MemoryGuard, MemoriesWithoutAGuardKeepTheirChecks) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"64-bit", R"((module (memory (export "mem") i64 1 2)
        (func (export "load") (param i64) (result i32) (i32.load offset=65530 (local.get 0)))))"},
      {"imported", R"((module (import "env" "mem" (memory 1 2))
        (func (export "load") (param i64) (result i32) (i32.load offset=65530 (i32.wrap_i64 (local.get 0))))))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = compile(c.text, kNative);
    ASSERT_TRUE(m);
    Store store;
    Linker linker;
    auto mem = store.new_memory(1, 2, false);
    ASSERT_TRUE(mem.has_value());
    linker.define("env", "mem", Extern::memory(*mem));
    auto inst = linker.instantiate(store, m);
    ASSERT_TRUE(inst.has_value()) << inst.error().display();
    EXPECT_FALSE((*inst)->memories[0]->guarded);
    EXPECT_EQ(run(store, *inst, "load", {Value::i64(3)}).kind, OutcomeKind::Trap);
    EXPECT_EQ(run(store, *inst, "load", {Value::i64(2)}).kind, OutcomeKind::Value);
  }
}

TEST(MemoryGuard, ThreadsTrappingAtOnceEachGetTheirOwnTrap) {
  auto m = compile(guard_module("1"), kNative);
  ASSERT_TRUE(m);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Store store;
        auto inst = instantiate(store, m, {});
        if (!inst) {
          ++wrong;
          continue;
        }
        const std::uint32_t address = 65536 - 3 + static_cast<std::uint32_t>(t);
        CallResult r = run(store, *inst, "load32_0", {Value::i32(address)});
        if (r.kind != OutcomeKind::Trap || r.trap.message != "out of bounds memory access") ++wrong;
        if (run(store, *inst, "load32_0", {Value::i32(65532)}).kind != OutcomeKind::Value) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A module of a request handler's shape: a large image, growth, a passive segment.
constexpr std::uint32_t kImageAt = 1000, kImageLength = 300000;

std::string handler_module(const std::string& offset, const std::string& before = "") {
  return "(module " + before + "(memory (export \"mem\") 8 16)\n(data " + offset + " \"" +
         std::string(kImageLength, 'A') + "\")\n" + R"((data $p "passive!")
  (func (export "peek") (param i32) (result i32) (i32.load8_u (local.get 0)))
  (func (export "poke") (param i32 i32) (i32.store8 (local.get 0) (local.get 1)))
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "size") (result i32) (memory.size))
  (func (export "init") (param i32) (memory.init $p (local.get 0) (i32.const 0) (i32.const 8)))
  (func (export "drop") (data.drop $p))
  ;; touches `n` pages from `at`, one write each
  (func (export "touch") (param $at i32) (param $n i32)
    (loop $l
      (if (local.get $n) (then
        (i32.store8 (local.get $at) (i32.const 7))
        (local.set $at (i32.add (local.get $at) (i32.const 4096)))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $l))))))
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
  std::int64_t peek(std::uint32_t at) { return call("peek", {Value::i32(at)}); }
};

// What a fresh instance of the handler module sees: eight pages, the image and zeros.
void expect_initial_contents(Guest& g) {
  EXPECT_EQ(g.call("size"), 8);
  EXPECT_EQ(g.peek(0), 0);
  EXPECT_EQ(g.peek(kImageAt), 'A');
  EXPECT_EQ(g.peek(kImageAt + kImageLength - 1), 'A');
  EXPECT_EQ(g.peek(kImageAt + kImageLength), 0);
  EXPECT_EQ(g.peek(8 * 65536 - 1), 0);
  EXPECT_EQ(g.peek(8 * 65536), -1);
}

Instance* instantiate_with_global(Store& store, const CompiledModulePtr& m) {
  Linker linker;
  linker.define("env", "at", Extern::global(store.new_global(Value::Kind::I32, false, Value::i32(kImageAt))));
  auto inst = linker.instantiate(store, m);
  EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().display());
  return inst ? *inst : nullptr;
}

// How kept slots are reset, for one test: the pages known to be written put back when the process
// took no page fault meanwhile (the default), else the kernel asked for runs of pages, or the
// pagemap read page by page, or (with no budget for resident slots) every page dropped.
struct ResetMode {
  const char* name;
  bool known_pages;
  bool pagemap_scan;
  bool resident = true;
};
constexpr ResetMode kResetModes[] = {
    {"known pages put back", true, true},
    {"runs of pages asked for", false, true},
    {"the pagemap read page by page", false, false},
    {"every page dropped", true, true, false},
};

struct ResetModeSetting {
  bool known, scan;
  std::size_t budget;
  explicit ResetModeSetting(const ResetMode& m)
      : known(exec::set_known_page_resets(m.known_pages)),
        scan(exec::set_pagemap_scan(m.pagemap_scan)),
        budget(m.resident ? exec::set_resident_slot_budget(std::size_t{512} << 20) : exec::set_resident_slot_budget(0)) {}
  ~ResetModeSetting() {
    exec::set_known_page_resets(known);
    exec::set_pagemap_scan(scan);
    exec::set_resident_slot_budget(budget);
  }
};

// Every byte of the handler module's eight pages as a fresh instance has them: the segment and zeros.
void expect_whole_memory_initial(const MemoryInst& mem) {
  ASSERT_EQ(mem.size, 8u * 65536);
  std::size_t wrong = 0, first_wrong = 0;
  for (std::size_t i = 0; i < mem.size; ++i) {
    const std::uint8_t want = i >= kImageAt && i < kImageAt + kImageLength ? 'A' : 0;
    if (mem.base[i] != want && wrong++ == 0) first_wrong = i;
  }
  EXPECT_EQ(wrong, 0u) << "first at " << first_wrong;
}

TEST(MemorySlots, AReusedSlotShowsNothingOfTheInstanceBefore) {
  const struct {
    const char* name;
    std::string text;
    bool imaged;
  } cases[] = {
      {"an image", handler_module("(i32.const 1000)"), true},
      {"an offset from an imported global", handler_module("(global.get $g)", "(global $g (import \"env\" \"at\") i32)"),
       false},
  };
  for (const ResetMode& mode : kResetModes) {
    const ResetModeSetting setting(mode);
    for (const auto& c : cases) {
      for (OptLevel opt : {kNative, kInterpreted}) {
        SCOPED_TRACE(std::string(mode.name) + ", " + c.name + (opt == kNative ? ", native tier" : ", interpreter"));
        auto m = compile(c.text, opt);
        ASSERT_TRUE(m);
        std::uint8_t* first_base = nullptr;
        for (int round = 0; round < 4; ++round) {
          Store store;
          Guest g{store, instantiate_with_global(store, m)};
          ASSERT_TRUE(g.inst);
          MemoryInst& mem = *g.inst->memories[0];
          EXPECT_TRUE(mem.guarded);
          EXPECT_EQ(mem.imaged, c.imaged);
          if (round == 0) {
            first_base = mem.base;
          } else {
            EXPECT_EQ(mem.base, first_base);  // the module's kept slot, again
          }
          // The image (or the copied segment) and zeros, whatever the last instance did.
          expect_initial_contents(g);
          expect_whole_memory_initial(mem);
          // The passive segment is there, and active ones count as dropped.
          EXPECT_EQ(g.call("init", {Value::i32(100)}), 0);
          EXPECT_EQ(g.peek(100), 'p');
          // Then write everywhere: the first page, image pages, zero pages, the last page, and
          // in every other round pages of growth. The rounds between write only pages written
          // before, which a reset may put back without asking the kernel.
          EXPECT_EQ(g.call("poke", {Value::i32(0), Value::i32(9)}), 0);
          EXPECT_EQ(g.call("touch", {Value::i32(kImageAt), Value::i32(40)}), 0);
          EXPECT_EQ(g.call("touch", {Value::i32(kImageAt + kImageLength + 10), Value::i32(40)}), 0);
          EXPECT_EQ(g.call("poke", {Value::i32(8 * 65536 - 1), Value::i32(5)}), 0);
          if (round % 2 == 0) {
            EXPECT_EQ(g.call("grow", {Value::i32(2)}), 8);
            EXPECT_EQ(g.peek(9 * 65536), 0);  // growth written the round before reads zeros
            EXPECT_EQ(g.call("touch", {Value::i32(8 * 65536), Value::i32(32)}), 0);
          }
          EXPECT_EQ(g.peek(kImageAt), 7);
          EXPECT_EQ(g.call("drop"), 0);
        }
      }
    }
  }
}

TEST(MemorySlots, ManyWrittenPagesAreDroppedAndStillReadAsTheImage) {
  // More than a slot keeps resident: its pages are dropped instead of copied back.
  auto m = compile(handler_module("(i32.const 1000)"), kNative);
  ASSERT_TRUE(m);
  for (int round = 0; round < 2; ++round) {
    Store store;
    Guest g{store, instantiate_with_global(store, m)};
    ASSERT_TRUE(g.inst);
    EXPECT_EQ(g.peek(kImageAt + 5 * 4096), 'A');
    EXPECT_EQ(g.peek(7 * 65536), 0);
    EXPECT_EQ(g.call("touch", {Value::i32(0), Value::i32(8 * 16)}), 0);
  }
}

// Which way a kept slot learns the pages an instance wrote, for one test: asking the kernel for
// runs of pages, or reading the pagemap page by page (what kernels without the request get).
struct PagemapScan {
  bool before;
  explicit PagemapScan(bool enabled) : before(exec::set_pagemap_scan(enabled)) {}
  ~PagemapScan() { exec::set_pagemap_scan(before); }
};

TEST(MemorySlots, PagesAForkStillSharesAreNotKeptAsTheInstanceLeftThem) {
  for (bool scan : {true, false}) {
    SCOPED_TRACE(scan ? "pages asked for by runs" : "the pagemap read page by page");
    const PagemapScan mode(scan);
    auto m = compile(handler_module("(i32.const 1000)"), kNative);
    ASSERT_TRUE(m);
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = -1;
    {
      Store store;
      Guest g{store, instantiate_with_global(store, m)};
      ASSERT_TRUE(g.inst);
      EXPECT_EQ(g.peek(7 * 65536), 0);  // a page read, never written: the zero page
      EXPECT_EQ(g.call("poke", {Value::i32(kImageAt), Value::i32('q')}), 0);
      EXPECT_EQ(g.call("poke", {Value::i32(6 * 65536), Value::i32('r')}), 0);
      child = ::fork();
      if (child == 0) {
        char c;
        while (::read(release[0], &c, 1) < 0) {
        }
        ::_exit(0);
      }
      ASSERT_GT(child, 0);
    }  // torn down while the child still shares the written pages
    Store store;
    Guest g{store, instantiate_with_global(store, m)};
    ASSERT_TRUE(g.inst);
    EXPECT_EQ(g.peek(kImageAt), 'A');
    EXPECT_EQ(g.peek(6 * 65536), 0);
    EXPECT_EQ(g.peek(7 * 65536), 0);
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(release[0]);
    ::close(release[1]);
  }
}

// Pages of a slot touched from the host, as an instance would: [from, to) every `step` pages.
struct Touch {
  std::size_t from, to;
  bool write;
  std::size_t step = 1;
};

void touch(std::uint8_t* base, const std::vector<Touch>& touches) {
  for (const Touch& t : touches) {
    for (std::size_t page = t.from; page < t.to; page += t.step) {
      volatile std::uint8_t* p = base + page * 4096 + 123;
      if (t.write) *p = 0x5c;
      else (void)*p;
    }
  }
}

// Whether the pages `touches` names hold the image (up to its length) and zeros after it.
bool touched_pages_initial(const std::uint8_t* base, const exec::MemoryImage& image, const std::vector<Touch>& touches) {
  static const std::uint8_t zeros[4096] = {};
  for (const Touch& t : touches) {
    for (std::size_t page = t.from; page < t.to; page += t.step) {
      const std::uint8_t* want = page * 4096 < image.length() ? image.contents() + page * 4096 : zeros;
      if (std::memcmp(base + page * 4096, want, 4096) != 0) return false;
    }
  }
  return true;
}

TEST(MemorySlots, AskingForRunsOfPagesAndReadingThePagemapFindTheSamePages) {
  std::printf("this kernel %s runs of pages\n",
              exec::pagemap_scan_available() ? "answers requests for" : "cannot be asked for");
  // Eight pages of memory (128 OS pages) holding a 74-page image; forty (640 OS pages) holding
  // an 18-page one, for runs of alternating kinds beyond what one request returns.
  const std::string small = handler_module("(i32.const 1000)");
  const std::string large = "(module (memory 40) (data (i32.const 0) \"" + std::string(70000, 'B') + "\"))";
  constexpr std::size_t kPage = 4096;
  const struct {
    const char* name;
    const std::string& text;
    std::vector<Touch> touches;
    // Written pages and image pages read (nothing: all dropped); at least that many where image
    // pages are read, as a read fault maps the pages around the one read too.
    std::optional<std::size_t> resident_pages;
    bool at_least = false;
  } cases[] = {
      {"nothing touched", small, {}, 0},
      {"image pages read", small, {{0, 11, false}}, 11, true},
      {"image pages written", small, {{2, 5, true}, {40, 41, true}, {73, 74, true}}, 5},
      {"zero pages read, past the image", small, {{80, 91, false}}, 0},
      {"zero pages written, to the last", small, {{74, 76, true}, {127, 128, true}}, 3},
      {"every kind, side by side",
       small,
       {{0, 1, true}, {1, 10, false}, {5, 7, true}, {10, 40, true, 3}, {70, 80, false}, {74, 78, true, 2},
        {100, 128, true, 2}, {101, 128, false, 2}},
       1 + 2 + 7 + 10 + 4 + 2 + 14, true},
      {"written and zero pages alternating, runs beyond one request", large, {{18, 640, true, 2}, {19, 640, false, 2}},
       311},
      {"image and written pages alternating, the image read first", large, {{0, 18, false}, {1, 18, true, 2}, {18, 300, true, 3}},
       18 + 94, true},
      {"more written than a slot keeps", large, {{0, 600, true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = compile(c.text, kNative);
    ASSERT_TRUE(m);
    {
      Store store;
      ASSERT_TRUE(instantiate(store, m, {}).has_value());  // the module's slots and image
    }
    exec::SlotPool& pool = *m->memory_image->slots;
    const exec::MemoryImage& image = *pool.image();
    const std::size_t length = pool.initial();
    std::uint8_t* base = pool.take();
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(::madvise(base, length, MADV_DONTNEED), 0);  // no page mapped yet
    // The same touches each time, then restored one way, then the other, then the first again
    // (the pages put back look written again, those dropped are gone): each way finds the same.
    std::optional<std::size_t> found[3];
    for (int round = 0; round < 3; ++round) {
      const PagemapScan mode(round != 1);
      touch(base, c.touches);
      found[round] = exec::restore_written(base, length, &image);
      if (found[round]) {
        EXPECT_TRUE(touched_pages_initial(base, image, c.touches)) << "round " << round;
      } else {
        ASSERT_EQ(::madvise(base, length, MADV_DONTNEED), 0);  // what the pool does then
      }
    }
    const auto pages = [](std::optional<std::size_t> b) { return b ? std::optional(*b / kPage) : std::nullopt; };
    EXPECT_EQ(found[1], found[0]);
    EXPECT_EQ(found[2], found[0]);
    if (c.at_least) {
      ASSERT_TRUE(found[0].has_value());
      EXPECT_GE(*found[0] / kPage, *c.resident_pages);
    } else {
      EXPECT_EQ(pages(found[0]), c.resident_pages);
    }
    // And the whole slot is the image and zeros.
    EXPECT_EQ(std::memcmp(base, image.contents(), image.length()), 0);
    EXPECT_TRUE(std::all_of(base + image.length(), base + length, [](std::uint8_t b) { return b == 0; }));
    pool.give(base, length);
  }
}

// Whether the page at `p` is mapped at all.
bool mapped(const std::uint8_t* p) {
  unsigned char v;
  return ::mincore(const_cast<std::uint8_t*>(p), 4096, &v) == 0;
}

// Sets the idle interval of kept slots for one test.
struct IdleInterval {
  std::chrono::nanoseconds before;
  explicit IdleInterval(std::chrono::nanoseconds idle) : before(exec::set_slot_idle_interval(idle)) {}
  ~IdleInterval() { exec::set_slot_idle_interval(before); }
};

// Polls `done` (a generous ceiling only stops a hung test).
template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(MemorySlots, ResetsPutBackTheKnownPagesOnlyWhileTheProcessTakesNoFault) {
  // 8 pages of memory (128 OS pages), the image on OS pages 0-73. Each round writes (or reads)
  // pages of one slot as an instance would, from this thread or another, then gives it back.
  const IdleInterval idle(std::chrono::hours(1));  // no trimming between the rounds
  auto m = compile(handler_module("(i32.const 1000)"), kNative);
  ASSERT_TRUE(m);
  {
    Store store;
    ASSERT_TRUE(instantiate(store, m, {}).has_value());
  }
  exec::SlotPool& pool = *m->memory_image->slots;
  const exec::MemoryImage& image = *pool.image();
  const std::size_t length = pool.initial();
  // Another thread, started before the rounds, writes a page when asked (as a host thread
  // writing into an instance's memory would): its fault is its own.
  std::atomic<int> ask{0};
  std::atomic<std::uint8_t*> page_for_other{nullptr};
  std::thread other([&] {
    for (;;) {
      const int a = ask.load();
      if (a == 2) return;
      if (a == 1) {
        *page_for_other.load() = 0x77;
        ask.store(0);
      }
      std::this_thread::yield();
    }
  });
  struct Stop {
    std::atomic<int>& ask;
    std::thread& other;
    ~Stop() {
      ask.store(2);
      other.join();
    }
  } stop{ask, other};
  const struct {
    const char* name;
    std::vector<Touch> touches;
    std::optional<std::size_t> other_writes;  // a page the other thread writes
    // Whether the reset may put back what it knew: never after a page it did not know was
    // written (that took a fault), and only when nothing else in the process faulted meanwhile
    // (a thread starting up does), so of those rounds at least one must.
    bool known;
  } rounds[] = {
      {"image and zero pages written first", {{2, 4, true}, {40, 41, true}, {90, 91, true}}, std::nullopt, false},
      {"the same pages again", {{2, 4, true}, {40, 41, true}, {90, 91, true}}, std::nullopt, true},
      {"some of them", {{3, 4, true}}, std::nullopt, true},
      {"nothing touched", {}, std::nullopt, true},
      {"one more image page", {{2, 3, true}, {60, 61, true}}, std::nullopt, false},
      {"including it", {{60, 61, true}, {90, 91, true}}, std::nullopt, true},
      {"an image page read", {{3, 4, true}, {20, 21, false}}, std::nullopt, false},
      {"a page written from another thread", {{2, 3, true}}, 100, false},
      {"the last page", {{127, 128, true}}, std::nullopt, false},
      {"all of them again", {{2, 4, true}, {40, 41, true}, {60, 61, true}, {90, 91, true}, {100, 101, true}, {127, 128, true}},
       std::nullopt, true},
  };
  // Nothing between one reset and the next may fault but what a round means to: no allocation,
  // and no page read that the reset dropped. So first the pages the rounds write are read once
  // (and the image's pages for them, and what checking them reads), as the rounds will: what a
  // first read faults in (a sanitizer's shadow of them too) is there from then on. Reads leave
  // the pages the image's or none, so writing them still faults.
  std::vector<Touch> all;
  all.reserve(64);
  for (const auto& r : rounds) {
    for (const Touch& t : r.touches) {
      if (t.write) all.push_back({t.from, t.to, false});
    }
    if (r.other_writes) all.push_back({*r.other_writes, *r.other_writes + 1, false});
  }
  std::uint8_t* base = pool.take();
  ASSERT_NE(base, nullptr);
  touch(base, all);
  EXPECT_TRUE(touched_pages_initial(base, image, all));
  for (std::size_t at = 0; at < image.length(); at += 4096) {
    (void)*static_cast<const volatile std::uint8_t*>(image.contents() + at);
  }
  pool.give(base, length);
  all.clear();
  std::uint64_t known_resets = 0;
  for (const auto& r : rounds) {
    base = pool.take();
    ASSERT_NE(base, nullptr);
    touch(base, r.touches);
    if (r.other_writes) {
      page_for_other.store(base + *r.other_writes * 4096 + 99);
      ask.store(1);
      while (ask.load() != 0) std::this_thread::yield();
    }
    const exec::SlotResetCounts before = exec::slot_reset_counts();
    pool.give(base, length);
    const exec::SlotResetCounts after = exec::slot_reset_counts();
    EXPECT_EQ(after.known + after.asked - before.known - before.asked, 1u) << r.name;
    if (!r.known) {
      EXPECT_EQ(after.known, before.known) << r.name;
    }
    known_resets += after.known - before.known;
    all.insert(all.end(), r.touches.begin(), r.touches.end());
    if (r.other_writes) all.push_back({*r.other_writes, *r.other_writes + 1, true});
    // Every page any round touched holds the image or zeros again.
    EXPECT_TRUE(touched_pages_initial(base, image, all)) << r.name;
  }
  EXPECT_GE(known_resets, 1u);
  // And so does the whole slot.
  EXPECT_EQ(std::memcmp(base, image.contents(), image.length()), 0);
  EXPECT_TRUE(std::all_of(base + image.length(), base + length, [](std::uint8_t b) { return b == 0; }));
}


// Every mapping a slot is made of (the image's pages, the zeros after them, the rest of the
// reservation) is marked no-huge-page: a huge page folded in by khugepaged would make pages
// present without a fault, and a reset that trusts the fault count would leave them as the last
// instance wrote them.
TEST(MemorySlots, NoMappingOfASlotTakesHugePages) {
  auto m = compile(handler_module("(i32.const 1000)"), kNative);
  ASSERT_TRUE(m);
  {
    Store store;
    ASSERT_TRUE(instantiate(store, m, {}).has_value());
  }
  exec::SlotPool& pool = *m->memory_image->slots;
  std::uint8_t* base = pool.take();
  ASSERT_NE(base, nullptr);
  const auto from = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t to = from + exec::kGuardedSlotBytes;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::uintptr_t start = 0, end = 0;
  int mappings = 0;
  while (std::getline(smaps, line)) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2) {  // a mapping's first line
      start = static_cast<std::uintptr_t>(a);
      end = static_cast<std::uintptr_t>(b);
      continue;
    }
    if (!line.starts_with("VmFlags:") || end <= from || start >= to) continue;
    ++mappings;
    EXPECT_NE((line + " ").find(" nh "), std::string::npos) << std::hex << start << "-" << end << ": " << line;
  }
  EXPECT_GE(mappings, 2);  // the image's pages and the reservation after them
  pool.give(base, pool.initial());
}


TEST(MemorySlots, AModuleKeepsWhatRanAtOnceThenAFewAndUnmapsThemWithItsLastMemory) {
  const IdleInterval idle(std::chrono::milliseconds(20));
  auto m = compile(handler_module("(i32.const 1000)"), kNative);
  ASSERT_TRUE(m);
  std::vector<const std::uint8_t*> bases;
  std::unique_ptr<Store> last;
  {
    std::vector<std::unique_ptr<Store>> stores;
    for (int i = 0; i < 10; ++i) {
      stores.push_back(std::make_unique<Store>());
      Guest g{*stores.back(), instantiate_with_global(*stores.back(), m)};
      ASSERT_TRUE(g.inst);
      EXPECT_EQ(g.peek(kImageAt), 'A');  // a page of the image in each
      bases.push_back(g.inst->memories[0]->base);
    }
    last = std::move(stores.back());
    stores.pop_back();
  }  // nine torn down: kept (resident ones as long as they are taken again soon)
  const auto count_mapped = [&] {
    int n = 0;
    for (std::size_t i = 0; i + 1 < bases.size(); ++i) n += mapped(bases[i]) ? 1 : 0;
    return n;
  };
  EXPECT_GE(count_mapped(), 1);
  // Idle, the module keeps a few without pages, the others unmapped.
  const exec::SlotPool& pool = *m->memory_image->slots;
  ASSERT_TRUE(eventually([&] { return pool.resident() == 0; }));
  const int kept = count_mapped();
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 4);
  EXPECT_EQ(pool.kept(), static_cast<std::size_t>(kept));
  // The module lives on in its last instance, and so do the slots it keeps; when that goes,
  // the module goes and every slot is unmapped.
  m.reset();
  EXPECT_EQ(count_mapped(), kept);
  EXPECT_TRUE(mapped(bases.back()));
  last.reset();
  EXPECT_EQ(count_mapped(), 0);
  EXPECT_FALSE(mapped(bases.back()));
}

// What /proc/self/smaps says is resident in [from, to) ranges, in bytes: (all, anonymous).
std::pair<std::uint64_t, std::uint64_t> resident_in(std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  std::uint64_t rss = 0, anon = 0;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      auto it = std::upper_bound(ranges.begin(), ranges.end(), std::pair<std::uintptr_t, std::uintptr_t>{lo, ~0ul});
      inside = it != ranges.begin() && std::prev(it)->second > lo;
      continue;
    }
    unsigned long kb = 0;
    if (!inside) continue;
    if (std::sscanf(line.c_str(), "Rss: %lu kB", &kb) == 1) rss += kb * 1024;
    if (std::sscanf(line.c_str(), "Anonymous: %lu kB", &kb) == 1) anon += kb * 1024;
  }
  return {rss, anon};
}

TEST(MemorySlots, AThousandInstancesAtOnceHoldWhatTheyTouchedAndGiveItBack) {
  constexpr int kInstances = 1000;
  constexpr std::uint32_t kTouched = 4;  // written pages per instance, in the image and beyond
  auto m = compile(handler_module("(i32.const 1000)"), kNative);
  ASSERT_TRUE(m);
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  for (int i = 0; i < kInstances; ++i) {
    stores.push_back(std::make_unique<Store>());
    Guest g{*stores.back(), instantiate_with_global(*stores.back(), m)};
    ASSERT_TRUE(g.inst);
    ASSERT_EQ(g.call("touch", {Value::i32(kImageAt), Value::i32(kTouched / 2)}), 0);
    ASSERT_EQ(g.call("touch", {Value::i32(6 * 65536), Value::i32(kTouched / 2)}), 0);
    ASSERT_EQ(g.peek(kImageAt + 100000), 'A');
    const MemoryInst& mem = *g.inst->memories[0];
    ranges.emplace_back(reinterpret_cast<std::uintptr_t>(mem.base), reinterpret_cast<std::uintptr_t>(mem.base) + mem.reserved);
  }
  const auto [rss, anon] = resident_in(ranges);
  std::printf("%d instances of a module with a %u KiB image: %.1f KiB resident per instance (%.1f KiB written)\n",
              kInstances, kImageLength / 1024, rss / 1024.0 / kInstances, anon / 1024.0 / kInstances);
  // The pages written, and the image's pages the reads mapped: never the whole image.
  EXPECT_GE(anon, std::uint64_t{kInstances} * kTouched * 4096);
  EXPECT_LE(anon, std::uint64_t{kInstances} * (kTouched + 2) * 4096);
  EXPECT_LT(rss, std::uint64_t{kInstances} * (kTouched + 32) * 4096);
  stores.clear();
  const auto [after_rss, after_anon] = resident_in(ranges);
  std::printf("after teardown: %.1f KiB resident in all their memories together\n", after_rss / 1024.0);
  // Slots stay with the module for its next instances, holding little; idle, nothing.
  EXPECT_LT(after_rss, rss / 20);
  (void)after_anon;
  const IdleInterval idle(std::chrono::milliseconds(20));
  ASSERT_TRUE(eventually([&] { return m->memory_image->slots->resident() == 0; }));
  EXPECT_EQ(resident_in(ranges).first, 0u);
}

// `n` instances live at once, each writing image pages, zero pages and pages it grew, then torn
// down; the next `n` see only the image and zeros.
void run_at_once(const CompiledModulePtr& m, std::size_t n, std::vector<const std::uint8_t*>* bases = nullptr) {
  std::vector<std::unique_ptr<Store>> stores;
  for (std::size_t i = 0; i < n; ++i) {
    stores.push_back(std::make_unique<Store>());
    Guest g{*stores.back(), instantiate_with_global(*stores.back(), m)};
    ASSERT_TRUE(g.inst);
    if (bases) bases->push_back(g.inst->memories[0]->base);
    expect_initial_contents(g);
    EXPECT_EQ(g.call("touch", {Value::i32(kImageAt), Value::i32(4)}), 0);
    EXPECT_EQ(g.call("touch", {Value::i32(kImageAt + kImageLength + 10), Value::i32(4)}), 0);
    EXPECT_EQ(g.call("poke", {Value::i32(0), Value::i32(9)}), 0);
    if (i % 2 == 0) {
      EXPECT_EQ(g.call("grow", {Value::i32(2)}), 8);
      EXPECT_EQ(g.call("touch", {Value::i32(8 * 65536), Value::i32(8)}), 0);
    }
  }
}

TEST(MemorySlots, AsManySlotsStayResidentAsInstancesRanAtOnce) {
  const IdleInterval idle(std::chrono::hours(1));  // no trimming here
  const std::size_t n = std::min<std::size_t>(6, exec::max_resident_slots_per_module());
  ASSERT_GE(n, 2u);
  auto m = compile(handler_module("(i32.const 1000)"), kNative);
  ASSERT_TRUE(m);
  std::vector<const std::uint8_t*> first, second;
  ASSERT_NO_FATAL_FAILURE(run_at_once(m, n, &first));
  const exec::SlotPool& pool = *m->memory_image->slots;
  EXPECT_EQ(pool.kept(), n);
  EXPECT_EQ(pool.resident(), n);
  EXPECT_GT(exec::resident_kept_bytes(), 0u);
  // The next ones get those slots, resident, and see the image and zeros again.
  ASSERT_NO_FATAL_FAILURE(run_at_once(m, n, &second));
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.resident(), n);
}

TEST(MemorySlots, IdleResidentSlotsDropTheirPages) {
  const IdleInterval idle(std::chrono::milliseconds(20));
  auto m = compile(handler_module("(i32.const 1000)"), kNative);
  ASSERT_TRUE(m);
  std::vector<const std::uint8_t*> bases;
  ASSERT_NO_FATAL_FAILURE(run_at_once(m, 6, &bases));
  const exec::SlotPool& pool = *m->memory_image->slots;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return pool.resident() == 0; }));
  std::printf("idle slots dropped their pages after %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  EXPECT_LE(pool.kept(), 4u);
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  for (const auto* b : bases)
    ranges.emplace_back(reinterpret_cast<std::uintptr_t>(b), reinterpret_cast<std::uintptr_t>(b) + exec::kGuardedSlotBytes);
  EXPECT_EQ(resident_in(ranges).first, 0u);
  // Without pages, a slot still starts as the image and zeros.
  ASSERT_NO_FATAL_FAILURE(run_at_once(m, 2));
}

TEST(MemorySlots, AForkedChildTrimsItsOwnSlots) {
  const IdleInterval idle(std::chrono::milliseconds(20));
  auto m = compile(handler_module("(i32.const 1000)"), kNative);
  ASSERT_TRUE(m);
  ASSERT_NO_FATAL_FAILURE(run_at_once(m, 3));  // the parent's trimming thread runs
  // Fork only once that thread has trimmed, so it is past its start-up: a thread still starting
  // can hold the sanitizer runtime's locks, which the child would then wait for for ever.
  const exec::SlotPool& parents = *m->memory_image->slots;
  ASSERT_TRUE(eventually([&] { return parents.resident() == 0; }));
  const pid_t child = ::fork();
  if (child == 0) {
    // Without the parent's threads: its slots must still drop their pages when idle.
    run_at_once(m, 3);
    if (::testing::Test::HasFailure()) ::_exit(2);
    const exec::SlotPool& pool = *m->memory_image->slots;
    if (pool.resident() == 0) ::_exit(3);
    ::_exit(eventually([&] { return pool.resident() == 0; }) ? 0 : 4);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MemorySlots, NoMoreIsKeptResidentThanTheBudget) {
  const IdleInterval idle(std::chrono::hours(1));
  auto m = compile(handler_module("(i32.const 1000)"), kNative);
  ASSERT_TRUE(m);
  const std::size_t before = exec::resident_kept_bytes();
  ASSERT_NO_FATAL_FAILURE(run_at_once(m, 1));
  const exec::SlotPool& pool = *m->memory_image->slots;
  ASSERT_EQ(pool.resident(), 1u);
  const std::size_t one = exec::resident_kept_bytes() - before;  // what one slot holds
  ASSERT_GT(one, 0u);
  const std::size_t budget = before + one + one + one / 2;
  const std::size_t previous = exec::set_resident_slot_budget(budget);
  ASSERT_NO_FATAL_FAILURE(run_at_once(m, 6));
  EXPECT_EQ(pool.resident(), 2u);
  EXPECT_LE(exec::resident_kept_bytes(), budget);
  EXPECT_EQ(pool.kept(), 6u);  // the others without pages
  ASSERT_NO_FATAL_FAILURE(run_at_once(m, 6));
  exec::set_resident_slot_budget(previous);
}

TEST(MemorySlots, ModulesGoWhileTheirSlotsAreTrimmed) {
  // Trimmed as soon as they come back, while their modules and last instances go on other threads.
  const IdleInterval idle(std::chrono::nanoseconds(0));
  const std::string text = handler_module("(i32.const 1000)");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 8; ++round) {
        auto m = compile(text, kInterpreted);
        ASSERT_TRUE(m);
        ASSERT_NO_FATAL_FAILURE(run_at_once(m, 3));
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Sets the process's cap on reserved slots for a scope.
struct SlotCap {
  std::size_t before;
  explicit SlotCap(std::size_t cap) : before(exec::set_reserved_slot_cap(cap)) {}
  ~SlotCap() { exec::set_reserved_slot_cap(before); }
};

// What a call ended with, as the host sees it: kind, message, and every frame of the backtrace.
std::string outcome_of(const CallResult& r) {
  std::string s = std::to_string(static_cast<int>(r.kind));
  if (r.kind == OutcomeKind::Value) {
    for (const Value& v : r.values) s += " " + std::to_string(v.as_i64());
    return s;
  }
  s += " " + r.trap.describe();
  for (const BacktraceFrame& f : r.trap.backtrace) s += " | " + std::to_string(f.function_index) + " " + f.function_name;
  return s;
}

// An instance of a module whose memories lie in guarded slots, that finds no slot of its own
// (address space short: here the cap on reserved slots), maps its memory at its size and runs
// machine code that checks each access: every access at every width and edge, across growth,
// ends as in an instance with a slot, trap text and backtrace included, both instances in one
// store taking turns.
TEST(MemoryGuard, AMemoryThatFindsNoSlotIsCheckedAndTrapsAsAGuardedOne) {
  auto m = compile(guard_module("1 3"), kNative);
  ASSERT_TRUE(m);
  Store store;
  auto slotted = instantiate(store, m, {});
  ASSERT_TRUE(slotted.has_value()) << slotted.error().display();
  ASSERT_TRUE((*slotted)->memories[0]->guarded);
  std::optional<SlotCap> cap(std::in_place, exec::reserved_slot_count());
  auto plain = instantiate(store, m, {});
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  cap.reset();
  Instance* const a = *slotted;
  Instance* const b = *plain;
  ASSERT_FALSE(b->memories[0]->guarded);
  ASSERT_TRUE(b->checked_memory0);
  EXPECT_FALSE(a->checked_memory0);
  for (std::uint64_t pages = 1; pages <= 3; ++pages) {
    SCOPED_TRACE(std::to_string(pages) + " pages");
    expect_bounds(store, b, pages);
    expect_bounds(store, a, pages);  // the same stores, so that both memories hold the same
    const std::uint64_t end = pages * 65536;
    const std::uint32_t addresses[] = {0, static_cast<std::uint32_t>(end - 4), static_cast<std::uint32_t>(end - 3),
                                       static_cast<std::uint32_t>(end), 0xffffffffu};
    for (std::size_t i = 0; i < std::size(kOffsets); ++i) {
      for (const char* op : {"load32", "load64", "load8", "wrap32"}) {
        for (std::uint32_t address : addresses) {
          const std::string name = std::string(op) + "_" + std::to_string(i);
          SCOPED_TRACE(name + " at " + std::to_string(address));
          EXPECT_EQ(outcome_of(run(store, b, name, {Value::i32(address)})),
                    outcome_of(run(store, a, name, {Value::i32(address)})));
        }
      }
    }
    for (std::uint32_t address : addresses) {
      const CallResult r = run(store, b, "via_load32", {Value::i32(address)});
      EXPECT_EQ(outcome_of(r), outcome_of(run(store, a, "via_load32", {Value::i32(address)})));
      if (r.kind == OutcomeKind::Trap) {
        EXPECT_EQ(r.trap.backtrace.size(), 2u);
      }
    }
    if (pages < 3) {
      EXPECT_EQ(run(store, a, "grow", {Value::i32(1)}).values.at(0).as_i32(), pages);
      EXPECT_EQ(run(store, b, "grow", {Value::i32(1)}).values.at(0).as_i32(), pages);
    }
  }
  EXPECT_EQ(run(store, b, "grow", {Value::i32(1)}).values.at(0).as_i32(), 0xffffffffu);
  // Both ran machine code, each its own.
  const exec::CompiledFunction& f = m->functions[b->export_func("load32_0")->index - m->imported_funcs];
  EXPECT_NE(f.native, nullptr);
  EXPECT_NE(f.native_checked, nullptr);
  EXPECT_NE(f.native, f.native_checked);
}

// A module whose first instantiation finds no slot keeps all its memories out of slots, with
// checked code (the same as when mmap refuses the reservation, below); once the cap allows,
// later modules get slots again.
TEST(MemoryGuard, AModuleWhoseFirstMemoryFindsNoSlotChecksEveryAccess) {
  auto m = compile(guard_module("1 2"), kNative);
  ASSERT_TRUE(m);
  {
    SlotCap cap(0);
    Store store;
    auto inst = instantiate(store, m, {});
    ASSERT_TRUE(inst.has_value()) << inst.error().display();
    EXPECT_FALSE((*inst)->memories[0]->guarded);
    EXPECT_FALSE((*inst)->checked_memory0);  // the module's own code checks already
    expect_bounds(store, *inst, 1);
  }
  Store store;
  auto inst = instantiate(store, m, {});
  ASSERT_TRUE(inst.has_value());
  EXPECT_FALSE((*inst)->memories[0]->guarded);
  auto other = compile(guard_module("1 2"), kNative);
  ASSERT_TRUE(other);
  auto again = instantiate(store, other, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->memories[0]->guarded);
}

TEST(MemoryGuard, WithoutAddressSpaceForSlotsAccessesAreChecked) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlimit limit{pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (256u << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    // Compiled here: its first instantiation decides, without room for a slot.
    auto m = compile_module(test_support::wat(guard_module("1 2")), kNative);
    if (!m) ::_exit(3);
    for (int i = 0; i < 2; ++i) {
      Store store;
      auto inst = instantiate(store, *m, {});
      if (!inst || (*inst)->memories[0]->guarded) ::_exit(4);
      CallResult r = run(store, *inst, "load32_0", {Value::i32(65533)});
      if (r.kind != OutcomeKind::Trap || r.trap.message != "out of bounds memory access") ::_exit(5);
      if (run(store, *inst, "load32_1", {Value::i32(0)}).kind != OutcomeKind::Value) ::_exit(6);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
