/*
 * Carries out the blocking steps of a deploy: database calls, compiling and the audit record. Such
 * a step is packed into a std::function, which offload runs on the pool this object owns; the
 * caller resumes on its own executor with the result. The module cache's stores are coroutines
 * already and are spawned on the same pool, while the trigger path check stays with the caller.
 * Resolving the deployment number has to come before saving, because save_application takes the
 * regions prepared there.
 */
#include "kelv-runtime/deploy/runtime_services.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stop_token>

#include "docdb/kv.h"
#include "kelv-db/app_db.h"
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

// Owns `work` in its coroutine frame, so the function object lives until it has run on the pool.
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
  // An exception thrown by the work comes out of this co_await in the caller. R cannot be void,
  // since the value is kept in a local.
  R result = co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
  co_return result;
}

// Turns an error that service_failure accepts into the road's error. The void case is split off
// because an expected<void> has no value to move out.
template <class T, class E>
Outcome<T> as_outcome(std::expected<T, E> r) {
  if (!r) return std::unexpected(service_failure(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The road's records of the platform database's.
ApplicationsForOrganization road_limits(const kelv::db::ApplicationsForOrganization& db) {
  ApplicationsForOrganization l;
  l.organization_id = db.organization_id;
  l.max_number_of_applications = db.max_number_of_applications;
  l.number_of_applications = db.number_of_applications;
  l.max_number_of_cronjobs = db.max_number_of_cronjobs;
  l.number_of_cronjobs = db.number_of_cronjobs;
  l.max_number_of_jobs = db.max_number_of_jobs;
  l.number_of_jobs = db.number_of_jobs;
  l.max_number_of_long_runnings = db.max_number_of_long_runnings;
  l.number_of_long_runnings = db.number_of_long_runnings;
  for (const auto& a : db.applications) {
    // The cast carries the kind over by number; the static_assert below breaks the build if one
    // enumeration is reordered. A new kind needs its own comparison there.
    l.applications.push_back({a.project_id, a.name, static_cast<AppType>(a.app_type)});
  }
  l.max_cron_job_timeout_seconds = db.max_cron_job_timeout_seconds;
  l.min_cron_job_delay_seconds = db.min_cron_job_delay_seconds;
  l.max_job_timeout_seconds = db.max_job_timeout_seconds;
  return l;
}
// The two enumerations name the same kinds in the same order.
static_assert(static_cast<int>(AppType::Http) == static_cast<int>(kelv::db::AppType::Http) &&
              static_cast<int>(AppType::LongRunning) == static_cast<int>(kelv::db::AppType::LongRunning) &&
              static_cast<int>(AppType::CronJob) == static_cast<int>(kelv::db::AppType::CronJob) &&
              static_cast<int>(AppType::Job) == static_cast<int>(kelv::db::AppType::Job));

// The region rows a deploy records, held for the road between resolving and saving.
struct DbRegions final : PreparedRegions {
  std::vector<kelv::db::ApplicationRegion> regions;
};

// Gives its slot back when the last holder lets go.
struct SlotRelease {
  std::shared_ptr<net::Channel<bool>> slots;
  ~SlotRelease() { slots->try_receive([](boost::system::error_code, bool) {}); }
};

}  // namespace

std::expected<std::unique_ptr<RuntimeDeployServices>, net::Error> RuntimeDeployServices::create(
    DeploySettings settings, DeployHooks hooks, std::shared_ptr<kelv::audit::AuditStore> audit_store,
    std::size_t deploy_slots) {
  auto pool = net::WorkerPool::create("deploy-pool", 2);
  if (!pool) return std::unexpected(std::move(pool.error()));
  return std::unique_ptr<RuntimeDeployServices>(new RuntimeDeployServices(
      std::move(settings), std::move(hooks), std::move(audit_store), std::move(*pool), std::max<std::size_t>(1, deploy_slots)));
}

// Members are initialised in the order the class declares them, so pool_ has to be declared before
// slots_, whose channel uses its executor. The executor is read through the member because the
// `pool` parameter has been moved from by then.
RuntimeDeployServices::RuntimeDeployServices(DeploySettings settings, DeployHooks hooks,
                                             std::shared_ptr<kelv::audit::AuditStore> audit,
                                             std::unique_ptr<net::WorkerPool> pool, std::size_t slots)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      audit_(std::move(audit)),
      pool_(std::move(pool)),
      slots_(std::make_shared<net::Channel<bool>>(pool_->executor(), slots)) {}

RuntimeDeployServices::~RuntimeDeployServices() {
  // The body runs before the members are destroyed, so the pool is shut down while the hooks, the
  // audit store and the settings still exist.
  pool_->shutdown();
}

Task<std::shared_ptr<void>> RuntimeDeployServices::enter_deploy_slot() {
  auto slots = slots_;
  co_await slots->async_send(boost::system::error_code{}, true, asio::use_awaitable);
  co_return std::make_shared<SlotRelease>(SlotRelease{std::move(slots)});
}

Task<void> RuntimeDeployServices::run_off_request_workers(std::function<void()> work) {
  // offload needs a value to bring back, so the void work is wrapped to return a bool, which is
  // then dropped.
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
  // `head` is a reference, but the capture copies the object, so the work on the pool does not
  // depend on the caller's copy.
  std::function<Answer()> work = [hook, head] { return hook(head); };
  Answer answer = co_await offload<Answer>(*pool_, std::move(work));
  co_return answer;
}

Task<Outcome<ApplicationsForOrganization>> RuntimeDeployServices::applications_for_organization(
    std::string organization_id, std::string project_id, std::vector<std::string> names) {
  std::function<Outcome<ApplicationsForOrganization>()> work = [organization_id, project_id,
                                                                names]() -> Outcome<ApplicationsForOrganization> {
    auto found = as_outcome(kelv::db::applications_for_organization(organization_id, project_id, names));
    if (!found) return std::unexpected(std::move(found.error()));
    return road_limits(*found);
  };
  Outcome<ApplicationsForOrganization> result = co_await offload<Outcome<ApplicationsForOrganization>>(*pool_, std::move(work));
  co_return result;
}

Task<Outcome<PreparedRegionsPtr>> RuntimeDeployServices::resolve_deployment_number(
    std::string organization_id, std::string project_id, std::string domain,
    const std::vector<kelv::file::KelvApplicationMetadata>& applications) {
  const auto* apps = &applications;  // the caller keeps the list until the answer
  // [=] copies the three strings but only the pointer to the list, so the applications must stay
  // unchanged while the pool reads them. Naming a member in here would capture `this` as well.
  std::function<Outcome<PreparedRegionsPtr>()> work = [=]() -> Outcome<PreparedRegionsPtr> {
    auto resolved = as_outcome(kelv::db::resolve_deployment_number(organization_id, project_id, domain, *apps));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto prepared = std::make_shared<DbRegions>();
    prepared->regions = std::move(*resolved);
    return prepared;
  };
  Outcome<PreparedRegionsPtr> result = co_await offload<Outcome<PreparedRegionsPtr>>(*pool_, std::move(work));
  co_return result;
}

Task<Outcome<bool>> RuntimeDeployServices::active_application_regions(kelv::runtime_conf::AppId app_id) {
  const std::string triple = settings_.target_triple;
  // A failed query stays apart from a plain no: the first is an error in the Outcome, the second
  // the value false.
  std::function<Outcome<bool>()> work = [app_id, triple] { return as_outcome(kelv::db::active_application_regions(app_id, triple)); };
  Outcome<bool> result = co_await offload<Outcome<bool>>(*pool_, std::move(work));
  co_return result;
}

Task<Outcome<std::string>> RuntimeDeployServices::find_trigger_path_conflict(
    std::string domain, kelv::runtime_conf::AppId app_id, const std::vector<kelv::file::Trigger>& triggers) {
  // Awaited on the caller's executor, not the pool. The result passes through unchanged; in the
  // hook from hooks_for an empty string stands for no conflict.
  auto task = hooks_.find_trigger_path_conflict(std::move(domain), std::move(app_id), triggers);
  auto conflict = co_await std::move(task);
  co_return conflict;
}

Task<Outcome<std::vector<std::uint8_t>>> RuntimeDeployServices::compile(
    std::shared_ptr<const std::vector<std::uint8_t>> binary) {
  using Result = Outcome<std::vector<std::uint8_t>>;
  std::function<Result()> work = [binary]() -> Result {
    // Each compile makes its own engine handle. If that fails, the module has not been looked at
    // yet, hence CompilerUnavailable; an error from compiling the bytes becomes CompileFailed.
    auto engine = kelv::module_host::create_engine_handle(kelv::module_host::engine_config());
    if (!engine) {
      return std::unexpected(
          DeployRoadError(DeployRoadErrorCode::CompilerUnavailable, std::string(engine.error().display()), engine.error()));
    }
    // Bytes that claim to be an artefact of this engine are only a container of their module:
    // it is validated and translated again, never run as sent.
    auto artefact = kelv::module_host::compile_and_serialize(*engine, *binary);
    if (!artefact) {
      return std::unexpected(
          DeployRoadError(DeployRoadErrorCode::CompileFailed, std::string(artefact.error().display()), artefact.error()));
    }
    return std::move(*artefact);
  };
  Result result = co_await offload<Result>(*pool_, std::move(work));
  co_return result;
}

Task<Outcome<void>> RuntimeDeployServices::store_module_bytes(kelv::module_host::SharedText key, std::string name,
                                                              kelv::file::KelvApplication package) {
  // The pointer stays in this frame until the store is over and keeps the cache alive meanwhile,
  // as the task works on the object behind it. With the hook from hooks_for it is null once the
  // shared state is gone or has no module cache.
  auto cache = hooks_.cache();
  if (!cache) co_return std::unexpected(service_failure("No cache exists"));
  auto executor = pool_->executor();
  auto task = cache->store_module_bytes(std::move(key), std::move(name), std::move(package), settings_.deploy_layer);
  auto r = co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
  co_return as_outcome(std::move(r));
}

// Takes the same path as store_module_bytes, with the same null check and pool; only the cache
// method differs.
Task<Outcome<void>> RuntimeDeployServices::store_module(kelv::module_host::SharedText key, std::string name,
                                                        kelv::file::KelvApplication package) {
  auto cache = hooks_.cache();
  if (!cache) co_return std::unexpected(service_failure("No cache exists"));
  auto executor = pool_->executor();
  auto task = cache->store_module(std::move(key), std::move(name), std::move(package), settings_.deploy_layer);
  auto r = co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
  co_return as_outcome(std::move(r));
}

// `regions` must be a non-null pointer from resolve_deployment_number: the static cast checks
// nothing, and the work reads straight through it.
Task<Outcome<std::optional<ReplacedApplication>>> RuntimeDeployServices::save_application(PreparedRegionsPtr regions) {
  // Only this class prepares the regions it is handed back.
  auto shared = std::static_pointer_cast<DbRegions>(std::move(regions));
  const auto node_id = settings_.node_id;
  std::function<Outcome<std::optional<ReplacedApplication>>()> work = [shared,
                                                                       node_id]() -> Outcome<std::optional<ReplacedApplication>> {
    auto saved = as_outcome(kelv::db::save_application(shared->regions, node_id));
    if (!saved) return std::unexpected(std::move(saved.error()));
    // Three results are possible: an error, success with nothing replaced (an empty optional), and
    // success with the replaced application's details, copied into the road's own record.
    if (!*saved) return std::optional<ReplacedApplication>();
    const auto& r = **saved;
    return std::optional<ReplacedApplication>(ReplacedApplication{r.name, r.project_id, r.organization_id, r.file_hash, r.app_id});
  };
  Outcome<std::optional<ReplacedApplication>> result = co_await offload<Outcome<std::optional<ReplacedApplication>>>(*pool_, std::move(work));
  co_return result;
}

Task<std::expected<void, kelv::audit::AuditError>> RuntimeDeployServices::save_audit(
    kelv::audit::AuditPostBuilder builder) {
  // std::function needs a copyable target, and captures of a plain lambda are const; a shared
  // pointer satisfies the first and still gives the work a builder it can change.
  auto shared = std::make_shared<kelv::audit::AuditPostBuilder>(std::move(builder));
  auto store = audit_;
  std::function<std::expected<void, kelv::audit::AuditError>()> work = [shared, store] {
    // The deadline is taken when the pool starts the work, so time spent queueing is not counted:
    // after 2 seconds in line the write still has its full 5, which makes 7 for the caller. The
    // empty stop token never asks for a stop, which leaves the deadline as the only limit set
    // here.
    docdb::kv::ScopedCallLimits limits(std::stop_token{}, std::chrono::steady_clock::now() + kAuditWriteBound);
    return kelv::audit::save_audit_post(*shared, *store);
  };
  std::expected<void, kelv::audit::AuditError> result = co_await offload<std::expected<void, kelv::audit::AuditError>>(*pool_, std::move(work));
  co_return result;
}

}  // namespace kelv::runtime::deploy
