// The `cache` command.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_cache_command(const CacheCommands&, const GlobalFlags&) { return std::unexpected(not_available("cache")); }

}  // namespace kelv::cli
