/*
 * Walks a folder tree and leaves out what ignore files exclude. Each ignore file becomes a layer
 * of parsed rules tied to its folder; walk stacks the layers of the parent folders when asked, and
 * walk_folder adds those of each folder it enters and drops them on leaving. An entry is tested
 * against the layers from the innermost outwards, and the first layer with a matching rule
 * decides. An ignored folder is not entered, so nothing below it is tested or listed.
 */
#include "support/ignore.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace support::ignore {

namespace fs = std::filesystem;

std::string_view debug_name(IgnoreErrorCode code) noexcept {
  switch (code) {
    case IgnoreErrorCode::Io: return "Io";
  }
  return "Unknown";
}

namespace {

// Empty parts are dropped, so a leading, trailing or doubled '/' adds no component. The parts are
// copies and do not depend on `path`.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// A set "[...]" starting at p[i] == '['; sets `len` to its length, false when it does not close.
bool match_set(std::string_view p, std::size_t i, char c, bool& matched, std::size_t& len) {
  std::size_t j = i + 1;
  bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
  if (negate) ++j;
  bool any = false;
  // A ']' in first place is a member of the set, not its end: "[]a]" holds ']' and 'a'.
  bool first = true;
  for (; j < p.size(); ++j) {
    if (p[j] == ']' && !first) break;
    first = false;
    char lo = p[j];
    if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
    char hi = lo;
    // A '-' just before the closing ']' is no range, so "[a-]" holds 'a' and '-'.
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      hi = p[j + 2];
      if (hi == '\\' && j + 3 < p.size()) ++j, hi = p[j + 2];
      j += 2;
    }
    if (c >= lo && c <= hi) any = true;
  }
  if (j >= p.size()) return false;
  // For "[!a-c]" and 'd', no range holds the character, so `any` is false and `negate` true: the
  // set matches, with a length of 6.
  matched = any != negate;
  len = j + 1 - i;
  return true;
}

// Matches the rest of pattern `p` from `pi` against the rest of name `n` from `ni`; both must be
// used up together. Characters are compared byte by byte, so '?' stands for one byte.
bool match_from(std::string_view p, std::size_t pi, std::string_view n, std::size_t ni) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      // Tries each length for the star, starting with none. For "a*b" and "abb" the rest "b" fails
      // at 1, since a 'b' is left over, and succeeds at 2.
      for (std::size_t k = ni; k <= n.size(); ++k)
        if (match_from(p, pi, n, k)) return true;
      return false;
    }
    if (ni >= n.size()) return false;
    if (c == '?') {
      ++pi, ++ni;
    } else if (c == '[') {
      bool matched = false;
      std::size_t len = 0;
      if (match_set(p, pi, n[ni], matched, len)) {
        if (!matched) return false;
        pi += len, ++ni;
      } else {
        if (n[ni] != '[') return false;  // an unclosed "[" is itself
        ++pi, ++ni;
      }
    } else if (c == '\\' && pi + 1 < p.size()) {
      if (n[ni] != p[pi + 1]) return false;
      pi += 2, ++ni;
    } else {
      if (n[ni] != c) return false;
      ++pi, ++ni;
    }
  }
  return ni == n.size();
}

bool match_components(const std::vector<std::string>& pat, std::size_t pi, const std::vector<std::string>& name,
                      std::size_t ni) {
  if (pi == pat.size()) return ni == name.size();
  if (pat[pi] == "**") {
    // A trailing "**" needs at least one component: "a/**" is what lies inside a.
    if (pi + 1 == pat.size()) return ni < name.size();
    for (std::size_t k = ni; k <= name.size(); ++k)
      if (match_components(pat, pi + 1, name, k)) return true;
    return false;
  }
  if (ni == name.size() || !match_component(pat[pi], name[ni])) return false;
  return match_components(pat, pi + 1, name, ni + 1);
}

}  // namespace

bool match_component(std::string_view pattern, std::string_view name) { return match_from(pattern, 0, name, 0); }

// Turns each usable line into a rule and keeps the file's order, on which match depends. Blank
// lines, comments and lines without a name are skipped.
IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing blanks go unless the last one is escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    std::string_view body = line;
    if (body[0] == '!') {
      rule.negate = true;
      // The '!' goes before the slashes are looked at, so "!/build/" is still anchored and for
      // folders only. An escaped "\!" or "\#" loses its backslash and starts an ordinary name.
      body.remove_prefix(1);
    } else if (body.starts_with("\\!") || body.starts_with("\\#")) {
      body.remove_prefix(1);
    }
    if (!body.empty() && body.back() == '/') {
      rule.dir_only = true;
      body.remove_suffix(1);
    }
    if (body.empty()) continue;
    // Tested after the trailing '/' is gone: "build/" stays unanchored and matches at any depth,
    // while "/build" and "a/b" are tied to the ignore file's folder.
    rule.anchored = body.find('/') != std::string_view::npos;
    rule.components = split_components(body);
    // "//" gets here: it loses one slash as a folder mark, and the other holds no name.
    if (rule.components.empty()) continue;
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

