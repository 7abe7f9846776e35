/*
 * Reads, writes and searches the workspace file. Loading goes from path to text to record, and a
 * failure at either stage ends it with an error of its own kind; saving renders the record to TOML
 * and hands the text to an atomic write. The name search works on components the caller has
 * already loaded and touches no file.
 */
#include "kelv-config/workspace.h"

#include <toml++/toml.h>

#include <sstream>

#include "file_io.h"
#include "support/atomic_file.h"

namespace kelv::config {

using reader::FieldSpec;
using reader::ReadResult;
using reader::RecordSpec;
using reader::Value;

ReadResult<WorkspaceFile> read_workspace_file(const Value& value) {
  using W = WorkspaceFile;
  // Built on the first call and reused by later ones. The flags make `components` required and let
  // `metadata` be absent.
  static const RecordSpec<W> spec{
      "WorkspaceFile",
      {FieldSpec<W>{"components", true, reader::into<W>(&W::components, reader::read_string_list)},
       FieldSpec<W>{"metadata", false, reader::into<W>(&W::metadata, read_metadata)}},
      reader::ArrayForm::AllValues};
  return reader::read_record(value, spec);
}

ReadResult<WorkspaceFile> parse_workspace_file(std::string_view text) {
  return reader::read_document<WorkspaceFile>(reader::Format::Toml, text, read_workspace_file);
}

Result<WorkspaceFile> load_workspace_file(const std::filesystem::path& path) {
  auto text = detail::read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto file = parse_workspace_file(*text);
  // The reader has its own error type, so its display text is wrapped here; callers then handle
  // one error type for both I/O and TOML faults.
  if (!file) return std::unexpected(KelvConfigError::toml(file.error().display()));
  return std::move(*file);
}

Result<void> save_workspace_file(const std::filesystem::path& path, const WorkspaceFile& file) {
  if (auto ec = support::write_file_atomic(path, file.to_toml())) return std::unexpected(KelvConfigError::io(ec));
  return {};
}

std::string WorkspaceFile::to_toml() const {
  toml::table root;
  toml::array list;
  for (const auto& c : components) list.push_back(c);
  root.insert("components", std::move(list));
  // Without metadata no section is written. With metadata whose fields are all unset, an empty
  // table is still inserted.
  if (metadata) {
    toml::table meta;
    auto put = [&](std::string_view key, const std::optional<std::string>& v) {
      if (v) meta.insert(key, *v);
    };
    put("author", metadata->author);
    put("description", metadata->description);
    put("homepage", metadata->homepage);
    put("licenses", metadata->licenses);
    put("revision", metadata->revision);
    put("source", metadata->source);
    root.insert("metadata", std::move(meta));
  }
  std::ostringstream out;
  out << toml::toml_formatter(root);
  std::string text = out.str();
  // Adds the final line break only when the formatter left it out, so the text does not gain a
  // blank line at its end.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

Result<WorkspaceComponent> find_workspace_component(std::span<const WorkspaceComponent> components,
                                                    std::string_view name) {
  const WorkspaceComponent* found = nullptr;
  for (const auto& c : components) {
    if (c.component.name != name) continue;
    // The scan goes on after a match because a second one makes the name ambiguous: among api,
    // web, api the name `web` is found and `api` is an error.
    if (found != nullptr) return std::unexpected(KelvConfigError::multiple_components_with_name(std::string(name)));
    found = &c;
  }
  if (found == nullptr) return std::unexpected(KelvConfigError::component_not_found_in_workspace(std::string(name)));
  return *found;
}

}  // namespace kelv::config
