// Text → binary: the reader of the WebAssembly text format for core modules and components.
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

// A component text: one `(component $id? ...)` form, `(component binary "...")` and
// `(component quote "...")` included, as component binary bytes (decoded and validated by the
// front as usual). Nested `(core module ...)` forms are read by the module reader. Inline types,
// inline instances, item references through instance exports (`(func $i "f")`) and inline
// exports become definitions of their own next to the field that writes them. Errors are
// `Syntax` with "line:column: what"; `Unsupported` for forms the engine does not run
// (asynchronous built-ins, `map`, refined variant cases, value definitions).
std::expected<std::vector<std::uint8_t>, TextError> read_component(std::string_view text);

}  // namespace wasm::text
