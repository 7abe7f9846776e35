// Validates a decoded module: types, imports, every function body, constant expressions,
// segments, exports and start, for all features switched on in `Features`.
//
// On success it fills the facts the translator relies on: `Code::max_stack` (highest operand
// stack height, in values, parameters and locals not counted) and `Code::max_control` (deepest
// control nesting, the function's own block included), and sets `Module::validated`.
// Failures are `FrontErrorCode::Invalid` with the usual texts ("type mismatch", "unknown local",
// "alignment must not be larger than natural", ...), naming the function and offset, or
// `Malformed` for the few encoding faults only visible inside code ("data count section
// required", "END opcode expected").
//
// Linear in the size of the code; the per-function working stacks are reused across functions.
#pragma once

#include <expected>

#include "wasm/features.h"
#include "wasm/module.h"

namespace wasm {

std::expected<void, FrontError> validate(Module& module, const Features& features = {});

// Decode and validate in one step.
std::expected<Module, FrontError> decode_and_validate(Bytes bytes, const Features& features = {});

}  // namespace wasm
