// The `update` command.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_update(const UpdateCommand&, const GlobalFlags&) { return std::unexpected(not_available("update")); }

}  // namespace kelv::cli
