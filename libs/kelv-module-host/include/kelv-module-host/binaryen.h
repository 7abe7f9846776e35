// Module optimisation with Binaryen, and text conversion of modules (for the debug command).
//
// Optimisation uses fixed settings: optimise level 2, shrink level 2, Binaryen's default passes
// once, the default feature set plus bulk memory, validation of the input and of the result.
// Binaryen ends its process on input it cannot parse, so the run happens in a child process:
// bad input is an error value here, never the end of the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kelv-module-host/engine.h"

namespace kelv::module_host {

// Takes a binary module or its text (read by the engine's text reader first).
// WasmOptimizationError: "Failed to read module", "Failed to validate wasm: error validating
// input", "Failed to validate wasm: error after opts", "Failed to write module"; IoError when the
// child process or its pipe cannot be made.
Result<std::vector<std::uint8_t>> optimize_module_bytes(const EngineHandle& engine,
                                                        std::span<const std::uint8_t> bytes);
// The same, then "Optimized size (bytes): N" on standard output.
Result<std::vector<std::uint8_t>> optimize_and_report_size(const EngineHandle& engine,
                                                           std::span<const std::uint8_t> bytes);
// Text of a module or component (two spaces per level); UnknownError holding the printer's error.
Result<std::string> module_to_wat(const EngineHandle& engine, std::span<const std::uint8_t> bytes);
// The size line is printed once the optimisation succeeded, before the conversion.
Result<std::string> optimized_module_to_wat(const EngineHandle& engine, std::span<const std::uint8_t> bytes);
// The text goes into `output` (created or emptied) only after optimisation and conversion
// succeeded; a failed write is IoError.
Result<void> write_optimized_wat(const EngineHandle& engine, std::span<const std::uint8_t> bytes,
                                 const std::filesystem::path& output);

}  // namespace kelv::module_host
