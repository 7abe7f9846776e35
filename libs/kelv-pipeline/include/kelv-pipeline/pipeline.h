// The pipeline: an ordered list of steps, each running one job on the shared deploy context, and
// the two builders of the only pipelines there are (deploy to a runtime, or into a folder).
//
//   auto built = build_deploy_pipeline(std::move(input));            // (id, pipeline) or error
//   auto result = run_pipeline_blocking(built->second);               // runs every step in order
//
// Jobs hold no state: all state lives in the context. The run drives one job at a time, stops at
// the first failure, and reports through a `TracingLogger` made from the pipeline's ids. On a
// terminal a status line shows the step, its name, the elapsed time and the bytes sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kelv-pipeline/context.h"
#include "kelv-pipeline/error.h"
#include "kelv-pipeline/logger.h"

namespace kelv::pipeline {

using Clock = std::chrono::system_clock;

// State of a step or of a whole pipeline.
struct StepStatus {
  enum class Kind : std::uint8_t { Queued, Processing, Success, Fail, Warning };
  Kind kind = Kind::Queued;
  std::string message;  // Fail and Warning only

  static StepStatus queued() { return {}; }
  static StepStatus processing() { return {Kind::Processing, {}}; }
  static StepStatus success() { return {Kind::Success, {}}; }
  static StepStatus fail(std::string m) { return {Kind::Fail, std::move(m)}; }
  static StepStatus warning(std::string m) { return {Kind::Warning, std::move(m)}; }

  // "Queued", "Processing", "Success", "Fail: {message}", "Warning: {message}".
  std::string display() const;
  bool operator==(const StepStatus&) const = default;
};

// What a running job may report besides its log lines (the run's status line).
struct JobProgress {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_total{0};
};

class PipelineJob {
 public:
  virtual ~PipelineJob() = default;
  // Reads and updates the context; completes with success or the job's error.
  virtual boost::asio::awaitable<PipelineResult<>> run(DeployContext& context, PipelineLogger& logger,
                                                       JobProgress& progress) const = 0;
  // The job's type name, e.g. "CheckRegions".
  virtual std::string name() const = 0;
};

struct Step {
  StepStatus status;
  std::string name;
  std::optional<Clock::time_point> started_at;
  std::optional<Clock::time_point> finished_at;
  std::unique_ptr<PipelineJob> job;
};

class Pipeline {
 public:
  // Status Queued, created now, no run times, no steps. Cannot fail.
  static Pipeline create(std::string name, Uuid pipeline_id, DeployContext context, std::string organization_id,
                         std::string project_id);
  // Appends a Queued step named after the job.
  void add_job(std::unique_ptr<PipelineJob> job);

  // Runs the steps in order and stops at the first failure (whose error it returns). Logs
  // "Starting pipeline '{name}'", each failing step, and "Pipeline '{name}' finished with status
  // '{status}'". Draws the status line when `show_progress` and a terminal allow it.
  boost::asio::awaitable<PipelineResult<>> run(bool show_progress = true);

  std::string name;
  Uuid pipeline_id;
  std::string organization_id;
  std::string project_id;
  StepStatus status;
  Clock::time_point created_at;
  std::optional<Clock::time_point> started_at;
  std::optional<Clock::time_point> finished_at;
  std::vector<Step> steps;
  DeployContext context;
};

// Runs `pipeline.run()` on an event loop of its own and waits for it (for callers without one).
PipelineResult<> run_pipeline_blocking(Pipeline& pipeline, bool show_progress = true);

inline constexpr std::string_view kDeployPipelineName = "Deploy application";
inline constexpr std::string_view kTargetFolderPipelineName = "Deploy application to target-folder";

struct DeployPipelineInput {
  kelv::config::AppDefinition app_definition;
  // What the built component declares, with its export names filled in (`exports`).
  kelv::config::ComponentMetadata component_sections;
  std::string organization_id;
  std::string project_id;
  std::vector<std::uint8_t> component;
  std::string cache_folder;
  std::vector<std::string> regions;  // the regions the project may deploy to
  ResolvedConfig resolved_config;
  bool use_local_region = false;
  bool skip_optimization = false;
  bool cache_flag = true;
  std::string deploy_url;
  std::string deployment_token;
  // The user wrote the server with "http://": the token may go over plain HTTP to it.
  bool plain_http_allowed = false;
  std::optional<S3Settings> s3;
};

struct TargetFolderPipelineInput {
  kelv::config::AppDefinition app_definition;
  kelv::config::ComponentMetadata component_sections;
  std::string organization_id;
  std::string project_id;
  std::vector<std::uint8_t> component;
  std::string cache_folder;
  std::vector<std::string> regions;
  ResolvedConfig resolved_config;
  bool use_local_region = false;
  bool skip_optimization = false;
  bool cache_flag = true;
  std::string target_folder;
};

// 13 steps ending in CreateApplicationsAndNotifyRuntime (12 without OptimizeModule when
// `skip_optimization`). The returned id is the pipeline's `pipeline_id`.
PipelineResult<std::pair<Uuid, Pipeline>> build_deploy_pipeline(DeployPipelineInput input);
// The same ending in CreateAndStoreApplicationInTarget; the context has no deploy URL or token.
PipelineResult<std::pair<Uuid, Pipeline>> build_target_folder_pipeline(TargetFolderPipelineInput input);

}  // namespace kelv::pipeline
