// Runs the built `kelv` program for the tests: in a pipe, or on a terminal of its own (tmux).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace kelv_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::uint8_t> read_file_bytes(const fs::path& p) {
  std::string s = read_file(p);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct TempDir {
  TempDir() {
    static int counter = 0;
    path = fs::temp_directory_path() / ("kelv-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  fs::path path;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Environment every run starts from: a private home, no colour overrides, no log level.
inline std::vector<std::pair<std::string, std::string>> base_env(const fs::path& home) {
  return {{"HOME", home.string()}, {"KELV_CUSTOM_USER_HOME", home.string()}, {"KELV_HOME", (home / "kelv").string()}};
}

// `as_uid`: run under that real and effective user id (the tests run as root switch to a
// private one so that no other process of the machine takes part).
inline RunResult run_kelv(const std::vector<std::string>& args, const fs::path& home,
                          std::vector<std::pair<std::string, std::string>> env = {}, const fs::path& cwd = {},
                          std::optional<uid_t> as_uid = std::nullopt, const std::vector<std::string>& launcher = {}) {
  RunResult r;
  support::process::SpawnOptions o{.program = KELV_CLI_BIN, .args = args};
  if (!launcher.empty()) {
    o.program = launcher[0];
    o.args.assign(launcher.begin() + 1, launcher.end());
    o.args.push_back(KELV_CLI_BIN);
    o.args.insert(o.args.end(), args.begin(), args.end());
  }
  if (as_uid) {
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=" + std::to_string(*as_uid), "--regid=" + std::to_string(*as_uid), "--clear-groups", KELV_CLI_BIN};
    o.args.insert(o.args.end(), args.begin(), args.end());
  }
  auto all = base_env(home);
  all.insert(all.end(), env.begin(), env.end());
  o.env_add = all;
  o.env_remove = {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "KELV_LOG", "KELV_PROJECT", "KELV_ORGANIZATION",
                  "KELV_RUNTIME_HOST", "KELV_RUNTIME_PORT", "KELV_CI_TOKEN", "GITHUB_CLIENT_ID"};
  if (!cwd.empty()) o.cwd = cwd;
  fs::path out = home / ".run-out", err = home / ".run-err";
  o.in = support::process::Stream::null();
  o.out = support::process::Stream::to_file(out, false);
  o.err = support::process::Stream::to_file(err, false);
  auto status = support::process::run(o);
  if (status && status->code()) r.status = *status->code();
  r.out = read_file(out);
  r.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// A shell command run on a tmux terminal of its own; the raw bytes it wrote to the terminal are
// collected through pipe-pane, and keys can be typed into it. Each session has a tmux server of its
// own (-L): on the shared default server, one test ending the server's last session makes it exit
// while another test's new-session is connecting, and that session then never starts.
class TmuxSession {
 public:
  TmuxSession(const fs::path& dir, const std::string& command, std::vector<std::pair<std::string, std::string>> env)
      : dir_(dir), name_("kelv-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {
    std::string exports;
    for (const auto& [k, v] : env) exports += "export " + k + "='" + v + "'; ";
    // The command waits for a first key so that the pipe is in place before any output.
    std::string script = exports + "unset NO_COLOR CLICOLOR CLICOLOR_FORCE KELV_LOG; read _go; " + command +
                         "; echo \"__status=$?\" > '" + (dir / "status").string() + "'; sleep 30";
    tmux({"new-session", "-d", "-s", name_, "-x", "200", "-y", "50", "sh", "-c", script});
    tmux({"pipe-pane", "-t", name_, "-o", "cat >> '" + (dir / "pane").string() + "'"});
    keys({"Enter"});
  }
  ~TmuxSession() { tmux({"kill-server"}); }

  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", name_};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  // Waits until the pane's output holds `text` (or the ceiling passes).
  bool wait_for_output(std::string_view text, std::chrono::seconds ceiling = std::chrono::seconds(90)) {
    auto end = std::chrono::steady_clock::now() + ceiling;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The command's exit status once it has ended; -1 when it does not end in time.
  int wait_status(std::chrono::seconds ceiling = std::chrono::seconds(90)) {
    auto end = std::chrono::steady_clock::now() + ceiling;
    while (std::chrono::steady_clock::now() < end) {
      std::string s = read_file(dir_ / "status");
      if (s.starts_with("__status=")) {
        // Let the pipe deliver the last bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return std::stoi(s.substr(9));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string output() const { return read_file(dir_ / "pane"); }

 private:
  void tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-L", name_, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    support::process::SpawnOptions o{.program = "tmux", .args = std::move(all)};
    o.out = support::process::Stream::null();
    o.err = support::process::Stream::null();
    (void)support::process::run(o);
  }
  fs::path dir_;
  std::string name_;
  static inline int counter_ = 0;
};

}  // namespace kelv_test
