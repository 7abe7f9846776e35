/*
 * Copies a file or a folder tree and returns the number of bytes written. copy_items works out the
 * destination and hands over to copy_file or to copy_folder, which calls itself for subfolders and
 * copy_file for files. The first error ends the whole copy and travels up unchanged; what was
 * copied before it stays in place.
 */
#include "support/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "support/utf8.h"

namespace support::copy {

namespace fs = std::filesystem;

std::string_view debug_name(CopyErrorCode code) noexcept {
  switch (code) {
    case CopyErrorCode::Io: return "Io";
    case CopyErrorCode::AlreadyExists: return "AlreadyExists";
    case CopyErrorCode::InvalidPath: return "InvalidPath";
    case CopyErrorCode::InvalidFile: return "InvalidFile";
  }
  return "Unknown";
}

namespace {

CopyError io(std::error_code ec) { return CopyError(CopyErrorCode::Io, ec.message()); }
// Reads errno, so it must run before any other call that may change it.
CopyError io_errno() { return CopyError(CopyErrorCode::Io, std::strerror(errno)); }

// Walks the name one decoded character at a time; a single byte that is not valid UTF-8 refuses
// the name.
bool valid_name(const fs::path& name) {
  std::string s = name.string();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = support::utf8::decode(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::expected<std::uint64_t, CopyError> copy_file(const fs::path& from, const fs::path& to, const CopyOptions& o) {
  std::error_code ec;
  if (fs::exists(to, ec)) {
    // Tested before `overwrite`, so with both options set an existing file is kept and counts as 0
    // bytes.
    if (o.skip_exist) return 0;
    if (!o.overwrite) return std::unexpected(CopyError(CopyErrorCode::AlreadyExists, to.string() + " already exists"));
  }
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(io_errno());
  struct stat st {};
  ::fstat(in, &st);
  // New files get 0666 before the umask, whatever the source's bits say about execution.
  mode_t mode = (st.st_mode & 0111) != 0 ? 0777 : 0666;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // The error is taken before close(), which may set errno itself.
    auto e = io_errno();
    ::close(in);
    return std::unexpected(e);
  }
  std::vector<char> buf(o.buffer_size == 0 ? 64000 : o.buffer_size);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = io_errno();
      ::close(in), ::close(out);
      return std::unexpected(e);
    }
    if (n == 0) break;
    // write() may accept less than was read, so the rest of the buffer is offered again from
    // `off`.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        auto e = io_errno();
        ::close(in), ::close(out);
        return std::unexpected(e);
      }
      off += w;
    }
    total += static_cast<std::uint64_t>(n);
  }
  ::close(in);
  // Some file systems report a failed write only at close, so this result counts as part of the
  // copy.
  if (::close(out) != 0) return std::unexpected(io_errno());
  return total;
}

std::expected<std::uint64_t, CopyError> copy_folder(const fs::path& from, const fs::path& to, const CopyOptions& o,
                                                    std::size_t level) {
  std::error_code ec;
  // Made before any entry is read, so an empty source folder still produces its counterpart.
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(io(ec));
  std::uint64_t total = 0;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io(ec));
    const fs::path name = it->path().filename();
    if (!valid_name(name)) return std::unexpected(CopyError(CopyErrorCode::InvalidPath, "Invalid path"));
    if (it->is_directory(ec)) {
      // The top folder is level 0 and a depth of 0 means no limit. With depth 1, level 0 still
      // enters its subfolders (0 < 1), but these, at level 1, skip theirs (1 >= 1) without
      // creating them.
      if (o.depth != 0 && level >= o.depth) continue;
      auto n = copy_folder(it->path(), to / name, o, level + 1);
      if (!n) return n;
      total += *n;
    } else if (it->is_regular_file(ec)) {
      auto n = copy_file(it->path(), to / name, o);
      if (!n) return n;
      total += *n;
    } else {
      return std::unexpected(
          CopyError(CopyErrorCode::InvalidFile, fmt::format("Path \"{}\" is not a file!", it->path().string())));
    }
  }
  return total;
}

}  // namespace

std::expected<std::uint64_t, CopyError> copy_items(const fs::path& from, const fs::path& to, const CopyOptions& o) {
  std::error_code ec;
  if (fs::is_directory(from, ec)) {
    fs::path target = to;
    bool to_exists = fs::exists(to, ec);
    // Copying "src" to "dst" fills "dst/src". It fills "dst" itself with content_only, or with
    // copy_inside when "dst" does not exist yet.
    if (!o.content_only && !(o.copy_inside && !to_exists)) {
      fs::path name = from.filename();
      // "src/" has an empty filename, so the name comes from its parent path, "src".
      if (name.empty()) name = from.parent_path().filename();
      if (name != "." && name != "..") target = to / name;
    }
    return copy_folder(from, target, o, 0);
  }
  if (fs::is_regular_file(from, ec)) {
    // For a single file `to` is always taken as a folder: "a.txt" to "out" gives "out/a.txt".
    fs::create_directories(to, ec);
    if (ec) return std::unexpected(io(ec));
    return copy_file(from, to / from.filename(), o);
  }
  if (!fs::exists(from, ec)) return std::unexpected(io(std::make_error_code(std::errc::no_such_file_or_directory)));
  return std::unexpected(CopyError(CopyErrorCode::InvalidFile, fmt::format("Path \"{}\" is not a file!", from.string())));
}

}  // namespace support::copy
