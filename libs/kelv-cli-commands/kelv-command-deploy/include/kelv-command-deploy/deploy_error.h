// The deploy command's error.
//
// One enumeration holds every way `kelv deploy` can fail, in its fixed order (the misspellings
// are part of the names). Factories exist for the variants that something already produces; the
// parts of the deploy command that produce the others add theirs here, next to the code.
//
// Wrapping rules (what an error report prints as "Caused by:"):
//  - transparent variants (IoError, KelvConfigError, KelvConfigDirError, ...) show the wrapped
//    error's own text and pass on the wrapped error's cause, not the wrapped error itself;
//  - the variants with a sentence of their own carry no cause unless said.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "kelv-config/error.h"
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

  // IoError: the I/O error's own text (a std::error_code has no cause of its own).
  static DeployError io(std::error_code ec);
  // IoError from the configuration library's IoError (a failed read of a project file): its
  // text and cause.
  static DeployError io(const config::KelvConfigError& error);
  // KelvConfigError: transparent.
  static DeployError config(const config::KelvConfigError& error);
  // KelvConfigDirError: transparent.
  static DeployError config_dir(const config::DirectoryError& error);
  // "We can't parse the component.toml. Reason: {reader_text}"
  static DeployError component_toml(std::string reader_text);
  // "We can't parse the application.toml. Reason: {reader_text}"
  static DeployError application_toml(std::string reader_text);
  // "Failed to locate a `component.toml` that is required for Kelv-application. If you intended
  // to deploy a workspace you need to add the '-w' or '--workspace' flag."
  static DeployError failed_to_locate_component();
  // The same sentence for `application.toml`.
  static DeployError failed_to_locate_application_toml();

  // The inserted or wrapped text (empty for variants that carry nothing).
  const std::string& payload() const noexcept { return payload_; }
  // The variant name, followed by the payload in parentheses when the variant carries one:
  // `KelvComponentTomlError("...")`, `FailedToLocateComponent`.
  std::string debug_string() const;

 protected:
  // For the factories that later parts add: a sentence, its payload and an optional cause.
  DeployError(Code code, std::string display, std::string payload, std::shared_ptr<const support::Cause> cause);

 private:
  std::string payload_;
  bool carries_ = true;
};

template <class T>
using DeployResult = std::expected<T, DeployError>;

}  // namespace kelv::deploy
