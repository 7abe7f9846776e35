// The deploy command's error.
//
// One enumeration holds every way `kelv deploy` can fail, in its fixed order (the misspellings
// are part of the names), with one factory per variant.
//
// Wrapping rules (what an error report prints as "Caused by:"):
//  - transparent variants (IoError, KelvConfigError, KelvConfigDirError, ...) show the wrapped
//    error's own text and pass on the wrapped error's cause, not the wrapped error itself;
//  - the variants with a sentence of their own carry no cause unless said.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "kelv-config-builder/config_builder.h"
#include "kelv-config/error.h"
#include "kelv-config/metadata.h"
#include "support/error.h"

namespace kelv::deploy {

enum class DeployErrorCode : std::uint8_t {
  NoIdFound,                          // 0  "Unable to find the component id"
  KelvConfigError,                    // 1  the KelvConfigError's text
  IoError,                            // 2  the I/O error's text
  UnableToFindOutputFileInPath,       // 3
  KelvConfigCacheError,               // 4
  UnableToValidateRegistryMetadata,   // 5
  UnableToWriteMetadata,              // 6
  UnableToWriteAllEnvValues,          // 7
  UnableToReadMetadataFromWasm,       // 8
  KelvConfigDirError,                 // 9  the DirectoryError's text
  UnableToParseEnvValue,              // 10
  MissingRequiredEnvValue,            // 11
  UnableToFindCachePath,              // 12
  HttpClientError,                    // 13
  JsonError,                          // 14
  UnableToDeploy,                     // 15
  KelvModuleHostError,                // 16
  ExitStatusError,                    // 17
  FromUtf8Error,                      // 18
  ConfigError,                        // 19
  UnknownCommand,                     // 20
  TomlDeserializeError,               // 21
  GlobPatternError,                   // 22
  FailedToLoadKelvCacheDirectory,     // 23
  PublishModuleDoesntExist,           // 24
  FailedToReadComponentPath,          // 25
  FailedToFindApplicationTomlPath,    // 26
  UnableToCreateBuildContext,         // 27
  UnableToCreateDeployContext,        // 28
  FailedToDeployApplication,          // 29
  CantDeployWithoutDefinedProject,    // 30
  KelvCliCommandLibError,             // 31
  KelvCliCommandRegistryError,        // 32
  KelvComponentTomlError,             // 33 "We can't parse the component.toml. Reason: {}"
  KelvApplicationTomlError,           // 34 "We can't parse the application.toml. Reason: {}"
  KelvAuthError,                      // 35
  FailedToLocateComponent,            // 36
  FailedToLocateApplicationToml,      // 37
  NotAuthorizedToDeployToRegion,      // 38
};
std::string_view debug_name(DeployErrorCode code) noexcept;

class [[nodiscard]] DeployError : public support::Error<DeployErrorCode> {
 public:
  using Base = support::Error<DeployErrorCode>;
  using Code = DeployErrorCode;

  // --- variants that carry nothing ----------------------------------------------------------
  // "Unable to find the component id"
  static DeployError no_id_found();
  // "Unable to parse metadata from the wasm file to deploy"
  static DeployError unable_to_read_metadata_from_wasm();
  // "Unable to find cache path"
  static DeployError unable_to_find_cache_path();
  // "Unable to create build context, Build requires component.toml and application.toml"
  static DeployError unable_to_create_build_context();
  // "Unable to create deploy context, deploy requires application.toml"
  static DeployError unable_to_create_deploy_context();
  // "We can't deploy the application without a defined project, in either profile or by the
  // --project argument."
  static DeployError cant_deploy_without_defined_project();
  // "Failed to locate a `component.toml` that is required for Kelv-application. If you intended
  // to deploy a workspace you need to add the '-w' or '--workspace' flag."
  static DeployError failed_to_locate_component();
  // The same sentence for `application.toml`.
  static DeployError failed_to_locate_application_toml();

  // --- variants with a sentence of their own (no cause) --------------------------------------
  // "Unable to find wasm file in the path, parent path or grandfather path: {path}"
  static DeployError unable_to_find_output_file_in_path(const std::filesystem::path& path);
  // "Unable to validate registry metadata \"{text}\"" (text escaped)
  static DeployError unable_to_validate_registry_metadata(std::string text);
  // "Unable to write metadata \"{text}\"" (text escaped)
  static DeployError unable_to_write_metadata(std::string text);
  // The text itself.
  static DeployError unable_to_write_all_env_values(std::string text);
  // "Unable to parse env value for: name={name}, type={type}, value={value}"
  static DeployError unable_to_parse_env_value(std::string name, std::string type, std::string value);
  // "Missing the required env value for {text}"
  static DeployError missing_required_env_value(std::string text);
  // "Unable to deploy module {module}, because: {reason}"
  static DeployError unable_to_deploy(std::string module, std::string reason);
  // "Exit Code {status}"
  static DeployError exit_status(std::string status);
  // The conversion error's text; no cause.
  static DeployError from_utf8(std::string text);
  // "Unkown Command: {text}"
  static DeployError unknown_command(std::string text);
  // The TOML reader's text; no cause.
  static DeployError toml(std::string reader_text);
  // The pattern error's text; no cause.
  static DeployError glob_pattern(std::string text);
  // "Unable to publish the module {module}/{Some(\"version\") | None}, it doesn't exist in the
  // cache"
  static DeployError publish_module_doesnt_exist(std::string module, std::optional<std::string> version);
  // "Failed to read the component path: {path}"
  static DeployError failed_to_read_component_path(const std::filesystem::path& path);
  // "Failed to find the application.toml at path: {Some(\"path\") | None}"
  static DeployError failed_to_find_application_toml_path(std::optional<std::string> path);
  // "The following components in this workspace has regions you are not allowed to deploy
  // to:\n\t{text}."
  static DeployError not_authorized_to_deploy_to_region(std::string text);
  // "We can't parse the component.toml. Reason: {reader_text}"
  static DeployError component_toml(std::string reader_text);
  // "We can't parse the application.toml. Reason: {reader_text}"
  static DeployError application_toml(std::string reader_text);

