/*
 * Turns edits below a root folder into queued batches of paths, using one background thread.
 * inotify events, or the differences between two scans, go through note(), which gathers paths
 * until the tree is quiet or the longest delay is reached; flush_if_due() then hands the batch to
 * deliver(), which queues it and makes the eventfd readable. The mutex guards the queue and the
 * closed flag; the folder table, snapshot and batch belong to the thread once start() has filled
 * them, so they need no lock. inotify may give way to polling, not the reverse. stop() joins the
 * thread before State closes the descriptors.
 */
#include "fswatch/fswatch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace fswatch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string_view debug_name(FsWatchErrorCode code) noexcept {
  switch (code) {
    case FsWatchErrorCode::Io: return "Io";
  }
  // Reached for a value cast from outside the enum. The switch has no default, so compilers can
  // warn when a new enumerator lacks a case.
  return "Unknown";
}

// The tests use these words as gtest parameter names, which allow only letters, digits and
// underscores.
std::string_view backend_name(Backend backend) noexcept {
  return backend == Backend::Inotify ? "inotify" : "polling";
}

namespace {

FsWatchError sys_error(std::string_view call, const fs::path& path, int err) {
  return FsWatchError(FsWatchErrorCode::Io, fmt::format("{} {}: {}", call, path.string(), std::strerror(err)));
}

// Reads are not in the mask, so scanning the tree raises no events of its own. IN_ONLYDIR makes
// the call fail if the path stopped being a folder after the stat in walk(); IN_EXCL_UNLINK
// silences files that are already unlinked but still open.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// What the polling backend compares: metadata only, never contents.
struct Meta {
  std::int64_t mtime_ns = 0;
  // Catches an edit that restores the old mtime and keeps the size; the inode does the same for a
  // file replaced by a rename.
  std::int64_t ctime_ns = 0;
  off_t size = 0;
  mode_t mode = 0;
  ino_t ino = 0;
  dev_t dev = 0;
  bool operator==(const Meta&) const = default;
};

Meta meta_of(const struct stat& st) {
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  return Meta{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
              static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
              st.st_size,
              st.st_mode,
              st.st_ino,
              st.st_dev};
}

using Inode = std::pair<dev_t, ino_t>;

// Every entry below `dir`, links followed; a folder already entered in this walk (same device and
// inode) is reported but not entered again, which stops link loops. `on_dir` sees each folder
// entered (`dir` first), `on_entry` every entry below it with its metadata (a dangling link with
// its own).
template <class OnDir, class OnEntry>
void walk(const fs::path& dir, std::set<Inode>& visited, const OnDir& on_dir, const OnEntry& on_entry) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!visited.insert({st.st_dev, st.st_ino}).second) return;
  // The callback runs before the listing, and add_tree() relies on that: a file made after the
  // watch raises an event, one made before it is found by readdir. A false return keeps the walk
  // out of this folder.
  if (!on_dir(dir)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // The names are copied and the folder closed before descending, so a deep tree does not hold one
  // descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes the same name win in each walk when two links lead
  // to one folder, so its entries keep the same keys from scan to scan.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path p = dir / name;
    struct stat es {};
    // stat follows links; lstat is the second try, which succeeds for a dangling link and fails
    // when the entry itself is gone.
    if (::stat(p.c_str(), &es) != 0 && ::lstat(p.c_str(), &es) != 0) continue;  // gone meanwhile
    on_entry(p, es);
    if (S_ISDIR(es.st_mode)) walk(p, visited, on_dir, on_entry);
  }
}

// Whether `path` is `base` or lies below it, textually.
bool at_or_below(const std::string& path, const std::string& base) {
  if (!path.starts_with(base)) return false;
  // The prefix must end at a name boundary: with base "src/a", "src/a/b" matches and "src/ab" does
  // not. The last test covers a base that already ends in a slash, such as "/".
  return path.size() == base.size() || path[base.size()] == '/' || (!base.empty() && base.back() == '/');
}

}  // namespace

