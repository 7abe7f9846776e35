// Applying an entry of the installed-applications manifest (kelv.json in KELV_HOME, read by
// kelv-config's `read_installed_kelv_json`) to its package before the runtime deploys it:
// environment values overridden, removed or added; triggers removed, added or overridden;
// capabilities replaced.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kelv-config/kelv_json.h"
#include "kelv-deploy-road/error.h"
#include "kelv-file/records.h"

namespace kelv::runtime {

// The package value of the same kind and value as a manifest value.
file::ApplicationEnvValue copy_env_value(const config::KelvJsonWasmEnv& value);
// The manifest value when its kind equals the package value's; else the package library's
// type-mismatch error (manifest value first).
std::expected<file::ApplicationEnvValue, file::KelvFileError> merge_env_value(
    const file::ApplicationEnvValue& package_value, const config::KelvJsonWasmEnv& manifest_value);

// The package trigger of the same kind (a Job without timeout gets 0).
file::V1Trigger package_trigger_from_manifest(const config::Trigger& trigger);
// Same kind and same identity: GraphQl path and schema; Http path and method (CORS not
// compared); LongRunning domain; Cronjob schedule and timeout; Job timeout (absent = 0) and
// allow_parallel.
bool package_trigger_matches(const file::V1Trigger& package_trigger, const config::Trigger& manifest_trigger);

// Applies one manifest entry (`name` is its key in "wasm") to the package. Returns whether the
// package changed; on an error the package may be partly changed and must not be deployed.
std::expected<bool, DeployRoadError> apply_manifest_entry(file::KelvApplication& package, std::string_view name,
                                                          const config::KelvJsonWasm& entry);

}  // namespace kelv::runtime
