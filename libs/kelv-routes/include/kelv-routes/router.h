// The route table: which code answers a request, by domain, method and path.
//
//   domain_routes       domain -> method -> path-pattern router of RouteTarget
//   application_routes  route key (organisation:project:name) -> the RouteEntry list of its builds
//   handlers            HandlerKey (build, Main/Preflight) -> RouteHandler
//
// Each map has its own readers-writer lock. Every operation that holds more than one takes them
// in the order domain_routes, application_routes, handlers and releases them in reverse. Writers
// (start-up, add_/remove_application_routes) hold all three for the whole update, so a reader
// never sees half of one; no operation does input or output under a lock, which is why plain
// (blocking) locks serve here.
//
// Patterns are compared by shape (parameter names ignored) for conflicts, take-over and removal;
// matching prefers literal text over a parameter over a catch-all.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kelv-db/records.h"
#include "kelv-file/records.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/config.h"
#include "kelv-runtime-conf/host.h"
#include "kelv-routes/runtime_error.h"
#include "kelv-routes/shared_state.h"
#include "net/http.h"
#include "net/path_router.h"

namespace kelv::runtime {

using runtime_conf::AppId;

// The platform's reserved organisation and project: the built-in routes and the locally
// installed applications belong to them.
inline constexpr std::string_view kReservedOrganizationId = "2a6f4c9e-75b2-4d1f-9ae8-3c05b7e92d64";
inline constexpr std::string_view kReservedProjectId = "5e8d1b7a-c3f4-46a2-b09d-e7f2a41c6b58";

// The built-in routes.
inline constexpr std::string_view kKelvHealthPath = "/kelv/health";
inline constexpr std::string_view kKelvDeployPath = "/kelv/deploy/application";
inline constexpr std::string_view kKelvDeployAndCachePath = "/kelv/deployandcache/application";
inline constexpr std::string_view kKelvActiveRoutesPath = "/kelv/active-routes";

// One HTTP method, or ALL (every method). Extension methods compare by their exact text.
class RouteMethod {
 public:
  static RouteMethod all() { return RouteMethod(std::string()); }
  static RouteMethod of(std::string method) { return RouteMethod(std::move(method)); }
  // Upper-cased; "ALL" gives ALL; otherwise an HTTP method token. InvalidMethod for anything else.
  static RuntimeResult<RouteMethod> parse(std::string_view text);

  bool is_all() const noexcept { return method_.empty(); }
  // "GET", ..., the extension's own text, or "ALL".
  std::string name() const { return is_all() ? std::string("ALL") : method_; }
  friend bool operator==(const RouteMethod&, const RouteMethod&) = default;

