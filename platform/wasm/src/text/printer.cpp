/*
 * Reads the preamble to tell a component from a core module, then hands the same bytes to the
 * printer for that kind.
 */
#include "wasm/text/printer.h"

#include "text/printer_internal.h"
#include "wasm/binary_reader.h"

namespace wasm::text {

std::expected<std::string, TextError> to_text(std::span<const std::uint8_t> bytes, const PrintOptions& options) {
  auto pre = read_preamble(bytes);
  if (!pre) return std::unexpected(from_front(pre.error()));
  return pre->kind == BinaryKind::Component ? print_component(bytes, options) : print_module(bytes, options);
}

}  // namespace wasm::text
