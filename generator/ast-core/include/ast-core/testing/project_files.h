// Test support: file and process helpers of the project generators' tests (Rust and C#): write a
// generated file map into a scratch folder, read files back, run a checking tool.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kelv::gentest {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Run {
  int status = -1;
  std::string output;
};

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

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

inline fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("kelv-project-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline void write_project(const fs::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files) write_file(dir / path, text);
}

}  // namespace kelv::gentest
