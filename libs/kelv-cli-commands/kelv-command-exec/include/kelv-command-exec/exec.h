// `kelv exec`: runs a command that a component definition declares in its `commands` table, in
// the component's folder, or in one member or every member of a workspace.
//
// The start folder is the given path or the current folder. A workspace file (`kelv.toml`: in the
// given folder only, or in the current folder or the nearest one above it) always wins over a
// `component.toml` of the start folder; that one is still read first, so a broken definition
// there fails the command. Members are found by the name inside their definitions ("a-b" also
// matches a definition named "a_b"), each read from the workspace folder joined with its entry.
//
// Command lines are cut at "&&"; each part is split into words by shell quoting rules and run as
// an argument vector, never through a shell, so "|", ">" and "$X" reach the program as words.
// Parts and members run one after another; the first failure stops everything after it.
// Lookups test whether a file exists; folder names are never read as patterns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelv-config/component.h"
#include "kelv-config/dirs.h"
#include "kelv-config/error.h"
#include "kelv-config/workspace.h"
#include "support/error.h"

namespace kelv::exec {

enum class ComponentLookupErrorCode : std::uint8_t {
  IoError,               // the I/O error's text
  TomlDeserializeError,  // the TOML reader's text
  KelvConfigError,       // the KelvConfigError's text
  KelvConfigDirError,    // the DirectoryError's text
  NotFound,              // neither file was found
};
std::string_view debug_name(ComponentLookupErrorCode code) noexcept;

// The wrapping variants show the wrapped error's text and pass on its own cause.
class [[nodiscard]] ComponentLookupError : public support::Error<ComponentLookupErrorCode> {
 public:
  using Base = support::Error<ComponentLookupErrorCode>;
  using Code = ComponentLookupErrorCode;

  static ComponentLookupError io(std::error_code ec);
  // A failed read of a project file (the configuration library's IoError): its text and cause.
  static ComponentLookupError io(const config::KelvConfigError& error);
  static ComponentLookupError toml(std::string reader_text);
  static ComponentLookupError config(const config::KelvConfigError& error);
  static ComponentLookupError config_dir(const config::DirectoryError& error);
  // "Failed to locate a `component.toml` or a workspace `kelv.toml` from {folder}"
  static ComponentLookupError not_found(const std::filesystem::path& folder);

 private:
  using Base::Base;
};

// The exec command's arguments.
struct ExecArguments {
  std::string command;                   // the command id
  std::optional<std::string> component;  // the workspace member to run it in
  std::optional<std::string> path;       // the folder to start from
};

// A workspace member: its definition and its folder.
struct Member {
  config::RawComponent component;
  std::filesystem::path folder;
};

using FindResult = std::expected<std::optional<std::filesystem::path>, config::DirectoryError>;

// "{folder}/{name}" when that file exists, none when it does not.
FindResult find_in_dir(std::string_view name, const std::filesystem::path& folder);

// `kelv.toml` in `path` only; without a path in the current folder or the nearest one above.
FindResult find_workspace_file(const std::optional<std::string>& path);

// The member whose definition is named `member` (the part after its last "/"; "-" in it may
// stand for "_"); NoPackageMatchningIdInWorkspace with the name as given when none is.
config::Result<Member> find_workspace_component(const config::WorkspaceFile& workspace,
                                                const std::filesystem::path& workspace_folder,
                                                std::string_view member);

// Runs the command line stored under `command_id`, part by part, in `folder`; waits for each.
config::Result<void> run_component_command(const config::RawComponent& component, std::string_view command_id,
                                           const std::filesystem::path& folder);

// The whole command.
std::expected<void, ComponentLookupError> find_components(const ExecArguments& arguments);

}  // namespace kelv::exec
