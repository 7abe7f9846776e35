// Opcodes of every instruction the front knows, and the static facts about each one.
//
// `Op` numbers an instruction by its encoding: single-byte opcodes keep their byte; prefixed ones
// are `kPrefixBase(prefix) + subopcode`. One table (wasm/opcodes.def) drives names, immediate
// kinds, fixed signatures, natural alignments and the feature that gates each instruction.
#pragma once

#include <cstdint>
#include <string_view>

namespace wasm {

// What follows the opcode in the binary.
enum class ImmKind : std::uint8_t {
  None,
  Block,         // block type
  Label,         // label index
  BrTable,       // vector of labels + default
  Func,          // function index
  CallIndirect,  // type index, table index
  Type,          // type index
  Local,
  Global,
  Table,
  Memory,        // memory index
  MemArg,        // alignment (+ memory index), offset
  MemLane,       // memarg + lane index
  Lane,          // lane index
  I32,
  I64,
  F32,
  F64,
  V128,
  Shuffle,       // 16 lane indices
  SelectT,       // vector of value types
  HeapType,
  Tag,
  TryTable,      // block type + catch clauses
  MemoryInit,    // data index, memory index
  Data,
  MemoryCopy,    // destination memory, source memory
  TableInit,     // element index, table index
  Elem,
  TableCopy,     // destination table, source table
  TypeField,     // type index, field index
  TypeCount,     // type index, count
  TypeData,      // type index, data index
  TypeElem,      // type index, element index
  TypeType,      // two type indices
  BrOnCast,      // flags, label, two heap types
};

// The proposal an instruction belongs to (Mvp covers everything always on: 2.0 core).
enum class OpFeature : std::uint8_t {
  Mvp, Simd, RelaxedSimd, TailCall, Exceptions, LegacyExceptions, FuncRefs, Gc,
};

constexpr std::uint16_t kPrefixBase(std::uint8_t prefix) {
  return prefix == 0xfb ? 0x200 : prefix == 0xfc ? 0x300 : prefix == 0xfd ? 0x400 : 0;
}
inline constexpr std::uint16_t kOpTableSize = 0x600;

enum class Op : std::uint16_t {
#define WASM_OPCODE(e, text, prefix, code, imm, sig, align, feat) e = kPrefixBase(prefix) + (code),
#include "wasm/opcodes.def"
#undef WASM_OPCODE
};

struct OpInfo {
  std::string_view name;     // empty: no such instruction
  ImmKind imm = ImmKind::None;
  std::string_view signature;  // see opcodes.def
  std::uint8_t align = 0;
  OpFeature feature = OpFeature::Mvp;
  std::uint8_t prefix = 0;
  std::uint16_t code = 0;
};

// Facts of an opcode (an entry with an empty name for unknown values).
const OpInfo& op_info(Op op) noexcept;
inline std::string_view op_name(Op op) noexcept { return op_info(op).name; }

}  // namespace wasm
