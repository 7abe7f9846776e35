// Recursive change notification below one folder, delivered in debounced batches.
//
//   auto watcher = fswatch::Watcher::start("src", {});
//   ::poll({watcher->ready_fd(), POLLIN}, ...);            // or block in next()
//   while (auto message = watcher->try_next()) { ... }     // a batch of paths, or a failure
//
// Paths are the root as given joined with the names below it ("src/a/b.c"), so a caller can
// compare them textually with folders it derived from the same root. A changed folder, a deleted
// file and a file written into a new folder are all reported; what counts is the caller's call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace fswatch {

enum class FsWatchErrorCode : std::uint8_t {
  Io,  // a system call failed: the text names the call, the path and the errno text
};
std::string_view debug_name(FsWatchErrorCode code) noexcept;
using FsWatchError = support::Error<FsWatchErrorCode>;

enum class Backend : std::uint8_t { Inotify, Polling };
std::string_view backend_name(Backend backend) noexcept;

struct Options {
  Backend backend = Backend::Inotify;              // preferred; inotify falls back to polling
  std::chrono::milliseconds debounce{1000};        // quiet time that ends a batch
  std::chrono::milliseconds max_delay{5000};       // a batch goes out at the latest this long after its first event
  std::chrono::milliseconds poll_interval{1000};   // polling backend: time between scans
  // Called (on the watcher's thread, or in start()) each time inotify gives way to polling, with
  // the reason in words.
  std::function<void(const std::string& reason)> on_fallback;
};

// One message: the changed paths of a batch, or a failure the watcher met while watching.
using Message = std::expected<std::vector<std::filesystem::path>, FsWatchError>;

class Watcher {
 public:
  // Watches `root` (which must be a folder). Io when it cannot be read or watched at all.
  static std::expected<std::unique_ptr<Watcher>, FsWatchError> start(const std::filesystem::path& root,
                                                                     Options options);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The backend in use now.
  Backend backend() const noexcept;
  // Readable while a message waits (an eventfd; reading it is done by try_next/next).
  int ready_fd() const noexcept;
  // The next message when one waits.
  std::optional<Message> try_next();
  // Blocks until a message comes, `timeout` passes (none) or the watcher stops (none).
  std::optional<Message> next(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Ends the background thread; later calls of next() return at once. Idempotent.
  void stop();

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace fswatch
