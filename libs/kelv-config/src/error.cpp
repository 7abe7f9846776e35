/*
 * Builds the error values that the config code returns. A static factory picks a code, formats the
 * display text for people and keeps the raw detail, such as a name or a reader's text, apart as
 * the payload. A DirectoryError becomes a KelvConfigError through KelvConfigError::dir. The two
 * debug_string methods put the payload after debug() instead of using the display text, while
 * debug_name maps a code to a fixed name. Factories that move their argument format the display
 * text first, since a moved-from string can't be relied on to hold its text.
 */
#include "kelv-config/error.h"

#include <fmt/format.h>

namespace kelv::config {

namespace {

// Only adds the quotes: a quote or backslash inside the text passes through as it is, so a"b
// becomes "a"b".
std::string quoted(const std::string& text) {
  return fmt::format("\"{}\"", text);
}

}  // namespace

DirectoryError DirectoryError::unable_to_find(std::string what) {
  // Reads what before the return statement moves it into the payload. With what set to cache, the
  // text is "Unable to find the cache directory" and the payload is cache.
  auto display = fmt::format("Unable to find the {} directory", what);
  return DirectoryError(KelvConfigErrorCode::UnableToFind, std::move(display), std::move(what));
}

DirectoryError DirectoryError::missing_env(std::string variable) {
  auto display = fmt::format("Missing {} env", variable);
  return DirectoryError(KelvConfigErrorCode::MissingEnv, std::move(display), std::move(variable));
}

// Keeps only the message text of ec. Its number and category are dropped, so a caller can't
// compare the result with an errno value later.
DirectoryError DirectoryError::io(std::error_code ec) {
  return io(ec.message());
}

// The same text serves as display and payload, hence two copies and no move: moving it for one
// argument could leave the other without its text.
DirectoryError DirectoryError::io(std::string text) {
  return DirectoryError(KelvConfigErrorCode::IoError, text, text);
}

// The payload holds the pattern alone, so reason shows up in the display text but not in
// debug_string. Both views are copied into owned strings and needn't outlive the call.
DirectoryError DirectoryError::glob(std::string_view pattern, std::string_view reason) {
  auto display = fmt::format("error parsing glob '{}': {}", pattern, reason);
  return DirectoryError(KelvConfigErrorCode::GlobError, display, std::string(pattern));
}

// Prints the payload whatever the code is, without the special cases of
// KelvConfigError::debug_string. After missing_env("HOME") the part behind debug() is ("HOME").
std::string DirectoryError::debug_string() const {
  return fmt::format("{}({})", debug(), quoted(payload_));
}

// Returns views of string literals, which stay valid for the whole run, so the result can be kept
// without a copy. The names repeat the enumerators letter by letter, except for the two cache
// codes.
std::string_view debug_name(KelvConfigErrorCode code) noexcept {
  using C = KelvConfigErrorCode;
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // newly added code that has no case.
  switch (code) {
    case C::IoError:
      return "IoError";
    case C::TomlDeserializeError:
      return "TomlDeserializeError";
    case C::JsonError:
      return "JsonError";
    case C::DirError:
      return "DirError";
    case C::UnkownCommand:
      return "UnkownCommand";
    case C::ExitCode:
      return "ExitCode";
    case C::NoPackageMatchningIdInWorkspace:
      return "NoPackageMatchningIdInWorkspace";
    case C::MissingEnviromentValue:
      return "MissingEnviromentValue";
    case C::UnknownDataFormatInBytes:
      return "UnknownDataFormatInBytes";
    case C::UnknownVersionFormatInBytes:
      return "UnknownVersionFormatInBytes";
    case C::MalformedURL:
      return "MalformedURL";
    case C::InvalidLicense:
      return "InvalidLicense";
    case C::ParseIntError:
      return "ParseIntError";
    case C::ParseFloatError:
      return "ParseFloatError";
    case C::ParseCharError:
      return "ParseCharError";
    case C::ParseBoolError:
      return "ParseBoolError";
    case C::EnvOptionInOptionError:
      return "EnvOptionInOptionError";
    case C::FailedToLocateKelvToml:
      return "FailedToLocateKelvToml";
    case C::FailedToLocateComponentInWorkspace:
      return "FailedToLocateComponentInWorkspace";
    case C::FailedToLocateComponentToml:
      return "FailedToLocateComponentToml";
    case C::KelvComponentTomlError:
      return "KelvComponentTomlError";
    case C::FailedToLocateApplicationToml:
      return "FailedToLocateApplicationToml";
    case C::KelvApplicationTomlError:
      return "KelvApplicationTomlError";
    case C::ComponentNotFoundInWorkspace:
      return "ComponentNotFoundInWorkspace";
    case C::MultipleComponentsWithNameInWorkspace:
      return "MultipleComponentsWithNameInWorkspace";
    case C::UnableToFind:
      return "UnableToFind";
    case C::MissingEnv:
      return "MissingEnv";
    case C::GlobError:
      return "GlobError";
    case C::UnableToAddEnvironment:
      return "UnableToAddEnvironment";
    case C::Utf8Error:
      return "Utf8Error";
    case C::UnableToAddTriggers:
      return "UnableToAddTriggers";
    // The two cache codes share their names with IoError and JsonError, so a name can't be turned
    // back into one code. Compare codes, not names, to tell them apart.
    case C::CacheIoError:
      return "IoError";
    case C::CacheJsonError:
      return "JsonError";
    case C::BinaryReaderError:
      return "BinaryReaderError";
    case C::GeneralError:
      return "GeneralError";
    case C::ConfigError:
      return "ConfigError";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum.
  return "Unknown";
}

// Code, display text and cause go to the base; the payload is stored here. inner_ is not set by
// this constructor: malformed_url and invalid_license pass a string as the fourth argument and so
// use a different overload.
KelvConfigError::KelvConfigError(Code code, std::string display, std::string payload,
                                 std::shared_ptr<const support::Cause> cause)
    : Base(code, std::move(display), std::move(cause)), payload_(std::move(payload)) {}

KelvConfigError KelvConfigError::io(std::error_code ec) {
  return io(ec.message());
}
KelvConfigError KelvConfigError::io(std::string text) {
  return KelvConfigError(Code::IoError, text, text);
}
KelvConfigError KelvConfigError::toml(std::string reader_text) {
  return KelvConfigError(Code::TomlDeserializeError, reader_text, reader_text);
}
KelvConfigError KelvConfigError::json(std::string reader_text) {
  return KelvConfigError(Code::JsonError, reader_text, reader_text);
}
// Uses the directory error's display text as the payload too, so the original payload is no longer
// held separately: missing_env("HOME") arrives as "Missing HOME env" in both places. The cause is
// handed on through cause_ptr.
KelvConfigError KelvConfigError::dir(const DirectoryError& error) {
  return KelvConfigError(Code::DirError, error.display(), error.display(), error.cause_ptr());
}
KelvConfigError KelvConfigError::unknown_command(std::string command) {
  // The command is copied into the payload, not moved, because the order in which arguments are
  // evaluated is unspecified: a move could empty it before fmt::format reads it. The same holds
  // for the other factories that format inside the call.
  return KelvConfigError(Code::UnkownCommand, fmt::format("Unknown command: {}", command), command);
}
KelvConfigError KelvConfigError::exit_code(std::string status) {
  return KelvConfigError(Code::ExitCode, fmt::format("Exit code {}", status), status);
}
KelvConfigError KelvConfigError::no_package_matching_id(std::string id) {
  return KelvConfigError(Code::NoPackageMatchningIdInWorkspace,
                         fmt::format("Workspace does not contain a package matching {}", id), id);
}
KelvConfigError KelvConfigError::missing_environment_value(std::string names) {
  return KelvConfigError(Code::MissingEnviromentValue, fmt::format("Missing enviroment value for {}", names), names);
}
// Stores no detail, which is why debug_string lists this code among those printed without a
// payload.
KelvConfigError KelvConfigError::unknown_data_format() {
  return KelvConfigError(Code::UnknownDataFormatInBytes, "Unknown data format specified in the wasm-file", "");
}
KelvConfigError KelvConfigError::unknown_version_format(std::string data_type) {
  return KelvConfigError(Code::UnknownVersionFormatInBytes,
                         fmt::format("Unhandled version for the data type {}", data_type), data_type);
}
KelvConfigError KelvConfigError::malformed_url(std::string url, std::string inner) {
  // Both strings are read here and moved afterwards: url becomes the payload, and inner is kept by
  // itself so that debug_string can print it behind the url.
  auto display = fmt::format("URL '{}' was malformed. Inner error: {}", url, inner);
  return KelvConfigError(Code::MalformedURL, std::move(display), std::move(url), std::move(inner));
}
KelvConfigError KelvConfigError::invalid_license(std::string license, std::string inner) {
  auto display = fmt::format("License '{}' is not a valid SPDX license. Inner error: {}", license, inner);
  return KelvConfigError(Code::InvalidLicense, std::move(display), std::move(license), std::move(inner));
}
KelvConfigError KelvConfigError::parse_int(std::string text) {
  return KelvConfigError(Code::ParseIntError, text, text);
}
KelvConfigError KelvConfigError::parse_float(std::string text) {
  return KelvConfigError(Code::ParseFloatError, text, text);
}
KelvConfigError KelvConfigError::parse_char(std::string text) {
  return KelvConfigError(Code::ParseCharError, text, text);
}
// Takes no argument, so the message doesn't quote the text that failed; a caller that wants to
// show it has to add it.
KelvConfigError KelvConfigError::parse_bool() {
  std::string text = "provided string was not `true` or `false`";
  return KelvConfigError(Code::ParseBoolError, text, text);
}
KelvConfigError KelvConfigError::env_option_in_option(std::string text) {
  // The display text is the fixed word Option. The caller's text goes to the payload only and
  // appears in debug_string.
  return KelvConfigError(Code::EnvOptionInOptionError, "Option", std::move(text));
}
KelvConfigError KelvConfigError::failed_to_locate_kelv_toml() {
  return KelvConfigError(Code::FailedToLocateKelvToml,
                         "Failed to locate a `kelv.toml` that is required for workspaces.", "");
}
// Expects names as one string, so several components have to be joined by the caller.
KelvConfigError KelvConfigError::failed_to_locate_component_in_workspace(std::string names) {
  auto display = fmt::format(
      "The following components were defined in kelv.toml but could not be found in the workspace: {}.", names);
  return KelvConfigError(Code::FailedToLocateComponentInWorkspace, std::move(display), std::move(names));
}
KelvConfigError KelvConfigError::failed_to_locate_component_toml(std::string component) {
  auto display = fmt::format("Could not find a component.toml for workspace component {}.", component);
  return KelvConfigError(Code::FailedToLocateComponentToml, std::move(display), std::move(component));
}
KelvConfigError KelvConfigError::component_toml(std::string reader_text) {
  // The reader's message is used twice: behind a lead-in sentence in the display text, and bare in
  // the payload.
  auto display = fmt::format("We can't parse the component.toml. Reason: {}", reader_text);
  return KelvConfigError(Code::KelvComponentTomlError, std::move(display), std::move(reader_text));
}
KelvConfigError KelvConfigError::failed_to_locate_application_toml(std::string component) {
  auto display = fmt::format("Could not find a application.toml for workspace component {}.", component);
  return KelvConfigError(Code::FailedToLocateApplicationToml, std::move(display), std::move(component));
}
KelvConfigError KelvConfigError::application_toml(std::string reader_text) {
  auto display = fmt::format("We can't parse the application.toml. Reason: {}", reader_text);
  return KelvConfigError(Code::KelvApplicationTomlError, std::move(display), std::move(reader_text));
}
KelvConfigError KelvConfigError::component_not_found_in_workspace(std::string name) {
  auto display = fmt::format(
      "Component {} was not found in workspace. To target components not part of a workspace, use the "
      "components path instead of the `-c` flag.",
      name);
  return KelvConfigError(Code::ComponentNotFoundInWorkspace, std::move(display), std::move(name));
}
KelvConfigError KelvConfigError::multiple_components_with_name(std::string name) {
  auto display = fmt::format("More than one component with the name {} was found in workspace.", name);
  return KelvConfigError(Code::MultipleComponentsWithNameInWorkspace, std::move(display), std::move(name));
}

// Chooses among three shapes by code: debug() alone where there is no detail, payload plus inner
// text for the two codes that wrap another message, and the payload alone for the rest.
std::string KelvConfigError::debug_string() const {
  switch (code()) {
    case Code::UnknownDataFormatInBytes:
    case Code::FailedToLocateKelvToml:
      return std::string(debug());
    case Code::MalformedURL:
    case Code::InvalidLicense:
      // Only the payload is quoted. malformed_url("x", "bad") gives debug() followed by ("x",
      // bad).
      return fmt::format("{}({}, {})", debug(), quoted(payload_), inner_);
    // A newly added code lands here. One without a detail has to join the first group, or it
    // prints an empty pair of quotes.
    default:
      return fmt::format("{}({})", debug(), quoted(payload_));
  }
}

}  // namespace kelv::config
