// Shared between the module and component printers.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "wasm/features.h"
#include "wasm/front_error.h"
#include "wasm/text/printer.h"

namespace wasm::text {

// Every proposal the front can decode: the printer shows whatever decodes.
Features all_features();
TextError from_front(const FrontError& e);

// Appends the text of a core module, each line indented by `base_level` levels.
// `keyword` opens the form: "module", or "core module" inside a component.
std::expected<void, TextError> print_module_into(std::span<const std::uint8_t> bytes, const PrintOptions& options,
                                                 std::string& out, int base_level,
                                                 std::string_view keyword = "module");

}  // namespace wasm::text
