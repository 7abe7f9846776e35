// `kelv start`: runs the local runtime attached to the terminal or detached with a log file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kelv-config/dirs.h"
#include "kelv/commands.h"
#include "kelv/runtime_control.h"
#include "support/process.h"

namespace kelv::cli {

namespace fs = std::filesystem;
namespace proc = support::process;

namespace {

std::atomic<int> g_exit_status{0};

CommandFailure sys_failure(std::string message, int err) {
  return CommandFailure(std::move(message), {proc::errno_text(err)});
}

// Makes the program executable for its owner only when it is not already and is ours: a
// root-owned 0755 install starts as it is.
CommandResult ensure_executable(const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return {};
  if (::access(program.c_str(), X_OK) == 0 || st.st_uid != ::geteuid()) return {};
  if (::chmod(program.c_str(), 0755) != 0)
    return std::unexpected(sys_failure(fmt::format("Unable to set executable permission on '{}'", program.string()), errno));
  return {};
}

std::expected<fs::path, CommandFailure> working_folder(const fs::path& program) {
  if (!program.has_parent_path())
    return std::unexpected(CommandFailure("Unable to get the parent directory of the kelv-runtime"));
  return program.parent_path();
}

// While an attached runtime runs, Ctrl+C reaches it and kelv alike: kelv ignores it and reports
// how the runtime ended.
struct IgnoreStopSignals {
  IgnoreStopSignals() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ign, &old_int);
    ::sigaction(SIGTERM, &ign, &old_term);
  }
  ~IgnoreStopSignals() {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
  }
  struct sigaction old_int {}, old_term {};
};

}  // namespace

void request_exit_status(int status) { g_exit_status.store(status); }
int requested_exit_status() { return g_exit_status.load(); }

std::string release_page() {
  const char* v = std::getenv("KELV_RELEASE_PAGE");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(kDefaultReleasePage);
}

std::vector<std::string> runtime_arguments(const GlobalFlags& globals) {
  if (globals.verbose) return {"--verbose"};
  return {};
}

std::expected<int, CommandFailure> spawn_runtime_attached(const fs::path& program, const std::vector<std::string>& args) {
  if (auto ok = ensure_executable(program); !ok) return std::unexpected(ok.error());
  auto cwd = working_folder(program);
  if (!cwd) return std::unexpected(cwd.error());
  IgnoreStopSignals ignore;
  auto child = proc::spawn({.program = program, .args = args, .cwd = *cwd});
  if (!child) return std::unexpected(CommandFailure::with_context("Failed to execute kelv-runtime process", child.error()));
  auto status = child->wait();
  if (!status) return std::unexpected(CommandFailure::from(status.error()));
  std::printf("status: %s\n", status->text().c_str());
  std::fflush(stdout);
  if (auto code = status->code()) return *code;
  return 128 + status->signal().value_or(0);
}

std::expected<pid_t, CommandFailure> spawn_runtime_detached(const fs::path& program, const std::vector<std::string>& args,
                                                            const std::optional<fs::path>& log_file) {
  if (auto ok = ensure_executable(program); !ok) return std::unexpected(ok.error());
  proc::SpawnOptions o{.program = program, .args = args};
  o.in = proc::Stream::null();
  o.out = proc::Stream::null();
  o.err = proc::Stream::null();
  int log = -1, log_dup = -1;
  if (log_file) {
    // Opened here, relative to kelv's folder; a new file is private to its owner because the
    // runtime's output can hold secrets.
    log = ::open(log_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log < 0) return std::unexpected(sys_failure("Failed to open log file", errno));
    log_dup = ::fcntl(log, F_DUPFD_CLOEXEC, 0);
    if (log_dup < 0) {
      int err = errno;
      ::close(log);
      return std::unexpected(sys_failure("Failed to clone file handle", err));
    }
    o.out = proc::Stream::to_fd(log_dup);
    o.err = proc::Stream::to_fd(log);
  }
  struct Close {
    int a, b;
    ~Close() {
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
    }
  } close_logs{log, log_dup};
  auto cwd = working_folder(program);
  if (!cwd) return std::unexpected(cwd.error());
  o.cwd = *cwd;
  auto child = proc::spawn(o);
  if (!child) return std::unexpected(CommandFailure::with_context("Failed to execute kelv-runtime process", child.error()));
  return child->pid();
}

CommandResult start_runtime(const StartCommand& command, const GlobalFlags& globals) {
  auto home = kelv::config::kelv_home_dir();
  if (!home) return std::unexpected(CommandFailure::from(home.error()));
  fs::path program = *home / "bin" / std::string(kRuntimeName);
  std::error_code ec;
  (void)fs::canonical(program, ec);
  if (ec)
    return std::unexpected(CommandFailure(
        fmt::format("Failed to locate the kelv-runtime at '{}'. Please re-install Kelv from here: {}", program.string(),
                    release_page()),
        {ec.message()}));
  auto args = runtime_arguments(globals);
  if (command.detach) {
    std::optional<fs::path> log;
    if (command.log_file) log = fs::path(*command.log_file);
    auto pid = spawn_runtime_detached(program, args, log);
    if (!pid) return std::unexpected(pid.error());
    std::printf("Started kelv-runtime with process id: %d\n", static_cast<int>(*pid));
    return {};
  }
  auto status = spawn_runtime_attached(program, args);
  if (!status) return std::unexpected(status.error());
  request_exit_status(*status);
  return {};
}

}  // namespace kelv::cli
