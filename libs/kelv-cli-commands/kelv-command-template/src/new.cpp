/*
 * Creates a new project in a temporary staging folder and copies it into the target folder once it
 * is complete. new_project picks one of two roads: create_from_template renders an installed
 * template, and new_component generates code from an OpenAPI specification. NewProjectContext
 * carries the state between the steps: a road sets name, prepare_project_folder sets overwrite,
 * and the final copy and workspace entry rely on both. A road answers true for a project ready to
 * copy, false for a cancelled run, and an error otherwise. The kelv.toml workspace file is updated
 * last.
 */
#include "kelv-command-template/new.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kelv-command-template/commands.h"
#include "kelv-command-template/installed.h"
#include "kelv-command-template/kelvbar.h"
#include "kelv-command-template/manifest.h"
#include "kelv-command-template/required_dependencies.h"
#include "kelv-config/dirs.h"
#include "kelv-config/reader.h"
#include "kelv-config/workspace.h"
#include "internal.h"
#include "support/ascii.h"
#include "support/atomic_file.h"
#include "support/copy.h"
#include "support/ignore.h"
#include "support/utf8.h"
#include "telemetry/log.h"
#include "template/template.h"

namespace kelv::tpl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNewTarget = "Kelv::New";
constexpr std::string_view kRoadTarget = "kelv_command_template::new";

}  // namespace

// The name is joined to the staging and target folders as one path component. An empty name or "."
// would mean the folder itself, ".." its parent, "/" would reach another level, and a NUL would
// end the path early in system calls.
Result<> check_project_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(TemplateError::invalid_input(
        fmt::format("The project name `{}` is not a plain folder name (not empty, \".\" or \"..\", without \"/\")",
                    name)));
  }
  return {};
}

Result<fs::path> prepare_project_folder(NewProjectContext& context, std::string_view name, bool interactive, bool force,
                                        const support::prompt::Terminal& term) {
  // The name is checked before any path is built from it, because both roads pass in text that
  // comes from the user.
  if (auto ok = check_project_name(name); !ok) return std::unexpected(ok.error());
  fs::path staging = context.staging_folder / name;
  fs::path project = context.target_folder / name;
  std::error_code ec;
  // Nothing is created or deleted here. The result is only the staging path to write to, and the
  // existing project stays untouched until new_project copies over it.
  if (!fs::exists(project, ec)) return staging;  // a failed query counts as absent
  // force is tested before interactive, so a forced run replaces an existing folder without a
  // question, even at a terminal.
  if (force) {
    context.overwrite = true;
    return staging;
  }
  if (!interactive) return std::unexpected(TemplateError::invalid_input("Missing parameter `force` or interactive prompt"));
  // The order matters: the prompt answers with an index, and index 0 is read below as a refusal.
  const std::vector<std::string> items = {"No", "Yes"};
  auto answer = support::prompt::choose(
      fmt::format("Folder {} already exists, do you want to overwrite it?", project.string()), items, std::nullopt,
      support::prompt::colorful_theme(), term);
  if (!answer) return std::unexpected(TemplateError::prompt(answer.error().display()));
  if (*answer == 0) return std::unexpected(TemplateError::path_already_exists(project));
  // Reached only after "Yes". new_project hands this flag to the copy step, which may then replace
  // existing files.
  context.overwrite = true;
  return staging;
}

// ---------------------------------------------------------------------------------------------
// Rendering

tmpl::Value to_engine_value(const nlohmann::json& j) {
  // Lists and objects are converted recursively, so the nesting of the JSON value is kept.
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return tmpl::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return tmpl::Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // The engine value is built from a signed 64-bit integer or a double. Numbers up to
      // 9223372036854775807 stay exact; a larger one such as 18446744073709551615 becomes a double
      // and loses its low digits.
      return u <= static_cast<std::uint64_t>(INT64_MAX) ? tmpl::Value(static_cast<std::int64_t>(u))
                                                        : tmpl::Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return tmpl::Value(j.get<double>());
    case nlohmann::json::value_t::string: return tmpl::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      auto list = tmpl::Value::list();
      for (const auto& item : j) list.push_back(to_engine_value(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      auto map = tmpl::Value::map();
      for (const auto& [k, v] : j.items()) map.set(k, to_engine_value(v));
      return map;
    }
    // Null ends up here, as do the binary and discarded kinds of the JSON library, and each gives
    // a default-constructed value.
    default: return tmpl::Value();
  }
}

