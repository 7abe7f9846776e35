// Reads one instruction at a time from a function body or constant expression.
//
// This is the only decoder of instruction bytes: the validator and the translator both use it, so
// both see the same immediates. `next()` fills a caller-owned `Instr` (no allocation); vector
// immediates (br_table labels, try_table catch clauses) are left as byte spans with their count
// and read with `LabelIter` / `CatchIter`, so an instruction of any size costs nothing extra.
//
// Instructions of proposals switched off in `Features` are refused here with "unknown opcode" /
// `Unsupported`, typed function references and GC too until the engine enables them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "wasm/binary_reader.h"
#include "wasm/features.h"
#include "wasm/opcodes.h"
#include "wasm/types.h"

namespace wasm {

struct BlockType {
  enum class Kind : std::uint8_t { Empty, Value, Type };
  Kind kind = Kind::Empty;
  ValType value;                 // Kind::Value
  std::uint32_t type_index = 0;  // Kind::Type
};

struct MemArg {
  std::uint32_t align = 0;  // log2
  std::uint32_t memory = 0;
  std::uint64_t offset = 0;
};

enum class CatchKind : std::uint8_t { Catch = 0, CatchRef = 1, CatchAll = 2, CatchAllRef = 3 };

struct CatchClause {
  CatchKind kind = CatchKind::Catch;
  std::uint32_t tag = 0;  // Catch / CatchRef
  std::uint32_t label = 0;
};

struct Instr {
  Op op = Op::Nop;
  std::uint32_t offset = 0;  // absolute offset of the opcode's first byte
  // Index immediates, by kind: Label/Func/Type/Local/Global/Table/Memory/Tag/Data/Elem: a.
  // CallIndirect: a type, b table. MemoryInit: a data, b memory. MemoryCopy/TableCopy: a dest,
  // b source. TableInit: a elem, b table. Type*: a type, b field/count/data/elem/type.
  // BrOnCast: a label, b flags. MemLane/Lane: lane.
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint8_t lane = 0;
  MemArg mem;
  BlockType block;                       // Block, TryTable
  std::int32_t i32 = 0;                  // I32
  std::int64_t i64 = 0;                  // I64
  std::uint32_t f32 = 0;                 // F32 (bit pattern)
  std::uint64_t f64 = 0;                 // F64 (bit pattern)
  std::array<std::uint8_t, 16> v128{};   // V128 (little-endian bytes), Shuffle (lane indices)
  ValType type;                          // SelectT (its single type)
  std::uint32_t select_count = 0;        // SelectT: number of types given (valid: 1)
  HeapType heap;                         // HeapType, BrOnCast (source)
  HeapType heap2;                        // BrOnCast (target)
  // BrTable: `vec` holds the label LEBs (without the default), `count` their number, `a` the
  // default label. TryTable: `vec` holds the catch clauses, `count` their number.
  Bytes vec;
  std::size_t vec_offset = 0;
  std::uint32_t count = 0;
};

// Reads value types and heap types in the binary encoding, gated by features.
std::expected<HeapType, FrontError> read_heap_type(Reader& r, const Features& f);
std::expected<ValType, FrontError> read_val_type(Reader& r, const Features& f);
// Storage types (value types plus packed i8/i16).
std::expected<ValType, FrontError> read_storage_type(Reader& r, const Features& f);

class InstrReader {
 public:
  // `r` covers the instructions (a function's expression or a constant expression).
  InstrReader(Reader r, const Features& features) : r_(r), features_(features) {}

  bool at_end() const noexcept { return r_.at_end(); }
  std::size_t offset() const noexcept { return r_.offset(); }
  Reader& reader() noexcept { return r_; }

  // Decodes the next instruction into `out`.
  std::expected<void, FrontError> next(Instr& out);
  // Reads a memory access's immediate (after its opcode), as `next` does.
  std::expected<void, FrontError> memarg(MemArg& m);

 private:
  std::expected<void, FrontError> immediates(Instr& out, ImmKind kind);
  std::expected<void, FrontError> block_type(BlockType& bt);

  Reader r_;
  Features features_;
};

// Iterates the labels of a br_table (`Instr::vec`).
class LabelIter {
 public:
  explicit LabelIter(const Instr& br_table) : r_(br_table.vec, br_table.vec_offset), left_(br_table.count) {}
  bool done() const noexcept { return left_ == 0; }
  std::expected<std::uint32_t, FrontError> next() {
    --left_;
    return r_.u32();
  }

 private:
  Reader r_;
  std::uint32_t left_;
};

// Iterates the catch clauses of a try_table (`Instr::vec`).
class CatchIter {
 public:
  explicit CatchIter(const Instr& try_table) : r_(try_table.vec, try_table.vec_offset), left_(try_table.count) {}
  bool done() const noexcept { return left_ == 0; }
  std::expected<CatchClause, FrontError> next();

 private:
  Reader r_;
  std::uint32_t left_;
};

}  // namespace wasm
