/*
 * Copies the configuration values a deploy needs into one settings object, from which the request
 * body limit is later computed.
 */
#include "kelv-deploy-road/services.h"

namespace kelv::runtime::deploy {

DeploySettings DeploySettings::from(const kelv::runtime_conf::RuntimeConfig& config) {
  DeploySettings s;
  s.wasm_max_deploy_size = config.cache.wasm_max_deploy_size;
  // Filled by position: long-running, cron jobs, jobs. Swapping two entries would apply one kind's
  // switch to another.
  s.switches = {config.server.max_active_long_running, config.server.max_active_cronjobs,
                config.server.max_active_jobs};
  s.region = config.server.region;
  s.domain = config.server.domain;
  s.target_triple = config.server.target_triple;
  s.runtime_version = config.server.runtime_version;
  s.deploy_layer = config.server.deploy_layer;
  s.node_id = config.server.node_id;
  return s;
}

std::uint64_t DeploySettings::max_body_bytes() const noexcept {
  return kelv::runtime_conf::max_deploy_size_bytes(wasm_max_deploy_size);
}

}  // namespace kelv::runtime::deploy
