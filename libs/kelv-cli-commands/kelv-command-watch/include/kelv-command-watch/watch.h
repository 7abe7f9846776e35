// `kelv watch`: discovery, one action per target, then the loop over debounced batches of changed
// paths. Ctrl+C or SIGTERM ends it with success after stopping the runs still going.
#pragma once

#include <filesystem>
#include <ostream>

#include "fswatch/fswatch.h"
#include "kelv-command-watch/discovery.h"
#include "kelv-command-watch/watch_error.h"

namespace kelv::watch {

struct WatchSettings {
  std::filesystem::path self_program;  // the running program, for the deploy action
  fswatch::Options watcher;            // backend and timings
  std::ostream* out = nullptr;         // the messages (standard output when null)
};

// The running program's own executable ("/proc/self/exe" resolved; the link itself when it
// cannot be).
std::filesystem::path self_program();

WatchResult<void> run_watch(const WatchOptions& options, const WatchSettings& settings);

}  // namespace kelv::watch
