/*
 * Turns one component's sources into a stored module: shell commands for the chosen profile run
 * first, then the wasm file is located, read, given the component's inputs and written to the
 * registry. build_component drives these steps in that order. The optional path returned by
 * run_build_command decides the middle part: a `.wasm` path is read directly, while another path
 * or none becomes the start of a search by find_module_file. Failures travel back as values, and
 * the first one ends the call.
 */
#include "kelv-command-deploy/build.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "kelv-config/build_shell.h"
#include "kelv-env/env.h"
#include "support/glob.h"
#include "support/process.h"
#include "telemetry/log.h"

namespace kelv::deploy {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "Kelv::Deploy";

// The search folders above the start: the start itself, its parent and its grandparent. A
// relative start is taken from the current folder, so that a project in "." still has parents.
std::vector<fs::path> search_folders(const fs::path& start) {
  // When the current folder cannot be determined the start is used as given, so the search may
  // then have fewer folders above it.
  std::error_code ec;
  fs::path d = fs::absolute(start, ec);
  if (ec) d = start;
  d = d.lexically_normal();
  // Normalizing "/w/app/." leaves "/w/app/", whose parent_path is "/w/app" again. Without dropping
  // the trailing slash, one of the two steps up would be spent on the same folder.
  if (d.has_relative_path() && d.filename().empty()) d = d.parent_path();
  std::vector<fs::path> out{d};
  // "/w/app" gives "/w/app", "/w" and "/"; "/w" gives only "/w" and "/". The order matters,
  // because find_module_file stops at the nearest folder with a match.
  for (int i = 0; i < 2; ++i) {
    if (!d.has_relative_path()) break;  // the root has no parent
    d = d.parent_path();
    out.push_back(d);
  }
  return out;
}

// The newest regular file among `matches`; the first in path order among equals.
std::optional<fs::path> newest_regular_file(const std::vector<fs::path>& matches) {
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  for (const auto& match : matches) {
    std::error_code ec;
    // A folder whose name ends in `.wasm` also matches the patterns. It is skipped here, as is a
    // file that disappears or cannot be queried, so one bad match does not end the search.
    if (!fs::is_regular_file(match, ec) || ec) continue;
    auto time = fs::last_write_time(match, ec);
    if (ec) continue;
    // The strict comparison keeps the earlier match when times are equal, so the tie rule rests on
    // the order of `matches`. best_time is read only once best is set.
    if (!best || time > best_time) {
      best = match;
      best_time = time;
    }
  }
  return best;
}

DeployResult<config::Bytes> read_module(const fs::path& path) {
  std::error_code ec;
  // A folder opens as a stream on Linux but gives no bytes; say what it is instead.
  if (fs::is_directory(path, ec)) return std::unexpected(DeployError::io(std::make_error_code(std::errc::is_a_directory)));
  // The stream itself carries no error code, so errno is cleared first to keep a value left by an
  // earlier call from being reported. If opening fails without setting it, ENOENT stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(DeployError::io(std::error_code(errno != 0 ? errno : ENOENT, std::generic_category())));
  config::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(DeployError::io(std::make_error_code(std::errc::io_error)));
  return bytes;
}

}  // namespace

std::string_view build_profile(bool debug_build) noexcept { return debug_build ? "dev" : "prod"; }

// Returns the command's wasm_path exactly as written, possibly none and not yet joined to the
// folder. A component without an entry for the requested profile is an error; there is no fallback
// to the other profile.
config::Result<std::optional<std::string>> run_build_command(const config::Build& build, std::string_view profile,
                                                             const fs::path& folder) {
  auto entry = build.find(std::string(profile));
  if (entry == build.end()) {
    return std::unexpected(config::KelvConfigError::missing_environment_value(std::string(profile)));
  }
  const config::BuildCommand& command = entry->second;
  auto texts = config::build_shell_commands(command);
  if (!texts) return std::unexpected(texts.error());

  // The "./" prefix also covers an empty folder: "api" becomes "./api" and "" becomes "./", so the
  // working folder is never an empty path.
  fs::path cwd = folder.is_absolute() ? folder : fs::path(".") / folder;
  std::vector<std::pair<std::string, std::string>> env;
  if (command.envs) {
    for (const auto& [name, value] : *command.envs) env.emplace_back(name, value);  // the map is in name order
  }
  for (const auto& text : *texts) {
    // Every text gets its own shell, so a `cd` or an exported variable does not carry over to the
    // next one. Whatever all of them need must come from `env`.
    support::process::SpawnOptions options{.program = "sh", .args = {"-c", text}, .cwd = cwd};
    options.env_add = env;
    auto status = support::process::run(options);
    // The error's own text names only the status; which command failed, and where, is said here.
    auto say_failed = [&](const std::string& why) {
      telemetry::error(kTarget, fmt::format("The build command `{}` failed in {}: {}", text, cwd.string(), why));
    };
    if (!status) {
      say_failed(status.error().display());
      return std::unexpected(config::KelvConfigError::io(status.error().display()));
    }
    if (!status->success()) {
      say_failed(status->text());
      return std::unexpected(config::KelvConfigError::exit_code(status->text()));
    }
  }
  return command.wasm_path;
}

