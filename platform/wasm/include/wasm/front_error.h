// The failures of the engine front (binary reader, decoder, instruction reader, validator).
//
// A failure of the front is always about the bytes it was given: they can't be decoded
// (`Malformed`), they decode but break a typing or structural rule (`Invalid`), or they use a
// feature that is switched off or not built yet (`Unsupported`). The display sentence starts
// with the fixed description of the fault ("unexpected end", "type mismatch", ...) and is
// followed by where it was found, so tools can match the description and people can find the
// place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace wasm {

enum class FrontErrorCode { Malformed, Invalid, Unsupported };

std::string_view debug_name(FrontErrorCode code);

using FrontError = support::Error<FrontErrorCode>;

// "<what> at offset N" (offset in hexadecimal, counted from the start of the outermost binary).
FrontError malformed(std::string_view what, std::size_t offset);
FrontError invalid(std::string_view what, std::size_t offset);
FrontError unsupported(std::string_view what, std::size_t offset);

}  // namespace wasm
