// Runtime objects owned by a store: linear memories, tables, globals, tags, function and
// exception instances. Their layout is what the interpreter reads directly, so the hot fields are
// plain public members; everything that changes sizes goes through the store's resource limiter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wasm/exec_error.h"
#include "wasm/trap.h"
#include "wasm/types.h"
#include "wasm/value.h"

namespace wasm {

class Instance;
class Store;
struct HostContext;
namespace exec {
struct CompiledFunction;
}

// Asked before every memory and table growth, the initial allocation of a memory included.
class ResourceLimiter {
 public:
  virtual ~ResourceLimiter() = default;
  // Sizes in bytes. Returning false refuses the growth (memory.grow answers -1; a refused initial
  // allocation fails the instantiation). The maximum comes by reference: an optional passed by
  // value is loaded whole just after its flag was written alone, which stalls every call.
  virtual bool memory_growing(std::uint64_t current, std::uint64_t desired,
                              const std::optional<std::uint64_t>& maximum) = 0;
  // Sizes in elements.
  virtual bool table_growing(std::uint64_t current, std::uint64_t desired,
                             const std::optional<std::uint64_t>& maximum) = 0;
  // Bytes of the store's GC heap budget (objects of struct and array types). Returning false
  // makes the allocation that needed more trap (after a collection did not free enough).
  virtual bool gc_heap_growing(std::uint64_t current, std::uint64_t desired) {
    (void)current;
    (void)desired;
    return true;
  }
};

// The limiter every store of the runtime uses: an optional byte limit for each memory's own
// size (the GC heap's included), and the sum of every growth it allowed (initial allocations
// included).
class MemoryLimiter final : public ResourceLimiter {
 public:
  explicit MemoryLimiter(std::optional<std::uint64_t> memory_limit = std::nullopt)
      : memory_limit_(memory_limit) {}
  bool memory_growing(std::uint64_t current, std::uint64_t desired,
                      const std::optional<std::uint64_t>& maximum) override;
  bool table_growing(std::uint64_t current, std::uint64_t desired,
                     const std::optional<std::uint64_t>& maximum) override;
  // The GC heap counts like a memory: bounded by the same limit, added to the sum.
  bool gc_heap_growing(std::uint64_t current, std::uint64_t desired) override;
  std::uint64_t memory_used() const noexcept { return memory_used_; }
  std::optional<std::uint64_t> memory_limit() const noexcept { return memory_limit_; }

 private:
  std::optional<std::uint64_t> memory_limit_;
  std::uint64_t memory_used_ = 0;
};

// A canonical defined type of the engine: function, struct or array type after iso-recursive
// canonicalisation of its recursion group. Two types are the same exactly when their pointers
// are equal, across modules and stores (call_indirect, casts and import checks compare
// pointers); entries live as long as the process. For function types `params`/`results` give
// the host's view of the signature; struct and array types carry their field layout.
struct FuncSig;

// A value type with a concrete heap type replaced by its canonical definition (`def`); `type`
// then keeps kind, nullability and a zero index.
struct CanonType {
  ValType type;
  const FuncSig* def = nullptr;
  friend bool operator==(const CanonType&, const CanonType&) = default;
};

// A field of a struct or the element of an array: storage kind (packed i8/i16 included), its
// byte offset inside the object's payload and mutability.
struct FieldLayout {
  CanonType type;
  std::uint32_t offset = 0;
  std::uint8_t size = 0;  // bytes: 1, 2, 4, 8 or 16
  bool mutable_ = false;
  bool is_ref = false;
};

struct FuncSig {
  std::vector<Value::Kind> params;
  std::vector<Value::Kind> results;
  std::uint32_t param_slots = 0;   // 64-bit slots taken by the parameters (v128 takes two)
  std::uint32_t result_slots = 0;
  CompositeKind composite = CompositeKind::Func;
  bool final = true;
  // Declared supertype chain from the root to this type itself: `b` is a supertype of `a`
  // exactly when a->supers[b->supers.size() - 1] == b.
  std::vector<const FuncSig*> supers;
  std::vector<CanonType> param_types, result_types;  // functions
  std::vector<FieldLayout> fields;                   // struct fields; an array's element
  std::uint32_t struct_size = 0;                     // bytes of a struct's payload
  bool has_refs = false;                             // some field holds a reference
};
// The canonical function type with these (host-view) parameters and results: references are the
// nullable abstract ones (funcref, externref, exnref, anyref).
const FuncSig* intern_sig(std::span<const Value::Kind> params, std::span<const Value::Kind> results);

// Declared subtyping between canonical types (reflexive).
inline bool is_subtype(const FuncSig* a, const FuncSig* b) noexcept {
  if (a == b) return true;
  const std::size_t d = b->supers.size();
  return d != 0 && d <= a->supers.size() && a->supers[d - 1] == b;
}
// Subtyping of canonical value types (heap types, nullability, the abstract hierarchy).
bool val_subtype(const CanonType& a, const CanonType& b) noexcept;
// The host-side kind of a canonical value type.
Value::Kind value_kind(const CanonType& t) noexcept;
// The nullable abstract type the host means by a kind (funcref, externref, exnref, anyref).
CanonType canon_of_kind(Value::Kind k) noexcept;
std::string to_string(const CanonType& t);

inline constexpr std::uint64_t kPageSize = 65536;
// The largest memory the engine maps (4 GiB for 32-bit memories; 64-bit ones are capped here).
inline constexpr std::uint64_t kMaxMemoryBytes = std::uint64_t{1} << 34;

namespace exec {
class SlotPool;
}

struct MemoryInst {
  std::uint8_t* base = nullptr;  // moves on growth: a cached copy is reloaded after any call or growth
  std::uint64_t size = 0;        // bytes currently accessible
  std::uint64_t max_pages = 0;   // the declared maximum, or the index type's limit
  bool has_max = false;
  bool is64 = false;
  bool shared = false;
  std::size_t reserved = 0;      // bytes of address space held from `base` (one munmap frees it all)
  // The memory lies in address space reserved up to its maximum: growth makes more of it
  // accessible and never moves it.
  bool in_reservation = false;
  // Past its size up to the end of the reservation nothing is accessible: 4 GiB and a guard
  // (see memory_image.h), so native code leaves bounds checks to the fault.
  bool guarded = false;
  bool imaged = false;  // holds its module's memory image (copy-on-write)
  // The module's pool the reservation goes back to on teardown (memory 0 of an instance).
  std::shared_ptr<exec::SlotPool> slot;

