/*
 * Turns a build profile's text into command strings for sh, leaving both the splitting and the
 * quoting to the shared shell helpers. Variable values come from the environment through a
 * callback.
 */
#include "kelv-config/build_shell.h"

#include <cstdlib>

#include "support/shell_words.h"
#include "utf8.h"

namespace kelv::config {

Result<std::vector<std::string>> build_shell_commands(const BuildCommand& build) {
  std::string missing;
  // Returning nothing reports a missing value; the name is stored in the captured string because
  // the error below needs it.
  auto lookup = [&missing](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !utf8::valid(value)) {
      missing = name;
      return std::nullopt;
    }
    std::string text(value);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    return text;
  };
  auto commands = support::shell::split_command_line(build.build, lookup);
  if (!commands) {
    if (commands.error().code() == support::shell::ShellWordsErrorCode::MissingValue) {
      return std::unexpected(KelvConfigError::missing_environment_value(std::move(missing)));
    }
    return std::unexpected(KelvConfigError::unknown_command(build.build + " (unclosed quote)"));
  }
  std::vector<std::string> out;
  for (const auto& words : *commands) {
    // A piece without words has nothing to run and is dropped, so the result can be empty.
    if (!words.empty()) out.push_back(support::shell::sh_command_text(words));
  }
  return out;
}

}  // namespace kelv::config
