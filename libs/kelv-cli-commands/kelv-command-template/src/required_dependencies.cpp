/*
 * Checks that the tools, Rust targets, environment variables and WASI SDK a template asks for are
 * present, prints a report and, if something failed, asks whether to cancel. Programs are looked
 * up along PATH; those with a known version option are also run through a pipe, and their output
 * is checked as UTF-8, cut down to the version and matched against the requirement. The sections
 * share one failed flag, so the user sees the full report before the single question at the end.
 * An error result means that a check could not be carried out, not that a requirement was unmet.
 */
#include "kelv-command-template/required_dependencies.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "support/process.h"
#include "support/semver.h"
#include "support/utf8.h"

namespace kelv::tpl {

namespace fs = std::filesystem;

namespace {

// The file type is tested as well because access with X_OK also succeeds for a directory that may
// be searched.
bool executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The program's path as the shell would find it through PATH.
std::optional<fs::path> find_in_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path of its own, and PATH is not consulted, as in a shell.
  if (name.find('/') != std::string_view::npos) {
    if (executable_file(fs::path(name))) return fs::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current directory: with PATH ":/usr/bin" the first candidate
    // for npm is "./npm", the second "/usr/bin/npm".
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    if (executable_file(candidate)) return candidate;
    // The test comes after the candidate was tried, so the last entry, which has no colon behind
    // it, is searched too.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Runs `program args...` with standard output captured (input and errors stay on the terminal).
Result<std::string> capture(const fs::path& program, std::vector<std::string> args) {
  int fds[2];
  // O_CLOEXEC keeps the two pipe descriptors themselves from staying open in an executed program.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(TemplateError::io(std::error_code(errno, std::generic_category())));
  support::process::SpawnOptions options{.program = program, .args = std::move(args)};
  options.out = support::process::Stream::to_fd(fds[1]);
  // The parent's copy of the write end is closed right after the spawn, whether it worked or not.
  // While that copy stayed open, the read loop below would never see the end of the output.
  auto child = support::process::spawn(options);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return std::unexpected(TemplateError::io(child.error().display()));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // A signal can interrupt read before data arrives; that is no end of output, so the call is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Waiting comes after the pipe is drained: a child that fills the pipe would block in its write
  // and never exit if the parent waited first.
  auto status = child->wait();
  if (!status) return std::unexpected(TemplateError::io(status.error().display()));
  return out;
}

// A Utf8Error when `text` is not UTF-8.
Result<> check_utf8(std::string_view text) {
  // decode returns the length of the sequence at i, or 0 when there is no valid one.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = support::utf8::decode(text, i);
    if (n != 0) {
      i += n;
      continue;
    }
    // Input that ends inside an otherwise valid sequence is "incomplete" (no error length).
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how long the sequence should be; 0 stands for a byte that cannot start a
    // multi-byte sequence.
    std::size_t want = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    // For "ab" followed by E2 82, i is 2, want is 3 and only 2 bytes remain, so the error is
    // utf8(2, 0). With E2 28 at the end, 28 is no continuation byte, and the length reported is 1.
    bool incomplete = want != 0 && text.size() - i < want;
    for (std::size_t k = i + 1; incomplete && k < text.size(); ++k)
      if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) incomplete = false;
    return std::unexpected(TemplateError::utf8(i, incomplete ? 0 : 1));
  }
  return {};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Removes, among others, the newline that ends a program's output.
std::string trim_end(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Pairs a program with the argument that makes it print its version. Dependencies not listed in
// kProbes are only tested for presence.
struct Probe {
  std::string_view name;
  std::string_view argument;
};
constexpr Probe kProbes[] = {{"npm", "-v"}, {"node", "-v"}, {"rustc", "--version"}, {"dotnet", "--version"}};

// Cuts the bare version out of a program's output. For node the leading "v" goes, so "v20.1.0"
// becomes "20.1.0"; for the others but rustc, trimming the end is enough.
Result<std::string> version_text(std::string_view program, const std::string& output) {
  if (program == "node") {
    std::string_view s = output;
    while (!s.empty() && (s.front() == 'v' || is_blank(s.front()))) s.remove_prefix(1);
    return trim_end(s);
  }
  if (program == "rustc") {
    std::size_t space = output.find(' ');
    if (space == std::string::npos)
      return std::unexpected(TemplateError::semver(fmt::format("no version in the output of rustc: `{}`", trim_end(output))));
    // The version is the second word: in "rustc 1.80.0 (abc)" the spaces are at 5 and 12, so 6
    // characters from index 6 are taken, "1.80.0".
    std::size_t next = output.find(' ', space + 1);
    return output.substr(space + 1, next == std::string::npos ? std::string::npos : next - space - 1);
  }
  return trim_end(output);
}

// Gives the advice appended to a version mismatch; node and npm share the last line.
std::string mismatch_tail(std::string_view program) {
  if (program == "rustc") return ", to get the latest version run \"rustup upgrade\"";
  if (program == "dotnet") return fmt::format(", install required version from here: {}", kDotnetDownloadUrl);
  return fmt::format(", install required version from here: {}", kNodeDownloadUrl);
}

// Flushing puts each block out before the question that may follow.
void print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

// Returns true when the user chose to cancel and false when creation may go on. A section whose
// list is empty or whose flag is off prints nothing.
Result<bool> check_required_dependencies(const std::vector<RequiredDependency>& dependencies,
                                         const std::vector<std::string>& required_rust_targets,
                                         const std::vector<std::string>& required_envs, bool requires_wasi_sdk,
                                         const support::prompt::Terminal& term, std::FILE* out) {
  bool failed = false;
  if (!dependencies.empty()) {
    std::string block = "Required dependencies:\n";
    for (const auto& dep : dependencies) {
      auto path = find_in_path(dep.executable);
      if (!path) {
        block += dep.installation_help ? fmt::format("\u274c {}, {}\n", dep.executable, *dep.installation_help)
                                       : fmt::format("\u274c {}\n", dep.executable);
        failed = true;
        continue;
      }
      const Probe* probe = nullptr;
      for (const auto& p : kProbes)
        if (p.name == dep.executable) probe = &p;
      // Without a probe or a required version, being found is enough.
      if (probe == nullptr || !dep.required_version) {
        block += fmt::format("\u2705 {}\n", dep.executable);
        continue;
      }
      // Errors from here on return at once, before the block collected so far is printed.
      auto req = support::semver::VersionReq::parse(*dep.required_version);
      if (!req) return std::unexpected(TemplateError::semver(req.error().display()));
      auto output = capture(std::string(probe->name), {std::string(probe->argument)});
      if (!output) return std::unexpected(output.error());
      if (auto ok = check_utf8(*output); !ok) return std::unexpected(ok.error());
      auto text = version_text(probe->name, *output);
      if (!text) return std::unexpected(text.error());
      auto version = support::semver::Version::parse(*text);
      if (!version) return std::unexpected(TemplateError::semver(version.error().display()));
      if (req->matches(*version)) {
        block += fmt::format("\u2705 {}, installed {}, required {}\n", probe->name, version->to_string(), req->to_string());
      } else {
        block += fmt::format("\u274c {}, installed {}, required {}{}\n", probe->name, version->to_string(),
                             req->to_string(), mismatch_tail(probe->name));
        failed = true;
      }
    }
    print(out, block + "\n");
  }

  if (!required_rust_targets.empty()) {
    // Without rustup the targets are unknown rather than missing, so failed is left alone and this
    // does not lead to the question by itself.
    if (!find_in_path("rustup")) {
      print(out,
            "rustup is not installed, so can't determine if the following targets are installed: "
            "[\"wasm32-wasip1\", \"wasm32-wasip2\", \"wasm32-wasip3\"]\n");
    } else {
      auto listing = capture("rustup", {"target", "list"});
      if (!listing) return std::unexpected(listing.error());
      if (auto ok = check_utf8(*listing); !ok) return std::unexpected(ok.error());
      std::map<std::string, bool> installed;
      if (!listing->empty()) {
        std::string_view rest = *listing;
        for (;;) {
          std::size_t nl = rest.find('\n');
          std::string_view line = rest.substr(0, nl);
          // Words are counted as spaces plus one: "wasm32-wasip1 (installed)" has 2 and counts as
          // installed, "wasm32-wasip2" has 1 and does not. The empty piece after the last newline
          // only adds an empty key set to false.
          std::size_t parts = 1;
          for (char c : line) parts += c == ' ' ? 1 : 0;
          installed[std::string(line.substr(0, line.find(' ')))] = parts == 2;
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
      }
      std::string block = "Required targets:\n";
      for (const auto& target : required_rust_targets) {
        auto it = installed.find(target);
        // A target that rustup does not list is treated like one that is not installed.
        if (it != installed.end() && it->second) {
          block += fmt::format("\u2705 {}\n", target);
        } else {
          block += fmt::format("\u274c {}, target can be installed by running \"rustup target add {}\"\n", target, target);
          failed = true;
        }
      }
      print(out, block + "\n");
    }
  }

  if (!required_envs.empty()) {
    std::string block = "Required environment variables:\n";
    for (const auto& name : required_envs) {
      const char* value = std::getenv(name.c_str());
      // A set variable is reported without its value: it may well be a secret.
      if (value != nullptr && check_utf8(value)) {
        block += fmt::format("\u2705 {} is set\n", name);
      } else {
        block += fmt::format("\u274c {}\n", name);
        failed = true;
      }
    }
    print(out, block + "\n");
  }

  if (requires_wasi_sdk) {
    const char* sdk = std::getenv("WASI_SDK_PATH");
    // For a WASI_SDK_PATH of /opt/sdk this looks for an executable /opt/sdk/bin/wasm-ld.
    if (sdk != nullptr && check_utf8(sdk) && executable_file(fs::path(std::string(sdk) + "/bin") / "wasm-ld")) {
      print(out, "WASI-SDK installation validation:\n\u2705 WASI-SDK\n");
    } else {
      print(out,
            "WASI-SDK installation validation:\n\u274c WASI-SDK is not correctly installed. either WASI_SDK_PATH is not "
            "set to the correct path or binaries are missing. WASI_SDK_PATH should be set to the root of the WASI-SDK "
            "install directory. Example: \"C:\\wasi-sdk-25.0\"\n");
      failed = true;
    }
  }

  // With nothing failed the terminal is not used at all.
  if (!failed) return false;
  const std::vector<std::string> items = {"Yes", "No"};
  auto answer = support::prompt::choose("Your environment is not setup correctly, cancel application creation?", items,
                                        0, support::prompt::colorful_theme(), term);
  if (!answer) return std::unexpected(TemplateError::prompt(answer.error().display()));
  // Index 0 is "Yes", which means cancel, so the order of items must stay in step with this test.
  return *answer == 0;
}

}  // namespace kelv::tpl
