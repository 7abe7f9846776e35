// Installed templates: the two template folders, discovery of the templates below a folder, their
// names, lookup by name and the listing of `kelv template list`.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-command-template/error.h"

namespace kelv::tpl {

struct InstalledTemplate {
  std::string name;                         // the folder holding the manifest ("" when unnamed)
  std::filesystem::path manifest_path;      // as the walk produced it
  std::filesystem::path path;               // the template's folder
  std::optional<std::string> repository;    // the install folder, when it differs from `name`

  // "<repository>/<name>", or `name` alone.
  std::string display_name() const;
  // "<display name> - <manifest path>".
  std::string summary() const;
  bool operator==(const InstalledTemplate&) const = default;
};

// Every template below `folder` (a folder that directly holds kelv_template.toml, at any depth,
// hidden folders included), depth first with each folder's entries in byte order. A missing
// folder gives none; unreadable entries are skipped.
std::vector<InstalledTemplate> find_installed_templates(const std::filesystem::path& folder);

// The record of one manifest path; `repository` is taken relative to the Installed templates folder.
InstalledTemplate build_installed_template(std::filesystem::path manifest_path);

// The first template whose display name equals `name` after full Unicode lower-casing of both.
std::optional<InstalledTemplate> find_template_by_name(std::vector<InstalledTemplate> templates, std::string_view name);

// `kelv template list`: "Installed: \n" and "  - <name>\n" lines, then the same under "Default: \n".
Result<> list_templates(std::FILE* out = stdout);

}  // namespace kelv::tpl