// Judges only the path given, not the folders above it: with the rule "build/", "build/x" yields
// None. Callers must test each folder on the way down, as walk_folder does.
Match IgnoreRules::match(std::string_view relative, bool is_dir) const {
  const std::vector<std::string> name = split_components(relative);
  if (name.empty()) return Match::None;
  // Runs backwards because the last matching rule wins: after "*.log" and "!keep.log", "keep.log"
  // is included.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = *it;
    if (r.dir_only && !is_dir) continue;
    bool hit = r.anchored ? match_components(r.components, 0, name, 0)
                          : r.components.size() == 1 && match_component(r.components[0], name.back());
    if (hit) return r.negate ? Match::Include : Match::Ignore;
  }
  return Match::None;
}

namespace {

struct Layer {
  fs::path folder;
  IgnoreRules rules;
};

// Adds one layer for each ignore file present in `folder`; a missing one is skipped, one that
// cannot be opened is an error. Names later in the options take precedence, as ignored reads the
// layers from the back.
std::expected<void, IgnoreError> read_layer(const fs::path& folder, const WalkOptions& options,
                                            std::vector<Layer>& layers) {
  for (const auto& file_name : options.ignore_file_names) {
    fs::path file = folder / file_name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof())
      return std::unexpected(IgnoreError(IgnoreErrorCode::Io, fmt::format("{}: cannot be read", file.string())));
    layers.push_back(Layer{folder, IgnoreRules::parse(text.str())});
  }
  return {};
}

// The path of `path` below `base`, '/'-separated; empty when it is not below.
std::string below(const fs::path& path, const fs::path& base) {
  std::string p = path.generic_string();
  std::string b = base.generic_string();
  // The closing slash keeps "/a/bc" from counting as below "/a/b"; the root "/" already has one.
  if (!b.empty() && b.back() != '/') b += '/';
  if (!p.starts_with(b)) return {};
  return p.substr(b.size());
}

bool ignored(const std::vector<Layer>& layers, const fs::path& path, bool is_dir) {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    std::string rel = below(path, it->folder);
    if (rel.empty()) continue;
    Match m = it->rules.match(rel, is_dir);
    // An Include here ends the search as well, so a "!" rule in an inner folder overrides an outer
    // layer that ignores the path.
    if (m != Match::None) return m == Match::Ignore;
  }
  return false;
}

// Carries two forms of the same folder: `folder` as the caller wrote it, for the paths in the
// results, and `abs_folder`, for comparison with the layers' folders.
std::expected<void, IgnoreError> walk_folder(const fs::path& folder, const fs::path& abs_folder,
                                             const std::string& relative, const WalkOptions& options,
                                             std::vector<Layer>& layers, std::vector<WalkEntry>& out) {
  const std::size_t depth = layers.size();
  if (auto r = read_layer(abs_folder, options, layers); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec)
    return std::unexpected(IgnoreError(IgnoreErrorCode::Io, fmt::format("{}: {}", folder.string(), ec.message())));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A failed increment makes `it` equal to the end iterator, so the loop ends normally and the
  // error shows up only here.
  if (ec)
    return std::unexpected(IgnoreError(IgnoreErrorCode::Io, fmt::format("{}: {}", folder.string(), ec.message())));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    WalkEntry w;
    w.path = e.path();
    std::string name = e.path().filename().string();
    w.relative = relative.empty() ? name : relative + "/" + name;
    w.is_symlink = e.is_symlink(ec);
    // A link to a folder is listed but not counted as a folder, so it is never entered, and rules
    // ending in '/' do not apply to it.
    w.is_dir = !w.is_symlink && e.is_directory(ec);
    const fs::path abs = abs_folder / name;
    if (ignored(layers, abs, w.is_dir)) continue;
    out.push_back(w);
    if (w.is_dir) {
      if (auto r = walk_folder(w.path, abs, w.relative, options, layers, out); !r) return r;
    }
  }
  // Drops the layers this folder added, so that its rules do not reach its siblings.
  layers.resize(depth);
  return {};
}

}  // namespace

std::expected<std::vector<WalkEntry>, IgnoreError> walk(const fs::path& root, const WalkOptions& options) {
  std::vector<Layer> layers;
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec).lexically_normal();
  if (ec) return std::unexpected(IgnoreError(IgnoreErrorCode::Io, fmt::format("{}: {}", root.string(), ec.message())));
  // Normalizing "." or "src/" leaves a trailing slash; without it, `abs` names the folder itself
  // and parent_path() gives the real parent.
  if (!abs.empty() && !abs.has_filename()) abs = abs.parent_path();
  if (options.parents) {
    std::vector<fs::path> parents;
    for (fs::path p = abs.parent_path(); !p.empty(); p = p.parent_path()) {
      parents.push_back(p);
      // The parent of the root is the root again, so the loop would not end without this.
      if (p == p.parent_path()) break;
    }
    // Collected from the nearest up, but the outermost must come first in `layers` so that nearer
    // folders take precedence.
    std::reverse(parents.begin(), parents.end());
    for (const auto& p : parents) {
      if (auto r = read_layer(p, options, layers); !r) return std::unexpected(r.error());
    }
  }
  std::vector<WalkEntry> out;
  if (auto r = walk_folder(root, abs, "", options, layers, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace support::ignore
