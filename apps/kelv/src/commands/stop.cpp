// `kelv stop`: SIGINT to the local runtime `kelv start -d` started, then a bounded wait for it to go
// away. Runtimes other programs started are named and left alone.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "kelv/commands.h"
#include "kelv/runtime_control.h"
#include "support/process.h"

namespace kelv::cli {

namespace proc = support::process;

namespace {

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

bool same_process(const std::optional<proc::ProcessEntry>& e, std::string_view name, uid_t uid) {
  return e && e->name == name && e->real_uid == uid && e->state != 'Z' && e->state != 'X';
}

// Ended: its pidfd became readable (exit, zombie included) or it left the process table.
bool has_ended(int pidfd, pid_t pid) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return true;
  }
  return !proc::is_running(pid);
}

}  // namespace

StopSettings stop_settings() {
  StopSettings s;
  if (auto timeout = seconds_from_env("KELV_STOP_TIMEOUT")) s.timeout = *timeout;
  return s;
}

namespace {

struct PidFd {
  int fd = -1;
  PidFd() = default;
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  ~PidFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The recorded runtime still alive as the process it was: the pidfd is opened before the start
// time is read, so a process that took the id after the runtime ended fails the check and the
// descriptor signalled below is the one checked.
std::optional<int> open_recorded(const RuntimeRecord& record) {
  auto pidfd = proc::open_pidfd(record.pid);
  if (!pidfd) return std::nullopt;
  if (process_start_time(record.pid) != record.start_time || has_ended(*pidfd, record.pid)) {
    ::close(*pidfd);
    return std::nullopt;
  }
  return *pidfd;
}

// Runtimes of this user that no record names: another program started them.
void name_unrecorded(std::string_view name, const std::vector<RuntimeRecord>& records, std::optional<pid_t> stopped) {
  const uid_t uid = ::getuid();
  for (const auto& candidate : proc::list_processes()) {
    if (!same_process(candidate, name, uid) || candidate.pid == stopped) continue;
    auto start = process_start_time(candidate.pid);
    bool recorded = false;
    for (const RuntimeRecord& r : records) recorded = recorded || (r.pid == candidate.pid && start == r.start_time);
    if (recorded) continue;
    say(fmt::format("Left {} (PID: {}) running: `kelv start` did not start it\n", name, candidate.pid));
  }
}

}  // namespace

CommandResult stop_process_by_name(std::string_view name, const StopSettings& settings) {
  const std::vector<RuntimeRecord> records = read_runtime_records();
  std::vector<RuntimeRecord> kept;
  std::optional<RuntimeRecord> target;
  PidFd pidfd;
  for (const RuntimeRecord& record : records) {
    if (target) {
      kept.push_back(record);
      continue;
    }
    // A record whose process is gone (or whose id another process has now) is dropped.
    if (auto fd = open_recorded(record)) {
      pidfd.fd = *fd;
      target = record;
      kept.push_back(record);
    }
  }
  name_unrecorded(name, kept, target ? std::optional<pid_t>(target->pid) : std::nullopt);
  if (!target) {
    (void)write_runtime_records(kept);
    return std::unexpected(CommandFailure(fmt::format("We couldn't find the process {}", name)));
  }
  auto forget_target = [&] {
    std::erase(kept, *target);
    (void)write_runtime_records(kept);
  };

  const pid_t pid = target->pid;
  say(fmt::format("Found {} (PID: {}), sending stop signal...\n", name, pid));
  if (auto sent = proc::pidfd_signal(pidfd.fd, SIGINT); !sent) {
    (void)write_runtime_records(kept);
    return std::unexpected(CommandFailure(sent.error().display()));
  }
  say(fmt::format("Sent SIGINT to process {}\n", pid));
  auto start = std::chrono::steady_clock::now();
  say("Waiting for process to exit...\n");
  for (;;) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed >= settings.timeout) {
      (void)write_runtime_records(kept);
      return std::unexpected(CommandFailure(
          fmt::format("Timed out: Process {} did not exit within {} seconds.", name, settings.timeout.count())));
    }
    if (has_ended(pidfd.fd, pid)) {
      forget_target();
      say(fmt::format("Successfully stopped {}\n", name));
      return {};
    }
    std::this_thread::sleep_for(settings.interval);
  }
}

CommandResult stop_runtime(const StopCommand&, const GlobalFlags&) { return stop_process_by_name(kRuntimeName); }

}  // namespace kelv::cli
