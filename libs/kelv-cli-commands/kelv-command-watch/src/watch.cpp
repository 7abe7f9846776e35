#include "kelv-command-watch/watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include "kelv-command-watch/action.h"
#include "kelv-command-watch/filter.h"
#include "telemetry/log.h"

namespace kelv::watch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "Kelv::Watch";

// SIGINT and SIGTERM taken as readable events for as long as the loop runs (blocked before the
// watcher's thread starts, so that thread inherits the mask), then given back.
class TerminationSignals {
 public:
  TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    // Without the descriptor a blocked Ctrl+C would never be seen: leave the signals as they were.
    if (fd_ < 0) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ~TerminationSignals() {
    if (fd_ >= 0) ::close(fd_);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  sigset_t old_{};
  int fd_ = -1;
};

// At most one run per target; the slot is empty when none was started or it has been reaped.
using Runs = std::vector<std::optional<support::process::Child>>;

// Reaps runs that ended on their own, so none lingers as a zombie until its next change.
void reap_finished(Runs& runs) {
  for (auto& run : runs) {
    if (!run) continue;
    auto status = run->try_wait();
    if (!status || status->has_value()) run.reset();
  }
}

WatchResult<void> stop_all(Runs& runs) {
  for (auto& run : runs) {
    if (!run) continue;
    auto stopped = stop_run(*run);
    run.reset();
    if (!stopped) return stopped;
  }
  return {};
}

}  // namespace

fs::path self_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("/proc/self/exe") : exe;
}

WatchResult<void> run_watch(const WatchOptions& options, const WatchSettings& settings) {
  std::ostream& out = settings.out != nullptr ? *settings.out : std::cout;
  auto found = find_watch_targets(options, out);
  if (!found) return std::unexpected(std::move(found.error()));
  auto& [root, targets] = *found;
  out << "Kelv watcher for: " << quote_path(root) << '\n' << std::flush;
  if (targets.empty()) {
    return std::unexpected(WatchError::missing_workspace_or_component(watch_root(options.path)));
  }
  out << "Stop watcher with ctrl + c\n" << std::flush;

  TerminationSignals signals;
  Runs runs(targets.size());
  auto start = [&](std::size_t i) -> WatchResult<void> {
    auto child = run_watch_action(targets[i], options, settings.self_program);
    if (!child) return std::unexpected(std::move(child.error()));
    runs[i] = std::move(*child);
    return {};
  };
  auto fail = [&](WatchError failure) -> WatchResult<void> {
    (void)stop_all(runs);
    return std::unexpected(std::move(failure));
  };
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (auto r = start(i); !r) return fail(std::move(r.error()));
  }

  fswatch::Options watcher_options = settings.watcher;
  if (!watcher_options.on_fallback) {
    watcher_options.on_fallback = [](const std::string& reason) { telemetry::warn(kTarget, reason); };
  }
  auto watcher = fswatch::Watcher::start(root, std::move(watcher_options));
  if (!watcher) return fail(WatchError::notify(watcher.error().display()));

  while (true) {
    reap_finished(runs);
    std::vector<pollfd> fds{{(*watcher)->ready_fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    bool without_pidfd = false;
    for (const auto& run : runs) {
      if (!run) continue;
      if (run->pidfd() >= 0) {
        fds.push_back({run->pidfd(), POLLIN, 0});
      } else {
        without_pidfd = true;
      }
    }
    int ready = ::poll(fds.data(), fds.size(), without_pidfd ? 1000 : -1);
    if (ready < 0 && errno != EINTR) return fail(WatchError::io(std::string("poll: ") + std::strerror(errno)));
    if (fds[1].revents & POLLIN) {
      // Taken, so that giving the mask back does not deliver it again.
      signalfd_siginfo info{};
      [[maybe_unused]] auto n = ::read(signals.fd(), &info, sizeof info);
      (*watcher)->stop();
      if (auto r = stop_all(runs); !r) return r;
      return {};
    }
    while (auto message = (*watcher)->try_next()) {
      if (!message->has_value()) continue;  // the watcher goes on after a failure of its own
      std::vector<bool> rerun(targets.size(), false);
      for (const auto& path : **message) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
          if (!counts_for(targets[i], path)) continue;
          out << "Updated " << quote_path(path) << '\n'
              << "Execute " << quote_text(targets[i].command) << '\n'
              << std::flush;
          rerun[i] = true;
        }
      }
      for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!rerun[i]) continue;
        if (runs[i]) {
          auto stopped = stop_run(*runs[i]);
          runs[i].reset();
          if (!stopped) return fail(std::move(stopped.error()));
        }
        if (auto r = start(i); !r) return fail(std::move(r.error()));
      }
    }
  }
}

}  // namespace kelv::watch
