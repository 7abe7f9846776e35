// Translation of the GC instructions (0xfb family) and ref.eq into `gc` cells
// ([op][sub][a][b][c], see interp_gc.cpp for each layout) and the casting branches.
// Operands that an operation reads as a group are materialised into consecutive slots first;
// the result takes the home of the first operand.
#include "translator.h"

namespace wasm::exec::translator {

// Each case decodes its immediates, leaves early in dead code, then turns stack entries into slots
// and emits a cell. Cells that build an object pack the operand slot before the result home, while
// those that read or test one pack the result home first; swapping the two would exchange source
// and destination.
std::expected<void, ExecError> Translator::gc(Cursor& c, std::uint8_t opcode, bool dead) {
  if (opcode == 0xd3) {  // ref.eq
    if (dead) return {};
    Entry b = pop();
    Entry a = pop();
    Entry& r = push(Value::Kind::I32);
    // `ref.eq` has no sub-opcode of its own, so its cell uses 100, clear of the numbers 0 to 30
    // handled below.
    gc_cell(100, pack(r.home, a.at), b.at, 0);
    return {};
  }
  const std::uint32_t sub = c.u32();
  // A wrong index or composite kind is not returned as an error. It sets `bad_` and yields null,
  // upon which the callers emit nothing and return success, so `bad_` is the only trace of the
  // failure.
  auto type_at = [&](std::uint32_t index, CompositeKind kind) -> const FuncSig* {
    if (index >= m_.types.size() || m_.types[index]->composite != kind) {
      bad_ = true;
      return nullptr;
    }
    return m_.types[index];
  };
  // Cells hold the raw address of the type, so a type must stay where it is for as long as the
  // emitted code is in use.
  auto ptr = [](const FuncSig* t) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(t)); };
  // Consecutive operands: their first slot (after popping them).
  auto group = [&](std::size_t n) -> std::uint32_t {
    materialise_top(n);
    // The slot is worked out before the pops, while the stack still has its full size. For n = 0
    // it is simply the next free slot.
    const std::uint32_t s = slot_at(stack_.size() >= n ? stack_.size() - n : 0);
    for (std::size_t i = 0; i < n; ++i) pop();
    return s;
  };
  // A heap type immediate as the cast cells carry it.
  auto heap_type = [&](bool nullable, const FuncSig*& def, std::uint64_t& code) {
    // The immediate is signed and 33 bits wide, so that every 32-bit type index stays
    // non-negative. Negative values name built-in heap types, of which the low 7 bits are kept:
    // the byte 0x70 decodes to -16 and is stored as 0x70, or as 0x170 when null is allowed. The
    // null flag sits above those bits and cannot clash with them.
    const std::int64_t ht = c.sleb(33);
    def = nullptr;
    code = nullable ? 0x100 : 0;
    if (ht >= 0) {
      if (static_cast<std::size_t>(ht) >= m_.types.size()) {
        bad_ = true;
        return;
      }
      def = m_.types[static_cast<std::size_t>(ht)];
    } else {
      code |= static_cast<std::uint64_t>(ht & 0x7f);
    }
  };
  switch (sub) {
    case 0: case 1: {  // struct.new, struct.new_default
      const FuncSig* t = type_at(c.u32(), CompositeKind::Struct);
      if (dead || t == nullptr) return {};
      // The field values become one run of slots in field order. The default form has no operands
      // and passes 0.
      const std::uint32_t s = sub == 0 ? group(t->fields.size()) : 0;
      Entry& r = push(Value::Kind::AnyRef);
      gc_cell(sub, pack(s, r.home), ptr(t), 0);
      return {};
    }
    case 2: case 3: case 4: {  // struct.get, struct.get_s, struct.get_u
      const FuncSig* t = type_at(c.u32(), CompositeKind::Struct);
      const std::uint32_t field = c.u32();
      if (dead || t == nullptr) return {};
      if (field >= t->fields.size()) return std::unexpected(unsupported("bad field index"));
      Entry ref = pop();
      // The field's declared type decides the kind of the result, which is why the index is
      // checked before this lookup.
      Entry& r = push(value_kind(t->fields[field].type));
      gc_cell(sub, pack(r.home, ref.at), ptr(t), field);
      return {};
    }
    case 5: {  // struct.set
      const FuncSig* t = type_at(c.u32(), CompositeKind::Struct);
      const std::uint32_t field = c.u32();
      if (dead || t == nullptr) return {};
      if (field >= t->fields.size()) return std::unexpected(unsupported("bad field index"));
      Entry v = pop();
      Entry ref = pop();
      gc_cell(5, pack(ref.at, v.at), ptr(t), field);
      return {};
    }
    case 6: case 7: {  // array.new, array.new_default
      const FuncSig* t = type_at(c.u32(), CompositeKind::Array);
      if (dead || t == nullptr) return {};
      // The plain form takes an initial value and a length, the default form only the length.
      const std::uint32_t s = group(sub == 6 ? 2 : 1);
      Entry& r = push(Value::Kind::AnyRef);
      gc_cell(sub, pack(s, r.home), ptr(t), 0);
      return {};
    }
    case 8: {  // array.new_fixed
      const FuncSig* t = type_at(c.u32(), CompositeKind::Array);
      const std::uint32_t n = c.u32();
      if (dead || t == nullptr) return {};
      // The count comes straight from the bytecode and drives the pops in `group`, so it is
      // limited to what the stack holds.
      if (n > stack_.size()) return std::unexpected(unsupported("malformed function body"));
      const std::uint32_t s = group(n);
      Entry& r = push(Value::Kind::AnyRef);
      gc_cell(8, pack(s, r.home), ptr(t), n);
      return {};
    }
    case 9: case 10: {  // array.new_data, array.new_elem
      const FuncSig* t = type_at(c.u32(), CompositeKind::Array);
      const std::uint32_t seg = c.u32();
      if (dead || t == nullptr) return {};
      // Data and element segments are numbered separately, so the sub-opcode selects which table
      // bounds the index.
      if (seg >= (sub == 9 ? m_.datas.size() : m_.elems.size())) return std::unexpected(unsupported("bad segment index"));
      const std::uint32_t s = group(2);
      Entry& r = push(Value::Kind::AnyRef);
      gc_cell(sub, pack(s, r.home), ptr(t), seg);
      return {};
    }
    case 11: case 12: case 13: {  // array.get, array.get_s, array.get_u
      const FuncSig* t = type_at(c.u32(), CompositeKind::Array);
      if (dead || t == nullptr) return {};
      const std::uint32_t s = group(2);
      // An array type keeps its element type as field 0.
      Entry& r = push(value_kind(t->fields[0].type));
      gc_cell(sub, pack(r.home, s), ptr(t), 0);
      return {};
    }
    case 14: {  // array.set
      const FuncSig* t = type_at(c.u32(), CompositeKind::Array);
      if (dead || t == nullptr) return {};
      const std::uint32_t s = group(3);
      // There is no result, so the first slot stands alone without packing; the reference, index
      // and value are found from it.
      gc_cell(14, s, ptr(t), 0);
      return {};
    }
    case 15: {  // array.len
      if (dead) return {};
      Entry ref = pop();
      Entry& r = push(Value::Kind::I32);
      gc_cell(15, pack(r.home, ref.at), 0, 0);
      return {};
    }
    case 16: {  // array.fill
      const FuncSig* t = type_at(c.u32(), CompositeKind::Array);
      if (dead || t == nullptr) return {};
      gc_cell(16, group(4), ptr(t), 0);
      return {};
    }
    case 17: {  // array.copy
      const FuncSig* dt = type_at(c.u32(), CompositeKind::Array);
      // The destination type comes first in the encoding. Both are read before either is tested,
      // so a bad first type does not leave the second index unread.
      const FuncSig* st = type_at(c.u32(), CompositeKind::Array);
      if (dead || dt == nullptr || st == nullptr) return {};
      gc_cell(17, group(5), ptr(dt), ptr(st));
      return {};
    }
    case 18: case 19: {  // array.init_data, array.init_elem
      const FuncSig* t = type_at(c.u32(), CompositeKind::Array);
      const std::uint32_t seg = c.u32();
      if (dead || t == nullptr) return {};
      if (seg >= (sub == 18 ? m_.datas.size() : m_.elems.size())) return std::unexpected(unsupported("bad segment index"));
      gc_cell(sub, group(4), ptr(t), seg);
      return {};
    }
    case 20: case 21: case 22: case 23: {  // ref.test, ref.cast (null)
      const FuncSig* def;
      std::uint64_t code;
      heap_type(sub == 21 || sub == 23, def, code);
      if (dead) return {};
      Entry ref = pop();
      // The test forms push an i32, whereas the casts keep the operand's kind. Odd sub-opcodes, 21
      // and 23, are the ones that accept null.
      Entry& r = push(sub <= 21 ? Value::Kind::I32 : ref.kind);
      gc_cell(sub, pack(r.home, ref.at), ptr(def), code);
      return {};
    }
    case 24: case 25: {  // br_on_cast, br_on_cast_fail
      const std::uint8_t flags = c.u8();
      const std::uint32_t depth = c.u32();
      const FuncSig* def;
      std::uint64_t code;
      heap_type(false, def, code);  // the source type: only checked by the validator
      // The second call overwrites the outputs of the first, which was needed only to move the
      // cursor. Bit 1 of the flags says whether the target type admits null.
      heap_type((flags & 2) != 0, def, code);
      if (dead) return {};
      // The reference is settled in its slot before the test, so that the branch and the
      // fall-through path both find it there.
      materialise_top(1);
      if (stack_.empty()) return std::unexpected(unsupported("malformed function body"));
      const Entry ref = stack_.back();
      Ctrl& target = label(depth);
      // The reference stays on the stack on both paths: the opposite test skips the branch.
      op(sub == 24 ? Op::br_on_cast_fail : Op::br_on_cast);
      imm(ref.at);
      imm(ptr(def));
      imm(code);
      // The length of the branch sequence is not known yet, so a zero offset is emitted and
      // patched afterwards. For `br_on_cast`, a failed cast jumps past the sequence, while a
      // successful one runs into it and reaches the label.
      const std::size_t skip = here();
      simm(0);
      branch(target);
      patch_to(skip, here());
      return {};
    }
    case 26: case 27: case 28: case 29: case 30: {  // conversions, ref.i31, i31.get_s/u
      if (dead) return {};
      Entry a = pop();
      // Only the kind of the result differs here: 26 and 28 give an AnyRef, 27 an ExternRef, and
      // 29 and 30 an i32. No type is involved, so the other cell operands are zero.
      const Value::Kind k = sub == 26 ? Value::Kind::AnyRef
                            : sub == 27 ? Value::Kind::ExternRef
                            : sub == 28 ? Value::Kind::AnyRef
                                        : Value::Kind::I32;
      Entry& r = push(k);
      gc_cell(sub, pack(r.home, a.at), 0, 0);
      return {};
    }
    default: return std::unexpected(unsupported("GC instruction 0xfb " + std::to_string(sub) + " is not supported"));
  }
}

}  // namespace wasm::exec::translator