namespace {

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(TemplateError::io(std::error_code(errno, std::generic_category())));
  std::ostringstream text;
  text << in.rdbuf();
  // Only bad() is tested, on the input stream. For an empty file the insertion sets the fail bit
  // of the output stream instead, so an empty file correctly yields an empty string.
  if (in.bad()) return std::unexpected(TemplateError::io(std::error_code(errno, std::generic_category())));
  return text.str();
}

Result<> write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(TemplateError::io(std::error_code(errno, std::generic_category())));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a write that fails late, for example on a full disk, is seen by
  // the test that follows. Without it the error would be lost in the destructor.
  out.close();
  if (!out) return std::unexpected(TemplateError::io(std::error_code(errno, std::generic_category())));
  return {};
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again and the loop ends. The pattern must not be empty, since an empty one
// matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// The path of `path` below `base`, component by component; none when it is not below.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    // A base with a trailing slash ends in an empty component, which has no counterpart in the
    // path and is skipped.
    if (b->empty()) continue;
    // Whole components are compared, so "/a/bc" is not below "/a/b", while "/a/b/c" gives "c".
    // Equal paths give an empty path rather than none, and callers that need a file name must test
    // for that.
    if (p == path.end() || *p != *b) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

}  // namespace

Result<> render_project_files(const fs::path& template_folder, const fs::path& project_folder,
                              std::string_view project_name, const TemplateContext& context, bool interactive) {
  // Works in two passes: every template file is loaded into the environment first, and only then
  // is output written. A file that can't be read, isn't UTF-8 or is refused by the engine
  // therefore stops the run before anything is rendered.
  tmpl::Environment env;
  support::ignore::WalkOptions walk_options{.ignore_file_names = {".ignore", ".kelvignore"}, .parents = true};
  auto entries = support::ignore::walk(template_folder, walk_options);
  if (!entries) return std::unexpected(TemplateError::git_ignore(entries.error().display()));
  std::error_code ec;
  // The entries are made canonical below, so the base must be too. If the template folder were
  // reached through a link, no canonical entry would start with the unresolved path and each one
  // would fail.
  const fs::path canonical_folder = fs::canonical(template_folder, ec);
  if (ec) return std::unexpected(TemplateError::io(ec));
  for (const auto& entry : *entries) {
    // Folders are skipped and later recreated from the file names, so an empty template folder
    // does not appear in the project.
    if (!fs::is_regular_file(entry.path, ec)) continue;  // follows a link to its target
    fs::path canonical = fs::canonical(entry.path, ec);
    if (ec) return std::unexpected(TemplateError::io(ec));
    // A link to a file inside the template takes the relative name of its target; a link that
    // leads out of the template folder has no such name and ends the run with an error.
    auto relative = strip_prefix(canonical, canonical_folder);
    if (!relative || relative->empty()) return std::unexpected(TemplateError::strip_prefix());
    std::string name = relative->generic_string();
    if (!support::utf8::valid(name))
      return std::unexpected(TemplateError::engine(fmt::format("{}: the file name is not UTF-8 text", name)));
    // Only this exact spelling is replaced in paths: with the project name "shop",
    // "src/{{name}}.ts" becomes "src/shop.ts". The name is stored under the result, which later
    // serves as the output path.
    replace_all(name, "{{name}}", project_name);
    auto text = read_file(entry.path);
    if (!text) return std::unexpected(text.error());
    if (!support::utf8::valid(*text))
      return std::unexpected(TemplateError::engine(fmt::format("{}: stream did not contain valid UTF-8", name)));
    if (auto added = env.add_template(name, std::move(*text)); !added)
      return std::unexpected(TemplateError::engine(added.error().display()));
  }

  // Converted once and shared by all templates, since the answers do not change between files.
  const tmpl::Value engine_context = to_engine_value(context);
  const std::vector<std::string> names = env.template_names();
  KelvBar bar(names.size(), interactive);
  bar.apply_style();
  for (const auto& name : names) {
    fs::path target = project_folder / name;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(TemplateError::io(ec));
    // The name is the full path relative to the template, so only an overlay at the template's
    // root is meant. It is rendered and merged into a package.json already in the staging folder,
    // for instance from a pre-command, and is not written out under its own name.
    if (name == "package.kelv.json") {
      fs::path package = project_folder / "package.json";
      if (fs::exists(package, ec)) {
        auto existing = read_file(package);
        if (!existing) return std::unexpected(existing.error());
        auto overlay = env.render(name, engine_context);
        if (!overlay) return std::unexpected(TemplateError::engine(overlay.error().display()));
        std::string trigger = "/";
        // A missing key keeps "/" as the trigger path; a value that is not a string gives an empty
        // text instead of a type error.
        if (auto it = context.find("http_trigger_path"); it != context.end())
          trigger = it->is_string() ? it->get<std::string>() : std::string();
        auto merged = merge_package_json(*existing, *overlay, trigger);
        if (!merged) return std::unexpected(std::move(merged.error()));
        if (auto w = write_file(package, *merged); !w) return w;
      }
    } else {
      auto rendered = env.render(name, engine_context);
      if (!rendered) return std::unexpected(TemplateError::engine(rendered.error().display()));
      if (auto w = write_file(target, *rendered); !w) return w;
    }
    bar.advance();
    bar.print_line(fmt::format("Rendered Template: \"{}\"", target.string()));
  }
  bar.finish("Success");
  return {};
}

