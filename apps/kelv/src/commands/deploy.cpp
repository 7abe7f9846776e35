// `kelv deploy`: the deploy road of kelv-command-deploy bound to the real neighbours: the sign-in
// and the module checks of kelv-command-lib, the local registry, the configuration resolution and
// its reports, and the deploy pipeline.
#include "kelv/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include "kelv-command-deploy/deploy.h"
#include "kelv-command-deploy/report.h"
#include "kelv-command-deploy/resolve_config.h"
#include "kelv-command-lib/authorization.h"
#include "kelv-command-lib/inspection.h"
#include "kelv-command-lib/run.h"
#include "kelv-command-lib/token_claims.h"
#include "kelv-config/metadata.h"
#include "kelv-pipeline/pipeline.h"
#include "kelv-registry/registry.h"
#include "kelv/auth_settings.h"
#include "telemetry/log.h"

namespace kelv::cli {

namespace {

namespace cmd = kelv::command;
namespace dep = kelv::deploy;
using dep::ServiceError;
using dep::ServiceResult;

// Connects the deploy procedure to the libraries that do its work. run_deploy builds a request
// from the flags and a RealServices from the sign-in settings, and dep::deploy receives both. The
// service methods translate arguments, call a library and turn its errors into ServiceError codes.
// A pipeline built there comes back wrapped in this class, which owns it until it is run. The
// resolved configuration travels between the methods as an opaque value, so the code that packs it
// and the code that unpacks it must agree on one type.
class RealPipeline : public dep::DeployPipeline {
 public:
  explicit RealPipeline(pipeline::Pipeline pipeline) : pipeline_(std::move(pipeline)) {}
  std::string name() const override { return pipeline_.name; }
  std::string id() const override { return pipeline_.pipeline_id.to_string(); }
  // The coroutine uses the member pipeline, so this object must stay alive until the awaitable has
  // finished. A failed run carries the same error code as a failed build.
  boost::asio::awaitable<ServiceResult<void>> run() override {
    auto op = pipeline_.run(true);
    auto result = co_await std::move(op);
    if (!result)
      co_return std::unexpected(ServiceError::from(dep::DeployErrorCode::FailedToDeployApplication, result.error()));
    co_return ServiceResult<void>{};
  }

