/*
 * Carries a deploy request from the project files to the reported result. deploy loads the
 * components, settles the target by sign-in or from a target folder, builds every component, and
 * then, if deployment was asked for, resolves values and runs deploy_application for one
 * application after another. The registry links the two halves: build_component stores a module
 * there and deploy_application looks it up again, so building must come first. The first failure
 * ends the request, and applications deployed before it are not rolled back here.
 */
#include "kelv-command-deploy/deploy.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "kelv-command-deploy/build.h"
#include "kelv-command-deploy/manifests.h"
#include "kelv-config/dirs.h"
#include "kelv-config/metadata.h"
#include "kelv-config/workspace.h"
#include "telemetry/log.h"

namespace kelv::deploy {

namespace {

constexpr std::string_view kTarget = "Kelv::Deploy";

// A neighbour's error shown under a deploy error variant of its own name, text and causes
// unchanged (the transparent wrappers).
template <class Code>
ServiceError transparent(DeployErrorCode code, const support::Error<Code>& error) {
  // The text and the cause chain are taken over separately, so the wrapped error does not appear a
  // second time as its own cause.
  return ServiceError(code, std::string(debug_name(code)), error.display(), error.cause_ptr());
}

// With read_app false the application definition stays empty and its file is not read, which lets
// a build-only request work on components that have none.
DeployResult<ProjectComponent> workspace_entry(const config::WorkspaceComponent& member, bool read_app) {
  ProjectComponent entry{member.component, member.folder, std::nullopt};
  if (read_app) {
    auto app = config::read_app_definition(member);
    if (!app) return std::unexpected(DeployError::config(app.error()));
    entry.app_definition = std::move(*app);
  }
  return entry;
}

}  // namespace

// A named component or a workspace build goes through kelv.toml, and the name narrows the list to
// one even when build_workspace is also set. Otherwise a single folder is read. Without a path the
// two differ: the workspace file is also looked for in the folders above the current one,
// component.toml is not. Workspace entries keep the loader's order, sorted by name, which is also
// the order of building and deploying.
DeployResult<std::vector<ProjectComponent>> load_project(const DeployRequest& request) {
  std::vector<ProjectComponent> project;
  if (request.build_workspace || request.component) {
    auto workspace = load_workspace_file(request.path);
    if (!workspace) return std::unexpected(DeployError::config(workspace.error()));
    if (request.component) {
      auto member = config::select_workspace_component(workspace->components, *request.component);
      if (!member) return std::unexpected(DeployError::config(member.error()));
      auto entry = workspace_entry(*member, request.deploy);
      if (!entry) return std::unexpected(entry.error());
      project.push_back(std::move(*entry));
    } else {
      for (const auto& member : workspace->components) {
        auto entry = workspace_entry(member, request.deploy);
        if (!entry) return std::unexpected(entry.error());
        project.push_back(std::move(*entry));
      }
    }
    return project;
  }
  auto manifest = find_component_manifest(request.path);
  if (!manifest) return std::unexpected(manifest.error());
  ProjectComponent entry{std::move(manifest->component), std::move(manifest->folder), std::nullopt};
  if (request.deploy) {
    // Uses the same request.path as the component lookup, so both definitions come from one
    // folder.
    auto app = load_application_toml(request.path);
    if (!app) return std::unexpected(app.error());
    entry.app_definition = std::move(*app);
  }
  project.push_back(std::move(entry));
  return project;
}

// Gives one line per application that asks for a region outside `allowed`, and an empty list when
// there is nothing to object to. With "eu" allowed, an application "shop" that lists "eu", "us"
// and "ap" gives "shop: [us, ap]".
std::vector<std::string> offending_region_lines(const std::vector<ProjectComponent>& project,
                                                const std::vector<std::string>& allowed) {
  std::set<std::string> allowed_set(allowed.begin(), allowed.end());
  // A target whose only region is the local one accepts whatever regions the definitions name, so
  // no entry is examined.
  if (allowed_set.size() == 1 && *allowed_set.begin() == kLocalhostRegion) return {};
  std::vector<std::string> lines;
  for (const auto& entry : project) {
    // Without an application definition or a scaling table no regions are requested, so there is
    // nothing to compare.
    if (!entry.app_definition || !entry.app_definition->scaling) continue;
    std::vector<std::string> offending;
    for (const auto& region : entry.app_definition->scaling->region) {
      if (!allowed_set.contains(region) && region != kLocalhostRegion) offending.push_back(region);
    }
    if (!offending.empty()) {
      lines.push_back(fmt::format("{}: [{}]", entry.app_definition->name, fmt::join(offending, ", ")));
    }
  }
  return lines;
}

// Describes a deploy that needs no sign-in, with nil ids in place of the organization and project.
// Setting target_folder is what later selects the folder pipeline and the folder report; with
// localhost_mode false as well, no local token is requested.
DeployTarget target_folder_target(const std::string& target_folder, const std::string& target_region) {
  DeployTarget target;
  target.organization_id = std::string(kNilUuid);
  target.project_id = std::string(kNilUuid);
  target.regions = {target_region};
  target.target_folder = target_folder;
  target.localhost_mode = false;
  return target;
}

namespace {

// The notification job's sentence for a request that got no answer (refused, or timed out).
constexpr std::string_view kNoAnswerText = "Connection/Timeout error, default timeout is";

// Gives the text to append to a pipeline error, or an empty string, so the caller can add it
// unconditionally. The case is recognised by wording alone: if the pipeline's sentence changes,
// kNoAnswerText must change with it or the hint disappears silently.
std::string unreachable_runtime_hint(std::string_view pipeline_error, const DeployTarget& target) {
  // The pipeline's sentence for a request that got no answer names neither where it went nor
  // what to do about it.
  if (pipeline_error.find(kNoAnswerText) == std::string_view::npos) return {};
  // The server address is preferred, and deploy_url is named only when server_url is empty.
  const std::string& address = target.server_url.empty() ? target.deploy_url : target.server_url;
  if (target.localhost_mode) {
    return fmt::format(": no runtime answered at {}; start the local runtime with `kelv start -d -l <log file>`",
                       address);
  }
  return fmt::format(": no runtime answered at {}", address);
}

}  // namespace

// Takes its module from the registry, not from the build step, and completes the lookups and
// checks before a pipeline is created, so a bad schedule or trigger starts nothing. Apart from
// `resolved`, the parameters are references held across a suspension: the caller must keep them
// alive until the awaited result arrives, as deploy does.
boost::asio::awaitable<ServiceResult<void>> deploy_application(const config::AppDefinition& app,
                                                               ResolvedConfigValue resolved,
                                                               const DeployRequest& request,
                                                               const DeployTarget& target,
                                                               DeployServices& services) {
  auto path = services.split_component_path(app.component_target, target.organization_id);
  if (!path) co_return std::unexpected(path.error());
  auto module = services.find_registry_component(path->owner, path->name, path->version);
  if (!module) co_return std::unexpected(module.error());
  auto sections = config::read_kelv_sections(*module);
  if (!sections) co_return std::unexpected(transparent(DeployErrorCode::KelvConfigCacheError, sections.error()));
  auto exports = services.list_component_exports(*module);
  if (!exports) co_return std::unexpected(exports.error());
  if (auto cron = services.validate_cron_schedules(app); !cron) co_return std::unexpected(cron.error());
  config::Bytes& module_bytes = sections->first;
  config::ComponentMetadata& metadata = sections->second;
  // The exports have to be in the metadata before check_trigger_exports, which receives them
  // through it.
  metadata.exports = std::move(*exports);
  if (auto checked = services.check_trigger_exports(app, metadata); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto cache = config::cache_dir();
  if (!cache) co_return std::unexpected(transparent(DeployErrorCode::KelvConfigDirError, cache.error()));

  // The module bytes and metadata are moved out of `sections`, so neither may be used below this
  // point. deploy_url and token start empty and are filled in only on the branch without a target
  // folder.
  DeployContextInputs inputs{.app = app,
                             .module = std::move(module_bytes),
                             .metadata = std::move(metadata),
                             .organization_id = target.organization_id,
                             .project_id = target.project_id,
                             .deploy_url = {},
                             .token = {},
                             .cache_folder = std::move(*cache),
                             .regions = target.regions,
                             .target_folder = target.target_folder,
                             .resolved_config = std::move(resolved),
                             .localhost_mode = target.localhost_mode,
                             .debug_build = request.debug_build,
                             .always_true = true};
  ServiceResult<std::unique_ptr<DeployPipeline>> pipeline;
  if (target.target_folder) {
    pipeline = services.build_target_folder_pipeline(std::move(inputs));
  } else {
    inputs.deploy_url = target.deploy_url;
    inputs.token = target.token;
    if (target.localhost_mode) {
      // The local token lives 60 s and was made before the builds; a fresh one for each
      // application keeps a long build from having it refused.
      auto token = services.mint_local_token(target);
      if (!token) co_return std::unexpected(token.error());
      inputs.token = std::move(*token);
    }
    pipeline = services.build_deploy_pipeline(std::move(inputs));
  }
  // Covers a failure of either branch above. On success the services must hand over a non-null
  // pipeline, since it is dereferenced next.
  if (!pipeline) {
    co_return std::unexpected(ServiceError(DeployErrorCode::FailedToDeployApplication, "KelvRunnerError",
                                           pipeline.error().display(), pipeline.error().cause_ptr()));
  }
  // The reference points into `pipeline`, which lives in the coroutine's frame, so run.id() can
  // still be used after the wait.
  DeployPipeline& run = **pipeline;
  auto op = run.run();
  auto result = co_await std::move(op);
  if (!result) {
    // When no answer came, the message ends like "for pipeline with id 7: no runtime answered at
    // <address>"; otherwise it stops after the id.
    ServiceError error(DeployErrorCode::FailedToDeployApplication, "DeploymentPipelineError",
                       fmt::format("Deployment pipeline failed with error {} for pipeline with id {}",
                                   result.error().display(), run.id()) +
                           unreachable_runtime_hint(result.error().display(), target),
                       result.error().as_link());
    co_return std::unexpected(std::move(error));
  }
  telemetry::info(kTarget, "Kelv deploy pipeline was successful", {{"pipeline_id", run.id()}});
  co_return ServiceResult<void>{};
}

// The request is taken by value so that the coroutine owns it across its waits; `services` is only
// referenced and must outlive the whole operation.
boost::asio::awaitable<DeployResult<void>> deploy(DeployRequest request, DeployServices& services) {
  auto project = load_project(request);
  if (!project) co_return std::unexpected(project.error());

  DeployTarget target;
  // Both the folder and its region are needed for this branch; with just one of them the request
  // goes through sign-in. This branch also bypasses the region check below.
  if (request.target_folder && request.target_region) {
    target = target_folder_target(*request.target_folder, *request.target_region);
  } else {
    auto op = services.sign_in();
    auto signed_in = co_await std::move(op);
    if (!signed_in) co_return std::unexpected(DeployError::auth(signed_in.error()));
    // Sign-in has three outcomes: an error, success without a project, and success with a target.
    // The second is refused even for a build-only request, because the organization id is needed
    // to store the module.
    if (!*signed_in) co_return std::unexpected(DeployError::cant_deploy_without_defined_project());
    target = std::move(**signed_in);
    // Application definitions are loaded only for a deploy, so only then are there regions to
    // compare. Doing it before the builds avoids running commands for a deploy that would be
    // refused.
    if (request.deploy) {
      auto lines = offending_region_lines(*project, target.regions);
      if (!lines.empty()) {
        auto joined = fmt::format("{}", fmt::join(lines, "\n\t"));
        co_return std::unexpected(DeployError::not_authorized_to_deploy_to_region(std::move(joined)));
      }
    }
  }

  if (!services.localhost_mode() && request.debug_build) {
    std::vector<std::string> names;
    for (const auto& entry : *project) names.push_back(entry.component.name);
    telemetry::warn(kTarget, fmt::format("You are deploying a debug build of `{}` to the cloud.", fmt::join(names, ", ")));
  }

  // All builds finish before the first deploy, so a component that does not build stops the
  // request while nothing has been deployed yet.
  for (const auto& entry : *project) {
    auto built = build_component(entry.folder, entry.component, request, target, services);
    if (!built) co_return std::unexpected(built.error());
  }
  if (!request.deploy) co_return DeployResult<void>{};

  for (const auto& entry : *project) {
    // load_project fills in the definition whenever deploy is set; this check guards the
    // dereference below should that ever change.
    if (!entry.app_definition) co_return std::unexpected(DeployError::unable_to_create_deploy_context());
    const config::AppDefinition& app = *entry.app_definition;
    // Null stands for an absent table. The pointers refer into `project`, which is not modified
    // while this loop runs.
    const config::EnvValues* component_env = entry.component.input ? &entry.component.input->env : nullptr;
    const config::AppEnvValues* app_env = app.env ? &*app.env : nullptr;
    // Values are resolved one application at a time, so an invalid value in the second one is
    // reported after the first has been deployed.
    auto resolved = services.resolve_config(target.regions, entry.folder, component_env, app_env, request.envs,
                                            request.verbose);
    if (!resolved) co_return std::unexpected(resolved.error());
    // Must come before the call below, which moves the resolved values away.
    services.print_resolved_config(*resolved);

    auto op = deploy_application(app, std::move(*resolved), request, target, services);
    auto deployed = co_await std::move(op);
    if (!deployed) {
      co_return std::unexpected(DeployError::failed_to_deploy_application(app.name, target.project_id,
                                                                          target.organization_id, deployed.error()));
    }
    if (target.target_folder) {
      services.report_target_folder_deploy(app, *target.target_folder);
    } else {
      services.print_deploy_result(app, target);
    }
  }
  co_return DeployResult<void>{};
}

}  // namespace kelv::deploy
