// `kelv new --spec` through the generators: the template command's driver interface answered by
// the generator driver. The two sides name the same languages, sources and error variants in the
// same order; the syntax tree travels opaquely between the two calls.
#include "kelv/openapi_driver.h"

#include <memory>

#include "kelv-gen/driver.h"

namespace kelv::cli {

namespace {

// The generator's causes become the template error's own, adding no level.
struct PassedOnCauses {
  std::shared_ptr<const support::Cause> link;
  std::shared_ptr<const support::Cause> as_link() const { return link; }
};

tpl::GeneratorError to_template_error(const gen::GeneratorError& error) {
  return tpl::GeneratorError(static_cast<tpl::GeneratorErrorCode>(error.code()), error.display(),
                             PassedOnCauses{error.cause_ptr()});
}

gen::Language to_generator_language(tpl::Language language) {
  return static_cast<gen::Language>(static_cast<std::uint8_t>(language));
}

class OpenApiDriver final : public tpl::GeneratorDriver {
 public:
  std::expected<tpl::ApiModel, tpl::GeneratorError> parse_openapi(tpl::Language language,
                                                                   const tpl::SpecificationSource& source) const override {
    gen::SpecificationSource from;
    from.kind = static_cast<gen::SpecificationSource::Kind>(static_cast<std::uint8_t>(source.kind));
    from.text = source.text;
    from.name = source.location;
    from.path = source.path;
    auto tree = gen::parse_openapi(to_generator_language(language), from);
    if (!tree) return std::unexpected(to_template_error(tree.error()));
    tpl::ApiModel model;
    if (tree->application_information) model.info_version = tree->application_information->version;
    model.ast = std::make_shared<const ast::Ast>(std::move(*tree));
    return model;
  }

  std::expected<std::map<std::string, std::string>, tpl::GeneratorError> generate_project(
      tpl::Language language, const tpl::ApiModel& model, std::string_view name, std::string_view base_path,
      std::string_view version, const std::optional<std::string>& interface_name) const override {
    static const ast::Ast kEmpty;
    const auto* tree = model.ast ? static_cast<const ast::Ast*>(model.ast.get()) : &kEmpty;
    auto files = gen::generate_project(to_generator_language(language), *tree, name, base_path, version, interface_name);
    if (!files) return std::unexpected(to_template_error(files.error()));
    return std::move(*files);
  }
};

}  // namespace

const tpl::GeneratorDriver& openapi_driver() {
  static const OpenApiDriver driver;
  return driver;
}

}  // namespace kelv::cli