// Merges the rendered overlay into a package.json and returns the new text. For scripts the
// overlay wins, apart from "build:frontend"; for devDependencies the existing entries win; other
// overlay keys are ignored. Neither section is created when the existing file lacks it. The JSON
// library keeps object keys sorted, so the result lists them alphabetically.
Result<std::string> merge_package_json(std::string_view existing, std::string_view overlay_text,
                                       std::string_view trigger_path) {
  // The project reader gives the error texts ("... at line L column C").
  if (auto r = config::reader::parse_json(existing); !r)
    return std::unexpected(TemplateError::merging_package_json(r.error().display()));
  if (auto r = config::reader::parse_json(overlay_text); !r)
    return std::unexpected(TemplateError::merging_package_json(r.error().display()));
  // With exceptions turned off, a text this parser refuses gives a discarded value, for which
  // is_object() is false, so the existing text would be returned unchanged.
  nlohmann::json base = nlohmann::json::parse(existing, nullptr, false);
  nlohmann::json overlay = nlohmann::json::parse(overlay_text, nullptr, false);
  if (!base.is_object()) return std::string(existing);
  if (auto scripts = base.find("scripts"); scripts != base.end() && scripts->is_object()) {
    // The project's own build command moves to "build:frontend", which frees "build" for the
    // overlay's command.
    if (auto build = scripts->find("build"); build != scripts->end()) {
      // Copied before the erase, which destroys the element the iterator points to.
      nlohmann::json old = *build;
      scripts->erase(build);
      if (old.is_string()) {
        std::string text = old.get<std::string>();
        // Trimming only serves the test, so trailing blanks don't hide the command. "tsc && vite
        // build" matches as well, while "vite build --minify" does not and is moved unchanged.
        if (support::ascii::trim(text).ends_with("vite build")) {
          std::string base_path(trigger_path);
          std::erase(base_path, '*');
          old = text + " --base " + base_path;
        }
      }
      (*scripts)["build:frontend"] = old;
    }
    if (auto o = overlay.find("scripts"); overlay.is_object() && o != overlay.end() && o->is_object()) {
      for (const auto& [key, value] : o->items()) {
        // Skipping this key protects the command that was just moved from being overwritten by the
        // overlay.
        if (key != "build:frontend") (*scripts)[key] = value;
      }
    }
  }
  if (overlay.is_object()) {
    auto mine = base.find("devDependencies");
    auto theirs = overlay.find("devDependencies");
    if (mine != base.end() && theirs != overlay.end() && mine->is_object() && theirs->is_object()) {
      for (const auto& [key, value] : theirs->items()) {
        // A package the project already lists keeps its version; only absent ones are added.
        if (!mine->contains(key)) (*mine)[key] = value;
      }
    }
  }
  return base.dump(2);
}