  // --- transparent wrappers: the wrapped error's text, and its own cause ---------------------
  // IoError: the I/O error's own text (a std::error_code has no cause of its own).
  static DeployError io(std::error_code ec);
  // IoError from the configuration library's IoError (a failed read of a project file): its
  // text and cause.
  static DeployError io(const config::KelvConfigError& error);
  // KelvConfigError.
  static DeployError config(const config::KelvConfigError& error);
  // KelvConfigCacheError.
  static DeployError config_cache(const config::KelvConfigCacheError& error);
  // KelvConfigDirError.
  static DeployError config_dir(const config::DirectoryError& error);
  // ConfigError: the builder's text ("Unable to read file `...`. Source: ..."); its cause is the
  // I/O error inside it.
  static DeployError config_builder(const config_builder::ConfigBuilderError& error);
  // JsonError from a reader's or writer's text.
  static DeployError json(std::string text);

  // Transparent wrappers for the errors of libraries this one does not link (the HTTP client,
  // the module helpers, the command library, the registry): anything with display() and
  // cause_ptr().
  template <class E>
  static DeployError http_client(const E& error) {
    return wrap(Code::HttpClientError, error);
  }
  template <class E>
  static DeployError json_error(const E& error) {
    return wrap(Code::JsonError, error);
  }
  template <class E>
  static DeployError module_host(const E& error) {
    return wrap(Code::KelvModuleHostError, error);
  }
  template <class E>
  static DeployError command_lib(const E& error) {
    return wrap(Code::KelvCliCommandLibError, error);
  }
  template <class E>
  static DeployError registry(const E& error) {
    return wrap(Code::KelvCliCommandRegistryError, error);
  }

  // --- wrappers with a sentence of their own --------------------------------------------------
  // "Failed to load kelv cache-directory %HOME%/.kelv/cache: {error}"; the DirectoryError is
  // the cause.
  static DeployError failed_to_load_cache_directory(const config::DirectoryError& error);
  // "Failed to deploy application \"{app}\", for project \"{project}\" and organization
  // \"{org}\" with error '{error}'" (two blanks before the organisation); no cause.
  template <class E>
  static DeployError failed_to_deploy_application(std::string application, std::string project,
                                                  std::string organization, const E& error) {
    return failed_to_deploy_application_text(std::move(application), std::move(project), std::move(organization),
                                             std::string(error.display()));
  }
  // "Failed to authorize user for build and deployment: `{error}`"; the authorisation error is
  // the cause (so a report shows it twice, inside the sentence and as the cause).
  template <class E>
  static DeployError auth(const E& error) {
    std::string inner(error.display());
    return DeployError(Code::KelvAuthError, fmt_auth(inner), inner, link_of(error));
  }

  // The inserted or wrapped text (the first one for variants that carry several; empty for
  // variants that carry nothing).
  const std::string& payload() const noexcept { return payload_; }
  // The structure form: the variant name, followed by what it carries in parentheses when it
  // carries something: `KelvComponentTomlError("...")`, `FailedToLocateComponent`.
  const std::string& debug_string() const noexcept { return debug_; }

 protected:
  // A sentence, its payload and an optional cause; the structure form is the name with the
  // payload quoted.
  DeployError(Code code, std::string display, std::string payload, std::shared_ptr<const support::Cause> cause);

 private:
  template <class E>
  static std::shared_ptr<const support::Cause> link_of(const E& error) {
    if constexpr (requires { error.as_link(); }) {
      return error.as_link();
    } else {
      return std::make_shared<const support::Cause>(
          support::Cause{std::string(error.debug()), std::string(error.display()), error.cause_ptr()});
    }
  }
  template <class E>
  static DeployError wrap(Code code, const E& error) {
    std::string text(error.display());
    return DeployError(code, text, text, error.cause_ptr());
  }
  static DeployError bare(Code code, std::string display);
  static std::string fmt_auth(std::string_view inner);
  static DeployError failed_to_deploy_application_text(std::string application, std::string project,
                                                       std::string organization, std::string error);

  std::string payload_;
  std::string debug_;
};

template <class T>
using DeployResult = std::expected<T, DeployError>;

}  // namespace kelv::deploy
