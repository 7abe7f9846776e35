// Building one component of a project: run the build commands of its profile, find the module
// they made, write the component's inputs and metadata into it and store it in the registry.
//
// The commands run one after another through `sh -c`, in the component's folder, sharing the
// terminal; the first that fails ends the build. Every word the user quoted and every %%NAME%%
// value reaches the shell single-quoted, so a value can never become shell syntax, while bare
// words (`>`, `|`, `2>&1`, globs, `$VAR`) keep their shell meaning.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelv-command-deploy/deploy_error.h"
#include "kelv-command-deploy/deploy_services.h"
#include "kelv-config/component.h"
#include "kelv-config/error.h"

namespace kelv::deploy {

// "dev" for a debug build, "prod" otherwise.
std::string_view build_profile(bool debug_build) noexcept;

// Runs the commands of `profile` from `build` in `folder` (relative to the current folder unless
// absolute), the profile's `envs` added to the environment in name order. Returns the profile's
// `wasm_path`. Errors (KelvConfigError): MissingEnviromentValue (no such profile, or a %%NAME%%
// without a value), UnkownCommand (an unclosed quote), IoError (sh could not be started or
// waited for), ExitCode ("Exit code exit status: 3"; later commands are not run). A failing
// command is also logged as an error naming the command, the folder and how it ended.
config::Result<std::optional<std::string>> run_build_command(const config::Build& build, std::string_view profile,
                                                             const std::filesystem::path& folder);

// The module `name`.wasm the build left at or near `start`. Each of the patterns
// "D/target/**/N.wasm", "D/out/**/N.wasm", "D/output/**/N.wasm", "D/*/*/N.wasm" and "D/**/N.wasm"
// is tried in turn, first with D = start, then its parent, then its grandparent; folder and name
// are matched literally. Of one pattern's regular files the newest wins (ties: path order), so a
// stale build of another profile is not taken. `**` does not follow links. Errors:
// UnableToFindOutputFileInPath (naming `start` as given), GlobPatternError.
DeployResult<std::filesystem::path> find_module_file(const std::filesystem::path& start, std::string_view name);

// Builds `component` (in `folder`) with the profile of `request.debug_build` and stores the module
// under the target's organisation. Errors: NoIdFound (the request names another component),
// KelvConfigError (the build commands), UnableToFindOutputFileInPath, GlobPatternError, IoError
// (the module cannot be read), KelvCliCommandLibError (the inputs cannot be written into it),
// KelvCliCommandRegistryError (the store failed).
DeployResult<void> build_component(const std::filesystem::path& folder, const config::RawComponent& component,
                                   const DeployRequest& request, const DeployTarget& target,
                                   DeployServices& services);

}  // namespace kelv::deploy
