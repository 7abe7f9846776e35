/*
 * Finds templates by walking a folder for manifest files and describes each one by where its
 * manifest lies. The name and repository come from the path alone; the manifest is not opened.
 * Discovery yields a sorted list, which lookup by name searches in order and listing prints for
 * the Installed and Default folders.
 */
#include "kelv-command-template/installed.h"

#include <fmt/format.h>

#include "kelv-command-template/manifest.h"
#include "kelv-config/dirs.h"
#include "support/unicode.h"
#include "support/utf8.h"
#include <algorithm>

namespace kelv::tpl {

namespace fs = std::filesystem;

std::string InstalledTemplate::display_name() const { return repository ? *repository + "/" + name : name; }

std::string InstalledTemplate::summary() const { return display_name() + " - " + manifest_path.string(); }

namespace {

// The first component of `path` below `base` (compared component by component), if any.
std::optional<std::string> first_component_below(const fs::path& path, const fs::path& base) {
  // Works on the spelling of the paths, without resolving links. With base /h/templates, the path
  // /h/templates/acme/web/x gives "acme".
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  if (p == path.end()) return std::nullopt;
  return p->string();
}

}  // namespace

// Below the Installed folder, acme/web/<manifest> becomes name "web" in repository "acme", while
// web/<manifest> has "web" as both folder and first component and so gets no repository. If the
// Installed folder can't be determined, the repository is left unset.
InstalledTemplate build_installed_template(fs::path manifest_path) {
  InstalledTemplate t;
  fs::path parent = manifest_path.parent_path();
  if (manifest_path.has_parent_path()) {
    std::string last = parent.filename().string();
    // A parent of ".." or one that is not valid UTF-8 gives no usable name, so the field keeps its
    // default.
    if (last != ".." && support::utf8::valid(last)) t.name = last;
  }
  if (auto installed = config::templates_dir()) {
    if (auto first = first_component_below(manifest_path, *installed); first && support::utf8::valid(*first) && *first != t.name)
      t.repository = *first;
  }
  t.path = manifest_path.has_parent_path() ? parent : manifest_path;
  t.manifest_path = std::move(manifest_path);
  return t;
}

namespace {

// Depth first, each folder's entries in byte order of their names; links are not followed into.
void discover(const fs::path& folder, std::vector<InstalledTemplate>& out, int depth) {
  // Bounds the recursion: folders more than 64 levels below the starting one are not searched.
  if (depth > 64) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    entries.push_back(*it);
  }
  // Directory iteration has no fixed order; sorting keeps listings stable and settles which of two
  // equal names a lookup meets first.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  for (const auto& e : entries) {
    // A manifest does not end the search of its folder, so templates nested beside it are found
    // too.
    if (e.path().filename() == kManifestFileName) {
      out.push_back(build_installed_template(e.path()));
    } else if (e.is_directory(ec) && !e.is_symlink(ec)) {
      discover(e.path(), out, depth + 1);
    }
  }
}

}  // namespace

std::vector<InstalledTemplate> find_installed_templates(const fs::path& folder) {
  std::vector<InstalledTemplate> out;
  discover(folder, out, 0);
  return out;
}

// The first match wins. The list is taken by value so that the match can be moved out of it.
std::optional<InstalledTemplate> find_template_by_name(std::vector<InstalledTemplate> templates, std::string_view name) {
  std::string wanted = support::unicode::unicode_lower(name);
  for (auto& t : templates) {
    if (support::unicode::unicode_lower(t.display_name()) == wanted) return std::move(t);
  }
  return std::nullopt;
}

// The Installed part is written and flushed before the Default folder is looked up, so it has
// already been printed if that lookup fails.
Result<> list_templates(std::FILE* out) {
  auto installed = config::templates_dir();
  if (!installed) return std::unexpected(TemplateError::kelv_dir(installed.error()));
  std::string text = "Installed: \n";
  for (const auto& t : find_installed_templates(*installed)) text += "  - " + t.display_name() + "\n";
  std::fputs(text.c_str(), out);
  std::fflush(out);
  auto defaults = config::kelv_home_templates_dir();
  if (!defaults) return std::unexpected(TemplateError::kelv_dir(defaults.error()));
  text = "Default: \n";
  for (const auto& t : find_installed_templates(*defaults)) text += "  - " + t.display_name() + "\n";
  std::fputs(text.c_str(), out);
  std::fflush(out);
  return {};
}

}  // namespace kelv::tpl
