// The `start` command.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult start_runtime(const StartCommand&, const GlobalFlags&) { return std::unexpected(not_available("start")); }

}  // namespace kelv::cli
