// Text → binary: the reader of the WebAssembly text format for core modules.
//
// Accepts the syntax of the official test scripts: folded and flat instructions, the
// abbreviations (inline imports and exports, inline type uses and implicit type declarations,
// `(param i32 i32)`, inline table elements and memory data), `$identifiers` for every index space
// and for labels, all immediates (memarg `offset=`/`align=`, SIMD lanes and `v128.const` shapes,
// `br_table`, `call_indirect` type uses, typed `select`, reference types), rec/sub/struct/array
// type definitions. `(module binary "...")` gives its bytes, `(module quote "...")` reads its text.
//
// The result is a binary module; the front decodes and validates it. Errors are `Syntax` with
// "line:column: what". No name section is written.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "wasm/text/text_error.h"

namespace wasm::text {

// A module text: one `(module ...)` form, or its fields without the wrapper.
std::expected<std::vector<std::uint8_t>, TextError> read_module(std::string_view text);

}  // namespace wasm::text
