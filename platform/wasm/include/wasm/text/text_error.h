// The failures of the text layer (printer, reader, source-line tables).
//
// `Malformed`: the binary given to the printer or the debug sections can't be decoded (the front's
// error is kept as the cause). `Syntax`: text that doesn't parse; the sentence names line and
// column. `Unsupported`: something the text layer can't express or read yet.
#pragma once

#include <string_view>

#include "support/error.h"

namespace wasm::text {

enum class TextErrorCode { Malformed, Syntax, Unsupported };

std::string_view debug_name(TextErrorCode code);

using TextError = support::Error<TextErrorCode>;

}  // namespace wasm::text
