// The `exec` command: not built yet; its issue replaces this body.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_exec(const ExecCommand&, const GlobalFlags&) { return std::unexpected(not_available("exec")); }

}  // namespace kelv::cli
