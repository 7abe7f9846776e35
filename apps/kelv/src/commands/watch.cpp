// `kelv watch`: rebuilds or redeploys the components of a folder or workspace when their files
// change.
#include "kelv-command-watch/watch.h"
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_watch(const WatchCommand& command, const GlobalFlags&) {
  kelv::watch::WatchOptions options{command.path, command.cmd, command.build, command.extra_arguments};
  // The deploy action runs this very program, not whichever `kelv` PATH would find.
  kelv::watch::WatchSettings settings{.self_program = kelv::watch::self_program(), .watcher = {}, .out = nullptr};
  auto watched = kelv::watch::run_watch(options, settings);
  if (!watched) {
    return std::unexpected(CommandFailure(watched.error().display(), watched.error().cause_chain()));
  }
  return {};
}

}  // namespace kelv::cli
