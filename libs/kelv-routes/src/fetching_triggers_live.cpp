#include "kelv-routes/fetching_triggers_live.h"

#include <fmt/format.h>

#include "kelv-module-host/keys.h"
#include "kelv-routes/router.h"
#include "kelv-routes/off_loop.h"
#include "net/channel.h"
#include "telemetry/log.h"

namespace kelv::runtime::services {

namespace {

constexpr std::string_view kHandler = "Kelv Live Trigger handler";

std::string triggers_debug(const std::vector<kelv::db::Trigger>& triggers) {
  std::string out = "[";
  for (const auto& t : triggers) {
    if (out.size() > 1) out += ", ";
    out += kelv::db::to_json(t).dump();
  }
  return out + "]";
}

}  // namespace

boost::asio::awaitable<void> TriggerSync::handle(const std::vector<kelv::db::TriggerChange>& rows) {
  for (const auto& change : rows) {
    const auto& row = change.row;
    // The next read starts 60 s before this read began: a deploy committing while it ran is
    // read again, and the rows handled meanwhile are skipped below.
    watermark_ = docdb::Datetime{row.fetched.nanos - std::chrono::nanoseconds(kWatermarkLag).count()};
    auto& seen = handled_[row.app_id];
    if (seen == change.updated.nanos) continue;
    seen = change.updated.nanos;
    co_await handle_row(change);
  }
  // Builds not seen again since before the watermark cannot come back in a later read.
  std::erase_if(handled_, [&](const auto& entry) { return entry.second < watermark_.nanos; });
}

boost::asio::awaitable<void> TriggerSync::retry_unloaded() {
  auto waiting = std::exchange(unloaded_, {});
  for (const auto& [app_id, change] : waiting) {
    handled_[app_id] = change.updated.nanos;
    co_await handle_row(change);
  }
}

boost::asio::awaitable<void> TriggerSync::handle_row(const kelv::db::TriggerChange& change) {
  using kelv::db::TriggerStatus;
  const auto& row = change.row;
  unloaded_.erase(row.app_id);
  auto id = AppId::from_text(row.app_id);
  const AppId app_id = id ? *id : AppId::unchecked(row.app_id);
  const std::string name(app_id.name());
  const std::string triggers = triggers_debug(row.triggers);
  auto log = [&](telemetry::Level level, const std::string& message) {
    telemetry::emit(level, kSyncTarget, message,
                    {{"target", kHandler}, {"triggers", triggers}, {"region", region_}, {"routes_app_id", row.app_id}});
  };
  // A build served by the component handler takes its routes over only once its module is in
  // the memory layer; until then the build it replaces answers. Kept as unloaded, the row is tried
  // again by every later pass (and when a later read returns it).
  const bool serves = row.active && row.status != TriggerStatus::Deleted && row.kelv_is_active && !row.is_suspended;
  if (serves && actions_.warm) {
    auto warmed = co_await actions_.warm(app_id);
    if (!warmed) {
      log(telemetry::Level::Error,
          fmt::format("Failed to load the module of `{}`, its routes are kept as they are. {}", name, warmed.error().display()));
      handled_.erase(row.app_id);
      unloaded_.insert_or_assign(row.app_id, change);
      co_return;
    }
  }
  auto remove = [&] {
    if (auto r = actions_.remove_routes(app_id); !r)
      log(telemetry::Level::Error, "Failed to remove triggers. " + r.error().display());
  };
  switch (row.status) {
    case TriggerStatus::Created:
      log(telemetry::Level::Debug, fmt::format("New application added `{}` for region `{}`", name, region_));
      if (!row.active) break;
      log(telemetry::Level::Debug, fmt::format("Adding application `{}` for server region `{}`", name, region_));
      if (auto r = actions_.replace_routes(app_id, row.triggers, row.kelv_is_active, row.is_suspended); !r)
        log(telemetry::Level::Error, "Failed to add new triggers. " + r.error().display());
      else if (actions_.retire)
        co_await actions_.retire(app_id);
      break;
    case TriggerStatus::Updated:
      log(telemetry::Level::Debug, fmt::format("Updated application `{}` for region `{}`", name, region_));
      if (row.active) {
        log(telemetry::Level::Debug,
            fmt::format("Updated application re-activated triggers `{}` for server region `{}`", name, region_));
        if (auto r = actions_.replace_routes(app_id, row.triggers, row.kelv_is_active, row.is_suspended); !r)
          log(telemetry::Level::Error, "Failed to reactivate triggers. " + r.error().display());
        else if (actions_.retire)
          co_await actions_.retire(app_id);
      } else {
        log(telemetry::Level::Debug,
            fmt::format("Updated application deactivated triggers `{}` for server region `{}`", name, region_));
        remove();
      }
      break;
    case TriggerStatus::Deleted:
      log(telemetry::Level::Debug, fmt::format("Removed application `{}` for region `{}`", name, region_));
      if (!row.active) break;
      log(telemetry::Level::Debug, fmt::format("Removed application `{}` for server region `{}`", name, region_));
      remove();
      if (actions_.evict) {
        if (auto r = co_await actions_.evict(app_id); !r)
          log(telemetry::Level::Error,
              fmt::format("Failure to removed application from the cache for organisation {}. {})",
                          app_id.organization_id(), r.error().display()));
      }
      break;
  }
}

boost::asio::awaitable<void> TriggerSync::pass(net::CancelToken stop) {
  // The read walks every application region of the region; while none of the records it reads
  // was written since the last read (one small request tells, however much else the nodes
  // write), it would return what was handled already. The mark is taken before the read, so a
  // commit landing during it is read again by the next pass.
  const auto read_mark = [] { return kelv::db::app_db_mark(kelv::db::kTriggerChangeTables); };
  if (!unloaded_.empty()) co_await retry_unloaded();
  auto mark = co_await off_loop(stop, read_mark);
  if (stop.cancelled()) co_return;
  std::optional<kelv::db::StoreMark> now = mark ? *mark : std::nullopt;
  if (now && now == read_at_) co_return;
  // A named call: GCC 12 destroys a non-trivial temporary of a co_await expression twice.
  const auto fetch = [this] { return kelv::db::fetch_trigger_changes(region_, target_wasi_version_, watermark_); };
  auto rows = co_await off_loop(stop, fetch);
  if (!rows) {
    if (stop.cancelled()) co_return;  // abandoned at shutdown
    telemetry::error(kSyncTarget, "Refresh-triggers live-sync error! " + rows.error().pretty_debug_form(),
                     {{"target", kHandler}});
    co_return;
  }
  read_at_ = now;
  co_await handle(*rows);
}

boost::asio::awaitable<void> sync_triggers_live(std::shared_ptr<TriggerSync> sync, std::chrono::milliseconds interval,
                                                net::CancelToken token) {
  for (;;) {
    // (a co_await in a loop condition miscompiles under GCC 12)
    const bool go = co_await net::sleep_for(interval, token);
    if (!go) break;
    co_await sync->pass(token);
  }
}

boost::asio::awaitable<void> remove_deleted_applications(std::uint64_t interval_seconds, net::CancelToken token) {
  // An idle region's passes read the application table's mark alone (housekeeping.h).
  auto seen = std::make_shared<kelv::db::PurgeSeen>();
  for (;;) {
    const bool go = co_await net::sleep_for(std::chrono::seconds(interval_seconds), token);
    if (!go) break;
    // A named call: GCC 12 destroys a non-trivial temporary of a co_await expression twice, and
    // the lambda's copy of `seen` would then free the marks while this loop still holds them.
    const auto purge = [interval_seconds, seen] { return kelv::db::purge_deleted_applications(interval_seconds, seen.get()); };
    auto r = co_await off_loop(token, purge);
    if (!r && !token.cancelled())
      telemetry::error(kSyncTarget, "Removed deleted application unexpected error: " + r.error().pretty_debug_form(),
                       {{"target", kHandler}});
  }
}

namespace {

module_host::SharedText module_key_of(const SharedState& state, const AppId& id) {
  const auto& server = state.config->server;
  return module_host::module_cache_key(id.name(), id.file_hash(), id.organization_id(), id.project_id(),
                                       server.runtime_version.value, server.target_triple.value,
                                       id.target_wasi_version());
}

boost::asio::awaitable<void> evict_module(SharedStatePtr state, AppId id) {
  auto key = module_key_of(*state, id);
  // The routes are gone already. Taking the exclusive lock once lets the lookups that began
  // before end (one could put the module back into the memory layer); the removal itself runs
  // without it, so no request waits for a layer's file or object-store removal.
  {
    auto barrier = co_await state->module_cache->lock.lock();
  }
  auto deleting = state->module_cache->cache.delete_module(key, std::string(id.name()));
  co_await std::move(deleting);
}

}  // namespace

SyncActions state_actions(SharedStatePtr state) {
  SyncActions a;
  a.remove_routes = [state](const AppId& id) { return remove_application_routes(*state->router, id); };
  a.replace_routes = [state](const AppId& id, const std::vector<kelv::db::Trigger>& triggers, bool active,
                             bool suspended) {
    return replace_application_routes(*state->router, id, triggers, active, suspended);
  };
  a.evict = [state](const AppId& id) -> boost::asio::awaitable<RuntimeResult<void>> {
    auto evicting = evict_module(state, id);
    co_await std::move(evicting);
    co_return RuntimeResult<void>{};
  };
  a.warm = [state](const AppId& id) -> boost::asio::awaitable<RuntimeResult<void>> {
    // The layered lookup puts a module found in a lower layer (or package storage) into the
    // memory layer, where the first request after the switch finds it.
    auto guard = co_await state->module_cache->lock.lock_shared();
    auto lookup = state->module_cache->cache.get_module(module_key_of(*state, id), std::string(id.name()));
    auto found = co_await std::move(lookup);
    if (!found) co_return std::unexpected(RuntimeError::wrap(RuntimeErrorCode::CacheError, found.error()));
    co_return RuntimeResult<void>{};
  };
  a.retire = [state](const AppId& id) -> boost::asio::awaitable<void> {
    for (const auto& earlier : drop_displaced_builds(*state->router, id)) {
      auto evicting = evict_module(state, earlier);
      co_await std::move(evicting);
    }
  };
  return a;
}

}  // namespace kelv::runtime::services
