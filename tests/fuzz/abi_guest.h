// What the canonical-ABI fuzz targets share: their reading of the input, and the guest they lift
// from and lower into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wasm/instance.h"
#include "wasm/text/reader.h"

namespace fuzz {

// The input, read byte by byte (zeros past its end).
struct Input {
  std::span<const std::uint8_t> d;
  std::size_t i = 0;
  std::uint64_t byte() { return i < d.size() ? d[i++] : 0; }
  std::uint64_t num() {
    // Mostly small numbers (handles, lengths), sometimes any.
    const auto b = byte();
    if (b < 0xf0) return b % 16;
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | byte();
    return v;
  }
  bool done() const { return i >= d.size(); }
};

// One memory page, whose first 32 KiB the input fills, and a bump `realloc` handing out the rest.
inline const char* const kAbiGuest = R"((module
  (memory (export "memory") 1)
  (global $next (mut i32) (i32.const 32768))
  (func (export "realloc") (param i32 i32 i32 i32) (result i32)
    (local $p i32)
    (local.set $p (i32.and (i32.sub (i32.add (global.get $next) (local.get 2)) (i32.const 1))
                           (i32.sub (i32.const 0) (local.get 2))))
    (global.set $next (i32.add (local.get $p) (local.get 3)))
    (local.get $p)))
)";

// The guest module, compiled once.
inline const auto& abi_guest() {
  static const auto guest = [] {
    auto bytes = wasm::text::read_module(kAbiGuest);
    return wasm::compile_module(*bytes).value();
  }();
  return guest;
}

}  // namespace fuzz
