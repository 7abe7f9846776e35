// The front door of the OpenAPI reader: a specification as JSON or YAML, text or file, in; the
// filled and checked syntax model out. Synchronous; prints nothing; keeps nothing between calls.
#pragma once

#include <expected>
#include <string_view>

#include "openapi-parser/error.h"

namespace kelv::openapi {

// A specification is empty when its text has no bytes or is exactly "{}"; nothing is trimmed.
// Fails with `SpecificationIsEmptyWithPath` naming `name`.
std::expected<void, OpenApiParserError> check_specification_not_empty(std::string_view text, std::string_view name);

}  // namespace kelv::openapi
