// The fourteen jobs of the two pipelines, in run order. Each is a type without data; its name is
// its type name, which is also the caller id of its log lines. A job that finds no region group
// logs "No regions with changes that need to be built, skipping step" and succeeds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelv-file/records.h"
#include "kelv-file/target_triple.h"
#include "kelv-pipeline/pipeline.h"

namespace kelv::pipeline {

#define KELV_PIPELINE_JOB(Type)                                                                              \
  class Type final : public PipelineJob {                                                                    \
   public:                                                                                                   \
    boost::asio::awaitable<PipelineResult<>> run(DeployContext& context, PipelineLogger& logger,            \
                                                 JobProgress& progress) const override;                      \
    std::string name() const override { return #Type; }                                                      \
  }

// Each trigger kind has the exports it needs (HTTP: wasi:http/incoming-handler; cron job and
// long-running: wasi:cli/run or _start).
KELV_PIPELINE_JOB(ValidateExportsForTriggers);
// Log lines only: no state is kept between runs.
KELV_PIPELINE_JOB(StoreUnoptimizedComponent);
// Fixes the target regions (local, target folder, or the scaling section within the allowed ones).
KELV_PIPELINE_JOB(CheckRegions);
KELV_PIPELINE_JOB(GetRegionalApplicationEnvValues);
KELV_PIPELINE_JOB(GetRegionalScalingValues);
KELV_PIPELINE_JOB(GetCapabilities);
// At least one trigger, all of one kind.
KELV_PIPELINE_JOB(GetTriggers);
KELV_PIPELINE_JOB(ValidateRegionalApplicationEnvValues);
// Groups regions with equal state hashes; every region counts as changed.
KELV_PIPELINE_JOB(CheckChangedRegions);
// Each core module nested in the component optimised by Binaryen; the result validated.
KELV_PIPELINE_JOB(OptimizeModule);
KELV_PIPELINE_JOB(StoreComponentStates);
KELV_PIPELINE_JOB(StoreRegionStates);
// One request with every group's application to the runtime's deploy endpoint.
KELV_PIPELINE_JOB(CreateApplicationsAndNotifyRuntime);
// The one application into the target folder: wasm/<name>.kelvapplication and kelv.json.
KELV_PIPELINE_JOB(CreateAndStoreApplicationInTarget);

#undef KELV_PIPELINE_JOB

inline constexpr std::string_view kSkippingStep = "No regions with changes that need to be built, skipping step";

// The target WASI version of the context's built component (never the optimised one): the
// component is decoded and checked, its export names read, and the target derived from them.
// NoWasiTargetIdentified when it cannot be read; KelvFileError for an unmapped WASI version.
PipelineResult<kelv::file::TargetTriple> determine_target_wasi_version(const DeployContext& context);
PipelineResult<kelv::file::TargetTriple> find_target_wasi_version(std::span<const std::uint8_t> component_bytes);

// The package record of a group, with `correlation_id` the nil UUID text and no bytes (the
// caller hashes it with the chosen bytes, then sets the correlation id).
kelv::file::KelvApplication application_for_group(const DeployContext& context, const RegionGroup& group,
                                                  const kelv::file::TargetTriple& target);

// Encodes the package and writes it to `path` (created or truncated). An encoding failure is
// returned unchanged and nothing is written; a write failure is KelvFileError's StdIoError.
std::expected<void, kelv::file::KelvFileError> write_application_file(const std::string& path,
                                                                     const kelv::file::KelvApplication& application);

// Binaryen over one core module (binary or text) through two temporary files, both removed on
// every path: optimise level 2, shrink level 2, default passes once, validation before and after,
// Binaryen's default features plus bulk memory and non-trapping float-to-int.
// WasmOptimizationError ("Failed to read module", "Failed to validate wasm: error validating
// input", "Failed to validate wasm: error after opts", "Failed to write module") or StdIoError.
PipelineResult<std::vector<std::uint8_t>> optimize_component_bytes(std::span<const std::uint8_t> bytes);

// The component rebuilt section by section with each nested core module replaced by its
// optimised form (at any depth); every other section copied byte for byte. A core module given
// as a whole comes out section for section unchanged. WasmParseError for unreadable input.
using ModuleOptimizer = std::function<PipelineResult<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;
PipelineResult<std::vector<std::uint8_t>> rebuild_with_optimized_modules(std::span<const std::uint8_t> bytes,
                                                                         const ModuleOptimizer& optimize);

// Decodes the binary (a component with every nested core module, or a core module) and checks it.
// The failure's message and byte offset.
struct BinaryFault {
  std::string message;
  std::size_t offset = 0;
};
std::optional<BinaryFault> validate_binary(std::span<const std::uint8_t> bytes);

// A response body as text: a byte-order mark decides first, then the content type's charset
// (UTF-8 when it names none or one without a decoder here); undecodable bytes become U+FFFD.
std::string decode_response_text(std::string_view bytes, std::string_view content_type);
// A refusal's body as shown: cut at 64 KiB on a character boundary, control characters escaped,
// and how much was left out ("... (N more bytes)"; `not_read`: bytes never kept).
std::string shown_refusal_body(std::string_view text, std::uint64_t not_read = 0);

// The deploy request's limits.
inline constexpr std::chrono::seconds kDeployRequestTimeout{600};
inline constexpr std::size_t kRefusalBodyLimit = 64 * 1024;
inline constexpr std::string_view kProgramVersion = "1.3.2";

}  // namespace kelv::pipeline
