// The logger of the pipeline's jobs. Every record carries the identity of the run: the target
// "Kelv::Pipeline" and the fields pipeline_id, organization_id, project_id, caller_id (the job or
// pipeline that speaks) and region (the empty text when the message is about the whole deploy).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelv-pipeline/uuid.h"

namespace kelv::pipeline {

inline constexpr std::string_view kPipelineTarget = "Kelv::Pipeline";

class PipelineLogger {
 public:
  virtual ~PipelineLogger() = default;
  virtual void log_pipeline_info(std::string_view caller_id, std::optional<std::string_view> region,
                                 std::string message) = 0;
  virtual void log_pipeline_warn(std::string_view caller_id, std::optional<std::string_view> region,
                                 std::string message) = 0;
  virtual void log_pipeline_error(std::string_view caller_id, std::optional<std::string_view> region,
                                  std::string message) = 0;
};

// Records go to the process's logging facility (telemetry); a level that is not enabled drops
// the message. Holds nothing mutable: any thread may call it.
class TracingLogger final : public PipelineLogger {
 public:
  TracingLogger(Uuid pipeline_id, std::string organization_id, std::string project_id);
  void log_pipeline_info(std::string_view caller_id, std::optional<std::string_view> region,
                         std::string message) override;
  void log_pipeline_warn(std::string_view caller_id, std::optional<std::string_view> region,
                         std::string message) override;
  void log_pipeline_error(std::string_view caller_id, std::optional<std::string_view> region,
                          std::string message) override;

 private:
  Uuid pipeline_id_;
  std::string organization_id_;
  std::string project_id_;
};

}  // namespace kelv::pipeline
