// The state every request and background task of the runtime shares, built once at start-up.
//
// Every member is itself a shared handle or a value and never replaced after start-up; the route
// table and the module cache inside change (live trigger synchronisation, deploys, requests).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "docdb/value.h"
#include "kelv-module-host/cache.h"
#include "kelv-runtime-conf/config.h"
#include "kelv-routes/async_rw_lock.h"

namespace net {
class WorkerPool;
}
namespace kelv::db {
class WasmSqlPool;
}
namespace kelv::db::pool::runtime {
class RuntimePool;
}

namespace kelv::runtime {

class RuntimeRouter;

// The module cache behind its asynchronous readers-writer lock: component executions and the
// installation take it shared around one cache operation; the live sync's eviction takes it
// exclusively once before its removal, not across it. The deploy endpoints take none: every layer is safe for concurrent use (the memory
// layer locked, files renamed into place), so no request waits for a deploy's uploads.
struct ModuleCache {
  explicit ModuleCache(module_host::LayeredCache c) : cache(std::move(c)) {}
  AsyncRwLock lock;
  module_host::LayeredCache cache;
};

struct SharedState {
  // `utility-pool` (one worker): statistics writes of component executions and the live trigger
  // sync. An executor, not an owner: the pools belong to start-up, which stops them last.
  boost::asio::any_io_executor runtime;
  std::shared_ptr<ModuleCache> module_cache;
  std::shared_ptr<const runtime_conf::TrackedRuntimeConfig> config;
  std::shared_ptr<kelv::db::pool::runtime::RuntimePool> runtime_pool;
  std::shared_ptr<kelv::db::WasmSqlPool> sql_service;
  std::shared_ptr<RuntimeRouter> router;
  // The watermark of the start-up trigger query: the live sync asks for rows updated after it.
  docdb::Datetime triggers_fetched_at;
};

using SharedStatePtr = std::shared_ptr<const SharedState>;

}  // namespace kelv::runtime
