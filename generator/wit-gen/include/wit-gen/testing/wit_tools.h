// Test support: the real WIT toolchain of tests/tools run over generated files: jco must parse the
// WIT and build a component from it, and componentize-js must build a JavaScript implementation
// of a world. Shared by the WIT generator's tests and the generator driver's.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/testing/tools.h"

namespace kelv::wit::testing {

struct Run {
  int status = -1;
  std::string output;
};

// `command` through the shell, its standard output and error together.
inline Run run(const std::string& command) {
  Run result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

// A fresh folder for this process holding `files` (paths such as "wit/world.wit").
inline std::filesystem::path write_files(const std::string& name, const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "wit");
  for (const auto& [path, text] : files) std::ofstream(dir / path, std::ios::binary) << text;
  return dir;
}

// `jco types` parses dir/wit; `jco embed --dummy` and `jco new` build a component from it, which
// also catches what parsing lets through (duplicate variant cases, for one).
inline void expect_jco_builds(const std::filesystem::path& dir, const std::string& name) {
  const std::string jco = (support::testing::npm_tools_dir() / ".bin" / "jco").string();
  const std::string wit = (dir / "wit").string();
  auto types = run(jco + " types '" + wit + "' -o '" + (dir / "types").string() + "'");
  EXPECT_EQ(types.status, 0) << name << ": jco types refused the WIT:\n" << types.output;
  auto embed = run(jco + " embed --dummy --wit '" + wit + "' -o '" + (dir / "core.wasm").string() + "'");
  EXPECT_EQ(embed.status, 0) << name << ": jco embed refused the WIT:\n" << embed.output;
  if (embed.status != 0) return;
  auto component =
      run(jco + " new '" + (dir / "core.wasm").string() + "' -o '" + (dir / "component.wasm").string() + "'");
  EXPECT_EQ(component.status, 0) << name << ": jco new refused the module:\n" << component.output;
}

// componentize-js builds `source` as the implementation of `world` of dir/wit.
inline void expect_componentize_js_builds(const std::filesystem::path& dir, const std::string& world,
                                          const std::string& source) {
  std::ofstream(dir / "app.js") << source;
  const std::string tool = (support::testing::npm_tools_dir() / ".bin" / "componentize-js").string();
  // The JavaScript engine sees only the working folder, so the source is named relative to it.
  auto built = run("cd '" + dir.string() + "' && " + tool + " --wit wit --world-name " + world +
                   " -o js-component.wasm app.js");
  EXPECT_EQ(built.status, 0) << built.output;
  EXPECT_TRUE(std::filesystem::exists(dir / "js-component.wasm")) << built.output;
}

}  // namespace kelv::wit::testing