 private:
  pipeline::Pipeline pipeline_;
};

// A command-library result as the deploy road carries it.
template <class T>
ServiceResult<T> service(cmd::CommandLibResult<T> result) {
  if (!result) return std::unexpected(ServiceError::from(dep::DeployErrorCode::KelvCliCommandLibError, result.error()));
  // For void there is no value to move out, and the other branch would not compile, so the choice
  // has to be made at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The resolved configuration as the pipeline keeps it.
pipeline::ResolvedConfig pipeline_config(const dep::ResolvedConfigValue& value) {
  // The cast must name exactly the type that resolve_config stored; with another type
  // std::any_cast throws std::bad_any_cast. The entries are then copied into the pipeline's own
  // container, leaving the original usable for printing.
  const auto& resolved = std::any_cast<const dep::ResolvedConfig&>(value);
  return pipeline::ResolvedConfig(resolved.begin(), resolved.end());
}

// Keeps nothing between calls but the sign-in settings; what one step produces reaches the next
// through arguments and results. The sign-in coroutine reads those settings, so the object must
// outlive it.
class RealServices : public dep::DeployServices {
 public:
  explicit RealServices(cmd::AuthSettings settings) : settings_(std::move(settings)) {}

  bool localhost_mode() const override { return settings_.localhost_mode; }

  // Authorizes first, then moves the session into the selection, which also gets the settings.
  // Failures of both steps carry KelvAuthError, so the code alone does not tell which one failed.
  boost::asio::awaitable<ServiceResult<std::optional<dep::DeployTarget>>> sign_in() override {
    auto authorize = cmd::authorize(settings_);
    auto session = co_await std::move(authorize);
    if (!session) co_return std::unexpected(ServiceError::from(dep::DeployErrorCode::KelvAuthError, session.error()));
    auto select = cmd::select_organization_and_project(std::move(*session), settings_);
    auto chosen = co_await std::move(select);
    if (!chosen) co_return std::unexpected(ServiceError::from(dep::DeployErrorCode::KelvAuthError, chosen.error()));
    // No chosen target is a success holding an empty optional, not an error, which leaves the
    // caller to decide what it means. The ci-token command turns the same case into a failure.
    if (!*chosen) co_return std::optional<dep::DeployTarget>{};
    // Refers into `chosen`, which lives in the coroutine frame; the fields are copied out of it
    // into the deploy library's own target type.
    const cmd::DeployTarget& t = **chosen;
    co_return dep::DeployTarget{.organization_id = t.organization_id,
                                .project_id = t.project_id,
                                .regions = t.regions,
                                .deploy_url = t.deploy_url,
                                .token = t.token,
                                .server_url = t.server_url,
                                .target_folder = t.target_folder,
                                .localhost_mode = t.localhost_mode};
  }

  ServiceResult<std::string> mint_local_token(const dep::DeployTarget&) override {
    // The runtime on this machine: the sign-in's own address rule (127.0.0.1, the given port).
    auto plan = cmd::plan_authorization(settings_);
    auto token = cmd::create_localhost_token(plan.host, plan.port);
    // Carries the command library's code, not KelvAuthError, so it can be told apart from a failed
    // sign-in.
    if (!token) return std::unexpected(ServiceError::from(dep::DeployErrorCode::KelvCliCommandLibError, token.error()));
    return std::move(*token);
  }

  ServiceResult<config::Bytes> embed_component_inputs(config::Bytes module,
                                                      const config::RawComponent& component) override {
    // The module is taken by value and moved on, so this layer adds no copy of its bytes. The
    // caller goes on with the module that is returned.
    return service(cmd::embed_component_inputs(std::move(module), component));
  }
  ServiceResult<dep::ComponentPath> split_component_path(std::string_view target, std::string_view owner) override {
    auto path = cmd::split_component_path(target, owner);
    if (!path) return std::unexpected(ServiceError::from(dep::DeployErrorCode::KelvCliCommandLibError, path.error()));
    // The command library has its own path type; the three parts are moved across so that the
    // deploy side does not depend on it.
    return dep::ComponentPath{std::move(path->owner), std::move(path->name), std::move(path->version)};
  }
  ServiceResult<std::vector<std::string>> list_component_exports(const config::Bytes& module) override {
    return service(cmd::list_component_exports(module));
  }
  ServiceResult<void> validate_cron_schedules(const config::AppDefinition& app) override {
    return service(cmd::validate_cron_schedules(app));
  }
  ServiceResult<void> check_trigger_exports(const config::AppDefinition& app,
                                            const config::ComponentMetadata& metadata) override {
    // Only the export list of the metadata is handed to the check, which compares it with the
    // triggers of the app.
    return service(cmd::check_trigger_exports(app, metadata.exports));
  }

  ServiceResult<dep::StoredComponent> store_component_in_registry(std::string_view organization_id,
                                                                  const config::Bytes& module) override {
    auto stored = registry::store_component_in_registry(organization_id, module);
    if (!stored)
      return std::unexpected(ServiceError::from(dep::DeployErrorCode::KelvCliCommandRegistryError, stored.error()));
    // The hash and the folder are what the deploy side gets to know about the stored component.
    return dep::StoredComponent{stored->hash, stored->folder};
  }

  ServiceResult<config::Bytes> find_registry_component(std::string_view owner, std::string_view name,
                                                       std::string_view version) override {
    auto found = registry::find_registry_component(owner, name, version);
    if (!found)
      return std::unexpected(ServiceError::from(dep::DeployErrorCode::KelvCliCommandRegistryError, found.error()));
    // Only the bytes of the registry entry are kept; the rest of what was found is dropped here.
    return std::move(found->bytes);
  }

  // A null pointer means that nothing was declared and becomes an empty optional, while a pointer
  // to an empty map becomes an optional holding an empty map. Both maps are copied, so the
  // caller's stay unchanged.
  dep::DeployResult<dep::ResolvedConfigValue> resolve_config(const std::vector<std::string>& regions,
                                                             const std::filesystem::path& folder,
                                                             const config::EnvValues* component_env,
                                                             const config::AppEnvValues* app_env,
                                                             const std::vector<std::pair<std::string, std::string>>& envs,
                                                             bool verbose) override {
    std::optional<config::EnvValues> declared;
    if (component_env) declared = *component_env;
    std::optional<config::AppEnvValues> app;
    if (app_env) app = *app_env;
    auto resolved = dep::resolve_config(regions, folder, declared, app, envs, verbose);
    // Already a deploy error, unlike those of the service methods, so it is passed on without a
    // ServiceError around it.
    if (!resolved) return std::unexpected(resolved.error());
    // This fixes the type inside the opaque value. pipeline_config and print_resolved_config both
    // cast to dep::ResolvedConfig, so a change here has to be made there as well.
    return dep::ResolvedConfigValue(std::move(*resolved));
  }

  void print_resolved_config(const dep::ResolvedConfigValue& value) override {
    dep::print_resolved_config(std::any_cast<const dep::ResolvedConfig&>(value));
  }

  void print_deploy_result(const config::AppDefinition& app, const dep::DeployTarget& target) override {
    dep::print_deploy_result(app.triggers, target.server_url);
  }

  void report_target_folder_deploy(const config::AppDefinition& app, std::string_view folder) override {
    dep::print_target_folder_result(app.name, folder);
  }

  // Takes the inputs by value and moves the large parts, such as the module and the metadata, into
  // the pipeline's input, so each may be read from `in` only before its move. Building does not
  // run anything by way of RealPipeline; the caller does that with run().
  ServiceResult<std::unique_ptr<dep::DeployPipeline>> build_deploy_pipeline(dep::DeployContextInputs in) override {
    pipeline::DeployPipelineInput input;
    input.app_definition = std::move(in.app);
    input.component_sections = std::move(in.metadata);
    input.organization_id = std::move(in.organization_id);
    input.project_id = std::move(in.project_id);
    input.component = std::move(in.module);
    input.cache_folder = in.cache_folder.string();
    input.regions = std::move(in.regions);
    input.resolved_config = pipeline_config(in.resolved_config);
    input.use_local_region = in.localhost_mode;
    // The two sides name this from opposite ends: a debug build set to true means that
    // optimization is skipped.
    input.skip_optimization = in.debug_build;
    input.cache_flag = in.always_true;
    input.deploy_url = std::move(in.deploy_url);
    input.deployment_token = std::move(in.token);
    // A server the user wrote with "http://" may get the token over plain HTTP; loopback always may.
    input.plain_http_allowed = settings_.host && settings_.host->starts_with("http://");
    auto built = pipeline::build_deploy_pipeline(std::move(input));
    if (!built)
      return std::unexpected(ServiceError::from(dep::DeployErrorCode::FailedToDeployApplication, built.error()));
    // The build returns a pair, of which only the second member, the pipeline, is kept and handed
    // over to the caller's ownership.
    return std::unique_ptr<dep::DeployPipeline>(std::make_unique<RealPipeline>(std::move(built->second)));
  }

  // Mirrors build_deploy_pipeline field by field, except that a target folder takes the place of
  // the deploy URL, the token and the plain HTTP setting. A field that both inputs share has to be
  // set in both methods.
  ServiceResult<std::unique_ptr<dep::DeployPipeline>> build_target_folder_pipeline(
      dep::DeployContextInputs in) override {
    pipeline::TargetFolderPipelineInput input;
    input.app_definition = std::move(in.app);
    input.component_sections = std::move(in.metadata);
    input.organization_id = std::move(in.organization_id);
    input.project_id = std::move(in.project_id);
    input.component = std::move(in.module);
    input.cache_folder = in.cache_folder.string();
    input.regions = std::move(in.regions);
    input.resolved_config = pipeline_config(in.resolved_config);
    input.use_local_region = in.localhost_mode;
    input.skip_optimization = in.debug_build;
    input.cache_flag = in.always_true;
    // The pipeline input takes a plain string, so an absent folder is passed as an empty one.
    input.target_folder = in.target_folder.value_or("");
    auto built = pipeline::build_target_folder_pipeline(std::move(input));
    if (!built)
      return std::unexpected(ServiceError::from(dep::DeployErrorCode::FailedToDeployApplication, built.error()));
    return std::unique_ptr<dep::DeployPipeline>(std::make_unique<RealPipeline>(std::move(built->second)));
  }

 private:
  cmd::AuthSettings settings_;
};

// Expects flags that resolve_deploy_flags has already settled and copies them without further
// checks.
dep::DeployRequest deploy_request(const DeployFlags& flags) {
  dep::DeployRequest r;
  r.envs = flags.envs;
  r.component = flags.component;
  r.target_folder = flags.target_folder;
  r.target_region = flags.target_region;
  r.verbose = flags.verbose;
  r.debug_build = flags.debug_build;
  r.deploy = flags.deploy;
  r.build_workspace = flags.build_workspace;
  // Without a path flag the request keeps its default, so an absent path is not replaced by an
  // empty one here.
  if (flags.path) r.path = std::filesystem::path(*flags.path);
  return r;
}

}  // namespace

CommandResult run_deploy(const DeployCommand& command, const GlobalFlags& globals) {
  RealServices services(auth_settings(globals));
  dep::DeployRequest request = deploy_request(resolve_deploy_flags(command, globals));
  // The lambda and the deploy coroutine use the request and the services by reference. That holds
  // because block_on returns only with the finished result, while both still live in this
  // function.
  auto result = cmd::block_on([&] { return dep::deploy(request, services); });
  if (!result) return std::unexpected(CommandFailure::from(result.error()));
  return {};
}

}  // namespace kelv::cli
