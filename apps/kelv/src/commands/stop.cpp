// The `stop` command.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult stop_runtime(const StopCommand&, const GlobalFlags&) { return std::unexpected(not_available("stop")); }

}  // namespace kelv::cli
