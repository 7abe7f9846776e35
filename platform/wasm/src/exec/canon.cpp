// Engine-wide canonical types. Types are equivalent iso-recursively: a recursion group is keyed by
// its shape, with references into the group written as relative positions and references out of
// it as the canonical pointers of their targets, so equal keys mean equal groups in any module.
// The registry only grows (entries are shared by every compiled module of the process), which
// is what lets call_indirect, casts and import checks compare types by pointer.
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "module.h"

namespace wasm {

namespace {

// Maps a group's key to its types in group order. Each FuncSig is its own allocation, so its
// address holds while the vector grows and the map rehashes. The mutex covers both lookup and
// filling, so no other thread finds a half-built group.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::unique_ptr<FuncSig>>> groups;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Bytes a field takes in a struct or array. References fall under the default and take 8, as do
// i64 and f64.
std::uint8_t storage_size(ValType t) {
  switch (t.kind()) {
    case ValKind::I8: return 1;
    case ValKind::I16: return 2;
    case ValKind::I32: case ValKind::F32: return 4;
    case ValKind::V128: return 16;
    default: return 8;
  }
}

// Whether `a` may stand where `b` is expected. Equality is settled first, so the cases list proper
// subtypes: i31 passes for eq, but eq does not pass for i31. The bottom types reach the default,
// as nothing but themselves is below them.
bool abs_heap_subtype(AbsHeapType a, AbsHeapType b) {
  if (a == b) return true;
  using A = AbsHeapType;
  switch (b) {
    case A::Any: return a == A::Eq || a == A::I31 || a == A::Struct || a == A::Array || a == A::None;
    case A::Eq: return a == A::I31 || a == A::Struct || a == A::Array || a == A::None;
    case A::I31: case A::Struct: case A::Array: return a == A::None;
    case A::Func: return a == A::NoFunc;
    case A::Extern: return a == A::NoExtern;
    case A::Exn: return a == A::NoExn;
    default: return false;
  }
}

}  // namespace

// Whether a value of type `a` fits where `b` is expected. Types that are not references must have
// the same kind. A non-null reference fits a nullable one, but not the reverse. After that the
// answer depends on which sides have a `def`, that is, name a defined type.
bool val_subtype(const CanonType& a, const CanonType& b) noexcept {
  if (a.type.kind() != b.type.kind()) return false;
  if (!a.type.is_ref()) return true;
  if (a.type.nullable() && !b.type.nullable()) return false;
  if (a.def != nullptr && b.def != nullptr) return is_subtype(a.def, b.def);
  if (a.def != nullptr) {
    const AbsHeapType h = b.type.heap().abstract();
    switch (a.def->composite) {
      case CompositeKind::Func: return h == AbsHeapType::Func;
      case CompositeKind::Struct: return h == AbsHeapType::Any || h == AbsHeapType::Eq || h == AbsHeapType::Struct;
      case CompositeKind::Array: return h == AbsHeapType::Any || h == AbsHeapType::Eq || h == AbsHeapType::Array;
    }
    return false;
  }
  const AbsHeapType h = a.type.heap().abstract();
  if (b.def != nullptr) {
    // An abstract type is below a defined one only if it is the bottom of that hierarchy: nofunc
    // for functions, none for structs and arrays.
    return b.def->composite == CompositeKind::Func ? h == AbsHeapType::NoFunc : h == AbsHeapType::None;
  }
  return abs_heap_subtype(h, b.type.heap().abstract());
}

// The packed kinds i8 and i16 widen to I32.
Value::Kind value_kind(const CanonType& t) noexcept {
  switch (t.type.kind()) {
    case ValKind::I32: case ValKind::I8: case ValKind::I16: return Value::Kind::I32;
    case ValKind::I64: return Value::Kind::I64;
    case ValKind::F32: return Value::Kind::F32;
    case ValKind::F64: return Value::Kind::F64;
    case ValKind::V128: return Value::Kind::V128;
    default: break;
  }
  // `def` must be tested before the heap type: in a canonical type with a `def`, the heap type is
  // just a placeholder index.
  if (t.def != nullptr) return t.def->composite == CompositeKind::Func ? Value::Kind::FuncRef : Value::Kind::AnyRef;
  switch (t.type.heap().abstract()) {
    case AbsHeapType::Func: case AbsHeapType::NoFunc: return Value::Kind::FuncRef;
    case AbsHeapType::Extern: case AbsHeapType::NoExtern: return Value::Kind::ExternRef;
    case AbsHeapType::Exn: case AbsHeapType::NoExn: return Value::Kind::ExnRef;
    default: return Value::Kind::AnyRef;
  }
}

// Gives the broadest type of each kind, so it does not undo value_kind: a reference to a struct
// type becomes AnyRef there and comes back as a nullable `any`. The results have no `def` and hold
// no type index.
CanonType canon_of_kind(Value::Kind k) noexcept {
  switch (k) {
    case Value::Kind::I32: return {ValType::i32()};
    case Value::Kind::I64: return {ValType::i64()};
    case Value::Kind::F32: return {ValType::f32()};
    case Value::Kind::F64: return {ValType::f64()};
    case Value::Kind::V128: return {ValType::v128()};
    case Value::Kind::FuncRef: return {ValType::funcref()};
    case Value::Kind::ExternRef: return {ValType::externref()};
    case Value::Kind::ExnRef: return {ValType::exnref()};
    case Value::Kind::AnyRef: return {ValType::ref(AbsHeapType::Any, true)};
  }
  return {};
}

// A defined type prints as "<type>", because its canonical form no longer has the module's own
// index.
std::string to_string(const CanonType& t) {
  if (t.def == nullptr) return to_string(t.type);
  return std::string(t.type.nullable() ? "(ref null " : "(ref ") + "<type>)";
}

namespace exec {

// The canonical types of one recursion group. `outside` maps a type index outside the group to
// its canonical type; `first` is the group's first index.
std::vector<const FuncSig*> canonical_group(std::span<const SubType> group, std::uint32_t first,
                                            const std::function<const FuncSig*(std::uint32_t)>& outside) {
  const std::uint32_t end = first + static_cast<std::uint32_t>(group.size());
  // Each part of the key starts with a tag letter that fixes how many raw bytes follow, so those
  // bytes cannot be mistaken for tags. In a group with first = 4, a reference to type 5 is written
  // as 'r' and the 4-byte number 1, whatever the module.
  std::string key;
  const auto ref = [&](std::uint32_t index) {
    const bool inside = index >= first && index < end;
    key += inside ? 'r' : 'c';
    if (inside) {
      const std::uint32_t v = index - first;
      key.append(reinterpret_cast<const char*>(&v), sizeof v);
    } else {
      // The address can stand for the type because registry entries are not removed, so it is not
      // reused for another type. `outside` must therefore return canonical pointers.
      const auto p = reinterpret_cast<std::uintptr_t>(outside(index));
      key.append(reinterpret_cast<const char*>(&p), sizeof p);
    }
  };
  const auto val = [&](ValType t) {
    // A concrete reference cannot be keyed by its bits, since its index has meaning in its own
    // module alone. Nullability goes into the tag instead.
    if (t.is_ref() && t.heap().is_concrete()) {
      key += t.nullable() ? 'N' : 'R';
      ref(t.heap().type_index());
      return;
    }
    const std::uint32_t bits = t.bits();
    key += 'v';
    key.append(reinterpret_cast<const char*>(&bits), sizeof bits);
  };
  for (const SubType& st : group) {
    key += st.final ? 'F' : 'O';
    // Without the kind, a struct with one field and an array of the same element would get equal
    // keys.
    key += static_cast<char>(st.composite.kind);
    for (std::uint32_t super : st.supertypes) {
      key += 'S';
      ref(super);
    }
    key += '(';
    for (ValType t : st.composite.func.params) val(t);
    key += ')';
    for (ValType t : st.composite.func.results) val(t);
    key += '[';
    for (const FieldType& ft : st.composite.fields) {
      key += ft.mutable_ ? 'm' : 'i';
      val(ft.type);
    }
    key += ']';
  }
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto [it, fresh] = reg.groups.try_emplace(std::move(key));
  auto& members = it->second;
  // Two passes: all members are allocated with their `composite` set before any is filled. Members
  // may refer to later ones, and value_kind reads the target's `composite` to tell FuncRef from
  // AnyRef.
  if (fresh) {
    for (std::size_t i = 0; i < group.size(); ++i) {
      members.push_back(std::make_unique<FuncSig>());
      members.back()->composite = group[i].composite.kind;
    }
    const auto canon = [&](ValType t) -> CanonType {
      if (!(t.is_ref() && t.heap().is_concrete())) return {t};
      const std::uint32_t index = t.heap().type_index();
      const FuncSig* def = index >= first && index < end ? members[index - first].get() : outside(index);
      // Index 0 is a placeholder that makes the ValType the same for every module; `def` carries
      // the identity.
      return {ValType::ref(HeapType::index(0), t.nullable()), def};
    };
    for (std::size_t i = 0; i < group.size(); ++i) {
      const SubType& st = group[i];
      FuncSig& s = *members[i];
      s.final = st.final;
      // Builds the chain from the root type down to this one: with C below B below A, C gets {A,
      // B, C}. A supertype in the same group must come earlier, or its chain would still be empty
      // here, and `outside` must not return null for one.
      if (!st.supertypes.empty()) {
        const std::uint32_t super = st.supertypes[0];
        const FuncSig* sp = super >= first && super < end ? members[super - first].get() : outside(super);
        s.supers = sp->supers;
      }
      s.supers.push_back(&s);
      for (ValType t : st.composite.func.params) {
        s.param_types.push_back(canon(t));
        s.params.push_back(value_kind(s.param_types.back()));
        // A v128 takes two slots, so (i32, v128) has 2 params but 3 param slots.
        s.param_slots += t.kind() == ValKind::V128 ? 2 : 1;
      }
      for (ValType t : st.composite.func.results) {
        s.result_types.push_back(canon(t));
        s.results.push_back(value_kind(s.result_types.back()));
        s.result_slots += t.kind() == ValKind::V128 ? 2 : 1;
      }
      // Each field is aligned to its size, with 8 as the limit, so a v128 is 8-aligned. Fields i8,
      // i32, v128, i16 land at 0, 4, 8 and 24; the end, 26, is rounded up to a struct_size of 32.
      std::uint32_t offset = 0;
      for (const FieldType& ft : st.composite.fields) {
        FieldLayout f;
        f.type = canon(ft.type);
        f.size = storage_size(ft.type);
        f.mutable_ = ft.mutable_;
        f.is_ref = ft.type.is_ref();
        const std::uint32_t align = std::min<std::uint32_t>(f.size, 8);
        offset = (offset + align - 1) / align * align;
        f.offset = st.composite.kind == CompositeKind::Array ? 0 : offset;
        offset += f.size;
        s.has_refs = s.has_refs || f.is_ref;
        s.fields.push_back(f);
      }
      s.struct_size = (offset + 7) / 8 * 8;
    }
  }
  std::vector<const FuncSig*> out;
  for (const auto& p : members) out.push_back(p.get());
  return out;
}

// Works through the groups in order, so references to earlier groups find their canonical pointer
// in `out`. With groups {0} and {1, 2}, the second is called with first = 1 and looks up type 0 in
// out[0]. An index in a later group, or past the end, yields null.
std::vector<const FuncSig*> canonical_types(const Module& m) {
  std::vector<const FuncSig*> out(m.types.size(), nullptr);
  for (const RecGroup& g : m.rec_groups) {
    auto members = canonical_group(std::span<const SubType>(m.types).subspan(g.first, g.count), g.first,
                                   [&](std::uint32_t i) { return i < out.size() ? out[i] : nullptr; });
    for (std::uint32_t i = 0; i < g.count; ++i) out[g.first + i] = members[i];
  }
  return out;
}

}  // namespace exec

// Interns the signature as a group of one type. canon_of_kind returns abstract types only, so the
// `outside` callback is not called. The pointer equals a module's own type only if the whole key
// agrees, including the final flag that SubType has by default.
const FuncSig* intern_sig(std::span<const Value::Kind> params, std::span<const Value::Kind> results) {
  SubType st;
  for (auto k : params) st.composite.func.params.push_back(canon_of_kind(k).type);
  for (auto k : results) st.composite.func.results.push_back(canon_of_kind(k).type);
  return exec::canonical_group(std::span<const SubType>(&st, 1), 0, [](std::uint32_t) { return nullptr; })[0];
}

}  // namespace wasm
