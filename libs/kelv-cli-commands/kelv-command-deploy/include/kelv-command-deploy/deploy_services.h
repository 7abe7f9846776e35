// What the deploy command works with, and the one seam through which it reaches everything it does
// not do itself: the sign-in, the module checks, the component registry, the configuration
// resolution and its reports, and the pipeline.
//
// `kelv deploy` binds the seam to the real libraries; tests bind it to recording stand-ins, so the
// road (what runs in which order, what is said, what ends a deploy) is shown without an account,
// a registry on disk or a runtime. Failures of a neighbour cross the seam as a `ServiceError`: the
// deploy error variant of the neighbour, and the neighbour's own variant name, sentence and causes,
// kept unchanged so that the deploy error that wraps it prints exactly what the neighbour said.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-command-deploy/deploy_error.h"
#include "kelv-config/app_definition.h"
#include "kelv-config/component.h"
#include "kelv-config/metadata.h"
#include "support/error.h"

namespace kelv::deploy {

// The organisation and project of a deploy that has no account (the target-folder road).
inline constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";
// The region of a runtime on this machine.
inline constexpr std::string_view kLocalhostRegion = "kelv-localhost";

// The deploy command's options, as the command line resolves them.
struct DeployRequest {
  // `--envs KEY=value` in command-line order (a region's value: `KEY.REGION=value`).
  std::vector<std::pair<std::string, std::string>> envs;
  std::optional<std::string> component;      // `--component`: the one workspace component
  std::optional<std::string> target_folder;  // write packages into a folder instead of a runtime
  std::optional<std::string> target_region;  // used together with target_folder
  bool verbose = false;
  bool debug_build = true;  // the "dev" profile; false: "prod"
  bool deploy = true;       // false ends the command after the builds
  bool build_workspace = false;
  std::optional<std::filesystem::path> path;  // where to look for the project; none: here
};

// Where applications go.
struct DeployTarget {
  std::string organization_id;
  std::string project_id;
  std::vector<std::string> regions;  // the regions the project may deploy to
  std::string deploy_url;
  std::string token;  // the deployment token: never logged, never shown
  std::string server_url;
  std::optional<std::string> target_folder;
  bool localhost_mode = false;
};

// A neighbour's failure as the deploy road carries it: the DeployError variant that names the
// neighbour (KelvAuthError for the sign-in, KelvCliCommandLibError for the module checks and the
// local token, KelvCliCommandRegistryError for the registry, KelvConfigCacheError and
// KelvConfigDirError for the configuration, FailedToDeployApplication for the pipeline), the
// neighbour's sentence and causes, and the neighbour's own variant name (e.g. "KelvRegistryError").
// As a cause it is told as the neighbour's error, under that name.
class ServiceError : public support::Error<DeployErrorCode> {
 public:
  ServiceError(DeployErrorCode code, std::string variant, std::string text,
               std::shared_ptr<const support::Cause> cause = nullptr);

  template <class Code>
  static ServiceError from(DeployErrorCode code, const support::Error<Code>& error) {
    return ServiceError(code, std::string(error.debug()), error.display(), error.cause_ptr());
  }

  // The neighbour's own variant name.
  const std::string& variant() const noexcept { return variant_; }
  // This error as a chain link: the neighbour's variant name and sentence, then its causes.
  std::shared_ptr<const support::Cause> as_link() const {
    return std::make_shared<const support::Cause>(support::Cause{variant_, display(), cause_ptr()});
  }