struct Watcher::State {
  fs::path root;
  Options options;
  // Atomic because the owner may call backend() while the thread switches to polling.
  std::atomic<Backend> backend{Backend::Inotify};

  // The queue of messages for the owner.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool closed = false;
  int ready_fd = -1;
  // Written once by stop() to wake the thread out of poll().
  int stop_fd = -1;
  std::thread thread;

  // inotify
  int inotify_fd = -1;
  // Holds one name per descriptor. A descriptor missing here means its events are ignored, which
  // is how dropped watches fall silent.
  std::unordered_map<int, fs::path> folders;  // watch descriptor -> folder path

  // polling
  std::map<std::string, Meta> snapshot;

  // The batch being gathered.
  std::vector<fs::path> pending;
  // The paths of `pending` as strings, for the duplicate test; both are emptied together.
  std::unordered_set<std::string> seen;
  // Times of the batch's first and latest event; they mean something only while `pending` holds a
  // path.
  Clock::time_point first{};
  Clock::time_point last{};

  // Also cleans up when start() returns early, hence the checks for descriptors that were not
  // opened. The thread must have been joined by then, since it polls these descriptors.
  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (ready_fd >= 0) ::close(ready_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // The push and the eventfd write share one lock with try_next(), so the descriptor cannot be
  // drained between them and left unreadable while a message waits.
  void deliver(Message message) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(message));
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(ready_fd, &one, sizeof one);
    cv.notify_all();
  }

  // Every event restarts the quiet time, also one for a path the batch already holds.
  void note(fs::path path) {
    auto now = Clock::now();
    if (pending.empty()) first = now;
    last = now;
    // The string is copied into `seen` before the path is moved from. Paths keep the order of
    // their first change.
    if (seen.insert(path.native()).second) pending.push_back(std::move(path));
  }

  std::optional<Clock::time_point> batch_due() const {
    if (pending.empty()) return std::nullopt;
    // With the default times, events at 0 and 300 ms make the batch due at 1300 ms; events every
    // 500 ms keep pushing the quiet time back, so the batch goes out at 5000 ms.
    return std::min(last + options.debounce, first + options.max_delay);
  }

  void flush_if_due() {
    auto due = batch_due();
    if (!due || Clock::now() < *due) return;
    deliver(std::move(pending));
    // A moved-from vector has no promised content, and batch_due() relies on `pending` being
    // empty.
    pending.clear();
    seen.clear();
  }

  // ---- polling

  std::map<std::string, Meta> scan() const {
    std::map<std::string, Meta> out;
    std::set<Inode> visited;
    walk(root, visited, [](const fs::path&) { return true; },
         [&](const fs::path& p, const struct stat& st) { out.emplace(p.native(), meta_of(st)); });
    return out;
  }

  // Walks the old and new maps side by side, which works because both are sorted by path. Old {a,
  // b} against new {b, c} notes a as removed, compares the metadata of b and notes c as added. A
  // rename therefore shows up as two paths.
  void poll_once() {
    auto now = scan();
    auto a = snapshot.begin();
    auto b = now.begin();
    while (a != snapshot.end() || b != now.end()) {
      if (b == now.end() || (a != snapshot.end() && a->first < b->first)) {
        note(a->first);  // removed
        ++a;
      } else if (a == snapshot.end() || b->first < a->first) {
        note(b->first);  // added
        ++b;
      } else {
        if (!(a->second == b->second)) note(b->first);
        ++a, ++b;
      }
    }
    snapshot = std::move(now);
  }

  // Runs in start() before the thread exists, or on the thread itself, so the unguarded members
  // may be changed here. The fresh snapshot is the base for the next poll_once(); paths already in
  // the batch stay there.
  void switch_to_polling(const std::string& reason) {
    if (inotify_fd >= 0) ::close(inotify_fd);
    // The -1 ends the loop in read_events() and makes run() poll the stop descriptor alone.
    inotify_fd = -1;
    folders.clear();
    backend = Backend::Polling;
    snapshot = scan();
    if (options.on_fallback) options.on_fallback(reason);
  }

  // ---- inotify

  enum class Added { Ok, Limit, Failed };

  // Watches `dir` and every folder below it; with `report`, every entry found is noted as changed
  // (files written into a new folder before its watch existed). On the watch limit inotify gives
  // way to polling.
  Added add_tree(const fs::path& dir, bool report, int* first_errno = nullptr) {
    // Fresh for each call, so a folder watched earlier is walked again; that lets the overflow
    // case report the whole tree.
    std::set<Inode> visited;
    Added result = Added::Ok;
    walk(
        dir, visited,
        [&](const fs::path& folder) {
          if (result == Added::Limit) return false;
          int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kMask);
          if (wd < 0) {
            if (errno == ENOSPC) {
              result = Added::Limit;
              return false;
            }
            // Only a failure on `dir` itself counts as Failed. A subfolder that cannot be watched
            // leaves the result as it was.
            if (folder == dir) {
              result = Added::Failed;
              if (first_errno != nullptr) *first_errno = errno;
            }
            return true;  // unreadable below the root: its entries are still walked where possible
          }
          // The kernel returns the existing descriptor for a folder already watched, perhaps
          // through another link; try_emplace then keeps the first name.
          folders.try_emplace(wd, folder);
          return true;
        },
        [&](const fs::path& p, const struct stat&) {
          if (report && result != Added::Limit) note(p);
        });
    return result;
  }

  void limit_reached() {
    switch_to_polling(
        "the inotify watch limit (fs.inotify.max_user_watches) is reached; changes are found by polling every " +
        std::to_string(options.poll_interval.count()) + " ms");
  }

  // Forgets the watches of `dir` and of every folder below it (moved away: its events would
  // otherwise come under the old name).
  void drop_tree(const fs::path& dir) {
    const std::string base = dir.native();
    for (auto it = folders.begin(); it != folders.end();) {
      if (at_or_below(it->second.native(), base)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        // Removing the watch queues an IN_IGNORED event; with the entry gone, read_events() skips
        // it as unknown.
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void read_events() {
    // Aligned because the bytes are read in place as inotify_event; large enough for many events,
    // each with a name of variable length.
    alignas(inotify_event) char buffer[64 * 1024];
    bool overflow = false;
    // Reads until the non-blocking descriptor reports EAGAIN.
    while (inotify_fd >= 0) {
      ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) deliver(std::unexpected(sys_error("read inotify", root, errno)));
        break;
      }
      if (n == 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        // Tested before the lookup because this event carries no valid watch descriptor. The
        // rescan waits until the queue is drained, so one rescan serves several overflows.
        if (ev->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        auto it = folders.find(ev->wd);
        if (it == folders.end()) continue;
        // The kernel has dropped the watch, for instance because the folder was deleted.
        if (ev->mask & IN_IGNORED) {
          folders.erase(it);
          continue;
        }
        if (ev->len == 0) continue;  // the folder itself: its parent reports the change
        fs::path path = it->second / ev->name;
        note(path);
        if ((ev->mask & IN_MOVED_FROM) && (ev->mask & IN_ISDIR)) drop_tree(path);
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          struct stat st {};
          // A new folder, or a link to one: watch it and report what was made in it before the
          // watch existed.
          if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && add_tree(path, true) == Added::Limit) {
            // This closes the descriptor and empties the folder table, so the rest of the buffer
            // can no longer be resolved to paths.
            limit_reached();
            return;
          }
        }
      }
    }
    if (overflow && inotify_fd >= 0) {
      // Events were lost: watch whatever folders are new and report the whole tree.
      if (add_tree(root, true) == Added::Limit) limit_reached();
    }
  }

  // ---- the thread

  void run() {
    // Not touched while inotify is in use, so after a later fallback it usually lies in the past
    // and the first scan follows at once.
    auto next_scan = Clock::now() + options.poll_interval;
    while (true) {
      auto now = Clock::now();
      std::optional<Clock::time_point> wake = batch_due();
      if (backend == Backend::Polling) wake = wake ? std::min(*wake, next_scan) : next_scan;
      int timeout = -1;
      if (wake) {
        // Rounded up: 0.4 ms left becomes 1 ms, where 0 would make the loop spin until the time
        // came. An overdue time gives 0, and a wait cut to 60000 ms just goes round again.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
      }
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
      int r = ::poll(fds, inotify_fd >= 0 ? 2 : 1, timeout);
      if (r < 0 && errno != EINTR) {
        deliver(std::unexpected(sys_error("poll", root, errno)));
        return;
      }
      // Stop comes first; a batch still being gathered is not delivered.
      if (r > 0 && (fds[0].revents & POLLIN)) return;
      if (r > 0 && inotify_fd >= 0 && (fds[1].revents & POLLIN)) read_events();
      if (backend == Backend::Polling && Clock::now() >= next_scan) {
        poll_once();
        next_scan = Clock::now() + options.poll_interval;
      }
      flush_if_due();
    }
  }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() { stop(); }