// ---------------------------------------------------------------------------------------------
// Workspace

std::pair<bool, fs::path> find_workspace_file(const fs::path& folder) {
  fs::path dir = folder;
  // Looks in the folder itself and at most three parents. From /a/b/c/d/e the last place tried is
  // /a/b/kelv.toml.
  for (int level = 0; level < 4; ++level) {
    fs::path candidate = dir / "kelv.toml";
    std::error_code ec;
    if (fs::exists(candidate, ec)) return {true, candidate};
    // The parent of a root path is the root itself, so the equality test ends the climb there.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  // When none is found, the path tells the caller where to create the file.
  return {false, folder / "kelv.toml"};
}

// Scans the text once with a small state machine, so that brackets, quotes and key names inside
// strings and comments are not taken for structure. Gives none when no such array is found, and
// the caller then rewrites the file from its parsed record.
std::optional<std::string> append_to_components(std::string_view text, std::string_view entry) {
  // Finds the top-level `components = [ ... ]` in the file's text and inserts the entry before its
  // closing bracket, leaving everything else as written.
  enum class S { Normal, Basic, Literal, MultiBasic, MultiLiteral, Comment };
  S s = S::Normal;
  // Counts open brackets and braces. Before the array is found, 0 means top level; afterwards, 1
  // means directly inside components.
  int depth = 0;
  // True while only blanks have been seen on the current line. Newlines inside multi-line strings
  // don't set it, so a look-alike key in such a string is ignored.
  bool line_start = true;
  std::size_t open = std::string_view::npos;
  // Offset of the last character in the array that is neither blank nor part of a comment.
  // Inserting behind it keeps the new entry out of a trailing comment.
  std::size_t last_significant = std::string_view::npos;
  // A string inside the array ends at its closing quote.
  auto closed = [&](std::size_t at) {
    if (open != std::string_view::npos) last_significant = at;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (s) {
      case S::Comment:
        if (c == '\n') s = S::Normal, line_start = true;
        continue;
      case S::Basic:
        // Skips the escaped character, so \" does not end the string. Literal strings have no
        // escapes in TOML and need no such step.
        if (c == '\\') ++i;
        else if (c == '"') s = S::Normal, closed(i);
        continue;
      case S::Literal:
        if (c == '\'') s = S::Normal, closed(i);
        continue;
      case S::MultiBasic:
        if (c == '\\') ++i;
        else if (text.substr(i, 3) == "\"\"\"") i += 2, s = S::Normal, closed(i);
        continue;
      case S::MultiLiteral:
        if (text.substr(i, 3) == "'''") i += 2, s = S::Normal, closed(i);
        continue;
      case S::Normal: break;
    }
    if (c == '\n') {
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (open != std::string_view::npos && depth >= 1 && c != ']' && c != '#') last_significant = i;
    if (c == '#') {
      s = S::Comment;
      continue;
    }
    if (c == '"') {
      // Stepping over two more quotes leaves i on the third, so the loop goes on with the string's
      // content. An empty string "" is not mistaken for this, as it lacks the third quote.
      s = text.substr(i, 3) == "\"\"\"" ? (i += 2, S::MultiBasic) : S::Basic;
      if (open == std::string_view::npos && depth == 0 && line_start) {
        if (text.substr(i, 12) == "\"components\"") {
          // a quoted key: handled below like the bare one
          std::size_t j = i + 12;
          while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
          if (j < text.size() && text[j] == '=') {
            ++j;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
            if (j < text.size() && text[j] == '[') {
              // Undoes the string state set above, because the quoted key has been consumed as a
              // whole and scanning resumes right after the opening bracket.
              s = S::Normal;
              open = j;
              depth = 1;
              i = j;
              line_start = false;
              continue;
            }
          }
        }
      }
      line_start = false;
      continue;
    }
    if (c == '\'') {
      s = text.substr(i, 3) == "'''" ? (i += 2, S::MultiLiteral) : S::Literal;
      line_start = false;
      continue;
    }
    if (open == std::string_view::npos) {
      // The depth test tells a header from a line that starts with a nested bracket inside another
      // multi-line array. Keys after a header belong to that table, so the search can end.
      if (depth == 0 && line_start && c == '[') return std::nullopt;  // a table header: not at top level
      // The next character after blanks must be "=", so a longer key such as "components_dir" does
      // not match.
      if (depth == 0 && line_start && text.substr(i, 10) == "components") {
        std::size_t j = i + 10;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j < text.size() && text[j] == '=') {
          ++j;
          while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
          if (j < text.size() && text[j] == '[') {
            open = j;
            depth = 1;
            i = j;
            line_start = false;
            continue;
          }
        }
      }
      // Arrays and inline tables of other keys are tracked so that their inner lines are not
      // treated as top level.
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      line_start = false;
      continue;
    }
    line_start = false;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (--depth == 0) {
        // The escapes that JSON writes in a string are also valid in a TOML basic string, so the
        // JSON library can do the quoting.
        std::string quoted = nlohmann::json(std::string(entry)).dump();
        std::string out(text);
        if (last_significant == std::string_view::npos) {
          // No element yet: [] becomes ["shop"], and an array holding only a comment gets the
          // entry right behind its opening bracket.
          out.insert(open + 1, quoted);
        } else if (text[last_significant] == ',') {
          // A trailing comma is reused: ["a",] becomes ["a", "shop"].
          out.insert(last_significant + 1, " " + quoted);
        } else {
          // Without a trailing comma one is added: ["a"] becomes ["a", "shop"].
          out.insert(last_significant + 1, ", " + quoted);
        }
        return out;
      }
    }
  }
  return std::nullopt;
}

