// Start-up of the runtime program: the process entry, the asynchronous main body that brings the
// runtime up step by step, and the hand-over to the orderly shutdown.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kelv-runtime-conf/config.h"
#include "kelv-runtime/http_runtime.h"
#include "net/pool.h"

namespace kelv::runtime {

// The program's whole run; returns the exit status. Exits directly (status 0, 2 or 101) on
// --help, --version, usage errors and configuration-file failures.
int run(int argc, char** argv);

// How `run_runtime` ended: Ok after a clean shutdown; ServingFailed when the serving part failed
// after start-up (logged as "Unhandled error in Kelv-runtime: ..." and shut down in order; the
// process still ends with status 1 so that a supervisor sees the failure); or a start-up error
// chain, printed by the entry after "Kelv runtime error: ".
enum class RunOutcome { Ok, ServingFailed };
boost::asio::awaitable<std::expected<RunOutcome, StartError>> run_runtime(runtime_conf::TrackedRuntimeConfig config);

// A pool as start-up builds it: threads named after it, 3 MiB stacks, one worker when
// `single_worker`, otherwise one per processor core.
net::Result<std::unique_ptr<net::WorkerPool>> build_worker_pool(const std::string& name, bool single_worker);

// The first address of this machine's interfaces whose text starts with `prefix`.
std::optional<std::string> private_network_address(const std::string& prefix);

}  // namespace kelv::runtime
