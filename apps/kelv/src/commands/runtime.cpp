// `kelv start`: runs the local runtime attached to the terminal or detached with a log file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "kelv-config/dirs.h"
#include "kelv-runtime-conf/load.h"
#include "net/client.h"
#include "kelv/commands.h"
#include "kelv/runtime_control.h"
#include "support/process.h"

namespace kelv::cli {

namespace fs = std::filesystem;
namespace proc = support::process;

namespace {

// Starts the local runtime in one of two ways. Attached, it waits for the process to end and
// stores its exit status in this process-wide value, from which requested_exit_status reads it.
// Detached, it polls until the runtime answers a health request, ends or runs out of time, and
// records a process left running for `kelv stop`. The log's length before the start travels with
// the child, so that a failed start shows only lines of that run.
std::atomic<int> g_exit_status{0};

constexpr std::string_view kDefaultRuntimeHost = "127.0.0.1";
constexpr std::uint16_t kDefaultRuntimePort = 3000;
constexpr std::size_t kLogTailLines = 20;

// The error number is a parameter because a cleanup call such as close may change errno before the
// message is built.
CommandFailure sys_failure(std::string message, int err) {
  return CommandFailure(std::move(message), {proc::errno_text(err)});
}

// Makes the program executable for its owner only when it is not already and is ours: a
// root-owned 0755 install starts as it is.
CommandResult ensure_executable(const fs::path& program) {
  struct stat st {};
  // A program that cannot be examined is not reported here; the spawn that follows meets the same
  // problem and reports it.
  if (::stat(program.c_str(), &st) != 0) return {};
  // A file owned by someone else is also left alone when it is not executable, and the spawn then
  // gives the error.
  if (::access(program.c_str(), X_OK) == 0 || st.st_uid != ::geteuid()) return {};
  if (::chmod(program.c_str(), 0755) != 0)
    return std::unexpected(sys_failure(fmt::format("Unable to set executable permission on '{}'", program.string()), errno));
  return {};
}

// The runtime runs in the folder that holds its program: "/opt/bin/kelv-runtime" gives "/opt/bin".
// A bare "kelv-runtime" has no parent part and is refused.
std::expected<fs::path, CommandFailure> working_folder(const fs::path& program) {
  if (!program.has_parent_path())
    return std::unexpected(CommandFailure("Unable to get the parent directory of the kelv-runtime"));
  return program.parent_path();
}

// While an attached runtime runs, Ctrl+C reaches it and kelv alike: kelv ignores it and reports
// how the runtime ended.
struct IgnoreStopSignals {
  // Saves the previous handlers, which the destructor puts back, so the signals are ignored
  // exactly as long as the object is in scope.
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

// Kept apart from CommandResult because a runtime that ended with a non-zero status is not a
// failure of the command. The value stays 0 when nothing was requested.
void request_exit_status(int status) { g_exit_status.store(status); }
int requested_exit_status() { return g_exit_status.load(); }

std::string release_page() {
  const char* v = std::getenv("KELV_RELEASE_PAGE");
  // A variable that is set but empty counts as unset.
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(kDefaultReleasePage);
}

// The list goes to the runtime and also to runtime_address, so that the address is worked out from
// the same arguments the runtime was given.
std::vector<std::string> runtime_arguments(const GlobalFlags& globals) {
  if (globals.verbose) return {"--verbose"};
  return {};
}

std::expected<int, CommandFailure> spawn_runtime_attached(const fs::path& program, const std::vector<std::string>& args) {
  if (auto ok = ensure_executable(program); !ok) return std::unexpected(ok.error());
  auto cwd = working_folder(program);
  if (!cwd) return std::unexpected(cwd.error());
  // Set before the spawn, so that a Ctrl+C right after the child starts does not end kelv before
  // it can report the outcome.
  IgnoreStopSignals ignore;
  auto child = proc::spawn({.program = program, .args = args, .cwd = *cwd});
  if (!child) return std::unexpected(CommandFailure::with_context("Failed to execute kelv-runtime process", child.error()));
  auto status = child->wait();
  if (!status) return std::unexpected(CommandFailure::from(status.error()));
  std::printf("status: %s\n", status->text().c_str());
  std::fflush(stdout);
  if (auto code = status->code()) return *code;
  // No exit code means that a signal ended the runtime; the shell convention of 128 plus the
  // signal number applies, so SIGKILL, 9, gives 137.
  return 128 + status->signal().value_or(0);
}

std::expected<DetachedRuntime, CommandFailure> spawn_runtime_detached(const fs::path& program,
                                                                     const std::vector<std::string>& args,
                                                                     const std::optional<fs::path>& log_file) {
  if (auto ok = ensure_executable(program); !ok) return std::unexpected(ok.error());
  proc::SpawnOptions o{.program = program, .args = args};
  // A detached runtime must not hold on to the terminal, so its three streams start as null; a log
  // file replaces only output and errors.
  o.in = proc::Stream::null();
  o.out = proc::Stream::null();
  o.err = proc::Stream::null();
  // The value -1 marks a descriptor that was not opened, which the cleanup below skips.
  int log = -1, log_dup = -1;
  std::uintmax_t log_offset = 0;
  if (log_file) {
    // Opened here, relative to kelv's folder; a new file is private to its owner because the
    // runtime's output can hold secrets.
    log = ::open(log_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log < 0) return std::unexpected(sys_failure("Failed to open log file", errno));
    struct stat st {};
    // What the file holds now belongs to earlier runs, and O_APPEND puts new output after it: with
    // 500 bytes present, this run's text starts at offset 500. If fstat fails the offset stays 0
    // and the tail is taken from the whole file.
    if (::fstat(log, &st) == 0) log_offset = static_cast<std::uintmax_t>(st.st_size);
    // Output and errors each get a descriptor of their own. Both refer to the same open file, and
    // the copy is close-on-exec like the first.
    log_dup = ::fcntl(log, F_DUPFD_CLOEXEC, 0);
    if (log_dup < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(log);
      return std::unexpected(sys_failure("Failed to clone file handle", err));
    }
    o.out = proc::Stream::to_fd(log_dup);
    o.err = proc::Stream::to_fd(log);
  }
  // Closes kelv's own descriptors on every way out from here, including a failed spawn. The
  // returns above come before this object exists, so they must close what they opened themselves.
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
  return DetachedRuntime{.child = std::move(*child), .log_file = log_file, .log_offset = log_offset};
}

// Accepts a whole number of seconds, zero included: "30" gives 30 seconds. An unset or empty
// variable, trailing text as in "30s" and a negative number all give nullopt, so the caller keeps
// its default.
std::optional<std::chrono::seconds> seconds_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  long secs = std::strtol(v, &end, 10);
  // strtol leaves `end` at the first character it could not use, so anything but the terminator
  // there means the text was not just a number.
  if (*end != '\0' || secs < 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

StartSettings start_settings() {
  StartSettings s;
  if (auto timeout = seconds_from_env("KELV_START_TIMEOUT")) s.timeout = *timeout;
  return s;
}

std::string RuntimeAddress::url() const { return fmt::format("http://{}:{}", host, port); }

RuntimeAddress runtime_address(const std::vector<std::string>& args) {
  RuntimeAddress address{.host = std::string(kDefaultRuntimeHost), .port = kDefaultRuntimePort};
  // A configuration the runtime refuses makes it end at once, which the wait sees; the defaults
  // are as good an address as any then.
  auto loaded = runtime_conf::load_runtime_config(args, runtime_conf::ProcessEnvironment{});
  if (!loaded) return address;
  address.port = loaded->server.port.value;
  std::string host = loaded->server.host.value;
  // A wildcard address says where to listen, not where to connect, so the loopback address of the
  // same family is used. Any other bare IPv6 address only gets the brackets a URL needs: "fe80::1"
  // becomes "[fe80::1]".
  if (host.empty() || host == "0.0.0.0") {
    host = "127.0.0.1";
  } else if (host == "::" || host == "[::]") {
    host = "[::1]";
  } else if (host.find(':') != std::string::npos && !host.starts_with('[')) {
    host = "[" + host + "]";
  }
  address.host = std::move(host);
  return address;
}

namespace {

bool answers_health(const RuntimeAddress& address) {
  net::http::ClientRequest request{.method = "GET", .url = address.url() + "/kelv/health"};
  // Bounded so that a runtime which accepts the connection but stays silent cannot keep
  // await_runtime from its other checks for long.
  request.timeouts = net::http::Timeouts{.connect = std::chrono::milliseconds(1000),
                                         .first_byte = std::chrono::milliseconds(2000),
                                         .between_bytes = std::chrono::milliseconds(2000),
                                         .write = std::chrono::milliseconds(2000)};
  request.deadline = std::chrono::milliseconds(3000);
  auto response = net::http::fetch(std::move(request));
  // Any failure to connect or answer counts as not ready yet, as does a status other than 200; the
  // caller simply asks again.
  return response && response->status == 200;
}

// The last `count` lines the runtime wrote to its log (what the file held before it started is
// not its own).
std::vector<std::string> log_tail(const fs::path& file, std::uintmax_t offset, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  // A log that cannot be opened gives an empty list, which the caller treats like a log without
  // new lines.
  if (!in) return lines;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(std::move(line));
    // Keeps a sliding window: with a count of 20, the 21st line pushes out the first. Memory
    // therefore follows the window and not the length of the log.
    if (lines.size() > count) lines.erase(lines.begin());
  }
  return lines;
}

void print_end_evidence(const DetachedRuntime& runtime) {
  // Without a log file the runtime's streams went to null, so there is nothing to show but a hint.
  if (!runtime.log_file) {
    std::printf("Its output was discarded: start it with --log-file <file> to keep what it says.\n");
    return;
  }
  auto lines = log_tail(*runtime.log_file, runtime.log_offset, kLogTailLines);
  if (lines.empty()) {
    std::printf("It wrote nothing to %s.\n", runtime.log_file->c_str());
    return;
  }
  std::printf("The last lines it wrote to %s:\n", runtime.log_file->c_str());
  for (const std::string& line : lines) std::printf("    %s\n", line.c_str());
}

void record_runtime(pid_t pid) {
  // The system can give a process id to a new process later; together with the start time it still
  // identifies this one. If no start time can be had, nothing is recorded.
  auto start = process_start_time(pid);
  if (!start) return;
  auto records = read_runtime_records();
  // Added to the records already there, so runtimes started earlier stay known.
  records.push_back({pid, *start});
  // A record that cannot be written only costs the later `kelv stop` its target: it is said.
  if (auto written = write_runtime_records(records); !written) {
    std::printf("Could not record kelv-runtime %d for `kelv stop`: %s\n", static_cast<int>(pid),
                written.error().display().c_str());
  }
}

}  // namespace

// Each round looks for an ended process, then for a healthy answer, then at the clock. Because the
// clock comes last, a timeout of zero still allows one probe. An error from try_wait ends the wait
// without a record.
CommandResult await_runtime(DetachedRuntime& runtime, const RuntimeAddress& address, const StartSettings& settings) {
  const pid_t pid = runtime.child.pid();
  const std::string health = address.url() + "/kelv/health";
  // A steady clock, so that a change of the system time neither shortens nor prolongs the wait.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto ended = runtime.child.try_wait();
    if (!ended) return std::unexpected(CommandFailure::from(ended.error()));
    // Looked at first, so a runtime that stops at once, for example over its configuration, is
    // reported straight away and not after the whole timeout.
    if (*ended) {
      std::fflush(stdout);
      print_end_evidence(runtime);
      std::fflush(stdout);
      return std::unexpected(CommandFailure(
          fmt::format("kelv-runtime (PID: {}) ended before it answered {}: {}", pid, health, (*ended)->text())));
    }
    // A health answer alone could come from another process already using the port, so this
    // process must be the one listening. The listening test runs first and spares a request while
    // the port is not open.
    if (process_listens_on(pid, address.port) && answers_health(address)) {
      record_runtime(pid);
      std::printf("Started kelv-runtime with process id: %d\n", static_cast<int>(pid));
      std::fflush(stdout);
      return {};
    }
    if (std::chrono::steady_clock::now() - start >= settings.timeout) {
      // Recorded even though the command fails: the process is still running, and `kelv stop`
      // needs the record to find it.
      record_runtime(pid);
      return std::unexpected(CommandFailure(fmt::format(
          "kelv-runtime (PID: {}) did not answer {} within {} seconds; it is left running (`kelv stop` stops it)", pid,
          health, settings.timeout.count())));
    }
    std::this_thread::sleep_for(settings.interval);
  }
}

// Checks that the program exists before choosing a path. Detached, success means that the runtime
// answered; attached, it means that the runtime ran and ended, whatever its status.
CommandResult start_runtime(const StartCommand& command, const GlobalFlags& globals) {
  auto home = kelv::config::kelv_home_dir();
  if (!home) return std::unexpected(CommandFailure::from(home.error()));
  fs::path program = *home / "bin" / std::string(kRuntimeName);
  std::error_code ec;
  (void)fs::canonical(program, ec);
  // canonical serves only as an existence test that also catches a dangling link. Its result is
  // dropped, so the program and its working folder keep the path under the home folder.
  if (ec)
    return std::unexpected(CommandFailure(
        fmt::format("Failed to locate the kelv-runtime at '{}'. Please re-install Kelv from here: {}", program.string(),
                    release_page()),
        {ec.message()}));
  auto args = runtime_arguments(globals);
  if (command.detach) {
    std::optional<fs::path> log;
    if (command.log_file) log = fs::path(*command.log_file);
    auto runtime = spawn_runtime_detached(program, args, log);
    if (!runtime) return std::unexpected(runtime.error());
    return await_runtime(*runtime, runtime_address(args));
  }
  auto status = spawn_runtime_attached(program, args);
  if (!status) return std::unexpected(status.error());
  // The runtime's own status is stored for the process exit, while the command itself reports
  // success.
  request_exit_status(*status);
  return {};
}

}  // namespace kelv::cli
