// The two errors of the command library (one code enumeration) and the report that puts an error
// into a log line.
//
// `AuthorizationError` covers signing in, tokens and the choice of organisation and project;
// `CommandLibError` the deploy helpers. The variant names and texts are fixed (their misspellings
// included): other tools and scripts match on them.
//
// Wrapping: a transparent variant shows exactly the wrapped error's text and passes on that
// error's cause as its own; `UnableToCreateAuthurizationClient`, `UnableToLoadWasmEngine` and
// `UnableToLoadWasmModule` have texts of their own and keep the wrapped error itself as cause.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "net/error.h"
#include "support/error.h"

namespace kelv::command {

// The one code enumeration of the library: CommandLibError's variants, then AuthorizationError's.
enum class CommandLibErrorCode : std::uint8_t {
  NoIdFound,                                                    // 0
  KelvConfigError,                                              // 1
  IoError,                                                      // 2
  UnableToFindOutputFileInPath,                                 // 3
  UnableToFindCachePath,                                        // 4
  KelvConfigDirError,                                           // 5
  KelvConfigCacheError,                                         // 6
  HttpClientError,                                              // 7
  UnableToDeploy,                                               // 8
  KelvModuleHostError,                                          // 9
  UnableToValidateRegistryMetadata,                             // 10
  UnableToWriteMetadata,                                        // 11
  UnableToWriteAllEnvValues,                                    // 12
  UnableToReadMetadataFromWasm,                                 // 13
  UnableToParseEnvValue,                                        // 14
  MissingRequiredEnvValue,                                      // 15
  KelvRegistryError,                                            // 16
  InvalidComponentTarget,                                       // 17
  MissingOrganizationError,                                     // 18
  DeploymentPipelineError,                                      // 19
  KelvRunnerError,                                              // 20
  UnableToLoadWasmEngine,                                       // 21
  UnableToLoadWasmModule,                                       // 22
  ApplicationHasHttpTriggerButMissingTheRequiredExport,         // 23
  ApplicationHasCronJobTriggerButMissingTheRequiredExport,      // 24
  ApplicationHasLongRunningTriggerButMissingTheRequiredExport,  // 25
  InvalideCronJobSchedule,                                      // 26
  // AuthorizationError's variants:
  ServerUrlConnnectionError,
  ConnectionError,
  UnableToCreateAuthurizationClient,
  UnAuthorized,
  UnableToCreateDeploymentToken,
  InvalidAuthorizationForUrl,
  OAuth2Error,
  CantDeployWithoutDefinedProject,
  UnknownProjectedDeclared,
  UnknownOrganizationDeclared,
  // The account server's answer could not be read (a missing key, a bad date-time, ...); the
  // text describes the fault. Logged, never shown as the command's failure.
  UnreadableAnswer,
};
std::string_view debug_name(CommandLibErrorCode code) noexcept;

class [[nodiscard]] AuthorizationError : public support::Error<CommandLibErrorCode> {
 public:
  using Base = support::Error<CommandLibErrorCode>;
  using Code = CommandLibErrorCode;

  static AuthorizationError server_url_connection(std::string url);
  static AuthorizationError connection(std::string host, std::uint16_t port);
  static AuthorizationError unable_to_create_client(const net::Error& error);
  static AuthorizationError unauthorized();
  static AuthorizationError unable_to_create_deployment_token(std::string text);
  static AuthorizationError invalid_authorization_for_url(std::string url);
  static AuthorizationError oauth2(std::string text);
  static AuthorizationError cant_deploy_without_defined_project();
  static AuthorizationError unknown_project(std::string project);
  static AuthorizationError unknown_organization(std::string organization);
  static AuthorizationError unreadable_answer(std::string text);

 private:
  using Base::Base;
};

template <class T>
using AuthResult = std::expected<T, AuthorizationError>;

// The name of the WebAssembly engine in `UnableToLoadWasmEngine`'s text.
inline constexpr std::string_view kWasmEngineName = "kelv-wasm";

class [[nodiscard]] CommandLibError : public support::Error<CommandLibErrorCode> {
 public:
  using Base = support::Error<CommandLibErrorCode>;
  using Code = CommandLibErrorCode;

