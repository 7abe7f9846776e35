// The local component registry: every component the command-line tool builds, filed under
// {registry root}/{organisation}/{name}/{version}/ with three files: {sha256}.wasm (the bytes as
// built), registry_metadata.json and kelv_metadata.json. The root is `config::registry_dir()`
// (~/.kelv/registry, or under KELV_CUSTOM_USER_HOME).
//
// A store writes the new version into a temporary sibling folder and then swaps it into place,
// so a store that fails half-way leaves the previous version of that folder as it was; the old
// folder is removed only after the swap. Organisation, name and version must stay below the
// root: an empty value, one that begins with "/", or one with an empty, "." or ".." part is
// refused before anything is created or read.
//
// Both operations block on the file system and take no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kelv-config/dirs.h"
#include "kelv-config/metadata.h"
#include "kelv-registry/error.h"
#include "kelv-registry/metadata.h"

namespace kelv::registry {

struct StoredComponent {
  std::string hash;               // SHA-256 of the bytes, 64 lower-case hex digits
  std::filesystem::path folder;   // the version folder
};

struct FoundComponent {
  std::vector<std::uint8_t> bytes;
  KelvRegistryMetadata metadata;
};

// Stores one built component under its embedded name and version. Logs "name:version:hash" at
// INFO, target "kelv_registry::registry".
RegistryResult<StoredComponent> store_component_in_registry(std::string_view organization,
                                                            std::span<const std::uint8_t> component);

// Loads a stored component: the one file whose name contains ".wasm" and its kelv_metadata.json.
RegistryResult<FoundComponent> find_registry_component(std::string_view organization, std::string_view component,
                                                       std::string_view version);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string component_hash(std::span<const std::uint8_t> bytes);

}  // namespace kelv::registry
