/*
 * Builds the shared state a node starts with: the layered module cache, the route table, and the
 * pools and services handed in by the caller. init_runtime sets the order: the cache, the built-in
 * routes, the stored triggers from the database, their modules, and then their routes. The time
 * read by the trigger query itself is kept in the state as the point up to which triggers are
 * known. A failure of the cache setup, the query or the built-in routes stops the start, while a
 * stored route that cannot be inserted or a module that does not load is logged and passed over.
 */
#include "kelv-runtime/init_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <future>
#include <optional>
#include <utility>

#include "kelv-config/dirs.h"
#include "kelv-db/db.h"
#include "kelv-runtime/route_handlers.h"
#include "kelv-db/error.h"
#include "kelv-db/records.h"
#include "kelv-routes/fetching_triggers_live.h"
#include "kelv-package/storage.h"
#include "net/client.h"
#include "net/pool.h"
#include "support/term.h"
#include "telemetry/log.h"

namespace kelv::runtime {

namespace term = support::term;
using runtime_conf::Layer;

namespace {

constexpr std::string_view kTarget = "kelv_runtime::init_runtime";

// An empty `detail` leaves out the last pair of brackets, so number 1 with the name Memory prints
// as "• (1) Memory".
void layer_line(std::FILE* out, std::size_t n, std::string_view name, std::string_view detail) {
  std::string line = "  " + term::paint("•", term::bold(term::Color::Green)) + " " +
                     term::paint("(" + std::to_string(n) + ")", term::kItalic) + " " +
                     term::paint(name, term::bold(term::Color::Cyan));
  if (!detail.empty()) line += " " + term::paint("(" + std::string(detail) + ")", term::kItalic);
  std::fprintf(out, "%s\n", line.c_str());
}

// Wraps the engine's error as a failed query and that as a runtime error, so every failure of
// load_active_triggers reaches its caller in the same form.
RuntimeError query_failed(docdb::DbError e) {
  return RuntimeError::wrap(RuntimeErrorCode::KelvDbError,
                            kelv::db::Error::engine(kelv::db::ErrorCode::QueryFailed, std::move(e)));
}

}  // namespace

// Adds the layers in a fixed order: memory, files, S3, Azure. They share one engine handle. `n`
// counts only the layers really added, so with a deploy layer of Memory and S3 configured, S3 is
// printed as (2).
module_host::Result<module_host::LayeredCache> configure_cache_layers(const runtime_conf::TrackedRuntimeConfig& config,
                                                                      boost::asio::any_io_executor client_executor,
                                                                      bool verbose, std::FILE* out) {
  auto engine = module_host::create_engine_handle();
  if (!engine) return std::unexpected(engine.error());
  module_host::LayeredCache cache(*engine);
  if (verbose) {
    std::fprintf(out, "%s %s\n", term::paint("§", term::bold(term::Color::Blue)).c_str(),
                 term::paint("Setting up Cache layers", term::bold(term::Color::White)).c_str());
  }
  std::size_t n = 1;
  // The idle time is configured in minutes and handed on in seconds: 20 becomes 1200.
  module_host::MemoryCacheSettings memory{
      static_cast<std::size_t>(config.cache.cache_size.value),
      std::chrono::seconds(config.cache.cache_time_to_idle_minutes.value * 60)};
  cache.add_layer(std::make_unique<module_host::MemoryCacheLayer>(*engine, memory), Layer::Memory);
  if (verbose) layer_line(out, n, "Memory", "");
  ++n;
  // A node that deploys to memory gets no file layer. When no cache directory can be found the
  // layer is left out too, without an error.
  if (config.server.deploy_layer.value != Layer::Memory) {
    if (auto dir = kelv::config::cache_dir()) {
      telemetry::debug(kTarget, "Cache Dir: " + dir->string());
      cache.add_layer(std::make_unique<module_host::FileCacheLayer>(dir->string(), *engine), Layer::FileSystem);
      if (verbose) layer_line(out, n, "Filesystem", dir->string());
      ++n;
    }
  }
  if (config.s3 || config.azure_blob_storage) {
    // One client serves both object stores and is made only when at least one is configured. If it
    // cannot be made, the whole cache setup fails.
    auto client = net::http::Client::create(client_executor);
    if (!client) {
      return std::unexpected(module_host::ModuleHostError(module_host::ModuleHostErrorCode::UnknownError,
                                                          client.error().display()));
    }
    if (config.s3) {
      const auto& s3 = *config.s3;
      auto storage = std::make_shared<const kelv::package::S3Storage>(*client, s3.bucket.value, s3.region.value,
                                                                      s3.endpoint.value, s3.api_key.value,
                                                                      s3.api_secret.value);
      cache.add_layer(std::make_unique<module_host::S3CacheLayer>(storage, *engine), Layer::S3);
      if (verbose) layer_line(out, n, "S3", s3.bucket.value);
      ++n;
    }
    if (config.azure_blob_storage) {
      const auto& az = *config.azure_blob_storage;
      auto storage = std::make_shared<const kelv::package::AzureStorage>(*client, az.account.value,
                                                                         az.access_key.value, az.container.value);
      cache.add_layer(std::make_unique<module_host::AzureCacheLayer>(storage, *engine), Layer::Azure);
      if (verbose) layer_line(out, n, "Azure blobstorage", az.container.value);
    }
  }
  return cache;
}

// The region is written into the text as part of a record name, while the WASI version stays a
// bound parameter that the caller must supply as `wasi`. load_active_triggers finds the results by
// their place from the end, so the SELECT and the final RETURN must stay the last two statements
// that give one.
std::string startup_trigger_query(std::string_view region) {
  // The clock is read once, before the transaction: the live sync asks for rows updated after
  // it, so every update is seen by one of the two reads.
  return fmt::format(
      "LET $_fetched_from = time::now();\n"
      "BEGIN;\n"
      "SELECT app_id, triggers, kelv_status.is_active as is_active, is_suspended, $_fetched_from as fetched\n"
      "    FROM region:`{}`->region_has_applications->application_region\n"
      "    WHERE\n"
      "        active=true\n"
      "        AND is_deleted = false\n"
      "        AND target_wasi_version = $wasi\n"
      "        AND triggers[WHERE ty = 'Http']\n"
      "        AND time.updated <= $_fetched_from;\n"
      "COMMIT;\n"
      "RETURN $_fetched_from;",
      region);
}

// All or nothing: a single row that cannot be decoded fails the whole load. Errors in the content
// of a decoded row, such as a bad identifier or method, are left for fill_route_table to skip.
RuntimeResult<LoadedTriggers> load_active_triggers(docdb::Client& db, std::string_view region,
                                                   std::string_view target_wasi_version) {
  auto response = db.query(startup_trigger_query(region), {{"wasi", docdb::Value(std::string(target_wasi_version))}});
  if (!response) {
    std::fprintf(stderr, "Failed to retrieved active-triggers %s\n", kelv::db::engine_debug(response.error()).c_str());
    return std::unexpected(query_failed(response.error()));
  }
  // A response can arrive and still carry the error of a statement, so it is checked before any
  // result is taken.
  if (auto ok = response->check(); !ok) {
    std::fprintf(stderr, "Failed to retrieved active-triggers %s\n", kelv::db::engine_debug(ok.error()).c_str());
    return std::unexpected(query_failed(ok.error()));
  }
  LoadedTriggers out;
  // BEGIN and COMMIT give no result: the rows come just before the clock.
  if (response->size() < 2) return std::unexpected(query_failed(docdb::DbError(docdb::DbErrorCode::Decode, "unexpected result count")));
  // Counted from the end, so results of earlier statements do not shift it: of three results, the
  // rows are at index 1 and the clock at index 2.
  auto rows = response->take_list(response->size() - 2);
  if (!rows) return std::unexpected(query_failed(rows.error()));
  for (const auto& v : *rows) {
    auto row = kelv::db::read_active_triggers(v);
    if (!row) {
      return std::unexpected(query_failed(
          docdb::DbError(docdb::DbErrorCode::Decode, "active triggers: " + row.error().engine_error()->display())));
    }
    out.rows.push_back(std::move(*row));
  }
  auto fetched = response->take(response->size() - 1);
  // Null both when the result could not be taken and when it is not a datetime. Without the clock
  // the live sync would have no point to start from, so this is an error.
  const docdb::Datetime* clock = fetched ? fetched->as_datetime() : nullptr;
  if (clock == nullptr) {
    return std::unexpected(query_failed(docdb::DbError(docdb::DbErrorCode::Decode, "the query's clock is missing")));
  }
  out.fetched_at = *clock;
  return out;
}

std::vector<std::string> system_route_domains(const runtime_conf::TrackedRuntimeConfig& config,
                                              const std::optional<std::string>& private_address) {
  const std::string host = normalize_host(config.server.domain.value, config.server.domain.value);
  std::vector<std::string> out;
  if (host != "127.0.0.1") out.push_back("127.0.0.1");
  for (const auto& d : config.server.server_domains.value) out.push_back(d);
  if (private_address) out.push_back(*private_address);
  out.push_back(host);
  return out;
}

// The whole fill runs inside one hold of the write locks, so lookups do not see a half-filled
// table. init_runtime calls this twice on the same router, first without rows, so registering the
// system routes must work when they are already there. A system route that fails ends the fill; a
// stored one is only skipped.
RuntimeResult<void> fill_route_table(RuntimeRouter& router, const runtime_conf::TrackedRuntimeConfig& config,
                                     const std::optional<std::string>& private_address,
                                     const std::vector<kelv::db::ActiveTriggers>& rows) {
  return router.with_write_locks([&](RouteMaps& maps) -> RuntimeResult<void> {
    for (const auto& domain : system_route_domains(config, private_address)) {
      if (auto r = register_system_routes(maps, config, domain); !r) return r;
    }
    for (const auto& row : rows) {
      auto id = AppId::from_text(row.app_id);
      if (!id) {
        telemetry::error(kTarget, "Skipping the routes of an application with an unreadable id",
                         {{"app_id", row.app_id}, {"error", id.error().display()}});
        continue;
      }
      for (const auto& trigger : row.triggers) {
        const auto* http = std::get_if<kelv::db::HttpTrigger>(&trigger);
        if (http == nullptr) continue;
        auto skip = [&](const RuntimeError& e) {
          telemetry::error(kTarget, "Failed to insert a stored route, skipping it: " + e.display(),
                           {{"app_id", row.app_id}, {"path", http->path}, {"method", http->method}});
        };
        // A method that does not parse costs the application this one route; its other triggers
        // are still inserted.
        auto method = RouteMethod::parse(http->method);
        if (!method) {
          skip(method.error());
          continue;
        }
        CorsValues cors;
        if (http->cors) cors = std::make_pair(http->cors->allow_origin_value(), http->cors->allow_headers_value());
        // Routes of disabled or suspended builds are inserted as well, with both flags in the
        // entry, so that a request for them can still be matched and answered accordingly.
        RouteEntry entry{http->domain, normalize_route_path(http->path), *method, *id, cors, row.is_active,
                         row.is_suspended};
        if (auto r = insert_route(maps, entry, *id); !r) skip(r.error());
      }
    }
    return {};
  });
}

// Blocks the calling thread until every load has ended, so `executor` must be run by other
// threads, or the loads could never finish. A failed load is logged and does not stop the start.
void warm_route_modules(const SharedStatePtr& state, const std::vector<kelv::db::ActiveTriggers>& rows,
                        const boost::asio::any_io_executor& executor) {
  const auto actions = services::state_actions(state);
  std::vector<AppId> ids;
  for (const auto& row : rows) {
    // Routes of a disabled or suspended build answer without its module.
    if (!row.is_active || row.is_suspended) continue;
    if (auto id = AppId::from_text(row.app_id)) ids.push_back(std::move(*id));  // else fill_route_table names it
  }
  // All at once: the lookups wait on files, object stores and compilation, not on each other. Each
  // holds its identifier by reference until it ends, so `ids` stays as it is until all have.
  std::vector<std::future<RuntimeResult<void>>> loads;
  loads.reserve(ids.size());
  for (const auto& id : ids) loads.push_back(boost::asio::co_spawn(executor, actions.warm(id), boost::asio::use_future));
  // `loads` was filled in the order of `ids`, so index `k` pairs a result with its identifier.
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const AppId& id = ids[k];
    std::optional<std::string> failure;
    // get() rethrows what the coroutine threw. Catching it here keeps the loop waiting for the
    // remaining loads: these futures do not wait when destroyed, so leaving early would free `ids`
    // under loads that still refer to it.
    try {
      if (auto loaded = loads[k].get(); !loaded) failure = loaded.error().display();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure)
      telemetry::error(kTarget,
                       fmt::format("Failed to load the module of `{}` at start-up, its requests look it up again. {}",
                                   id.name(), *failure),
                       {{"app_id", id.text()}});
  }
}

