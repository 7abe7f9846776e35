/*
 * Renders one template file with answers asked from the user and writes the result to out. The
 * manifest is searched from the start folder upwards, its variables are prompted for, and the
 * answers go to the template engine. The engine loads its templates from the start folder, even
 * when the manifest was found in a parent.
 */
#include "kelv-command-template/test_template.h"

#include <fmt/format.h>

#include "internal.h"
#include "kelv-command-template/manifest.h"
#include "kelv-command-template/variables.h"

namespace kelv::tpl {

namespace fs = std::filesystem;

Result<> test_template(const std::string& template_file, const std::optional<std::string>& template_path,
                       const support::prompt::Terminal& term, std::FILE* out) {
  std::error_code ec;
  fs::path start = template_path ? fs::path(*template_path) : fs::current_path(ec);
  // Only current_path can have set ec here; with a given template_path it is still clear.
  if (ec) return std::unexpected(TemplateError::io(ec));
  std::optional<fs::path> manifest;
  for (fs::path dir = start; !dir.empty();) {
    fs::path candidate = dir.string() + "/" + std::string(kManifestFileName);
    if (fs::is_regular_file(candidate, ec)) {
      manifest = candidate;
      break;
    }
    fs::path parent = dir.parent_path();
    // The root is its own parent, so this ends the search for an absolute path: /a/b tries /a/b,
    // /a and /. A relative path ends when its parent is empty.
    if (parent == dir) break;
    dir = parent;
  }
  if (!manifest)
    return std::unexpected(TemplateError::invalid_input(
        fmt::format("No {} in {} or its parent folders", kManifestFileName, start.string())));
  auto definition = load_template_definition(*manifest);
  if (!definition) return std::unexpected(definition.error());
  auto answers = prompt_template_variables(*definition, term);
  if (!answers) return std::unexpected(answers.error());
  tmpl::Environment env;
  if (auto loaded = env.add_glob(start, "*"); !loaded) return std::unexpected(TemplateError::engine(loaded.error().display()));
  auto text = env.render(template_file, to_engine_value(*answers));
  if (!text) return std::unexpected(TemplateError::engine(text.error().display()));
  std::string output = "Output:\n" + *text + "\n";
  std::fwrite(output.data(), 1, output.size(), out);
  std::fflush(out);
  return {};
}

}  // namespace kelv::tpl
