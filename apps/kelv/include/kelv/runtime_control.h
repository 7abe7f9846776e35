// Starting and stopping the local runtime (`kelv start`, `kelv stop`).
//
// The runtime is the program KELV_HOME/bin/kelv-runtime, always run by that joined path (so its
// process name is "kelv-runtime"), with the folder that holds it as working folder and at most
// the argument "--verbose". A detached start returns once the runtime answers `/kelv/health` on
// its own listening socket, or fails when the runtime ends first; a runtime that answers is
// recorded (process id and start time, ~/.kelv/kelv-runtime.pid). `stop` signals only a recorded
// runtime, through a pidfd opened before its start time is checked again, so neither a runtime
// another program started nor a process that got a recorded id later is ever signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <system_error>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelv/cli.h"
#include "kelv/error.h"
#include "kelv/failure.h"
#include "support/process.h"

namespace kelv::cli {

inline constexpr std::string_view kRuntimeName = "kelv-runtime";
// Where a user gets the tool again; KELV_RELEASE_PAGE overrides it.
inline constexpr std::string_view kDefaultReleasePage = "https://kelv.dev/releases";
std::string release_page();

std::vector<std::string> runtime_arguments(const GlobalFlags& globals);

// The runtime's exit status: the program's code, or 128 + the signal that ended it.
std::expected<int, CommandFailure> spawn_runtime_attached(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args);
// The started child (its pidfd kept: it is waited for while `start` watches it) and where its
// output went: the log file and its size before the child wrote to it.
struct DetachedRuntime {
  support::process::Child child;
  std::optional<std::filesystem::path> log_file;
  std::uintmax_t log_offset = 0;
};
std::expected<DetachedRuntime, CommandFailure> spawn_runtime_detached(const std::filesystem::path& program,
                                                                     const std::vector<std::string>& args,
                                                                     const std::optional<std::filesystem::path>& log_file);

// A whole number of seconds (0 or more) from an environment variable; none when it is unset,
// empty or anything else.
std::optional<std::chrono::seconds> seconds_from_env(const char* name);

struct StartSettings {
  std::chrono::seconds timeout{120};  // KELV_START_TIMEOUT (whole seconds) overrides it
  std::chrono::milliseconds interval{100};
};
StartSettings start_settings();

// Where the runtime serves, as the runtime itself reads its settings (arguments, KELV_RUNTIME_*
// variables, its configuration file): "http://127.0.0.1:3000". A wildcard bind address is
// reached over loopback.
struct RuntimeAddress {
  std::string host;  // as a URL writes it (an IPv6 address in brackets)
  std::uint16_t port = 3000;
  std::string url() const;
};
RuntimeAddress runtime_address(const std::vector<std::string>& args);

// Waits until the detached runtime answers GET /kelv/health on a socket it listens on itself
// (another runtime answering on the same address does not count), prints the start line and
// records it. When it ends first: its exit status and the last lines it wrote to its log are
// shown, and the start fails. Past the time-out it is left running, recorded, and the start fails.
CommandResult await_runtime(DetachedRuntime& runtime, const RuntimeAddress& address,
                            const StartSettings& settings = start_settings());

// A runtime `kelv start -d` started: its process id and its start time in clock ticks since boot
// (field 22 of /proc/<pid>/stat), which together name one process for the life of the system.
struct RuntimeRecord {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const RuntimeRecord&) const = default;
};
std::optional<std::uint64_t> process_start_time(pid_t pid);
// True when one of the process's descriptors is a TCP socket listening on `port`.
bool process_listens_on(pid_t pid, std::uint16_t port);
// ~/.kelv/kelv-runtime.pid: one "<pid> <start time>" line per runtime, oldest first.
std::optional<std::filesystem::path> runtime_record_path();
std::vector<RuntimeRecord> read_runtime_records();
// Replaces the file (removes it when `records` is empty); RuntimeRecordIo on failure.
std::expected<void, CliError> write_runtime_records(const std::vector<RuntimeRecord>& records);

struct StopSettings {
  std::chrono::seconds timeout{10};  // KELV_STOP_TIMEOUT (whole seconds) overrides it
  std::chrono::milliseconds interval{250};
};
StopSettings stop_settings();

// SIGINT to the oldest recorded runtime still running, then waits for it; its record is dropped
// once it has ended (records of processes gone are dropped too). Processes named `name` of the
// caller's real uid that are not recorded are named and left running.
CommandResult stop_process_by_name(std::string_view name, const StopSettings& settings = stop_settings());

// Asks `run` to end with this status when the command succeeds (attached start).
void request_exit_status(int status);
int requested_exit_status();

}  // namespace kelv::cli
