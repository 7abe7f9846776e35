#include "kelv-module-host/error.h"

#include <fmt/format.h>

namespace kelv::module_host {

std::string_view debug_name(ModuleHostErrorCode code) noexcept {
  switch (code) {
    case ModuleHostErrorCode::CacheMiss:
      return "CacheMiss";
    case ModuleHostErrorCode::UnableToAdd:
      return "UnableToAdd";
    case ModuleHostErrorCode::CacheLayerIsMissing:
      return "CacheLayerIsMissing";
    case ModuleHostErrorCode::LinkingHasNotBeenMade:
      return "LinkingHasNotBeenMade";
    case ModuleHostErrorCode::LinkingComponentWithModuleLinker:
      return "LinkingComponentWithModuleLinker";
    case ModuleHostErrorCode::LinkingModuleWithComponentLinker:
      return "LinkingModuleWithComponentLinker";
    case ModuleHostErrorCode::NoSupportForNoneModuleInMemoryCache:
      return "NoSupportForNoneModuleInMemoryCache";
    case ModuleHostErrorCode::IoError:
      return "IoError";
    case ModuleHostErrorCode::KelvStorageError:
      return "KelvStorageError";
    case ModuleHostErrorCode::UnknownError:
      return "UnknownError";
    case ModuleHostErrorCode::CacheError:
      return "CacheError";
    case ModuleHostErrorCode::RegexError:
      return "RegexError";
    case ModuleHostErrorCode::KelvFileError:
      return "KelvFileError";
    case ModuleHostErrorCode::WasmOptimizationError:
      return "WasmOptimizationError";
  }
  return "Unknown";
}

ModuleHostError cache_miss(std::string_view key) {
  return ModuleHostError(ModuleHostErrorCode::CacheMiss, fmt::format("{} does not exists in cache", key));
}
ModuleHostError unable_to_add(std::string_view key) {
  return ModuleHostError(ModuleHostErrorCode::UnableToAdd, fmt::format("Unable to add {} to cache", key));
}
ModuleHostError cache_layer_is_missing(std::optional<kelv::runtime_conf::Layer> layer) {
  // The layer in its multi-line debug form.
  std::string shown = layer ? fmt::format("Some(\n    {},\n)", kelv::runtime_conf::display_text(*layer)) : "None";
  return ModuleHostError(ModuleHostErrorCode::CacheLayerIsMissing,
                         fmt::format("The layer {} is missing from the cache", shown));
}
ModuleHostError linking_has_not_been_made() {
  return ModuleHostError(ModuleHostErrorCode::LinkingHasNotBeenMade,
                         "Wasm linker has not been executed before trying to initiate the wasm module");
}
ModuleHostError linking_component_with_module_linker() {
  return ModuleHostError(ModuleHostErrorCode::LinkingComponentWithModuleLinker,
                         "Not possible to initiate a component module with the module linker");
}
ModuleHostError linking_module_with_component_linker() {
  return ModuleHostError(ModuleHostErrorCode::LinkingModuleWithComponentLinker,
                         "Not possible to initiate a module with the component linker");
}
ModuleHostError no_support_in_memory_cache(std::string_view file_name) {
  return ModuleHostError(
      ModuleHostErrorCode::NoSupportForNoneModuleInMemoryCache,
      fmt::format("No support for using the memory cache for non wasm files. filename: {}", file_name));
}
ModuleHostError io_error(std::error_code ec) {
  return ModuleHostError(ModuleHostErrorCode::IoError, ec.message());
}
ModuleHostError io_error(std::string_view text) {
  return ModuleHostError(ModuleHostErrorCode::IoError, std::string(text));
}
ModuleHostError unknown_error(std::string_view text) {
  return ModuleHostError(ModuleHostErrorCode::UnknownError, std::string(text));
}

}  // namespace kelv::module_host
