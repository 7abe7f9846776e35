// Test fixtures: components built on first use with clang-19 and jco (tests/tools), cached in
// the build folder. A missing tool makes the fixture empty and the test skips.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wasm::component::testing {

inline std::string fixture_dir() {
  const std::string dir = std::string(KELV_BINARY_DIR) + "/wasm_component_fixtures";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

inline std::string jco() { return std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco"; }

// A C program as a wasi:cli command component.
inline std::vector<std::uint8_t> c_command(const std::string& name, const std::string& source) {
  const std::string dir = fixture_dir();
  const std::string c = dir + "/" + name + ".c", core = dir + "/" + name + ".core.wasm", comp = dir + "/" + name + ".wasm";
  std::string old;
  {
    std::ifstream f(c);
    old.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (old != source || !exists(comp)) {
    std::ofstream(c) << source;
    const std::string cmd = "clang-19 --target=wasm32-wasi --sysroot=/usr -O1 -o '" + core + "' '" + c + "' && '" + jco() +
                            "' new '" + core + "' --wasi-command -o '" + comp + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return read_file(comp);
}

// A JavaScript component made by componentize-js from `js` and the WIT folder `wit`.
inline std::vector<std::uint8_t> js_component(const std::string& name, const std::string& js, const std::string& wit,
                                              const std::string& world) {
  const std::string dir = fixture_dir();
  const std::string src = dir + "/" + name + ".js", witdir = dir + "/" + name + "-wit", comp = dir + "/" + name + ".wasm";
  std::string old;
  {
    std::ifstream f(src);
    old.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (old != js || !exists(comp)) {
    ::mkdir(witdir.c_str(), 0755);
    std::ofstream(src) << js;
    std::ofstream(witdir + "/world.wit") << wit;
    const std::string cmd = "'" + jco() + "' componentize '" + src + "' --wit '" + witdir + "' --world-name " + world +
                            " -o '" + comp + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return read_file(comp);
}

}  // namespace wasm::component::testing

namespace wasm::component::testing {

// A component written in WAT, assembled with `jco parse`.
inline std::vector<std::uint8_t> wat_component(const std::string& name, const std::string& text) {
  const std::string dir = fixture_dir();
  const std::string src = dir + "/" + name + ".wat", out = dir + "/" + name + ".wasm";
  std::string old;
  {
    std::ifstream f(src);
    old.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (old != text || !exists(out)) {
    std::ofstream(src) << text;
    const std::string cmd = "'" + jco() + "' parse '" + src + "' -o '" + out + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::remove(out.c_str());
      return {};
    }
  }
  return read_file(out);
}

}  // namespace wasm::component::testing

namespace wasm::component::testing {

// A preview-1 command module adapted into a wasi:cli command component by `jco new
// --wasi-command` (the preview-1 adapter shipped inside jco), cached under `name`.
inline std::vector<std::uint8_t> adapted_command(const std::string& name, const std::string& module_path) {
  const std::string dir = fixture_dir() + "/adapted";
  ::mkdir(dir.c_str(), 0755);
  const std::string out = dir + "/" + name + ".wasm";
  struct stat src {}, dst {};
  const bool fresh = ::stat(out.c_str(), &dst) == 0 && dst.st_size > 0 && ::stat(module_path.c_str(), &src) == 0 &&
                     dst.st_mtime >= src.st_mtime;
  if (!fresh) {
    const std::string cmd = "'" + jco() + "' new '" + module_path + "' --wasi-command -o '" + out + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::remove(out.c_str());
      return {};
    }
  }
  return read_file(out);
}

}  // namespace wasm::component::testing
