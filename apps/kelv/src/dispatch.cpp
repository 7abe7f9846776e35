/*
 * Carries a command line from its arguments to the exit status. run parses, installs the logger,
 * creates the user directories and only then dispatches, so that later failures can be reported
 * through telemetry. Parse errors come before the logger and are printed directly, with the
 * parser's own status.
 */
#include <cstdio>

#include "kelv-config/dirs.h"
#include "kelv/commands.h"
#include "kelv/console.h"
#include "kelv/runtime_control.h"

namespace kelv::cli {

namespace {
// Inherits the call operators of several lambdas and merges them into one overload set, from which
// std::visit picks by argument type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the compiler deduce the lambda types, which can't be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

// There is no catch-all handler, so a command type added to Commands without a matching lambda
// stops the build.
CommandResult dispatch_command(const Commands& command, const GlobalFlags& globals) {
  return std::visit(Overloaded{
                        [&](const NewCommand& c) { return run_new(new_project_options(c), globals); },
                        [&](const StartCommand& c) { return start_runtime(c, globals); },
                        [&](const StopCommand& c) { return stop_runtime(c, globals); },
                        [&](const ExecCommand& c) { return run_exec(c, globals); },
                        [&](const DeployCommand& c) { return run_deploy(c, globals); },
                        [&](const TemplateCommands& c) { return run_template_command(c); },
                        [&](const DebugCommands& c) { return run_debug_command(c); },
                        [&](const CacheCommands& c) { return run_cache_command(c, globals); },
                        [&](const WatchCommand& c) { return run_watch(c, globals); },
                        [&](const UpdateCommand& c) { return run_update(c, globals); },
                        [&](const ClearCommand& c) { return run_clear(c, globals); },
                        [&](const CITokenCommand& c) { return generate_ci_token(c, globals); },
                    },
                    command);
}

int run(std::span<const std::string> args) {
  auto cli = Cli::parse(args);
  if (!cli) {
    std::fputs(cli.error().out.c_str(), stdout);
    std::fputs(cli.error().err.c_str(), stderr);
    std::fflush(stdout);
    return cli.error().status;
  }
  // Not fatal: the message goes out by printf, as the logger may not be there, and the command
  // still runs.
  if (auto logger = setup_logger(cli->globals.verbose); !logger) {
    std::printf("Failure setting up logger: %s\n", logger.error().display().c_str());
  }
  if (auto dirs = kelv::config::create_user_dirs(); !dirs) {
    telemetry::error("Kelv::Init", "Failed to setup Kelv home-directory, " +
                                       print_error_report(CommandFailure::from(dirs.error())));
    return 1;
  }
  auto result = dispatch_command(cli->command, cli->globals);
  std::fflush(stdout);
  if (!result) {
    log_command_failure(result.error());
    return 1;
  }
  // Success isn't fixed at 0; the status is asked for after the command has run.
  return requested_exit_status();
}

int run(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run(std::span<const std::string>(args));
}

}  // namespace kelv::cli
