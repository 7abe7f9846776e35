/*
 * Feeds small JSON specifications through openapi_driver() and checks both halves of its work:
 * reading a specification into a model, and turning that model into project files. Failures must
 * arrive with their code and display text. The model is read once, for Rust, and then given to the
 * Rust and the C# generator alike.
 */
#include "kelv/openapi_driver.h"

#include <gtest/gtest.h>

namespace kelv::cli {
namespace {

constexpr const char* kSpec = R"({"openapi": "3.0.0", "info": {"title": "Pet Shop", "version": "1.0.0"},
  "paths": {"/pets": {"get": {"operationId": "listPets", "tags": ["pets"],
    "responses": {"200": {"description": "ok",
      "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Pet"}}}}}}}},
  "components": {"schemas": {"Pet": {"type": "object", "required": ["id"],
    "properties": {"id": {"type": "integer", "format": "int64"}}}}}})";

tpl::SpecificationSource json(std::string text) {
  tpl::SpecificationSource source;
  source.kind = tpl::SpecificationSource::Kind::Json;
  source.text = std::move(text);
  // The message for an empty specification quotes this value.
  source.location = "spec.json";
  return source;
}

TEST(OpenApiDriver, ReaderErrorsReachTheTemplateCommandUnchanged) {
  auto model = openapi_driver().parse_openapi(tpl::Language::Rust, json(""));
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().code(), tpl::GeneratorErrorCode::OpenAPIParserError);
  EXPECT_EQ(model.error().display(), "Specification `spec.json` is empty and therefore invalid.");

  // kSpec is valid, as the next test reads it for Rust, so this refusal comes from the language
  // alone.
  auto refused = openapi_driver().parse_openapi(tpl::Language::TypeScript, json(kSpec));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), tpl::GeneratorErrorCode::LanguageDoesNotSupportOpenAPI);
}

TEST(OpenApiDriver, ReadsTheSpecificationAndHandsTheTreeOn) {
  auto model = openapi_driver().parse_openapi(tpl::Language::Rust, json(kSpec));
  ASSERT_TRUE(model.has_value()) << model.error().display();
  EXPECT_EQ(model->info_version, "1.0.0");
  ASSERT_NE(model->ast, nullptr);
  // Both project generators of this build make the project's files and the driver adds the WIT.
  for (auto [language, project_file] : {std::pair{tpl::Language::Rust, "Cargo.toml"},
                                        std::pair{tpl::Language::CSharp, "app.csproj"}}) {
    // The files are keyed by their path inside the project, so a count of 1 means the file was
    // generated.
    auto files = openapi_driver().generate_project(language, *model, "app", "/", "1.0.0", std::nullopt);
    ASSERT_TRUE(files.has_value()) << files.error().display();
    EXPECT_EQ(files->count(project_file), 1u) << project_file;
    EXPECT_EQ(files->count("wit/world.wit"), 1u);
  }
}

}  // namespace
}  // namespace kelv::cli
