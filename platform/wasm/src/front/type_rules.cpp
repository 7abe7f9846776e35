/*
 * Decides when one WebAssembly type may stand in for another. val_subtype handles number types and
 * nullability and passes references to heap_subtype, which follows declared supertype chains and
 * the fixed abstract hierarchies. composite_subtype checks that a declaration is justified by
 * comparing parameters, results and fields through val_subtype. Because heap_subtype reads
 * declarations and does not compare structures along the chain, recursive types cannot send these
 * checks into endless recursion.
 */
#include "type_rules.h"

namespace wasm {

namespace {

bool types_equivalent(const Module& m, std::uint32_t a, std::uint32_t b) {
  if (a == b) return true;
  if (a >= m.types.size() || b >= m.types.size()) return false;
  // A canonical table of full length settles the question; the structural path below serves a
  // module whose table has not been built.
  if (m.type_canon.size() == m.types.size()) return m.type_canon[a] == m.type_canon[b];
  const SubType& sa = m.types[a];
  const SubType& sb = m.types[b];
  // Singleton groups compare structurally; larger recursion groups only by identity until the
  // GC step brings canonical group equivalence.
  if (m.rec_groups[sa.rec_group].count != 1 || m.rec_groups[sb.rec_group].count != 1) return false;
  return sa.final == sb.final && sa.supertypes == sb.supertypes && sa.composite == sb.composite;
}

}  // namespace

AbsHeapType heap_top(const Module& m, HeapType h) {
  if (h.is_concrete()) {
    const std::uint32_t i = h.type_index();
    if (i < m.types.size() && m.types[i].composite.kind == CompositeKind::Func) return AbsHeapType::Func;
    // Structs and arrays belong here, and so does an index out of range.
    return AbsHeapType::Any;
  }
  switch (h.abstract()) {
    case AbsHeapType::Func:
    case AbsHeapType::NoFunc: return AbsHeapType::Func;
    case AbsHeapType::Extern:
    case AbsHeapType::NoExtern: return AbsHeapType::Extern;
    case AbsHeapType::Exn:
    case AbsHeapType::NoExn: return AbsHeapType::Exn;
    // None, eq, i31, struct, array and any itself share the any hierarchy.
    default: return AbsHeapType::Any;
  }
}

bool heap_subtype(const Module& m, HeapType a, HeapType b) {
  if (a == b) return true;
  if (a.is_concrete() && b.is_concrete()) {
    // Declared supertype chain (bounded by the number of types to stay linear on bad input).
    std::uint32_t cur = a.type_index();
    for (std::size_t steps = 0; steps <= m.types.size(); ++steps) {
      // Equivalence rather than index equality, since the chain may reach a duplicate of the
      // target type declared at another index.
      if (types_equivalent(m, cur, b.type_index())) return true;
      if (cur >= m.types.size() || m.types[cur].supertypes.empty()) return false;
      cur = m.types[cur].supertypes[0];
    }
    return false;
  }
  if (a.is_concrete()) {
    const std::uint32_t i = a.type_index();
    if (i >= m.types.size()) return false;
    const CompositeKind k = m.types[i].composite.kind;
    switch (b.abstract()) {
      case AbsHeapType::Func: return k == CompositeKind::Func;
      case AbsHeapType::Any:
      // Structs and arrays both support equality, so the one kind excluded is the function.
      case AbsHeapType::Eq: return k != CompositeKind::Func;
      case AbsHeapType::Struct: return k == CompositeKind::Struct;
      case AbsHeapType::Array: return k == CompositeKind::Array;
      default: return false;
    }
  }
  const AbsHeapType x = a.abstract();
  if (b.is_concrete()) {
    // Bottom types are below every concrete type of their hierarchy.
    const AbsHeapType top = heap_top(m, b);
    return (x == AbsHeapType::NoFunc && top == AbsHeapType::Func) ||
           (x == AbsHeapType::None && top == AbsHeapType::Any);
  }
  const AbsHeapType y = b.abstract();
  switch (x) {
    // None lies below the whole any hierarchy, so asking for the top of b covers all its members
    // at once.
    case AbsHeapType::None: return heap_top(m, b) == AbsHeapType::Any;
    case AbsHeapType::NoFunc: return y == AbsHeapType::Func;
    case AbsHeapType::NoExtern: return y == AbsHeapType::Extern;
    case AbsHeapType::NoExn: return y == AbsHeapType::Exn;
    case AbsHeapType::I31:
    case AbsHeapType::Struct:
    case AbsHeapType::Array: return y == AbsHeapType::Eq || y == AbsHeapType::Any;
    case AbsHeapType::Eq: return y == AbsHeapType::Any;
    // Func, extern, exn and any are tops: they match themselves alone, which the equality test at
    // the start has answered.
    default: return false;
  }
}

namespace {

bool field_subtype(const Module& m, const FieldType& a, const FieldType& b) {
  if (a.mutable_ != b.mutable_) return false;
  // Packed i8 and i16 take part in no subtyping, so they must match exactly.
  if (a.type.is_packed() || b.type.is_packed()) return a.type == b.type;
  // A mutable field is both read and written, so the types must match in both directions; an
  // immutable one is only read and may be narrower.
  if (a.mutable_) return val_subtype(m, a.type, b.type) && val_subtype(m, b.type, a.type);
  return val_subtype(m, a.type, b.type);
}

}  // namespace

bool composite_subtype(const Module& m, const CompositeType& sub, const CompositeType& super) {
  if (sub.kind != super.kind) return false;
  switch (sub.kind) {
    case CompositeKind::Func: {
      const FuncType& a = sub.func;
      const FuncType& b = super.func;
      if (a.params.size() != b.params.size() || a.results.size() != b.results.size()) return false;
      for (std::size_t i = 0; i < a.params.size(); ++i) {
        // Arguments flow from the supertype's caller into the sub type's function, hence the
        // swapped order.
        if (!val_subtype(m, b.params[i], a.params[i])) return false;
      }
      for (std::size_t i = 0; i < a.results.size(); ++i) {
        if (!val_subtype(m, a.results[i], b.results[i])) return false;
      }
      return true;
    }
    case CompositeKind::Struct:
    case CompositeKind::Array: {
      // A struct may append fields after those of its supertype: (i32, f64) can extend (i32), but
      // not the reverse.
      if (sub.fields.size() < super.fields.size()) return false;
      if (sub.kind == CompositeKind::Array && sub.fields.size() != super.fields.size()) return false;
      for (std::size_t i = 0; i < super.fields.size(); ++i) {
        if (!field_subtype(m, sub.fields[i], super.fields[i])) return false;
      }
      return true;
    }
  }
  return false;
}

bool val_subtype(const Module& m, ValType a, ValType b) {
  if (a.kind() == ValKind::Bottom || b.kind() == ValKind::Bottom) return true;
  if (a == b) return true;
  if (!a.is_ref() || !b.is_ref()) return false;
  // A possibly null value cannot go where null is excluded; the opposite direction is fine.
  if (a.nullable() && !b.nullable()) return false;
  return heap_subtype(m, a.heap(), b.heap());
}

}  // namespace wasm
