#include "kelv-runtime/deploy/runtime_services.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stop_token>

#include "docdb/kv.h"
#include "kelv-module-host/loaders.h"

namespace kelv::runtime::deploy {

namespace asio = boost::asio;

namespace {

// How long a deploy's audit record may wait on the store in all, whatever number of requests
// its write makes. Every store request ends by the store's own deadline; a refusal for a store
// that does not answer is then answered within that deadline and this bound, not when the store
// comes back. (The checks and the recording are not bounded as a whole: their requests grow with
// the organisation's applications.)
constexpr auto kAuditWriteBound = std::chrono::seconds(5);

template <class R>
Task<R> call(std::function<R()> work) {
  co_return work();
}

// Runs blocking work on the deploy pool and resumes the caller on its own executor.
// Callers pass a named function object: a temporary one built inside the co_await expression
// is destroyed twice by GCC 12.
template <class R>
Task<R> offload(net::WorkerPool& pool, std::function<R()> work) {
  auto executor = pool.executor();
  auto task = call<R>(std::move(work));
  R result = co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
  co_return result;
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

Task<void> RuntimeDeployServices::run_off_request_workers(std::function<void()> work) {
  std::function<bool()> run = [work = std::move(work)] {
    work();
    return true;
  };
  co_await offload<bool>(*pool_, std::move(run));
}

Task<std::variant<AuthorizedDeployment, net::http::Response>> RuntimeDeployServices::authorize(
    const kelv::audit::RequestHead& head) {
  using Answer = std::variant<AuthorizedDeployment, net::http::Response>;
  auto hook = hooks_.authorize;
  std::function<Answer()> work = [hook, head] { return hook(head); };
  Answer answer = co_await offload<Answer>(*pool_, std::move(work));
  co_return answer;
}

Task<Outcome<kelv::db::ApplicationsForOrganization>> RuntimeDeployServices::applications_for_organization(
    std::string organization_id) {
  std::function<Outcome<kelv::db::ApplicationsForOrganization>()> work = [organization_id] { return as_outcome(kelv::db::applications_for_organization(organization_id)); };
  Outcome<kelv::db::ApplicationsForOrganization> result = co_await offload<Outcome<kelv::db::ApplicationsForOrganization>>(*pool_, std::move(work));
  co_return result;
}

Task<Outcome<std::vector<kelv::db::ApplicationRegion>>> RuntimeDeployServices::resolve_deployment_number(
    std::string organization_id, std::string project_id, std::string domain,
    const std::vector<kelv::file::KelvApplicationMetadata>& applications) {
  const auto* apps = &applications;  // the caller keeps the list until the answer
  std::function<Outcome<std::vector<kelv::db::ApplicationRegion>>()> work = [=] {
    return as_outcome(kelv::db::resolve_deployment_number(organization_id, project_id, domain, *apps));
  };
  Outcome<std::vector<kelv::db::ApplicationRegion>> result = co_await offload<Outcome<std::vector<kelv::db::ApplicationRegion>>>(*pool_, std::move(work));
  co_return result;
}

Task<Outcome<bool>> RuntimeDeployServices::active_application_regions(kelv::runtime_conf::AppId app_id) {
  const std::string triple = settings_.target_triple;
  std::function<Outcome<bool>()> work = [app_id, triple] { return as_outcome(kelv::db::active_application_regions(app_id, triple)); };
  Outcome<bool> result = co_await offload<Outcome<bool>>(*pool_, std::move(work));
  co_return result;
}

Task<Outcome<std::string>> RuntimeDeployServices::find_trigger_path_conflict(
    std::string domain, kelv::runtime_conf::AppId app_id, const std::vector<kelv::file::Trigger>& triggers) {
  auto task = hooks_.find_trigger_path_conflict(std::move(domain), std::move(app_id), triggers);
  auto conflict = co_await std::move(task);
  co_return conflict;
}

Task<std::expected<std::vector<std::uint8_t>, CompileFailure>> RuntimeDeployServices::compile(
    std::shared_ptr<const std::vector<std::uint8_t>> binary) {
  using Result = std::expected<std::vector<std::uint8_t>, CompileFailure>;
  std::function<Result()> work = [binary]() -> Result {
    auto engine = kelv::module_host::create_engine_handle(kelv::module_host::engine_config());
    if (!engine) return std::unexpected(CompileFailure{CompileFailure::Stage::Engine, engine.error().display()});
    // Bytes that claim to be an artefact of this engine are only a container of their module:
    // it is validated and translated again, never run as sent.
    auto artefact = kelv::module_host::compile_and_serialize(*engine, *binary);
    if (!artefact) return std::unexpected(CompileFailure{CompileFailure::Stage::Compile, artefact.error().display()});
    return std::move(*artefact);
  };
  Result result = co_await offload<Result>(*pool_, std::move(work));
  co_return result;
}

Task<Outcome<void>> RuntimeDeployServices::store_module_bytes(kelv::module_host::SharedText key, std::string name,
                                                              kelv::file::KelvApplication package) {
  auto cache = hooks_.cache();
  if (!cache) co_return std::unexpected(std::string("No cache exists"));
  auto executor = pool_->executor();
  auto task = cache->store_module_bytes(std::move(key), std::move(name), std::move(package), settings_.deploy_layer);
  auto r = co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
  co_return as_outcome(std::move(r));
}

Task<Outcome<void>> RuntimeDeployServices::store_module(kelv::module_host::SharedText key, std::string name,
                                                        kelv::file::KelvApplication package) {
  auto cache = hooks_.cache();
  if (!cache) co_return std::unexpected(std::string("No cache exists"));
  auto executor = pool_->executor();
  auto task = cache->store_module(std::move(key), std::move(name), std::move(package), settings_.deploy_layer);
  auto r = co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
  co_return as_outcome(std::move(r));
}

Task<void> RuntimeDeployServices::delete_module(kelv::module_host::SharedText key, std::string name) {
  auto cache = hooks_.cache();
  if (!cache) co_return;
  auto executor = pool_->executor();
  auto task = cache->delete_module(std::move(key), std::move(name));
  co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
}

Task<Outcome<std::optional<kelv::db::ReplacedApplication>>> RuntimeDeployServices::save_application(
    std::vector<kelv::db::ApplicationRegion> regions) {
  auto shared = std::make_shared<std::vector<kelv::db::ApplicationRegion>>(std::move(regions));
  const auto node_id = settings_.node_id;
  std::function<Outcome<std::optional<kelv::db::ReplacedApplication>>()> work = [shared, node_id] { return as_outcome(kelv::db::save_application(*shared, node_id)); };
  Outcome<std::optional<kelv::db::ReplacedApplication>> result = co_await offload<Outcome<std::optional<kelv::db::ReplacedApplication>>>(*pool_, std::move(work));
  co_return result;
}

Task<std::expected<void, kelv::audit::AuditError>> RuntimeDeployServices::save_audit(
    kelv::audit::AuditPostBuilder builder) {
  auto shared = std::make_shared<kelv::audit::AuditPostBuilder>(std::move(builder));
  auto store = audit_;
  std::function<std::expected<void, kelv::audit::AuditError>()> work = [shared, store] {
    docdb::kv::ScopedCallLimits limits(std::stop_token{}, std::chrono::steady_clock::now() + kAuditWriteBound);
    return kelv::audit::save_audit_post(*shared, *store);
  };
  std::expected<void, kelv::audit::AuditError> result = co_await offload<std::expected<void, kelv::audit::AuditError>>(*pool_, std::move(work));
  co_return result;
}

}  // namespace kelv::runtime::deploy
