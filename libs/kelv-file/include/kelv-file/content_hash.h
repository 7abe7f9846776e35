// The content hash of a package: what a deploy's metadata and an installation folder's kelv.json
// name a package by, so a runtime can tell that the package it reads is the one that was built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-file/records.h"

namespace kelv::file {

// The correlation id a package carries while its content hash is taken: the hash must not depend
// on the pipeline run that built the package.
inline constexpr std::string_view kNilCorrelationId = "00000000-0000-0000-0000-000000000000";

// SHA-256 of the package's compact JSON text (to_json_text of json.h) with `correlation_id`
// replaced by the nil id, as 64 lower-case hexadecimal digits. The module bytes are streamed into
// the digest, never written out as one text (a 10 MiB module would be about 40 MB of JSON).
std::string application_content_hash(const KelvApplication& application);

// The file hash of a package changed after it was built (an installation's overrides): SHA-256
// over the JSON texts of the old hash and the fingerprints of the environment, the triggers and
// the capabilities (each 64 lower-case hex digits, the SHA-256 of the part's compact JSON text).
std::string fingerprint_env(const ApplicationEnvTable& env);
std::string fingerprint_triggers(const std::vector<Trigger>& triggers);
std::string fingerprint_capabilities(const std::optional<V1Capabilities>& capabilities);
std::string combine_fingerprints(std::string_view file_hash, std::string_view env, std::string_view triggers,
                                 std::string_view capabilities);

}  // namespace kelv::file
