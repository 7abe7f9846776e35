// Test helper: runs wabt's wat2wasm (parsing only: its validator lags the extended-const and
// typed-reference rules) on a text and returns the binary (empty on failure, with the
// tool's messages in `log`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace wasm::text::testing {

inline std::filesystem::path scratch_dir() {
  auto dir = std::filesystem::path(KELV_BINARY_DIR) / "wasm-text-scratch" / std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::vector<std::uint8_t> wat2wasm(const std::string& text, std::string& log, bool debug_names = false) {
  const auto dir = scratch_dir();
  const auto in = dir / "in.wat", out = dir / "out.wasm", err = dir / "err.txt";
  std::ofstream(in, std::ios::binary) << text;
  std::filesystem::remove(out);
  const std::string cmd = "wat2wasm --enable-all --no-check " + std::string(debug_names ? "--debug-names " : "") + "'" +
                          in.string() + "' -o '" + out.string() + "' 2>'" + err.string() + "'";
  const int rc = std::system(cmd.c_str());
  std::ifstream e(err);
  log.assign(std::istreambuf_iterator<char>(e), {});
  if (rc != 0) return {};
  std::ifstream b(out, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(b), {});
}

}  // namespace wasm::text::testing
