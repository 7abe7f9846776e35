// Test fixtures: components built on first use with clang-19 and jco (tests/tools), cached in
// the build folder and safe to ask for from parallel test processes. A missing tool makes the
// fixture empty and the test skips.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing/fixture_build.h"
#include "wasm/component/runtime.h"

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
  return support::testing::build_fixture(comp, source, [&](const std::string& tmp) {
    std::ofstream(c) << source;
    const std::string cmd = "clang-19 --target=wasm32-wasi --sysroot=/usr -O1 -o '" + core + "' '" + c + "' && '" + jco() +
                            "' new '" + core + "' --wasi-command -o '" + tmp + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  });
}

// A JavaScript component made by componentize-js from `js` and the WIT folder `wit`.
inline std::vector<std::uint8_t> js_component(const std::string& name, const std::string& js, const std::string& wit,
                                              const std::string& world) {
  const std::string dir = fixture_dir();
  const std::string src = dir + "/" + name + ".js", witdir = dir + "/" + name + "-wit", comp = dir + "/" + name + ".wasm";
  return support::testing::build_fixture(comp, js + '\0' + wit + '\0' + world, [&](const std::string& tmp) {
    ::mkdir(witdir.c_str(), 0755);
    std::ofstream(src) << js;
    std::ofstream(witdir + "/world.wit") << wit;
    const std::string cmd = "'" + jco() + "' componentize '" + src + "' --wit '" + witdir + "' --world-name " + world +
                            " -o '" + tmp + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  });
}

}  // namespace wasm::component::testing

namespace wasm::component::testing {

// A component written in WAT, assembled with `jco parse`.
inline std::vector<std::uint8_t> wat_component(const std::string& name, const std::string& text) {
  const std::string dir = fixture_dir();
  const std::string src = dir + "/" + name + ".wat", out = dir + "/" + name + ".wasm";
  return support::testing::build_fixture(out, text, [&](const std::string& tmp) {
    std::ofstream(src) << text;
    const std::string cmd = "'" + jco() + "' parse '" + src + "' -o '" + tmp + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  });
}

}  // namespace wasm::component::testing

namespace wasm::component::testing {

// A preview-1 command module adapted into a wasi:cli command component by `jco new
// --wasi-command` (the preview-1 adapter shipped inside jco), cached under `name`.
inline std::vector<std::uint8_t> adapted_command(const std::string& name, const std::string& module_path) {
  const std::string dir = fixture_dir() + "/adapted";
  ::mkdir(dir.c_str(), 0755);
  struct stat src {};
  if (::stat(module_path.c_str(), &src) != 0) return {};
  const std::string inputs = module_path + '\0' + std::to_string(src.st_mtime) + '\0' + std::to_string(src.st_size);
  return support::testing::build_fixture(dir + "/" + name + ".wasm", inputs, [&](const std::string& tmp) {
    const std::string cmd = "'" + jco() + "' new '" + module_path + "' --wasi-command -o '" + tmp + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  });
}

}  // namespace wasm::component::testing

namespace wasm::component::testing {

// The core module most hand-written test components share: one memory page and a bump
// `realloc` for the canonical ABI, instantiated and aliased as `$mem` and `$realloc`.
inline const std::string kBumpAllocator = R"WAT(  (core module $libc
    (memory (export "memory") 1)
    (global $next (mut i32) (i32.const 1024))
    (func (export "realloc") (param i32 i32 i32 i32) (result i32)
      (local $p i32)
      (local.set $p (i32.and (i32.sub (i32.add (global.get $next) (local.get 2)) (i32.const 1))
                             (i32.sub (i32.const 0) (local.get 2))))
      (global.set $next (i32.add (local.get $p) (local.get 3)))
      (local.get $p)))
  (core instance $libc (instantiate $libc))
  (alias core export $libc "memory" (core memory $mem))
  (alias core export $libc "realloc" (core func $realloc))
)WAT";

// An instance in `store` of the component `bytes` against an empty linker, or null (the test has
// failed then, naming why).
inline std::unique_ptr<ComponentInstance> instance_of(std::span<const std::uint8_t> bytes, wasm::Store& store) {
  Linker linker;
  auto pre = InstancePre::create(linker, bytes);
  EXPECT_TRUE(pre) << pre.error().full_display();
  if (!pre) return nullptr;
  auto inst = (*pre)->instantiate(store);
  EXPECT_TRUE(inst) << inst.error().full_display();
  return inst ? std::move(*inst) : nullptr;
}

}  // namespace wasm::component::testing
