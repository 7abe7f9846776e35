#include "kelv-module-host/loaders.h"

namespace kelv::module_host {

Result<ModuleInfo> load_wasm_module(const EngineHandle& engine, std::string name, std::span<const std::uint8_t> bytes) {
  auto artefact = load_artefact(engine, bytes);
  if (!artefact) return std::unexpected(artefact.error());
  auto metadata = kelv::config::read_component_metadata(artefact->original());
  if (!metadata) return std::unexpected(wrap(ModuleHostErrorCode::CacheError, metadata.error()));
  ModuleInfo info{.name = std::move(name), .artefact = std::move(*artefact)};
  info.bytes.assign(bytes.begin(), bytes.end());
  info.metadata = std::move(*metadata);
  return info;
}

Result<ModuleInfo> load_application_package(const EngineHandle& engine, std::span<const std::uint8_t> bytes) {
  auto package = kelv::file::KelvApplication::from_bytes(bytes);
  if (!package) return std::unexpected(wrap(ModuleHostErrorCode::KelvFileError, package.error()));
  auto artefact = load_artefact(engine, package->compiled_application);
  if (!artefact) return std::unexpected(artefact.error());
  ModuleInfo info{.name = package->name, .artefact = std::move(*artefact)};
  info.package = std::move(*package);
  return info;
}

}  // namespace kelv::module_host
