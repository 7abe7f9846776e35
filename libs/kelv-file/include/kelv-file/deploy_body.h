// Readers of the deploy endpoints' JSON bodies into the package records of kelv-file:
// `/kelv/deploy/application` takes an array of `KelvApplicationMetadata`,
// `/kelv/deployandcache/application` an array of `KelvNonCompiledApplicationData` (metadata and
// the whole package, the module as a JSON array of byte values).
//
// The reader pulls tokens straight from the body bytes; nothing but the records is built, and the
// module's bytes are decoded into one vector reserved at its exact size, so reading a body takes
// about 1.3 times its size in memory. Records are read strictly by value kind and leniently by
// key: unknown keys are skipped, a key given twice fails, optional values may be absent or null,
// only the first missing required key (in field order) is reported, and a record may also be an
// array of its values in field order. Nesting is limited to 127 levels.
//
// Thread safety: stateless; may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-file/error.h"
#include "kelv-file/records.h"

namespace kelv::file {

// A refused body is a JsonReadError (error.h) of one of the body variants (MissingField ..
// RecursionLimit) or InvalidTargetTriple.
std::expected<std::vector<file::KelvApplicationMetadata>, JsonReadError> parse_application_metadata_list(
    std::span<const std::uint8_t> body);
std::expected<std::vector<file::KelvNonCompiledApplicationData>, JsonReadError> parse_non_compiled_application_list(
    std::span<const std::uint8_t> body);
std::expected<std::vector<file::KelvApplicationMetadata>, JsonReadError> parse_application_metadata_list(
    std::string_view body);
std::expected<std::vector<file::KelvNonCompiledApplicationData>, JsonReadError> parse_non_compiled_application_list(
    std::string_view body);

// The compact JSON text of capabilities: {"allowed_outgoing_urls":[...]} without white space.
std::string write_capabilities_json(const file::V1Capabilities& capabilities);

}  // namespace kelv::file
