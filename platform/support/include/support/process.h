// Child processes: start a program with an argument vector (never through a shell), wait for it,
// and end it or its whole group with a grace period.
//
//   support::process::SpawnOptions opts{.program = "/usr/bin/npm", .args = {"ci"}, .cwd = dir};
//   opts.env_add = {{"CI", "1"}};
//   auto child = support::process::spawn(opts);
//   auto status = child->wait();             // status->text() == "exit status: 0"
//
// Children start through posix_spawn (safe in a multi-threaded parent) with every signal back at
// its default disposition and an empty signal mask, so a parent that ignores SIGINT while it waits
// does not hand that on. Each child is also reachable through a pidfd when the kernel offers one:
// waiting and signalling go through it, so a recycled process id is never signalled.
//
// The process table (`list_processes`, `process_status`) reads /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace support::process {

enum class ProcessErrorCode {
  SpawnFailed,   // the program could not be started (missing, not executable, bad folder)
  WaitFailed,    // waitpid / pidfd failed
  SignalFailed,  // kill / pidfd_send_signal failed: "ESRCH: No such process"
  IoError,       // an output file or /dev/null could not be opened
};
std::string_view debug_name(ProcessErrorCode code) noexcept;
using ProcessError = support::Error<ProcessErrorCode>;

template <class T>
using Result = std::expected<T, ProcessError>;

// "<SYMBOL>: <description>" for an errno value, e.g. "EPERM: Operation not permitted".
std::string errno_text(int err);
// The symbolic name of a signal, e.g. "SIGINT"; "SIG<n>" for unknown numbers.
std::string signal_name(int sig);

// Where one standard stream of the child goes.
struct Stream {
  enum class Kind { Inherit, Null, File, Fd };
  Kind kind = Kind::Inherit;
  std::filesystem::path file;  // Kind::File
  bool append = true;          // Kind::File: append (else truncate)
  unsigned mode = 0600;        // Kind::File: permission bits of a new file (before the umask)
  int fd = -1;                 // Kind::Fd: a descriptor of the parent, duplicated into the child

  static Stream inherit() { return {}; }
  static Stream null() { return {.kind = Kind::Null}; }
  static Stream to_file(std::filesystem::path path, bool append = true, unsigned mode = 0600) {
    return {.kind = Kind::File, .file = std::move(path), .append = append, .mode = mode};
  }
  static Stream to_fd(int fd) { return {.kind = Kind::Fd, .fd = fd}; }
};

enum class Grouping {
  None,          // the child stays in the parent's process group (Ctrl+C reaches both)
  ProcessGroup,  // the child leads a new process group (terminate_group reaches its children too)
  Session,       // the child leads a new session, detached from the terminal
};

struct SpawnOptions {
  std::filesystem::path program;  // a path; a bare name is looked up in PATH
  std::vector<std::string> args;  // without argv[0] (the program's name is used)
  std::optional<std::filesystem::path> cwd;
  // Added to (or replacing in) the parent's environment, in order.
  std::vector<std::pair<std::string, std::string>> env_add;
  std::vector<std::string> env_remove;
  Stream in = Stream::inherit();
  Stream out = Stream::inherit();
  Stream err = Stream::inherit();
  // Standard error goes where standard output goes (one open file, lines interleave).
  bool err_to_out = false;
  Grouping grouping = Grouping::None;
};

// How a child ended, in the usual wording: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)".
struct ExitStatus {
  int raw = 0;  // the waitpid status word
  bool exited() const noexcept;
  std::optional<int> code() const noexcept;    // when exited()
  std::optional<int> signal() const noexcept;  // when a signal ended it
  bool core_dumped() const noexcept;
  bool success() const noexcept { return code() == 0; }
  std::string text() const;
};

// A started child. Movable; the destructor neither waits nor kills (a detached child lives on),
// but it closes the pidfd.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  int pidfd() const noexcept { return pidfd_; }  // -1 without kernel support

  // Blocks until the child ends (EINTR is retried).
  Result<ExitStatus> wait();
  // The status when the child has ended, none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits at most `timeout`; none when the child still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Sends a signal to the child (through the pidfd when there is one).
  Result<void> signal(int sig);
  // SIGTERM (or `sig`) to the child, or to its whole group when `group` is set (the child must
  // lead one: Grouping::ProcessGroup or Session); after `grace` SIGKILL to the same. Reaps the
  // child and returns how it ended.
  Result<ExitStatus> terminate(std::chrono::milliseconds grace, bool group = false, int sig = 15);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
};

Result<Child> spawn(const SpawnOptions& options);

// Runs to the end and gives the status (standard streams as in `options`).
Result<ExitStatus> run(const SpawnOptions& options);

// A pidfd for any process id (-1 and an error when the kernel or permissions refuse).
Result<int> open_pidfd(pid_t pid);
// Sends `sig` through a pidfd.
Result<void> pidfd_signal(int pidfd, int sig);

// One entry of the process table.
struct ProcessEntry {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (comm), at most 15 bytes
  uid_t real_uid = 0;
  char state = '?';  // R, S, D, Z (zombie), T, ...
};

// Every process visible in /proc, in ascending pid order.
std::vector<ProcessEntry> list_processes();
// One process by id; none when it no longer exists.
std::optional<ProcessEntry> process_status(pid_t pid);
// True while the process exists and is not a zombie.
bool is_running(pid_t pid);

}  // namespace support::process
