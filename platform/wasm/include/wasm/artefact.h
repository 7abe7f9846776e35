// Precompiled artefacts: what the module cache stores instead of a plain binary.
//
// Layout (all integers little-endian):
//   0   8  magic "KELVWAF\x01"
//   8   4  format version (kArtefactFormat)
//   12  1  kind: 0 core module, 1 component
//   13  3  zero
//   16  8  settings hash (`engine_settings_hash()`)
//   24  8  payload length (compressed bytes that follow the header)
//   32  8  FNV-1a 64 checksum of bytes 0..31 (with this field zero) and of the payload
//   40  2  length of the engine version text, then the text (`kEngineVersion`)
//   ..     payload: zstd frame (with its own content checksum) holding
//            u32 section count, then per section: u32 id, u64 length, bytes
//          sections: 1 = the original binary (custom sections stay readable), 2 = the translated
//          form (reserved; this engine re-translates the original, which it validates again, so
//          the translated form is never trusted blindly).
// Loading refuses anything else with a clear error: another magic, format, engine version or
// settings hash, a checksum mismatch, or a truncated file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "wasm/exec_error.h"
#include "wasm/instance.h"

namespace wasm {

inline constexpr std::string_view kEngineVersion = "kelv-wasm 1.0 interp-1";
inline constexpr std::uint32_t kArtefactFormat = 1;

enum class ArtefactKind : std::uint8_t { Module = 0, Component = 1 };

// The hash of the engine settings every artefact is tied to (features and execution settings).
std::uint64_t engine_settings_hash();

// Turns a WebAssembly binary (module or component) into an artefact. Modules are validated first
// (their functions are translated on their first calls, as for any module), so a module that
// would not load is refused here.
std::expected<std::vector<std::uint8_t>, ExecError> precompile_artefact(std::span<const std::uint8_t> wasm);

struct Artefact {
  ArtefactKind kind = ArtefactKind::Module;
  std::vector<std::uint8_t> original;  // the binary as given to precompile_artefact
  CompiledModulePtr module;            // core modules only
};

bool is_artefact(std::span<const std::uint8_t> bytes) noexcept;

// Loads an artefact, or a plain WebAssembly binary (compiled on the spot). Machine code, when
// `opt` asks for it, is generated here: artefacts never carry translated or native code.
std::expected<Artefact, ExecError> load_artefact(std::span<const std::uint8_t> bytes,
                                                 OptLevel opt = OptLevel::SpeedAndSize);

}  // namespace wasm
