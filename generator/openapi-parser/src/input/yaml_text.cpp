/*
 * Turns a YAML text into compact JSON text by way of read_yaml and write_json, mapping a failure
 * at either step to an OpenApiParserError.
 */
#include "input/yaml_text.h"

#include <fmt/format.h>

#include "input/json_input.h"

namespace kelv::openapi::input {

std::expected<std::string, OpenApiParserError> yaml_to_json_text(std::string_view name, std::string_view yaml,
                                                                  YamlSource source) {
  // read_yaml has no size check of its own, so this has to come before the text is copied and
  // loaded.
  if (yaml.size() > kMaxTextBytes) {
    return std::unexpected(OpenApiParserError::input_over_limit(
        std::string(name), "", fmt::format("it is {} bytes long, over the limit of {} bytes", yaml.size(), kMaxTextBytes)));
  }
  auto value = read_yaml(yaml);
  if (auto* error = std::get_if<FacilityError>(&value))
    return std::unexpected(OpenApiParserError::unable_to_deserialize_yaml(*error));
  if (auto* over = std::get_if<LimitViolation>(&value)) {
    // An empty location stands for the whole text and is passed on without backticks.
    return std::unexpected(OpenApiParserError::input_over_limit(
        std::string(name), over->location.empty() ? std::string() : "`" + over->location + "`", over->what));
  }
  auto text = write_json(std::get<nlohmann::json>(value));
  if (!text) {
    if (source == YamlSource::File)
      return std::unexpected(OpenApiParserError::unable_to_deserialize_json(std::string(name), text.error()));
    return std::unexpected(OpenApiParserError::unable_to_convert_yaml_to_json(text.error()));
  }
  return std::move(*text);
}

}  // namespace kelv::openapi::input
