// Types of the WebAssembly type system as the front decodes them.
//
// `ValType` is one 32-bit word that covers every value type, including reference types with their
// heap type and nullability, so that typed function references and GC need no new representation:
//
//   bits 28..31  kind (ValKind)
//   bit  27      nullable (references only)
//   bit  26      abstract heap type (the low byte is then the binary code of that heap type)
//   bits  0..25  concrete type index when bit 26 is clear
//
// `funcref` is `(ref null func)`, `externref` `(ref null extern)`, `exnref` `(ref null exn)`.
// `i8`/`i16` are packed storage types and only appear in struct/array fields.
//
// The type section is a list of recursion groups of sub types; a sub type holds a composite type
// (func, struct or array), a final flag and its supertypes. Modules without GC types have one sub
// type per group, final, without supertypes, and a func composite type.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wasm {

enum class ValKind : std::uint8_t { I32, I64, F32, F64, V128, Ref, I8, I16, Bottom };

// Abstract heap types, valued as their binary codes.
enum class AbsHeapType : std::uint8_t {
  NoExn = 0x74, NoFunc = 0x73, NoExtern = 0x72, None = 0x71, Func = 0x70, Extern = 0x6f,
  Any = 0x6e, Eq = 0x6d, I31 = 0x6c, Struct = 0x6b, Array = 0x6a, Exn = 0x69,
};

bool is_abs_heap_type_code(std::uint8_t code) noexcept;

// A heap type: abstract or a concrete type index.
class HeapType {
 public:
  static constexpr std::uint32_t kAbstractBit = 1u << 26;
  static constexpr std::uint32_t kMaxIndex = kAbstractBit - 1;

  constexpr HeapType() = default;
  constexpr HeapType(AbsHeapType abs) : bits_(kAbstractBit | static_cast<std::uint32_t>(abs)) {}
  static constexpr HeapType index(std::uint32_t type_index) { return HeapType(type_index & kMaxIndex, 0); }

  constexpr bool is_abstract() const noexcept { return (bits_ & kAbstractBit) != 0; }
  constexpr bool is_concrete() const noexcept { return !is_abstract(); }
  constexpr AbsHeapType abstract() const noexcept { return static_cast<AbsHeapType>(bits_ & 0xff); }
  constexpr std::uint32_t type_index() const noexcept { return bits_ & kMaxIndex; }
  constexpr std::uint32_t bits() const noexcept { return bits_; }
  static constexpr HeapType from_bits(std::uint32_t bits) { return HeapType(bits, 0); }

  friend constexpr bool operator==(HeapType, HeapType) = default;

 private:
  constexpr HeapType(std::uint32_t bits, int) : bits_(bits) {}
  std::uint32_t bits_ = kAbstractBit | static_cast<std::uint32_t>(AbsHeapType::Func);
};

class ValType {
 public:
  constexpr ValType() = default;
  constexpr ValType(ValKind kind) : bits_(static_cast<std::uint32_t>(kind) << 28) {}
  static constexpr ValType ref(HeapType heap, bool nullable) {
    return ValType((static_cast<std::uint32_t>(ValKind::Ref) << 28) | (nullable ? kNullBit : 0u) |
                   heap.bits());
  }

  static constexpr ValType i32() { return ValType(ValKind::I32); }
  static constexpr ValType i64() { return ValType(ValKind::I64); }
  static constexpr ValType f32() { return ValType(ValKind::F32); }
  static constexpr ValType f64() { return ValType(ValKind::F64); }
  static constexpr ValType v128() { return ValType(ValKind::V128); }
  static constexpr ValType funcref() { return ref(AbsHeapType::Func, true); }
  static constexpr ValType externref() { return ref(AbsHeapType::Extern, true); }
  static constexpr ValType exnref() { return ref(AbsHeapType::Exn, true); }
  // The unknown type of unreachable code during validation (matches every type).
  static constexpr ValType bottom() { return ValType(ValKind::Bottom); }

  constexpr ValKind kind() const noexcept { return static_cast<ValKind>(bits_ >> 28); }
  constexpr bool is_ref() const noexcept { return kind() == ValKind::Ref; }
  constexpr bool is_num() const noexcept { return kind() <= ValKind::F64; }
  constexpr bool is_packed() const noexcept { return kind() == ValKind::I8 || kind() == ValKind::I16; }
  constexpr bool nullable() const noexcept { return (bits_ & kNullBit) != 0; }
  constexpr HeapType heap() const noexcept { return HeapType::from_bits(bits_ & kHeapMask); }
  constexpr ValType as_nullable(bool nullable) const noexcept {
    return is_ref() ? ref(heap(), nullable) : *this;
  }

  constexpr std::uint32_t bits() const noexcept { return bits_; }
  static constexpr ValType from_bits(std::uint32_t bits) { return ValType(bits); }

  friend constexpr bool operator==(ValType, ValType) = default;

 private:
  static constexpr std::uint32_t kNullBit = 1u << 27;
  static constexpr std::uint32_t kHeapMask = (1u << 27) - 1;
  explicit constexpr ValType(std::uint32_t bits) : bits_(bits) {}
  std::uint32_t bits_ = 0;
};

// Text of a type as the text format writes it ("i32", "funcref", "(ref null 3)", ...).
std::string to_string(HeapType h);
std::string to_string(ValType t);

// ---- Composite and sub types ------------------------------------------------------------------

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  friend bool operator==(const FuncType&, const FuncType&) = default;
};

std::string to_string(const FuncType& f);

struct FieldType {
  ValType type;  // may be packed (i8/i16)
  bool mutable_ = false;
  friend bool operator==(const FieldType&, const FieldType&) = default;
};

enum class CompositeKind : std::uint8_t { Func, Struct, Array };

struct CompositeType {
  CompositeKind kind = CompositeKind::Func;
  FuncType func;                  // kind == Func
  std::vector<FieldType> fields;  // Struct: its fields; Array: exactly one (the element)
  friend bool operator==(const CompositeType&, const CompositeType&) = default;
};

struct SubType {
  bool final = true;
  std::vector<std::uint32_t> supertypes;  // at most one today
  CompositeType composite;
  std::uint32_t rec_group = 0;  // index into Module::rec_groups
  friend bool operator==(const SubType&, const SubType&) = default;
};

// A recursion group: `count` consecutive entries of Module::types starting at `first`.
struct RecGroup {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// ---- Limits and entity types ------------------------------------------------------------------

struct Limits {
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
  bool shared = false;
  bool is64 = false;  // i64 index (memory64 / table64)
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct TableType {
  ValType elem = ValType::funcref();
  Limits limits;
};

struct MemoryType {
  Limits limits;  // in 64 KiB pages
};

struct GlobalType {
  ValType type;
  bool mutable_ = false;
};

struct TagType {
  std::uint8_t attribute = 0;  // 0: exception
  std::uint32_t type_index = 0;  // a function type with no results
};

}  // namespace wasm
