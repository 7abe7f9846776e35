// The GC operations of the interpreter: structs, arrays, i31, casts and the conversions between
// extern and any. Operands are frame slots named by the cell (see translate_gc.cpp for the
// layouts); objects come from the store's heap.
#include <cstring>

#include "gc_heap.h"
#include "interp.h"
#include "wasm/instance.h"
#include "wasm/store.h"

namespace wasm::exec {

namespace {

// Two slot numbers share one cell: the word 0x0000000500000003 names slot 3 through lo32 and slot
// 5 through hi32.
inline std::uint32_t lo32(std::uint64_t w) { return static_cast<std::uint32_t>(w); }
inline std::uint32_t hi32(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }
// A 16-byte value spans two 8-byte frame slots; anything narrower, even one byte, still takes a
// whole slot. Operands that follow a value are located with this.
inline std::uint32_t slot_width(const FieldLayout& f) { return f.size == 16 ? 2 : 1; }

}  // namespace

bool ref_matches(std::uint64_t r, const FuncSig* def, std::uint64_t abs_and_null) noexcept {
  // Null is settled first because the tests below follow the reference. The bits above the low
  // byte of `abs_and_null` say whether null is accepted: 0x100 set matches, clear does not.
  if (r == 0) return (abs_and_null >> 8) != 0;
  if (def != nullptr) {
    // A function reference points to a FuncInst rather than a heap object, so its type comes from
    // `sig`.
    if (def->composite == CompositeKind::Func) {
      return is_subtype(reinterpret_cast<const FuncInst*>(static_cast<std::uintptr_t>(r))->sig, def);
    }
    // An i31 keeps its value in the reference itself, so it must be ruled out before `as_object`
    // is followed. It matches no concrete type.
    if (is_i31(r)) return false;
    const GcObject* o = as_object(r);
    return (o->kind == ObjKind::Struct || o->kind == ObjKind::Array) && is_subtype(o->type, def);
  }
  switch (static_cast<AbsHeapType>(abs_and_null & 0xff)) {
    // Each of these is the top of its hierarchy, and the hierarchy is already guaranteed, so every
    // non-null reference matches without being looked at.
    case AbsHeapType::Any: case AbsHeapType::Func: case AbsHeapType::Extern: case AbsHeapType::Exn: return true;
    case AbsHeapType::Eq: return is_i31(r) || as_object(r)->kind == ObjKind::Struct || as_object(r)->kind == ObjKind::Array;
    case AbsHeapType::I31: return is_i31(r);
    case AbsHeapType::Struct: return !is_i31(r) && as_object(r)->kind == ObjKind::Struct;
    case AbsHeapType::Array: return !is_i31(r) && as_object(r)->kind == ObjKind::Array;
    default: return false;  // the bottom types hold only null
  }
}

// Cell 1 selects the operation and cells 2 to 4 are its immediates, laid out as noted at each
// case. Every trap is raised before the destination slot or the contents of an object are written,
// so a failed operation leaves no partial result.
bool gc_exec(ExecState& ex, Instance* inst, std::uint64_t* fp, const Cell* pc, std::uint64_t* top) {
  const std::uint64_t sub = pc[1].u, a = pc[2].u, b = pc[3].u, c = pc[4].u;
  // Only meaningful where the layout has a type in this cell. ref.eq keeps a slot number there,
  // and an abstract cast target leaves it null.
  const auto* type = reinterpret_cast<const FuncSig*>(static_cast<std::uintptr_t>(b));
  GcHeap& heap = ex.store->heap();
  auto array_of = [&](std::uint64_t r, GcObject*& o) {
    if (r == 0) return ex.fail(TrapKind::NullArrayReference);
    o = as_object(r);
    return true;
  };
  switch (sub) {
    case 0: case 1: {  // struct.new [s | d<<32][type]; struct.new_default [d<<32][type]
      // The operands are still in their slots during the allocation, and `top` marks the end of
      // the frame that holds them, so references among them stay visible to a stack scan.
      GcObject* o = heap.new_struct(type, top);
      if (o == nullptr) return ex.fail(TrapKind::HeapExhausted);
      if (sub == 0) {
        std::uint32_t s = lo32(a);
        // Slots advance by value width while object offsets come from the layout. With s = 10 and
        // field sizes 4, 16 and 8, the values are read from slots 10, 11-12 and 13.
        for (const FieldLayout& f : type->fields) {
          store_field(o->data() + f.offset, f.size, fp + s);
          s += slot_width(f);
        }
      }
      // Written after the loop: if the destination is also an operand slot, an earlier write would
      // destroy a value still to be stored.
      fp[hi32(a)] = reinterpret_cast<std::uintptr_t>(o);
      return true;
    }
    case 2: case 3: case 4: {  // struct.get(_s/_u) [d | ref<<32][type][field]
      const std::uint64_t r = fp[hi32(a)];
      if (r == 0) return ex.fail(TrapKind::NullStructReference);
      // The offset comes from the type named in the cell, not from the object's own type, so a
      // subtype must keep its inherited fields at the same offsets.
      const FieldLayout& f = type->fields[c];
      load_field(as_object(r)->data() + f.offset, f.size, sub == 3, fp + lo32(a));
      return true;
    }
    case 5: {  // struct.set [ref | value<<32][type][field]
      const std::uint64_t r = fp[lo32(a)];
      if (r == 0) return ex.fail(TrapKind::NullStructReference);
      const FieldLayout& f = type->fields[c];
      store_field(as_object(r)->data() + f.offset, f.size, fp + hi32(a));
      return true;
    }
    case 6: case 7: {  // array.new [s | d<<32][type]: value at s, length after it; _default: length at s
      const FieldLayout& f = type->fields[0];
      const std::uint32_t s = lo32(a);
      // With s = 4, a 16-byte value fills slots 4-5 and the length is in 6; a narrower value puts
      // it in 5; the default form has it in 4.
      const std::uint32_t len_slot = sub == 6 ? s + slot_width(f) : s;
      const std::uint64_t n = static_cast<std::uint32_t>(fp[len_slot]);
      std::uint64_t v[2] = {0, 0};
      if (sub == 6) {
        v[0] = fp[s];
        if (f.size == 16) v[1] = fp[s + 1];
      }
      GcObject* o = heap.new_array(type, n, top);
      if (o == nullptr) return ex.fail(TrapKind::HeapExhausted);
      // An all-zero value skips the fill and, like the default form, relies on new arrays being
      // zeroed. The test is on bits, so a float -0.0 is still written.
      if (sub == 6 && (v[0] != 0 || v[1] != 0)) {
        for (std::uint64_t i = 0; i < n; ++i) store_field(o->data() + i * f.size, f.size, v);
      }
      fp[hi32(a)] = reinterpret_cast<std::uintptr_t>(o);
      return true;
    }
    case 8: {  // array.new_fixed [s | d<<32][type][n]
      const FieldLayout& f = type->fields[0];
      GcObject* o = heap.new_array(type, c, top);
      if (o == nullptr) return ex.fail(TrapKind::HeapExhausted);
      std::uint32_t s = lo32(a);
      for (std::uint64_t i = 0; i < c; ++i) {
        store_field(o->data() + i * f.size, f.size, fp + s);
        s += slot_width(f);
      }
      fp[hi32(a)] = reinterpret_cast<std::uintptr_t>(o);
      return true;
    }
    case 9: case 10: {  // array.new_data / array.new_elem [s | d<<32][type][segment]: offset, size
      const FieldLayout& f = type->fields[0];
      const std::uint32_t s = lo32(a);
      const std::uint64_t off = static_cast<std::uint32_t>(fp[s]), n = static_cast<std::uint32_t>(fp[s + 1]);
      if (sub == 9) {
        const auto& seg = inst->data_segments[c];
        // `off` is in bytes and `n` in elements. Subtracting only after `off` is checked avoids
        // wrapping: with 10 bytes, off = 8 and one 4-byte element, 4 > 2 traps. Both counts began
        // as 32 bits, so the product cannot overflow.
        if (off > seg.size() || n * f.size > seg.size() - off) return ex.fail(TrapKind::OutOfBoundsMemory);
        GcObject* o = heap.new_array(type, n, top);
        if (o == nullptr) return ex.fail(TrapKind::HeapExhausted);
        // An empty segment may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n != 0) std::memcpy(o->data(), seg.data() + off, n * f.size);
        fp[hi32(a)] = reinterpret_cast<std::uintptr_t>(o);
      } else {
        const auto& seg = inst->elem_segments[c];
        if (off > seg.size() || n > seg.size() - off) return ex.fail(TrapKind::OutOfBoundsTable);
        GcObject* o = heap.new_array(type, n, top);
        if (o == nullptr) return ex.fail(TrapKind::HeapExhausted);
        if (n != 0) std::memcpy(o->data(), seg.data() + off, n * sizeof(void*));
        fp[hi32(a)] = reinterpret_cast<std::uintptr_t>(o);
      }
      return true;
    }
    case 11: case 12: case 13: {  // array.get(_s/_u) [d | s<<32][type]: ref at s, index at s+1
      const std::uint32_t s = hi32(a);
      GcObject* o = nullptr;
      if (!array_of(fp[s], o)) return false;
      // Zero extension turns an index of -1 into 4294967295, which the length test rejects.
      const std::uint64_t i = static_cast<std::uint32_t>(fp[s + 1]);
      if (i >= o->length) return ex.fail(TrapKind::OutOfBoundsArray);
      const FieldLayout& f = type->fields[0];
      load_field(o->data() + i * f.size, f.size, sub == 12, fp + lo32(a));
      return true;
    }
    case 14: {  // array.set [s][type]: ref, index, value
      const std::uint32_t s = lo32(a);
      GcObject* o = nullptr;
      if (!array_of(fp[s], o)) return false;
      const std::uint64_t i = static_cast<std::uint32_t>(fp[s + 1]);
      if (i >= o->length) return ex.fail(TrapKind::OutOfBoundsArray);
      const FieldLayout& f = type->fields[0];
      store_field(o->data() + i * f.size, f.size, fp + s + 2);
      return true;
    }
    case 15: {  // array.len [d | ref<<32]
      GcObject* o = nullptr;
      if (!array_of(fp[hi32(a)], o)) return false;
      fp[lo32(a)] = o->length;
      return true;
    }
    case 16: {  // array.fill [s][type]: ref, offset, value, count
      const std::uint32_t s = lo32(a);
      GcObject* o = nullptr;
      if (!array_of(fp[s], o)) return false;
      const FieldLayout& f = type->fields[0];
      const std::uint64_t off = static_cast<std::uint32_t>(fp[s + 1]);
      // The count follows the value, so its slot depends on the width: s + 3 normally, s + 4 for
      // 16-byte elements.
      const std::uint64_t n = static_cast<std::uint32_t>(fp[s + 2 + slot_width(f)]);
      if (off > o->length || n > o->length - off) return ex.fail(TrapKind::OutOfBoundsArray);
      for (std::uint64_t i = 0; i < n; ++i) store_field(o->data() + (off + i) * f.size, f.size, fp + s + 2);
      return true;
    }
    case 17: {  // array.copy [s][dst type][src type]: dst, dst offset, src, src offset, count
      const std::uint32_t s = lo32(a);
      GcObject *d = nullptr, *src = nullptr;
      if (!array_of(fp[s], d) || !array_of(fp[s + 2], src)) return false;
      const std::uint64_t doff = static_cast<std::uint32_t>(fp[s + 1]), soff = static_cast<std::uint32_t>(fp[s + 3]);
      const std::uint64_t n = static_cast<std::uint32_t>(fp[s + 4]);
      // Both ranges are checked before anything moves. An offset equal to the length passes when
      // the count is zero.
      if (doff > d->length || n > d->length - doff || soff > src->length || n > src->length - soff) {
        return ex.fail(TrapKind::OutOfBoundsArray);
      }
      // One element size scales both sides, so the two array types must agree on it; the source
      // type in `c` is not consulted.
      const std::uint64_t size = type->fields[0].size;
      // Both references may name the same array with overlapping ranges, hence memmove.
      if (n != 0) std::memmove(d->data() + doff * size, src->data() + soff * size, n * size);
      return true;
    }
    case 18: case 19: {  // array.init_data / array.init_elem [s][type][segment]: ref, dst, src, count
      const std::uint32_t s = lo32(a);
      GcObject* o = nullptr;
      if (!array_of(fp[s], o)) return false;
      const FieldLayout& f = type->fields[0];
      const std::uint64_t d = static_cast<std::uint32_t>(fp[s + 1]), off = static_cast<std::uint32_t>(fp[s + 2]);
      const std::uint64_t n = static_cast<std::uint32_t>(fp[s + 3]);
      // The array range is tested before the segment range, which decides the trap kind when both
      // are out of bounds.
      if (d > o->length || n > o->length - d) return ex.fail(TrapKind::OutOfBoundsArray);
      if (sub == 18) {
        const auto& seg = inst->data_segments[c];
        if (off > seg.size() || n * f.size > seg.size() - off) return ex.fail(TrapKind::OutOfBoundsMemory);
        if (n != 0) std::memcpy(o->data() + d * f.size, seg.data() + off, n * f.size);
      } else {
        const auto& seg = inst->elem_segments[c];
        if (off > seg.size() || n > seg.size() - off) return ex.fail(TrapKind::OutOfBoundsTable);
        if (n != 0) std::memcpy(o->data() + d * 8, seg.data() + off, n * 8);
      }
      return true;
    }
    case 20: case 21: {  // ref.test [d | a<<32][type][abstract | nullable<<8]
      fp[lo32(a)] = ref_matches(fp[hi32(a)], type, c) ? 1 : 0;
      return true;
    }
    case 22: case 23: {  // ref.cast
      const std::uint64_t r = fp[hi32(a)];
      if (!ref_matches(r, type, c)) return ex.fail(TrapKind::CastFailure);
      fp[lo32(a)] = r;
      return true;
    }
    case 26: case 27: {  // any.convert_extern, extern.convert_any [d | a<<32]
      // Conversion can allocate and fail, so the result goes through a local and reaches the frame
      // only on success.
      std::uint64_t out = 0;
      const bool ok = sub == 26 ? heap.internalize(fp[hi32(a)], out, top) : heap.externalize(fp[hi32(a)], out, top);
      if (!ok) return ex.fail(TrapKind::HeapExhausted);
      fp[lo32(a)] = out;
      return true;
    }
    case 28:  // ref.i31
      fp[lo32(a)] = make_i31(static_cast<std::uint32_t>(fp[hi32(a)]));
      return true;
    case 29: case 30: {  // i31.get_s/u
      const std::uint64_t r = fp[hi32(a)];
      if (r == 0) return ex.fail(TrapKind::NullI31Reference);
      // The signed result is cut to 32 bits before widening, so -1 is stored as
      // 0x00000000FFFFFFFF, the form i32 values have in slots.
      fp[lo32(a)] = sub == 29 ? static_cast<std::uint32_t>(i31_s(r)) : i31_u(r);
      return true;
    }
    case 100:  // ref.eq [d | a<<32][b]
      // Compares the raw words: objects are equal by identity, i31 references by value. Here `b`
      // is a slot number.
      fp[lo32(a)] = fp[hi32(a)] == fp[b] ? 1 : 0;
      return true;
    default: return ex.fail(TrapKind::Unreachable);
  }
}

}  // namespace wasm::exec
