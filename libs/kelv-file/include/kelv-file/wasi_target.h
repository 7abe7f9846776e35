// Which WASI generation a component targets, from the names of its exports alone.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kelv-file/error.h"
#include "kelv-file/target_triple.h"

namespace kelv::file {

// Starts at "wasm32-wasi" and only moves forward: "_start" gives wasip1; an export beginning
// with "wasi:cli/run" or "wasi:http/incoming-handler" moves wasi to wasip1 when it names "@0.1",
// wasi or wasip1 to wasip2 when it names "@0.2", and fails with `UnMappedWasiVersion` (the whole
// name) when it names "@0.3". Names are taken in the given order.
std::expected<TargetTriple, KelvFileError> wasi_target_from_exports(std::vector<std::string> export_names);

// The export names of a WebAssembly binary, in binary order: the top-level exports of a
// component, or the exports of a core module. A binary that cannot be parsed is
// `RecordDecodeError` with the parser's sentence.
std::expected<std::vector<std::string>, KelvFileError> export_names_of(std::span<const std::uint8_t> binary);

// `wasi_target_from_exports` over `export_names_of(binary)`.
std::expected<TargetTriple, KelvFileError> wasi_target_from_binary(std::span<const std::uint8_t> binary);

}  // namespace kelv::file
