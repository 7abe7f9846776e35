// The gate every specification passes before anything is built from it: version detection, the
// input limits, and JSON-schema validation against the published OpenAPI 3.0 schema and then
// against the subset the generators support, with every violation listed by location.
#pragma once

#include <expected>
#include <string_view>

#include "openapi-parser/error.h"

namespace kelv::openapi {

// `name` names the specification in errors; `text` is the whole specification as JSON text.
// Both schemas are parsed and compiled on every call; nothing is kept between calls.
std::expected<void, OpenApiParserError> validate_specification(std::string_view name, std::string_view text);

// The two embedded schema texts (JSON): the published OpenAPI 3.0 schema, edition 2024-10-18,
// and the supported subset (the same text with five edits, each marked by `_kelv_comment`).
std::string_view published_schema_text() noexcept;
std::string_view subset_schema_text() noexcept;

}  // namespace kelv::openapi
