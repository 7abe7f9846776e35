// The node information file `node_info.prom`: one gauge in the Prometheus text exposition format
// for a node exporter's textfile collector, rewritten (atomically) at every start so that values
// such as the node id stay current:
//
//   kelv_node_info{node_id="…",region="…",runtime_version="…",deploy_layer="Filesystem",
//                  max_nr_applications="…"[,s3_region="…",s3_bucket="…",s3_endpoint="…"]} 1
//
// No folder configured (`node-exporter-metrics-folder`): nothing is written. A failure is one
// line on standard error; start-up goes on.
#pragma once

#include <string>

#include "kelv-runtime-conf/config.h"

namespace kelv::runtime::otel {

inline constexpr const char* kNodeInfoFile = "node_info.prom";

// The file's text.
std::string node_info_text(const kelv::runtime_conf::TrackedRuntimeConfig& config);
void write_node_info_file(kelv::runtime_conf::TrackedRuntimeConfig config);

}  // namespace kelv::runtime::otel
