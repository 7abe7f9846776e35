// The live trigger synchronisation and the purge of deleted applications.
//
// Every node polls the application database for the application regions of its region that
// changed since its last look and brings its route table and module cache in line: created and
// updated active rows replace the application's routes, deactivated rows lose them, deleted
// active rows lose them and have their compiled module evicted.
//
// A build takes its routes over only once its module is in the memory layer: until then the
// build it replaces answers. A build whose module cannot be loaded keeps the current routes and
// is tried again by every later pass until it loads or a newer row of it is handled; once its routes are taken over, the
// earlier builds that serve nothing any more leave the table and the cache.
//
// The watermark the next pass reads from lags 60 seconds behind the database's time of the last
// read that returned rows, so a deploy that commits after a read began is still seen; rows handled
// already (the same build with the same update time) are skipped when a later pass reads them again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docdb/value.h"
#include "kelv-db/housekeeping.h"
#include "kelv-routes/runtime_error.h"
#include "kelv-routes/shared_state.h"
#include "kelv-routes/task.h"
#include "net/cancel.h"

namespace kelv::runtime::services {

using kelv::runtime_conf::AppId;

inline constexpr std::string_view kSyncTarget = "kelv_runtime::services::fetching_triggers_live";
inline constexpr std::chrono::seconds kWatermarkLag{60};

// What a pass changes: the route table and the module cache (a seam for tests).
struct SyncActions {
  std::function<RuntimeResult<void>(const AppId&)> remove_routes;
  // The build's routes removed and its triggers added in one step (nothing between them finds
  // the route missing).
  std::function<RuntimeResult<void>(const AppId&, const std::vector<kelv::db::Trigger>&, bool kelv_active,
                                    bool is_suspended)>
      replace_routes;
  // Evicts the application's compiled module; an error is logged with its display text.
  std::function<boost::asio::awaitable<RuntimeResult<void>>(const AppId&)> evict;
  // Loads the build's module into the memory layer (through the lower layers when needed) before
  // its routes replace the current ones; an error keeps the current routes. Unset: not loaded.
  // A failed lookup is a `CacheError` carrying the cache's sentence.
  std::function<boost::asio::awaitable<RuntimeResult<void>>(const AppId&)> warm;
  // After a build took its routes over: removes the earlier builds of the application that serve
  // no route any more, from the table and the cache. Unset: nothing removed.
  std::function<boost::asio::awaitable<void>(const AppId&)> retire;
};

class TriggerSync {
 public:
  TriggerSync(std::string region, std::string target_wasi_version, docdb::Datetime watermark, SyncActions actions)
      : region_(std::move(region)),
        target_wasi_version_(std::move(target_wasi_version)),
        watermark_(watermark),
        actions_(std::move(actions)) {}

  // One pass: read the changes (off the event loop) and handle them in order. The read is
  // abandoned when `stop` fires (the pass then ends without a report).
  boost::asio::awaitable<void> pass(net::CancelToken stop = {});
  // Handles rows already read (tests).
  boost::asio::awaitable<void> handle(const std::vector<kelv::db::TriggerChange>& rows);
  // Tries again the rows whose module could not be loaded (every pass does, before its read, and
  // also when nothing was committed since the last read); a newer row of the same build replaces
  // its earlier one.
  boost::asio::awaitable<void> retry_unloaded();
  // The builds waiting for their module to load (tests).
  std::size_t unloaded_count() const noexcept { return unloaded_.size(); }
  docdb::Datetime watermark() const noexcept { return watermark_; }

 private:
  std::string region_;
  std::string target_wasi_version_;
  docdb::Datetime watermark_;
  SyncActions actions_;
  // Per build: the update time of the row last handled; entries older than the watermark go.
  std::map<std::string, std::int64_t> handled_;
  // By build: the last row whose module could not be loaded, tried again by each pass.
  std::map<std::string, kelv::db::TriggerChange> unloaded_;
  boost::asio::awaitable<void> handle_row(const kelv::db::TriggerChange& change);
  // The mark of the records the read walks, taken before the last read that succeeded (none:
  // unknown, read again).
  std::optional<kelv::db::StoreMark> read_at_;
};

// The polling task: a pass every `interval` after the previous one ended, until the token fires.
boost::asio::awaitable<void> sync_triggers_live(std::shared_ptr<TriggerSync> sync, std::chrono::milliseconds interval,
                                                net::CancelToken token);
// The purge task: `purge_deleted_applications` every `interval_seconds` after the previous pass.
boost::asio::awaitable<void> remove_deleted_applications(std::uint64_t interval_seconds, net::CancelToken token);

// The route-table and cache actions over the runtime's shared state.
SyncActions state_actions(SharedStatePtr state);

}  // namespace kelv::runtime::services
