// kelv.toml: the component folders of a workspace and its shared metadata; and picking one
// loaded component of a workspace by name.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-config/component.h"
#include "kelv-config/error.h"
#include "kelv-config/reader.h"

namespace kelv::config {

struct WorkspaceFile {
  std::vector<std::string> components;  // folders relative to the folder holding kelv.toml
  std::optional<Metadata> metadata;

  // TOML text: `components` first, then the [metadata] table when present (absent texts left
  // out). Unknown keys read earlier are not kept.
  std::string to_toml() const;
  bool operator==(const WorkspaceFile&) const = default;
};

reader::ReadResult<WorkspaceFile> read_workspace_file(const reader::Value& value);
// Parses kelv.toml text; there is no validation step.
reader::ReadResult<WorkspaceFile> parse_workspace_file(std::string_view text);
// Reads a kelv.toml file: IoError when it cannot be read (or is not UTF-8), TomlDeserializeError
// with the reader's text when it does not read.
Result<WorkspaceFile> load_workspace_file(const std::filesystem::path& path);
// Replaces the file with `file.to_toml()` atomically (temporary file in the folder, rename).
Result<void> save_workspace_file(const std::filesystem::path& path, const WorkspaceFile& file);

// A component as the workspace loader keeps it: its definition and two texts the loader
// attaches: `label` names it in messages, `folder` is its folder (no trailing separator).
struct WorkspaceComponent {
  RawComponent component;
  std::string label;
  std::string folder;
  bool operator==(const WorkspaceComponent&) const = default;
};

// The one component whose name equals `name` byte for byte: ComponentNotFoundInWorkspace when
// none, MultipleComponentsWithNameInWorkspace when several.
Result<WorkspaceComponent> find_workspace_component(std::span<const WorkspaceComponent> components,
                                                    std::string_view name);
inline Result<WorkspaceComponent> select_workspace_component(std::span<const WorkspaceComponent> components,
                                                             std::string_view name) {
  return find_workspace_component(components, name);
}

}  // namespace kelv::config