Result<> add_component_to_workspace(const NewProjectContext& context) {
  if (!context.use_workspace) return {};
  // The search starts at the target folder, so a project made a few levels below a workspace joins
  // it instead of starting another.
  auto [found, path] = find_workspace_file(context.target_folder);
  telemetry::debug(kNewTarget,
                   fmt::format("Workspace exists {}, workspace location: {}", found ? "true" : "false", path.string()));
  if (!found) {
    config::WorkspaceFile file;
    // The new file lies in the target folder, the direct parent of the project, so the bare name
    // is already the relative path.
    file.components.push_back(context.name);
    if (auto ec = support::write_file_atomic(path, file.to_toml(), 0666); ec)
      return std::unexpected(TemplateError::io(ec));
    return {};
  }
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  // Parsed before any edit, so a malformed file is reported and left as it is.
  auto workspace = config::parse_workspace_file(*text);
  if (!workspace) return std::unexpected(TemplateError::toml_deserialize(workspace.error().display()));
  if (!path.has_parent_path()) return std::unexpected(TemplateError::workspace_parent(path.string()));
  // Entries are relative to the folder of kelv.toml: with /w/kelv.toml and the project
  // /w/apps/shop the entry is "apps/shop".
  auto entry_path = strip_prefix(context.project_folder(), path.parent_path());
  if (!entry_path) return std::unexpected(TemplateError::strip_prefix());
  const std::string entry = entry_path->string();
  telemetry::debug(kNewTarget, "Workspace package_name " + context.name);
  for (const auto& c : workspace->components) {
    // Happens when an existing project is overwritten; a second entry would list the component
    // twice.
    if (c == entry) return {};  // listed already
  }
  std::optional<std::string> updated = append_to_components(*text, entry);
  if (updated) {
    // The edit must read back as the same record with the entry appended.
    auto check = config::parse_workspace_file(*updated);
    auto expected = *workspace;
    expected.components.push_back(entry);
    // The scanner knows only part of TOML, so its result is parsed again and dropped when the
    // component list is not exactly the old one plus the entry.
    if (!check || check->components != expected.components) updated.reset();
  }
  if (!updated) {
    // Fallback without a usable text edit, such as when the file has no components key: the file
    // is written anew from the parsed record, not from its original text.
    config::WorkspaceFile file = *workspace;
    file.components.push_back(entry);
    updated = file.to_toml();
  }
  if (auto ec = support::write_file_atomic(path, *updated, 0666); ec) return std::unexpected(TemplateError::io(ec));
  return {};
}