 private:
  explicit RouteMethod(std::string m) : method_(std::move(m)) {}
  std::string method_;  // empty: ALL
};

// The CORS header values of a route: allow-origin first, allow-headers second.
using CorsValues = std::optional<std::pair<std::string, std::string>>;

struct RouteEntry {
  std::string domain;
  std::string path;  // after normalize_route_path
  RouteMethod method = RouteMethod::all();
  AppId app_id = AppId::placeholder();
  CorsValues cors;
  bool kelv_active = true;
  bool is_suspended = false;
  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

enum class RouteKind : unsigned char { Main, Preflight };

struct HandlerKey {
  AppId app_id = AppId::placeholder();
  RouteKind kind = RouteKind::Main;
  friend bool operator==(const HandlerKey&, const HandlerKey&) = default;
};
struct HandlerKeyHash {
  std::size_t operator()(const HandlerKey& k) const noexcept {
    return std::hash<std::string>{}(k.app_id.text()) * 31 + static_cast<std::size_t>(k.kind);
  }
};

struct RouteTarget {
  CorsValues cors;
  HandlerKey key;
};

// The compiled component of one build, found once through the module cache and then held by the
// build's handler entry, so a request of a build already served finds it by a pointer read (no
// cache key, no lookup, no lock). Set once: a build's identifier names one content, and a
// redeploy is another build with an entry of its own. The entry keeps the module alive while its
// routes stay, whatever the cache evicts meanwhile.
//
// Thread safety: `get` and `set` may be called from any thread.
class ModuleSlot {
 public:
  // The module, or null before the first successful lookup. Valid while the slot lives.
  const module_host::LoadedModulePtr* get() const noexcept { return published_.load(std::memory_order_acquire); }
  // The first module set stays; later ones are the same content and are dropped.
  void set(module_host::LoadedModulePtr module) {
    std::lock_guard lock(mutex_);
    if (module_ || !module) return;
    module_ = std::move(module);
    published_.store(&module_, std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  module_host::LoadedModulePtr module_;  // guarded by mutex_; never changed once set
  std::atomic<const module_host::LoadedModulePtr*> published_{nullptr};
};
using ModuleSlotPtr = std::shared_ptr<ModuleSlot>;

struct RouteHandler;

// What every route handler receives. `request` stays valid while the handler runs (the server
// owns it); a handler that needs parts of it afterwards copies them.
struct HandlerInput {
  net::http::Request* request = nullptr;
  CorsValues cors;
  SharedStatePtr state;
  // The matched route's entry (its owner, its build's component), held while the handler's work
  // lasts: a rebind of the route while it runs makes a new entry and leaves this one as it was.
  std::shared_ptr<const RouteHandler> route;
  // The executor of the task serving the request (the connection's), for work the handler starts.
  boost::asio::any_io_executor executor;

  // The owning application of the route (none for the built-in routes).
  const AppId* app_id() const noexcept;
};

// The request of an input (the other fields are dropped by the caller).
inline net::http::Request& into_request_parts(HandlerInput& input) { return *input.request; }

// A handler answers with a response, or fails with a RuntimeError: the connection (HTTP/1.1) or
// the stream (HTTP/2) then ends without an answer.
using HandlerOutcome = RuntimeResult<net::http::Response>;

// What a handler gives back when it is called: its outcome, when it got there without waiting for
// anything (most requests), or the rest of its work as a task for the caller to await. A handler
// that is a plain function costs the request no coroutine frame of its own; one that is a
// coroutine converts to the second form as it is.
struct HandlerStep {
  HandlerStep(HandlerOutcome outcome) : outcome(std::move(outcome)) {}
  HandlerStep(net::http::Response response) : outcome(std::move(response)) {}
  HandlerStep(std::unexpected<RuntimeError> failure) : outcome(std::move(failure)) {}
  HandlerStep(boost::asio::awaitable<HandlerOutcome> rest) : rest(std::move(rest)) {}

  bool ready() const noexcept { return outcome.has_value(); }

  std::optional<HandlerOutcome> outcome;        // set: the handler is done
  boost::asio::awaitable<HandlerOutcome> rest;  // otherwise: what the caller awaits for the outcome
};

using RequestHandler = std::function<HandlerStep(HandlerInput)>;
using RequestHandlerPtr = std::shared_ptr<const RequestHandler>;

// One route's entry in the handler table: made whole when the route is bound and never changed
// afterwards. A rebind (a redeploy taking the route over, a suspension, a platform switch) puts a
// new entry in its place; a request that matched the old one keeps it until its work is done, so
// it never sees half of either. Everything a request of the route needs from the table is here,
// behind the one pointer the match carries.
struct RouteHandler {
  RequestHandlerPtr handler;
  std::optional<AppId> app_id;  // none for the built-in routes
  bool active = true;
  ModuleSlotPtr module;  // set for a route that runs the build's component
};
using RouteHandlerPtr = std::shared_ptr<const RouteHandler>;

inline const AppId* HandlerInput::app_id() const noexcept {
  return route && route->app_id ? &*route->app_id : nullptr;
}

// Names hashed as text, so a request's domain and method are looked up as they stand (no copy).
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
using MethodRouters =
    std::unordered_map<std::string, net::PathRouter<RouteTarget>, NameHash, std::equal_to<>>;  // by RouteMethod::name()
using DomainRoutes = std::unordered_map<std::string, MethodRouters, NameHash, std::equal_to<>>;
using ApplicationRoutes = std::unordered_map<std::string, std::vector<RouteEntry>>;  // by route key
using Handlers = std::unordered_map<HandlerKey, RouteHandlerPtr, HandlerKeyHash>;

// The handlers the table binds to its routes, given by the program when it makes the table: the
// serving part's and the deploy endpoints. The table knows them only as handlers, so it depends
// on neither. A table made without them binds empty handlers, which only a table that is never
// dispatched through (a test of the routes alone) may do.
struct RouteHandlers {
  RequestHandlerPtr component;          // an enabled, not suspended application
  RequestHandlerPtr cors;               // the OPTIONS route beside a trigger with CORS values
  RequestHandlerPtr app_disabled;       // every route of a suspended application
  RequestHandlerPtr kelv_app_disabled;  // every route of an application the platform has not enabled
  RequestHandlerPtr health;
  RequestHandlerPtr deploy;
  RequestHandlerPtr deploy_and_cache;
  RequestHandlerPtr active_routes;
};

// The three maps with exclusive access (the caller holds the write locks or owns the table), and
// the handlers its routes are bound to.
struct RouteMaps {
  DomainRoutes& domain_routes;
  ApplicationRoutes& application_routes;
  Handlers& handlers;
  const RouteHandlers& bound;
};

// What dispatch takes out of the table for one request: the target's CORS values and its
// route's entry (one reference taken, nothing else copied).
struct RouteMatch {
  CorsValues cors;
  RouteHandlerPtr route;
};

class RuntimeRouter {
 public:
  RuntimeRouter() = default;
  explicit RuntimeRouter(RouteHandlers bound) : bound_(std::move(bound)) {}

  // Runs `f(RouteMaps&)` holding the three write locks (taken in the table's order).
  template <class F>
  auto with_write_locks(F&& f) {
    std::unique_lock d(domain_lock_);
    std::unique_lock a(application_lock_);
    std::unique_lock h(handlers_lock_);
    RouteMaps maps{domain_routes_, application_routes_, handlers_, bound_};
    return std::forward<F>(f)(maps);
  }

  // Dispatch's lookup: the route of the method, else the ALL route; then its handler entry.
  // Takes domain_routes' read lock, then handlers' read lock, and holds both while it takes the match.
  std::optional<RouteMatch> lookup(std::string_view domain, std::string_view method, std::string_view path) const;

  // Every route entry of every application (application_routes' read lock).
  std::vector<RouteEntry> entries() const;

  // Read access for the path-conflict check: domain_routes then handlers, held together.
  template <class F>
  auto with_read_locks(F&& f) const {
    std::shared_lock d(domain_lock_);
    std::shared_lock h(handlers_lock_);
    return std::forward<F>(f)(static_cast<const DomainRoutes&>(domain_routes_), static_cast<const Handlers&>(handlers_));
  }

 private:
  mutable std::shared_mutex domain_lock_;
  mutable std::shared_mutex application_lock_;
  mutable std::shared_mutex handlers_lock_;
  DomainRoutes domain_routes_;
  ApplicationRoutes application_routes_;
  Handlers handlers_;
  const RouteHandlers bound_;
};

// A trigger path as a route pattern: "" and "/" give "/", "api" gives "/api", "*" and "/*" give
// "{*p}", "/api/*" gives "/api{*p}".
std::string normalize_route_path(std::string_view path);
// The domain a host stands for: empty gives the fallback, "localhost" in any letter case gives
// "127.0.0.1", anything else is kept as it is.
using runtime_conf::normalize_host;

// The built-in routes (health, deploy, deploy-and-cache, active routes) under `domain`;
// registering a domain that already has routes changes nothing.
RuntimeResult<void> register_system_routes(RouteMaps& maps, const runtime_conf::TrackedRuntimeConfig& config,
                                           std::string_view domain);

// Adds the entry's route (and its OPTIONS route when it has CORS values) for `owner`, or takes a
// route of the same shape over from another build of the same application.
RuntimeResult<void> insert_route(RouteMaps& maps, const RouteEntry& entry, const AppId& owner);

// One application row of the live trigger sync: its HTTP triggers become routes (other kinds are
// skipped). Routes inserted before a failing trigger stay.
RuntimeResult<void> add_application_routes(RuntimeRouter& router, const AppId& app_id,
                                           const std::vector<kelv::db::Trigger>& triggers, bool kelv_active,
                                           bool is_suspended);
// Removes what the build `app_id` owns: its entries, its handler entries and the patterns whose
// target is still this build (a route taken over by a newer build stays). Never fails.
RuntimeResult<void> remove_application_routes(RuntimeRouter& router, const AppId& app_id);
// Both of the above under one hold of the write locks: a request looking the build's routes up
// meanwhile finds the old ones or the new ones, never none (the build's own updated row re-adds
// the routes it had). A failing trigger leaves the routes inserted before it, as adding does.
RuntimeResult<void> replace_application_routes(RuntimeRouter& router, const AppId& app_id,
                                               const std::vector<kelv::db::Trigger>& triggers, bool kelv_active,
                                               bool is_suspended);
// After `successor` took its routes over: the earlier builds of the same application that serve no
// route any more lose their entries and handler entries, and are returned (their modules can go).
// A build that still serves a route (one the successor does not have) is kept.
std::vector<AppId> drop_displaced_builds(RuntimeRouter& router, const AppId& successor);

// Whether any HTTP trigger of a deploy would take a path that another application (or a built-in
// route) serves under `domain` with the same method. No text: no conflict; otherwise one line
// "The trigger path: <pattern> is being used.\n" per conflicting trigger. A malformed pattern or
// an invalid method is an error, and so is a GraphQl trigger.
RuntimeResult<std::optional<std::string>> find_trigger_path_conflict(std::string_view domain, const AppId& app_id,
                                                                     const RuntimeRouter& router,
                                                                     const std::vector<kelv::file::Trigger>& triggers);

// The JSON text of a list of route entries (pretty, two spaces, "[]" when empty).
std::string route_entries_json(const std::vector<RouteEntry>& entries);

}  // namespace kelv::runtime
