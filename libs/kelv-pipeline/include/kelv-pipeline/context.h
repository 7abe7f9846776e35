// The working record of one pipeline run (`DeployContext`) and the record of one target region
// (`RegionState`).
//
// A builder makes the context from what the deploy command gathered; the pipeline owns it; each
// job in turn reads what the deploy command and earlier jobs put there and writes its own results
// back. Everything in it is a value: a copy shares nothing with its original, and nothing in it
// outlives the run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelv-config/app_definition.h"
#include "kelv-config/input.h"
#include "kelv-config/metadata.h"
#include "kelv-file/records.h"
#include "kelv-pipeline/uuid.h"

namespace kelv::pipeline {

// The environment values resolved per region: region -> variable name (byte order) -> the value
// resolved for that region (its type, maybe a value, the optional flag). A region without values
// of its own may be missing.
using ResolvedConfig = std::unordered_map<std::string, std::map<std::string, kelv::config::Env>>;

// Object-storage settings of a cache. Carried only: no job reads them and nothing goes to object
// storage. Never logged.
struct S3Settings {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  bool operator==(const S3Settings&) const = default;
};

// The cache part of the context (carried, not read by any job).
struct CacheSettings {
  std::string cache_folder;
  std::optional<S3Settings> s3;
  bool cache_flag = true;
  bool operator==(const CacheSettings&) const = default;
};

// Everything that decides which application one region receives. Its compact JSON text (members
// in this order) is what `region_state_hash` digests.
struct RegionState {
  std::string application_name;
  std::string application_version;
  kelv::file::ApplicationEnvTable env;
  std::optional<kelv::file::V1Scaling> scaling;
  std::optional<kelv::file::V1Capabilities> capabilities;
  std::vector<kelv::file::Trigger> triggers;
  std::string application_hash;
  bool operator==(const RegionState&) const = default;
};

// Regions whose records hash the same: their names in the order they were added, and a copy of
// the first one's record.
struct RegionGroup {
  std::vector<std::string> regions;
  RegionState state;
  bool operator==(const RegionGroup&) const = default;
};

// The region of the local runtime.
inline constexpr std::string_view kLocalRegion = "kelv-localhost";

struct DeployContext {
  // Given at creation; the jobs only read these.
  Uuid pipeline_id;
  std::string organization_id;
  std::string project_id;
  bool is_local = false;
  kelv::config::AppDefinition app_definition;
  // What the built component declares; `exports` holds its export names, `env` the declared
  // environment variables.
  kelv::config::ComponentMetadata component_metadata;
  std::vector<std::uint8_t> component_bytes;
  ResolvedConfig regional_env_values;
  std::vector<std::string> allowed_regions;
  std::string deploy_url;        // empty in the target-folder pipeline
  std::string deployment_token;  // empty in the target-folder pipeline; never logged or shown
  // The deploy URL was written with "http://" by the user: the token may then go over plain HTTP
  // to a host that is not a loopback address.
  bool plain_http_allowed = false;
  std::string target_folder;  // empty in the pipeline that deploys to a runtime
  CacheSettings cache;

  // Filled by the jobs.
  std::unordered_map<std::string, RegionState> region_states;
  std::unordered_map<std::string, RegionGroup> region_groups;
  std::vector<std::uint8_t> optimized_module;

  // Stores the arguments as given; the three job tables start empty. Cannot fail.
  static DeployContext create(std::string organization_id, std::string project_id,
                              kelv::config::AppDefinition app_definition,
                              kelv::config::ComponentMetadata component_metadata,
                              std::vector<std::uint8_t> component_bytes, ResolvedConfig regional_env_values,
                              std::string deploy_url, std::string deployment_token, CacheSettings cache,
                              Uuid pipeline_id, std::vector<std::string> allowed_regions, bool is_local,
                              std::string target_folder);

  const std::string& application_name() const noexcept { return app_definition.name; }
  const std::string& component_target() const noexcept { return app_definition.component_target; }
  const std::vector<kelv::config::Trigger>& triggers() const noexcept { return app_definition.triggers; }
  const std::vector<std::string>& component_exports() const noexcept { return component_metadata.exports; }
  const kelv::config::EnvValues& declared_env() const noexcept { return component_metadata.env; }
};

}  // namespace kelv::pipeline