// ---------------------------------------------------------------------------------------------
// The template road

Result<bool> create_from_template(NewProjectContext& context, std::string_view template_name,
                                  const NewOptions& options) {
  // Templates in the Kelv home folder are searched first; the user's folder is consulted only when
  // the name is not found there.
  auto home = config::kelv_home_templates_dir();
  if (!home) return std::unexpected(TemplateError::kelv_dir(home.error()));
  auto found = find_template_by_name(find_installed_templates(*home), template_name);
  if (!found) {
    auto user = config::templates_dir();
    if (!user) return std::unexpected(TemplateError::kelv_dir(user.error()));
    found = find_template_by_name(find_installed_templates(*user), template_name);
  }
  if (!found) return std::unexpected(TemplateError::not_installed(std::string(template_name)));
  std::error_code ec;
  // A template whose manifest is gone counts as not installed, which gives the user a clearer
  // error than a failed read.
  if (!fs::exists(found->manifest_path, ec)) return std::unexpected(TemplateError::not_installed(std::string(template_name)));

  auto definition = load_template_definition(found->manifest_path);
  if (!definition) return std::unexpected(definition.error());
  auto cancel = check_required_dependencies(definition->dependency, definition->required_rust_targets,
                                            definition->required_envs, definition->requires_wasi_sdk, options.term);
  if (!cancel) return std::unexpected(cancel.error());
  // True means the run is to stop without an error; answering false lets new_project clean up and
  // end successfully.
  if (*cancel) {
    telemetry::info(kRoadTarget, "Exiting without creating a new application...");
    return false;
  }
  auto answers = prompt_template_variables(*definition, options.term);
  if (!answers) return std::unexpected(answers.error());
  // The project name comes from the template's own variables here, so a definition that yields no
  // "name" value can't be used.
  auto name = answers->find("name");
  if (name == answers->end()) return std::unexpected(TemplateError::missing_expected_value("name"));
  if (!name->is_string()) return std::unexpected(TemplateError::invalid_type("name", "string"));
  context.name = name->get<std::string>();
  auto staging = prepare_project_folder(context, context.name, options.interactive, options.force, options.term);
  if (!staging) return std::unexpected(staging.error());
  // Runs before rendering so that a package.json these commands leave in the staging folder is
  // there for the overlay merge, and after prepare_project_folder so that a refused overwrite
  // starts no command.
  if (auto r = run_pre_commands(*definition, *staging, *answers); !r) return std::unexpected(r.error());
  if (auto r = render_project_files(found->path, *staging, context.name, *answers, options.interactive); !r)
    return std::unexpected(r.error());
  return true;
}

// ---------------------------------------------------------------------------------------------
// The command

namespace {

Result<fs::path> make_staging_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(TemplateError::io(ec));
  std::string pattern = (tmp / "kelvXXXXXX").string();
  // mkdtemp replaces the six X characters in place and creates the folder, so it needs a writable
  // buffer, and pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(TemplateError::io(std::error_code(errno, std::generic_category())));
  return fs::path(pattern);
}

// Used when a run fails or is cancelled. A failed removal is only logged, so it doesn't replace
// the result the caller is about to return.
void remove_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) telemetry::warn(kNewTarget, fmt::format("Could not remove the staging folder {}: {}", staging.string(), ec.message()));
}

