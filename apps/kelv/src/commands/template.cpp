// The `template` command: not built yet; its issue replaces this body.
#include "kelv/commands.h"

namespace kelv::cli {

CommandResult run_template_command(const TemplateCommands&) { return std::unexpected(not_available("template")); }

}  // namespace kelv::cli
