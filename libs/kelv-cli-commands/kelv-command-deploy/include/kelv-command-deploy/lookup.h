// Where the project files are: `component.toml` and `application.toml` in one folder, the
// workspace file `kelv.toml` in one folder or the nearest folder above.
//
// Every lookup gives the candidate path ("<folder>/<name>", the folder's text as given, never
// made absolute or resolved) when something exists there, none when nothing does, or a
// DirectoryError: IoError when the current folder is unknown or an existence query fails other
// than with "not found" (permission denied, a loop of links). Folder names are never read as
// patterns: `api[v2]` and `app[` are folders like any other. No lookup reads a file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelv-config/error.h"

namespace kelv::deploy {

using LookupResult = std::expected<std::optional<std::filesystem::path>, config::DirectoryError>;

// The file `name` directly inside `folder`.
LookupResult find_file_in_folder(const std::filesystem::path& folder, std::string_view name);

// "component.toml" in `folder`, or in the current folder when none is given. No parent folder
// is searched.
LookupResult find_component_toml(const std::optional<std::filesystem::path>& folder);

// "kelv.toml" in `folder` only, or, when none is given, upward from the current folder.
LookupResult find_workspace_toml(const std::optional<std::filesystem::path>& folder);

// "kelv.toml" in `start` (the current folder when none is given), then in each parent folder in
// turn; the first that has one wins; none once the root (or, for a relative start, its first
// component) has been tried. Nothing below the start is searched.
LookupResult find_workspace_toml_upward(const std::optional<std::filesystem::path>& start);

}  // namespace kelv::deploy
