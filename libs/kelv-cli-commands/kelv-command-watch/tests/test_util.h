// Small fixtures for the watch tests: a temporary folder and file writing.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace watch_test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelv_watch_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A component.toml with a "dev" profile running `dev` (and a `commands` table when given).
inline std::string component_toml(const std::string& name, const std::string& dev = "make",
                                   const std::string& extra = "") {
  return "name = \"" + name + "\"\nversion = \"0.1.0\"\n" + extra + "\n[build.dev]\nbuild = '" + dev + "'\n";
}

}  // namespace watch_test
