/*
 * Builds a deploy as an ordered list of jobs and runs them one after another as a coroutine. The
 * two build functions pack their input into a DeployContext, wrap it in a Pipeline and queue
 * nearly the same jobs; only the last job differs. Pipeline::run hands that one context to each
 * job in turn, so later jobs see what earlier ones filled in, and it stops at the first error.
 * While it runs, ProgressLine may redraw a status line from a second thread, sharing its fields
 * with the runner under a mutex. run_pipeline_blocking drives the coroutine for callers without an
 * event loop.
 */
#include "kelv-pipeline/pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelv-pipeline/jobs.h"
#include "support/term.h"

namespace kelv::pipeline {

namespace asio = boost::asio;

std::string StepStatus::display() const {
  switch (kind) {
    case Kind::Queued: return "Queued";
    case Kind::Processing: return "Processing";
    case Kind::Success: return "Success";
    case Kind::Fail: return "Fail: " + message;
    case Kind::Warning: return "Warning: " + message;
  }
  // Reached only when kind matches none of the cases above; the function still has to return a
  // string then.
  return "Queued";
}

namespace {

// Uses decimal megabytes (1e6 bytes, not 2^20) with one decimal: 2340000 gives "2.3 MB" and 40000
// gives "0.0 MB".
std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// The status line of a run: "[k/N] Step 12.3s", and while a request body goes out "sent x of y".
// A thread redraws it a few times a second, so the time moves on while a job blocks (Binaryen
// takes minutes on a large module).
class ProgressLine {
 public:
  ProgressLine(bool on, std::size_t total) : on_(on && support::term::StatusLine::global().enabled()), total_(total) {
    // Started in the body, once the mutex, the condition variable and the flags below exist. Until
    // the first step() the name is empty, so the early ticks draw nothing.
    if (on_) ticker_ = std::thread([this] { tick(); });
  }
  ~ProgressLine() {
    if (!on_) return;
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex: the ticker holds it from its test of stop_ until it waits, so the
      // wake-up cannot fall between the two and be lost.
      stop_ = true;
    }
    wake_.notify_all();
    // Join before finish(), or the ticker could draw the line again after it has been closed.
    ticker_.join();
    support::term::StatusLine::global().finish();
  }
  void step(std::size_t index, std::string name, JobProgress* progress) {
    if (!on_) return;
    {
      // The fields change together under the lock, so a redraw cannot pair the new name with the
      // old start time. The lock is released before draw(), which takes the same non-recursive
      // mutex.
      std::lock_guard lock(mutex_);
      index_ = index;
      name_ = std::move(name);
      progress_ = progress;
      started_ = std::chrono::steady_clock::now();
    }
    draw();
  }

 private:
  void draw() {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      // No step has begun yet, so there is no start time to count from.
      if (name_.empty()) return;
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
      // index_ counts from 0 and is shown from 1: the first of 13 steps after 12.34 seconds reads
      // "[1/13] name 12.3s".
      text = fmt::format("[{}/{}] {} {:.1f}s", index_ + 1, total_, name_, secs);
      if (progress_ != nullptr) {
        const auto total = progress_->bytes_total.load();
        // A total of 0 means no upload size is known, so the "sent" part is left out.
        if (total > 0) text += fmt::format(", sent {} of {}", megabytes(progress_->bytes_sent.load()), megabytes(total));
      }
    }
    support::term::StatusLine::global().set(std::move(text));
  }
  void tick() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // Sleeps up to 200 ms, or less when the destructor notifies. A spurious wake-up costs only
      // one extra redraw.
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      if (stop_) break;
      // draw() locks mutex_ itself, so holding it here would deadlock. A stop that arrives during
      // the drawing is not missed, since the loop tests stop_ again after relocking.
      lock.unlock();
      draw();
      lock.lock();
    }
  }

  // Fixed in the constructor before the thread starts, which is why it is read without the lock.
  // When false, there is no thread to join and no line to finish.
  bool on_;
  std::size_t total_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::size_t index_ = 0;
  std::string name_;
  JobProgress* progress_ = nullptr;
  std::chrono::steady_clock::time_point started_;
  std::thread ticker_;
};

}  // namespace

Pipeline Pipeline::create(std::string name, Uuid pipeline_id, DeployContext context, std::string organization_id,
                          std::string project_id) {
  Pipeline p;
  p.name = std::move(name);
  p.pipeline_id = pipeline_id;
  p.organization_id = std::move(organization_id);
  p.project_id = std::move(project_id);
  p.status = StepStatus::queued();
  p.created_at = Clock::now();
  p.context = std::move(context);
  return p;
}

void Pipeline::add_job(std::unique_ptr<PipelineJob> job) {
  Step step;
  // The name must be read before the next line moves the job away and leaves the pointer null.
  step.name = job->name();
  step.job = std::move(job);
  steps.push_back(std::move(step));
}

