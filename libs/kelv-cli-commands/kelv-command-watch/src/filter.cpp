#include "kelv-command-watch/filter.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/utf8.h"

namespace kelv::watch {

namespace fs = std::filesystem;

namespace {

// The components of a path for textual comparison: "" and "." left out, a leading "/" kept as
// its own component so that "/a" and "a" differ.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  if (!text.empty() && text[0] == '/') out.emplace_back("/");
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view c = rest.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// `path` below `root`, '/'-separated; none when it is not below.
std::optional<std::string> relative_below(const fs::path& path, const fs::path& root) {
  auto p = components(path.native());
  auto r = components(root.native());
  if (p.size() <= r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return std::nullopt;
  std::string out;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return out;
}

bool starts_with_dot_utf8(const fs::path& path) {
  std::string name = path.filename().native();
  return !name.empty() && name[0] == '.' && support::utf8::valid(name);
}

bool hidden(const fs::path& path) {
  const std::string& text = path.native();
  if (!text.empty() && text.back() != '.') {
    std::size_t slash = text.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
    return !name.empty() && name[0] == '.';
  }
  // "." and ".." (and names ending in "."): the first final name of the path or a parent that
  // starts with "." decides.
  std::optional<fs::path> p = path;
  while (p) {
    if (starts_with_dot_utf8(*p)) return true;
    p = textual_parent(*p);
  }
  return false;
}

// The answer of one matcher: the path as a file, else its nearest parent folder a line matches.
support::ignore::Match ask(const IgnoreMatcher& matcher, const fs::path& path) {
  using support::ignore::Match;
  auto rel = relative_below(path, matcher.root);
  if (!rel) return Match::None;
  Match m = matcher.rules.match(*rel, false);
  std::string folder = *rel;
  while (m == Match::None) {
    std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) break;
    folder.resize(slash);
    m = matcher.rules.match(folder, true);
  }
  return m;
}

}  // namespace

WatchResult<void> load_ignore_files(WatchTarget& target) {
  fs::path folder = component_dir(target);
  for (const char* name : {".kelvignore", ".gitignore"}) {
    auto found = lookup_file(folder, name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) continue;
    std::ifstream in(**found, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // A file that cannot be read matches nothing.
    auto rules = in && !in.bad() ? support::ignore::IgnoreRules::parse(text.str())
                                 : support::ignore::IgnoreRules::parse("");
    target.ignores.push_back(IgnoreMatcher{folder, std::move(rules)});
  }
  return {};
}

bool is_ignored_path(const WatchTarget& target, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // gone, dangling or refused
  if (S_ISDIR(st.st_mode)) return true;
  if (hidden(path)) return true;
  for (const auto& matcher : target.ignores) {
    auto m = ask(matcher, path);
    if (m != support::ignore::Match::None) return m == support::ignore::Match::Ignore;
  }
  return false;
}

bool path_starts_with(const fs::path& path, const fs::path& folder) {
  auto p = components(path.native());
  auto f = components(folder.native());
  if (p.size() < f.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  return true;
}

bool counts_for(const WatchTarget& target, const fs::path& path) {
  fs::path folder = component_dir(target);
  if (!path_starts_with(path, folder)) return false;
  // A run must not retrigger itself through the module it writes.
  if (path.extension() == ".wasm") return false;
  if (target.profile && target.profile->wasm_path && !target.profile->wasm_path->empty()) {
    fs::path output = folder / *target.profile->wasm_path;
    if (path_starts_with(path, output.lexically_normal())) return false;
  }
  return !is_ignored_path(target, path);
}

}  // namespace kelv::watch
