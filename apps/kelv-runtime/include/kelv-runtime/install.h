// Installation of the applications that come with the runtime: KELV_HOME/kelv.json lists
// modules, KELV_HOME/wasm/<name>.kelvapplication holds each package. Each becomes an application
// of the reserved organisation and project in this node's region: overrides applied, identifier
// built (a changed package gets its file hash from kelv-file's fingerprints), package cached and
// the build recorded. A build already active with the same file hash, region and target is left
// alone, so a restart installs nothing twice.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kelv-file/records.h"
#include "kelv-runtime/http_runtime.h"
#include "kelv-routes/shared_state.h"

namespace kelv::runtime {

boost::asio::awaitable<StartResult> install_local_applications(SharedStatePtr state);

}  // namespace kelv::runtime
