/*
 * Builds the opcode table at compile time by expanding opcodes.def, one row per slot, and serves
 * lookups from it by the numeric value of Op.
 */
#include "wasm/opcodes.h"

#include <array>

namespace wasm {

namespace {

constexpr std::array<OpInfo, kOpTableSize> build_table() {
  std::array<OpInfo, kOpTableSize> t{};
#define WASM_OPCODE(e, text, prefix, code, imm, sig, align, feat)                        \
  t[kPrefixBase(prefix) + (code)] = OpInfo{text, ImmKind::imm, sig, align, OpFeature::feat, \
                                           static_cast<std::uint8_t>(prefix),               \
                                           static_cast<std::uint16_t>(code)};
#include "wasm/opcodes.def"
#undef WASM_OPCODE
  return t;
}

constexpr std::array<OpInfo, kOpTableSize> kTable = build_table();
constexpr OpInfo kUnknown{};

}  // namespace

const OpInfo& op_info(Op op) noexcept {
  // Values past the table get kUnknown; slots without a row hold an equally empty OpInfo.
  const auto i = static_cast<std::uint16_t>(op);
  return i < kOpTableSize ? kTable[i] : kUnknown;
}

}  // namespace wasm
