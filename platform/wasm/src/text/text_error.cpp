/*
 * Maps each listed TextErrorCode to a fixed name; a value outside those cases gives "Unknown".
 */
#include "wasm/text/text_error.h"

namespace wasm::text {

std::string_view debug_name(TextErrorCode code) {
  switch (code) {
    case TextErrorCode::Malformed: return "Malformed";
    case TextErrorCode::Syntax: return "Syntax";
    case TextErrorCode::Unsupported: return "Unsupported";
  }
  return "Unknown";
}

}  // namespace wasm::text