// Order beats age: the newest file is chosen only within one pattern, and the first pattern with a
// regular file wins. An older file under `target` is therefore taken before a newer one under
// `out`, and a match near the start hides those in its parents.
DeployResult<fs::path> find_module_file(const fs::path& start, std::string_view name) {
  const std::string file = support::glob::escape(name) + ".wasm";
  for (const auto& folder : search_folders(start)) {
    std::string d = support::glob::escape(folder.string());
    if (!d.empty() && d.back() == '/') d.pop_back();  // the root: "/" + "/target" would not match
    const std::array<std::string, 5> patterns{
        fmt::format("{}/target/**/{}", d, file), fmt::format("{}/out/**/{}", d, file),
        fmt::format("{}/output/**/{}", d, file), fmt::format("{}/*/*/{}", d, file), fmt::format("{}/**/{}", d, file)};
    for (const auto& pattern : patterns) {
      auto matches = support::glob::expand(pattern);
      if (!matches) return std::unexpected(DeployError::glob_pattern(matches.error().display()));
      if (auto found = newest_regular_file(*matches)) return *found;
    }
  }
  return std::unexpected(DeployError::unable_to_find_output_file_in_path(start));
}

DeployResult<void> build_component(const fs::path& folder, const config::RawComponent& component,
                                   const DeployRequest& request, const DeployTarget& target,
                                   DeployServices& services) {
  if (request.component && *request.component != component.name) return std::unexpected(DeployError::no_id_found());
  telemetry::info(kTarget, fmt::format("Building Component: {}", component.name));

  auto wasm_path = run_build_command(component.build, build_profile(request.debug_build), folder);
  if (!wasm_path) return std::unexpected(DeployError::config(wasm_path.error()));

  // With folder "/w/api", a wasm_path of "out/a.wasm" gives "/w/api/out/a.wasm"; an absolute
  // wasm_path replaces the folder.
  fs::path start = *wasm_path ? env::normalize_path(folder / **wasm_path) : folder;
  auto fail = [&](DeployError error) -> DeployResult<void> {
    telemetry::error(kTarget, fmt::format("Failed to build `{}`", component.name), {{"component", component.name}});
    return std::unexpected(std::move(error));
  };

  fs::path module_file = start;
  if (start.extension() != ".wasm") {
    auto found = find_module_file(start, component.name);
    if (!found) return fail(found.error());
    module_file = *found;
  }
  auto bytes = read_module(module_file);
  if (!bytes) return fail(bytes.error());
  auto embedded = services.embed_component_inputs(std::move(*bytes), component);
  if (!embedded) return fail(DeployError::command_lib(embedded.error()));

  // From here the build itself has succeeded, so a failure gets its own message instead of going
  // through `fail`.
  auto stored = services.store_component_in_registry(target.organization_id, *embedded);
  if (!stored) {
    telemetry::error(kTarget, fmt::format("Failed to write the application `{}` to registry", component.name),
                     {{"component", component.name}});
    return std::unexpected(DeployError::registry(stored.error()));
  }
  telemetry::info(kTarget, fmt::format("Kelv application `{}` is now built and written to registry.", component.name),
                  {{"component", component.name}, {"hash_id", stored->hash_id}, {"path", stored->path.string()}});
  return {};
}

}  // namespace kelv::deploy
