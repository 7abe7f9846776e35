/*
 * Decides where a `kelv exec` command runs and runs it there. `find_components` drives the rest:
 * it parses the start folder's definition, looks for a workspace file, and then hands either a
 * member from `find_workspace_component` or the start folder's own definition to
 * `run_component_command`. Failures travel back as `std::expected` values. The lower steps report
 * the configuration library's errors, and `find_components` wraps them in a `ComponentLookupError`
 * whose code tells which stage failed.
 */
#include "kelv-command-exec/exec.h"

#include <fmt/format.h>

#include "kelv-config/build_command.h"
#include "kelv-config/text_file.h"
#include "support/process.h"

namespace kelv::exec {

namespace fs = std::filesystem;

std::string_view debug_name(ComponentLookupErrorCode code) noexcept {
  switch (code) {
    case ComponentLookupErrorCode::IoError:
      return "IoError";
    case ComponentLookupErrorCode::TomlDeserializeError:
      return "TomlDeserializeError";
    case ComponentLookupErrorCode::KelvConfigError:
      return "KelvConfigError";
    case ComponentLookupErrorCode::KelvConfigDirError:
      return "KelvConfigDirError";
    case ComponentLookupErrorCode::NotFound:
      return "NotFound";
  }
  // Reached only by a value outside the enumerators. Without a `default` label, compilers can warn
  // when a new enumerator has no case.
  return "Unknown";
}

// The wrapping variants keep the wrapped error's sentence and pass its own cause on.
ComponentLookupError ComponentLookupError::io(std::error_code ec) { return ComponentLookupError(Code::IoError, ec.message()); }
ComponentLookupError ComponentLookupError::io(const config::KelvConfigError& error) {
  return ComponentLookupError(Code::IoError, error.display(), error.cause_ptr());
}
ComponentLookupError ComponentLookupError::toml(std::string reader_text) {
  return ComponentLookupError(Code::TomlDeserializeError, std::move(reader_text));
}
ComponentLookupError ComponentLookupError::config(const config::KelvConfigError& error) {
  return ComponentLookupError(Code::KelvConfigError, error.display(), error.cause_ptr());
}
ComponentLookupError ComponentLookupError::config_dir(const config::DirectoryError& error) {
  return ComponentLookupError(Code::KelvConfigDirError, error.display(), error.cause_ptr());
}
ComponentLookupError ComponentLookupError::not_found(const fs::path& folder) {
  return ComponentLookupError(
      Code::NotFound,
      fmt::format("Failed to locate a `component.toml` or a workspace `kelv.toml` from {}", folder.string()));
}

FindResult find_in_dir(std::string_view name, const fs::path& folder) { return config::find_in_folder(folder, name); }

FindResult find_workspace_file(const std::optional<std::string>& path) {
  if (path) return find_in_dir("kelv.toml", *path);
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec) return std::unexpected(config::DirectoryError::io(ec));
  while (true) {
    auto found = find_in_dir("kelv.toml", folder);
    // A lookup error ends the walk just as a hit does, so a folder that could not be checked is
    // not passed over for a file higher up.
    if (!found || *found) return found;
    fs::path parent = folder.parent_path();
    // The root is its own parent, so this ends the loop there: from "/a/b" the folders tried are
    // "/a/b", "/a" and "/".
    if (parent == folder || parent.empty()) return std::optional<fs::path>{};
    folder = std::move(parent);
  }
}

namespace {

// The workspace folder joined with an entry piece by piece, so that an entry beginning with "/"
// stays inside the workspace folder.
fs::path member_folder(const fs::path& workspace_folder, std::string_view entry) {
  fs::path out = workspace_folder;
  std::size_t start = 0;
  // `<=` lets the last piece through, after which `start` becomes size + 1 and the loop ends.
  // "/components/worker" yields "", "components" and "worker"; an empty entry yields the workspace
  // folder itself.
  while (start <= entry.size()) {
    std::size_t end = entry.find('/', start);
    if (end == std::string_view::npos) end = entry.size();
    std::string_view piece = entry.substr(start, end - start);
    // Appending an empty path would add a trailing separator, so the empty pieces from leading,
    // doubled or trailing slashes are dropped.
    if (!piece.empty()) out /= std::string(piece);
    start = end + 1;
  }
  return out;
}

// Parse failures are rewrapped as a `KelvConfigError`, so a broken member surfaces from
// `find_components` as KelvConfigError, while a broken definition in the start folder surfaces as
// TomlDeserializeError.
config::Result<config::RawComponent> read_member(const fs::path& folder) {
  auto text = config::read_text_file(folder / "component.toml");
  if (!text) return std::unexpected(std::move(text.error()));
  auto component = config::parse_raw_component(*text);
  if (!component) return std::unexpected(config::KelvConfigError::toml(component.error().display()));
  return std::move(*component);
}

}  // namespace

