/*
 * Finds component and workspace files by name. Results have three outcomes: an error, a path, or
 * an empty optional when nothing was found. A given folder restricts the workspace lookup to that
 * folder; without one the search climbs from the current directory.
 */
#include "kelv-command-deploy/lookup.h"

#include <string>
#include <system_error>

#include "kelv-config/dirs.h"

namespace kelv::deploy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceFile = "kelv.toml";
constexpr std::string_view kComponentFile = "component.toml";

}  // namespace

LookupResult find_file_in_folder(const fs::path& folder, std::string_view name) {
  return config::find_in_folder(folder, name);
}

LookupResult find_component_toml(const std::optional<fs::path>& folder) {
  if (folder) return find_file_in_folder(*folder, kComponentFile);
  return config::find_in_current_dir(kComponentFile);
}

LookupResult find_workspace_toml(const std::optional<fs::path>& folder) {
  if (folder) return find_file_in_folder(*folder, kWorkspaceFile);
  return find_workspace_toml_upward(std::nullopt);
}

LookupResult find_workspace_toml_upward(const std::optional<fs::path>& start) {
  fs::path folder;
  // An empty path counts as no start at all.
  if (start && !start->empty()) {
    folder = *start;
  } else {
    std::error_code ec;
    folder = fs::current_path(ec);
    if (ec) return std::unexpected(config::DirectoryError::io(ec));
  }
  // "a/b/" would have "a/b" as its parent and be searched twice.
  std::string text = folder.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  folder = fs::path(std::move(text));
  while (true) {
    auto found = find_file_in_folder(folder, kWorkspaceFile);
    if (!found || *found) return found;
    fs::path parent = folder.parent_path();
    // Stops at the root, which is its own parent, or when a relative path runs out: a/b searches
    // a/b, then a, and never the current directory.
    if (parent.empty() || parent == folder) return std::optional<fs::path>();
    folder = std::move(parent);
  }
}

}  // namespace kelv::deploy
