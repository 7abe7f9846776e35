/*
 * Decodes WebAssembly types and instructions from a byte reader, refusing those whose proposal is
 * switched off. InstrReader::next resolves the opcode, checks its feature and hands over to
 * immediates, which fills the operand fields that the opcode's immediate kind calls for. Type
 * decoding is shared by block types, typed select and the cast instructions. Variable-length lists
 * are walked once to check their encoding and then kept as a view of the raw bytes, so decoding
 * allocates no list. Indices are mostly left unresolved, because checking them against the module
 * belongs to validation.
 */
#include "wasm/instr_reader.h"

#include <cstring>

#include <fmt/format.h>

#include "try.h"

namespace wasm {

namespace {

// Some proposals build on others: relaxed SIMD needs plain SIMD on as well, and GC brings typed
// function references with it even if their own flag is off.
bool feature_enabled(OpFeature f, const Features& features) {
  switch (f) {
    case OpFeature::Mvp: return true;
    case OpFeature::Simd: return features.simd;
    case OpFeature::RelaxedSimd: return features.simd && features.relaxed_simd;
    case OpFeature::TailCall: return features.tail_calls;
    case OpFeature::Exceptions: return features.exceptions;
    case OpFeature::LegacyExceptions: return features.legacy_exceptions;
    case OpFeature::FuncRefs: return features.function_references || features.gc;
    case OpFeature::Gc: return features.gc;
  }
  // A value outside the enumerators counts as switched off.
  return false;
}

std::string_view feature_name(OpFeature f) {
  switch (f) {
    case OpFeature::Mvp: return "core";
    case OpFeature::Simd: return "SIMD";
    case OpFeature::RelaxedSimd: return "relaxed SIMD";
    case OpFeature::TailCall: return "tail-call";
    case OpFeature::Exceptions: return "exception-handling";
    case OpFeature::LegacyExceptions: return "legacy exception-handling";
    case OpFeature::FuncRefs: return "typed function references";
    case OpFeature::Gc: return "GC";
  }
  return "?";
}

// Tells a value type from a type index by the first byte of a block type. The two cannot collide:
// 0x63 alone is a negative s33, so type index 99 has to be written as e3 00.
bool is_val_type_start(std::uint8_t b) {
  return (b >= 0x7b && b <= 0x7f) || is_abs_heap_type_code(b) || b == 0x63 || b == 0x64;
}

// The func and extern heap types need no flag here. Exn is accepted with either form of exception
// handling, while noexn needs both the newer form and GC.
std::expected<void, FrontError> check_abs_heap(AbsHeapType a, const Features& f, const Reader& r,
                                               std::size_t at) {
  switch (a) {
    case AbsHeapType::Func:
    case AbsHeapType::Extern: return {};
    case AbsHeapType::Exn:
      if (f.exceptions || f.legacy_exceptions) return {};
      break;
    case AbsHeapType::NoExn:
      if ((f.exceptions && f.gc)) return {};
      break;
    default:
      if (f.gc) return {};
      break;
  }
  (void)r;
  return std::unexpected(unsupported("heap type " + to_string(HeapType(a)) + " needs a proposal that is switched off", at));
}

}  // namespace

// One signed number covers both forms: negative values are abstract heap types and the others are
// type indices. The start offset is saved first so that errors point at the type and not past it.
std::expected<HeapType, FrontError> read_heap_type(Reader& r, const Features& f) {
  const std::size_t at = r.offset();
  WASM_TRY(v, r.s33());
  if (*v < 0) {
    // A one-byte signed LEB reaches down to -64. Adding 0x80 restores the byte as written, so -16
    // becomes 0x70, the code for func.
    if (*v < -64) return std::unexpected(r.error_at("malformed heap type", at));
    const auto code = static_cast<std::uint8_t>(*v + 0x80);
    if (!is_abs_heap_type_code(code)) return std::unexpected(r.error_at("malformed heap type", at));
    const auto abs = static_cast<AbsHeapType>(code);
    WASM_TRY_VOID(check_abs_heap(abs, f, r, at));
    return HeapType(abs);
  }
  if (!f.function_references && !f.gc) {
    return std::unexpected(unsupported("concrete heap types need typed function references", at));
  }
  // Only the representable range is checked here, before the narrowing cast; the index may still
  // name a type the module lacks.
  if (*v > HeapType::kMaxIndex) return std::unexpected(invalid("unknown type", at));
  return HeapType::index(static_cast<std::uint32_t>(*v));
}

std::expected<ValType, FrontError> read_val_type(Reader& r, const Features& f) {
  const std::size_t at = r.offset();
  WASM_TRY(b, r.u8());
  switch (*b) {
    case 0x7f: return ValType::i32();
    case 0x7e: return ValType::i64();
    case 0x7d: return ValType::f32();
    case 0x7c: return ValType::f64();
    case 0x7b: return ValType::v128();
    case 0x63:
    case 0x64: {
      if (!f.function_references && !f.gc) {
        return std::unexpected(unsupported("reference types with heap types need typed function references", at));
      }
      WASM_TRY(h, read_heap_type(r, f));
      // Both prefixes are followed by a heap type; 0x63 makes the reference nullable and 0x64
      // makes it non-null.
      return ValType::ref(*h, *b == 0x63);
    }
    default: break;
  }
  if (is_abs_heap_type_code(*b)) {
    const auto abs = static_cast<AbsHeapType>(*b);
    WASM_TRY_VOID(check_abs_heap(abs, f, r, at));
    // The one-byte shorthand stands for the nullable form, so 0x70 alone means a nullable func
    // reference.
    return ValType::ref(abs, true);
  }
  return std::unexpected(r.error_at("malformed value type", at));
}

// Storage types are the value types plus the packed i8 and i16. At the end of input the peeked
// value is empty and matches neither code, so read_val_type reports the error.
std::expected<ValType, FrontError> read_storage_type(Reader& r, const Features& f) {
  auto b = r.peek();
  if (b == 0x78) {
    (void)r.u8();
    return ValType(ValKind::I8);
  }
  if (b == 0x77) {
    (void)r.u8();
    return ValType(ValKind::I16);
  }
  return read_val_type(r, f);
}

// A block type is the empty marker, a single value type or a type index. The first byte is only
// peeked at, because the last two forms need it again for their own decoding.
std::expected<void, FrontError> InstrReader::block_type(BlockType& bt) {
  auto b = r_.peek();
  if (!b) return std::unexpected(r_.end_error());
  if (*b == 0x40) {
    (void)r_.u8();
    bt.kind = BlockType::Kind::Empty;
    return {};
  }
  if (is_val_type_start(*b)) {
    WASM_TRY(t, read_val_type(r_, features_));
    bt.kind = BlockType::Kind::Value;
    bt.value = *t;
    return {};
  }
  const std::size_t at = r_.offset();
  WASM_TRY(v, r_.s33());
  // A negative number that was neither the empty marker nor a value type has no meaning here.
  if (*v < 0) return std::unexpected(r_.error_at("malformed block type", at));
  if (*v > HeapType::kMaxIndex) return std::unexpected(invalid("unknown type", at));
  bt.kind = BlockType::Kind::Type;
  bt.type_index = static_cast<std::uint32_t>(*v);
  return {};
}

std::expected<void, FrontError> InstrReader::memarg(MemArg& m) {
  const std::size_t at = r_.offset();
  WASM_TRY(flags, r_.u32());
  std::uint32_t align = *flags;
  m.memory = 0;
  // Bit 0x40 announces an explicit memory index, which sits between the flags and the offset.
  // Flags of 0x42 thus mean alignment exponent 2 plus an index to read; flags of 2 leave the
  // memory at 0.
  if (align & 0x40) {
    align &= ~0x40u;
    WASM_TRY(mem, r_.u32());
    m.memory = *mem;
  }
  // With the memory bit cleared, anything still at 0x40 or above has unknown bits set, as flags of
  // 0x80 would.
  if (align >= 0x40) return std::unexpected(r_.error_at("malformed memop flags", at));
  m.align = align;
  // Offsets are 64-bit numbers in the encoding; the validator checks them against the memory.
  WASM_TRY(off, r_.u64());
  m.offset = *off;
  return {};
}

// Decodes one catch clause and must follow the same layout as the TryTable case in immediates. The
// counter drops without a test, so call this only while clauses remain.
std::expected<CatchClause, FrontError> CatchIter::next() {
  --left_;
  CatchClause c;
  WASM_TRY(kind, r_.u8());
  c.kind = static_cast<CatchKind>(*kind);
  // Kinds 0 and 1 name a tag before the label; the catch-all kinds 2 and 3 have only the label.
  if (*kind <= 1) {
    WASM_TRY(tag, r_.u32());
    c.tag = *tag;
  }
  WASM_TRY(label, r_.u32());
  c.label = *label;
  return c;
}

// Writes only the fields that belong to the given kind. Other fields of a reused Instr keep their
// earlier contents, so they should be read only for opcodes that define them.
std::expected<void, FrontError> InstrReader::immediates(Instr& out, ImmKind kind) {
  Reader& r = r_;
  switch (kind) {
    case ImmKind::None: return {};
    case ImmKind::Block: return block_type(out.block);
    case ImmKind::Label:
    case ImmKind::Func:
    case ImmKind::Type:
    case ImmKind::Local:
    case ImmKind::Global:
    case ImmKind::Table:
    case ImmKind::Memory:
    case ImmKind::Tag:
    case ImmKind::Data:
    case ImmKind::Elem: {
      WASM_TRY(v, r.u32());
      out.a = *v;
      return {};
    }
    case ImmKind::CallIndirect:
    case ImmKind::MemoryInit:
    case ImmKind::MemoryCopy:
    case ImmKind::TableInit:
    case ImmKind::TableCopy:
    case ImmKind::TypeField:
    case ImmKind::TypeCount:
    case ImmKind::TypeData:
    case ImmKind::TypeElem:
    case ImmKind::TypeType: {
      // Both indices are kept in encoding order. For array.copy, a is the destination type and b
      // the source type.
      WASM_TRY(x, r.u32());
      WASM_TRY(y, r.u32());
      out.a = *x;
      out.b = *y;
      return {};
    }
    case ImmKind::BrTable: {
      WASM_TRY(n, r.count(1));
      out.count = *n;
      out.vec_offset = r.offset();
      const std::size_t start = r.position();
      // The labels are decoded only to prove them well formed and find where they end. Labels 00
      // 01 02 give a three-byte view, and the default label after them goes to a.
      for (std::uint32_t i = 0; i < *n; ++i) WASM_TRY_VOID(r.u32());
      // The view borrows the reader's bytes, so it is usable only as long as they are. It is cut
      // by position(), while offset() is recorded separately.
      out.vec = r.all().subspan(start, r.position() - start);
      WASM_TRY(def, r.u32());
      out.a = *def;
      return {};
    }
    case ImmKind::MemArg: return memarg(out.mem);
    case ImmKind::MemLane: {
      WASM_TRY_VOID(memarg(out.mem));
      WASM_TRY(lane, r.u8());
      out.lane = *lane;
      return {};
    }
    case ImmKind::Lane: {
      WASM_TRY(lane, r.u8());
      out.lane = *lane;
      return {};
    }
    case ImmKind::I32: {
      WASM_TRY(v, r.s32());
      out.i32 = *v;
      return {};
    }
    case ImmKind::I64: {
      WASM_TRY(v, r.s64());
      out.i64 = *v;
      return {};
    }
    case ImmKind::F32: {
      // Float constants are fixed-width rather than LEB, and are read as an integer bit pattern.
      WASM_TRY(v, r.fixed_u32());
      out.f32 = *v;
      return {};
    }
    case ImmKind::F64: {
      WASM_TRY(v, r.fixed_u64());
      out.f64 = *v;
      return {};
    }
    case ImmKind::V128:
    case ImmKind::Shuffle: {
      WASM_TRY(b, r.bytes(16));
      std::memcpy(out.v128.data(), b->data(), 16);
      return {};
    }
    case ImmKind::SelectT: {
      WASM_TRY(n, r.count(1));
      out.select_count = *n;
      // Every listed type is decoded to move past it, but only the first is kept. With a count of
      // 0, out.type is not written, so select_count has to be consulted first.
      for (std::uint32_t i = 0; i < *n; ++i) {
        WASM_TRY(t, read_val_type(r, features_));
        if (i == 0) out.type = *t;
      }
      return {};
    }
    case ImmKind::HeapType: {
      WASM_TRY(h, read_heap_type(r, features_));
      out.heap = *h;
      return {};
    }
    case ImmKind::TryTable: {
      WASM_TRY_VOID(block_type(out.block));
      // The smallest clause takes two bytes, a kind and a one-byte label.
      WASM_TRY(n, r.count(2));
      out.count = *n;
      out.vec_offset = r.offset();
      const std::size_t start = r.position();
      for (std::uint32_t i = 0; i < *n; ++i) {
        const std::size_t at = r.offset();
        WASM_TRY(kind, r.u8());
        // Kinds are checked here because CatchIter::next casts the byte to CatchKind without a
        // test.
        if (*kind > 3) return std::unexpected(r.error_at("malformed catch clause", at));
        if (*kind <= 1) WASM_TRY_VOID(r.u32());
        WASM_TRY_VOID(r.u32());
      }
      out.vec = r.all().subspan(start, r.position() - start);
      return {};
    }
    case ImmKind::BrOnCast: {
      WASM_TRY(flags, r.u8());
      WASM_TRY(label, r.u32());
      WASM_TRY(h1, read_heap_type(r, features_));
      WASM_TRY(h2, read_heap_type(r, features_));
      // The flags are stored as read; gc_instr rejects values above 3.
      out.b = *flags;
      out.a = *label;
      out.heap = *h1;
      out.heap2 = *h2;
      return {};
    }
  }
  return {};
}

// Reads one instruction and leaves the reader at the next one. Errors about the opcode itself are
// reported at its first byte, even after a prefix and sub-opcode have been read.
std::expected<void, FrontError> InstrReader::next(Instr& out) {
  const std::size_t at = r_.offset();
  out.offset = static_cast<std::uint32_t>(at);
  WASM_TRY(byte, r_.u8());
  std::uint16_t index = *byte;
  if (*byte == 0xfb || *byte == 0xfc || *byte == 0xfd) {
    WASM_TRY(sub, r_.u32());
    // The limit must be tested before the sum is narrowed to 16 bits; otherwise sub-opcode 0x10005
    // would wrap round and pass for 5.
    if (*sub >= 0x200) {
      return std::unexpected(r_.error_at(fmt::format("illegal opcode {:02x} {:x}", *byte, *sub), at));
    }
    index = static_cast<std::uint16_t>(kPrefixBase(*byte) + *sub);

  } else if (*byte == 0xfe) {
    if (!features_.threads) return std::unexpected(unsupported("atomic instructions are not supported", at));
  }
  const OpInfo& info = op_info(static_cast<Op>(index));
  // An empty name marks a table slot with no instruction.
  if (info.name.empty()) {
    if (index >= 0x100) {
      return std::unexpected(r_.error_at(
          fmt::format("illegal opcode {:02x} {:x}", info.prefix ? info.prefix : *byte, index & 0x1ff), at));
    }
    return std::unexpected(r_.error_at(fmt::format("illegal opcode {:02x}", *byte), at));
  }
  // The feature test comes before the immediates, so a disabled instruction is reported as such
  // and not as a fault in its operands.
  if (!feature_enabled(info.feature, features_)) {
    return std::unexpected(unsupported(
        fmt::format("{} needs the {} proposal, which is switched off", info.name, feature_name(info.feature)), at));
  }
  out.op = static_cast<Op>(index);
  return immediates(out, info.imm);
}

}  // namespace wasm
