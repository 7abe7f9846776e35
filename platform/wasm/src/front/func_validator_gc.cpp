// Validation of the GC instructions (struct, array, i31, casts, extern conversions). Only reached
// when `Features::gc` is on: the instruction reader refuses these opcodes otherwise.
#include <fmt/format.h>

#include "func_validator.h"
#include "try.h"
#include "type_rules.h"

namespace wasm {

namespace {

// Packed i8 and i16 exist only inside structs and arrays; on the operand stack their values travel
// as i32. Storing to an i8 field therefore pops an i32, and reading one pushes an i32.
ValType unpacked(ValType t) { return t.is_packed() ? ValType::i32() : t; }
// Numbers, vectors and packed types default to zero and nullable references to null. A
// non-nullable reference has no default value, so the default-initialising instructions must
// refuse it.
bool defaultable(ValType t) { return !t.is_ref() || t.nullable(); }

}  // namespace

// Resolves an immediate type index and insists on the composite kind the opcode needs. The range
// test has to come before the lookup in m_.types. The result points at the module's own entry, and
// callers rely on the kind check before they touch fields, above all fields[0] of an array.
std::expected<const CompositeType*, FrontError> FuncValidator::composite_at(std::uint32_t type_index, CompositeKind kind) {
  if (type_index >= m_.types.size()) return std::unexpected(fail(fmt::format("unknown type {}", type_index)));
  const CompositeType& c = m_.types[type_index].composite;
  if (c.kind != kind) {
    return std::unexpected(fail(fmt::format("type mismatch: type {} is not a{} type", type_index,
                                            kind == CompositeKind::Struct ? " struct" : kind == CompositeKind::Array ? "n array" : " function")));
  }
  return &c;
}

// Abstract heap types pass without a lookup. A concrete one carries an index that the reader
// bounds only by HeapType::kMaxIndex, so whether it exists in this module is settled here.
std::expected<void, FrontError> FuncValidator::check_heap(HeapType h) {
  if (h.is_concrete() && h.type_index() >= m_.types.size()) {
    return std::unexpected(fail(fmt::format("unknown type {}", h.type_index())));
  }
  return {};
}

// The usual pattern is to check the immediates, pop the operands last to first, since the last one
// pushed is on top, then push the result type. Object operands are popped as nullable because
// accessing null is a runtime trap, not a type error. A failed step returns at once and may leave
// vals_ partly popped, so validation of the function cannot resume after an error.
std::expected<void, FrontError> FuncValidator::gc_instr(const Instr& in, const OpInfo& info) {
  const auto ref_to = [](std::uint32_t type_index, bool nullable) {
    return ValType::ref(HeapType::index(type_index), nullable);
  };
  // Segments without a declared count make the module malformed, while a bad index only makes it
  // invalid. With neither count nor segments the limit is 0, so index 0 is already unknown; with a
  // count of 2, indices 0 and 1 pass.
  const auto data_segment = [&](std::uint32_t index) -> std::expected<void, FrontError> {
    if (!m_.data_count && !m_.data.empty()) return std::unexpected(fail_malformed("data count section required"));
    if (index >= m_.data_count.value_or(0)) return std::unexpected(fail(fmt::format("unknown data segment {}", index)));
    return {};
  };
  switch (in.op) {
    case Op::StructNew:
    case Op::StructNewDefault: {
      WASM_TRY(c, composite_at(in.a, CompositeKind::Struct));
      if (in.op == Op::StructNew) {
        // The last field is on top of the stack, so two fields are popped as 1, then 0. Testing
        // before decrementing keeps the unsigned index from wrapping and skips the loop for an
        // empty struct.
        for (std::size_t i = (*c)->fields.size(); i-- > 0;) WASM_TRY_VOID(pop(unpacked((*c)->fields[i].type)));
      } else {
        // The default form takes no operands, so the field types are the only thing to check.
        for (const FieldType& f : (*c)->fields) {
          if (!defaultable(f.type)) return std::unexpected(fail("type mismatch: field type is not defaultable"));
        }
      }
      push(ref_to(in.a, false));
      return {};
    }
    case Op::StructGet:
    case Op::StructGetS:
    case Op::StructGetU:
    case Op::StructSet: {
      WASM_TRY(c, composite_at(in.a, CompositeKind::Struct));
      if (in.b >= (*c)->fields.size()) return std::unexpected(fail(fmt::format("unknown field {}", in.b)));
      const FieldType& f = (*c)->fields[in.b];
      if (in.op == Op::StructSet) {
        if (!f.mutable_) return std::unexpected(fail("immutable field"));
        WASM_TRY_VOID(pop(unpacked(f.type)));
        WASM_TRY_VOID(pop(ref_to(in.a, true)));
        return {};
      }
      // The two sides must agree: an i8 field with struct.get gives true against false and fails,
      // as does an i32 field with get_s, while i8 with get_s passes. Packed reads need the
      // signedness to widen to i32.
      if (f.type.is_packed() != (in.op != Op::StructGet)) {
        return std::unexpected(fail("type mismatch: packed fields are read with get_s or get_u, others with get"));
      }
      WASM_TRY_VOID(pop(ref_to(in.a, true)));
      push(unpacked(f.type));
      return {};
    }
    case Op::ArrayNew:
    case Op::ArrayNewDefault:
    case Op::ArrayNewFixed:
    case Op::ArrayNewData:
    case Op::ArrayNewElem: {
      WASM_TRY(c, composite_at(in.a, CompositeKind::Array));
      // An array type has a single field entry, which describes its elements.
      const FieldType& f = (*c)->fields[0];
      switch (in.op) {
        case Op::ArrayNew:
          WASM_TRY_VOID(pop(ValType::i32()));
          WASM_TRY_VOID(pop(unpacked(f.type)));
          break;
        case Op::ArrayNewDefault:
          if (!defaultable(f.type)) return std::unexpected(fail("type mismatch: array element type is not defaultable"));
          WASM_TRY_VOID(pop(ValType::i32()));
          break;
        case Op::ArrayNewFixed:
          // The cap bounds the pop loop by a constant; 10000 itself is accepted. In unreachable
          // code the stack is polymorphic, so running out of operands would not end a huge count
          // early.
          if (in.b > 10000) return std::unexpected(fail("array.new_fixed with too many operands"));
          for (std::uint32_t i = 0; i < in.b; ++i) WASM_TRY_VOID(pop(unpacked(f.type)));
          break;
        case Op::ArrayNewData:
          // Segment bytes can form numeric, vector and packed elements, but not references.
          if (f.type.is_ref()) return std::unexpected(fail("array type is not numeric or vector"));
          WASM_TRY_VOID(data_segment(in.b));
          // The length is on top, with the offset into the segment below it.
          WASM_TRY_VOID(pop(ValType::i32()));
          WASM_TRY_VOID(pop(ValType::i32()));
          break;
        default:  // ArrayNewElem
          if (in.b >= m_.elements.size()) return std::unexpected(fail(fmt::format("unknown elem segment {}", in.b)));
          // The segment's type must be a subtype of the element type, since its references are
          // stored into the array unconverted.
          if (!val_subtype(m_, m_.elements[in.b].type, f.type)) {
            return std::unexpected(fail("type mismatch: element segment does not fit the array"));
          }
          WASM_TRY_VOID(pop(ValType::i32()));
          WASM_TRY_VOID(pop(ValType::i32()));
          break;
      }
      push(ref_to(in.a, false));
      return {};
    }
    case Op::ArrayGet:
    case Op::ArrayGetS:
    case Op::ArrayGetU: {
      WASM_TRY(c, composite_at(in.a, CompositeKind::Array));
      const FieldType& f = (*c)->fields[0];
      if (f.type.is_packed() != (in.op != Op::ArrayGet)) {
        return std::unexpected(fail("type mismatch: packed elements are read with get_s or get_u, others with get"));
      }
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(ref_to(in.a, true)));
      push(unpacked(f.type));
      return {};
    }
    case Op::ArraySet:
    case Op::ArrayFill: {
      WASM_TRY(c, composite_at(in.a, CompositeKind::Array));
      const FieldType& f = (*c)->fields[0];
      if (!f.mutable_) return std::unexpected(fail("immutable array"));
      // Fill has a length on top of the operands it shares with array.set, which are value, index
      // and array reference.
      if (in.op == Op::ArrayFill) WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(unpacked(f.type)));
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(ref_to(in.a, true)));
      return {};
    }
    case Op::ArrayLen:
      WASM_TRY_VOID(pop(ValType::ref(AbsHeapType::Array, true)));
      push(ValType::i32());
      return {};
    case Op::ArrayCopy: {
      WASM_TRY(dst, composite_at(in.a, CompositeKind::Array));
      WASM_TRY(src, composite_at(in.b, CompositeKind::Array));
      const FieldType& d = (*dst)->fields[0];
      const FieldType& s = (*src)->fields[0];
      if (!d.mutable_) return std::unexpected(fail("immutable array"));
      // Packed elements must match exactly, so i8 to i8 passes and i8 to i16 fails. Otherwise
      // subtyping is enough, and a narrower reference may be copied into an array of a wider one.
      // Only the destination has to be mutable.
      const bool fits = d.type.is_packed() || s.type.is_packed() ? d.type == s.type : val_subtype(m_, s.type, d.type);
      if (!fits) return std::unexpected(fail("array types do not match"));
      // From the top the operands are length, source index, source array, destination index and
      // destination array.
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(ref_to(in.b, true)));
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(ref_to(in.a, true)));
      return {};
    }
    case Op::ArrayInitData:
    case Op::ArrayInitElem: {
      WASM_TRY(c, composite_at(in.a, CompositeKind::Array));
      const FieldType& f = (*c)->fields[0];
      if (!f.mutable_) return std::unexpected(fail("immutable array"));
      if (in.op == Op::ArrayInitData) {
        if (f.type.is_ref()) return std::unexpected(fail("array type is not numeric or vector"));
        WASM_TRY_VOID(data_segment(in.b));
      } else {
        if (in.b >= m_.elements.size()) return std::unexpected(fail(fmt::format("unknown elem segment {}", in.b)));
        if (!val_subtype(m_, m_.elements[in.b].type, f.type)) {
          return std::unexpected(fail("type mismatch: element segment does not fit the array"));
        }
      }
      // The three numbers are length, segment offset and array index, from the top down.
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(ValType::i32()));
      WASM_TRY_VOID(pop(ref_to(in.a, true)));
      return {};
    }
    case Op::RefTest:
    case Op::RefTestNull:
    case Op::RefCast:
    case Op::RefCastNull: {
      // This has to precede heap_top, which is then given only an index that exists in the module.
      WASM_TRY_VOID(check_heap(in.heap));
      const bool nullable = in.op == Op::RefTestNull || in.op == Op::RefCastNull;
      const ValType target = ValType::ref(in.heap, nullable);
      // The operand must belong to the target's hierarchy.
      WASM_TRY_VOID(pop(ValType::ref(heap_top(m_, in.heap), true)));
      // A test yields an i32 flag and a cast yields the target type. The nullability of the target
      // affects the cast's result but not which operands are accepted.
      push((in.op == Op::RefTest || in.op == Op::RefTestNull) ? ValType::i32() : target);
      return {};
    }
    case Op::BrOnCast:
    case Op::BrOnCastFail: {
      // The reader stores the flag byte unchecked. Bit 0 makes the source type nullable and bit 1
      // the target type, so 3 is the highest valid value.
      if (in.b > 3) return std::unexpected(fail_malformed("malformed br_on_cast flags"));
      WASM_TRY_VOID(check_heap(in.heap));
      WASM_TRY_VOID(check_heap(in.heap2));
      const ValType rt1 = ValType::ref(in.heap, (in.b & 1) != 0);
      const ValType rt2 = ValType::ref(in.heap2, (in.b & 2) != 0);
      if (!val_subtype(m_, rt2, rt1)) return std::unexpected(fail("type mismatch: cast target is not a subtype of the source"));
      // This is the type left when the cast fails. If source and target are both nullable, a null
      // passes the cast, so the remainder is non-null; if only the source is nullable, a null
      // fails the cast and the remainder stays nullable.
      const ValType diff = rt1.as_nullable(rt1.nullable() && !rt2.nullable());
      WASM_TRY(l, label(in.a));
      const auto ts = label_types(**l);
      // The tested reference is passed as the label's last value, so an empty list is refused
      // before back() and size() - 1 are used on it.
      if (ts.empty()) return std::unexpected(fail("type mismatch: br_on_cast target takes no reference"));
      // br_on_cast branches with the cast value and falls through with the remainder;
      // br_on_cast_fail swaps the two.
      const ValType to_label = in.op == Op::BrOnCast ? rt2 : diff;
      if (!val_subtype(m_, to_label, ts.back())) return std::unexpected(mismatch(ts.back(), to_label));
      WASM_TRY_VOID(pop(rt1));
      // The label's other values lie under the reference and must survive the fall-through, so
      // they are checked in place after it is popped.
      WASM_TRY_VOID(check_top(ts.first(ts.size() - 1)));
      push(in.op == Op::BrOnCast ? diff : rt2);
      return {};
    }
    case Op::AnyConvertExtern:
    case Op::ExternConvertAny: {
      const bool to_any = in.op == Op::AnyConvertExtern;
      WASM_TRY(t, pop(ValType::ref(to_any ? AbsHeapType::Extern : AbsHeapType::Any, true)));
      // The conversion keeps the operand's nullability. A bottom operand from unreachable code has
      // none, and the non-null result chosen for it also fits wherever a nullable one is expected.
      const bool nullable = t->kind() == ValKind::Bottom ? false : t->nullable();
      push(ValType::ref(to_any ? AbsHeapType::Any : AbsHeapType::Extern, nullable));
      return {};
    }
    case Op::RefI31:
      WASM_TRY_VOID(pop(ValType::i32()));
      push(ValType::ref(AbsHeapType::I31, false));
      return {};
    case Op::I31GetS:
    case Op::I31GetU:
      WASM_TRY_VOID(pop(ValType::ref(AbsHeapType::I31, true)));
      push(ValType::i32());
      return {};
    default: break;
  }
  // An opcode that no case above handles ends here as unsupported, not as an invalid module.
  return std::unexpected(unsupported(fmt::format("{} is not supported by the validator yet", info.name), at_));
}

}  // namespace wasm
