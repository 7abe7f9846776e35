// The OpenAPI road of `kelv new`.
#include <fmt/format.h>

#include <fstream>

#include "internal.h"
#include "kelv-command-template/kelvbar.h"
#include "kelv-command-template/new.h"
#include "kelv-command-template/required_dependencies.h"
#include "support/semver.h"
#include "telemetry/log.h"

namespace kelv::tpl {

namespace fs = std::filesystem;
namespace prompt = support::prompt;

namespace {

constexpr std::string_view kRoadTarget = "kelv_command_template::new";
constexpr std::string_view kRustInstallUrl = "https://www.rust-lang.org/tools/install";
constexpr std::string_view kDotnetSdkUrl = "https://dotnet.microsoft.com/en-us/download/dotnet/10.0";

// Shared error for a value that was not given as an option and can't be asked for, because the run
// is not interactive.
TemplateError missing(std::string_view what) {
  return TemplateError::invalid_input(fmt::format("Missing parameter `{}` or interactive prompt", what));
}

const char* kSemverMessage = "The value needs to follow the Semantic Versioning format.";

// Chooses the format from the extension alone and records the path without opening the file. The
// comparison is case-sensitive, so "api.yml" is YAML while "api.JSON" is refused.
Result<SpecificationSource> file_source(const fs::path& path) {
  std::string ext = path.has_extension() ? path.extension().string().substr(1) : std::string();
  if (ext == "json") return SpecificationSource{.kind = SpecificationSource::Kind::JsonFile, .path = path};
  if (ext == "yaml" || ext == "yml") return SpecificationSource{.kind = SpecificationSource::Kind::YamlFile, .path = path};
  // Without an extension there is nothing to name, so the error shows the whole path.
  if (ext.empty()) return std::unexpected(TemplateError::unsupported_format(path.string()));
  return std::unexpected(TemplateError::unsupported_format(ext));
}

// Turns the user's text into a source: an http or https address is downloaded at once and carried
// as text, anything else is taken as a file path.
Result<SpecificationSource> specification_source(const std::string& text) {
  if (text.starts_with("https://") || text.starts_with("http://")) {
    auto fetched = fetch_specification(text);
    if (!fetched) return std::unexpected(TemplateError::unable_to_fetch(fetched.error()));
    const auto& type = fetched->content_type;
    if (type) {
      for (unsigned char c : *type) {
        if (c < 0x20 || c > 0x7e) {
          // Control characters and bytes outside printable ASCII make the header value unusable; a
          // tab is the one exception.
          if (c != ' ' && c != '\t') return std::unexpected(TemplateError::unable_to_parse_specification());
        }
      }
    }
    // A response without a content type is taken as JSON. Otherwise the type must match exactly,
    // and it alone decides: the ending of the address plays no part.
    if (!type || *type == "application/json")
      return SpecificationSource{.kind = SpecificationSource::Kind::Json, .text = fetched->body, .location = text};
    if (*type == "application/yaml" || *type == "application/yml")
      return SpecificationSource{.kind = SpecificationSource::Kind::Yaml, .text = fetched->body, .location = text};
    return std::unexpected(TemplateError::unsupported_format(*type));
  }
  fs::path path(text);
  std::error_code ec;
  if (fs::exists(path, ec)) return file_source(path);
  std::string ext = path.has_extension() ? path.extension().string().substr(1) : std::string();
  // For a file that does not exist, a wrong or absent extension is reported first; file_source can
  // only return an error here.
  if (ext != "json" && ext != "yaml" && ext != "yml") return file_source(path);
  // Joining an absolute path to the current folder gives the absolute path itself, so this step
  // matters for relative ones.
  fs::path joined = fs::current_path(ec) / path;
  if (ec) return std::unexpected(TemplateError::io(ec));
  if (fs::exists(joined, ec)) return file_source(joined);
  return std::unexpected(TemplateError::specification_does_not_exist(text));
}

}  // namespace

// Gathers the inputs in a fixed order, taking each from the options, else from a prompt, else
// failing when the run is not interactive. Generated files are written only in the last step, into
// the staging folder, after every input is settled. Answers false when the tool check cancels the
// run, and true when the project is ready to be copied.
Result<bool> new_component(const std::optional<std::string>& specification, NewProjectContext& context,
                           const NewOptions& options, const GeneratorDriver& driver) {
  const prompt::Theme theme = prompt::colorful_theme();
  // 1. Language
  Language language = Language::Unsupported;
  if (!options.language) {
    if (!options.interactive) return std::unexpected(missing("language"));
    std::vector<Language> choices;
    std::vector<std::string> names;
    // Only languages whose generator supports OpenAPI are offered. choices and names are filled in
    // step, so the index from the prompt fits both.
    for (Language l : {Language::TypeScript, Language::Rust, Language::CSharp}) {
      if (gen::capabilities(l).openapi) {
        choices.push_back(l);
        names.emplace_back(language_name(l));
      }
    }
    auto chosen = prompt::choose("Select language:", names, 0, theme, options.term);
    if (!chosen) return std::unexpected(TemplateError::prompt(chosen.error().display()));
    language = choices[*chosen];
  } else {
    auto parsed = gen::language_from_str(*options.language);
    if (!parsed) return std::unexpected(TemplateError::invalid_input(fmt::format("Unsupported language `{}`", *options.language)));
    language = *parsed;
    // The menu can't offer an unsupported language, but the option can name one, so the same
    // condition is checked again here.
    if (!gen::capabilities(language).openapi)
      return std::unexpected(TemplateError::invalid_input(
          fmt::format("OpenAPI generator doesn't yet support `{}`", language_name(language))));
  }
  // 2. Prerequisites
  Result<bool> cancel = false;
  // Languages without a branch here, such as TypeScript, need no tool check, and cancel keeps its
  // initial false.
  if (language == Language::Rust) {
    std::string help = fmt::format("install rust from here: {}", kRustInstallUrl);
    // Only rustc carries a version range; cargo and rustup are listed without one. The second
    // argument names the compile target that must be present.
    cancel = check_required_dependencies({{"rustc", ">=1.85", help}, {"cargo", std::nullopt, help}, {"rustup", std::nullopt, help}},
                                         {"wasm32-wasip2"}, {}, false, options.term);
  } else if (language == Language::CSharp) {
    cancel = check_required_dependencies(
        {{"dotnet", ">=10.0.100-alpha.1.24613.22", fmt::format("install dotnet from here: {}", kDotnetSdkUrl)}}, {}, {},
        false, options.term);
  }
  if (!cancel) return std::unexpected(cancel.error());
  if (*cancel) {
    telemetry::info(kRoadTarget, "Exiting without creating a new application...");
    return false;
  }
  // 3. Specification text
  std::string spec_text;
  if (specification) {
    spec_text = *specification;
  } else {
    if (!options.interactive) return std::unexpected(missing("specification"));
    auto answer = prompt::ask_text({.question = "OpenApi-specification (File-path / Uri)"}, theme, options.term);
    if (!answer) return std::unexpected(TemplateError::prompt(answer.error().display()));
    spec_text = *answer;
  }
  // 4. Source and model
  auto source = specification_source(spec_text);
  if (!source) return std::unexpected(source.error());
  auto model = driver.parse_openapi(language, *source);
  if (!model) return std::unexpected(TemplateError::kelv_gen(model.error()));
  // 5. Name
  std::string name;
  if (options.name) {
    name = *options.name;
  } else {
    if (!options.interactive) return std::unexpected(missing("name"));
    auto answer = prompt::ask_text({.question = "Project name"}, theme, options.term);
    if (!answer) return std::unexpected(TemplateError::prompt(answer.error().display()));
    name = *answer;
  }
  // 6. Version
  std::string version;
  // Follows the prompt's validator convention: none means valid, a text is the message to show.
  // The same check therefore covers both the option and the typed answer.
  auto semver_check = [](std::string_view v) -> std::optional<std::string> {
    if (support::semver::Version::parse(v)) return std::nullopt;
    return std::string(kSemverMessage);
  };
  if (options.version) {
    // An engaged optional means an error message, so a true condition here is a refused version.
    if (semver_check(*options.version)) return std::unexpected(TemplateError::invalid_input(kSemverMessage));
    version = *options.version;
  } else {
    if (!options.interactive) return std::unexpected(missing("version"));
    // The default is the version stated in the specification, or "0.1.0" when it states none.
    auto answer = prompt::ask_text(
        {.question = "Version:", .default_value = model->info_version.value_or("0.1.0"), .validate = semver_check}, theme,
        options.term);
    if (!answer) return std::unexpected(TemplateError::prompt(answer.error().display()));
    version = *answer;
  }
  // 7. Base path
  std::string base_path;
  if (options.base_path) {
    base_path = *options.base_path;
  } else {
    if (!options.interactive) return std::unexpected(missing("base-path"));
    auto answer = prompt::ask_text({.question = "Base-path: ",
                                    .default_value = "/example/path",
                                    .validate = [](std::string_view v) -> std::optional<std::string> {
                                      if (v.starts_with("/")) return std::nullopt;
                                      return std::string("The value needs to start with `/`");
                                    }},
                                   theme, options.term);
    if (!answer) return std::unexpected(TemplateError::prompt(answer.error().display()));
    base_path = *answer;
  }
  // 8. Project folder
  context.name = name;
  // Comes after the last question and before generation, so a refused overwrite costs no generator
  // run. context.name, set just before, is what new_project later needs to find the staged folder.
  auto staging = prepare_project_folder(context, name, options.interactive, options.force, options.term);
  if (!staging) return std::unexpected(staging.error());
  // 9. Generate
  auto files = driver.generate_project(language, *model, name, base_path, version, std::nullopt);
  if (!files) return std::unexpected(TemplateError::kelv_gen(files.error()));
  // 10. Write
  KelvBar bar(files->size(), options.interactive);
  bar.apply_style();
  for (const auto& [relative, text] : *files) {
    // An absolute path would replace the staging folder when joined to it, and ".." could climb
    // out of it. Components are compared whole, so "a..b.ts" is accepted while "src/../x.ts" is
    // refused, even though it would stay inside.
    fs::path rel(relative);
    // A generated path stays inside the project folder.
    if (rel.is_absolute() || std::any_of(rel.begin(), rel.end(), [](const fs::path& c) { return c == ".."; }))
      return std::unexpected(TemplateError::strip_prefix());
    fs::path path = *staging / rel;
    std::error_code ec;
    // Generated paths may be nested, as in "src/api/index.ts", and opening a file does not create
    // its parent folders.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(TemplateError::io(ec));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer first, so the test below also covers errors that only show when
    // the data is written out.
    out.close();
    if (!out) return std::unexpected(TemplateError::io(std::error_code(errno, std::generic_category())));
    bar.advance();
    bar.print_line(fmt::format("Rendered Template: \"{}\"", relative));
  }
  bar.finish("Success");
  // Tells new_project to copy the staged folder and add the workspace entry.
  return true;
}

}  // namespace kelv::tpl
