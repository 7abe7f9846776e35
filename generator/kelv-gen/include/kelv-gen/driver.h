// The one entry through which a project is generated from an OpenAPI specification: the target
// languages and what each supports, reading a specification into a new syntax tree, and
// generating a project's files (the language's project generator, then the two WIT files, merged
// into one file map). Synchronous; prints nothing; keeps nothing between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ast-core/ast.h"
#include "support/error.h"

namespace kelv::gen {

enum class Language : std::uint8_t { Unsupported, TypeScript, Rust, CSharp };

// "Unsupported language", "TypeScript", "Rust", "CSharp".
std::string_view language_name(Language language) noexcept;

// What a language supports: whether projects can be generated from an OpenAPI specification (the
// template command offers generation from a specification only for languages that have it).
struct LanguageCapabilities {
  bool openapi = false;
  bool operator==(const LanguageCapabilities&) const = default;
};
LanguageCapabilities capabilities(Language language) noexcept;

// Where a specification comes from. `name` names a text specification in messages.
struct SpecificationSource {
  enum class Kind : std::uint8_t { Json, Yaml, JsonFile, YamlFile };
  Kind kind = Kind::Json;
  std::string_view text;   // Json, Yaml
  std::string_view name;   // Json, Yaml
  std::filesystem::path path;  // JsonFile, YamlFile

  static SpecificationSource json(std::string_view text, std::string_view name) { return {Kind::Json, text, name, {}}; }
  static SpecificationSource yaml(std::string_view text, std::string_view name) { return {Kind::Yaml, text, name, {}}; }
  static SpecificationSource json_file(std::filesystem::path path) { return {Kind::JsonFile, {}, {}, std::move(path)}; }
  static SpecificationSource yaml_file(std::filesystem::path path) { return {Kind::YamlFile, {}, {}, std::move(path)}; }
};

enum class GeneratorErrorCode : std::uint8_t {
  LanguageDoesNotSupportOpenAPI,
  OpenAPIParserError,
  GenerationOfProjectIsDisabled,
  RustGenerationError,
  WitGenerationError,
  CsharpGenerationError,
  UnsupportedLanguage,
};
std::string_view debug_name(GeneratorErrorCode code) noexcept;
// The wrapping variants show the wrapped error's text unchanged and pass on its causes, adding no
// level of their own.
using GeneratorError = support::Error<GeneratorErrorCode>;

// The text lower-cased by the full Unicode mapping, nothing trimmed, compared with "rust",
// "csharp" and "typescript"; on failure UnsupportedLanguage with the lower-cased text.
std::expected<Language, GeneratorError> language_from_str(std::string_view text);

// Relative path ("wit/world.wit") -> file text, ordered byte-wise by path.
using FileMap = std::map<std::string, std::string>;

// Reads the specification into a new tree with the OpenAPI reader. TypeScript:
// LanguageDoesNotSupportOpenAPI without reading anything.
std::expected<ast::Ast, GeneratorError> parse_openapi(Language language, const SpecificationSource& source);

// A language's project generator: the project's own files from the tree, its name, base path and
// version. Its failure is a display text plus optional causes, wrapped into the language's
// generation error.
using ProjectGenerator = std::function<std::expected<FileMap, GeneratorError>(
    const ast::Ast& ast, std::string_view name, std::string_view base_path, std::string_view version)>;

struct ProjectGenerators {
  ProjectGenerator rust;
  ProjectGenerator csharp;
};

// The generators of this build: the Rust project generator (with its router and asynchronous
// guest methods) and the C# project generator (with its router).
const ProjectGenerators& default_project_generators();

// The project generator's files, then "wit/types.wit" and "wit/world.wit" (which replace any file
// of the same path). The world imports the API's interfaces for Rust and exports them for C#.
// TypeScript: GenerationOfProjectIsDisabled. On any failure no files are returned.
std::expected<FileMap, GeneratorError> generate_project(Language language, const ast::Ast& ast, std::string_view name,
                                                        std::string_view base_path, std::string_view version,
                                                        std::optional<std::string> interface_filter,
                                                        const ProjectGenerators& generators = default_project_generators());

}  // namespace kelv::gen
