// `kelv template list|install|uninstall|test`.
#include "kelv-command-template/install.h"
#include "kelv-command-template/installed.h"
#include "kelv-command-template/test_template.h"
#include "kelv/commands.h"

namespace kelv::cli {

// The visitor picks the call at compile time from the alternative's type. Its return type is
// spelled out so that every branch yields the same Result, as std::visit requires.
CommandResult run_template_command(const TemplateCommands& command) {
  kelv::tpl::Result<> r = std::visit(
      [](const auto& c) -> kelv::tpl::Result<> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, template_cmd::ListCommand>) {
          return kelv::tpl::list_templates();
        } else if constexpr (std::is_same_v<T, template_cmd::InstallCommand>) {
          return kelv::tpl::install_template(c.template_name, c.template_url, c.template_branch_name, c.template_path);
        } else if constexpr (std::is_same_v<T, template_cmd::UninstallCommand>) {
          return kelv::tpl::uninstall_template(c.template_name);
        } else {
          // Takes every alternative not named above, so a new one would land here and compile only
          // if it has both of these fields.
          return kelv::tpl::test_template(c.template_file, c.template_path);
        }
      },
      command);
  if (!r) return std::unexpected(CommandFailure::from(r.error()));
  return {};
}

}  // namespace kelv::cli
