// What `kelv new --spec` needs of the project generators: the languages, reading an OpenAPI
// specification into the generators' model, and generating a project's files from it. The
// generators implement `GeneratorDriver`; `kelv new` only holds the model between the two calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelv-gen/driver.h"
#include "support/error.h"

namespace kelv::tpl {

// The generators' languages, their names and what each supports are the generators' own
// (kelv-gen/driver.h: language_name, language_from_str, capabilities).
using kelv::gen::Language;

// Where a specification is read from; `location` names it in the reader's messages.
struct SpecificationSource {
  enum class Kind : std::uint8_t { Json, Yaml, JsonFile, YamlFile };
  Kind kind = Kind::Json;
  std::string text;             // Json, Yaml
  std::string location;         // Json, Yaml
  std::filesystem::path path;   // JsonFile, YamlFile
};

// The generators' failures are theirs too, passed on unchanged.
using kelv::gen::GeneratorError;
using kelv::gen::GeneratorErrorCode;

// The generators' model of one API, opaque here.
struct ApiModel {
  std::optional<std::string> info_version;  // the specification's `info` version
  std::shared_ptr<const void> ast;
};

class GeneratorDriver {
 public:
  virtual ~GeneratorDriver() = default;
  virtual std::expected<ApiModel, GeneratorError> parse_openapi(Language language,
                                                                const SpecificationSource& source) const = 0;
  // Relative file path -> file text, ordered by path.
  virtual std::expected<std::map<std::string, std::string>, GeneratorError> generate_project(
      Language language, const ApiModel& model, std::string_view name, std::string_view base_path,
      std::string_view version, const std::optional<std::string>& interface_name) const = 0;
};

// The driver of a build without the generators: every call fails with a text that says so.
const GeneratorDriver& unavailable_generator();

}  // namespace kelv::tpl
