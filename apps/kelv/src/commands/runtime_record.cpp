// The record of the runtimes `kelv start -d` started, and what /proc tells about one process.
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kelv-config/dirs.h"
#include "kelv/runtime_control.h"
#include "support/atomic_file.h"

namespace kelv::cli {

namespace fs = std::filesystem;

namespace {

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of 0. An empty file gives an empty string; only a failed open gives nullopt.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text has to be the number: from_chars skips no blanks, and the check on `end` refuses
// leftovers. "3000" gives 3000, while "", "30x" and a value too large for T give nullopt.
template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The inodes of the sockets listening on `port` in one /proc/net/tcp-style table:
//   sl local_address rem_address st ... inode
//    0: 0100007F:0BB8 00000000:0000 0A ... 12345
void listening_inodes(const fs::path& table, std::uint16_t port, std::vector<std::string>& out) {
  // A table that can't be opened adds nothing, because the getline calls below simply fail.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // TCP_LISTEN
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // For "0100007F:0BB8" the part after the colon is read in base 16, giving 3000. An unreadable
    // port is nullopt, which differs from every port and is skipped too.
    if (number<unsigned>(std::string_view(local).substr(colon + 1), 16) != port) continue;
    // This is the text a socket's link in /proc/<pid>/fd holds, so process_listens_on can compare
    // the two directly.
    out.push_back("socket:[" + inode + "]");
  }
}

}  // namespace

// Paired with the pid this identifies one process, as a reused pid comes with another start time.
// nullopt when the stat file can't be read or parsed.
std::optional<std::uint64_t> process_start_time(pid_t pid) {
  auto stat = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself: the fields go on after the
  // last ')'. The start time is field 22; after the name come field 3 (state) onwards.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // Counting starts at 3 because the first word after the name is the state: for "7 (a) b) S 1
  // ..." it is "S".
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return number<std::uint64_t>(field);
  }
  return std::nullopt;
}

// Joins two views by inode: the sockets listening on the port, then the descriptors the process
// holds. The local address is not compared. An fd directory that can't be read also gives false,
// so false doesn't prove that the process isn't listening.
bool process_listens_on(pid_t pid, std::uint16_t port) {
  std::vector<std::string> sockets;
  listening_inodes("/proc/net/tcp", port, sockets);
  listening_inodes("/proc/net/tcp6", port, sockets);
  if (sockets.empty()) return false;
  const fs::path fd_dir = fmt::format("/proc/{}/fd", pid);
  std::error_code ec;
  for (fs::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    // A descriptor may be closed between the listing and this read, so one failed link doesn't end
    // the search.
    if (link_ec) continue;
    for (const std::string& socket : sockets)
      if (target == socket) return true;
  }
  return false;
}

std::optional<fs::path> runtime_record_path() {
  auto home = config::user_home_dir();
  if (!home) return std::nullopt;
  return *home / ".kelv" / "kelv-runtime.pid";
}

// One "pid start_time" pair per process. A missing file gives an empty list, and a pair that
// doesn't parse is left out. Pids of 0 or below are refused because they don't name a single
// process.
std::vector<RuntimeRecord> read_runtime_records() {
  std::vector<RuntimeRecord> out;
  auto path = runtime_record_path();
  if (!path) return out;
  std::ifstream in(*path);
  std::string pid_text, start_text;
  while (in >> pid_text >> start_text) {
    auto pid = number<pid_t>(pid_text);
    auto start = number<std::uint64_t>(start_text);
    if (pid && start && *pid > 0) out.push_back({*pid, *start});
  }
  return out;
}

namespace {

std::error_code write_records(const std::vector<RuntimeRecord>& records) {
  auto path = runtime_record_path();
  if (!path) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::error_code ec;
  // No records means no file; removing one that is already absent is not an error.
  if (records.empty()) {
    fs::remove(*path, ec);
    return ec;
  }
  fs::create_directories(path->parent_path(), ec);
  if (ec) return ec;
  std::string text;
  for (const RuntimeRecord& r : records) text += fmt::format("{} {}\n", r.pid, r.start_time);
  return support::write_file_atomic(*path, text, 0600);
}

}  // namespace

// Replaces the whole record, so a caller has to pass every entry it wants to keep, not just the
// changed ones.
std::expected<void, CliError> write_runtime_records(const std::vector<RuntimeRecord>& records) {
  if (auto ec = write_records(records)) return std::unexpected(CliError(CliErrorCode::RuntimeRecordIo, ec.message()));
  return {};
}

}  // namespace kelv::cli