Result<bool> choose_and_run(NewProjectContext& context, const NewOptions& options, const GeneratorDriver& driver) {
  auto user = config::templates_dir();
  if (!user) return std::unexpected(TemplateError::kelv_dir(user.error()));
  telemetry::debug(kNewTarget, "Looking for templates in " + user->string());
  auto home = config::kelv_home_templates_dir();
  if (!home) return std::unexpected(TemplateError::kelv_dir(home.error()));
  auto home_templates = find_installed_templates(*home);
  auto user_templates = find_installed_templates(*user);
  // Nothing to make a project from is a failure of the command (a script must not go on as if a
  // project had been made); the error report shows the sentence at error level.
  if (home_templates.empty() && user_templates.empty()) {
    return std::unexpected(TemplateError::invalid_input("No templates is installed. See Kelv template install command"));
  }
  std::vector<std::string> items;
  // User templates come first, then those from the Kelv home folder. The OpenAPI choice must stay
  // last, because it is recognised by its position.
  for (const auto& t : user_templates) items.push_back(t.display_name());
  for (const auto& t : home_templates) items.push_back(t.display_name());
  items.emplace_back("openapi-specification");
  auto chosen = support::prompt::choose("Select template: ", items, 0, support::prompt::colorful_theme(), options.term);
  if (!chosen) return std::unexpected(TemplateError::prompt(chosen.error().display()));
  // No specification is passed on, so new_component asks for it, or fails when the run is not
  // interactive.
  if (*chosen + 1 == items.size()) return new_component(std::nullopt, context, options, driver);
  return create_from_template(context, items[*chosen], options);
}

}  // namespace

Result<> new_project(const NewOptions& options, const GeneratorDriver& driver) {
  auto staging = make_staging_folder();
  if (!staging) return std::unexpected(staging.error());
  std::error_code ec;
  // ec can only be set by current_path; with a given path it keeps its initial success value.
  fs::path target = options.path ? fs::path(*options.path) : fs::current_path(ec);
  if (ec) {
    remove_staging(*staging);
    return std::unexpected(TemplateError::io(ec));
  }
  target = fs::absolute(target, ec).lexically_normal();
  // Normalizing "/w/apps/" keeps the trailing slash, which would make the workspace search spend a
  // level on the same folder twice. The parent path "/w/apps" drops it; a root path is left alone.
  if (!target.has_filename() && target.has_parent_path() && target != target.root_path()) target = target.parent_path();
  NewProjectContext context{.target_folder = target, .staging_folder = *staging, .use_workspace = options.use_workspace};

  // Running the choice in a lambda gathers the outcome of each road in one value, so the cleanup
  // below is written once. Exactly one of template and specification selects its road directly;
  // both or neither lead to the menu.
  Result<bool> road = [&]() -> Result<bool> {
    if (options.template_ && !options.specification) return create_from_template(context, *options.template_, options);
    if (!options.template_ && options.specification)
      return new_component(options.specification, context, options, driver);
    return choose_and_run(context, options, driver);
  }();
  if (!road) {
    remove_staging(*staging);
    return std::unexpected(road.error());
  }
  // A cancelled run counts as success, but nothing is copied and no workspace entry is made.
  if (!*road) {
    remove_staging(*staging);
    return {};
  }
  // The workspace file is updated once the project is in place, so a failed copy leaves no entry
  // that points at nothing.
  auto finish = [&]() -> Result<> {
    const fs::path project = context.project_folder();
    std::error_code e;
    if (!fs::exists(project, e)) {
      fs::create_directories(project, e);
      if (e) return std::unexpected(TemplateError::io(e));
    }
    // overwrite is true only when prepare_project_folder met an existing folder and force or the
    // user's "Yes" allowed replacing it.
    support::copy::CopyOptions copy{.overwrite = context.overwrite, .buffer_size = 64000};
    // The staged project folder is copied as an item into its future parent, so the target here is
    // the target folder and not the project folder.
    if (auto copied = support::copy::copy_items(context.staging_project_folder(), context.target_folder, copy); !copied)
      return std::unexpected(TemplateError::failed_to_copy(std::string(copied.error().debug()), copied.error().display()));
    if (auto r = add_component_to_workspace(context); !r) return r;
    telemetry::info(kNewTarget, "New component created: " + project.string());
    return {};
  }();
  if (!finish) {
    remove_staging(*staging);
    return finish;
  }
  // Here a failed removal is returned as an error, unlike in remove_staging, as there is no
  // earlier result to protect.
  fs::remove_all(*staging, ec);
  if (ec) return std::unexpected(TemplateError::io(ec));
  return {};
}

}  // namespace kelv::tpl
