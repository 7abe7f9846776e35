// Decodes the bytes of a core module into a `Module` (wasm/module.h).
//
// Decoding checks everything about the encoding: preamble, section ids, order and sizes, vector
// lengths against the bytes present, LEB128 rules, UTF-8 names, the shape of every entry, the
// agreement of the function and code sections and of the data count and data sections. It does
// not type-check: code bodies and constant expressions are kept as byte ranges and checked by
// `validate` (wasm/validator.h). Failures are `FrontErrorCode::Malformed` with the usual texts
// ("unexpected end", "section size mismatch", "malformed section id", ...), or `Unsupported` for a
// feature switched off.
//
// Linear in the size of the input; the module owns a copy of the bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "wasm/binary_reader.h"
#include "wasm/features.h"
#include "wasm/module.h"

namespace wasm {

// Implementation limits (beyond them a module is refused as malformed or invalid).
inline constexpr std::uint32_t kMaxLocals = 50000;       // per function, parameters included
inline constexpr std::uint32_t kMaxTypes = 1000000;
inline constexpr std::uint32_t kMaxFunctions = 1000000;

std::expected<Module, FrontError> decode(Bytes bytes, const Features& features = {});
std::expected<Module, FrontError> decode(std::vector<std::uint8_t>&& bytes, const Features& features = {});

}  // namespace wasm
