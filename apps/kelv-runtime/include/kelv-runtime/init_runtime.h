// The last start-up step before the background tasks and the listener: the module cache with its
// layers, the route table with the built-in routes of every domain the node answers to and the
// routes of the region's active HTTP triggers, and the watermark the live sync continues from.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "docdb/client.h"
#include "kelv-module-host/cache.h"
#include "kelv-runtime-conf/config.h"
#include "kelv-routes/router.h"
#include "kelv-routes/runtime_error.h"
#include "kelv-routes/shared_state.h"

namespace kelv::runtime {

// The module cache: Memory, then Filesystem (unless the deploy layer is Memory and when the user
// cache folder is known), S3 and Azure when configured. With `verbose`, one console line each on
// `out`. `client_executor` serves the object-store clients.
module_host::Result<module_host::LayeredCache> configure_cache_layers(const runtime_conf::TrackedRuntimeConfig& config,
                                                                      boost::asio::any_io_executor client_executor,
                                                                      bool verbose, std::FILE* out = stdout);

// The start-up trigger query: the database's clock once (the watermark, returned by the last
// statement also when no row matches), then the region's active, undeleted application regions of
// the node's WASI target with an HTTP trigger, updated no later than that instant. The WASI target
// is bound as `$wasi`; the region (checked to be a plain identifier at database start-up) is part of
// the record id.
std::string startup_trigger_query(std::string_view region);

struct LoadedTriggers {
  std::vector<kelv::db::ActiveTriggers> rows;
  docdb::Datetime fetched_at;
};
// Runs the query on `db`. KelvDbError (QueryFailed) when it fails or its rows do not read.
RuntimeResult<LoadedTriggers> load_active_triggers(docdb::Client& db, std::string_view region,
                                                   std::string_view target_wasi_version);

// The domains the built-in routes are registered under, in order: 127.0.0.1 (unless that is the
// node's host), each server domain, the private network address, the node's host.
std::vector<std::string> system_route_domains(const runtime_conf::TrackedRuntimeConfig& config,
                                              const std::optional<std::string>& private_address);

// Fills the table: built-in routes, then one route per HTTP trigger of the rows. A stored route
// that cannot be inserted is logged at ERROR and skipped (one bad deploy must not stop a node);
// a built-in route that cannot be registered fails.
RuntimeResult<void> fill_route_table(RuntimeRouter& router, const runtime_conf::TrackedRuntimeConfig& config,
                                     const std::optional<std::string>& private_address,
                                     const std::vector<kelv::db::ActiveTriggers>& rows);

// Loads the module of each build of `rows` that the component handler serves into the memory
// layer (through the lower layers and package storage, as a request's lookup does), the lookups on
// `executor`, and waits for them: start-up does it before it routes the rows. A module that cannot
// be loaded is logged at ERROR; its build is routed all the same (no other build would answer) and
// its requests look the module up again. Not from a thread of `executor`.
void warm_route_modules(const SharedStatePtr& state, const std::vector<kelv::db::ActiveTriggers>& rows,
                        const boost::asio::any_io_executor& executor);

struct InitRuntimeArgs {
  boost::asio::any_io_executor utility_pool;
  runtime_conf::TrackedRuntimeConfig config;
  std::optional<std::string> private_address;
  std::shared_ptr<kelv::db::pool::runtime::RuntimePool> runtime_pool;
  std::shared_ptr<kelv::db::WasmSqlPool> sql_service;
};
// Builds the shared state. Errors: the cache's, the route table's, KelvDbError.
RuntimeResult<std::shared_ptr<SharedState>> init_runtime(InitRuntimeArgs args);

}  // namespace kelv::runtime
