// Test fixtures built by outside tools (clang, jco) and kept in the build folder. CTest runs every
// test in its own process, in parallel, so several processes may ask for the same fixture at
// once: the first takes an exclusive lock, rebuilds when the fixture's inputs changed, writes
// under a temporary name and renames it into place; the others wait on the lock and read the
// finished file. A half-written or concurrently rewritten fixture would make tests skip or fail
// at random.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace support::testing {

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The bytes of the fixture `out`, built by `build(temporary path)` unless an earlier build from
// the same `inputs` (any text naming what the fixture is made from) is in place. Empty when the
// build fails.
inline std::vector<std::uint8_t> build_fixture(const std::string& out, const std::string& inputs,
                                               const std::function<bool(const std::string&)>& build) {
  const int lock = ::open((out + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  const std::string stamp = out + ".inputs";
  std::vector<std::uint8_t> bytes;
  if (read_text(stamp) != inputs || read_text(out).empty()) {
    const std::string tmp = out + ".tmp";
    std::remove(out.c_str());
    if (build(tmp) && !read_text(tmp).empty() && std::rename(tmp.c_str(), out.c_str()) == 0) {
      std::ofstream(stamp, std::ios::binary) << inputs;
    } else {
      std::remove(tmp.c_str());
    }
  }
  const std::string text = read_text(out);
  bytes.assign(text.begin(), text.end());
  if (lock >= 0) ::close(lock);
  return bytes;
}

}  // namespace support::testing
