/*
 * Keeps the run-time state of wasm programs and puts their results into words. A Store owns the
 * memories, tables, globals, functions, exceptions and instances of a run, and refuses memories,
 * tables and instances past a count limit. Growing a memory or table first checks its own limits,
 * then asks the optional ResourceLimiter, and only then changes the object, so a refusal leaves it
 * as it was. Small memories and value stacks that are freed go into per-thread caches, matched by
 * exact size, where the next request on that thread looks before it maps or allocates. The GC heap
 * is created on first use.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "wasm/instance.h"
#include "wasm/runtime.h"
#include "wasm/store.h"
#include "wasm/trap.h"
#include "gc_heap.h"
#include "memory_image.h"

#if defined(KELV_SANITIZE)
#include <sanitizer/asan_interface.h>
#endif

namespace wasm {

// ---- Traps ----

std::string_view trap_message(TrapKind kind) noexcept {
  switch (kind) {
    case TrapKind::Unreachable: return "unreachable";
    case TrapKind::IntegerDivideByZero: return "integer divide by zero";
    case TrapKind::IntegerOverflow: return "integer overflow";
    case TrapKind::InvalidConversion: return "invalid conversion to integer";
    case TrapKind::OutOfBoundsMemory: return "out of bounds memory access";
    case TrapKind::OutOfBoundsTable: return "out of bounds table access";
    case TrapKind::UndefinedElement: return "undefined element";
    case TrapKind::UninitializedElement: return "uninitialized element";
    case TrapKind::IndirectCallTypeMismatch: return "indirect call type mismatch";
    case TrapKind::CallStackExhausted: return "call stack exhausted";
    case TrapKind::NullReference: return "null reference";
    case TrapKind::NullFunctionReference: return "null function reference";
    case TrapKind::UncaughtException: return "uncaught exception";
    case TrapKind::Host: return "host function failed";
    case TrapKind::CastFailure: return "cast failure";
    case TrapKind::NullStructReference: return "null structure reference";
    case TrapKind::NullArrayReference: return "null array reference";
    case TrapKind::NullI31Reference: return "null i31 reference";
    case TrapKind::OutOfBoundsArray: return "out of bounds array access";
    case TrapKind::HeapExhausted: return "out of memory: GC heap limit reached";
  }
  // Reached only by a value that no case names. With no `default` in the switch, compilers can
  // warn when a new kind is added without its text.
  return "trap";
}

std::string_view outcome_name(OutcomeKind kind) noexcept {
  switch (kind) {
    case OutcomeKind::Value: return "value";
    case OutcomeKind::Trap: return "trap";
    case OutcomeKind::OutOfFuel: return "out of fuel";
    case OutcomeKind::Interrupted: return "interrupted";
    case OutcomeKind::Exit: return "exit";
  }
  return "unknown";
}

std::string Trap::describe() const {
  std::string out = message;
  for (const auto& f : backtrace) {
    out += "\n  at ";
    if (!f.module_name.empty()) out += f.module_name + "!";
    out += f.function_name.empty() ? "<unnamed>" : f.function_name;
    out += " (func " + std::to_string(f.function_index) + ")";
    if (!f.file.empty()) {
      out += " at " + f.file;
      if (f.line != 0) {
        out += ":" + std::to_string(f.line);
        if (f.column != 0) out += ":" + std::to_string(f.column);
      }
    }
  }
  return out;
}

// Integers print unsigned, so an i32 of -1 reads `i32:4294967295`. Floats print twice because %g
// keeps six significant digits: the hex bits tell apart close values and different NaNs.
std::string to_string(const Value& v) {
  char buf[96];
  switch (v.kind) {
    case Value::Kind::I32: std::snprintf(buf, sizeof buf, "i32:%" PRIu32, v.as_i32()); break;
    case Value::Kind::I64: std::snprintf(buf, sizeof buf, "i64:%" PRIu64, v.as_i64()); break;
    case Value::Kind::F32: std::snprintf(buf, sizeof buf, "f32:%g (0x%08" PRIx32 ")", v.as_f32(), v.as_i32()); break;
    case Value::Kind::F64: std::snprintf(buf, sizeof buf, "f64:%g (0x%016" PRIx64 ")", v.as_f64(), v.as_i64()); break;
    case Value::Kind::V128:
      // The high half goes first, so the 32 digits read as one number, most significant digit on
      // the left.
      std::snprintf(buf, sizeof buf, "v128:0x%016" PRIx64 "%016" PRIx64, v.high, v.bits);
      break;
    case Value::Kind::FuncRef: std::snprintf(buf, sizeof buf, "funcref:%" PRIx64, v.bits); break;
    case Value::Kind::ExternRef: std::snprintf(buf, sizeof buf, "externref:%" PRIx64, v.bits); break;
    case Value::Kind::ExnRef: std::snprintf(buf, sizeof buf, "exnref:%" PRIx64, v.bits); break;
    case Value::Kind::AnyRef: std::snprintf(buf, sizeof buf, "anyref:%" PRIx64, v.bits); break;
  }
  return buf;
}

// ---- Limiter ----

bool MemoryLimiter::memory_growing(std::uint64_t current, std::uint64_t desired, const std::optional<std::uint64_t>&) {
  // The limit is compared with the size this one memory would have, and a desired size equal to
  // the limit passes. memory_used_ receives only the difference: growing from 65536 to 196608
  // bytes adds 131072.
  if (memory_limit_ && *memory_limit_ < desired) return false;
  memory_used_ += desired - current;
  return true;
}

// GC heap growth follows the same limit and adds to the same memory_used_ total as linear memories
// do.
bool MemoryLimiter::gc_heap_growing(std::uint64_t current, std::uint64_t desired) {
  if (memory_limit_ && *memory_limit_ < desired) return false;
  memory_used_ += desired - current;
  return true;
}

bool MemoryLimiter::table_growing(std::uint64_t, std::uint64_t, const std::optional<std::uint64_t>&) { return true; }

// ---- Memories ----

namespace {

// Small memories (a handler's is often a page or a few) come and go with every instance: each
// thread keeps a few of their mappings, zeroed, for the next memory of the same size, instead of
// unmapping and mapping again (two system calls and a page fault on every page touched).
// Bounded in count and size, so what stays resident is a few hundred KiB per thread.
constexpr std::size_t kPooledMemoryBytes = 256 * 1024;
// With the size bound above, one thread's pool holds at most 8 x 256 KiB = 2 MiB of mappings.
constexpr std::size_t kPooledMemories = 8;

class MemoryPool {
 public:
  ~MemoryPool() {
    // Cleared before the unmapping. The flag is a separate thread_local without a destructor, so a
    // memory destroyed later on this thread can still read it and then avoids the pool.
    alive_ = false;
    for (std::size_t i = 0; i < count_; ++i) ::munmap(entries_[i].base, entries_[i].size);
  }
  static bool alive() noexcept { return alive_; }
  // A zeroed mapping of exactly `size` bytes, or nullptr.
  std::uint8_t* take(std::size_t size) noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      if (entries_[i].size != size) continue;
      std::uint8_t* base = entries_[i].base;
      // The last entry fills the hole, keeping entries 0 to count_ - 1 in use without shifting.
      // The base was copied out first because this overwrites it.
      entries_[i] = entries_[--count_];
      return base;
    }
    return nullptr;
  }
  // Keeps a mapping the caller has zeroed; false when the pool is full.
  bool give(std::uint8_t* base, std::size_t size) noexcept {
    if (count_ == kPooledMemories) return false;
    entries_[count_++] = {base, size};
    return true;
  }

 private:
  struct Entry {
    std::uint8_t* base = nullptr;
    std::size_t size = 0;
  };
  std::array<Entry, kPooledMemories> entries_{};
  std::size_t count_ = 0;
  // Memories freed while the thread exits, after its pool is gone, are unmapped.
  static inline thread_local bool alive_ = true;
};

thread_local MemoryPool t_memory_pool;

// Only a private mapping whose whole length is in use qualifies. Memories inside a reservation are
// excluded since their pages past `size` are opened by mprotect as they grow, and they are not
// separate mappings to hand on.
bool poolable(const MemoryInst& m) noexcept {
  return !m.shared && !m.in_reservation && m.reserved == m.size && m.size <= kPooledMemoryBytes;
}

}  // namespace

MemoryInst::~MemoryInst() {
  if (base == nullptr) return;
  // A memory placed in a slot goes back to the slot, which takes over the base; it must be neither
  // pooled nor unmapped here.
  if (slot) {
    slot->give(base, size);
    return;
  }
  if (poolable(*this) && MemoryPool::alive()) {
    // The pool promises zeroed bytes and wasm code expects a new memory to read as zero, so the
    // old contents must go before the mapping is handed on. A full pool refuses it, and it is
    // unmapped below.
    std::memset(base, 0, size);
    if (t_memory_pool.give(base, reserved)) return;
  }
  ::munmap(base, reserved);
}

// Returns the page count before the growth, or nullopt with base, size and reserved unchanged. A
// new memory gets its first pages here too, starting from a null base. The base may move, so
// pointers and spans taken earlier must not be used after a successful call.
std::optional<std::uint64_t> MemoryInst::grow(std::uint64_t delta, ResourceLimiter* limiter) {
  const std::uint64_t old_pages = pages();
  // Written as a subtraction so that a huge delta cannot wrap: with max_pages 10 and 8 pages in
  // use, delta 3 fails because 8 > 10 - 3.
  if (delta > max_pages || old_pages > max_pages - delta) return std::nullopt;
  const std::uint64_t new_size = (old_pages + delta) * kPageSize;
  if (new_size > kMaxMemoryBytes) return std::nullopt;
  if (limiter != nullptr &&
      !limiter->memory_growing(size, new_size, has_max ? std::optional(max_pages * kPageSize) : std::nullopt)) {
    return std::nullopt;
  }
  // Growth by zero still passes through the checks and the limiter, but must stop before the
  // mapping code: mmap rejects a length of 0. A new memory of zero pages therefore keeps a null
  // base.
  if (delta == 0) return old_pages;
  if (in_reservation) {
    // Within the reservation (it covers the maximum): a protection change, no copy, no move.
    if (::mprotect(base + size, new_size - size, PROT_READ | PROT_WRITE) != 0) return std::nullopt;
    // `reserved` stays as it is, since only the accessible part has grown.
    size = new_size;
    return old_pages;
  }
  // One read-write mapping of exactly the memory's size; growth extends it in place when the
  // kernel can and moves it otherwise (every access reads `base`, nothing caches it across a
  // call). Unmapping a small mapping is far cheaper than tearing down a 4 GiB reservation.
  void* p = base == nullptr && !shared && new_size <= kPooledMemoryBytes && MemoryPool::alive()
                ? t_memory_pool.take(new_size)
                : nullptr;
  if (p == nullptr) {
    // mremap keeps the old bytes, and the added pages of an anonymous mapping read as zero. It
    // needs _GNU_SOURCE, defined before the first system header.
    p = base == nullptr
            ? ::mmap(nullptr, new_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
            : ::mremap(base, reserved, new_size, MREMAP_MAYMOVE);
  }
  // A failed mremap leaves the old mapping in place, and no field has been written yet, so the
  // memory keeps working at its old size.
  if (p == MAP_FAILED) return std::nullopt;
  base = static_cast<std::uint8_t*>(p);
  reserved = new_size;
  size = new_size;
  return old_pages;
}

std::optional<std::span<std::uint8_t>> MemoryInst::view(std::uint64_t offset, std::uint64_t length) noexcept {
  // Testing offset first keeps `size - offset` from wrapping. With size 65536 and offset 65530, a
  // length of 6 passes and 10 fails; offset == size with length 0 gives an empty span.
  if (offset > size || length > size - offset) return std::nullopt;
  return std::span<std::uint8_t>(base + offset, length);
}

namespace {

// Whether `t` may grow by `delta` elements: its limits, then the limiter.
bool table_may_grow(const TableInst& t, std::uint64_t delta, ResourceLimiter* limiter) {
  const std::uint64_t old = t.size();
  // Without a declared maximum, the limit follows the index type: 2^32 elements for 64-bit tables,
  // 2^32 - 1 for 32-bit ones. The 2^28 cap below is tighter than both.
  const std::uint64_t limit = t.has_max ? t.max : (t.is64 ? (std::uint64_t{1} << 32) : 0xffffffffull);
  if (delta > limit || old > limit - delta) return false;
  // Keep tables within what a vector can hold without surprising the host.
  if (old + delta > (std::uint64_t{1} << 28)) return false;
  // The limiter comes last, so it is asked only about growth that the table's own limits already
  // allow.
  return limiter == nullptr ||
         limiter->table_growing(old, old + delta, t.has_max ? std::optional(t.max) : std::nullopt);
}

}  // namespace

// New elements are all set to `init`. Returns the old size, which is also the index of the first
// new element.
std::optional<std::uint64_t> TableInst::grow(std::uint64_t delta, void* init, ResourceLimiter* limiter) {
  const std::uint64_t old = size();
  if (!table_may_grow(*this, delta, limiter)) return std::nullopt;
  elements.resize(old + delta, init);
  return old;
}

// ---- Value stacks ----

namespace {

// The freed value stacks of one thread. Under AddressSanitizer a kept stack is poisoned, so a
// use of a stack whose store is gone is still caught.
struct FreedValueStacks {
  struct Entry {
    std::uint64_t* stack;
    std::size_t slots;
  };
  // Entries 0 to count - 1 own their stacks; what lies beyond is stale and must not be freed.
  Entry entries[kKeptValueStacks] = {};
  int count = 0;
  bool gone = false;  // the thread is ending: stacks freed from here on are released at once
  FreedValueStacks() = default;
  FreedValueStacks(const FreedValueStacks&) = delete;
  FreedValueStacks& operator=(const FreedValueStacks&) = delete;
  ~FreedValueStacks() {
    while (count > 0) {
      const Entry e = entries[--count];
#if defined(KELV_SANITIZE)
      // The poison has to be lifted before the allocator gets the block back.
      __asan_unpoison_memory_region(e.stack, e.slots * sizeof(std::uint64_t));
#endif
      delete[] e.stack;
    }
    gone = true;
  }
};
thread_local FreedValueStacks t_freed_value_stacks;

// Not inlined, each: an execution's fiber may end on another thread than it began on, and the
// compiler must not reuse a thread-local address it computed before a switch.
[[gnu::noinline]] FreedValueStacks& freed_value_stacks() noexcept {
  asm volatile("" ::: "memory");
  return t_freed_value_stacks;
}

}  // namespace

// The stack's contents are indeterminate, whether reused or new: callers must write a slot before
// reading it. The returned owner carries the slot count in its deleter, so destroying it files the
// stack under the right size.
[[gnu::noinline]] ValueStack acquire_value_stack(std::size_t slots) {
  FreedValueStacks& freed = freed_value_stacks();
  // Searches from the newest entry back. Only an exact slot count matches; a larger stack is
  // passed over.
  for (int i = freed.count - 1; i >= 0; --i) {
    if (freed.entries[i].slots != slots) continue;
    std::uint64_t* stack = freed.entries[i].stack;
    freed.entries[i] = freed.entries[--freed.count];
#if defined(KELV_SANITIZE)
    __asan_unpoison_memory_region(stack, slots * sizeof(std::uint64_t));
#endif
    return ValueStack(stack, detail::ValueStackRelease{slots});
  }
  return ValueStack(new std::uint64_t[slots], detail::ValueStackRelease{slots});
}

// Runs when a ValueStack is destroyed and files the stack with the thread doing so, which need not
// be the one that acquired it.
[[gnu::noinline]] void detail::ValueStackRelease::operator()(std::uint64_t* stack) const noexcept {
  FreedValueStacks& freed = freed_value_stacks();
  if (freed.gone || freed.count == kKeptValueStacks) {
    delete[] stack;
    return;
  }
#if defined(KELV_SANITIZE)
  __asan_poison_memory_region(stack, slots * sizeof(std::uint64_t));
#endif
  freed.entries[freed.count++] = {stack, slots};
}

// Counts the calling thread's kept stacks only.
int kept_value_stacks() noexcept {
  return freed_value_stacks().count;
}

// ---- Store ----

Store::Store(StoreConfig config) : config_(config) {
  // Without configured fuel, fuel_ keeps its initial value.
  if (config_.fuel) fuel_ = *config_.fuel;
}

// Defined here because destroying heap_ needs the complete GcHeap type, which gc_heap.h supplies.
Store::~Store() = default;

// Stores data under a key, replacing what the key had. A null key marks a free entry in
// host_data_first_, so callers need a non-null key of their own.
void Store::set_further_host_data(const void* key, std::shared_ptr<const void> data) {
  const auto replace = [&](auto& entries) {
    for (auto& [k, d] : entries) {
      if (k == key) {
        // Moving here does not spoil the later steps: it happens only on a match, and a match ends
        // the whole call.
        d = std::move(data);
        return true;
      }
    }
    return false;
  };
  // Both lists are searched before a free entry is taken; otherwise a key already in host_data_
  // could end up stored twice.
  if (replace(host_data_first_) || replace(host_data_)) return;
  for (auto& [k, d] : host_data_first_) {
    if (k == nullptr) {
      k = key;
      d = std::move(data);
      return;
    }
  }
  host_data_.emplace_back(key, std::move(data));
}

exec::GcHeap& Store::heap() {
  if (!heap_) heap_ = std::make_unique<exec::GcHeap>(*this);
  return *heap_;
}

// Counts roots per reference, so a value rooted twice needs two unroot calls. Nulls,
// non-references and references outside this store's GC heap are ignored, and no heap is created
// for them.
void Store::root(const Value& v) {
  if (v.is_ref() && v.bits != 0 && heap_ && heap_->contains(v.bits)) ++host_roots_[v.bits];
}

// Does nothing for a value that was never rooted. The entry is erased when its count reaches zero.
void Store::unroot(const Value& v) {
  auto it = host_roots_.find(v.bits);
  if (it != host_roots_.end() && --it->second == 0) host_roots_.erase(it);
}

void Store::collect_garbage() {
  if (heap_) heap_->collect(nullptr);
}

std::uint64_t Store::gc_heap_bytes() const noexcept { return heap_ ? heap_->live_bytes() : 0; }

// The std::function and the plain function pointer exclude each other: setting either clears the
// other. Both setters also restart the count towards the next yield.
void Store::set_fuel_yield(std::uint64_t interval, std::function<void(Store&)> callback) {
  yield_interval_ = interval;
  yield_callback_ = std::move(callback);
  yield_function_ = nullptr;
  since_yield_ = 0;
}

void Store::set_fuel_yield_function(std::uint64_t interval, void (*callback)(Store&)) noexcept {
  yield_interval_ = interval;
  yield_function_ = callback;
  if (yield_callback_) yield_callback_ = nullptr;
  since_yield_ = 0;
}

// Memory 0 of a module may be placed by place_memory0; other memories, and a memory 0 it answers
// Plain for, are mapped by MemoryInst::grow. On an error the unfinished memory is destroyed and
// the store's list is unchanged.
std::expected<MemoryInst*, ExecError> Store::new_memory(std::uint64_t min_pages, std::optional<std::uint64_t> max_pages,
                                                        bool is64, bool shared,
                                                        const exec::CompiledModule* memory0_of) {
  if (memories_.size() >= kMaxMemoriesPerStore) {
    return std::unexpected(ExecError(ExecErrorCode::ResourceExhausted, "memory count limit exceeded"));
  }
  auto mem = std::make_unique<MemoryInst>();
  // Limits in pages: 65536 pages of 64 KiB are the 4 GiB a 32-bit address reaches.
  const std::uint64_t type_limit = is64 ? (std::uint64_t{1} << 48) : 65536;
  mem->is64 = is64;
  mem->shared = shared;
  mem->has_max = max_pages.has_value();
  mem->max_pages = std::min(max_pages.value_or(type_limit), type_limit);
  // Must come before `min_pages * kPageSize` below, which could overflow for a huge minimum.
  if (min_pages > kMaxMemoryBytes / kPageSize) {
    return std::unexpected(ExecError(ExecErrorCode::ResourceExhausted, "memory size exceeds the engine's limit"));
  }
  if (memory0_of != nullptr) {
    // place_memory0 is not given the limiter, so it is asked here, with a current size of 0. The
    // grow call further down then passes nullptr, or the same pages would be counted twice.
    if (limiter_ != nullptr && !limiter_->memory_growing(0, min_pages * kPageSize,
                                                         mem->has_max ? std::optional(mem->max_pages * kPageSize)
                                                                      : std::nullopt)) {
      return std::unexpected(ExecError(ExecErrorCode::ResourceExhausted, "memory of " + std::to_string(min_pages) +
                                                                             " pages refused by the resource limiter"));
    }
    switch (exec::place_memory0(*mem, *memory0_of)) {
      case exec::Placement::Slot:
        memories_.push_back(std::move(mem));
        return memories_.back().get();
      case exec::Placement::Plain:
        break;
    }
    // Asked already.
    if (!mem->grow(min_pages, nullptr)) {
      return std::unexpected(ExecError(ExecErrorCode::ResourceExhausted, "memory of " + std::to_string(min_pages) +
                                                                             " pages cannot be mapped"));
    }
    memories_.push_back(std::move(mem));
    return memories_.back().get();
  }
  if (!mem->grow(min_pages, limiter_)) {
    return std::unexpected(ExecError(ExecErrorCode::ResourceExhausted,
                                     "memory of " + std::to_string(min_pages) + " pages refused by the resource limiter"));
  }
  memories_.push_back(std::move(mem));
  // The list holds owning pointers, so the returned address stays valid when later memories make
  // the list reallocate.
  return memories_.back().get();
}

std::expected<TableInst*, ExecError> Store::new_table(Value::Kind elem, std::uint64_t min,
                                                      std::optional<std::uint64_t> max, bool is64, void* init) {
  return new_table(canon_of_kind(elem), min, max, is64, init);
}

// `contents` is used only when it has exactly `min` elements; otherwise every element starts as
// `init`.
std::expected<TableInst*, ExecError> Store::new_table(const CanonType& elem, std::uint64_t min,
                                                      std::optional<std::uint64_t> max, bool is64, void* init,
                                                      std::span<void* const> contents) {
  if (tables_.size() >= kMaxTablesPerStore) {
    return std::unexpected(ExecError(ExecErrorCode::ResourceExhausted, "table count limit exceeded"));
  }
  TableInst t;
  t.elem_kind = value_kind(elem);
  t.elem_type = elem;
  t.has_max = max.has_value();
  t.max = max.value_or(0);
  t.is64 = is64;
  // Given contents are written once, not after a fill with `init`.
  const bool from_contents = !contents.empty() && contents.size() == min;
  // The table is still empty, so `min` is the whole growth. If contents are refused, the next
  // branch reports the error without calling grow, which would ask the limiter again.
  if (from_contents && table_may_grow(t, min, limiter_)) {
    t.elements.assign(contents.begin(), contents.end());
  } else if (from_contents || !t.grow(min, init, limiter_)) {
    return std::unexpected(ExecError(ExecErrorCode::ResourceExhausted,
                                     "table of " + std::to_string(min) + " elements refused by the resource limiter"));
  }
  return &tables_.push_back(std::move(t));
}

GlobalInst* Store::new_global(Value::Kind kind, bool mutable_, Value init) {
  return new_global(canon_of_kind(kind), mutable_, init);
}

GlobalInst* Store::new_global(const CanonType& type, bool mutable_, Value init) {
  GlobalInst g;
  // Derived from the type, so kind and type cannot disagree.
  g.kind = value_kind(type);
  g.type = type;
  g.mutable_ = mutable_;
  g.set(init);
  return &globals_.push_back(g);
}

TagInst* Store::new_tag(const FuncSig* sig) {
  return &tags_.push_back(TagInst{sig});
}

FuncInst* Store::new_func(FuncInst f) {
  return &funcs_.push_back(std::move(f));
}

// The payload is copied, so the caller's cells need to live only for this call.
ExnInst* Store::new_exception(const TagInst* tag, std::span<const std::uint64_t> payload) {
  return &exceptions_.push_back(ExnInst{tag, std::vector<std::uint64_t>(payload.begin(), payload.end())});
}

// Takes ownership either way: when the limit is reached, the instance is destroyed as the call
// ends.
std::expected<Instance*, ExecError> Store::adopt_instance(std::unique_ptr<Instance> instance) {
  if (instances_.size() >= kMaxInstancesPerStore) {
    return std::unexpected(ExecError(ExecErrorCode::ResourceExhausted, "instance count limit exceeded"));
  }
  instances_.push_back(std::move(instance));
  return instances_.back().get();
}

}  // namespace wasm
