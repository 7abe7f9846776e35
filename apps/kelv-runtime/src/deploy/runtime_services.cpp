#include "kelv-runtime/deploy/runtime_services.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelv-module-host/loaders.h"

namespace kelv::runtime::deploy {

namespace asio = boost::asio;

namespace {

template <class R>
Task<R> call(std::function<R()> work) {
  co_return work();
}

// Runs blocking work on the deploy pool and resumes the caller on its own executor.
template <class R>
Task<R> offload(net::WorkerPool& pool, std::function<R()> work) {
  co_return co_await asio::co_spawn(pool.executor(), call<R>(std::move(work)), asio::use_awaitable);
}

template <class T, class E>
Outcome<T> as_outcome(std::expected<T, E> r) {
  if (!r) return std::unexpected(std::string(r.error().display()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Gives its slot back when the last holder lets go.
struct SlotRelease {
  std::shared_ptr<net::Channel<bool>> slots;
  ~SlotRelease() { slots->try_receive([](boost::system::error_code, bool) {}); }
};

}  // namespace

std::expected<std::unique_ptr<RuntimeDeployServices>, std::string> RuntimeDeployServices::create(
    DeploySettings settings, DeployHooks hooks, std::shared_ptr<kelv::audit::AuditStore> audit_store,
    std::size_t deploy_slots) {
  auto pool = net::WorkerPool::create("deploy-pool", 2);
  if (!pool) return std::unexpected(std::string(pool.error().display()));
  return std::unique_ptr<RuntimeDeployServices>(new RuntimeDeployServices(
      std::move(settings), std::move(hooks), std::move(audit_store), std::move(*pool), std::max<std::size_t>(1, deploy_slots)));
}

RuntimeDeployServices::RuntimeDeployServices(DeploySettings settings, DeployHooks hooks,
                                             std::shared_ptr<kelv::audit::AuditStore> audit,
                                             std::unique_ptr<net::WorkerPool> pool, std::size_t slots)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      audit_(std::move(audit)),
      pool_(std::move(pool)),
      slots_(std::make_shared<net::Channel<bool>>(pool_->executor(), slots)) {}

RuntimeDeployServices::~RuntimeDeployServices() {
  pool_->shutdown();
}

Task<std::shared_ptr<void>> RuntimeDeployServices::enter_deploy_slot() {
  auto slots = slots_;
  co_await slots->async_send(boost::system::error_code{}, true, asio::use_awaitable);
  co_return std::make_shared<SlotRelease>(SlotRelease{std::move(slots)});
}

Task<std::variant<AuthorizedDeployment, net::http::Response>> RuntimeDeployServices::authorize(
    const kelv::audit::RequestHead& head) {
  co_return co_await hooks_.authorize(head);
}

Task<Outcome<kelv::db::ApplicationsForOrganization>> RuntimeDeployServices::applications_for_organization(
    std::string organization_id) {
  co_return co_await offload<Outcome<kelv::db::ApplicationsForOrganization>>(
      *pool_, [organization_id] { return as_outcome(kelv::db::applications_for_organization(organization_id)); });
}

Task<Outcome<std::vector<kelv::db::ApplicationRegion>>> RuntimeDeployServices::resolve_deployment_number(
    std::string organization_id, std::string project_id, std::string domain,
    const std::vector<kelv::file::KelvApplicationMetadata>& applications) {
  const auto* apps = &applications;  // the caller keeps the list until the answer
  co_return co_await offload<Outcome<std::vector<kelv::db::ApplicationRegion>>>(*pool_, [=] {
    return as_outcome(kelv::db::resolve_deployment_number(organization_id, project_id, domain, *apps));
  });
}

Task<Outcome<bool>> RuntimeDeployServices::active_application_regions(kelv::runtime_conf::AppId app_id) {
  const std::string triple = settings_.target_triple;
  co_return co_await offload<Outcome<bool>>(
      *pool_, [app_id, triple] { return as_outcome(kelv::db::active_application_regions(app_id, triple)); });
}

Task<Outcome<std::string>> RuntimeDeployServices::find_trigger_path_conflict(
    std::string domain, kelv::runtime_conf::AppId app_id, const std::vector<kelv::file::Trigger>& triggers) {
  co_return co_await hooks_.find_trigger_path_conflict(std::move(domain), std::move(app_id), triggers);
}

Task<std::expected<std::vector<std::uint8_t>, CompileFailure>> RuntimeDeployServices::compile(
    std::shared_ptr<const std::vector<std::uint8_t>> binary) {
  using Result = std::expected<std::vector<std::uint8_t>, CompileFailure>;
  co_return co_await offload<Result>(*pool_, [binary]() -> Result {
    auto engine = kelv::module_host::create_engine_handle(kelv::module_host::engine_config());
    if (!engine) return std::unexpected(CompileFailure{CompileFailure::Stage::Engine, engine.error().display()});
    // Bytes that claim to be an artefact of this engine are only a container of their module:
    // it is validated and translated again, never run as sent.
    auto artefact = kelv::module_host::compile_and_serialize(*engine, *binary);
    if (!artefact) return std::unexpected(CompileFailure{CompileFailure::Stage::Compile, artefact.error().display()});
    return std::move(*artefact);
  });
}

Task<Outcome<void>> RuntimeDeployServices::store_module_bytes(kelv::module_host::SharedText key, std::string name,
                                                              kelv::file::KelvApplication package) {
  auto cache = hooks_.cache();
  if (!cache) co_return std::unexpected(std::string("No cache exists"));
  auto r = co_await asio::co_spawn(
      pool_->executor(), cache->store_module_bytes(std::move(key), std::move(name), std::move(package), settings_.deploy_layer),
      asio::use_awaitable);
  co_return as_outcome(std::move(r));
}

Task<Outcome<void>> RuntimeDeployServices::store_module(kelv::module_host::SharedText key, std::string name,
                                                        kelv::file::KelvApplication package) {
  auto cache = hooks_.cache();
  if (!cache) co_return std::unexpected(std::string("No cache exists"));
  auto r = co_await asio::co_spawn(
      pool_->executor(), cache->store_module(std::move(key), std::move(name), std::move(package), settings_.deploy_layer),
      asio::use_awaitable);
  co_return as_outcome(std::move(r));
}

Task<void> RuntimeDeployServices::delete_module(kelv::module_host::SharedText key, std::string name) {
  auto cache = hooks_.cache();
  if (!cache) co_return;
  co_await asio::co_spawn(pool_->executor(), cache->delete_module(std::move(key), std::move(name)),
                          asio::use_awaitable);
}

Task<Outcome<std::optional<kelv::db::ReplacedApplication>>> RuntimeDeployServices::save_application(
    std::vector<kelv::db::ApplicationRegion> regions) {
  auto shared = std::make_shared<std::vector<kelv::db::ApplicationRegion>>(std::move(regions));
  const auto node_id = settings_.node_id;
  co_return co_await offload<Outcome<std::optional<kelv::db::ReplacedApplication>>>(
      *pool_, [shared, node_id] { return as_outcome(kelv::db::save_application(*shared, node_id)); });
}

Task<std::expected<void, kelv::audit::AuditError>> RuntimeDeployServices::save_audit(
    kelv::audit::AuditPostBuilder builder) {
  auto shared = std::make_shared<kelv::audit::AuditPostBuilder>(std::move(builder));
  auto store = audit_;
  co_return co_await offload<std::expected<void, kelv::audit::AuditError>>(
      *pool_, [shared, store] { return kelv::audit::save_audit_post(*shared, *store); });
}

}  // namespace kelv::runtime::deploy
