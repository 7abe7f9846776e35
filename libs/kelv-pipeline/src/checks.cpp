// The jobs that check the deploy's inputs and fill the region records: exports, regions, the
// regional values, grouping, and the log-only state jobs.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kelv-pipeline/jobs.h"
#include "kelv-pipeline/json_text.h"
#include "support/debug_text.h"

namespace kelv::pipeline {

namespace asio = boost::asio;
namespace cfg = kelv::config;
namespace file = kelv::file;

namespace {

// Puts ", " before an item once the output holds text, so {"a", "b"} gives "a, b" and an empty
// list gives an empty string. The callers use it to name several regions or variables in one log
// line or error.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// substr cuts the length to what s holds, so a string shorter than the prefix compares unequal
// instead of throwing. Anything after the prefix is ignored, which lets an export name that
// carries a version suffix still match.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Turns a trigger of the app definition into its counterpart in the package format. The branch is
// picked at compile time from the type the variant holds, and the explicit return type is needed
// because the branches build different types.
file::Trigger package_trigger(const cfg::Trigger& t) {
  return std::visit(
      [](const auto& v) -> file::Trigger {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, cfg::GraphQl>) {
          return file::GraphQl{v.path, v.schema};
        } else if constexpr (std::is_same_v<V, cfg::Http>) {
          std::optional<file::V1CorsTrigger> cors;
          // Without a CORS section the optional stays empty, so the package trigger records that
          // none was given rather than a default one.
          if (v.cors) cors = file::V1CorsTrigger::from_cors_trigger(*v.cors);
          return file::Http{v.path, v.method, std::move(cors)};
        } else if constexpr (std::is_same_v<V, cfg::LongRunning>) {
          return file::LongRunning{v.domain};
        } else if constexpr (std::is_same_v<V, cfg::CronJob>) {
          return file::CronJob{v.schedule, v.timeout};
        } else {
          // The remaining alternative lands here, so a new trigger type that lacks these members
          // fails to compile until it gets a branch of its own. A job without a timeout is stored
          // with 0.
          return file::Job{v.timeout.value_or(0), v.allow_parallel};
        }
      },
      t.value);
}

}  // namespace

// ---- ValidateExportsForTriggers -----------------------------------------------------------------

asio::awaitable<PipelineResult<>> ValidateExportsForTriggers::run(DeployContext& c, PipelineLogger& log,
                                                                  JobProgress&) const {
  // Compares the kinds of the declared triggers with the component's exports. An http trigger
  // needs the incoming handler, while cronjob and long-running triggers need a command entry
  // point; other kinds pass without a check. Each unmet need is logged before the job fails, so
  // one run shows them together.
  const std::string caller = name();
  const auto& exports = c.component_exports();
  auto has = [&](cfg::TriggerKind kind) {
    return std::any_of(c.triggers().begin(), c.triggers().end(), [&](const cfg::Trigger& t) { return t.kind() == kind; });
  };
  auto any_export = [&](auto pred) { return std::any_of(exports.begin(), exports.end(), pred); };
  const bool http_ok = any_export([](const std::string& e) { return starts_with(e, "wasi:http/incoming-handler"); });
  // Two forms count as a command: an export that begins with "wasi:cli/run", or one named exactly
  // "_start". The second is compared in full, so "_start_x" does not count.
  const bool command_ok =
      any_export([](const std::string& e) { return starts_with(e, "wasi:cli/run") || e == "_start"; });
  // Remembers a failure instead of returning at once, so that a missing http export does not hide
  // a missing command export.
  bool failed = false;
  if (has(cfg::TriggerKind::Http) && !http_ok) {
    log.log_pipeline_error(caller, std::nullopt,
                           fmt::format("Application `{}` has a http-trigger defined, but is missing the required "
                                       "wasi-exports: `{}`",
                                       c.application_name(), "wasi:http/incoming-handler"));
    failed = true;
  }
  if (has(cfg::TriggerKind::Cronjob) && !command_ok) {
    log.log_pipeline_error(caller, std::nullopt,
                           fmt::format("Application `{}` has a cronjob-trigger defined, but is missing the required "
                                       "wasi-exports: `{}` or `{}`",
                                       c.application_name(), "wasi:cli/run", "_start"));
    failed = true;
  }
  if (has(cfg::TriggerKind::LongRunning) && !command_ok) {
    log.log_pipeline_error(caller, std::nullopt,
                           fmt::format("Application `{}` has a long-running-trigger defined, but is missing the "
                                       "required wasi-exports: `{}` or `{}`",
                                       c.application_name(), "wasi:cli/run", "_start"));
    // This is the last check, so returning here loses no further message. The error is the same
    // one that the flag below leads to.
    co_return std::unexpected(missing_required_exports());
  }
  if (failed) co_return std::unexpected(missing_required_exports());
  log.log_pipeline_info(caller, std::nullopt, "Application required WASI-exports are all fulfilled");
  co_return PipelineResult<>{};
}

