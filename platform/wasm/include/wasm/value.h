// Runtime values as the host sees them (arguments and results of calls, globals, table slots).
//
// References are plain pointers: a funcref points at a `FuncInst` of some store, an externref at
// whatever the host boxed (or at a GC object the guest made external), an exnref at an
// `ExnInst`, an anyref at a GC object of the store's heap or, with the lowest bit set, is an
// unboxed i31 (value << 1 | 1). Null is nullptr for every reference kind. A GC reference held by
// the host outside the store is only safe while it is rooted (`Store::root`); results of calls,
// global and table reads are rooted for the host automatically (see store.h).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace wasm {

struct V128 {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  friend bool operator==(const V128&, const V128&) = default;
};

struct Value {
  // AnyRef: the `any` hierarchy (GC structs and arrays, i31, host values made internal).
  enum class Kind : std::uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef, ExnRef, AnyRef };

  Kind kind = Kind::I32;
  std::uint64_t bits = 0;  // scalars (floats by bit pattern) and references (pointer value)
  std::uint64_t high = 0;  // upper half of a v128

  static Value i32(std::uint32_t v) { return {Kind::I32, v, 0}; }
  static Value i64(std::uint64_t v) { return {Kind::I64, v, 0}; }
  static Value f32_bits(std::uint32_t v) { return {Kind::F32, v, 0}; }
  static Value f64_bits(std::uint64_t v) { return {Kind::F64, v, 0}; }
  static Value f32(float v) { return f32_bits(std::bit_cast<std::uint32_t>(v)); }
  static Value f64(double v) { return f64_bits(std::bit_cast<std::uint64_t>(v)); }
  static Value v128(V128 v) { return {Kind::V128, v.lo, v.hi}; }
  static Value ref(Kind kind, const void* p) {
    return {kind, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)), 0};
  }
  static Value null(Kind kind) { return {kind, 0, 0}; }

  std::uint32_t as_i32() const { return static_cast<std::uint32_t>(bits); }
  std::uint64_t as_i64() const { return bits; }
  float as_f32() const { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }
  double as_f64() const { return std::bit_cast<double>(bits); }
  V128 as_v128() const { return {bits, high}; }
  void* as_ref() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(bits)); }
  bool is_null() const { return bits == 0; }
  bool is_ref() const { return kind >= Kind::FuncRef; }

  friend bool operator==(const Value&, const Value&) = default;
};

std::string to_string(const Value& v);

}  // namespace wasm
