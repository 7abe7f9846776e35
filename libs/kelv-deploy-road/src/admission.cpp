/*
 * Decides whether this node may take an application, working from the arguments alone with no
 * shared state. The checks return the first refusal they meet, or an empty optional when nothing
 * objects. The other functions derive the kind, counted name, domain and identifier with which the
 * deploy road then tests limits, duplicates and path conflicts.
 */
#include "kelv-deploy-road/admission.h"

#include <algorithm>
#include <variant>

#include "kelv-runtime-conf/host.h"

namespace kelv::runtime::deploy {

namespace {
template <class Kind>
bool has(const std::vector<kelv::file::Trigger>& triggers) {
  return std::ranges::any_of(triggers, [](const auto& t) { return std::holds_alternative<Kind>(t.trigger); });
}
}  // namespace

// A limit of 0 switches a kind off; a positive limit is not compared with any count here. With
// cronjobs and jobs both at 0, an application using the two is refused for its cronjob, as the
// tests run in that order.
std::optional<Refusal> check_trigger_kinds(const std::vector<kelv::file::Trigger>& triggers,
                                           const TriggerKindSwitches& switches) {
  auto refusal = [](std::string text) { return Refusal::logged(500, text, text); };
  if (switches.max_active_long_running == 0 && has<kelv::file::LongRunning>(triggers))
    return refusal("Runtime doesn't allow long-running applications.");
  if (switches.max_active_cronjobs == 0 && has<kelv::file::CronJob>(triggers))
    return refusal("Runtime doesn't allow cronjob applications.");
  if (switches.max_active_jobs == 0 && has<kelv::file::Job>(triggers))
    return refusal("Runtime doesn't allow job applications.");
  return std::nullopt;
}

std::optional<Refusal> check_regions(Endpoint endpoint, const std::vector<std::string>& regions,
                                     const std::vector<std::string>& authorised) {
  // Names are compared exactly, and an empty region list passes because there is nothing to
  // refuse.
  for (const auto& region : regions) {
    if (std::ranges::find(authorised, region) == authorised.end())
      return Refusal::plain(406, region_text(endpoint, region));
  }
  return std::nullopt;
}

// An application counts as one kind, the first found in this order: a cron trigger beside an HTTP
// one gives CronJob, and no triggers at all gives Http.
AppType application_kind(const std::vector<kelv::file::Trigger>& triggers) {
  if (has<kelv::file::Job>(triggers)) return AppType::Job;
  if (has<kelv::file::CronJob>(triggers)) return AppType::CronJob;
  if (has<kelv::file::LongRunning>(triggers)) return AppType::LongRunning;
  return AppType::Http;
}

std::string counted_name(std::string_view metadata_name) {
  return kelv::runtime_conf::clean_app_id_part(metadata_name);
}

std::string deployment_domain(std::string_view authorised_domain, std::string_view node_domain) {
  return kelv::runtime_conf::normalize_host(authorised_domain, node_domain);
}

std::expected<kelv::runtime_conf::AppId, kelv::runtime_conf::RuntimeConfError> admission_identifier(
    std::string_view node_region, std::string_view organization_id, std::string_view project_id,
    const kelv::file::KelvApplicationMetadata& metadata) {
  auto id = kelv::runtime_conf::AppId::create(node_region, organization_id, project_id, metadata.name,
                                              metadata.pipeline_id, metadata.version, metadata.hash);
  if (!id) return id;
  return id->with_target_wasi_version(metadata.target_wasi_version.to_string());
}

}  // namespace kelv::runtime::deploy
