/*
 * Turns the bytes of a module or of an application package into a ModuleInfo. Input that is not
 * recognised as a binary is read as WebAssembly text and converted first, so both loaders accept
 * either form. A bare module has its metadata read from the loaded artefact, while a package is
 * kept whole in the result and that metadata is not read.
 */
#include "kelv-module-host/loaders.h"

#include <algorithm>
#include <string_view>

#include "wasm/text/reader.h"

namespace kelv::module_host {

namespace {
// Binaries start with "\0asm", artefacts with their magic; anything else is read as text.
bool looks_binary(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kWasm[4] = {0x00, 0x61, 0x73, 0x6d};
  static constexpr std::string_view kArtefact = "KELVWAF";
  // The length is tested first so that the comparison cannot read past a short input. Three bytes
  // or fewer match neither form and go to the text reader.
  if (bytes.size() >= 4 && std::equal(kWasm, kWasm + 4, bytes.begin())) return true;
  return bytes.size() >= kArtefact.size() && std::equal(kArtefact.begin(), kArtefact.end(), bytes.begin());
}
}  // namespace

Result<CompiledArtefact> load_module_bytes(const EngineHandle& engine, std::span<const std::uint8_t> bytes) {
  if (looks_binary(bytes)) return load_artefact(engine, bytes);
  auto binary = wasm::text::read_module(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!binary) return std::unexpected(unknown_error(binary.error().full_display()));
  return load_artefact(engine, *binary);
}

Result<ModuleInfo> load_wasm_module(const EngineHandle& engine, std::string name, std::span<const std::uint8_t> bytes) {
  auto artefact = load_module_bytes(engine, bytes);
  if (!artefact) return std::unexpected(artefact.error());
  auto metadata = kelv::config::read_component_metadata(artefact->original());
  if (!metadata) return std::unexpected(wrap(ModuleHostErrorCode::CacheError, metadata.error()));
  ModuleInfo info{.name = std::move(name), .artefact = std::move(*artefact)};
  // These are the bytes as they came in, possibly text, whereas the metadata was read from the
  // artefact.
  info.bytes.assign(bytes.begin(), bytes.end());
  info.metadata = std::move(*metadata);
  return info;
}

Result<ModuleInfo> load_application_package(const EngineHandle& engine, std::span<const std::uint8_t> bytes) {
  auto package = kelv::file::KelvApplication::from_bytes(bytes);
  if (!package) return std::unexpected(wrap(ModuleHostErrorCode::KelvFileError, package.error()));
  auto artefact = load_module_bytes(engine, package->compiled_application);
  if (!artefact) return std::unexpected(artefact.error());
  ModuleInfo info{.name = package->name, .artefact = std::move(*artefact)};
  // Moved last, because the name and the compiled bytes are still read from the package above.
  info.package = std::move(*package);
  return info;
}

}  // namespace kelv::module_host
