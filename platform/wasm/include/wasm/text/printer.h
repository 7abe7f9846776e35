// Binary → text: the printer of core modules and components.
//
// The output is the standard text format, meant to be read by people and stable for the same
// input (no addresses, no hashes, nothing that depends on the run). Instructions are written flat,
// one per line, indented two spaces per block level; constant expressions are written folded.
// Names from the name section become `$identifiers` when they are valid and unique in their index
// space; everything else is referred to by index, and every definition carries its index as a
// comment `(;N;)` so that indices can be followed by eye. Custom sections are listed as comments.
//
// Nested core modules of a component are printed with the module printer.
//
// Printing decodes (it doesn't validate): a module that decodes prints, even if it would not
// validate. Cost is linear in the size of the binary.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "wasm/text/text_error.h"

namespace wasm::text {

struct PrintOptions {
  int indent = 2;          // spaces per nesting level
  bool use_names = true;   // `$names` from the name section
};

// A core module as text. Errors: `Malformed` (with the front's error as cause).
std::expected<std::string, TextError> print_module(std::span<const std::uint8_t> bytes,
                                                   const PrintOptions& options = {});
// A component as text.
std::expected<std::string, TextError> print_component(std::span<const std::uint8_t> bytes,
                                                      const PrintOptions& options = {});
// Either, by the binary's preamble.
std::expected<std::string, TextError> to_text(std::span<const std::uint8_t> bytes,
                                              const PrintOptions& options = {});

}  // namespace wasm::text