  MemoryInst() = default;
  MemoryInst(const MemoryInst&) = delete;
  MemoryInst& operator=(const MemoryInst&) = delete;
  ~MemoryInst();

  std::uint64_t pages() const noexcept { return size / kPageSize; }
  // Grows by `delta` pages after asking the limiter; returns the old size in pages, or nothing
  // when the growth is refused or impossible.
  std::optional<std::uint64_t> grow(std::uint64_t delta, ResourceLimiter* limiter);
  // Bounds-checked view of [offset, offset + length).
  std::optional<std::span<std::uint8_t>> view(std::uint64_t offset, std::uint64_t length) noexcept;
};

struct TableInst {
  std::vector<void*> elements;  // funcref: FuncInst*, externref: host pointer; nullptr is null
  Value::Kind elem_kind = Value::Kind::FuncRef;
  CanonType elem_type{ValType::funcref()};
  std::uint64_t max = 0;
  bool has_max = false;
  bool is64 = false;
  // Defined by an instance that does not export it, so only that instance's code reaches it: its
  // elements may then be the module's shared function instances (`FuncInst::shared`), which
  // stand for that instance's functions and are resolved through it when read as values.
  bool holds_shared = false;

  std::uint64_t size() const noexcept { return elements.size(); }
  std::optional<std::uint64_t> grow(std::uint64_t delta, void* init, ResourceLimiter* limiter);
};

struct GlobalInst {
  std::uint64_t bits = 0;
  std::uint64_t high = 0;  // v128 upper half
  Value::Kind kind = Value::Kind::I32;
  bool mutable_ = false;
  CanonType type{ValType::i32()};

  Value get() const { return Value{kind, bits, high}; }
  void set(const Value& v) {
    bits = v.bits;
    high = v.high;
  }
};

struct TagInst {
  const FuncSig* sig = nullptr;  // exception payload = the parameters
};

// A thrown exception (exnref points at one). Payload in 64-bit slots.
struct ExnInst {
  const TagInst* tag = nullptr;
  std::vector<std::uint64_t> payload;
};

// A host function: reads its arguments from and writes its results to the same slot span
// (arguments first, then results overwrite from slot 0). Returning a Trap stops the guest.
struct HostContext;
using HostFn = std::function<std::optional<Trap>(HostContext&, std::span<std::uint64_t> slots)>;

struct FuncInst {
  const FuncSig* sig = nullptr;
  Instance* instance = nullptr;                // for guest functions
  const exec::CompiledFunction* code = nullptr;      // translated body; nullptr for host functions
  std::uint32_t index = 0;                     // function index in its module
  std::shared_ptr<const HostFn> host;          // host functions only

  // One of a module's shared function instances: a guest function without an instance, which
  // runs in whichever instance reaches it (see Instance::function).
  bool shared() const noexcept { return instance == nullptr && code != nullptr; }
};

}  // namespace wasm
