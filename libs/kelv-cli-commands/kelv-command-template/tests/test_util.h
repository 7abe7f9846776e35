// Helpers of the template command tests: temporary folders, files, environment and scripted
// terminal answers.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/prompt.h"

namespace kelv::tpl::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelv-tpl-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Sets (or unsets) an environment variable for the scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A terminal fed from a text; what the prompts draw is collected.
struct Script {
  explicit Script(std::string answers) : text(std::move(answers)) {
    in = text.empty() ? std::fopen("/dev/null", "r") : fmemopen(text.data(), text.size(), "r");
    out = open_memstream(&buf, &len);
  }
  ~Script() {
    std::fclose(in);
    std::fclose(out);
    std::free(buf);
  }
  support::prompt::Terminal term() const { return {.in = in, .out = out, .check_tty = false}; }
  std::string written() {
    std::fflush(out);
    return std::string(buf, len);
  }
  std::string text;
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  char* buf = nullptr;
  std::size_t len = 0;
};

// Captures what is written to a FILE*.
struct Capture {
  Capture() { file = open_memstream(&buf, &len); }
  ~Capture() {
    std::fclose(file);
    std::free(buf);
  }
  std::string text() {
    std::fflush(file);
    return std::string(buf, len);
  }
  std::FILE* file = nullptr;
  char* buf = nullptr;
  std::size_t len = 0;
};

// The user's home and KELV_HOME in temporary folders: <home>/.kelv/templates and <kelv_home>/templates.
struct Homes {
  TempDir home;
  TempDir kelv_home;
  EnvGuard user{"KELV_CUSTOM_USER_HOME", home.path().string()};
  EnvGuard install{"KELV_HOME", kelv_home.path().string()};
  fs::path installed() const { return home.path() / ".kelv" / "templates"; }
  fs::path defaults() const { return kelv_home.path() / "templates"; }
};

}  // namespace kelv::tpl::testing