std::expected<std::unique_ptr<Watcher>, FsWatchError> Watcher::start(const fs::path& root, Options options) {
  auto state = std::make_unique<State>();
  // stat fails on an empty path, so it stands for the current folder and reported paths begin with
  // "./".
  state->root = root.empty() ? fs::path(".") : root;
  state->options = std::move(options);
  struct stat st {};
  if (::stat(state->root.c_str(), &st) != 0) return std::unexpected(sys_error("stat", state->root, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(sys_error("watch", state->root, ENOTDIR));
  state->ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->ready_fd < 0 || state->stop_fd < 0) return std::unexpected(sys_error("eventfd", state->root, errno));

  if (state->options.backend == Backend::Inotify) {
    state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify_fd < 0) {
      int err = errno;
      state->switch_to_polling(fmt::format("inotify could not be set up ({}{}); changes are found by polling",
                                           std::strerror(err),
                                           err == EMFILE ? ", see fs.inotify.max_user_instances" : ""));
    } else {
      int err = 0;
      auto added = state->add_tree(state->root, false, &err);
      if (added == State::Added::Limit) {
        state->limit_reached();
      } else if (added == State::Added::Failed) {
        return std::unexpected(sys_error("inotify_add_watch", state->root, err));
      }
    }
  } else {
    state->backend = Backend::Polling;
    state->snapshot = state->scan();
  }
  // State lives on the heap, so the pointer stays valid when the unique_ptr moves into the
  // Watcher. Watches or snapshot are in place before the thread starts, so edits made after
  // start() returns are noticed.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Backend Watcher::backend() const noexcept { return state_->backend; }

int Watcher::ready_fd() const noexcept { return state_->ready_fd; }

std::optional<Message> Watcher::try_next() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  Message m = std::move(state_->queue.front());
  state_->queue.pop_front();
  // One read resets the whole eventfd counter, so it waits until the last message is taken; until
  // then the descriptor stays readable.
  if (state_->queue.empty()) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(state_->ready_fd, &count, sizeof count);
  }
  return m;
}

// The lock is released before try_next() takes the same non-recursive mutex. With several
// consumers another may take the message in between, and this call then returns none before its
// timeout.
std::optional<Message> Watcher::next(std::optional<std::chrono::milliseconds> timeout) {
  {
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->queue.empty() || state_->closed; };
    if (timeout) {
      state_->cv.wait_for(lock, *timeout, ready);
    } else {
      state_->cv.wait(lock, ready);
    }
  }
  return try_next();
}

void Watcher::stop() {
  if (!state_) return;
  // The join comes before the lock: the thread may be in deliver() waiting for that mutex, and
  // holding it here would deadlock. Messages already queued can still be taken afterwards.
  if (state_->thread.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->stop_fd, &one, sizeof one);
    state_->thread.join();
  }
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->cv.notify_all();
}

}  // namespace fswatch
