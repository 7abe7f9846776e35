// The deploy road's services on the running node: the platform database (kelv-db), the layered
// module cache, the engine, the audit store, and the two pieces the serving part owns (the
// caller's authorisation and the route table's path check), handed in as hooks.
//
// Work that blocks (database requests, compilation, a cache layer's file or network I/O) runs on
// a small worker pool of its own ("deploy-pool"), never on the request workers, so a deploy never
// holds up requests served on the same worker. The module cache is used without any lock of the
// serving part: `LayeredCache` is safe for concurrent use (its memory layer is locked, files are
// renamed into place, its layer list is fixed before the node serves), so component requests
// never wait for a deploy's uploads or removals.
//
// At most `deploy_slots` deploy requests read their bodies and run at once (default two); the
// others wait before their bodies are read, which bounds the memory deploys take.
//
// Thread safety: shared by all requests; every member may be called concurrently.
#pragma once

#include <functional>
#include <memory>

#include "kelv-audit/store.h"
#include "kelv-deploy-road/services.h"
#include "kelv-module-host/cache.h"
#include "net/channel.h"
#include "net/error.h"
#include "net/pool.h"

namespace kelv::runtime::deploy {

struct DeployHooks {
  // Blocking (its refusals are written to the audit store); run on the deploy pool.
  std::function<std::variant<AuthorizedDeployment, net::http::Response>(const kelv::audit::RequestHead&)> authorize;
  std::function<Task<Outcome<std::string>>(std::string domain, kelv::runtime_conf::AppId app_id,
                                           std::vector<kelv::file::Trigger> triggers)>
      find_trigger_path_conflict;
  // The node's module cache (it lives as long as the node serves).
  std::function<std::shared_ptr<const kelv::module_host::LayeredCache>()> cache;
};

class RuntimeDeployServices final : public DeployServices {
 public:
  // Fails only when its deploy pool cannot be started (the pool's error).
  static std::expected<std::unique_ptr<RuntimeDeployServices>, net::Error> create(
      DeploySettings settings, DeployHooks hooks, std::shared_ptr<kelv::audit::AuditStore> audit_store,
      std::size_t deploy_slots = 2);
  ~RuntimeDeployServices() override;

  const DeploySettings& settings() const override { return settings_; }
  Task<std::shared_ptr<void>> enter_deploy_slot() override;
  Task<void> run_off_request_workers(std::function<void()> work) override;
  Task<std::variant<AuthorizedDeployment, net::http::Response>> authorize(const kelv::audit::RequestHead& head) override;
  Task<Outcome<ApplicationsForOrganization>> applications_for_organization(
      std::string organization_id, std::string project_id, std::vector<std::string> names) override;
  Task<Outcome<PreparedRegionsPtr>> resolve_deployment_number(
      std::string organization_id, std::string project_id, std::string domain,
      const std::vector<kelv::file::KelvApplicationMetadata>& applications) override;
  Task<Outcome<bool>> active_application_regions(kelv::runtime_conf::AppId app_id) override;
  Task<Outcome<std::string>> find_trigger_path_conflict(std::string domain, kelv::runtime_conf::AppId app_id,
                                                        const std::vector<kelv::file::Trigger>& triggers) override;
  Task<Outcome<std::vector<std::uint8_t>>> compile(
      std::shared_ptr<const std::vector<std::uint8_t>> binary) override;
  Task<Outcome<void>> store_module_bytes(kelv::module_host::SharedText key, std::string name,
                                         kelv::file::KelvApplication package) override;
  Task<Outcome<void>> store_module(kelv::module_host::SharedText key, std::string name,
                                   kelv::file::KelvApplication package) override;
  Task<Outcome<std::optional<ReplacedApplication>>> save_application(PreparedRegionsPtr regions) override;
  Task<std::expected<void, kelv::audit::AuditError>> save_audit(kelv::audit::AuditPostBuilder builder) override;

 private:
  RuntimeDeployServices(DeploySettings settings, DeployHooks hooks, std::shared_ptr<kelv::audit::AuditStore> audit,
                        std::unique_ptr<net::WorkerPool> pool, std::size_t slots);

  DeploySettings settings_;
  DeployHooks hooks_;
  std::shared_ptr<kelv::audit::AuditStore> audit_;
  std::unique_ptr<net::WorkerPool> pool_;
  // One buffered value per request inside a slot; a full channel makes the next request wait.
  std::shared_ptr<net::Channel<bool>> slots_;
};

}  // namespace kelv::runtime::deploy
