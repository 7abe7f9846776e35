#include "text/printer_internal.h"

namespace wasm::text {

std::expected<std::string, TextError> print_component(std::span<const std::uint8_t>, const PrintOptions&) {
  return std::unexpected(TextError(TextErrorCode::Unsupported, "printing components is not built yet"));
}

}  // namespace wasm::text
