/*
 * Joins the OpenAPI reader, the Rust and C# project generators and the WIT generator behind
 * functions that return either a value or one common error type. A language read from text selects
 * the path, a specification becomes a syntax tree, and that tree becomes a map of files. Reading
 * and generating both turn away languages other than Rust and C# before any other work. Library
 * errors are converted where they occur, so an error from a project generator arrives already
 * wrapped and is handed on as it is. The only lasting state is the table of default generators,
 * built once.
 */
#include "kelv-gen/driver.h"

#include "csharp-generator/generator.h"
#include "rust-generator/generator.h"
#include "support/unicode.h"
#include "wit-gen/generator.h"

#if defined(KELV_GEN_HAVE_OPENAPI_READER)
#include "openapi-parser/parse.h"
#endif

namespace kelv::gen {

namespace {

// Hands on the causes of a wrapped error as this error's own, so that the wrapping variant adds
// no level to the chain.
struct PassedOnCauses {
  // Shared ownership keeps the chain of causes alive after the wrapped error itself is gone.
  // `as_link` returns this very link rather than a new one around it.
  std::shared_ptr<const support::Cause> link;
  std::shared_ptr<const support::Cause> as_link() const { return link; }
};

// Works with any error type that offers `display()` and `cause_ptr()`. The text is copied into a
// string of its own, so the result does not depend on the lifetime of the wrapped error.
template <class Wrapped>
GeneratorError wrap(GeneratorErrorCode code, const Wrapped& wrapped) {
  return GeneratorError(code, std::string(wrapped.display()), PassedOnCauses{wrapped.cause_ptr()});
}

}  // namespace

std::string_view debug_name(GeneratorErrorCode code) noexcept {
  switch (code) {
    case GeneratorErrorCode::LanguageDoesNotSupportOpenAPI: return "LanguageDoesNotSupportOpenAPI";
    case GeneratorErrorCode::OpenAPIParserError: return "OpenAPIParserError";
    case GeneratorErrorCode::GenerationOfProjectIsDisabled: return "GenerationOfProjectIsDisabled";
    case GeneratorErrorCode::RustGenerationError: return "RustGenerationError";
    case GeneratorErrorCode::WitGenerationError: return "WitGenerationError";
    case GeneratorErrorCode::CsharpGenerationError: return "CsharpGenerationError";
    case GeneratorErrorCode::UnsupportedLanguage: return "UnsupportedLanguage";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "Unknown";
}

std::string_view language_name(Language language) noexcept {
  switch (language) {
    case Language::TypeScript: return "TypeScript";
    case Language::Rust: return "Rust";
    case Language::CSharp: return "CSharp";
    case Language::Unsupported: break;
  }
  return "Unsupported language";
}

// `Language::Unsupported` is never a result here; an unknown text is an error instead. "CSharp"
// gives C#, while "C#" fails and the error carries "c#".
std::expected<Language, GeneratorError> language_from_str(std::string_view text) {
  // The root locale's full mapping: context-dependent (a final capital sigma becomes the final
  // small sigma) and possibly longer than the input.
  std::string lower = support::unicode::unicode_lower(text);
  if (lower == "rust") return Language::Rust;
  if (lower == "csharp") return Language::CSharp;
  if (lower == "typescript") return Language::TypeScript;
  return std::unexpected(GeneratorError(GeneratorErrorCode::UnsupportedLanguage, std::move(lower)));
}

// `parse_openapi` and `generate_project` test the language themselves and don't ask this function,
// so a new language with OpenAPI support must be added in all three places.
LanguageCapabilities capabilities(Language language) noexcept {
  switch (language) {
    case Language::Rust:
    case Language::CSharp: return {.openapi = true};
    case Language::TypeScript:
    case Language::Unsupported: break;
  }
  return {};
}

std::expected<ast::Ast, GeneratorError> parse_openapi(Language language, const SpecificationSource& source) {
  if (language != Language::Rust && language != Language::CSharp) {
    return std::unexpected(GeneratorError(GeneratorErrorCode::LanguageDoesNotSupportOpenAPI,
                                          "Language " + std::string(language_name(language)) +
                                              " doesn't support parsing from OpenAPI"));
  }
#if defined(KELV_GEN_HAVE_OPENAPI_READER)
  ast::Ast ast;
  // The lambda gives the four readers a single result to check. `YamlFile` leaves the switch and
  // uses the final return, so every path returns a value, and all of them must have the same type.
  auto read = [&]() {
    switch (source.kind) {
      case SpecificationSource::Kind::Json: return openapi::parse_from_json(ast, source.text, std::nullopt, source.name);
      case SpecificationSource::Kind::Yaml: return openapi::parse_from_yaml(ast, source.text, std::nullopt, source.name);
      case SpecificationSource::Kind::JsonFile: return openapi::parse_from_json_file(ast, source.path);
      case SpecificationSource::Kind::YamlFile: break;
    }
    return openapi::parse_from_yaml_file(ast, source.path);
  };
  auto tree = read();
  if (!tree) return std::unexpected(wrap(GeneratorErrorCode::OpenAPIParserError, tree.error()));
  return std::move(*tree);
#else
  // Seam: the OpenAPI reader (generator/openapi-parser) is not in this tree yet.
  (void)source;
  return std::unexpected(GeneratorError(GeneratorErrorCode::OpenAPIParserError,
                                        "The OpenAPI reader is not available in this build"));
#endif
}

const ProjectGenerators& default_project_generators() {
  // Built on the first call, safely even from several threads, and kept until the program ends, so
  // the returned reference stays valid. The entries follow the order of the struct, Rust then C#;
  // both have the same type, so swapping them would still compile.
  static const ProjectGenerators generators{
      [](const ast::Ast& ast, std::string_view name, std::string_view base_path,
         std::string_view version) -> std::expected<FileMap, GeneratorError> {
        auto files = rustgen::RustGenerator::make(ast, name, base_path, version, true, true).generate();
        if (!files) return std::unexpected(wrap(GeneratorErrorCode::RustGenerationError, files.error()));
        return std::move(*files);
      },
      [](const ast::Ast& ast, std::string_view name, std::string_view base_path,
         std::string_view version) -> std::expected<FileMap, GeneratorError> {
        auto files = csgen::CsharpGenerator::make(ast, name, base_path, version, true).generate();
        if (!files) return std::unexpected(wrap(GeneratorErrorCode::CsharpGenerationError, files.error()));
        return std::move(*files);
      }};
  return generators;
}

std::expected<FileMap, GeneratorError> generate_project(Language language, const ast::Ast& ast, std::string_view name,
                                                        std::string_view base_path, std::string_view version,
                                                        std::optional<std::string> interface_filter,
                                                        const ProjectGenerators& generators) {
  if (language != Language::Rust && language != Language::CSharp) {
    return std::unexpected(GeneratorError(GeneratorErrorCode::GenerationOfProjectIsDisabled,
                                          "Generation of project for language " +
                                              std::string(language_name(language)) + " is disabled"));
  }
  const bool rust = language == Language::Rust;
  // Only the chosen generator is called, so a caller that passes its own set may leave the other
  // empty. An empty chosen one would throw `std::bad_function_call`.
  const auto& project_generator = rust ? generators.rust : generators.csharp;
  // The interface filter isn't passed on here: it reaches only the WIT generator below, so the
  // project's own files don't depend on it.
  auto files = project_generator(ast, name, base_path, version);
  if (!files) return std::unexpected(std::move(files.error()));

  auto wit = wit::WitGenerator::make(ast);
  if (!wit) return std::unexpected(wrap(GeneratorErrorCode::WitGenerationError, wit.error()));
  // Rust projects import the API's interfaces; C# projects export them.
  auto filled = wit->generate(interface_filter, rust);
  if (!filled) return std::unexpected(wrap(GeneratorErrorCode::WitGenerationError, filled.error()));
  // Runs last, after every step that can return an error, so a failed call never hands out a
  // half-merged map.
  for (auto& [path, text] : filled->render_files()) (*files)[path] = std::move(text);
  return std::move(*files);
}

}  // namespace kelv::gen
