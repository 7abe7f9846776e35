/*
 * Gathers the inputs of one deploy into a DeployContext, the record that the pipeline's jobs read
 * and fill.
 */
#include "kelv-pipeline/context.h"

namespace kelv::pipeline {

// Parameters are taken by value and moved in, so a caller that moves its arguments avoids copying
// the component bytes. Nothing is checked here; the jobs do that. region_states and region_groups
// are not set and stay at their defaults until CheckRegions and CheckChangedRegions fill them.
DeployContext DeployContext::create(std::string organization_id, std::string project_id,
                                    kelv::config::AppDefinition app_definition,
                                    kelv::config::ComponentMetadata component_metadata,
                                    std::vector<std::uint8_t> component_bytes, ResolvedConfig regional_env_values,
                                    std::string deploy_url, std::string deployment_token, CacheSettings cache,
                                    Uuid pipeline_id, std::vector<std::string> allowed_regions, bool is_local,
                                    std::string target_folder) {
  DeployContext c;
  c.pipeline_id = pipeline_id;
  c.organization_id = std::move(organization_id);
  c.project_id = std::move(project_id);
  c.is_local = is_local;
  c.app_definition = std::move(app_definition);
  c.component_metadata = std::move(component_metadata);
  c.component_bytes = std::move(component_bytes);
  c.regional_env_values = std::move(regional_env_values);
  c.allowed_regions = std::move(allowed_regions);
  c.deploy_url = std::move(deploy_url);
  c.deployment_token = std::move(deployment_token);
  c.target_folder = std::move(target_folder);
  c.cache = std::move(cache);
  return c;
}

}  // namespace kelv::pipeline
