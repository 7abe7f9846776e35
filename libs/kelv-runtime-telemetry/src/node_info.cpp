/*
 * Describes the node as a single gauge in the Prometheus text format: the value is always 1 and
 * the facts are carried by the labels. write_node_info_file renders that text from the
 * configuration and puts it into the configured node exporter folder, if there is one.
 */
#include "kelv-runtime-telemetry/node_info.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "support/atomic_file.h"

namespace kelv::runtime::otel {

namespace {

// A label value of the text exposition format: backslash, double quote and line feed escaped.
std::string label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each escaped character grows by one, so a"b of three characters becomes a\"b of four. Without
  // this a quote in a value would end the label early.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string node_info_text(const kelv::runtime_conf::TrackedRuntimeConfig& config) {
  const auto& server = config.server;
  std::string labels = fmt::format(
      "node_id=\"{}\",region=\"{}\",runtime_version=\"{}\",deploy_layer=\"{}\",max_nr_applications=\"{}\"",
      label_value(server.node_id.value.to_string()), label_value(server.region.value),
      label_value(server.runtime_version.value), label_value(kelv::runtime_conf::display_text(server.deploy_layer.value)),
      config.database.app_db_maximum_number_of_applications_for_org.value);
  // Without an S3 section these labels are absent, not empty. The leading comma joins them to the
  // labels above.
  if (config.s3)
    labels += fmt::format(",s3_region=\"{}\",s3_bucket=\"{}\",s3_endpoint=\"{}\"", label_value(config.s3->region.value),
                          label_value(config.s3->bucket.value), label_value(config.s3->endpoint.value));
  // In the sample line the doubled braces print as literal ones, and the pair inside them takes
  // the labels.
  return fmt::format(
      "# HELP kelv_node_info Static information about this kelv runtime node.\n"
      "# TYPE kelv_node_info gauge\n"
      "kelv_node_info{{{}}} 1\n",
      labels);
}

void write_node_info_file(kelv::runtime_conf::TrackedRuntimeConfig config) {
  const auto& folder = config.server.node_exporter_metrics_folder.value;
  // The folder is optional, and without it no file is written.
  if (!folder) return;
  const std::filesystem::path path = std::filesystem::path(*folder) / kNodeInfoFile;
  // A failure is only printed to standard error; the caller gets no sign of it and carries on.
  if (auto ec = support::write_file_atomic(path, node_info_text(config)))
    std::fprintf(stderr, "Failed to write the node information file %s: %s\n", path.string().c_str(),
                 ec.message().c_str());
}

}  // namespace kelv::runtime::otel
