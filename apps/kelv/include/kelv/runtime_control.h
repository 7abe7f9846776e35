// Starting and stopping the local runtime (`kelv start`, `kelv stop`).
//
// The runtime is the program KELV_HOME/bin/kelv-runtime, always run by that joined path (so its
// process name is "kelv-runtime"), with the folder that holds it as working folder and at most
// the argument "--verbose". No process-id file links start and stop: stop finds the runtime by
// its process name among the caller's own processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelv/cli.h"
#include "kelv/failure.h"

namespace kelv::cli {

inline constexpr std::string_view kRuntimeName = "kelv-runtime";
// Where a user gets the tool again; KELV_RELEASE_PAGE overrides it.
inline constexpr std::string_view kDefaultReleasePage = "https://kelv.dev/releases";
std::string release_page();

std::vector<std::string> runtime_arguments(const GlobalFlags& globals);

// The runtime's exit status: the program's code, or 128 + the signal that ended it.
std::expected<int, CommandFailure> spawn_runtime_attached(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args);
std::expected<pid_t, CommandFailure> spawn_runtime_detached(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            const std::optional<std::filesystem::path>& log_file);

struct StopSettings {
  std::chrono::seconds timeout{10};  // KELV_STOP_TIMEOUT (whole seconds) overrides it
  std::chrono::milliseconds interval{250};
};
StopSettings stop_settings();

// SIGINT to the lowest-pid process of the caller's real uid named `name`, then waits for it.
CommandResult stop_process_by_name(std::string_view name, const StopSettings& settings = stop_settings());

// Asks `run` to end with this status when the command succeeds (attached start).
void request_exit_status(int status);
int requested_exit_status();

}  // namespace kelv::cli
