// `kelv new`: a component project from an installed template or an OpenAPI specification.
#include "kelv-command-template/new.h"
#include "kelv/commands.h"
#include "kelv/openapi_driver.h"

namespace kelv::cli {

CommandResult run_new(const NewProjectOptions& options, const GlobalFlags&) {
  kelv::tpl::NewOptions o{
      .template_ = options.template_,
      .specification = options.specification,
      .path = options.path,
      .name = options.name,
      .language = options.language,
      .version = options.version,
      .base_path = options.base_path,
      .force = options.force,
      .use_workspace = options.use_workspace,
      .interactive = options.interactive,
  };
  if (auto r = kelv::tpl::new_project(o, openapi_driver()); !r) return std::unexpected(CommandFailure::from(r.error()));
  return {};
}

}  // namespace kelv::cli
