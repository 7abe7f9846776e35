// `kelv new --spec` through the generators: the template command's driver interface answered by
// the generator driver. The two sides share the generators' languages and errors; the sources
// name the same kinds in the same order; the syntax tree travels opaquely between the two calls.
#include "kelv/openapi_driver.h"

#include <memory>

#include "kelv-gen/driver.h"

namespace kelv::cli {

namespace {

class OpenApiDriver final : public tpl::GeneratorDriver {
 public:
  std::expected<tpl::ApiModel, tpl::GeneratorError> parse_openapi(tpl::Language language,
                                                                   const tpl::SpecificationSource& source) const override {
    gen::SpecificationSource from;
    from.kind = static_cast<gen::SpecificationSource::Kind>(static_cast<std::uint8_t>(source.kind));
    from.text = source.text;
    from.name = source.location;
    from.path = source.path;
    auto tree = gen::parse_openapi(language, from);
    if (!tree) return std::unexpected(std::move(tree.error()));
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
    auto files = gen::generate_project(language, *tree, name, base_path, version, interface_name);
    if (!files) return std::unexpected(std::move(files.error()));
    return std::move(*files);
  }
};

}  // namespace

const tpl::GeneratorDriver& openapi_driver() {
  static const OpenApiDriver driver;
  return driver;
}

}  // namespace kelv::cli
