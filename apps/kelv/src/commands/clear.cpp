// The `clear` command.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_clear(const ClearCommand&, const GlobalFlags&) { return std::unexpected(not_available("clear")); }

}  // namespace kelv::cli