  // The transparent variants (KelvConfigError, KelvConfigDirError, KelvConfigCacheError,
  // HttpClientError, KelvModuleHostError, KelvRegistryError, KelvRunnerError): the wrapped
  // error's text, its cause passed on. Any support::Error of another library serves.
  template <class Other>
  static CommandLibError wrap(Code code, const Other& error) {
    return CommandLibError(code, std::string(error.display()), error.cause_ptr());
  }
  // IoError: the system's text of the failure.
  static CommandLibError io(std::error_code ec);
  static CommandLibError io(std::string text);

  static CommandLibError no_id_found();
  static CommandLibError unable_to_find_output_file(const std::filesystem::path& path);
  static CommandLibError unable_to_find_cache_path();
  static CommandLibError unable_to_deploy(std::string_view module, std::string_view reason);
  static CommandLibError unable_to_validate_registry_metadata(std::string_view text);
  static CommandLibError unable_to_write_metadata(std::string_view text);
  static CommandLibError unable_to_write_all_env_values(std::string text);
  static CommandLibError unable_to_read_metadata_from_wasm();
  static CommandLibError unable_to_parse_env_value(std::string_view name, std::string_view type,
                                                   std::string_view value);
  static CommandLibError missing_required_env_value(std::string_view name);
  static CommandLibError invalid_component_target(std::string_view target);
  static CommandLibError missing_organization();
  static CommandLibError deployment_pipeline(std::string_view error, std::string_view pipeline_id);
  // UnableToLoadWasmEngine / UnableToLoadWasmModule: own text, the wrapped error as cause.
  template <class Other>
  static CommandLibError unable_to_load_wasm_engine(const Other& error) {
    return CommandLibError(Code::UnableToLoadWasmEngine, wasm_engine_text(error.display()), error);
  }
  template <class Other>
  static CommandLibError unable_to_load_wasm_module(const Other& error) {
    return CommandLibError(Code::UnableToLoadWasmModule, wasm_module_text(error.display()), error);
  }
  static CommandLibError http_trigger_missing_export(std::string_view application, std::string_view export_name);
  static CommandLibError cron_trigger_missing_export(std::string_view application, std::string_view first,
                                                     std::string_view second);
  static CommandLibError long_running_trigger_missing_export(std::string_view application, std::string_view first,
                                                             std::string_view second);
  static CommandLibError invalid_cron_schedule(std::string_view schedule);

 private:
  static std::string wasm_engine_text(std::string_view inner);
  static std::string wasm_module_text(std::string_view inner);
  using Base::Base;
};

template <class T>
using CommandLibResult = std::expected<T, CommandLibError>;

// The quoted form of a text inside error messages: between double quotes, with \" \\ \t \r \n \0
// escaped and other non-printable characters as \u{hex}; everything else unchanged.
std::string quoted_text(std::string_view text);

// The verbose switch that reports read: set once at start-up from the global verbose option.
void set_verbose_reports(bool on) noexcept;
bool verbose_reports() noexcept;

// An error with its causes laid out for a log line: a line feed, then a tab, the text and a line
// feed; with the verbose switch on the text is red (when styling is on) and the causes follow
// under "Caused by:", numbered from 0. Holds a reference only.
class ErrorReport {
 public:
  template <class Code>
  explicit ErrorReport(const support::Error<Code>& error) : display_(error.display()), cause_(error.cause_ptr().get()) {}
  ErrorReport(const std::string& display, const support::Cause* cause) : display_(display), cause_(cause) {}

  // With the process's verbose and styling switches.
  std::string to_string() const;
  std::string to_string(bool verbose, bool styled) const;

 private:
  const std::string& display_;
  const support::Cause* cause_;
};

}  // namespace kelv::command
