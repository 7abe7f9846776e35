/*
 * Keeps parsed templates by name and passes them to the renderer. Text is parsed before the map is
 * touched, so a refused template leaves the registered ones as they were. Rendering hands over the
 * whole map, because includes and extends are looked up by name only then; templates can therefore
 * be registered in any order.
 */
#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "ast.h"
#include "support/glob.h"
#include "template/template.h"

namespace tmpl {

Environment::Environment() = default;
Environment::~Environment() = default;
// Copies the map but shares the parsed templates, which are const; registering in one copy does
// not affect the other.
Environment::Environment(const Environment&) = default;
Environment& Environment::operator=(const Environment&) = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

std::expected<void, Error> Environment::add_template(std::string name, std::string text) {
  // The name is copied here because it is still needed as the map key below.
  auto parsed = detail::parse(name, std::move(text));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  templates_.insert_or_assign(std::move(name), std::move(*parsed));
  return {};
}

std::expected<void, Error> Environment::add_glob(const std::filesystem::path& root, std::string_view pattern) {
  // Only the pattern may act as a glob: the root is escaped, so a directory named "a[1]" matches
  // literally.
  const std::string full = support::glob::escape(root.string()) + "/" + std::string(pattern);
  auto paths = support::glob::expand(full);
  if (!paths) return std::unexpected(Error{ErrorKind::Syntax, std::string(pattern), 0, 0, paths.error().display()});
  // Parse everything first, so that a failure leaves the environment as it was.
  std::vector<std::pair<std::string, std::shared_ptr<const detail::Template>>> loaded;
  for (const auto& path : *paths) {
    std::error_code ec;
    // With an error code this answers false instead of throwing, so directories and paths that
    // cannot be examined are skipped.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    // Root "/srv/t" and file "/srv/t/mail/a.html" give the name "mail/a.html", which is what
    // include and extends must use.
    std::string name = path.lexically_relative(root).generic_string();
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
      return std::unexpected(Error{ErrorKind::Io, name, 0, 0, fmt::format("cannot open {}", path.string())});
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(Error{ErrorKind::Io, name, 0, 0, fmt::format("cannot read {}", path.string())});
    auto parsed = detail::parse(name, std::move(text).str());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    loaded.emplace_back(std::move(name), std::move(*parsed));
  }
  // Reached only once every file has parsed; names already registered are replaced.
  for (auto& [name, t] : loaded) templates_.insert_or_assign(std::move(name), std::move(t));
  return {};
}

// The order comes from the map, which sorts its keys by byte value.
std::vector<std::string> Environment::template_names() const {
  std::vector<std::string> names;
  names.reserve(templates_.size());
  for (const auto& entry : templates_) names.push_back(entry.first);
  return names;
}

bool Environment::has_template(std::string_view name) const { return templates_.find(name) != templates_.end(); }

std::expected<std::string, Error> Environment::render(std::string_view name, const Value& context) const {
  const auto it = templates_.find(name);
  if (it == templates_.end())
    return std::unexpected(Error{ErrorKind::UnknownTemplate, std::string(name), 0, 0, "no template of this name is registered"});
  // The template and the map are borrowed, not copied, so the environment must not be changed
  // while a rendering runs.
  return detail::render(*it->second, templates_, context);
}

std::expected<std::string, Error> Environment::render_string(std::string_view text, const Value& context,
                                                             std::string_view name_for_errors) const {
  // The parsed text lives only for this call. Its name also decides escaping: the default
  // "<string>" has no HTML ending, so output is not escaped.
  auto parsed = detail::parse(std::string(name_for_errors), std::string(text));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return detail::render(**parsed, templates_, context);
}

}  // namespace tmpl
