// What the deploy road needs of the rest of the runtime, behind one interface: the caller's
// authorisation, the organisation's limits, the deployment numbers, the active-version and
// route-path checks, compilation, the module cache, the recording and the audit store.
//
// The runtime's implementation (RuntimeDeployServices, in the program's
// kelv-runtime/deploy/runtime_services.h) goes to the platform database, the route table and the
// layered module cache; tests put a fake in its place to reach every answer of the
// endpoints, failures of each of these included. Failures are reported as their display text:
// the road only logs them or appends them to an answer.
//
// Thread safety: one road calls one operation at a time; an implementation shared by concurrent
// requests must be safe for concurrent calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelv-audit/audit.h"
#include "kelv-audit/request_audit.h"
#include "kelv-file/records.h"
#include "kelv-module-host/keys.h"
#include "kelv-oauth2/token.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/config.h"
#include "kelv-deploy-road/admission.h"
#include "kelv-deploy-road/error.h"
#include "kelv-deploy-road/records.h"
#include "net/http.h"

namespace kelv::runtime::deploy {

template <class T>
using Task = boost::asio::awaitable<T>;
// A service's answer: its value, or a `ServiceFailed` error whose sentence the road's refusals
// and log lines quote as it is.
template <class T>
using Outcome = std::expected<T, DeployRoadError>;

// A failure of a service told by its sentence alone; `cause` (any error type) keeps the chain.
inline DeployRoadError service_failure(std::string text) {
  return DeployRoadError(DeployRoadErrorCode::ServiceFailed, std::move(text));
}
template <class E>
  requires requires(const E& e) { e.display(); }
DeployRoadError service_failure(const E& cause) {
  return DeployRoadError(DeployRoadErrorCode::ServiceFailed, std::string(cause.display()), cause);
}

// The node's settings the road reads.
struct DeploySettings {
  std::uint64_t wasm_max_deploy_size = 500;  // MiB
  TriggerKindSwitches switches;
  std::string region;
  std::string domain;
  std::string target_triple;
  std::string runtime_version;
  kelv::runtime_conf::Layer deploy_layer = kelv::runtime_conf::Layer::FileSystem;
  kelv::runtime_conf::Uuid node_id;

  static DeploySettings from(const kelv::runtime_conf::RuntimeConfig& config);
  std::uint64_t max_body_bytes() const noexcept;
};

// An accepted deploy call: the token, the organisation and project it was accepted for, the
// project's (else the organisation's) host domain and the project's regions.
struct AuthorizedDeployment {
  kelv::oauth2::VerifiedToken token;
  std::string organization_id;
  std::string project_id;
  std::string domain;
  std::vector<std::string> regions;
};

class DeployServices {
 public:
  virtual ~DeployServices() = default;

  virtual const DeploySettings& settings() const = 0;
  // The instant trigger schedules are checked against.
  virtual std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now(); }

  // Waits for one of the few slots in which deploy bodies are read and handled; the slot is
  // given back when the returned handle is dropped. Without an override every request proceeds.
  virtual Task<std::shared_ptr<void>> enter_deploy_slot() { co_return nullptr; }

  // Runs CPU-bound work of the road (parsing a body of hundreds of MiB) where it holds no
  // request worker; without an override it runs in place.
  virtual Task<void> run_off_request_workers(std::function<void()> work) {
    work();
    co_return;
  }

  // The accepted call, or the refusal to answer (already audited).
  virtual Task<std::variant<AuthorizedDeployment, net::http::Response>> authorize(
      const kelv::audit::RequestHead& head) = 0;

  // The organisation's limits and counts, and those of the applications of `project_id` named
  // in `names` that exist (what `can_deploy` looks up for them).
  virtual Task<Outcome<ApplicationsForOrganization>> applications_for_organization(
      std::string organization_id, std::string project_id, std::vector<std::string> names) = 0;
  virtual Task<Outcome<PreparedRegionsPtr>> resolve_deployment_number(
      std::string organization_id, std::string project_id, std::string domain,
      const std::vector<kelv::file::KelvApplicationMetadata>& applications) = 0;
  // Whether this build is already active in the node's region.
  virtual Task<Outcome<bool>> active_application_regions(kelv::runtime_conf::AppId app_id) = 0;
  // The listing of trigger paths other applications (or the runtime itself) hold on the domain,
  // empty when none.
  virtual Task<Outcome<std::string>> find_trigger_path_conflict(std::string domain, kelv::runtime_conf::AppId app_id,
                                                                const std::vector<kelv::file::Trigger>& triggers) = 0;
  // The engine's compiled artefact of a binary, made off the request workers; a failure is
  // `CompilerUnavailable` (the engine could not be made) or `CompileFailed`.
  virtual Task<Outcome<std::vector<std::uint8_t>>> compile(
      std::shared_ptr<const std::vector<std::uint8_t>> binary) = 0;
  virtual Task<Outcome<void>> store_module_bytes(kelv::module_host::SharedText key, std::string name,
                                                 kelv::file::KelvApplication package) = 0;
  virtual Task<Outcome<void>> store_module(kelv::module_host::SharedText key, std::string name,
                                           kelv::file::KelvApplication package) = 0;
  virtual Task<Outcome<std::optional<ReplacedApplication>>> save_application(PreparedRegionsPtr regions) = 0;
  virtual Task<std::expected<void, kelv::audit::AuditError>> save_audit(kelv::audit::AuditPostBuilder builder) = 0;
};

}  // namespace kelv::runtime::deploy
