// The prerequisite check of `kelv new`: programs (with versions for npm, node, rustc and dotnet),
// compiler targets, environment variables and the WASI SDK. Prints a report on standard output
// and, when anything is missing, asks whether to cancel.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "kelv-command-template/error.h"
#include "kelv-command-template/manifest.h"
#include "support/prompt.h"

namespace kelv::tpl {

// The addresses shown when a version does not match.
inline constexpr std::string_view kNodeDownloadUrl = "https://nodejs.org/en/download";
inline constexpr std::string_view kDotnetDownloadUrl = "https://dotnet.microsoft.com/en-us/download/dotnet/10.0";

// True when the user chose to cancel, false to go on (also when nothing is missing).
Result<bool> check_required_dependencies(const std::vector<RequiredDependency>& dependencies,
                                         const std::vector<std::string>& required_rust_targets,
                                         const std::vector<std::string>& required_envs, bool requires_wasi_sdk,
                                         const support::prompt::Terminal& term = {}, std::FILE* out = stdout);

}  // namespace kelv::tpl
