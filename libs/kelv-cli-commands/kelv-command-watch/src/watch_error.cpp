/*
 * Builds the errors of the watch command. Each factory passes a code, a message for the user and
 * sometimes a cause to Base, and adds a debug text that names the error kind and quotes its
 * values. Paths first go through lossy_text so that both texts are valid UTF-8. Where a string is
 * both quoted and moved, the debug text is built first, since the move leaves the string
 * unspecified.
 */
#include "kelv-command-watch/watch_error.h"

#include <fmt/format.h>

#include "support/debug_text.h"
#include "support/utf8.h"

namespace kelv::watch {

std::string_view debug_name(WatchErrorCode code) noexcept {
  switch (code) {
    case WatchErrorCode::WatchPathMissingWorkspaceOrComponent: return "WatchPathMissingWorkspaceOrComponent";
    case WatchErrorCode::NotifyError: return "NotifyError";
    case WatchErrorCode::IoError: return "IoError";
    case WatchErrorCode::WatchInvalidCommand: return "WatchInvalidCommand";
    case WatchErrorCode::WatchCanNotParseComponentSpecification: return "WatchCanNotParseComponentSpecification";
    case WatchErrorCode::GlobPatternError: return "GlobPatternError";
    case WatchErrorCode::ActionNotStarted: return "ActionNotStarted";
  }
  // Reached only by a value that is none of the enumerators listed above.
  return "Unknown";
}

// Replaces each byte that does not decode with U+FFFD, so a run of three bad bytes gives three
// marks. The result can outgrow the reserved size, since each mark takes three bytes.
std::string lossy_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t n = support::utf8::decode(bytes, pos);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(bytes, pos, n);
      pos += n;
    }
  }
  return out;
}

WatchError WatchError::missing_workspace_or_component(const std::filesystem::path& path) {
  std::string text = lossy_text(path);
  return WatchError(Base(Code::WatchPathMissingWorkspaceOrComponent,
                         "No component.toml or workspace kelv.toml found for the watch path " + text),
                    "WatchPathMissingWorkspaceOrComponent(" + support::debug_quoted(text) + ")");
}

WatchError WatchError::notify(std::string watcher_text) {
  std::string debug = "NotifyError(" + support::debug_quoted(watcher_text) + ")";
  return WatchError(Base(Code::NotifyError, std::move(watcher_text)), std::move(debug));
}

// Keeps the configuration error's own cause attached; the overload below, which takes plain text,
// has no cause to pass on.
WatchError WatchError::io(const config::KelvConfigError& error) {
  return WatchError(Base(Code::IoError, error.display(), error.cause_ptr()),
                    "IoError(" + support::debug_quoted(error.display()) + ")");
}

WatchError WatchError::io(std::string text) {
  std::string debug = "IoError(" + support::debug_quoted(text) + ")";
  return WatchError(Base(Code::IoError, std::move(text)), std::move(debug));
}

// The command is shown in its optional form, such as Some("make"), in both texts, so a command
// that was never given can be told from an empty one. The name is quoted only in the debug text.
WatchError WatchError::invalid_command(std::string name, std::optional<std::string> command) {
  std::string shown = support::debug_optional(command, support::debug_quoted);
  return WatchError(
      Base(Code::WatchInvalidCommand,
           fmt::format("The cmd {} for the component {}. Its not possible to execute", shown, name)),
      fmt::format("WatchInvalidCommand({}, {})", support::debug_quoted(name), shown));
}

// The message carries the reader's explanation directly, so no separate cause is attached.
WatchError WatchError::cannot_parse(const std::filesystem::path& manifest, const config::reader::ReadError& error) {
  std::string text = lossy_text(manifest);
  std::string reader = error.display();
  return WatchError(Base(Code::WatchCanNotParseComponentSpecification,
                         fmt::format("The component {} can not be parsed, {}", text, reader)),
                    fmt::format("WatchCanNotParseComponentSpecification({}, {})", support::debug_quoted(text),
                                support::debug_quoted(reader)));
}

// The flag only picks the message, following the two modes of action_command: a build process or a
// deploy. The reason from the spawn is not in the message; it is found in the cause and the debug
// text.
WatchError WatchError::action_not_started(bool build, std::string spawn_text) {
  std::string debug = "ActionNotStarted(" + support::debug_quoted(spawn_text) + ")";
  return WatchError(Base(Code::ActionNotStarted, build ? "failed to start process" : "failed to deploy",
                         support::ForeignError{"SpawnError", std::move(spawn_text)}),
                    std::move(debug));
}

// The message is fixed, so the matcher's explanation has to be read from the cause or the debug
// text.
WatchError WatchError::glob_pattern(std::string matcher_text) {
  std::string debug = "GlobPatternError(" + support::debug_quoted(matcher_text) + ")";
  return WatchError(Base(Code::GlobPatternError, "Failed to read glob pattern",
                         support::ForeignError{"GlobError", std::move(matcher_text)}),
                    std::move(debug));
}

}  // namespace kelv::watch
