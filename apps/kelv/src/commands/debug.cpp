// The `debug` command.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_debug_command(const DebugCommands&) { return std::unexpected(not_available("debug")); }

}  // namespace kelv::cli
