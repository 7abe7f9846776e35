/*
 * Turns the pipeline's info, warn and error messages into structured telemetry records. Each
 * TracingLogger method adds the pipeline, organization and project ids stored at construction and
 * hands over to one shared helper, which drops disabled levels and otherwise sends the fields
 * under a single target. The logger keeps no other state, so calls need no particular order.
 */
#include "kelv-pipeline/logger.h"

#include <source_location>

#include "telemetry/log.h"

namespace kelv::pipeline {

namespace {

void emit(telemetry::Level level, const Uuid& id, const std::string& organization, const std::string& project,
          std::string_view caller, std::optional<std::string_view> region, const std::string& message,
          std::source_location where) {
  // Checked before the fields are built, so a disabled level does not pay for rendering the id as
  // text.
  if (!telemetry::enabled(level)) return;
  const telemetry::Field fields[] = {
      {"pipeline_id", id.to_string()},
      {"organization_id", std::string_view(organization)},
      {"project_id", std::string_view(project)},
      {"caller_id", caller},
      // The logging facility has no null value: no region is the empty text.
      {"region", region.value_or(std::string_view())},
  };
  telemetry::emit(level, kPipelineTarget, message, std::span<const telemetry::Field>(fields), where);
}

}  // namespace

TracingLogger::TracingLogger(Uuid pipeline_id, std::string organization_id, std::string project_id)
    : pipeline_id_(pipeline_id), organization_id_(std::move(organization_id)), project_id_(std::move(project_id)) {}

void TracingLogger::log_pipeline_info(std::string_view caller_id, std::optional<std::string_view> region,
                                      std::string message) {
  // The location is taken here and passed down, because taken inside emit it would name emit for
  // all three levels.
  emit(telemetry::Level::Info, pipeline_id_, organization_id_, project_id_, caller_id, region, message,
       std::source_location::current());
}
void TracingLogger::log_pipeline_warn(std::string_view caller_id, std::optional<std::string_view> region,
                                      std::string message) {
  emit(telemetry::Level::Warn, pipeline_id_, organization_id_, project_id_, caller_id, region, message,
       std::source_location::current());
}
void TracingLogger::log_pipeline_error(std::string_view caller_id, std::optional<std::string_view> region,
                                       std::string message) {
  emit(telemetry::Level::Error, pipeline_id_, organization_id_, project_id_, caller_id, region, message,
       std::source_location::current());
}

}  // namespace kelv::pipeline
