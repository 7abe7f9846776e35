// The background tasks that start-up runs on their pools and the orderly shutdown stops through
// their tokens: the trigger scheduler, the live trigger synchronisation and the node's
// registration with its periodic work. Each runs until its token is cancelled, then bounds the
// wait for its own subtasks (5 s, 5 s and 10 s) and returns.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kelv-runtime-conf/config.h"
#include "kelv-routes/shared_state.h"
#include "kelv-routes/task.h"
#include "net/cancel.h"

namespace kelv::runtime {

// Keeps the route table in step with the application database, starting from
// `state->triggers_fetched_at`.
boost::asio::awaitable<TaskResult> run_trigger_sync(net::CancelToken token, SharedStatePtr state, bool verbose);

// Registers the node (with its private network address, when there is one) and runs the periodic
// background work.
boost::asio::awaitable<TaskResult> register_node_and_run_background_tasks(std::optional<std::string> private_address,
                                                                          net::CancelToken token, SharedStatePtr state,
                                                                          bool verbose);

// The scheduler of cron jobs, jobs and long-running applications.
boost::asio::awaitable<TaskResult> start_process_runtime(runtime_conf::TrackedRuntimeConfig config,
                                                         SharedStatePtr state, net::CancelToken token);

}  // namespace kelv::runtime
