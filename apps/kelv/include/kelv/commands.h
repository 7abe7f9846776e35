// The command handlers of `kelv` and the dispatch that picks one by the parsed command.
//
// Each handler lives in its own file under src/commands/ and returns success or a
// CommandFailure; `run_cli` reports a failure as one ERROR record.
#pragma once

#include <span>
#include <string>

#include "kelv/cli.h"
#include "kelv/failure.h"

namespace kelv::cli {

CommandResult run_new(const NewProjectOptions& options, const GlobalFlags& globals);
CommandResult start_runtime(const StartCommand& command, const GlobalFlags& globals);
CommandResult stop_runtime(const StopCommand& command, const GlobalFlags& globals);
CommandResult run_exec(const ExecCommand& command, const GlobalFlags& globals);
CommandResult run_deploy(const DeployCommand& command, const GlobalFlags& globals);
CommandResult run_template_command(const TemplateCommands& command);
CommandResult run_debug_command(const DebugCommands& command);
CommandResult run_cache_command(const CacheCommands& command, const GlobalFlags& globals);
CommandResult run_watch(const WatchCommand& command, const GlobalFlags& globals);
CommandResult run_update(const UpdateCommand& command, const GlobalFlags& globals);
CommandResult run_clear(const ClearCommand& command, const GlobalFlags& globals);
CommandResult generate_ci_token(const CITokenCommand& command, const GlobalFlags& globals);

// Runs the handler of the parsed command.
CommandResult dispatch_command(const Commands& command, const GlobalFlags& globals);

// The whole program: parse, set up the logger and the user folders, dispatch, report. Returns
// the exit status: 0 success, 1 failed command, 2 usage error (help and version: 0).
int run(int argc, char** argv);
int run(std::span<const std::string> args);

}  // namespace kelv::cli
