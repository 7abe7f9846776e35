// The template manifest `kelv_template.toml`: the variables a template asks, the programs,
// compiler targets and environment variables it expects, and its pre-commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelv-command-template/error.h"
#include "support/prompt.h"

namespace kelv::tpl {

// The file whose presence makes a folder a template.
inline constexpr std::string_view kManifestFileName = "kelv_template.toml";

// The kind of question and of stored value; the misspelt last name is the one manifests use.
enum class VariableType : std::uint8_t { String, Int, Float, Bool, ArrayString, ArrayInt, ArrayFloat, ArrayBool, Unkown };
std::string_view variant_name(VariableType type) noexcept;

// One typed value of a manifest: a text, a 64-bit integer, a float or a boolean.
using VariableValue = std::variant<std::string, std::int64_t, double, bool>;

struct TemplateVariable {
  std::string key;
  std::optional<VariableValue> value;
  std::optional<std::vector<VariableValue>> arr;
  VariableType var_type = VariableType::String;
  std::optional<std::string> desc;
  bool optional = false;
  bool toggle = false;
  std::optional<std::string> required_prefix;
  std::optional<std::string> required_suffix;
  bool operator==(const TemplateVariable&) const = default;
};

struct RequiredDependency {
  std::string executable;
  std::optional<std::string> required_version;
  std::optional<std::string> installation_help;
  bool operator==(const RequiredDependency&) const = default;
};

struct TemplateCommand {
  std::string execute;
  bool operator==(const TemplateCommand&) const = default;
};

struct TemplateDefinition {
  std::vector<TemplateVariable> variable;
  std::vector<RequiredDependency> dependency;
  std::vector<std::string> required_rust_targets;
  std::vector<std::string> required_envs;
  bool requires_wasi_sdk = false;
  std::vector<TemplateCommand> pre_command;  // the key `pre-command`
  // Never read from the file: the style of the variable questions.
  support::prompt::Theme theme = support::prompt::colorful_theme();
};

// Reads a manifest's text (no built-in variables added): TomlDeserializeError with the TOML
// reader's text on failure.
Result<TemplateDefinition> parse_template_definition(std::string_view text);

// Reads the manifest at `manifest_path` and arranges its variables: the built-in "name" variable
// when the file has none, then "http_trigger_path" (prefix "/" unless it has one) and
// "http_trigger_method" (the seven methods unless it lists its own) moved to the end.
// IoError when the file cannot be read or is not UTF-8, TomlDeserializeError when it does not read.
Result<TemplateDefinition> load_template_definition(const std::filesystem::path& manifest_path);

}  // namespace kelv::tpl
