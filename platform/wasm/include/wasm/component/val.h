// Component-level types and values as the host sees them.
//
// `Type` is a resolved component value type (type indices already followed, resources bound to
// their identity); `Val` is a dynamic value of such a type, used by host functions written in C++
// and by callers of component exports. The canonical ABI (wasm/component/abi.h) converts between
// `Val` and the core values and linear memory of a guest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wasm::component {

enum class ValKind : std::uint8_t {
  Bool, S8, U8, S16, U16, S32, U32, S64, U64, F32, F64, Char, String,
  List, Record, Tuple, Variant, Enum, Option, Result, Flags, Own, Borrow,
};

// The identity of a resource type. Host resources are created by the linker and carry the
// host's destructor; guest resources are created per component instance.
struct ResourceType {
  std::string name;
  // Host resources: called with the representation when the guest drops its last owned handle
  // (`context` is the dropping instance's CallContext, as a void* to keep this header small).
  std::function<void(void* context, std::uint32_t rep)> host_dtor;
  bool host = false;
  // Guest resources: the instance state that defined it and its destructor (may be null).
  void* owner = nullptr;
  void* guest_dtor = nullptr;  // wasm::FuncInst*
  // An optional resource type import that was not given: a type of its own that no handle has.
  bool absent = false;
};

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct Type {
  ValKind kind = ValKind::Bool;
  // Record fields, tuple elements (empty names), variant cases (payload may be null).
  std::vector<std::pair<std::string, TypePtr>> fields;
  TypePtr elem;   // List, Option, Result ok (may be null)
  TypePtr error;  // Result error (may be null)
  std::vector<std::string> names;         // Enum, Flags
  const ResourceType* resource = nullptr;  // Own, Borrow
  // The canonical ABI's size and alignment in linear memory, filled in by the factories below
  // (0: not known, computed on use).
  std::uint32_t cached_size = 0, cached_align = 0;
  // The same over a 64-bit memory, where strings and lists hold 8-byte pointers and lengths
  // (valid where `cached_align` is; the size saturates).
  std::uint32_t cached_size64 = 0, cached_align64 = 0;
  // How deep the type nests (a primitive is 1), filled in by the factories.
  std::uint32_t depth = 1;
  // Its size in linear memory as if nothing wrapped, saturated (the factories fill it in): the
  // component refuses types whose values could not fit a 32-bit memory.
  std::uint64_t full_size = 0;
  // How many core values the type flattens to, saturated (the factories fill it in with the size;
  // valid where `cached_align` is): lifting and lowering a variant skip its unused slots by it.
  std::uint32_t cached_flat = 0;

  static TypePtr prim(ValKind k);
  static TypePtr list(TypePtr e);
  static TypePtr option(TypePtr e);
  static TypePtr result(TypePtr ok, TypePtr err);
  static TypePtr record(std::vector<std::pair<std::string, TypePtr>> fields);
  static TypePtr tuple(std::vector<TypePtr> elems);
  static TypePtr variant(std::vector<std::pair<std::string, TypePtr>> cases);
  static TypePtr enum_(std::vector<std::string> names);
  static TypePtr flags(std::vector<std::string> names);
  static TypePtr own(const ResourceType* r);
  static TypePtr borrow(const ResourceType* r);
};

// "u32", "list<string>", "result<u64, error>" ... for messages.
std::string type_name(const Type& t);

struct CFuncType {
  std::vector<std::pair<std::string, TypePtr>> params;
  TypePtr result;  // null: no result
};

