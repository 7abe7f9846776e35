// Module loaders shared by the command-line tool and the deploy endpoint: compiled code plus what
// was read beside it (the component's own metadata, or the package's fields). Nothing is linked.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelv-config/metadata.h"
#include "kelv-file/records.h"
#include "kelv-module-host/engine.h"

namespace kelv::module_host {

struct ModuleInfo {
  std::string name;
  CompiledArtefact artefact;                                // kind and compiled code
  std::vector<std::uint8_t> bytes;                          // the bytes as given (load_wasm_module)
  std::optional<kelv::config::ComponentMetadata> metadata;  // load_wasm_module
  std::optional<kelv::file::KelvApplication> package;       // load_application_package

  ArtefactKind kind() const noexcept { return artefact.kind(); }
};

// A precompiled artefact of this engine, a binary (component by its header, else core module), or
// a core module in the WebAssembly text format.
Result<CompiledArtefact> load_module_bytes(const EngineHandle& engine, std::span<const std::uint8_t> bytes);
// The serialised compiled artefact of a binary or artefact (what the deploy stores).
inline Result<std::vector<std::uint8_t>> compile_and_serialize(const EngineHandle& engine,
                                                               std::span<const std::uint8_t> bytes) {
  return precompile_artefact(engine, bytes);
}
// Loads the code, then reads the binary's custom-section metadata; either failure fails the load
// (CacheError for the metadata).
Result<ModuleInfo> load_wasm_module(const EngineHandle& engine, std::string name, std::span<const std::uint8_t> bytes);
// Decodes a package (KelvFileError) and loads its compiled application.
Result<ModuleInfo> load_application_package(const EngineHandle& engine, std::span<const std::uint8_t> bytes);
inline Result<ModuleInfo> load_package_module(const EngineHandle& engine, std::string name,
                                              std::span<const std::uint8_t> bytes) {
  auto info = load_application_package(engine, bytes);
  if (info) info->name = std::move(name);
  return info;
}

}  // namespace kelv::module_host
