// The folder walks of the clear command: listing and deleting the entries of a user folder (the
// component registry, the cache) below a chosen top level.
//
// Both walk by folder descriptors (openat/fstatat/unlinkat) and never follow a symbolic link
// below the folder they are given, also not one swapped in for a folder while they run: a link
// is listed or deleted as a link and its target is left alone. The folder given to a walk is
// opened as named (a link there is followed: it is the caller's choice of folder) and is never
// deleted itself.
//
// A filter applies only to the entries directly inside the given folder (an entry matches when
// its name contains the filter text; an empty filter matches everything); below a matching
// folder every entry is taken. A name that is not valid UTF-8 counts as the empty text for the
// filter and the listing. Entries come in the order the file system gives them.
//
// The first file-system error (opening, reading, typing or deleting) ends a walk and is
// returned; what was deleted before it stays deleted.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "kelv-command-deploy/deploy_error.h"

namespace kelv::deploy {

// IoError with the system's text of the failure.
using WalkResult = std::expected<void, DeployError>;

// One line per file (or link, or anything else that is not a folder) below `folder` whose
// top-level entry matches `filter`: `prefix`, then each folder name on the way with a ":" after
// it ("prebuilt" shows as the ":" alone), then the entry's name with every ".wasm" removed.
// Each line is one INFO record with the target "Kelv::Clear".
WalkResult collect_folder_entries(const std::filesystem::path& folder, std::optional<std::string_view> filter,
                                  std::string_view prefix);
// The same walk handing each line to `line` instead of the log.
WalkResult collect_folder_entries(const std::filesystem::path& folder, std::optional<std::string_view> filter,
                                  std::string_view prefix, const std::function<void(std::string_view)>& line);

// Deletes every top-level entry of `folder` that matches `filter`, folders with all their
// content; links are deleted as links.
WalkResult remove_folder_entries(const std::filesystem::path& folder, std::optional<std::string_view> filter);

}  // namespace kelv::deploy
