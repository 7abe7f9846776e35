// Whole-file reads for the project-file readers (private).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "kelv-config/error.h"
#include "utf8.h"

namespace kelv::config::detail {

// The file's bytes; IoError with the operating system's text on failure (a folder included).
inline Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(KelvConfigError::io(std::error_code(errno, std::generic_category())));
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(KelvConfigError::io(std::error_code(err, std::generic_category())));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// As read_file_bytes, and the text must be valid UTF-8.
inline Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!utf8::valid(*bytes)) return std::unexpected(KelvConfigError::io("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace kelv::config::detail
