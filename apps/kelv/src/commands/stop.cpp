// `kelv stop`: SIGINT to the user's local runtime, then a bounded wait for it to go away.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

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
  if (const char* v = std::getenv("KELV_STOP_TIMEOUT"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    long secs = std::strtol(v, &end, 10);
    if (*end == '\0' && secs >= 0) s.timeout = std::chrono::seconds(secs);
  }
  return s;
}

CommandResult stop_process_by_name(std::string_view name, const StopSettings& settings) {
  const uid_t uid = ::getuid();
  for (const auto& candidate : proc::list_processes()) {
    if (!same_process(candidate, name, uid)) continue;
    // The pidfd is taken before the name is checked again, so the process signalled below is the
    // one checked even if its id is reused meanwhile.
    auto pidfd = proc::open_pidfd(candidate.pid);
    if (!pidfd) continue;  // gone already
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_fd{*pidfd};
    if (!same_process(proc::process_status(candidate.pid), name, uid)) continue;

    say(fmt::format("Found {} (PID: {}), sending stop signal...\n", name, candidate.pid));
    if (auto sent = proc::pidfd_signal(*pidfd, SIGINT); !sent)
      return std::unexpected(CommandFailure(sent.error().display()));
    say(fmt::format("Sent SIGINT to process {}\n", candidate.pid));
    auto start = std::chrono::steady_clock::now();
    say("Waiting for process to exit...\n");
    for (;;) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      if (elapsed >= settings.timeout)
        return std::unexpected(CommandFailure(fmt::format("Timed out: Process {} did not exit within {} seconds.", name,
                                                          settings.timeout.count())));
      if (has_ended(*pidfd, candidate.pid)) {
        say(fmt::format("Successfully stopped {}\n", name));
        return {};
      }
      std::this_thread::sleep_for(settings.interval);
    }
  }
  return std::unexpected(CommandFailure(fmt::format("We couldn't find the process {}", name)));
}

CommandResult stop_runtime(const StopCommand&, const GlobalFlags&) { return stop_process_by_name(kRuntimeName); }

}  // namespace kelv::cli
