// `kelv exec`: runs a declared command of a component, or of the members of a workspace.
#include "kelv-command-exec/exec.h"
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_exec(const ExecCommand& command, const GlobalFlags&) {
  auto ran = kelv::exec::find_components({command.command, command.component, command.path});
  if (!ran) return std::unexpected(CommandFailure::from(ran.error()));
  return {};
}

}  // namespace kelv::cli
