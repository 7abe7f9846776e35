// Test helper: assembles WebAssembly text with wabt's wat2wasm (installed with the toolchain).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wasm/instance.h"

namespace wasm::test_support {

inline std::vector<std::uint8_t> wat(const std::string& text, const std::string& flags = "--enable-all --debug-names") {
  char dir[] = "/tmp/wasm-exec-wat-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string in = std::string(dir) + "/m.wat", out = std::string(dir) + "/m.wasm";
  std::ofstream(in) << text;
  const std::string cmd = "wat2wasm " + flags + " " + in + " -o " + out + " 2>&1";
  std::vector<std::uint8_t> bytes;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
  return bytes;
}

// The module of `text` compiled at `opt`, or null (the test has failed then).
inline CompiledModulePtr compile_wat(const std::string& text, OptLevel opt) {
  auto bytes = wat(text);
  EXPECT_FALSE(bytes.empty());
  auto m = compile_module(bytes, opt);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return m ? *m : nullptr;
}

}  // namespace wasm::test_support
