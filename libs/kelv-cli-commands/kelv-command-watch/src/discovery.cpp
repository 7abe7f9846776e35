/*
 * Finds the components to watch and the command each one runs. find_watch_targets starts at the
 * given path or the current folder and climbs towards the root until a folder yields targets,
 * asking discover_workspace and then discover_component at each level. Both hand a manifest to
 * take_in, which parses it, resolves its command, loads its ignore files and appends a target.
 * Paths are handled as text, so symlinks and ".." are not resolved while climbing.
 */
#include "kelv-command-watch/discovery.h"

#include <fmt/format.h>

#include <system_error>

#include "kelv-command-watch/filter.h"
#include "kelv-config/text_file.h"
#include "kelv-config/workspace.h"
#include "support/glob.h"
#include "support/utf8.h"

namespace kelv::watch {

namespace fs = std::filesystem;

namespace {

// Rejects the C0 controls, DEL and the C1 controls; other code points are printed as they are.
bool printable(char32_t cp) { return !(cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)); }

// Quotes text for the terminal so that control characters show as escapes instead of taking
// effect.
std::string quote(std::string_view text, bool path) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    std::size_t n = support::utf8::decode(text, pos, &cp);
    if (n == 0) {
      // Only paths can hold bytes that are not UTF-8; texts are UTF-8 by construction.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[pos]));
      // Skips one byte only, so decoding resumes at the next: a, FF, b comes out as a\xFFb.
      ++pos;
      continue;
    }
    pos += n;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '\'':
        // The apostrophe is escaped in paths only; other text keeps it bare.
        out += path ? "\\'" : "'";
        break;
      default:
        if (printable(cp)) {
          support::utf8::append(out, cp);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
  }
  out += '"';
  return out;
}

// Takes the component whose manifest is `manifest` into `targets`.
WatchResult<void> take_in(const WatchOptions& options, const fs::path& manifest, std::vector<WatchTarget>& targets,
                          std::ostream& out) {
  auto text = config::read_text_file(manifest);
  if (!text) return std::unexpected(WatchError::io(text.error()));
  auto component = config::parse_raw_component(*text);
  if (!component) return std::unexpected(WatchError::cannot_parse(manifest, component.error()));
  // Printed and flushed before the command is resolved, so the component's name is seen even when
  // the next step fails.
  out << "Found component: " << quote_text(component->name) << '\n' << std::flush;
  auto command = resolve_watch_command(options, *component);
  if (!command) return std::unexpected(WatchError::invalid_command(component->name, options.cmd));
  WatchTarget target{.name = component->name,
                     .manifest_path = manifest,
                     .ignores = {},
                     .command = std::move(command->text),
                     .profile = std::move(command->profile)};
  // Needs manifest_path to be set already, because the ignore files are looked up in the folder
  // derived from it. The target is appended only once they have loaded.
  if (auto loaded = load_ignore_files(target); !loaded) return std::unexpected(std::move(loaded.error()));
  targets.push_back(std::move(target));
  return {};
}

}  // namespace

std::string quote_text(std::string_view text) { return quote(text, false); }
std::string quote_path(const fs::path& path) { return quote(path.native(), true); }

fs::path watch_root(const std::optional<fs::path>& path) {
  if (path) return *path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The current folder cannot be read, for instance because it was deleted, so fall back to a
  // relative path.
  if (ec) return fs::path("./");
  return cwd;
}

