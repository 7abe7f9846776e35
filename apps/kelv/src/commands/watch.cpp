// The `watch` command: not built yet; its issue replaces this body.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_watch(const WatchCommand&, const GlobalFlags&) { return std::unexpected(not_available("watch")); }

}  // namespace kelv::cli
