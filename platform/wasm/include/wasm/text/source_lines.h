// Source lines of a module's code, from the DWARF line tables that compilers put into the custom
// sections `.debug_line` (with `.debug_str` / `.debug_line_str` for the strings).
//
// Addresses in WebAssembly DWARF are offsets from the start of the code section's payload (the
// byte after the section size, where the function count begins). `lookup` takes such an offset;
// `lookup_module_offset` takes an offset into the whole module (what the front's `Instr::offset`
// holds) and converts it.
//
// Built once per module (linear in the size of the line programs, then one sort); lookups are a
// binary search and allocate nothing. A module without `.debug_line` gives an empty table.
// Sequences the linker dropped (address 0 or a tombstone near 2^32) are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/text/text_error.h"

namespace wasm::text {

struct SourceLocation {
  std::string_view file;  // as recorded: directory joined with the file name
  std::uint32_t line = 0;  // 1-based; 0 when the compiler recorded none
  std::uint32_t column = 0;
};

class SourceLines {
 public:
  // Errors: `Malformed` when the module or its line tables can't be read.
  static std::expected<SourceLines, TextError> from_module(std::span<const std::uint8_t> module_bytes);

  bool empty() const noexcept { return rows_.empty(); }
  // Absolute module offset of the code section's payload (0 when there is no code section).
  std::uint32_t code_section_payload() const noexcept { return code_payload_; }

  std::optional<SourceLocation> lookup(std::uint32_t code_offset) const noexcept;
  std::optional<SourceLocation> lookup_module_offset(std::size_t module_offset) const noexcept;

 private:
  struct Row {
    std::uint32_t start = 0, end = 0;  // [start, end) in code-section offsets
    std::uint32_t file = 0;            // index into files_
    std::uint32_t line = 0, column = 0;
  };
  friend class LineProgramReader;
  std::vector<std::string> files_;
  std::vector<Row> rows_;  // sorted by start, non-overlapping
  std::uint32_t code_payload_ = 0;
};

}  // namespace wasm::text