// Without a cmd the "dev" profile is used. With one, a named command of exactly that name wins,
// and only then is it taken as a profile name. None means that nothing matched.
std::optional<ResolvedCommand> resolve_watch_command(const WatchOptions& options,
                                                     const config::RawComponent& component) {
  auto from_profile = [&](const std::string& name) -> std::optional<ResolvedCommand> {
    auto it = component.build.find(name);
    if (it == component.build.end()) return std::nullopt;
    // The profile travels with its text: its presence makes action_command treat the text as shell
    // code and add its envs.
    return ResolvedCommand{it->second.build, it->second};
  };
  if (!options.cmd) return from_profile("dev");
  const std::string& c = *options.cmd;
  if (auto it = component.commands.find(c); it != component.commands.end()) {
    return ResolvedCommand{it->second, std::nullopt};
  }
  std::string profile;
  // Drops every "build_", not just a leading one: "build_release" gives "release". It is a single
  // pass, so a "build_" formed by a removal stays: "buibuild_ld_x" gives "build_x".
  for (std::size_t pos = 0; pos < c.size();) {
    if (c.compare(pos, 6, "build_") == 0) {
      pos += 6;
    } else {
      profile += c[pos++];
    }
  }
  return from_profile(profile);
}

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", "a" gives the empty path, and "/"
// and the empty path give none. Loops that climb with it rely on that none to end.
std::optional<fs::path> textual_parent(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return std::nullopt;
  std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return fs::path();
  if (slash == 0) return fs::path("/");
  return fs::path(text.substr(0, slash));
}

// A bare "component.toml" has an empty parent, which is turned into "./" so that callers get a
// folder they can name.
fs::path component_dir(const WatchTarget& target) {
  auto parent = textual_parent(target.manifest_path);
  if (!parent || parent->empty()) return fs::path("./");
  return *parent;
}

// Returns the first match that is a regular file; finding none is an empty optional, not an error.
// The folder is escaped here, but relative_pattern is used as a pattern, so callers must escape
// any literal names in it.
WatchResult<std::optional<fs::path>> lookup_file(const fs::path& folder, std::string_view relative_pattern) {
  std::string pattern = support::glob::escape(folder.native());
  // An empty folder gets no slash, as "/" in front would move the search from the current folder
  // to the filesystem root.
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += relative_pattern;
  auto matches = support::glob::expand(pattern);
  if (!matches) return std::unexpected(WatchError::glob_pattern(matches.error().display()));
  for (const auto& match : *matches) {
    std::error_code ec;
    if (fs::is_regular_file(match, ec) && !ec) return std::optional<fs::path>(match);
  }
  return std::optional<fs::path>();
}

// A missing kelv.toml leaves targets as they are and succeeds, and a listed component without a
// manifest is skipped. A file that cannot be read or parsed ends the search with an error.
WatchResult<void> discover_workspace(const WatchOptions& options, const fs::path& folder,
                                     std::vector<WatchTarget>& targets, std::ostream& out) {
  auto found = lookup_file(folder, "kelv.toml");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  auto text = config::read_text_file(**found);
  if (!text) return std::unexpected(WatchError::io(text.error()));
  auto workspace = config::parse_workspace_file(*text);
  if (!workspace) return std::unexpected(WatchError::cannot_parse(**found, workspace.error()));
  for (std::string entry : workspace->components) {
    // Entries are folder names, never patterns; "comp/" is the folder comp.
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    auto manifest = lookup_file(folder, support::glob::escape(entry) + "/component.toml");
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    if (!*manifest) continue;
    if (auto taken = take_in(options, **manifest, targets, out); !taken) return taken;
  }
  return {};
}

WatchResult<void> discover_component(const WatchOptions& options, const fs::path& folder,
                                     std::vector<WatchTarget>& targets, std::ostream& out) {
  auto found = lookup_file(folder, "component.toml");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  return take_in(options, **found, targets, out);
}

// Returns the folder where the climb stopped, which becomes the root of the watch, together with
// its targets. From "a/b" it tries "a/b", "a" and the empty path. If none has targets, the list
// comes back empty and the caller must report that.
WatchResult<std::pair<fs::path, std::vector<WatchTarget>>> find_watch_targets(const WatchOptions& options,
                                                                               std::ostream& out) {
  fs::path folder = watch_root(options.path);
  std::vector<WatchTarget> targets;
  while (true) {
    // The workspace comes first, so its components precede the folder's own in targets.
    if (auto r = discover_workspace(options, folder, targets, out); !r) return std::unexpected(std::move(r.error()));
    if (auto r = discover_component(options, folder, targets, out); !r) return std::unexpected(std::move(r.error()));
    if (!targets.empty()) return std::pair{folder, std::move(targets)};
    auto parent = textual_parent(folder);
    if (!parent) return std::pair{folder, std::move(targets)};
    folder = std::move(*parent);
  }
}

}  // namespace kelv::watch
