// `kelv clear`.
#include "kelv-command-clear/clear.h"
#include "kelv/commands.h"

namespace kelv::cli {

// Hands the force and dry-run flags to the clear library and turns its error into a
// CommandFailure.
CommandResult run_clear(const ClearCommand& command, const GlobalFlags&) {
  auto r = kelv::clear::run_clear(command.force, command.dry_run);
  if (!r) return std::unexpected(CommandFailure::from(r.error()));
  return {};
}

}  // namespace kelv::cli
