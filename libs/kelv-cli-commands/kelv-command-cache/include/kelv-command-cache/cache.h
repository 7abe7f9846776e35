// `kelv cache list|purge|metadata` over the local component registry.
//
// The registry (kelv::config::registry_dir(), ~/.kelv/registry) holds one folder per stored
// version: <organisation>/<component>/<version>/ with the component as <sha256>.wasm and two
// JSON files beside it. These commands only read it, except purge, which deletes component
// folders after asking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelv-config/error.h"
#include "kelv-config/metadata.h"
#include "support/error.h"
#include "support/prompt.h"

namespace kelv::cache {

enum class CacheCommandErrorCode : std::uint8_t {
  CacheMetadataDoesNotExists,
  UnableToFind,
  ReadError,     // "Failed to read file: {}", the I/O error as cause
  CacheError,    // "Cache error: {}", the metadata reader's error as cause
  KelvDirError,  // "Dir error: {}", the folder error as cause
  FailedToGetFolderNameError,
  MoreThanOneWasmFileFoundError,
  NoWasmFileFoundError,
  PromptError,  // the prompt's own text
};
std::string_view debug_name(CacheCommandErrorCode code) noexcept;
using CacheCommandError = support::Error<CacheCommandErrorCode>;
template <class T = void>
using CacheResult = std::expected<T, CacheCommandError>;

// One stored version as the listing shows it.
struct CachedVersion {
  std::string version;
  std::filesystem::file_time_type modified;  // of the version's .wasm (the folder's when none)
};
struct CachedComponent {
  std::string name;
  std::vector<CachedVersion> versions;  // newest first
};
struct CachedOrganization {
  std::string name;
  std::vector<CachedComponent> components;  // by name
};

struct ListOptions {
  std::optional<std::string> organization;  // exact organisation folder
  std::optional<std::string> filter;        // text contained in the component's name
  // Counts: organisations, components per organisation, newest versions per component.
  std::optional<std::vector<std::uint64_t>> limits;
  bool has_versions = false;  // only components with at least one version
  bool no_versions = false;   // only components without versions
};

// The registry under `root`, narrowed by `options`. A missing root is an empty registry.
CacheResult<std::vector<CachedOrganization>> scan_registry(const std::filesystem::path& root,
                                                           const ListOptions& options);
// The listing text: "Components for organization '<org>'", "  Component <name>",
// "    Version <version> (<%Y-%m-%d %H:%M:%S local>)"; "Registry is empty\n" when nothing is shown.
std::string format_listing(const std::vector<CachedOrganization>& organizations);

CacheResult<> list_cache(const ListOptions& options);

// The component folders (<org>/<component>) whose component name contains `filter` (all when
// absent), sorted.
CacheResult<std::vector<std::filesystem::path>> purge_candidates(const std::filesystem::path& root,
                                                                 const std::optional<std::string>& filter);
CacheResult<> purge_cache(const std::optional<std::string>& filter, bool dry_run, bool verbose,
                          const support::prompt::Terminal& terminal = {});

// "Viewing metadata for: <org>/<name>:<version>", a blank line, then the component's metadata.
CacheResult<> view_cache_metadata(const std::string& organization, const std::string& name, const std::string& version);

}  // namespace kelv::cache
