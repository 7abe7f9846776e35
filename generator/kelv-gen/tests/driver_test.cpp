#include "kelv-gen/driver.h"

#include <gtest/gtest.h>

namespace kelv::gen {
namespace {

TEST(Language, ParsesNamesInAnyLetterCase) {
  const std::pair<const char*, Language> accepted[] = {
      {"rust", Language::Rust},     {"Rust", Language::Rust},         {"RUST", Language::Rust},
      {"CSharp", Language::CSharp}, {"csharp", Language::CSharp},     {"TypeScript", Language::TypeScript}};
  for (const auto& [text, language] : accepted) EXPECT_EQ(language_from_str(text), language) << text;

  // Input is not trimmed, and the error's whole display text is the lower-cased input: "C#" comes
  // back as "c#", and an empty name gives an empty text.
  const std::pair<const char*, const char*> refused[] = {
      {" rust", " rust"}, {"C#", "c#"}, {"", ""},
      // full Unicode lower-casing: a final capital sigma becomes the final small sigma
      {"RUSTΣ", "rustς"}};
  for (const auto& [text, lower] : refused) {
    auto parsed = language_from_str(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().code(), GeneratorErrorCode::UnsupportedLanguage) << text;
    EXPECT_EQ(parsed.error().display(), lower) << text;
  }

  for (Language language : {Language::TypeScript, Language::Rust, Language::CSharp}) {
    EXPECT_EQ(language_from_str(language_name(language)), language);
  }
  EXPECT_EQ(language_name(Language::Unsupported), "Unsupported language");
}

TEST(Language, Capabilities) {
  // Rust and CSharp must be equal, so the `openapi` check on Rust covers both.
  EXPECT_EQ(capabilities(Language::Rust), capabilities(Language::CSharp));
  EXPECT_TRUE(capabilities(Language::Rust).openapi);
  EXPECT_EQ(capabilities(Language::TypeScript), LanguageCapabilities{});
}

TEST(GeneratorDriver, TypeScriptIsRefusedWithoutReadingAnything) {
  // The path does not exist, so opening the file before checking the language would give a read
  // failure instead of this code.
  auto read = parse_openapi(Language::TypeScript, SpecificationSource::json_file("/does/not/exist.json"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), GeneratorErrorCode::LanguageDoesNotSupportOpenAPI);
  EXPECT_EQ(read.error().display(), "Language TypeScript doesn't support parsing from OpenAPI");

  auto generated = generate_project(Language::TypeScript, ast::Ast{}, "p", ".", "1.0.0", std::nullopt);
  ASSERT_FALSE(generated.has_value());
  EXPECT_EQ(generated.error().code(), GeneratorErrorCode::GenerationOfProjectIsDisabled);
  EXPECT_EQ(generated.error().display(), "Generation of project for language TypeScript is disabled");
}

#if defined(KELV_GEN_HAVE_OPENAPI_READER)
TEST(GeneratorDriver, ReaderErrorsPassThroughUnchanged) {
  // Empty text is the simplest input the reader refuses. The driver puts its own code on the error
  // but must keep the reader's sentence, including the name given here.
  auto read = parse_openapi(Language::Rust, SpecificationSource::json("", "spec.json"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), GeneratorErrorCode::OpenAPIParserError);
  EXPECT_EQ(read.error().display(), "Specification `spec.json` is empty and therefore invalid.");
}
#else
// Takes the place of the test above when the reader is not built in. The input and the code are
// the same, so only the text tells the two cases apart.
TEST(GeneratorDriver, ReadingSaysTheReaderIsMissing) {
  auto read = parse_openapi(Language::Rust, SpecificationSource::json("", "spec.json"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), GeneratorErrorCode::OpenAPIParserError);
  EXPECT_EQ(read.error().display(), "The OpenAPI reader is not available in this build");
}
#endif

// The operation has no route, so a test that runs the build's own generators must set one first.
// `version` is the API's own version, separate from the one passed to `generate_project`.
ast::Ast small_api(std::string version = "1.0.0") {
  ast::Ast ast;
  ast.application_information = ast::ApplicationInformation{"Pet Store", std::move(version), std::nullopt};
  ast::Interface pets{"pets", {}, std::nullopt};
  pets.operations.push_back(ast::Operation{"ping", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ast.interfaces.push_back(std::move(pets));
  return ast;
}

// A project generator that writes its own world file, to show that the WIT generator's wins.
ProjectGenerators fake_generators(int* calls) {
  // The pointer is captured by value, so every copy of the generator counts into the same int,
  // which must outlive them all.
  auto generator = [calls](const ast::Ast&, std::string_view name, std::string_view, std::string_view)
      -> std::expected<FileMap, GeneratorError> {
    ++*calls;
    // Returning the project name as file text lets a test see that the argument arrived.
    return FileMap{{"src/lib.txt", std::string(name)}, {"wit/world.wit", "stale"}};
  };
  return {generator, generator};
}

TEST(GeneratorDriver, ProjectFilesAndWitFilesMerge) {
  int calls = 0;
  const auto generators = fake_generators(&calls);
  for (auto [language, verb] : {std::pair{Language::Rust, "import"}, std::pair{Language::CSharp, "export"}}) {
    auto files = generate_project(language, small_api(), "demo", ".", "0.1.0", std::nullopt, generators);
    ASSERT_TRUE(files.has_value()) << files.error().display();
    std::vector<std::string> paths;
    for (const auto& [path, text] : *files) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"src/lib.txt", "wit/types.wit", "wit/world.wit"}));
    EXPECT_NE(files->at("wit/world.wit").find(std::string("  ") + verb + " pets;"), std::string::npos);
    EXPECT_EQ(files->at("src/lib.txt"), "demo");
  }
  EXPECT_EQ(calls, 2);
}

TEST(GeneratorDriver, WitFailureDiscardsTheProjectFiles) {
  int calls = 0;
  auto files = generate_project(Language::Rust, small_api("1.0"), "demo", ".", "0.1.0", std::nullopt, fake_generators(&calls));
  ASSERT_FALSE(files.has_value());
  // One call shows that the project generator had already run when the WIT step refused "1.0",
  // which has two parts where a semantic version needs three.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(files.error().code(), GeneratorErrorCode::WitGenerationError);
  EXPECT_EQ(files.error().display(),
            "Invalid version provided: 1.0 (at #/info/version, which must be a semantic version such as 1.0.0)");
  EXPECT_TRUE(files.error().cause_chain().empty());  // the wrapping adds no level
}

TEST(GeneratorDriver, RustProjectOfThisBuild) {
  ast::Ast ast = small_api();
  ast.interfaces[0].operations[0].route = ast::HttpRoute::make(ast::HttpMethod::GET, "/ping");
  auto files = generate_project(Language::Rust, ast, "demo", "/api/", "0.1.0", std::nullopt);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(files->count("Cargo.toml"), 1u);
  EXPECT_EQ(files->count("src/kelv/router.rs"), 1u);
  EXPECT_EQ(files->count("wit/world.wit"), 1u);
  // The title "Pet Store" becomes `pet-store` both here and in the WIT file. The two must change
  // together, or the build script would name a world that the WIT does not define.
  EXPECT_NE(files->at("build.rs").find("world: Some(\"pet-store\".to_owned())"), std::string::npos);
  EXPECT_NE(files->at("wit/world.wit").find("world pet-store"), std::string::npos);

  // The generator's error comes back with its own text and no WIT file is made.
  ast.interfaces[0].operations[0].route.reset();
  auto refused = generate_project(Language::Rust, ast, "demo", "/api/", "0.1.0", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), GeneratorErrorCode::RustGenerationError);
  EXPECT_EQ(refused.error().display(), "The operation `ping` has no HTTP route with a method and a path");
}

TEST(GeneratorDriver, CsharpProjectOfThisBuild) {
  ast::Ast ast = small_api();
  ast.interfaces[0].operations[0].route = ast::HttpRoute::make(ast::HttpMethod::GET, "/ping");
  auto files = generate_project(Language::CSharp, ast, "demo", "/api/", "0.1.0", std::nullopt);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  // The project file takes its name from the project name argument, here "demo".
  EXPECT_EQ(files->count("demo.csproj"), 1u);
  EXPECT_EQ(files->count(".kelv/Router.cs"), 1u);
  EXPECT_NE(files->at("wit/world.wit").find("  export pets;"), std::string::npos);

  // The interface name is capitalised to form its file name, so "json" gives `Json.cs`, which a
  // support file already uses. The route stays set, leaving the clash as the reason for refusal.
  ast.interfaces[0].name = "json";
  auto refused = generate_project(Language::CSharp, ast, "demo", "/api/", "0.1.0", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), GeneratorErrorCode::CsharpGenerationError);
  EXPECT_EQ(refused.error().display(),
            "The JSON file and `json` both become `.kelv/Json.cs` in the project's support files");
}

}  // namespace
}  // namespace kelv::gen