 private:
  std::string variant_;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

// What the registry answered for a stored module.
struct StoredComponent {
  std::string hash_id;
  std::filesystem::path path;
};

// owner/name:version of a `component_target`.
struct ComponentPath {
  std::string owner;
  std::string name;
  std::string version;
};

// The resolved configuration of one application. The road only hands it on (to its report and
// into the pipeline's context); the binding that made it knows its type.
using ResolvedConfigValue = std::any;

// What the pipeline constructors get for one application.
struct DeployContextInputs {
  config::AppDefinition app;
  config::Bytes module;                // the module as read back from its sections
  config::ComponentMetadata metadata;  // its sections, `exports` set to the module's export names
  std::string organization_id;
  std::string project_id;
  std::string deploy_url;  // empty on the target-folder road
  std::string token;       // empty on the target-folder road
  std::filesystem::path cache_folder;
  std::vector<std::string> regions;
  std::optional<std::string> target_folder;
  ResolvedConfigValue resolved_config;
  bool localhost_mode = false;
  bool debug_build = true;  // set: the pipeline leaves out the module optimisation
  bool always_true = true;  // a switch the deploy command always sets; the jobs give it meaning
};

// A built pipeline, ready to run once.
class DeployPipeline {
 public:
  virtual ~DeployPipeline() = default;
  virtual std::string name() const = 0;
  // The pipeline's identifier as text.
  virtual std::string id() const = 0;
  // Runs every step in order with the pipeline's own context (Pipeline::run).
  virtual boost::asio::awaitable<ServiceResult<void>> run() = 0;
};

class DeployServices {
 public:
  virtual ~DeployServices() = default;

  // --- sign-in -----------------------------------------------------------------------------
  // The settings' localhost_mode (no host and no `--cloud`).
  virtual bool localhost_mode() const = 0;
  // `authorize` and then `select_organization_and_project` with the settings the binding holds.
  // An error is the AuthorizationError; none means no deployment token was obtained.
  virtual boost::asio::awaitable<ServiceResult<std::optional<DeployTarget>>> sign_in() = 0;
  // A fresh local development token for the target's runtime (local mode only): the one made at
  // sign-in lives 60 s, and builds can outlast it.
  virtual ServiceResult<std::string> mint_local_token(const DeployTarget& target) = 0;

  // --- module checks (their errors are CommandLibError variants) ----------------------------
  // The component definition's inputs and metadata written into the module as custom sections.
  virtual ServiceResult<config::Bytes> embed_component_inputs(config::Bytes module,
                                                             const config::RawComponent& component) = 0;
  virtual ServiceResult<ComponentPath> split_component_path(std::string_view component_target,
                                                            std::string_view default_owner) = 0;
  virtual ServiceResult<std::vector<std::string>> list_component_exports(const config::Bytes& module) = 0;
  virtual ServiceResult<void> validate_cron_schedules(const config::AppDefinition& app) = 0;
  virtual ServiceResult<void> check_trigger_exports(const config::AppDefinition& app,
                                                    const config::ComponentMetadata& metadata) = 0;

  // --- component registry (errors: RegistryError) -------------------------------------------
  virtual ServiceResult<StoredComponent> store_component_in_registry(std::string_view organization_id,
                                                                     const config::Bytes& module) = 0;
  virtual ServiceResult<config::Bytes> find_registry_component(std::string_view owner, std::string_view name,
                                                               std::string_view version) = 0;

  // --- configuration and reports ------------------------------------------------------------
  virtual DeployResult<ResolvedConfigValue> resolve_config(
      const std::vector<std::string>& regions, const std::filesystem::path& folder,
      const config::EnvValues* component_env, const config::AppEnvValues* app_env,
      const std::vector<std::pair<std::string, std::string>>& envs, bool verbose) = 0;
  virtual void print_resolved_config(const ResolvedConfigValue& config) = 0;
  virtual void print_deploy_result(const config::AppDefinition& app, const DeployTarget& target) = 0;
  virtual void report_target_folder_deploy(const config::AppDefinition& app, std::string_view target_folder) = 0;

  // --- pipeline (errors: PipelineError) ------------------------------------------------------
  virtual ServiceResult<std::unique_ptr<DeployPipeline>> build_deploy_pipeline(DeployContextInputs inputs) = 0;
  virtual ServiceResult<std::unique_ptr<DeployPipeline>> build_target_folder_pipeline(DeployContextInputs inputs) = 0;
};

}  // namespace kelv::deploy
