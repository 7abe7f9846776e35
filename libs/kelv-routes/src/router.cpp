/*
 * Turns the HTTP triggers of applications into routes and finds the handler for a request. Three
 * tables work together: domain, method and pattern lead to a target, the target's key leads to a
 * handler entry, and an application's route key leads to the entries registered for it, from which
 * removal works. Changes go through `with_write_locks`, while lookups take shared locks. A later
 * build takes a route over by redirecting its target; what the earlier build leaves behind stays
 * until `drop_displaced_builds` clears it.
 */
#include "kelv-routes/router.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "support/debug_text.h"
#include "telemetry/log.h"

namespace kelv::runtime {

namespace {

constexpr std::string_view kTarget = "kelv_runtime::services::runtime_router";
constexpr std::string_view kBuiltInVersion = "1.3.2";

// The characters HTTP allows in a method name, with the ranges spelled out so that the locale has
// no say.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A name not listed ends at the active-routes handler. `register_system_routes` relies on this
// with "active", so a misspelt name would land there too. The reference points into `bound`, which
// must outlive it.
const RequestHandlerPtr& handler_of(const RouteHandlers& bound, std::string_view which) {
  if (which == "wasm") return bound.component;
  if (which == "cors") return bound.cors;
  if (which == "disabled") return bound.app_disabled;
  if (which == "kelv_disabled") return bound.kelv_app_disabled;
  if (which == "health") return bound.health;
  if (which == "deploy") return bound.deploy;
  if (which == "deploy_cache") return bound.deploy_and_cache;
  return bound.active_routes;
}

// The handler table: which handler serves a route of an application in a given state.
RouteHandler choose_handler(const RouteHandlers& bound, const RouteEntry& entry, const AppId& owner, RouteKind kind) {
  // The order matters: an entry both inactive and suspended gets the kelv-disabled handler. Only
  // this case clears the last flag, and `insert_one` lets any other build of the application take
  // over from such a holder, while a suspended one still defends its route.
  if (!entry.kelv_active) return {handler_of(bound, "kelv_disabled"), owner, false};
  if (entry.is_suspended) return {handler_of(bound, "disabled"), owner, true};
  return {handler_of(bound, kind == RouteKind::Main ? "wasm" : "cors"), owner, true};
}

// The handler entry of `key` as `choose_handler` says, keeping the module the entry found for an
// earlier route of the same build (one build, one content; the entry of every route it has). A
// new entry replaces the old one whole: requests that matched the old one keep it.
void bind_handler(RouteMaps& maps, const HandlerKey& key, const RouteEntry& entry, const AppId& owner) {
  RouteHandler chosen = choose_handler(maps.bound, entry, owner, key.kind);
  auto& slot = maps.handlers[key];
  // Preflight, suspended and inactive entries run no component and carry no module slot. `slot` is
  // still null when the key is new, hence the test before its module is read.
  const bool runs_component = chosen.active && key.kind == RouteKind::Main && !entry.is_suspended;
  if (runs_component) chosen.module = slot && slot->module ? slot->module : std::make_shared<ModuleSlot>();
  slot = std::make_shared<const RouteHandler>(std::move(chosen));
}

// The owner must have a route key, as it is dereferenced unchecked. An equal entry is listed once,
// so a repeated registration does not lengthen the list.
void remember_entry(ApplicationRoutes& routes, const RouteEntry& entry, const AppId& owner) {
  auto& list = routes[*owner.route_key()];
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

// Ends in one of three ways: a free pattern gets a new target, a pattern held by another build of
// the same application is redirected, and anything else is an error that leaves the holder's
// target untouched.
RuntimeResult<void> insert_one(RouteMaps& maps, const RouteEntry& entry, const AppId& owner, const RouteMethod& method,
                               RouteKind kind) {
  auto& router = maps.domain_routes[entry.domain][method.name()];
  RouteTarget target{entry.cors, HandlerKey{owner, kind}};
  auto inserted = router.insert(entry.path, target);
  if (inserted) {
    remember_entry(maps.application_routes, entry, owner);
    bind_handler(maps, target.key, entry, owner);
    return {};
  }
  // The shape is taken (or the pattern is malformed): take the route over when it belongs to an
  // earlier build of the same application.
  RouteTarget* current = router.find_pattern(entry.path);
  if (current == nullptr) {
    return std::unexpected(
        RuntimeError::wrap_text(RuntimeErrorCode::RouteLookupFailed, "Matching route not found", "NotFound"));
  }
  auto refused = [&] { return std::unexpected(RuntimeError::text(RuntimeErrorCode::KelvRouteCanBeUpdatedFor, entry.path)); };
  auto it = maps.handlers.find(current->key);
  // A built-in route has no `app_id`, so no application can take it over.
  if (it == maps.handlers.end() || !it->second->app_id) return refused();
  const AppId& holder = *it->second->app_id;
  if (*holder.route_key() != *owner.route_key()) return refused();
  // Within one version only a higher deployment number wins. If 1.0.0 with deployment 3 holds the
  // route, deployment 4 of 1.0.0 takes it, while 3, 2 or an unreadable number is refused. Another
  // version takes it whatever its number, even a lower version.
  if (it->second->active && holder.version() == owner.version()) {
    auto theirs = holder.deployment_number();
    auto ours = owner.deployment_number();
    if (!theirs || !ours || *ours <= *theirs) return refused();
  }
  remember_entry(maps.application_routes, entry, owner);
  // `bind_handler` may replace the entry that `holder` refers to, so neither `holder` nor `it` may
  // be used from here on. The earlier build keeps its listed entries and, under its own key, its
  // handler.
  bind_handler(maps, target.key, entry, owner);
  current->cors = entry.cors;
  current->key = target.key;
  return {};
}

// No CORS settings stay an empty optional, on which `insert_route` decides against a preflight
// route.
CorsValues cors_values(const std::optional<kelv::db::CorsTrigger>& cors) {
  if (!cors) return std::nullopt;
  return std::make_pair(cors->allow_origin_value(), cors->allow_headers_value());
}

// The ordered JSON type keeps the fields in the order written here. Without CORS the field is
// still present, as null.
void append_json_entry(nlohmann::ordered_json& out, const RouteEntry& e) {
  nlohmann::ordered_json o;
  o["domain"] = e.domain;
  o["path"] = e.path;
  o["method"] = e.method.name();
  o["app_id"] = e.app_id.text();
  if (e.cors) o["cors"] = nlohmann::ordered_json::array({e.cors->first, e.cors->second});
  else o["cors"] = nullptr;
  o["kelv_active"] = e.kelv_active;
  o["is_suspended"] = e.is_suspended;
  out.push_back(std::move(o));
}

}  // namespace

// Case does not count: "get" becomes "GET", and "all" in any case gives the method that `lookup`
// falls back to. The error quotes the text as it was given.
RuntimeResult<RouteMethod> RouteMethod::parse(std::string_view text) {
  std::string upper(text);
  // `toupper` is undefined for negative values, which a plain char outside ASCII can have, hence
  // the unsigned parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "ALL") return RouteMethod::all();
  // Emptiness needs its own test, because `all_of` is true for an empty range.
  if (upper.empty() || !std::all_of(upper.begin(), upper.end(), is_tchar)) {
    return std::unexpected(RuntimeError::source(
        RuntimeErrorCode::InvalidMethod,
        support::ForeignError{"InvalidMethod", "invalid HTTP method `" + std::string(text) + "`"}));
  }
  return RouteMethod::of(std::move(upper));
}

std::string normalize_route_path(std::string_view path) {
  std::string out = (!path.empty() && path.front() == '/') ? std::string(path) : "/" + std::string(path);
  std::string starred;
  for (char c : out) {
    if (c == '*') starred += "{*p}";
    else starred += c;
  }
  std::string result;
  for (std::size_t i = 0; i < starred.size();) {
    // Near the end `compare` sees fewer than five characters, which simply differ, so nothing is
    // read past the string.
    if (starred.compare(i, 5, "/{*p}") == 0) {
      result += "{*p}";
      i += 5;
    } else {
      result += starred[i++];
    }
  }
  return result;
}

RuntimeResult<void> register_system_routes(RouteMaps& maps, const runtime_conf::TrackedRuntimeConfig& config,
                                           std::string_view domain) {
  struct BuiltIn {
    std::string_view name, method, path, handler;
  };
  static constexpr std::array<BuiltIn, 4> kRoutes = {{
      {"KELV_HEALTH", "GET", kKelvHealthPath, "health"},
      {"KELV_DEPLOY", "POST", kKelvDeployPath, "deploy"},
      {"KELV_DEPLOY_AND_CACHE", "POST", kKelvDeployAndCachePath, "deploy_cache"},
      {"KELV_ACTIVE_ROUTES", "GET", kKelvActiveRoutesPath, "active"},
  }};
  // Filled apart from the shared table, so that a failure on one route leaves the domain without a
  // partial set of routers.
  MethodRouters local;
  for (const auto& r : kRoutes) {
    auto id = AppId::create(config.server.region.value, kReservedOrganizationId, kReservedProjectId, r.name, "",
                            kBuiltInVersion, "");
    // The reassignment lets the single check below cover both creating the identifier and adding
    // the WASI version.
    if (id) id = id->with_target_wasi_version(config.server.target_wasi_version.value);
    if (!id) {
      return std::unexpected(
          RuntimeError::text(RuntimeErrorCode::FailedToInitializeDefaultRoutes, id.error().display()));
    }
    RouteEntry entry{std::string(domain), std::string(r.path), RouteMethod::of(std::string(r.method)), *id,
                     std::nullopt, true, false};
    remember_entry(maps.application_routes, entry, *id);
    HandlerKey key{*id, RouteKind::Main};
    // The identifier does not contain the domain, so registering a second domain finds the entry
    // and shares it. The empty owner marks it as built in.
    if (!maps.handlers.contains(key)) {
      RouteHandler built_in{handler_of(maps.bound, r.handler), std::nullopt, true};
      maps.handlers.emplace(key, std::make_shared<const RouteHandler>(std::move(built_in)));
    }
    auto inserted = local[std::string(r.method)].insert(r.path, RouteTarget{std::nullopt, key});
    if (!inserted) {
      return std::unexpected(
          RuntimeError::text(RuntimeErrorCode::FailedToInitializeDefaultRoutes, inserted.error().display()));
    }
  }
  // `try_emplace` leaves a domain that already has routers as it is, so the built-in routes get in
  // only when this runs before other routes of the domain are inserted.
  maps.domain_routes.try_emplace(std::string(domain), std::move(local));
  return {};
}

// One entry can fill two places: its own method, and OPTIONS on the same path when it has CORS.
// The two have separate handler keys, told apart by the route kind.
RuntimeResult<void> insert_route(RouteMaps& maps, const RouteEntry& entry, const AppId& owner) {
  if (auto r = insert_one(maps, entry, owner, entry.method, RouteKind::Main); !r) return r;
  if (entry.cors) {
    if (auto r = insert_one(maps, entry, owner, RouteMethod::of("OPTIONS"), RouteKind::Preflight); !r) return r;
  }
  return {};
}

namespace {

// Triggers other than HTTP have no route and are passed over. The first failure ends the loop, and
// routes added before it stay in `maps`.
RuntimeResult<void> add_routes_in(RouteMaps& maps, const AppId& app_id, const std::vector<kelv::db::Trigger>& triggers,
                                  bool kelv_active, bool is_suspended) {
  for (const auto& trigger : triggers) {
    const auto* http = std::get_if<kelv::db::HttpTrigger>(&trigger);
    if (http == nullptr) continue;
    auto method = RouteMethod::parse(http->method);
    if (!method) return std::unexpected(method.error());
    RouteEntry entry{http->domain, normalize_route_path(http->path), *method, app_id, cors_values(http->cors),
                     kelv_active, is_suspended};
    if (auto r = insert_route(maps, entry, app_id); !r) return r;
  }
  return {};
}

// Removes one build, not the whole application: the list under the route key can hold several
// builds, and only entries with exactly this identifier are touched. An unknown build changes
// nothing.
void remove_routes_in(RouteMaps& maps, const AppId& app_id) {
  auto set = maps.application_routes.find(*app_id.route_key());
  if (set == maps.application_routes.end()) return;
  auto owned = [&](const RouteEntry& e) { return e.app_id == app_id; };
  for (const auto& entry : set->second) {
    if (!owned(entry)) continue;
    auto domain = maps.domain_routes.find(entry.domain);
    if (domain != maps.domain_routes.end()) {
      auto drop = [&](const std::string& method, RouteKind kind) {
        auto router_it = domain->second.find(method);
        if (router_it == domain->second.end()) return;
        RouteTarget* target = router_it->second.find_pattern(entry.path);
        // A later build may have taken the pattern over; its target carries another identifier and
        // must stay. The kind keeps an application's own OPTIONS route from being removed as a
        // preflight route.
        if (target != nullptr && target->key.app_id == app_id && target->key.kind == kind) {
          router_it->second.remove(entry.path);
        }
      };
      drop(entry.method.name(), RouteKind::Main);
      if (entry.cors) drop("OPTIONS", RouteKind::Preflight);
    }
  }
  maps.handlers.erase(HandlerKey{app_id, RouteKind::Main});
  maps.handlers.erase(HandlerKey{app_id, RouteKind::Preflight});
  // Erased only after the loop, which walks this same list.
  std::erase_if(set->second, owned);
  if (set->second.empty()) maps.application_routes.erase(set);
}

}  // namespace

RuntimeResult<void> add_application_routes(RuntimeRouter& router, const AppId& app_id,
                                           const std::vector<kelv::db::Trigger>& triggers, bool kelv_active,
                                           bool is_suspended) {
  return router.with_write_locks(
      [&](RouteMaps& maps) { return add_routes_in(maps, app_id, triggers, kelv_active, is_suspended); });
}

RuntimeResult<void> remove_application_routes(RuntimeRouter& router, const AppId& app_id) {
  router.with_write_locks([&](RouteMaps& maps) { remove_routes_in(maps, app_id); });
  return {};
}

// Both steps run under one hold of the write locks, so a lookup meets no gap between them.
// Removing first also lets a build register its own routes again, which `insert_one` would refuse
// for an equal deployment number. If adding fails, the former routes are already gone.
RuntimeResult<void> replace_application_routes(RuntimeRouter& router, const AppId& app_id,
                                               const std::vector<kelv::db::Trigger>& triggers, bool kelv_active,
                                               bool is_suspended) {
  return router.with_write_locks([&](RouteMaps& maps) {
    remove_routes_in(maps, app_id);
    return add_routes_in(maps, app_id, triggers, kelv_active, is_suspended);
  });
}

// Clears the builds of the successor's application that no longer serve any route, and returns
// them so the caller can evict their modules. If build 1 had /a and /b and build 2 took only /a,
// build 1 still serves /b and is kept.
std::vector<AppId> drop_displaced_builds(RuntimeRouter& router, const AppId& successor) {
  return router.with_write_locks([&](RouteMaps& maps) {
    std::vector<AppId> dropped;
    auto set = maps.application_routes.find(*successor.route_key());
    if (set == maps.application_routes.end()) return dropped;
    // An entry still serves only if the target at its pattern names its own build; after a
    // takeover the target names the later one.
    auto serves = [&](const RouteEntry& entry, const std::string& method, RouteKind kind) {
      auto domain = maps.domain_routes.find(entry.domain);
      if (domain == maps.domain_routes.end()) return false;
      auto methods = domain->second.find(method);
      if (methods == domain->second.end()) return false;
      const RouteTarget* target = methods->second.find_pattern(entry.path);
      return target != nullptr && target->key.app_id == entry.app_id && target->key.kind == kind;
    };
    std::vector<AppId> earlier;
    std::vector<AppId> serving;
    for (const auto& entry : set->second) {
      if (entry.app_id == successor) continue;
      auto& list = serves(entry, entry.method.name(), RouteKind::Main) ||
                           (entry.cors && serves(entry, "OPTIONS", RouteKind::Preflight))
                       ? serving
                       : earlier;
      if (std::find(list.begin(), list.end(), entry.app_id) == list.end()) list.push_back(entry.app_id);
    }
    for (const auto& id : earlier) {
      // The lists are filled entry by entry, so a build with one lost and one live route is in
      // both, and the live one decides.
      if (std::find(serving.begin(), serving.end(), id) != serving.end()) continue;
      maps.handlers.erase(HandlerKey{id, RouteKind::Main});
      maps.handlers.erase(HandlerKey{id, RouteKind::Preflight});
      std::erase_if(set->second, [&](const RouteEntry& e) { return e.app_id == id; });
      dropped.push_back(id);
    }
    return dropped;
  });
}

std::optional<RouteMatch> RuntimeRouter::lookup(std::string_view domain, std::string_view method,
                                                std::string_view path) const {
  // Both read locks at once, in the table's order: the target's handler entry is found through
  // the target's own key where it stands, so a request copies neither the target nor its key (the
  // build's whole identifier) on the way.
  std::shared_lock d(domain_lock_);
  auto methods = domain_routes_.find(domain);
  if (methods == domain_routes_.end()) return std::nullopt;
  // The exact method goes first, and ALL is tried when that method has no router or no matching
  // path. A matching GET pattern thus beats an ALL pattern, however specific the latter is.
  const RouteTarget* found = nullptr;
  if (auto r = methods->second.find(method); r != methods->second.end()) found = r->second.at(path);
  if (found == nullptr) {
    if (auto r = methods->second.find(std::string_view("ALL")); r != methods->second.end()) found = r->second.at(path);
  }
  if (found == nullptr) return std::nullopt;
  std::shared_lock h(handlers_lock_);
  auto it = handlers_.find(found->key);
  if (it == handlers_.end()) return std::nullopt;
  // The match shares ownership of the handler entry, so the request can use it after the locks are
  // released and the table has changed.
  return RouteMatch{found->cors, it->second};
}

// Includes builds whose routes were taken over but not yet dropped, so a listed entry does not
// prove that its build still answers.
std::vector<RouteEntry> RuntimeRouter::entries() const {
  std::shared_lock a(application_lock_);
  std::vector<RouteEntry> out;
  for (const auto& [key, list] : application_routes_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Reads the tables without changing them. The result is empty without a conflict, otherwise one
// sentence per path in use. Routes of other builds of the same application do not count, since a
// deploy may replace them.
RuntimeResult<std::optional<std::string>> find_trigger_path_conflict(std::string_view domain, const AppId& app_id,
                                                                     const RuntimeRouter& router,
                                                                     const std::vector<kelv::file::Trigger>& triggers) {
  return router.with_read_locks(
      [&](const DomainRoutes& domains, const Handlers& handlers) -> RuntimeResult<std::optional<std::string>> {
        std::string result;
        for (const auto& t : triggers) {
          if (std::holds_alternative<kelv::file::GraphQl>(t.trigger)) {
            return std::unexpected(RuntimeError::text(RuntimeErrorCode::FailedToInsertRoute,
                                                      "GraphQl triggers cannot be routed"));
          }
          const auto* http = std::get_if<kelv::file::Http>(&t.trigger);
          if (http == nullptr) continue;
          const std::string pattern = normalize_route_path(http->path);
          auto method = RouteMethod::parse(http->method);
          if (!method) return std::unexpected(method.error());
          // Checked before the tables are searched, so a malformed pattern is an error even for a
          // domain without routes.
          if (auto parsed = net::parse_path_pattern(pattern); !parsed) {
            return std::unexpected(RuntimeError::wrap_text(RuntimeErrorCode::RouteInsertFailed,
                                                           parsed.error().display(),
                                                           support::debug_quoted(parsed.error().display())));
          }
          auto methods = domains.find(std::string(domain));
          if (methods == domains.end()) continue;
          // Only the trigger's own method is searched: GET on a path held under ALL is no
          // conflict, as `lookup` keeps the two apart.
          auto r = methods->second.find(method->name());
          if (r == methods->second.end()) continue;
          const RouteTarget* target = r->second.find_pattern(pattern);
          if (target == nullptr) continue;
          auto h = handlers.find(target->key);
          if (h == handlers.end()) continue;
          // A built-in route (no owner) is in use as much as another application's route.
          const bool conflict = !h->second->app_id || *h->second->app_id->route_key() != *app_id.route_key();
          if (conflict) result += "The trigger path: " + pattern + " is being used.\n";
        }
        if (result.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(result));
      });
}

// Indents by two spaces; without entries the text is "[]".
std::string route_entries_json(const std::vector<RouteEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) append_json_entry(out, e);
  return out.dump(2);
}

}  // namespace kelv::runtime
