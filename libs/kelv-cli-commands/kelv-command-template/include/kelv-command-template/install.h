// `kelv template install` (from a git repository or a local folder or file) and
// `kelv template uninstall`.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "kelv-command-template/error.h"

namespace kelv::tpl {

// Installs into "<Installed templates folder>/<name>". `name` must be one plain folder name.
// Exactly one of `url` and `local_path` is expected (the local path is looked at first). Git:
// the repository is cloned step by step (init, a remote named `branch` or "origin/main", fetch of
// every branch, checkout of the remote's default branch). Any failure removes the target folder.
Result<> install_template(const std::string& name, const std::optional<std::string>& url,
                          const std::optional<std::string>& branch, const std::optional<std::string>& local_path);

// Removes the installed template whose display name matches `name` (any case), else the install
// folder of that name. Only a folder strictly inside the Installed templates folder is removed.
Result<> uninstall_template(const std::string& name, std::FILE* out = stdout);

}  // namespace kelv::tpl
