// The validation steps as the reader pipeline uses them: the same checks as
// `validate_specification`, handing back the parsed document so that it is read only once.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "openapi-parser/error.h"

namespace kelv::openapi::validator {

// Size and shape limits, version detection and the JSON reading, in that order; a 3.1 document
// is refused here.
std::expected<nlohmann::json, OpenApiParserError> read_checked_json(std::string_view name, std::string_view text);

// `read_checked_json`, then both schema stages.
std::expected<nlohmann::json, OpenApiParserError> validate_to_json(std::string_view name, std::string_view text);

}  // namespace kelv::openapi::validator
