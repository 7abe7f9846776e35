// Installation of the applications that come with the runtime: KELV_HOME/kelv.json lists
// modules, KELV_HOME/wasm/<name>.kelvapplication holds each package. Each becomes an application
// of the reserved organisation and project in this node's region: overrides applied, identifier
// built, package cached and the build recorded. A build already active with the same file hash,
// region and target is left alone, so a restart installs nothing twice.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kelv-file/records.h"
#include "kelv-runtime/http_runtime.h"
#include "kelv-routes/shared_state.h"

namespace kelv::runtime {

boost::asio::awaitable<StartResult> install_local_applications(SharedStatePtr state);

// The file hash of a changed package: SHA-256 over the JSON texts of the old hash and the
// fingerprints of the environment, the triggers and the capabilities (64 lower-case hex digits).
std::string fingerprint_env(const kelv::file::ApplicationEnvTable& env);
std::string fingerprint_triggers(const std::vector<kelv::file::Trigger>& triggers);
std::string fingerprint_capabilities(const std::optional<kelv::file::V1Capabilities>& capabilities);
std::string combine_fingerprints(std::string_view file_hash, std::string_view env, std::string_view triggers,
                                 std::string_view capabilities);

}  // namespace kelv::runtime
