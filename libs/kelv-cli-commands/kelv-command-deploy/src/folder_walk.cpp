#include "kelv-command-deploy/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/utf8.h"
#include "telemetry/log.h"
#include "walk_hook.h"

namespace kelv::deploy {

namespace detail {
std::function<void(int parent_fd, const std::string& name)> g_after_folder_typed;
}  // namespace detail

namespace {

std::error_code os_error(int err) {
  return std::error_code(err, std::generic_category());
}

// An open folder: its stream and the names in it, read up front so that deleting entries never
// races the reading of the stream.
class Folder {
 public:
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }

  // Takes ownership of `fd` (an open folder) and reads its names.
  std::error_code adopt(int fd) {
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    while (true) {
      errno = 0;
      dirent* entry = ::readdir(dir_);
      if (entry == nullptr) break;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names_.emplace_back(name);
    }
    if (errno != 0) return os_error(errno);
    return {};
  }

  int fd() const { return ::dirfd(dir_); }
  const std::vector<std::string>& names() const { return names_; }

 private:
  DIR* dir_ = nullptr;
  std::vector<std::string> names_;
};

// The name as the walks see it: the empty text when it is not UTF-8.
std::string_view name_text(const std::string& name) {
  return support::utf8::valid(name) ? std::string_view(name) : std::string_view();
}

bool matches(std::string_view text, std::optional<std::string_view> filter) {
  return !filter || text.find(*filter) != std::string_view::npos;
}

std::string without_wasm(std::string_view name) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t hit = name.find(".wasm", at);
    out.append(name.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) return out;
    at = hit + 5;
  }
}

// Opens the folder entry `name` of `parent` without following a link. Returns -1 with errno
// ELOOP or ENOTDIR when the entry is (no longer) a folder.
int open_subfolder(int parent, const std::string& name) {
  if (detail::g_after_folder_typed) detail::g_after_folder_typed(parent, name);
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool not_a_folder_any_more(int err) {
  return err == ELOOP || err == ENOTDIR;
}

std::error_code open_top(const std::filesystem::path& folder, Folder& out) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return out.adopt(fd);
}

std::error_code collect_in(const Folder& folder, std::optional<std::string_view> filter, const std::string& prefix,
                           const std::function<void(std::string_view)>& line) {
  for (const std::string& name : folder.names()) {
    std::string_view text = name_text(name);
    if (!matches(text, filter)) continue;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) {
      int fd = open_subfolder(folder.fd(), name);
      if (fd >= 0) {
        Folder sub;
        if (auto ec = sub.adopt(fd)) return ec;
        std::string next = text == "prebuilt" ? prefix + ":" : prefix + std::string(text) + ":";
        if (auto ec = collect_in(sub, std::nullopt, next, line)) return ec;
        continue;
      }
      if (!not_a_folder_any_more(errno)) return os_error(errno);
      // Swapped for a link or a file since it was typed: listed as what it is now.
    }
    line(prefix + without_wasm(text));
  }
  return {};
}

std::error_code remove_in(const Folder& folder, std::optional<std::string_view> filter) {
  for (const std::string& name : folder.names()) {
    if (!matches(name_text(name), filter)) continue;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) {
      int fd = open_subfolder(folder.fd(), name);
      if (fd >= 0) {
        {
          Folder sub;
          if (auto ec = sub.adopt(fd)) return ec;
          if (auto ec = remove_in(sub, std::nullopt)) return ec;
        }
        if (::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) == 0) continue;
        if (errno != ENOTDIR) return os_error(errno);
        // Swapped for a link after it was emptied: the link goes, its target stays.
      } else if (!not_a_folder_any_more(errno)) {
        return os_error(errno);
      }
    }
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) return os_error(errno);
  }
  return {};
}

}  // namespace

WalkResult collect_folder_entries(const std::filesystem::path& folder, std::optional<std::string_view> filter,
                                  std::string_view prefix, const std::function<void(std::string_view)>& line) {
  Folder top;
  if (auto ec = open_top(folder, top)) return std::unexpected(DeployError::io(ec));
  if (auto ec = collect_in(top, filter, std::string(prefix), line)) return std::unexpected(DeployError::io(ec));
  return {};
}

WalkResult collect_folder_entries(const std::filesystem::path& folder, std::optional<std::string_view> filter,
                                  std::string_view prefix) {
  return collect_folder_entries(folder, filter, prefix,
                                [](std::string_view line) { telemetry::info("Kelv::Clear", line); });
}

WalkResult remove_folder_entries(const std::filesystem::path& folder, std::optional<std::string_view> filter) {
  Folder top;
  if (auto ec = open_top(folder, top)) return std::unexpected(DeployError::io(ec));
  if (auto ec = remove_in(top, filter)) return std::unexpected(DeployError::io(ec));
  return {};
}

}  // namespace kelv::deploy