// ---- StoreUnoptimizedComponent / StoreComponentStates ------------------------------------------

asio::awaitable<PipelineResult<>> StoreUnoptimizedComponent::run(DeployContext&, PipelineLogger& log,
                                                                 JobProgress&) const {
  log.log_pipeline_info(name(), std::nullopt, "Storing unoptimized component state");
  co_return PipelineResult<>{};
}

asio::awaitable<PipelineResult<>> StoreComponentStates::run(DeployContext&, PipelineLogger& log, JobProgress&) const {
  const std::string caller = name();
  log.log_pipeline_info(caller, std::nullopt, "Storing component and optimized component");
  log.log_pipeline_info(caller, std::nullopt, "Stored component at ''");
  log.log_pipeline_info(caller, std::nullopt, "Stored optimized component at ''");
  co_return PipelineResult<>{};
}

// ---- CheckRegions / StoreRegionStates -----------------------------------------------------------

asio::awaitable<PipelineResult<>> CheckRegions::run(DeployContext& c, PipelineLogger& log, JobProgress&) const {
  // Decides which regions this deploy goes to and creates one RegionState for each. The jobs that
  // set env, scaling, capabilities and triggers loop over region_states, so they must run after
  // this one; with an empty map they would have nothing to fill.
  const std::string caller = name();
  log.log_pipeline_info(caller, std::nullopt, "Checking if defined regions in app definition is valid");
  const std::string& target = c.component_target();
  const std::size_t colon = target.find(':');
  if (colon == std::string::npos) co_return std::unexpected(no_version_in_app_definition());
  // The version is the text between the first colon and the next one, or the end. For
  // "team/app:1.2:x" the colons are at 8 and 12, so three characters are taken from position 9,
  // giving "1.2".
  const std::size_t next = target.find(':', colon + 1);
  const std::string version =
      target.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  // A new record carries just the application name and version. The other members keep their
  // defaults until the later jobs set them.
  const auto fresh = [&] {
    RegionState s;
    s.application_name = c.application_name();
    s.application_version = version;
    return s;
  };
  // A local run gets the one local region and returns before the project's allowed regions are
  // looked at, so an empty list is no error here.
  if (c.is_local) {
    c.region_states.insert_or_assign(std::string(kLocalRegion), fresh());
    log.log_pipeline_info(caller, kLocalRegion, fmt::format("Continuing with localhost region {}", kLocalRegion));
    co_return PipelineResult<>{};
  }
  // use_default means that a scaling section's own region list is ignored in favour of
  // default_region. This happens when a target folder is set, or when the local region is the only
  // allowed one; in the second case the initial value is already right.
  std::string default_region = std::string(kLocalRegion);
  bool use_default = false;
  if (!c.target_folder.empty()) {
    // front() on an empty vector is undefined, hence the test. The empty name goes no further,
    // because the check for an empty allowed list below ends the job.
    default_region = c.allowed_regions.empty() ? std::string() : c.allowed_regions.front();
    use_default = true;
  } else if (c.allowed_regions.size() == 1 && c.allowed_regions.front() == kLocalRegion) {
    use_default = true;
  }
  if (c.allowed_regions.empty()) {
    log.log_pipeline_error(caller, std::nullopt, "Project has no valid regions defined");
    co_return std::unexpected(no_valid_regions_for_project(c.project_id));
  }
  std::vector<std::string> candidates;
  const auto& scaling = c.app_definition.scaling;
  // With no scaling section the choice must be unambiguous: a single allowed region is taken as it
  // is, and two or more are an error because nothing says which are meant.
  if (!scaling) {
    if (c.allowed_regions.size() > 1) {
      log.log_pipeline_error(caller, std::nullopt,
                             "Multiple regions connected to the account. You need to define a scaling section in your "
                             "app definition, and specify selected regions.");
      co_return std::unexpected(no_scaling_section_in_app_definition());
    }
    candidates = c.allowed_regions;
  } else if (use_default) {
    candidates = {default_region};
  } else {
    // The local region is dropped from the list because this path is for remote deploys. A list
    // that names nothing else therefore ends up empty and is refused just below.
    for (const auto& r : scaling->region)
      if (r != kLocalRegion) candidates.push_back(r);
  }
  if (candidates.empty()) {
    log.log_pipeline_error(caller, std::nullopt, "No deployment regions are defined");
    co_return std::unexpected(no_regions_in_app_definition());
  }
  // Collects every region that is not allowed before failing, so the message names them together.
  // With allowed {"a"} and candidates {"a", "b", "c"} it reports "b, c". Just the list from the
  // scaling section can fail here, since the other branches take their candidates from
  // allowed_regions.
  std::vector<std::string> refused;
  for (const auto& r : candidates)
    if (std::find(c.allowed_regions.begin(), c.allowed_regions.end(), r) == c.allowed_regions.end())
      refused.push_back(r);
  if (!refused.empty()) {
    const std::string list = join(refused);
    log.log_pipeline_error(caller, std::nullopt, fmt::format("Region(s) {} are not allowed for current project", list));
    co_return std::unexpected(invalid_regions_for_project(list, c.project_id));
  }
  // Runs after all checks, so a refused deploy adds no region. insert_or_assign replaces an
  // existing record whole, which drops values set on it earlier, and a region listed twice still
  // gets one record.
  for (const auto& r : candidates) c.region_states.insert_or_assign(r, fresh());
  log.log_pipeline_info(caller, std::nullopt, fmt::format("Continuing with region(s) {}", join(candidates)));
  co_return PipelineResult<>{};
}

