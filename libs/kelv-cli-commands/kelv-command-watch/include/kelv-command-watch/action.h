// A target's action: started as a child leading its own process group, not awaited, and stopped
// (SIGTERM to the group, SIGKILL after a grace time, reaped) before the target's next run.
//
// With `build`, a command from a build profile runs as the deploy's build step runs a profile
// (its `envs` added, %%NAME%% replaced, cut at "&&", parts in turn, stopping at the first that
// fails) and a named command as `kelv exec` runs it (words as split, no shell meaning); both reach
// `sh -c` with every split word single-quoted where it must stay literal. Without `build` the
// running program itself is started as `deploy` with the extra arguments.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "kelv-command-watch/discovery.h"
#include "kelv-command-watch/watch_error.h"
#include "support/process.h"

namespace kelv::watch {

// The program started and its arguments (for `build`: "sh", "-c", text).
struct ActionCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_add;
};

// What the action of `target` runs. WatchInvalidCommand (with the command text) when a build
// command splits into no word, leaves a quote open or names a placeholder without a value.
WatchResult<ActionCommand> action_command(const WatchTarget& target, const WatchOptions& options,
                                          const std::filesystem::path& self_program);

// Starts the action in the target's folder. A program that cannot be started ends the command
// with "failed to start process" (build) or "failed to deploy" (deploy) and the reason.
WatchResult<support::process::Child> run_watch_action(const WatchTarget& target, const WatchOptions& options,
                                                      const std::filesystem::path& self_program);

// Ends a run and its whole group: IoError when signalling or reaping fails.
WatchResult<void> stop_run(support::process::Child& child,
                           std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace kelv::watch
