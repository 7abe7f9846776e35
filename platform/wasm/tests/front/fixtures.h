// Test fixtures of the engine front: real binaries made by the toolchains installed for tests
// (clang for wasm32-wasi, wat2wasm, jco), built once per build folder and cached there.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace wasm::testing {

inline std::filesystem::path fixture_dir() {
  std::filesystem::path dir = std::filesystem::path(KELV_BINARY_DIR) / "wasm-front-fixtures";
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::vector<std::uint8_t> read_binary(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Creates `output` once by running the command `make(tmp)`, which writes to a private temporary
// path that is then renamed into place, so tests running in parallel never read a half-written
// file. Empty when the tool failed.
template <class MakeCommand>
inline std::optional<std::vector<std::uint8_t>> built(const std::filesystem::path& output, MakeCommand make) {
  if (!std::filesystem::exists(output)) {
    const auto tmp = output.string() + ".tmp" + std::to_string(::getpid());
    if (std::system(make(std::filesystem::path(tmp)).c_str()) != 0 || !std::filesystem::exists(tmp)) {
      return std::nullopt;
    }
    std::filesystem::rename(tmp, output);
  }
  return read_binary(output);
}

inline std::string shell_quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A command module compiled by clang with wasi-libc.
inline std::optional<std::vector<std::uint8_t>> c_command_module() {
  const auto dir = fixture_dir();
  const auto src = dir / "hello.c";
  if (!std::filesystem::exists(src)) {
    std::ofstream(src) << "#include <stdio.h>\nint main(int argc, char** argv) {\n"
                          "  printf(\"hello %d %s\\n\", argc, argv[0]);\n  return 3;\n}\n";
  }
  return built(dir / "hello.wasm", [&](const std::filesystem::path& out) {
    return "clang-19 --target=wasm32-wasi --sysroot=/usr -Os -Wl,--strip-all " + shell_quoted(src) + " -o " +
           shell_quoted(out) + " 2>/dev/null";
  });
}

// The same module adapted into a component by jco with the preview-1 command adapter.
inline std::optional<std::vector<std::uint8_t>> c_command_component() {
  if (!c_command_module()) return std::nullopt;
  const auto dir = fixture_dir();
  const std::string jco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
  return built(dir / "hello.component.wasm", [&](const std::filesystem::path& out) {
    return shell_quoted(jco) + " new " + shell_quoted(dir / "hello.wasm") + " --wasi-command -o " +
           shell_quoted(out) + " >/dev/null 2>&1";
  });
}

// A module written in the text format, converted by wat2wasm (not cached: each call converts).
inline std::optional<std::vector<std::uint8_t>> wat_module(const std::string& name,
                                                           const std::string& wat) {
  const auto dir = fixture_dir();
  const auto src = dir / (name + "." + std::to_string(::getpid()) + ".wat");
  std::ofstream(src) << wat;
  const auto out = dir / (name + "." + std::to_string(::getpid()) + ".wasm");
  std::filesystem::remove(out);
  auto result = built(out, [&](const std::filesystem::path& tmp) {
    return "wat2wasm --enable-all --debug-names " + shell_quoted(src) + " -o " + shell_quoted(tmp) + " >/dev/null 2>&1";
  });
  std::filesystem::remove(out);
  std::filesystem::remove(src);
  return result;
}

}  // namespace wasm::testing