config::Result<Member> find_workspace_component(const config::WorkspaceFile& workspace,
                                                const fs::path& workspace_folder, std::string_view member) {
  // "components/api-gateway" gives the id "api-gateway" and the second spelling "api_gateway". The
  // replacement goes one way only: "my_service" does not match a definition named "my-service".
  // "api/" leaves an empty id.
  const std::size_t slash = member.rfind('/');
  const std::string id(slash == std::string_view::npos ? member : member.substr(slash + 1));
  std::string id_underscored = id;
  for (char& c : id_underscored) {
    if (c == '-') c = '_';
  }
  // Definitions are read in file order up to the first match. An unreadable one before the match
  // fails the lookup, one after it is never opened, and of two equal names the first wins.
  for (const std::string& entry : workspace.components) {
    fs::path folder = member_folder(workspace_folder, entry);
    auto component = read_member(folder);
    if (!component) return std::unexpected(std::move(component.error()));
    if (component->name == id || component->name == id_underscored) {
      return Member{std::move(*component), std::move(folder)};
    }
  }
  return std::unexpected(config::KelvConfigError::no_package_matching_id(std::string(member)));
}

config::Result<void> run_component_command(const config::RawComponent& component, std::string_view command_id,
                                           const fs::path& folder) {
  auto parts = config::named_command(component.commands, command_id);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Must follow the check above, since `at` throws for a missing id. The whole line is kept for
  // the error message below.
  const std::string& line = component.commands.at(std::string(command_id));
  // A relative folder is taken from the current folder; an absolute one stays as it is.
  const fs::path cwd = folder.is_absolute() ? folder : fs::path(".") / folder;
  for (const config::CommandWords& words : *parts) {
    // A dangling "&&" leaves a part without words, on which `front()` would be undefined. The
    // check is made part by part, so the parts before the empty one have already run.
    if (words.empty()) return std::unexpected(config::KelvConfigError::unknown_command(line));
    support::process::SpawnOptions options;
    options.program = words.front();
    options.args.assign(words.begin() + 1, words.end());
    options.cwd = cwd;
    auto status = support::process::run(options);
    if (!status) return std::unexpected(config::KelvConfigError::io(status.error().display()));
    // A process that ran but did not succeed is told apart from one that could not be run, which
    // is reported as an I/O error above. Returning here keeps later parts from starting.
    if (!status->success()) return std::unexpected(config::KelvConfigError::exit_code(status->text()));
  }
  return {};
}

std::expected<void, ComponentLookupError> find_components(const ExecArguments& arguments) {
  fs::path base;
  if (arguments.path) {
    base = *arguments.path;
  } else {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) return std::unexpected(ComponentLookupError::io(ec));
  }

  auto component_file = find_in_dir("component.toml", base);
  if (!component_file) return std::unexpected(ComponentLookupError::config_dir(component_file.error()));
  // Held back until the workspace search is done, and used only when that search finds nothing.
  std::optional<config::RawComponent> component;
  if (*component_file) {
    auto text = config::read_text_file(**component_file);
    if (!text) return std::unexpected(ComponentLookupError::io(text.error()));
    auto parsed = config::parse_raw_component(*text);
    if (!parsed) return std::unexpected(ComponentLookupError::toml(parsed.error().display()));
    component = std::move(*parsed);
  }

  // Takes `arguments.path` rather than `base`: `base` is always set, and passing it would turn off
  // the upward search.
  auto workspace_file = find_workspace_file(arguments.path);
  if (!workspace_file) return std::unexpected(ComponentLookupError::config_dir(workspace_file.error()));
  if (*workspace_file) {
    auto text = config::read_text_file(**workspace_file);
    if (!text) return std::unexpected(ComponentLookupError::io(text.error()));
    auto workspace = config::parse_workspace_file(*text);
    if (!workspace) return std::unexpected(ComponentLookupError::toml(workspace.error().display()));
    const fs::path workspace_folder = (*workspace_file)->parent_path();

    // Each call searches the member list from its start and reads the definitions again. An entry
    // is looked up by its last piece, not by its position, so "x/same" and "y/same" both run the
    // first definition named "same".
    auto run_member = [&](std::string_view name) -> std::expected<void, ComponentLookupError> {
      auto member = find_workspace_component(*workspace, workspace_folder, name);
      if (!member) return std::unexpected(ComponentLookupError::config(member.error()));
      auto ran = run_component_command(member->component, arguments.command, member->folder);
      if (!ran) return std::unexpected(ComponentLookupError::config(ran.error()));
      return {};
    };
    if (arguments.component) return run_member(*arguments.component);
    // An empty member list falls through to success. After a failure, whatever earlier members did
    // stays in place.
    for (const std::string& entry : workspace->components) {
      if (auto ran = run_member(entry); !ran) return ran;
    }
    return {};
  }

  // `arguments.component` is not consulted here, so a member name given without a workspace has no
  // effect.
  if (component) {
    auto ran = run_component_command(*component, arguments.command, base);
    if (!ran) return std::unexpected(ComponentLookupError::config(ran.error()));
    return {};
  }
  return std::unexpected(ComponentLookupError::not_found(base));
}

}  // namespace kelv::exec