// A dynamic component value.
//  - Bool/integers/Char: `bits` (signed integers sign-extended to 64 bits, Char the code point)
//  - F32/F64: `f` (an f32 is kept exactly as a double)
//  - String: `str` (UTF-8)
//  - List/Record/Tuple: `items`; a list<u8> or list<s8> may instead hold its bytes in `str`
//    (`Val::bytes`, what the canonical ABI lifts them to: one byte per element, not one Val)
//  - Variant/Enum/Option/Result: `disc` (Option: 0 none, 1 some; Result: 0 ok, 1 error) and, for a
//    case with a payload, `items[0]`
//  - Flags: `flag_bits` (one bool per flag, in declaration order)
//  - Own/Borrow: `bits` is the host representation of the resource
struct Val {
  ValKind kind = ValKind::Bool;
  std::uint64_t bits = 0;
  double f = 0;
  std::string str;
  std::vector<Val> items;
  std::uint32_t disc = 0;
  std::vector<bool> flag_bits;

  static Val boolean(bool b) { return Val{ValKind::Bool, b ? 1u : 0u}; }
  static Val s8(std::int8_t v) { return Val{ValKind::S8, static_cast<std::uint64_t>(static_cast<std::int64_t>(v))}; }
  static Val u8(std::uint8_t v) { return Val{ValKind::U8, v}; }
  static Val s16(std::int16_t v) { return Val{ValKind::S16, static_cast<std::uint64_t>(static_cast<std::int64_t>(v))}; }
  static Val u16(std::uint16_t v) { return Val{ValKind::U16, v}; }
  static Val s32(std::int32_t v) { return Val{ValKind::S32, static_cast<std::uint64_t>(static_cast<std::int64_t>(v))}; }
  static Val u32(std::uint32_t v) { return Val{ValKind::U32, v}; }
  static Val s64(std::int64_t v) { return Val{ValKind::S64, static_cast<std::uint64_t>(v)}; }
  static Val u64(std::uint64_t v) { return Val{ValKind::U64, v}; }
  static Val f32(float v) { Val x{ValKind::F32}; x.f = v; return x; }
  static Val f64(double v) { Val x{ValKind::F64}; x.f = v; return x; }
  static Val character(char32_t c) { return Val{ValKind::Char, c}; }
  static Val string(std::string s) { Val x{ValKind::String}; x.str = std::move(s); return x; }
  static Val list(std::vector<Val> items) { Val x{ValKind::List}; x.items = std::move(items); return x; }
  static Val bytes(std::string b) { Val x{ValKind::List}; x.str = std::move(b); return x; }
  static Val record(std::vector<Val> fields) { Val x{ValKind::Record}; x.items = std::move(fields); return x; }
  static Val tuple(std::vector<Val> elems) { Val x{ValKind::Tuple}; x.items = std::move(elems); return x; }
  static Val variant(std::uint32_t c, std::optional<Val> payload = std::nullopt) {
    Val x{ValKind::Variant};
    x.disc = c;
    if (payload) x.items.push_back(std::move(*payload));
    return x;
  }
  static Val enum_(std::uint32_t c) { Val x{ValKind::Enum}; x.disc = c; return x; }
  static Val none() { return Val{ValKind::Option}; }
  static Val some(Val v) { Val x{ValKind::Option}; x.disc = 1; x.items.push_back(std::move(v)); return x; }
  static Val ok(std::optional<Val> v = std::nullopt) {
    Val x{ValKind::Result};
    if (v) x.items.push_back(std::move(*v));
    return x;
  }
  static Val err(std::optional<Val> v = std::nullopt) {
    Val x{ValKind::Result};
    x.disc = 1;
    if (v) x.items.push_back(std::move(*v));
    return x;
  }
  static Val flags(std::vector<bool> set) { Val x{ValKind::Flags}; x.flag_bits = std::move(set); return x; }
  static Val own(std::uint32_t rep) { return Val{ValKind::Own, rep}; }
  static Val borrow(std::uint32_t rep) { return Val{ValKind::Borrow, rep}; }

  std::int64_t as_s64() const { return static_cast<std::int64_t>(bits); }
  std::uint64_t as_u64() const { return bits; }
  bool as_bool() const { return bits != 0; }
  const Val* payload() const { return items.empty() ? nullptr : &items[0]; }

  friend bool operator==(const Val&, const Val&) = default;
};

// A readable form of a value for tests and messages.
std::string to_string(const Val& v);

}  // namespace wasm::component
