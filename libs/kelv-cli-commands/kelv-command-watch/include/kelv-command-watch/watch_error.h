// The one error type of watch mode: what ends the watch command.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-config/error.h"
#include "kelv-config/reader.h"
#include "support/error.h"

namespace kelv::watch {

enum class WatchErrorCode : std::uint8_t {
  WatchPathMissingWorkspaceOrComponent,    // the start folder
  NotifyError,                             // the watcher's error text, unchanged
  IoError,                                 // the I/O error's text and its cause
  WatchInvalidCommand,                     // component name, optional command
  WatchCanNotParseComponentSpecification,  // manifest path, reader error
  GlobPatternError,                        // "Failed to read glob pattern", the pattern's error as cause
  ActionNotStarted,                        // the action's program could not be started
};
std::string_view debug_name(WatchErrorCode code) noexcept;

class [[nodiscard]] WatchError : public support::Error<WatchErrorCode> {
 public:
  using Base = support::Error<WatchErrorCode>;
  using Code = WatchErrorCode;

  // "No component.toml or workspace kelv.toml found for the watch path {path}"
  static WatchError missing_workspace_or_component(const std::filesystem::path& path);
  static WatchError notify(std::string watcher_text);
  // Text and cause of the configuration library's IoError, taken over unchanged.
  static WatchError io(const config::KelvConfigError& error);
  static WatchError io(std::string text);
  // "The cmd {None|Some("…")} for the component {name}. Its not possible to execute"
  static WatchError invalid_command(std::string name, std::optional<std::string> command);
  // "The component {path} can not be parsed, {reader text}"
  static WatchError cannot_parse(const std::filesystem::path& manifest, const config::reader::ReadError& error);
  // "Failed to read glob pattern", caused by the pattern matcher's text.
  static WatchError glob_pattern(std::string matcher_text);
  // The action's program could not be started: "failed to start process" for a build, "failed to
  // deploy" for a deploy, caused by the spawn's text.
  static WatchError action_not_started(bool build, std::string spawn_text);

  // The variant name followed by its fields, e.g. `WatchInvalidCommand("api", None)`.
  const std::string& debug_form() const noexcept { return debug_form_; }

 private:
  WatchError(Base base, std::string debug_form) : Base(std::move(base)), debug_form_(std::move(debug_form)) {}
  std::string debug_form_;
};

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string lossy_text(const std::filesystem::path& path);

template <class T>
using WatchResult = std::expected<T, WatchError>;

}  // namespace kelv::watch
