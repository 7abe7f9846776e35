// The one error type of the module host: module cache, artefact loading, store creation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kelv-runtime-conf/values.h"
#include "support/error.h"

namespace kelv::module_host {

enum class ModuleHostErrorCode : std::uint8_t {
  CacheMiss,
  UnableToAdd,
  CacheLayerIsMissing,
  LinkingHasNotBeenMade,
  LinkingComponentWithModuleLinker,
  LinkingModuleWithComponentLinker,
  NoSupportForNoneModuleInMemoryCache,
  IoError,
  KelvStorageError,
  UnknownError,
  CacheError,
  RegexError,
  KelvFileError,
  WasmOptimizationError,
};
std::string_view debug_name(ModuleHostErrorCode code) noexcept;

using ModuleHostError = support::Error<ModuleHostErrorCode>;
template <class T>
using Result = std::expected<T, ModuleHostError>;

// Constructors, one per variant; wrapping variants show the wrapped error's own text and keep
// its cause (KelvFileError keeps the wrapped error itself as its cause).
ModuleHostError cache_miss(std::string_view key);     // "«key» does not exists in cache"
ModuleHostError unable_to_add(std::string_view key);  // "Unable to add «key» to cache"
ModuleHostError cache_layer_is_missing(std::optional<kelv::runtime_conf::Layer> layer);
ModuleHostError linking_has_not_been_made();
ModuleHostError linking_component_with_module_linker();
ModuleHostError linking_module_with_component_linker();
ModuleHostError no_support_in_memory_cache(std::string_view file_name);
ModuleHostError io_error(std::error_code ec);
ModuleHostError io_error(std::string_view text);
ModuleHostError unknown_error(std::string_view text);

// Boxing of a platform error whose debug()/display()/cause_ptr() we keep.
template <class E>
ModuleHostError wrap(ModuleHostErrorCode code, const E& error);

template <class E>
ModuleHostError wrap(ModuleHostErrorCode code, const E& error) {
  if (code == ModuleHostErrorCode::KelvFileError) {
    return ModuleHostError(code, "Failed to convert downloaded bytes to a kelv application", error);
  }
  return ModuleHostError(code, error.display(), error.cause_ptr());
}

}  // namespace kelv::module_host
