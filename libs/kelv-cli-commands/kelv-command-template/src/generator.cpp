#include "kelv-command-template/generator.h"

#include "kelv-command-template/installed.h"

namespace kelv::tpl {

std::string_view language_name(Language language) noexcept {
  switch (language) {
    case Language::TypeScript: return "TypeScript";
    case Language::Rust: return "Rust";
    case Language::CSharp: return "CSharp";
    case Language::Unsupported: break;
  }
  return "Unsupported language";
}

std::expected<Language, std::string> language_from_str(std::string_view text) {
  std::string lower = unicode_lower(text);
  if (lower == "rust") return Language::Rust;
  if (lower == "csharp") return Language::CSharp;
  if (lower == "typescript") return Language::TypeScript;
  return std::unexpected(lower);
}

LanguageCapabilities language_capabilities(Language language) noexcept {
  return {.openapi = language == Language::Rust || language == Language::CSharp};
}

std::string_view debug_name(GeneratorErrorCode code) noexcept {
  switch (code) {
    case GeneratorErrorCode::LanguageDoesNotSupportOpenAPI: return "LanguageDoesNotSupportOpenAPI";
    case GeneratorErrorCode::OpenAPIParserError: return "OpenAPIParserError";
    case GeneratorErrorCode::GenerationOfProjectIsDisabled: return "GenerationOfProjectIsDisabled";
    case GeneratorErrorCode::RustGenerationError: return "RustGenerationError";
    case GeneratorErrorCode::WitGenerationError: return "WitGenerationError";
    case GeneratorErrorCode::CsharpGenerationError: return "CsharpGenerationError";
  }
  return "Unknown";
}

namespace {

class Unavailable final : public GeneratorDriver {
 public:
  std::expected<ApiModel, GeneratorError> parse_openapi(Language language, const SpecificationSource&) const override {
    return std::unexpected(GeneratorError(GeneratorErrorCode::OpenAPIParserError,
                                          "The OpenAPI generators for " + std::string(language_name(language)) +
                                              " are not part of this build"));
  }
  std::expected<std::map<std::string, std::string>, GeneratorError> generate_project(
      Language language, const ApiModel&, std::string_view, std::string_view, std::string_view,
      const std::optional<std::string>&) const override {
    return std::unexpected(GeneratorError(GeneratorErrorCode::GenerationOfProjectIsDisabled,
                                          "Generation of project for language " + std::string(language_name(language)) +
                                              " is disabled"));
  }
};

}  // namespace

const GeneratorDriver& unavailable_generator() {
  static const Unavailable driver;
  return driver;
}

}  // namespace kelv::tpl
