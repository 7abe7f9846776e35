// The one error type of the registry library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kelv-config/dirs.h"
#include "kelv-config/metadata.h"
#include "support/error.h"

namespace kelv::registry {

enum class RegistryErrorCode : std::uint8_t {
  KelvDirError,                     // the DirectoryError's text
  StdIoError,                       // the I/O error's text
  CacheError,                       // the KelvConfigCacheError's text
  NoWasmMetadataFoundError,         // "No wasm metadata was found for module"
  NoNameSetInWasmMetadataError,     // "Required field 'name' was not found in wasm metadata"
  NoVersionSetInWasmMetadataError,  // "Required field 'version' was not found in wasm metadata"
  SerializeMetadataError,           // the JSON error's text
  NoWasmFilesFoundError,            // "No .wasm files found at '{path}'"
  MultipleWasmFilesFoundError,      // "Multiple .wasm files found at '{path}'"
  PathDoesNotExistError,            // "Path '{path}' does not exists"
};
std::string_view debug_name(RegistryErrorCode code) noexcept;

// The wrapping variants (KelvDirError, StdIoError, CacheError, SerializeMetadataError) show the
// wrapped error's text and pass on its cause; the others have no cause.
class [[nodiscard]] RegistryError : public support::Error<RegistryErrorCode> {
 public:
  using Base = support::Error<RegistryErrorCode>;
  using Code = RegistryErrorCode;

  static RegistryError dir(const config::DirectoryError& error);
  static RegistryError io(std::error_code ec);
  static RegistryError io(std::string text);
  static RegistryError cache(const config::KelvConfigCacheError& error);
  static RegistryError no_wasm_metadata();
  static RegistryError no_name();
  static RegistryError no_version();
  static RegistryError serialize(std::string text);
  static RegistryError no_wasm_files(const std::filesystem::path& folder);
  static RegistryError multiple_wasm_files(const std::filesystem::path& folder);
  static RegistryError path_does_not_exist(const std::filesystem::path& folder);

 private:
  using Base::Base;
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

}  // namespace kelv::registry
