/*
 * Starts child processes with posix_spawn, waits for them, signals and ends them, and reads facts
 * about processes from /proc. spawn turns its options into file actions, attributes, environment
 * and argument vectors, and hands back a Child holding the pid and, where the kernel grants one, a
 * pidfd. Child's waits go through waitpid and keep the result in status_, because a child can be
 * reaped just once. Once status_ is set, waits answer from it and signal sends nothing. Failures
 * come back as ProcessError values whose text is built by errno_text.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace support::process {

std::string_view debug_name(ProcessErrorCode code) noexcept {
  switch (code) {
    case ProcessErrorCode::SpawnFailed: return "SpawnFailed";
    case ProcessErrorCode::WaitFailed: return "WaitFailed";
    case ProcessErrorCode::SignalFailed: return "SignalFailed";
    case ProcessErrorCode::IoError: return "IoError";
  }
  return "Unknown";
}

namespace {

// Takes the error number as an argument because posix_spawn returns its error, while the other
// calls here leave theirs in errno.
ProcessError sys_error(ProcessErrorCode code, int err) { return ProcessError(code, errno_text(err)); }

// Closes descriptors opened for the child when spawning ends, whatever the outcome.
struct FdList {
  // Holds just the descriptors open_stream opened itself; one passed in by the caller is never
  // added.
  std::vector<int> fds;
  ~FdList() {
    for (int fd : fds) ::close(fd);
  }
};

// The descriptor a child's stream reads from or writes to; -1 for an inherited stream.
Result<int> open_stream(const Stream& s, bool for_input, FdList& owned) {
  switch (s.kind) {
    case Stream::Kind::Inherit: return -1;
    // The caller's descriptor is used as it is and stays open after spawn.
    case Stream::Kind::Fd: return s.fd;
    case Stream::Kind::Null: {
      // O_CLOEXEC keeps this descriptor from leaking through exec; the copy that spawn's dup2
      // action makes on 0, 1 or 2 does not carry the flag.
      int fd = ::open("/dev/null", (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return std::unexpected(sys_error(ProcessErrorCode::IoError, errno));
      owned.fds.push_back(fd);
      return fd;
    }
    case Stream::Kind::File: {
      int flags = O_CLOEXEC;
      if (for_input) flags |= O_RDONLY;
      else flags |= O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC);
      // The path is opened in the parent, so a relative one is resolved against the parent's
      // directory, not against the child's cwd option. The mode matters only when O_CREAT creates
      // the file.
      int fd = ::open(s.file.c_str(), flags, s.mode);
      if (fd < 0) return std::unexpected(sys_error(ProcessErrorCode::IoError, errno));
      owned.fds.push_back(fd);
      return fd;
    }
  }
  return -1;
}

// Inherits each entry that is neither removed nor overridden, then appends the additions. With A=1
// and B=2 inherited, A in env_remove and B=3 in env_add, the child gets just B=3. A key in both
// lists ends up set, since additions come last.
std::vector<std::string> child_environment(const SpawnOptions& o) {
  std::vector<std::string> env;
  auto key_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto removed = [&](std::string_view key) {
    for (const auto& r : o.env_remove)
      if (r == key) return true;
    for (const auto& [k, v] : o.env_add)
      if (k == key) return true;
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!removed(key_of(entry))) env.emplace_back(entry);
  }
  for (const auto& [k, v] : o.env_add) env.push_back(k + "=" + v);
  return env;
}

// Without the syscall number it fails with ENOSYS, just as an old kernel would, so callers need
// only one fallback path.
int sys_pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// Puts the symbolic name first, as in "ENOENT: No such file or directory"; Child::terminate looks
// for such a prefix. A number without a name becomes E followed by the number.
std::string errno_text(int err) {
  const char* name = strerrorname_np(err);
  return fmt::format("{}: {}", name != nullptr ? name : fmt::format("E{}", err), std::strerror(err));
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : fmt::format("SIG{}", sig);
}

bool ExitStatus::exited() const noexcept { return WIFEXITED(raw); }
std::optional<int> ExitStatus::code() const noexcept {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const noexcept {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}
bool ExitStatus::core_dumped() const noexcept { return WIFSIGNALED(raw) && WCOREDUMP(raw); }

// A raw status of 256 gives "exit status: 1"; 139 is signal 11 with the core bit set and gives
// "signal: 11 (SIGSEGV) (core dumped)".
std::string ExitStatus::text() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    std::string out = fmt::format("signal: {} ({})", *s, signal_name(*s));
    if (core_dumped()) out += " (core dumped)";
    return out;
  }
  return fmt::format("unknown wait status: {}", raw);
}

// Leaves -1 in the source so that its destructor does not close the pidfd now owned here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = other.status_;
  }
  return *this;
}

// Releases the pidfd only. The process is neither signalled nor reaped, so a child nobody waited
// for runs on and stays a zombie after its exit.
Child::~Child() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Blocks until the child ends. The cached status is needed because a second waitpid on a reaped
// child would fail with ECHILD.
Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(sys_error(ProcessErrorCode::WaitFailed, errno));
  }
  status_ = ExitStatus{raw};
  return *status_;
}

// An empty optional means the child is still running, which waitpid reports as 0 under WNOHANG; an
// error means the wait itself failed.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == 0) return std::optional<ExitStatus>{};
  if (r < 0) return std::unexpected(sys_error(ProcessErrorCode::WaitFailed, errno));
  status_ = ExitStatus{raw};
  return status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so an exit during the last pause is still reported, and a zero
    // timeout makes exactly one check.
    auto done = try_wait();
    if (!done || done->has_value()) return done;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    // A pidfd turns readable when the process ends, so poll wakes at once; its result can be
    // ignored because try_wait decides. The 1000 ms cap keeps the value within int: 2500 ms takes
    // about three polls. Without a pidfd the loop sleeps at most 10 ms a round.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Result<void> Child::signal(int sig) {
  if (status_) return {};  // already reaped: its id may belong to another process now
  // A pidfd stays bound to its process, whereas a pid is only a number. The kill below can still
  // rely on the pid, since an unreaped child keeps it.
  if (pidfd_ >= 0) return pidfd_signal(pidfd_, sig);
  if (::kill(pid_, sig) != 0) return std::unexpected(sys_error(ProcessErrorCode::SignalFailed, errno));
  return {};
}

// Sends sig, allows the child the grace period, then sends SIGKILL and waits without limit. With
// group set, pid_ is used as a group id, so the child must lead its group, as it does when spawned
// with ProcessGroup or Session.
Result<ExitStatus> Child::terminate(std::chrono::milliseconds grace, bool group, int sig) {
  auto send = [&](int s) -> Result<void> {
    if (status_) return {};
    if (group) {
      // The group outlives its leader only while the leader is unreaped, so its id is still ours.
      if (::kill(-pid_, s) != 0 && errno != ESRCH)
        return std::unexpected(sys_error(ProcessErrorCode::SignalFailed, errno));
      return {};
    }
    auto r = signal(s);
    // ESRCH means the process is already gone, which is the wanted result, so it counts as
    // success.
    if (!r && r.error().display().starts_with("ESRCH")) return {};
    return r;
  };
  if (auto r = send(sig); !r) return std::unexpected(r.error());
  auto done = wait_for(grace);
  if (!done) return std::unexpected(done.error());
  if (done->has_value()) {
    if (group) ::kill(-pid_, SIGKILL);  // stragglers of the group; the leader's id is reaped now
    return **done;
  }
  if (auto r = send(SIGKILL); !r) return std::unexpected(r.error());
  return wait();
}

Result<Child> spawn(const SpawnOptions& o) {
  // Declared first so that it outlives the spawn call: the descriptors must be open while the
  // child duplicates them, and each return closes the parent's copies.
  FdList owned;
  auto in = open_stream(o.in, true, owned);
  if (!in) return std::unexpected(in.error());
  auto out = open_stream(o.out, false, owned);
  if (!out) return std::unexpected(out.error());
  Result<int> err = -1;
  if (!o.err_to_out) {
    err = open_stream(o.err, false, owned);
    if (!err) return std::unexpected(err.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  if (*in >= 0) posix_spawn_file_actions_adddup2(&actions, *in, 0);
  if (*out >= 0) posix_spawn_file_actions_adddup2(&actions, *out, 1);
  // File actions run in the order added. This one must follow the action for descriptor 1, or
  // stderr would copy the inherited stdout instead of the redirected one.
  if (o.err_to_out) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else if (*err >= 0) posix_spawn_file_actions_adddup2(&actions, *err, 2);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&actions, o.cwd->c_str());

  // Ignored signals and the blocked mask survive exec, so both are reset; otherwise the child
  // would inherit whatever the parent had set up.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  if (o.grouping == Grouping::ProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own pid the group id, which is what terminate relies on when it
    // signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  } else if (o.grouping == Grouping::Session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env = child_environment(o);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not grow or change until the spawn
  // call is done. The same holds for argv and argv_store.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = o.program.string();
  std::vector<std::string> argv_store;
  argv_store.push_back(prog);
  for (const auto& a : o.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A bare name such as "ls" is searched for on PATH; one with a slash, such as "./tool", is taken
  // as a path.
  int rc = prog.find('/') == std::string::npos
               ? posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(sys_error(ProcessErrorCode::SpawnFailed, rc));
  // Failure here is not an error: the Child then works with kill and short sleeps instead.
  int pidfd = sys_pidfd_open(pid);
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return Child(pid, pidfd);
}

Result<ExitStatus> run(const SpawnOptions& options) {
  auto child = spawn(options);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

// The caller owns the returned descriptor and has to close it.
Result<int> open_pidfd(pid_t pid) {
  int fd = sys_pidfd_open(pid);
  if (fd < 0) return std::unexpected(sys_error(ProcessErrorCode::SignalFailed, errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

Result<void> pidfd_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0)
    return std::unexpected(sys_error(ProcessErrorCode::SignalFailed, errno));
  return {};
#else
  (void)pidfd;
  (void)sig;
  return std::unexpected(sys_error(ProcessErrorCode::SignalFailed, ENOSYS));
#endif
}

// Gives nothing when the process is gone or its status lacks a name or uid. The result is a
// snapshot and may be stale at once.
std::optional<ProcessEntry> process_status(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  bool have_name = false, have_uid = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Name:")) {
      // The name is tab-separated from its key; it may itself hold blanks.
      auto pos = line.find_first_not_of(" \t", 5);
      e.name = pos == std::string::npos ? "" : line.substr(pos);
      have_name = true;
    } else if (line.starts_with("State:")) {
      auto pos = line.find_first_not_of(" \t", 6);
      // Keeps the letter alone: "S (sleeping)" is stored as 'S'.
      if (pos != std::string::npos) e.state = line[pos];
    } else if (line.starts_with("Uid:")) {
      // The line lists several ids, the real one first, so a single read is enough.
      std::istringstream fields(line.substr(4));
      unsigned long uid = 0;
      fields >> uid;
      e.real_uid = static_cast<uid_t>(uid);
      have_uid = true;
    }
  }
  if (!have_name || !have_uid) return std::nullopt;
  // /proc/<pid>/status escapes some bytes of the name; comm has it raw.
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string raw;
  if (comm && std::getline(comm, raw)) e.name = raw;
  return e;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    // Keeps names that are wholly a positive number: "123" passes, "self" does not.
    if (end == d->d_name || *end != '\0' || pid <= 0) continue;
    // A process that ended since readdir named it yields nothing and is left out.
    if (auto e = process_status(static_cast<pid_t>(pid))) out.push_back(std::move(*e));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

// A zombie still has its /proc entry until it is reaped, so the entry alone does not prove that
// the process runs.
bool is_running(pid_t pid) {
  auto e = process_status(pid);
  return e.has_value() && e->state != 'Z' && e->state != 'X';
}

}  // namespace support::process
