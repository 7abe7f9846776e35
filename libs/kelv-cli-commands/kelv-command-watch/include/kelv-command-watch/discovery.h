// Which components `kelv watch` watches: from the start folder up through its parents until a
// folder yields a component (a workspace `kelv.toml` listing component folders, a
// `component.toml` of its own, or both), each with the command that stands for it.
//
// Lookups go through the glob walker with the folder and entry texts escaped, so a folder named
// `app[1]` is found like any other; the lookup in the empty path (the end of a relative walk) is
// in the current folder. Parents are textual ("a/b" -> "a" -> ""), nothing is resolved.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelv-command-watch/watch_error.h"
#include "kelv-config/component.h"
#include "support/ignore.h"

namespace kelv::watch {

// The options of the watch command.
struct WatchOptions {
  std::optional<std::filesystem::path> path;  // the folder to start from (the current one when absent)
  std::optional<std::string> cmd;             // the command that stands for each component ("dev" profile when absent)
  bool build = false;                         // run the component's command instead of a deploy
  std::vector<std::string> extra_arguments;   // passed on to the deploy
};

// The rules of one ignore file, rooted at the folder holding it.
struct IgnoreMatcher {
  std::filesystem::path root;
  support::ignore::IgnoreRules rules;
};

// One watched component.
struct WatchTarget {
  std::string name;
  std::filesystem::path manifest_path;  // as the lookup produced it
  std::vector<IgnoreMatcher> ignores;   // .kelvignore, then .gitignore, each when present
  std::string command;                  // the command text that stands for the component
  // The build profile the command came from; none when it came from the `commands` table.
  std::optional<config::BuildCommand> profile;
};

// The quoted forms of messages: in double quotes, `"` and `\` escaped, \t \r \n \0, other
// non-printable characters as \u{hex}. A path also escapes `'`, and bytes that are not UTF-8 are
// written \xHH.
std::string quote_text(std::string_view text);
std::string quote_path(const std::filesystem::path& path);

// The start folder: the option unchanged, else the current folder, else "./".
std::filesystem::path watch_root(const std::optional<std::filesystem::path>& path);

// The command that stands for `component`, and the profile it came from.
struct ResolvedCommand {
  std::string text;
  std::optional<config::BuildCommand> profile;
};
// Without `cmd`: the "dev" profile's build. With `cmd`: the `commands` entry of that name, else
// the profile named `cmd` without every "build_". None when neither exists.
std::optional<ResolvedCommand> resolve_watch_command(const WatchOptions& options, const config::RawComponent& component);

// The folder of a target: the parent of its manifest path, "./" when it has none.
std::filesystem::path component_dir(const WatchTarget& target);

// `relative` (already a pattern) in `folder` (taken literally): the first match that is a
// regular file (links followed), none when there is none. The glob error when the pattern is
// rejected.
WatchResult<std::optional<std::filesystem::path>> lookup_file(const std::filesystem::path& folder,
                                                             std::string_view relative_pattern);

// The textual parent; none after "/" or "".
std::optional<std::filesystem::path> textual_parent(const std::filesystem::path& path);

// Appends the components of the workspace file in `folder`, if there is one. "Found component: "
// lines go to `out`.
WatchResult<void> discover_workspace(const WatchOptions& options, const std::filesystem::path& folder,
                                     std::vector<WatchTarget>& targets, std::ostream& out);
// Appends the component whose `component.toml` lies in `folder`, if there is one.
WatchResult<void> discover_component(const WatchOptions& options, const std::filesystem::path& folder,
                                     std::vector<WatchTarget>& targets, std::ostream& out);

// The watch root (the folder at which the walk stopped) and the targets in discovery order.
WatchResult<std::pair<std::filesystem::path, std::vector<WatchTarget>>> find_watch_targets(
    const WatchOptions& options, std::ostream& out);

}  // namespace kelv::watch
