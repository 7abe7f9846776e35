/*
 * Builds the errors with which pipeline steps fail. Each factory pairs one PipelineErrorCode with
 * a finished message, and a job hands the result back through std::unexpected, usually after
 * logging the details itself. Callers can thus branch on the code while the text is meant for
 * people. debug_name gives the code's own name as text. The functions share no state and can be
 * called in any order.
 */
#include "kelv-pipeline/error.h"

#include <fmt/format.h>

namespace kelv::pipeline {

using C = PipelineErrorCode;

// The views point at string literals, so they stay valid for the whole run and nothing is
// allocated, in keeping with noexcept. The switch has no default, which lets a compiler warn when
// a new enumerator has no name here; add the case together with the code.
std::string_view debug_name(PipelineErrorCode code) noexcept {
  switch (code) {
    case C::InvalidComponentTarget: return "InvalidComponentTarget";
    case C::UnableToParseEnvValue: return "UnableToParseEnvValue";
    case C::UnableToParseCliEnvValue: return "UnableToParseCliEnvValue";
    case C::UnableToParseRegionSpecificEnvValue: return "UnableToParseRegionSpecificEnvValue";
    case C::UnableToParseRegionSpecificCliEnvValue: return "UnableToParseRegionSpecificCliEnvValue";
    case C::MissingRequiredEnvValues: return "MissingRequiredEnvValues";
    case C::MissingRequiredExports: return "MissingRequiredExports";
    case C::StdIoError: return "StdIoError";
    case C::JsonError: return "JsonError";
    case C::WasmModuleError: return "WasmModuleError";
    case C::WasmOptimizationError: return "WasmOptimizationError";
    case C::InvalidComponentAfterOptimization: return "InvalidComponentAfterOptimization";
    case C::WasmParseError: return "WasmParseError";
    case C::KelvFileError: return "KelvFileError";
    case C::UnableToDeploy: return "UnableToDeploy";
    case C::HttpError: return "HttpError";
    case C::NoValidRegionsForProjectError: return "NoValidRegionsForProjectError";
    case C::NoScalingSectionInAppDefinitionError: return "NoScalingSectionInAppDefinitionError";
    case C::NoRegionsInAppDefinitionError: return "NoRegionsInAppDefinitionError";
    case C::InvalidRegionsForProjectError: return "InvalidRegionsForProjectError";
    case C::KelvStorageError: return "KelvStorageError";
    case C::NoCacheCredentialsFoundError: return "NoCacheCredentialsFoundError";
    case C::NoVersionInAppDefinitionError: return "NoVersionInAppDefinitionError";
    case C::NoKelvApplicationModule: return "NoKelvApplicationModule";
    case C::NoTriggersInAppDefinitionError: return "NoTriggersInAppDefinitionError";
    case C::MixtureOfTriggersInAppDefinitionError: return "MixtureOfTriggersInAppDefinitionError";
    case C::KelvConfigError: return "KelvConfigError";
    case C::NoWasiTargetIdentified: return "NoWasiTargetIdentified";
  }
  // Reached just for a value that matches no case, such as an integer cast to the enum. It also
  // keeps the function from running off its end without a return.
  return "Unknown";
}

// The view parameters here and below are formatted or copied into an owned string before the
// return, so the error does not depend on the caller's buffers. Braces inside a value are printed
// as they are, since values are arguments and not part of the format string.
PipelineError invalid_component_target(std::string_view target) {
  return PipelineError(C::InvalidComponentTarget,
                       fmt::format("Invalid component_target path '{}'. Expected format: organization/component:version.",
                                   target));
}
// The first of four errors for an env value that does not fit its declared type. They differ in
// where the value came from, the app definition or the cli, and in whether it was set for one
// region. The value itself appears in the message, so it also reaches whatever prints the error.
PipelineError unable_to_parse_env_value(std::string_view key, std::string_view value, std::string_view value_type,
                                        std::string_view error) {
  return PipelineError(C::UnableToParseEnvValue,
                       fmt::format("Unable to parse env value '{}' found in app definition with the value '{}' to "
                                   "type '{}', error: {}",
                                   key, value, value_type, error));
}
// Has the same arguments as the app definition variant, but its own code and wording, so the user
// knows to correct the command line and not the file.
PipelineError unable_to_parse_cli_env_value(std::string_view key, std::string_view value,
                                            std::string_view value_type, std::string_view error) {
  return PipelineError(C::UnableToParseCliEnvValue,
                       fmt::format("Unable to parse env value '{}' passed in as cli input with the value '{}' to type "
                                   "'{}', error: {}",
                                   key, value, value_type, error));
}
// The region comes second in the parameter list. All five parameters are string views, so swapped
// arguments still compile and just give a wrong message.
PipelineError unable_to_parse_region_specific_env_value(std::string_view key, std::string_view region,
                                                        std::string_view value, std::string_view value_type,
                                                        std::string_view error) {
  return PipelineError(C::UnableToParseRegionSpecificEnvValue,
                       fmt::format("Unable to parse env value '{}' found in app definition for region '{}' with the "
                                   "value '{}' to type '{}', error: {}",
                                   key, region, value, value_type, error));
}
// Takes its arguments in the same order as the function above; the code and the named source are
// what differ.
PipelineError unable_to_parse_region_specific_cli_env_value(std::string_view key, std::string_view region,
                                                            std::string_view value, std::string_view value_type,
                                                            std::string_view error) {
  return PipelineError(C::UnableToParseRegionSpecificCliEnvValue,
                       fmt::format("Unable to parse env value '{}' passed in as cli input for region '{}' with the "
                                   "value '{}' to type '{}', error: {}",
                                   key, region, value, value_type, error));
}
// Names no region or variable, because ValidateRegionalApplicationEnvValues has already logged the
// missing names for each region.
PipelineError missing_required_env_values() {
  return PipelineError(C::MissingRequiredEnvValues, "Some region(s) are missing required environment values");
}
// One error stands for every unmet export; ValidateExportsForTriggers logs which trigger lacks
// which export before returning it.
PipelineError missing_required_exports() {
  return PipelineError(C::MissingRequiredExports, "Some required WASI-exports are not implemented by the application");
}
// Puts the context in front of the system's message when there is some, as in "reading x: " and
// then the message. With an empty what the message stands alone, without a stray colon.
PipelineError std_io_error(std::error_code error, std::string_view what) {
  std::string text = error.message();
  if (!what.empty()) text = fmt::format("{}: {}", what, text);
  return PipelineError(C::StdIoError, std::move(text));
}
// Takes the text as it is and adds no prefix, so the caller's wording is all the reader sees.
PipelineError json_error(std::string_view text) { return PipelineError(C::JsonError, std::string(text)); }
PipelineError wasm_optimization_error(std::string_view text) {
  return PipelineError(C::WasmOptimizationError, std::string(text));
}
PipelineError invalid_component_after_optimization(std::string_view error) {
  return PipelineError(C::InvalidComponentAfterOptimization,
                       fmt::format("Component was found to be invalid after optimization with error '{}'", error));
}
// The offset is written in hexadecimal, the usual form in wasm tools and hex dumps: offset 26
// gives "(at offset 0x1a)".
PipelineError wasm_parse_error(std::string_view message, std::size_t offset) {
  return PipelineError(C::WasmParseError, fmt::format("{} (at offset 0x{:x})", message, offset));
}
PipelineError unable_to_deploy(std::string_view application, std::string_view region, std::string_view error) {
  return PipelineError(C::UnableToDeploy, fmt::format("Unable to deploy application '{}' for region '{}' with error: '{}'",
                                                      application, region, error));
}
// Returned by CheckRegions when the project's allowed list is empty, whatever the app definition
// asks for. A local run returns before that check.
PipelineError no_valid_regions_for_project(std::string_view project_id) {
  return PipelineError(C::NoValidRegionsForProjectError,
                       fmt::format("Project with id {} has no allowed regions defined for it", project_id));
}
// Returned when several regions are allowed and no scaling section picks among them. With a single
// allowed region the section may be left out.
PipelineError no_scaling_section_in_app_definition() {
  return PipelineError(C::NoScalingSectionInAppDefinitionError,
                       "Multiple regions connected to the account, you need to define a scaling section in your app "
                       "definition");
}
// Differs from no_valid_regions_for_project: here the project does have allowed regions, but the
// scaling section selects none that can be used.
PipelineError no_regions_in_app_definition() {
  return PipelineError(C::NoRegionsInAppDefinitionError, "No deployment regions are defined");
}
// Expects the refused regions already joined into one text, such as "b, c", and puts it into the
// sentence unchanged.
PipelineError invalid_regions_for_project(std::string_view regions, std::string_view project_id) {
  return PipelineError(C::InvalidRegionsForProjectError,
                       fmt::format("Regions {} are not allowed to be deployed to for project {}", regions, project_id));
}
PipelineError no_cache_credentials_found() {
  return PipelineError(C::NoCacheCredentialsFoundError,
                       "No credentials were found for S3, cant store application in cache");
}
// CheckRegions returns this when component_target contains no colon at all, since the version is
// what follows the first one.
PipelineError no_version_in_app_definition() {
  return PipelineError(C::NoVersionInAppDefinitionError,
                       "Field component_target in app definition is missing version. Expected format is "
                       "[component_name]:[version]");
}
PipelineError no_kelv_application_module() {
  return PipelineError(C::NoKelvApplicationModule,
                       "No Kelv-application could be loaded in the pipeline, this is an error in the kelv-pipeline.");
}
// The double brackets are the TOML form for an array of tables. GetTriggers returns this when the
// trigger list is empty.
PipelineError no_triggers_in_app_definition() {
  return PipelineError(C::NoTriggersInAppDefinitionError, "Field [[trigger]] in app definition is missing or is empty.");
}
// Concerns different kinds of trigger, not their number: several triggers of one kind pass the
// check in GetTriggers.
PipelineError mixture_of_triggers_in_app_definition() {
  return PipelineError(C::MixtureOfTriggersInAppDefinitionError,
                       "Multiple trigger-types ([[trigger]].ty) are defined in app definition. You can only support "
                       "one trigger-type per app definition.");
}
PipelineError no_wasi_target_identified() {
  return PipelineError(C::NoWasiTargetIdentified, "No wasi-target was identified in the Kelv-application");
}

}  // namespace kelv::pipeline
