// The `new` command: not built yet; its issue replaces this body.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_new(const NewProjectOptions&, const GlobalFlags&) { return std::unexpected(not_available("new")); }

}  // namespace kelv::cli
