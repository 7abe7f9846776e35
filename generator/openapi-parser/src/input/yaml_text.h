// YAML specifications enter the JSON pipeline as compact JSON text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "openapi-parser/error.h"

namespace kelv::openapi::input {

// How a failure to write the JSON text is reported: the YAML text entry point and the YAML file
// entry point name it differently.
enum class YamlSource { Text, File };

// The YAML text as compact JSON (members in ascending byte order of their names). The text limit
// and the YAML limits (depth, alias expansion, duplicate keys, member-name length) are refused
// with `InputOverLimit` under `name`.
std::expected<std::string, OpenApiParserError> yaml_to_json_text(std::string_view name, std::string_view yaml,
                                                                  YamlSource source);

}  // namespace kelv::openapi::input
