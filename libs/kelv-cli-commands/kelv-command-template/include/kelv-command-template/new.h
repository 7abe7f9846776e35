// `kelv new`: a component project from a template (or from an OpenAPI specification through the
// generators), produced in a staging folder and copied into place only when everything worked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelv-command-template/error.h"
#include "kelv-command-template/generator.h"
#include "kelv-command-template/variables.h"
#include "support/prompt.h"

namespace kelv::tpl {

// The options of `kelv new` as the command line gives them.
struct NewOptions {
  std::optional<std::string> template_;
  std::optional<std::string> specification;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> language;
  std::optional<std::string> version;
  std::optional<std::string> base_path;
  bool force = false;
  bool use_workspace = false;
  bool interactive = false;  // prompts may be shown
  support::prompt::Terminal term{};  // where every question of the run is asked
};

// The state of one run, shared by its roads and the finishing steps.
struct NewProjectContext {
  std::string name;                     // set by the road
  std::filesystem::path target_folder;  // `path`, else the current folder
  std::filesystem::path staging_folder;
  bool use_workspace = false;
  bool overwrite = false;               // set when the project folder exists and may be replaced

  std::filesystem::path project_folder() const { return target_folder / name; }
  std::filesystem::path staging_project_folder() const { return staging_folder / name; }
};

// The project name must be one plain folder name: not empty, not "." or "..", no "/" (and no NUL).
Result<> check_project_name(std::string_view name);

// The existing-folder rule: returns the staging project folder; sets `overwrite` when the project
// folder exists and `force` is set or the user answers "Yes". Refuses a name that is not a plain
// folder name before anything else.
Result<std::filesystem::path> prepare_project_folder(NewProjectContext& context, std::string_view name,
                                                     bool interactive, bool force,
                                                     const support::prompt::Terminal& term = {});

// The template road: true when the project was produced in the staging project folder.
Result<bool> create_from_template(NewProjectContext& context, std::string_view template_name,
                                  const NewOptions& options);

// Registers every file of `template_folder` (ignore files `.ignore`/`.kelvignore` applied, "{{name}}"
// in paths replaced) and renders them into `project_folder`; "package.kelv.json" is merged into
// the project's package.json instead of being written.
Result<> render_project_files(const std::filesystem::path& template_folder, const std::filesystem::path& project_folder,
                              std::string_view project_name, const TemplateContext& context, bool interactive);

// Merges the rendered "package.kelv.json" into package.json's text: FailedMergingPackageJson
// quoting the JSON reader's error text on failure. Keys sorted, two spaces of indentation.
Result<std::string> merge_package_json(std::string_view existing, std::string_view overlay,
                                       std::string_view trigger_path);

// The nearest kelv.toml in `folder` or up to three folders above it: (found, path); when none is
// found, (false, folder/kelv.toml).
std::pair<bool, std::filesystem::path> find_workspace_file(const std::filesystem::path& folder);

// Enters the project in the workspace file when `use_workspace` is set (a new kelv.toml in the
// target folder when none is found). The entry is added to the file's own text, so comments and
// other keys stay; an entry already listed is not added again.
Result<> add_component_to_workspace(const NewProjectContext& context);

// The OpenAPI road: true when the project was produced in the staging project folder.
Result<bool> new_component(const std::optional<std::string>& specification, NewProjectContext& context,
                           const NewOptions& options, const GeneratorDriver& driver);

// The whole `kelv new`.
Result<> new_project(const NewOptions& options, const GeneratorDriver& driver = unavailable_generator());

}  // namespace kelv::tpl
