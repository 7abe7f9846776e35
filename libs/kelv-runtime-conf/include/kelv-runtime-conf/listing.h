// The start-up listing of the effective configuration (printed with --verbose) and the stored
// form of it in the node record. Secrets never appear in either: a non-empty secret shows as
// eight asterisks, and the password of "user:password@" inside a connection text or endpoint is
// masked the same way.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelv-runtime-conf/config.h"
#include "support/debug_text.h"

namespace kelv::runtime_conf {

// The masking rule is shared with the command-line tool's reports (support/debug_text.h).
using support::kSecretMask;
using support::mask_credentials;

// The listing, styled through support::term (read at every fragment), without its last line
// break.
std::string format_configuration(const TrackedRuntimeConfig& config);
// The section bodies, each the value lines of one section.
std::string format_server_options(const TrackedServer& server);
std::string format_database_options(const TrackedDatabase& database);
std::string format_open_telemetry_options(const TrackedOpenTelemetry& telemetry);
std::string format_s3_options(const TrackedS3& s3);
std::string format_azure_options(const TrackedAzureBlobStorage& azure);
std::string format_cache_options(const TrackedCache& cache);

// Writes the listing followed by one line break; false when the stream fails.
bool print_configuration(const TrackedRuntimeConfig& config, std::FILE* out);

// The document stored in the node record's `configuration` field: every value as
// {"value": ..., "source": "Default"|"Toml"|"Args"}, UUIDs as 16-byte binaries, layers and
// protocols by their file names, secrets masked.
nlohmann::ordered_json node_configuration_record(const TrackedRuntimeConfig& config);

}  // namespace kelv::runtime_conf
