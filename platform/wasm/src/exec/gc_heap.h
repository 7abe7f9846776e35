// The garbage-collected heap of one store: struct and array objects, and boxes for host values
// made internal (any.convert_extern) and i31 values made external (extern.convert_any).
//
// References are object addresses; an i31 is unboxed (value << 1 | 1), so bit 0 tells them
// apart. Every object is its own allocation; the heap keeps the set of live object addresses.
//
// Collection is mark-and-sweep, run when the bytes allocated since the last collection exceed
// the live bytes after it (at least 1 MiB). Roots: the store's globals, tables, exception
// payloads, instances' element segments, the host's roots (`Store::root`), and the value stacks
// of the store's running executions, scanned conservatively: every 64-bit cell below the
// current top of each stack that equals the address of a live object keeps it alive. A
// conservative scan may keep garbage, never frees a reachable object: the guest only ever holds
// references in those places and in other objects' fields, which are traced precisely.
//
// Bytes are counted against the store: `StoreConfig::max_gc_heap_bytes` bounds the heap and
// the store's resource limiter is asked before the heap's budget grows; a refused allocation
// (after a collection) traps with HeapExhausted instead of exhausting the host.
#pragma once

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wasm/runtime.h"

namespace wasm {
class Store;
}

namespace wasm::exec {

struct ExecState;

enum class ObjKind : std::uint8_t { Struct, Array, HostBox, I31Box };

struct alignas(16) GcObject {
  const FuncSig* type = nullptr;  // struct or array type; nullptr for boxes
  std::uint32_t length = 0;       // array elements
  ObjKind kind = ObjKind::Struct;
  bool marked = false;
  std::uint64_t payload_bytes = 0;

  std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
  // The boxed word of a box.
  std::uint64_t& boxed() noexcept { return *reinterpret_cast<std::uint64_t*>(data()); }
};
static_assert(sizeof(GcObject) == 32);

inline bool is_i31(std::uint64_t r) noexcept { return (r & 1) != 0; }
inline std::uint64_t make_i31(std::uint32_t v) noexcept { return (std::uint64_t{v & 0x7fffffffu} << 1) | 1; }
inline std::uint32_t i31_u(std::uint64_t r) noexcept { return static_cast<std::uint32_t>(r >> 1) & 0x7fffffffu; }
inline std::int32_t i31_s(std::uint64_t r) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(r >> 1) << 1) >> 1;
}
inline GcObject* as_object(std::uint64_t r) noexcept { return reinterpret_cast<GcObject*>(static_cast<std::uintptr_t>(r)); }

// Field storage: `size` bytes at `at` from/to 64-bit slot words (v128 uses two).
inline void store_field(std::uint8_t* at, std::uint8_t size, const std::uint64_t* v) noexcept {
  switch (size) {
    case 1: *at = static_cast<std::uint8_t>(v[0]); break;
    case 2: { const auto x = static_cast<std::uint16_t>(v[0]); std::memcpy(at, &x, 2); break; }
    case 4: { const auto x = static_cast<std::uint32_t>(v[0]); std::memcpy(at, &x, 4); break; }
    case 16: std::memcpy(at, v, 16); break;
    default: std::memcpy(at, v, 8); break;
  }
}
// Reads a field into slot words; packed fields sign- or zero-extend to i32.
inline void load_field(const std::uint8_t* at, std::uint8_t size, bool sign, std::uint64_t* out) noexcept {
  switch (size) {
    case 1: out[0] = sign ? static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(*at))) : *at; break;
    case 2: {
      std::uint16_t x;
      std::memcpy(&x, at, 2);
      out[0] = sign ? static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(x))) : x;
      break;
    }
    case 4: { std::uint32_t x; std::memcpy(&x, at, 4); out[0] = x; break; }
    case 16: std::memcpy(out, at, 16); break;
    default: std::memcpy(out, at, 8); break;
  }
}

class GcHeap {
 public:
  explicit GcHeap(Store& store) : store_(store) {}
  ~GcHeap();
  GcHeap(const GcHeap&) = delete;
  GcHeap& operator=(const GcHeap&) = delete;

  // Zeroed objects; nullptr when the limits refuse (the caller traps with HeapExhausted).
  // `top`: the current end of the allocating execution's frames (nullptr outside the guest).
  GcObject* new_struct(const FuncSig* type, std::uint64_t* top);
  GcObject* new_array(const FuncSig* type, std::uint64_t length, std::uint64_t* top);

  // any.convert_extern / extern.convert_any; false when a box could not be allocated.
  bool internalize(std::uint64_t ext, std::uint64_t& out, std::uint64_t* top);
  bool externalize(std::uint64_t any, std::uint64_t& out, std::uint64_t* top);

  bool contains(std::uint64_t r) const noexcept {
    return r != 0 && !is_i31(r) && objects_.count(as_object(r)) != 0;
  }
  void collect(std::uint64_t* top);

  // While positive, allocation never collects (constant expressions of an instantiation keep
  // their objects in C++ locals for a moment).
  int inhibit = 0;

  std::uint64_t live_bytes() const noexcept { return bytes_; }
  std::size_t object_count() const noexcept { return objects_.size(); }
  std::uint64_t collections() const noexcept { return collections_; }

 private:
  GcObject* allocate(std::uint64_t payload, std::uint64_t* top);
  bool reserve(std::uint64_t bytes, std::uint64_t* top);
  void mark_word(std::uint64_t w);
  void scan_range(const std::uint64_t* begin, const std::uint64_t* end);

  Store& store_;
  std::unordered_set<GcObject*> objects_;
  std::unordered_map<std::uint64_t, GcObject*> host_boxes_;  // host value -> its box
  std::vector<GcObject*> work_;
  std::uint64_t bytes_ = 0;       // header and payload of every live object
  std::uint64_t granted_ = 0;     // what the store's limits allowed so far
  std::uint64_t since_gc_ = 0;
  std::uint64_t threshold_ = std::uint64_t{1} << 20;
  std::uint64_t collections_ = 0;
};

}  // namespace wasm::exec
