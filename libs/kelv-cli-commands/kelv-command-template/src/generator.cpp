/*
 * Supplies a GeneratorDriver whose two calls return errors: parsing gives OpenAPIParserError and
 * project generation gives GenerationOfProjectIsDisabled. Both messages name the requested
 * language, and the other arguments are ignored. A caller holding this driver handles it like a
 * driver that failed, with no null case to test for.
 */
#include "kelv-command-template/generator.h"

namespace kelv::tpl {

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
  // Built on the first call and kept until the program ends, so the returned reference does not
  // dangle during normal running.
  static const Unavailable driver;
  return driver;
}

}  // namespace kelv::tpl
