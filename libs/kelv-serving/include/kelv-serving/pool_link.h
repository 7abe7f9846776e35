// What the serving part sends to the runtime pool: one execution counted per request routed to
// an application, and the outcome of each component execution. A send never waits: the message
// takes its place in the pool's channel from the calling thread (queued behind earlier senders
// when the channel is full); a failed send is logged and changes nothing for the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "docdb/value.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/config.h"
#include "kelv-routes/shared_state.h"
#include "kelv-routes/task.h"

namespace kelv::runtime {

// `when_drained` runs on the pool's thread after each load, once its records are written
// (`PoolOptions::when_drained`).
std::expected<std::shared_ptr<kelv::db::pool::runtime::RuntimePool>, TaskError> create_runtime_pool(
    std::uint64_t capacity, const runtime_conf::Uuid& node_id, std::function<void()> when_drained = {});

// One HTTP execution of `app_id` with `bytes` written to the client (nothing for the reserved
// organisation).
void send_application_execution(const SharedState& state, const runtime_conf::AppId& app_id, std::uint64_t bytes);

struct ExecutionOutcome {
  runtime_conf::AppId app_id;
  bool succeeded = false;
  docdb::Datetime started;
  unsigned __int128 load_duration_ns = 0;
  unsigned __int128 execution_duration_ns = 0;
};
void send_execution_stats(const SharedState& state, ExecutionOutcome outcome);

// Stops the pool after writing what it accepted; failures are printed only with `verbose`.
boost::asio::awaitable<void> shutdown_runtime_pool(std::shared_ptr<kelv::db::pool::runtime::RuntimePool> pool,
                                                   bool verbose);

}  // namespace kelv::runtime