// Returns the state only once all of it is filled; on an error the partly built state is dropped
// with its last pointer.
RuntimeResult<std::shared_ptr<SharedState>> init_runtime(InitRuntimeArgs args) {
  const bool verbose = args.config.verbose.value;
  telemetry::debug(kTarget, "Configuring Cache...");
  auto cache = configure_cache_layers(args.config, args.utility_pool, verbose);
  if (!cache) return std::unexpected(RuntimeError::source(RuntimeErrorCode::GetModuleError, cache.error()));
  // While the modules are warmed, this state has its cache, configuration and router but not yet
  // its runtime, pool or SQL service, so nothing called by then may depend on those.
  auto state = std::make_shared<SharedState>();
  state->module_cache = std::make_shared<ModuleCache>(std::move(*cache));
  telemetry::debug(kTarget, "Cache Configured!");
  telemetry::debug(kTarget, "Configuring Routing...");
  state->config = std::make_shared<const runtime_conf::TrackedRuntimeConfig>(args.config);
  state->router = std::make_shared<RuntimeRouter>(route_handlers());
  // Built-in routes first, so that a failing database still leaves them checked.
  if (auto r = fill_route_table(*state->router, *state->config, args.private_address, {}); !r) {
    return std::unexpected(r.error());
  }
  auto db = kelv::db::get_db();
  if (!db) return std::unexpected(RuntimeError::wrap(RuntimeErrorCode::KelvDbError, db.error()));
  auto loaded = load_active_triggers(*db, args.config.server.region.value, args.config.server.target_wasi_version.value);
  if (!loaded) return std::unexpected(loaded.error());
  // Each build's module is in the memory layer before its routes are, as the synchronisation
  // loads a build before it takes its routes over: the first requests find it there.
  warm_route_modules(state, loaded->rows, args.utility_pool);
  if (auto r = fill_route_table(*state->router, *state->config, args.private_address, loaded->rows); !r) {
    return std::unexpected(r.error());
  }
  telemetry::debug(kTarget, "Routing Configured!");
  // Moved only now, because the cache setup and the warming above still needed the executor.
  state->runtime = std::move(args.utility_pool);
  state->runtime_pool = std::move(args.runtime_pool);
  state->sql_service = std::move(args.sql_service);
  // The clock of the very query that gave the rows, not the time at this point: updates made while
  // the modules were loading are later than it and are left for the live sync.
  state->triggers_fetched_at = loaded->fetched_at;
  return state;
}

}  // namespace kelv::runtime