asio::awaitable<PipelineResult<>> StoreRegionStates::run(DeployContext& c, PipelineLogger& log, JobProgress&) const {
  const std::string caller = name();
  log.log_pipeline_info(caller, std::nullopt, "Storing region states");
  // Walks the groups that CheckChangedRegions builds, so it must run after that job. Regions of a
  // group share one state, so one log line covers them all; without groups the job simply
  // succeeds.
  for (const auto& [hash, group] : c.region_groups) {
    auto h = region_state_hash(group.state);
    if (!h) co_return std::unexpected(h.error());
    const std::string regions = join(group.regions);
    log.log_pipeline_info(caller, regions, fmt::format("Stored state for region(s) {} successfully", regions));
  }
  co_return PipelineResult<>{};
}

// ---- Regional values ----------------------------------------------------------------------------

asio::awaitable<PipelineResult<>> GetRegionalApplicationEnvValues::run(DeployContext& c, PipelineLogger& log,
                                                                       JobProgress&) const {
  const std::string caller = name();
  log.log_pipeline_info(caller, std::nullopt, "Getting region specific application environment values");
  // Works on a copy, because the loop moves entries out and erases them. The context's own map
  // stays complete.
  ResolvedConfig values = c.regional_env_values;
  for (auto& [region, state] : c.region_states) {
    auto found = values.find(region);
    // A region without an entry keeps the env it had. That is no error here:
    // ValidateRegionalApplicationEnvValues later reports the required variables it lacks.
    if (found != values.end()) {
      state.env = file::ApplicationEnvTable{file::ApplicationEnvTable::from_env_table(std::move(found->second))};
      values.erase(found);
    }
    log.log_pipeline_info(caller, region, fmt::format("Set environment values for region '{}'", region));
  }
  co_return PipelineResult<>{};
}

asio::awaitable<PipelineResult<>> GetRegionalScalingValues::run(DeployContext& c, PipelineLogger& log,
                                                                JobProgress&) const {
  const std::string caller = name();
  log.log_pipeline_info(caller, std::nullopt, "Getting region specific application scaling values");
  const auto& section = c.app_definition.scaling;
  for (auto& [region, state] : c.region_states) {
    // Built anew for each region, so that one region's overrides cannot carry over to the next.
    file::V1Scaling scaling;
    if (section) {
      scaling.max_parallel = section->max_parallel;
      scaling.max_memory = section->max_memory;
      scaling.max_cpu = section->max_cpu;
      scaling.timeout = section->timeout;
      // Overrides apply field by field on top of the section's values. If the section sets
      // max_parallel and timeout and the region overrides just max_parallel, the region gets its
      // own max_parallel and the section's timeout.
      auto o = section->region_overrides.find(region);
      if (o != section->region_overrides.end()) {
        if (o->second.max_parallel) scaling.max_parallel = o->second.max_parallel;
        if (o->second.max_memory) scaling.max_memory = o->second.max_memory;
        if (o->second.max_cpu) scaling.max_cpu = o->second.max_cpu;
        if (o->second.timeout) scaling.timeout = o->second.timeout;
      }
    }
    // Assigned even without a scaling section. The state then holds a default V1Scaling, so
    // region_state_json writes an object instead of null, and that text feeds the hash by which
    // regions are grouped.
    state.scaling = std::move(scaling);
    log.log_pipeline_info(caller, region, fmt::format("Set scaling values for region '{}'", region));
  }
  co_return PipelineResult<>{};
}

