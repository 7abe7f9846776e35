// The deploy endpoints as route handlers: the node's deploy services are built once per shared
// state, from its configuration, route table and module cache.
#include <map>
#include <mutex>

#include "kelv-db/sql_audit.h"
#include "kelv-deploy-road/authorization.h"
#include "kelv-deploy-road/road.h"
#include "kelv-runtime/deploy/runtime_services.h"
#include "kelv-runtime/route_handlers.h"
#include "kelv-serving/responses.h"
#include "kelv-routes/shared_state.h"

namespace kelv::runtime {

namespace {

// Copies the values out. As the services are built once per shared state, a later change to these
// settings does not reach them.
deploy::DeploySettings settings_from(const runtime_conf::TrackedRuntimeConfig& config) {
  deploy::DeploySettings s;
  s.wasm_max_deploy_size = config.cache.wasm_max_deploy_size.value;
  s.switches = {config.server.max_active_long_running.value, config.server.max_active_cronjobs.value,
                config.server.max_active_jobs.value};
  s.region = config.server.region.value;
  s.domain = config.server.domain.value;
  s.target_triple = config.server.target_triple.value;
  s.runtime_version = config.server.runtime_version.value;
  s.deploy_layer = config.server.deploy_layer.value;
  s.node_id = config.server.node_id.value;
  return s;
}

// The hooks hold the state weakly because services_for keeps the services, and with them the
// hooks, in a static map. A strong pointer here would keep the state alive for good, and its entry
// would never expire.
deploy::DeployHooks hooks_for(const SharedStatePtr& state, std::shared_ptr<kelv::audit::AuditStore> audit) {
  std::weak_ptr<const SharedState> weak = state;
  deploy::DeployHooks hooks;
  hooks.authorize = [audit](const kelv::audit::RequestHead& head) {
    return deploy::authorize_deployment(head, *audit);
  };
  // The coroutine frame owns the by-value arguments, but `weak` stays in the lambda object, so the
  // hook must outlive the start of the call. The locked state then keeps the route table alive to
  // the end.
  hooks.find_trigger_path_conflict = [weak](std::string domain, AppId app_id, std::vector<kelv::file::Trigger> triggers)
      -> deploy::Task<deploy::Outcome<std::string>> {
    auto state = weak.lock();
    if (!state || !state->router) co_return std::unexpected(deploy::service_failure("the route table is gone"));
    auto conflict = find_trigger_path_conflict(domain, app_id, *state->router, triggers);
    if (!conflict) co_return std::unexpected(deploy::service_failure(conflict.error()));
    // An empty string means no conflict.
    co_return conflict->value_or(std::string());
  };
  hooks.cache = [weak]() -> std::shared_ptr<const module_host::LayeredCache> {
    auto state = weak.lock();
    if (!state || !state->module_cache) return nullptr;
    // Shares ownership of the whole module cache while pointing at its inner cache, so holding the
    // result keeps both alive.
    return std::shared_ptr<const module_host::LayeredCache>(state->module_cache, &state->module_cache->cache);
  };
  return hooks;
}

// One set of services per shared state (a process has one; tests build several).
std::shared_ptr<deploy::RuntimeDeployServices> services_for(const SharedStatePtr& state) {
  static std::mutex mutex;
  static std::map<const SharedState*, std::pair<std::weak_ptr<const SharedState>,
                                                std::shared_ptr<deploy::RuntimeDeployServices>>>
      built;
  // Held through the creation as well, so two first requests cannot build two sets for one state.
  std::lock_guard lock(mutex);
  // Swept before the lookup because the key is a bare address: an entry whose state is gone must
  // not be found for another state.
  std::erase_if(built, [](const auto& entry) { return entry.second.first.expired(); });
  auto it = built.find(state.get());
  if (it != built.end()) return it->second.second;
  auto audit = std::make_shared<kelv::db::DbAuditStore>();
  auto made = deploy::RuntimeDeployServices::create(settings_from(*state->config), hooks_for(state, audit), audit);
  // A failure is not stored, so the next request tries again.
  if (!made) return nullptr;
  std::shared_ptr<deploy::RuntimeDeployServices> services = std::move(*made);
  built.emplace(state.get(), std::make_pair(std::weak_ptr<const SharedState>(state), services));
  return services;
}

}  // namespace

HandlerResult deploy_and_cache_application(HandlerInput input) {
  // This local keeps the services, and so their pool, alive across the co_await below.
  auto services = services_for(input.state);
  if (!services) co_return error_response(500, "Deploying is not available on this node.", kTextPlain);
  net::http::Response answer = co_await deploy::deploy_and_cache_application(*input.request, *services);
  co_return answer;
}

HandlerResult deploy_application(HandlerInput input) {
  auto services = services_for(input.state);
  if (!services) co_return error_response(500, "Deploying is not available on this node.", kTextPlain);
  net::http::Response answer = co_await deploy::deploy_application(*input.request, *services);
  co_return answer;
}

RouteHandlers route_handlers() {
  static const RouteHandlers handlers = [] {
    // Starts from the serving table and sets the two deploy entries; built once, then copied out
    // to each caller.
    RouteHandlers h = serving_route_handlers();
    h.deploy = std::make_shared<const RequestHandler>(deploy_application);
    h.deploy_and_cache = std::make_shared<const RequestHandler>(deploy_and_cache_application);
    return h;
  }();
  return handlers;
}

}  // namespace kelv::runtime
