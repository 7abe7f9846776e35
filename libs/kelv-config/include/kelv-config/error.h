// The errors of the project configuration library.
//
// `DirectoryError` is what the user-folder helpers report; `KelvConfigError` is the one error of
// everything else in this library and carries a `DirectoryError` as its `DirError` variant;
// `KelvConfigCacheError` (metadata.h) is what the component metadata reader reports and carries a
// `KelvConfigError` as its `ConfigError` variant. All three are support::Error over the one code
// enumeration below: a variant, a display sentence and an optional cause.
//
// Wrapping rules that callers rely on when they print cause chains:
//  - the "transparent" variants (IoError, TomlDeserializeError, JsonError, DirError) show exactly
//    the wrapped error's text and pass on the wrapped error's *own* cause (not the error itself);
//  - every other variant has a fixed sentence with its payload inserted and no cause, also when
//    it carries an inner error (the inner text is only part of its sentence).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/error.h"

namespace kelv::config {

// The one code enumeration of the library: KelvConfigError's variants in their fixed index order,
// then DirectoryError's, then KelvConfigCacheError's as a block in their own fixed order (a
// variant's index in that error is its distance from `UnableToAddEnvironment`); the misspellings
// are part of the names callers match.
enum class KelvConfigErrorCode : std::uint8_t {
  IoError,                                // 0  the I/O error's text
  TomlDeserializeError,                   // 1  the TOML reader's text
  JsonError,                              // 2  the JSON reader's text
  DirError,                               // 3  the DirectoryError's text
  UnkownCommand,                          // 4  "Unknown command: {}"
  ExitCode,                               // 5  "Exit code {}"
  NoPackageMatchningIdInWorkspace,        // 6
  MissingEnviromentValue,                 // 7  "Missing enviroment value for {}"
  UnknownDataFormatInBytes,               // 8
  UnknownVersionFormatInBytes,            // 9  "Unhandled version for the data type {}"
  MalformedURL,                           // 10
  InvalidLicense,                         // 11
  ParseIntError,                          // 12
  ParseFloatError,                        // 13
  ParseCharError,                         // 14
  ParseBoolError,                         // 15
  EnvOptionInOptionError,                 // 16 "Option"
  FailedToLocateKelvToml,                 // 17
  FailedToLocateComponentInWorkspace,     // 18
  FailedToLocateComponentToml,            // 19
  KelvComponentTomlError,                 // 20 "We can't parse the component.toml. Reason: {}"
  FailedToLocateApplicationToml,          // 21
  KelvApplicationTomlError,               // 22 "We can't parse the application.toml. Reason: {}"
  ComponentNotFoundInWorkspace,           // 23
  MultipleComponentsWithNameInWorkspace,  // 24
  // DirectoryError's own variants (its IoError is the one above):
  UnableToFind,  // "Unable to find the {what} directory"
  MissingEnv,    // "Missing {variable} env"
  GlobError,     // "error parsing glob '{pattern}': {reason}"
  // KelvConfigCacheError's variants, indexes 0-7 of that error:
  UnableToAddEnvironment,  // 0 "Unable to add environment to cache"
  Utf8Error,               // 1 the UTF-8 decoding error's text
  UnableToAddTriggers,     // 2 "Unable to add triggers to cache"
  CacheIoError,            // 3 the I/O error's text; its variant name is "IoError"
  CacheJsonError,          // 4 the JSON reader's text; its variant name is "JsonError"
  BinaryReaderError,       // 5 the WebAssembly parser's text (message and offset)
  GeneralError,            // 6 the wrapped error's text
  ConfigError,             // 7 the wrapped KelvConfigError's text; its cause is that error's cause
};
std::string_view debug_name(KelvConfigErrorCode code) noexcept;

// ---------------------------------------------------------------------------------------------
// DirectoryError

class [[nodiscard]] DirectoryError : public support::Error<KelvConfigErrorCode> {
 public:
  using Base = support::Error<KelvConfigErrorCode>;

  // "Unable to find the {what} directory"
  static DirectoryError unable_to_find(std::string what);
  // "Missing {variable} env"
  static DirectoryError missing_env(std::string variable);
  // The I/O error's own text; its cause is the I/O error's cause (a std::error_code has none).
  static DirectoryError io(std::error_code ec);
  static DirectoryError io(std::string text);
  // "error parsing glob '{pattern}': {reason}"
  static DirectoryError glob(std::string_view pattern, std::string_view reason);

  // The inserted text (the name, the variable, the pattern) or the wrapped error's text.
  const std::string& payload() const noexcept { return payload_; }
  // Variant name and payload, e.g. `MissingEnv("KELV_HOME")`.
  std::string debug_string() const;

 private:
  DirectoryError(KelvConfigErrorCode code, std::string display, std::string payload)
      : Base(code, std::move(display)), payload_(std::move(payload)) {}
  std::string payload_;
};

// ---------------------------------------------------------------------------------------------
// KelvConfigError

class [[nodiscard]] KelvConfigError : public support::Error<KelvConfigErrorCode> {
 public:
  using Base = support::Error<KelvConfigErrorCode>;
  using Code = KelvConfigErrorCode;

  static KelvConfigError io(std::error_code ec);
  // An I/O failure described by text only (e.g. "stream did not contain valid UTF-8").
  static KelvConfigError io(std::string text);
  static KelvConfigError toml(std::string reader_text);
  static KelvConfigError json(std::string reader_text);
  static KelvConfigError dir(const DirectoryError& error);
  static KelvConfigError unknown_command(std::string command);
  static KelvConfigError exit_code(std::string status);
  static KelvConfigError no_package_matching_id(std::string id);
  static KelvConfigError missing_environment_value(std::string names);
  static KelvConfigError unknown_data_format();
  static KelvConfigError unknown_version_format(std::string data_type);
  static KelvConfigError malformed_url(std::string url, std::string inner);
  static KelvConfigError invalid_license(std::string license, std::string inner);
  static KelvConfigError parse_int(std::string text);
  static KelvConfigError parse_float(std::string text);
  static KelvConfigError parse_char(std::string text);
  static KelvConfigError parse_bool();
  static KelvConfigError env_option_in_option(std::string text);
  static KelvConfigError failed_to_locate_kelv_toml();
  static KelvConfigError failed_to_locate_component_in_workspace(std::string names);
  static KelvConfigError failed_to_locate_component_toml(std::string component);
  static KelvConfigError component_toml(std::string reader_text);
  static KelvConfigError failed_to_locate_application_toml(std::string component);
  static KelvConfigError application_toml(std::string reader_text);
  static KelvConfigError component_not_found_in_workspace(std::string name);
  static KelvConfigError multiple_components_with_name(std::string name);

  // The text inserted into the sentence (for the transparent variants: the wrapped text).
  const std::string& payload() const noexcept { return payload_; }
  // The inner error's text of MalformedURL and InvalidLicense; empty otherwise.
  const std::string& inner() const noexcept { return inner_; }
  // Variant name followed by its payload in parentheses, e.g. `MissingEnviromentValue("A, B")`.
  std::string debug_string() const;

 private:
  KelvConfigError(Code code, std::string display, std::string payload, std::string inner = {})
      : Base(code, std::move(display)), payload_(std::move(payload)), inner_(std::move(inner)) {}
  KelvConfigError(Code code, std::string display, std::string payload, std::shared_ptr<const support::Cause> cause);
  std::string payload_;
  std::string inner_;
};

template <class T>
using Result = std::expected<T, KelvConfigError>;

// Raw bytes: section payloads, binaries.
using Bytes = std::vector<std::uint8_t>;

}  // namespace kelv::config