// Runs the steps in order and awaits each before the next begins. The first failing step ends the
// loop: its error becomes both the step's and the pipeline's status and is the value returned,
// while the steps after it keep their earlier status.
asio::awaitable<PipelineResult<>> Pipeline::run(bool show_progress) {
  TracingLogger logger(pipeline_id, organization_id, project_id);
  logger.log_pipeline_info(name, std::nullopt, fmt::format("Starting pipeline '{}'", name));
  status = StepStatus::processing();
  started_at = Clock::now();
  PipelineResult<> outcome;
  {
    // The inner block ends the status line before the closing log message below is written, so the
    // two do not mix on the terminal.
    ProgressLine line(show_progress, steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      Step& step = steps[i];
      JobProgress progress;
      line.step(i, step.name, &progress);
      step.status = StepStatus::processing();
      step.started_at = Clock::now();
      asio::awaitable<PipelineResult<>> operation = step.job->run(context, logger, progress);
      // An awaitable can only be moved, so the named operation has to be given up to co_await.
      PipelineResult<> result = co_await std::move(operation);
      step.finished_at = Clock::now();
      if (!result) {
        step.status = StepStatus::fail(result.error().display());
        status = StepStatus::fail(result.error().display());
        logger.log_pipeline_error(step.name, std::nullopt,
                                  fmt::format("Step '{}' finished with error '{}'", step.name, result.error().display()));
        outcome = std::unexpected(result.error());
        break;
      }
      step.status = StepStatus::success();
    }
  }
  // A default PipelineResult<> holds success, so a pipeline with no steps also ends here as a
  // success.
  if (outcome) {
    status = StepStatus::success();
    finished_at = Clock::now();
  }
  logger.log_pipeline_info(name, std::nullopt,
                           fmt::format("Pipeline '{}' finished with status '{}'", name, status.display()));
  co_return outcome;
}

// Blocks the calling thread on a private event loop until the run ends. The pipeline is taken by
// reference, so the caller can read the status of its steps afterwards. A job's failure comes back
// as the result; an exception is rethrown here.
PipelineResult<> run_pipeline_blocking(Pipeline& pipeline, bool show_progress) {
  asio::io_context io;
  std::optional<PipelineResult<>> result;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await pipeline.run(show_progress); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  // The result is set whenever the coroutine ended without an exception, and the exception case
  // has already left on the line above.
  return std::move(*result);
}

namespace {

// The order matters: CheckRegions makes the region states, the Get jobs fill them, and the
// required variables are checked only after the values are in. CheckChangedRegions groups equal
// states, so it must come after everything that changes them. The last job turns the groups into
// applications. This makes 13 steps, or 12 when optimization is skipped.
void add_jobs(Pipeline& p, bool skip_optimization, std::unique_ptr<PipelineJob> last) {
  p.add_job(std::make_unique<ValidateExportsForTriggers>());
  p.add_job(std::make_unique<StoreUnoptimizedComponent>());
  p.add_job(std::make_unique<CheckRegions>());
  p.add_job(std::make_unique<GetRegionalApplicationEnvValues>());
  p.add_job(std::make_unique<GetRegionalScalingValues>());
  p.add_job(std::make_unique<GetCapabilities>());
  p.add_job(std::make_unique<GetTriggers>());
  p.add_job(std::make_unique<ValidateRegionalApplicationEnvValues>());
  p.add_job(std::make_unique<CheckChangedRegions>());
  if (!skip_optimization) p.add_job(std::make_unique<OptimizeModule>());
  p.add_job(std::make_unique<StoreComponentStates>());
  p.add_job(std::make_unique<StoreRegionStates>());
  p.add_job(std::move(last));
}

}  // namespace

PipelineResult<std::pair<Uuid, Pipeline>> build_deploy_pipeline(DeployPipelineInput in) {
  // One id serves the context, the pipeline and the returned pair, so that logs and stored
  // applications refer to the same run.
  const Uuid id = Uuid::new_v7();
  // The organization and project ids are passed without std::move here because Pipeline::create
  // still needs them below.
  DeployContext context = DeployContext::create(
      in.organization_id, in.project_id, std::move(in.app_definition), std::move(in.component_sections),
      std::move(in.component), std::move(in.resolved_config), std::move(in.deploy_url),
      std::move(in.deployment_token), CacheSettings{std::move(in.cache_folder), std::move(in.s3), in.cache_flag}, id,
      std::move(in.regions), in.use_local_region, std::string());
  context.plain_http_allowed = in.plain_http_allowed;
  Pipeline p = Pipeline::create(std::string(kDeployPipelineName), id, std::move(context), std::move(in.organization_id),
                                std::move(in.project_id));
  add_jobs(p, in.skip_optimization, std::make_unique<CreateApplicationsAndNotifyRuntime>());
  return std::pair<Uuid, Pipeline>(id, std::move(p));
}

PipelineResult<std::pair<Uuid, Pipeline>> build_target_folder_pipeline(TargetFolderPipelineInput in) {
  const Uuid id = Uuid::new_v7();
  // Unlike the deploy variant, this passes no S3 settings and hands over the target folder, which
  // the last job writes to.
  DeployContext context = DeployContext::create(
      in.organization_id, in.project_id, std::move(in.app_definition), std::move(in.component_sections),
      std::move(in.component), std::move(in.resolved_config), std::string(), std::string(),
      CacheSettings{std::move(in.cache_folder), std::nullopt, in.cache_flag}, id, std::move(in.regions),
      in.use_local_region, std::move(in.target_folder));
  Pipeline p = Pipeline::create(std::string(kTargetFolderPipelineName), id, std::move(context),
                                std::move(in.organization_id), std::move(in.project_id));
  add_jobs(p, in.skip_optimization, std::make_unique<CreateAndStoreApplicationInTarget>());
  return std::pair<Uuid, Pipeline>(id, std::move(p));
}

}  // namespace kelv::pipeline
