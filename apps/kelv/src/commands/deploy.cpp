// The `deploy` command: not built yet; its issue replaces this body.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_deploy(const DeployCommand&, const GlobalFlags&) { return std::unexpected(not_available("deploy")); }

}  // namespace kelv::cli