asio::awaitable<PipelineResult<>> GetCapabilities::run(DeployContext& c, PipelineLogger& log, JobProgress&) const {
  const std::string caller = name();
  log.log_pipeline_info(caller, std::nullopt, "Getting capabilities");
  for (auto& [region, state] : c.region_states) {
    // Capabilities have no regional variant, so each region gets the same URL list. The reset
    // clears a value left from before, so the state always follows the app definition.
    if (c.app_definition.capabilities)
      state.capabilities = file::V1Capabilities{c.app_definition.capabilities->allowed_outgoing_url};
    else
      state.capabilities.reset();
    log.log_pipeline_info(caller, region, fmt::format("Set capabilities values for region '{}'", region));
  }
  co_return PipelineResult<>{};
}

asio::awaitable<PipelineResult<>> GetTriggers::run(DeployContext& c, PipelineLogger& log, JobProgress&) const {
  const std::string caller = name();
  log.log_pipeline_info(caller, std::nullopt, "Getting triggers");
  // The list is converted once and copied into every region. Both checks come before that loop, so
  // a failure leaves the region states untouched.
  std::vector<file::Trigger> triggers;
  for (const auto& t : c.triggers()) triggers.push_back(package_trigger(t));
  if (triggers.empty()) {
    log.log_pipeline_error(caller, std::nullopt, "Application has no triggers defined");
    co_return std::unexpected(no_triggers_in_app_definition());
  }
  // A set keeps each kind once, so its size is the number of different kinds: two http triggers
  // give 1 and pass, an http and a cronjob trigger give 2 and fail.
  std::set<file::TriggerKind> kinds;
  for (const auto& t : triggers) kinds.insert(t.kind());
  if (kinds.size() > 1) {
    log.log_pipeline_error(caller, std::nullopt, "Application has multiple types of triggers defined");
    co_return std::unexpected(mixture_of_triggers_in_app_definition());
  }
  for (auto& [region, state] : c.region_states) {
    state.triggers = triggers;
    log.log_pipeline_info(caller, region, fmt::format("Set trigger values for region '{}'", region));
  }
  co_return PipelineResult<>{};
}

asio::awaitable<PipelineResult<>> ValidateRegionalApplicationEnvValues::run(DeployContext& c, PipelineLogger& log,
                                                                            JobProgress&) const {
  // Must run after GetRegionalApplicationEnvValues, which fills the env table read here. It tests
  // just that a required variable is present, not what its value is.
  const std::string caller = name();
  bool failed = false;
  for (const auto& [region, state] : c.region_states) {
    std::vector<std::string> missing;
    // Variables declared optional may be absent. The missing names are gathered per region, and
    // the loop goes on after a failure, so every incomplete region gets its own log line.
    for (const auto& [var, declared] : c.declared_env())
      if (!declared.optional && !state.env.env.contains(var)) missing.push_back(var);
    if (!missing.empty()) {
      log.log_pipeline_error(caller, region,
                             fmt::format("Region '{}' is missing required variable(s) '{}'", region, join(missing)));
      failed = true;
    }
  }
  if (failed) co_return std::unexpected(missing_required_env_values());
  log.log_pipeline_info(caller, std::nullopt, "Component environment values are valid for all regions");
  co_return PipelineResult<>{};
}

// ---- CheckChangedRegions -------------------------------------------------------------------------

asio::awaitable<PipelineResult<>> CheckChangedRegions::run(DeployContext& c, PipelineLogger& log, JobProgress&) const {
  // Groups regions whose states are equal, so that equal ones can be handled as one. The key is
  // the hash of region_state_json, which leaves out the region name; the jobs that set regional
  // values must run first, or regions that should differ would fall together.
  const std::string caller = name();
  log.log_pipeline_info(caller, std::nullopt, "Checking for region with changes to build");
  std::unordered_map<std::string, RegionGroup> groups;
  for (const auto& [region, state] : c.region_states) {
    auto hash = region_state_hash(state);
    if (!hash) co_return std::unexpected(hash.error());
    // Nothing is kept between runs, so there is no earlier state to compare with: every region
    // counts as changed and is built.
    auto [it, inserted] = groups.try_emplace(*hash);
    // The first region of a group supplies the state; later ones have the same hash and just add
    // their name. If "a" and "b" match and "c" has other scaling, the result is two groups, {a, b}
    // and {c}.
    if (inserted) it->second.state = state;
    it->second.regions.push_back(region);
    log.log_pipeline_info(caller, region,
                          fmt::format("Region {} has been changed and will be built", support::debug_quoted(region)));
  }
  // Replaces the old groups only once every region has been hashed, so an error on the way leaves
  // the context's groups as they were.
  c.region_groups = std::move(groups);
  co_return PipelineResult<>{};
}

}  // namespace kelv::pipeline
