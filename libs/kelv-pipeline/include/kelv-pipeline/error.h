// The one error of the deploy pipeline: every job, builder and run fails with a `PipelineError`.
//
// The variants that wrap another error (I/O, JSON, module host, optimiser, parser, package file,
// HTTP client, object storage, configuration) show that error's own text and report that
// error's own cause, not the error itself.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "support/error.h"

namespace kelv::pipeline {

enum class PipelineErrorCode : std::uint8_t {
  InvalidComponentTarget,
  UnableToParseEnvValue,
  UnableToParseCliEnvValue,
  UnableToParseRegionSpecificEnvValue,
  UnableToParseRegionSpecificCliEnvValue,
  MissingRequiredEnvValues,
  MissingRequiredExports,
  StdIoError,
  JsonError,
  WasmModuleError,
  WasmOptimizationError,
  InvalidComponentAfterOptimization,
  WasmParseError,
  KelvFileError,
  UnableToDeploy,
  HttpError,
  NoValidRegionsForProjectError,
  NoScalingSectionInAppDefinitionError,
  NoRegionsInAppDefinitionError,
  InvalidRegionsForProjectError,
  KelvStorageError,
  NoCacheCredentialsFoundError,
  NoVersionInAppDefinitionError,
  NoKelvApplicationModule,
  NoTriggersInAppDefinitionError,
  MixtureOfTriggersInAppDefinitionError,
  KelvConfigError,
  NoWasiTargetIdentified,
};
inline constexpr std::size_t kPipelineErrorVariants = 28;

std::string_view debug_name(PipelineErrorCode code) noexcept;

using PipelineError = support::Error<PipelineErrorCode>;
template <class T = void>
using PipelineResult = std::expected<T, PipelineError>;

// The wrapping variants: the inner error's text, the inner error's cause as the cause.
template <class Inner>
PipelineError wrap(PipelineErrorCode code, const Inner& inner) {
  if constexpr (requires { inner.cause_ptr(); }) {
    return PipelineError(code, std::string(inner.display()), inner.cause_ptr());
  } else {
    return PipelineError(code, std::string(inner.display()));
  }
}

// The variants with texts of their own.
PipelineError invalid_component_target(std::string_view target);
PipelineError unable_to_parse_env_value(std::string_view key, std::string_view value, std::string_view value_type,
                                        std::string_view error);
PipelineError unable_to_parse_cli_env_value(std::string_view key, std::string_view value,
                                            std::string_view value_type, std::string_view error);
PipelineError unable_to_parse_region_specific_env_value(std::string_view key, std::string_view region,
                                                        std::string_view value, std::string_view value_type,
                                                        std::string_view error);
PipelineError unable_to_parse_region_specific_cli_env_value(std::string_view key, std::string_view region,
                                                            std::string_view value, std::string_view value_type,
                                                            std::string_view error);
PipelineError missing_required_env_values();
PipelineError missing_required_exports();
// An I/O failure: `what` names the operation and the file, then the system's text.
PipelineError std_io_error(std::error_code error, std::string_view what = {});
PipelineError json_error(std::string_view text);
PipelineError wasm_optimization_error(std::string_view text);
PipelineError invalid_component_after_optimization(std::string_view error);
// The parser's text: the message, " (at offset 0x", the offset in lower-case hexadecimal, ")".
PipelineError wasm_parse_error(std::string_view message, std::size_t offset);
PipelineError unable_to_deploy(std::string_view application, std::string_view region, std::string_view error);
PipelineError no_valid_regions_for_project(std::string_view project_id);
PipelineError no_scaling_section_in_app_definition();
PipelineError no_regions_in_app_definition();
PipelineError invalid_regions_for_project(std::string_view regions, std::string_view project_id);
PipelineError no_cache_credentials_found();
PipelineError no_version_in_app_definition();
PipelineError no_kelv_application_module();
PipelineError no_triggers_in_app_definition();
PipelineError mixture_of_triggers_in_app_definition();
PipelineError no_wasi_target_identified();

}  // namespace kelv::pipeline
