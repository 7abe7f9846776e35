/*
 * Replaces a file's contents in one step: the bytes go to a temporary file beside the target, are
 * synced, and a rename then puts them in place. A failure before or at the rename removes the
 * temporary file and leaves the target as it was. The text overload only views its characters as
 * bytes.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace support {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Loops because write() may take only part of the data; an empty input returns success without a
// call.
std::error_code write_all(int fd, const std::byte* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::error_code write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                  unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return last_error();
  std::error_code ec;
  // mkstemp creates the file with owner-only access, and fchmod ignores the umask, so the file
  // gets exactly `mode`.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, bytes.data(), bytes.size());
  // Syncing before the rename keeps the target name from pointing at data not yet on disk.
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(tmpl.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmpl.c_str());
    return ec;
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  return write_file_atomic(path, std::as_bytes(std::span(text.data(), text.size())), mode);
}

}  // namespace support
