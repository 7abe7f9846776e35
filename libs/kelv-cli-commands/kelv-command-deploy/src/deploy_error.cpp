/*
 * Builds the deploy command's error values, which carry a code, a text for the user, a payload and
 * a debug form. Callers go through static factories; these word the display text and hand it with
 * the payload to the constructor, which derives the debug form from the code's name and the quoted
 * payload. Factories whose debug form holds no value, several values or an optional one overwrite
 * it after construction. Errors of the configuration libraries are converted by taking over their
 * display text and passing a cause along.
 */
#include "kelv-command-deploy/deploy_error.h"

#include <fmt/format.h>

#include "kelv-command-deploy/deploy_services.h"
#include "support/debug_text.h"

namespace kelv::deploy {

namespace {

// The debug form of a text: in double quotes, with quotes, backslashes and control characters
// escaped.
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: a byte from 0x80 up would be negative there,
        // count as below 0x20 and be escaped, which would break up UTF-8 text. With the cast such
        // bytes go through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Begins with a space because it is appended straight after the closing backtick of the file name.
constexpr std::string_view kNotFoundTail =
    " that is required for Kelv-application. If you intended to deploy a workspace you need to add the '-w' or "
    "'--workspace' flag.";

}  // namespace

// The result starts the debug form of a DeployError, so changing a string here changes that
// output. The views point at literals and stay valid for the whole run.
std::string_view debug_name(DeployErrorCode code) noexcept {
  using C = DeployErrorCode;
  // There is no default case, so a compiler that checks switches over enums can point out an
  // enumerator added without a name.
  switch (code) {
    case C::NoIdFound:
      return "NoIdFound";
    case C::KelvConfigError:
      return "KelvConfigError";
    case C::IoError:
      return "IoError";
    case C::UnableToFindOutputFileInPath:
      return "UnableToFindOutputFileInPath";
    case C::KelvConfigCacheError:
      return "KelvConfigCacheError";
    case C::UnableToValidateRegistryMetadata:
      return "UnableToValidateRegistryMetadata";
    case C::UnableToWriteMetadata:
      return "UnableToWriteMetadata";
    case C::UnableToWriteAllEnvValues:
      return "UnableToWriteAllEnvValues";
    case C::UnableToReadMetadataFromWasm:
      return "UnableToReadMetadataFromWasm";
    case C::KelvConfigDirError:
      return "KelvConfigDirError";
    case C::UnableToParseEnvValue:
      return "UnableToParseEnvValue";
    case C::MissingRequiredEnvValue:
      return "MissingRequiredEnvValue";
    case C::UnableToFindCachePath:
      return "UnableToFindCachePath";
    case C::HttpClientError:
      return "HttpClientError";
    case C::JsonError:
      return "JsonError";
    case C::UnableToDeploy:
      return "UnableToDeploy";
    case C::KelvModuleHostError:
      return "KelvModuleHostError";
    case C::ExitStatusError:
      return "ExitStatusError";
    case C::FromUtf8Error:
      return "FromUtf8Error";
    case C::ConfigError:
      return "ConfigError";
    case C::UnknownCommand:
      return "UnknownCommand";
    case C::TomlDeserializeError:
      return "TomlDeserializeError";
    case C::GlobPatternError:
      return "GlobPatternError";
    case C::FailedToLoadKelvCacheDirectory:
      return "FailedToLoadKelvCacheDirectory";
    case C::PublishModuleDoesntExist:
      return "PublishModuleDoesntExist";
    case C::FailedToReadComponentPath:
      return "FailedToReadComponentPath";
    case C::FailedToFindApplicationTomlPath:
      return "FailedToFindApplicationTomlPath";
    case C::UnableToCreateBuildContext:
      return "UnableToCreateBuildContext";
    case C::UnableToCreateDeployContext:
      return "UnableToCreateDeployContext";
    case C::FailedToDeployApplication:
      return "FailedToDeployApplication";
    case C::CantDeployWithoutDefinedProject:
      return "CantDeployWithoutDefinedProject";
    case C::KelvCliCommandLibError:
      return "KelvCliCommandLibError";
    case C::KelvCliCommandRegistryError:
      return "KelvCliCommandRegistryError";
    case C::KelvComponentTomlError:
      return "KelvComponentTomlError";
    case C::KelvApplicationTomlError:
      return "KelvApplicationTomlError";
    case C::KelvAuthError:
      return "KelvAuthError";
    case C::FailedToLocateComponent:
      return "FailedToLocateComponent";
    case C::FailedToLocateApplicationToml:
      return "FailedToLocateApplicationToml";
    case C::NotAuthorizedToDeployToRegion:
      return "NotAuthorizedToDeployToRegion";
  }
  // Reached only by a value that matches none of the cases, such as an integer cast to the enum.
  return "Unknown";
}

// Takes the display text as finished and derives only the debug form. That form has room for a
// single value, so factories with another shape must replace debug_ themselves.
DeployError::DeployError(Code code, std::string display, std::string payload,
                         std::shared_ptr<const support::Cause> cause)
    : Base(code, std::move(display), std::move(cause)), payload_(std::move(payload)) {
  // Reads the member, because the parameter payload has already been moved from. The code
  // UnknownCommand with the payload foo gives UnknownCommand("foo").
  debug_ = fmt::format("{}({})", debug_name(code), debug_text(payload_));
}

// Hands code, text and cause to the shared base and keeps only the variant itself; no debug form
// is put together here.
ServiceError::ServiceError(DeployErrorCode code, std::string variant, std::string text,
                           std::shared_ptr<const support::Cause> cause)
    : support::Error<DeployErrorCode>(code, std::move(text), std::move(cause)), variant_(std::move(variant)) {}

// For errors that carry no value: payload empty, no cause, and a debug form that is the name
// alone.
DeployError DeployError::bare(Code code, std::string display) {
  DeployError e(code, std::move(display), {}, nullptr);
  // The constructor has just produced NoIdFound("") or the like from the empty payload; this
  // replaces it with plain NoIdFound.
  e.debug_ = std::string(debug_name(code));
  return e;
}

DeployError DeployError::no_id_found() { return bare(Code::NoIdFound, "Unable to find the component id"); }

DeployError DeployError::unable_to_read_metadata_from_wasm() {
  return bare(Code::UnableToReadMetadataFromWasm, "Unable to parse metadata from the wasm file to deploy");
}

DeployError DeployError::unable_to_find_cache_path() {
  return bare(Code::UnableToFindCachePath, "Unable to find cache path");
}

DeployError DeployError::unable_to_create_build_context() {
  return bare(Code::UnableToCreateBuildContext,
              "Unable to create build context, Build requires component.toml and application.toml");
}

DeployError DeployError::unable_to_create_deploy_context() {
  return bare(Code::UnableToCreateDeployContext, "Unable to create deploy context, deploy requires application.toml");
}

DeployError DeployError::cant_deploy_without_defined_project() {
  return bare(Code::CantDeployWithoutDefinedProject,
              "We can't deploy the application without a defined project, in either profile or by the --project "
              "argument.");
}

// This factory and failed_to_locate_application_toml are passed to locate() in manifests.cpp as
// plain function pointers without parameters, so neither can gain an argument, not even a
// defaulted one, without changing that helper.
DeployError DeployError::failed_to_locate_component() {
  return bare(Code::FailedToLocateComponent, fmt::format("Failed to locate a `component.toml`{}", kNotFoundTail));
}

DeployError DeployError::failed_to_locate_application_toml() {
  return bare(Code::FailedToLocateApplicationToml,
              fmt::format("Failed to locate a `application.toml`{}", kNotFoundTail));
}

// The path text is needed twice, inside the sentence and alone as the payload, so it is converted
// once and copied into the payload.
DeployError DeployError::unable_to_find_output_file_in_path(const std::filesystem::path& path) {
  std::string text = path.string();
  return DeployError(Code::UnableToFindOutputFileInPath,
                     fmt::format("Unable to find wasm file in the path, parent path or grandfather path: {}", text),
                     text, nullptr);
}

DeployError DeployError::unable_to_validate_registry_metadata(std::string text) {
  // Built in a statement of its own because the order in which arguments are evaluated isn't
  // fixed: formatting inside the call below could read text after it was moved into the payload.
  // The other factories that move their text keep to the same order.
  auto display = fmt::format("Unable to validate registry metadata {}", debug_text(text));
  return DeployError(Code::UnableToValidateRegistryMetadata, std::move(display), std::move(text), nullptr);
}

DeployError DeployError::unable_to_write_metadata(std::string text) {
  auto display = fmt::format("Unable to write metadata {}", debug_text(text));
  return DeployError(Code::UnableToWriteMetadata, std::move(display), std::move(text), nullptr);
}

DeployError DeployError::unable_to_write_all_env_values(std::string text) {
  // The text is both display and payload, so one copy is made before the original is moved.
  std::string display = text;
  return DeployError(Code::UnableToWriteAllEnvValues, std::move(display), std::move(text), nullptr);
}

// Only the name becomes the payload; type and value survive just in the display text and the debug
// form. The arguments are copied, not moved, into the error because the debug form is built from
// them afterwards.
DeployError DeployError::unable_to_parse_env_value(std::string name, std::string type, std::string value) {
  DeployError e(Code::UnableToParseEnvValue,
                fmt::format("Unable to parse env value for: name={}, type={}, value={}", name, type, value), name,
                nullptr);
  // Replaces the one-value form made by the constructor. Name PORT, type int and value abc give
  // UnableToParseEnvValue("PORT", "int", "abc"), while the display text shows the three without
  // quotes.
  e.debug_ = fmt::format("UnableToParseEnvValue({}, {}, {})", debug_text(name), debug_text(type), debug_text(value));
  return e;
}

DeployError DeployError::missing_required_env_value(std::string text) {
  auto display = fmt::format("Missing the required env value for {}", text);
  return DeployError(Code::MissingRequiredEnvValue, std::move(display), std::move(text), nullptr);
}

// The module alone is the payload. The reason is part of the display text and the debug form, so
// code that needs it can't get it from the payload.
DeployError DeployError::unable_to_deploy(std::string module, std::string reason) {
  DeployError e(Code::UnableToDeploy, fmt::format("Unable to deploy module {}, because: {}", module, reason), module,
                nullptr);
  e.debug_ = fmt::format("UnableToDeploy({}, {})", debug_text(module), debug_text(reason));
  return e;
}

// The status arrives as text and isn't interpreted: the payload keeps it bare, while the display
// text puts "Exit Code" before it.
DeployError DeployError::exit_status(std::string status) {
  auto display = fmt::format("Exit Code {}", status);
  return DeployError(Code::ExitStatusError, std::move(display), std::move(status), nullptr);
}

DeployError DeployError::from_utf8(std::string text) {
  std::string display = text;
  return DeployError(Code::FromUtf8Error, std::move(display), std::move(text), nullptr);
}

DeployError DeployError::unknown_command(std::string text) {
  auto display = fmt::format("Unkown Command: {}", text);
  return DeployError(Code::UnknownCommand, std::move(display), std::move(text), nullptr);
}

// The reader's message is shown as it stands, without naming a file; component_toml and
// application_toml are the variants that say which manifest failed to parse.
DeployError DeployError::toml(std::string reader_text) {
  std::string display = reader_text;
  return DeployError(Code::TomlDeserializeError, std::move(display), std::move(reader_text), nullptr);
}

DeployError DeployError::glob_pattern(std::string text) {
  std::string display = text;
  return DeployError(Code::GlobPatternError, std::move(display), std::move(text), nullptr);
}

DeployError DeployError::publish_module_doesnt_exist(std::string module, std::optional<std::string> version) {
  // Already quoted and escaped through debug_text, so it goes into both texts as it is; a second
  // debug_text call would escape the quotes again.
  std::string shown = support::debug_optional(version, debug_text);
  DeployError e(Code::PublishModuleDoesntExist,
                fmt::format("Unable to publish the module {}/{}, it doesn't exist in the cache", module, shown), module,
                nullptr);
  e.debug_ = fmt::format("PublishModuleDoesntExist({}, {})", debug_text(module), shown);
  return e;
}

DeployError DeployError::failed_to_read_component_path(const std::filesystem::path& path) {
  std::string text = path.string();
  return DeployError(Code::FailedToReadComponentPath, fmt::format("Failed to read the component path: {}", text), text,
                     nullptr);
}

DeployError DeployError::failed_to_find_application_toml_path(std::optional<std::string> path) {
  std::string shown = support::debug_optional(path, debug_text);
  // A missing path becomes an empty payload, so the payload alone can't tell "no path given" from
  // an empty path.
  DeployError e(Code::FailedToFindApplicationTomlPath,
                fmt::format("Failed to find the application.toml at path: {}", shown), path.value_or(""), nullptr);
  // Needed because the constructor's version would show the payload, in which the optional has
  // been flattened to plain text.
  e.debug_ = fmt::format("FailedToFindApplicationTomlPath({})", shown);
  return e;
}

DeployError DeployError::not_authorized_to_deploy_to_region(std::string text) {
  // The line break and tab indent just the first line of the text; a caller listing several
  // components has to bring the separators and indentation for the rest.
  auto display = fmt::format(
      "The following components in this workspace has regions you are not allowed to deploy to:\n\t{}.", text);
  return DeployError(Code::NotAuthorizedToDeployToRegion, std::move(display), std::move(text), nullptr);
}

// The parser's message appears in the sentence for the user and, bare, as the payload.
DeployError DeployError::component_toml(std::string reader_text) {
  auto display = fmt::format("We can't parse the component.toml. Reason: {}", reader_text);
  return DeployError(Code::KelvComponentTomlError, std::move(display), std::move(reader_text), nullptr);
}

DeployError DeployError::application_toml(std::string reader_text) {
  auto display = fmt::format("We can't parse the application.toml. Reason: {}", reader_text);
  return DeployError(Code::KelvApplicationTomlError, std::move(display), std::move(reader_text), nullptr);
}

// Only the message of the error code is kept. A caller that has to react to a particular system
// error must look at the code before converting it.
DeployError DeployError::io(std::error_code ec) {
  std::string text = ec.message();
  return DeployError(Code::IoError, text, text, nullptr);
}

// Files a configuration error under IoError; the manifest loaders use it when reading a file
// fails. The same error passed to config() gets the code KelvConfigError, so the choice of factory
// decides what callers see.
DeployError DeployError::io(const config::KelvConfigError& error) {
  // The error object itself isn't linked: its text becomes the display text and its own cause is
  // handed on. Linking the object too would repeat the same text one level down the chain.
  return DeployError(Code::IoError, error.display(), error.display(), error.cause_ptr());
}

DeployError DeployError::config(const config::KelvConfigError& error) {
  return DeployError(Code::KelvConfigError, error.display(), error.display(), error.cause_ptr());
}

DeployError DeployError::config_cache(const config::KelvConfigCacheError& error) {
  return DeployError(Code::KelvConfigCacheError, error.display(), error.display(), error.cause_ptr());
}

DeployError DeployError::config_dir(const config::DirectoryError& error) {
  return DeployError(Code::KelvConfigDirError, error.display(), error.display(), error.cause_ptr());
}

DeployError DeployError::config_builder(const config_builder::ConfigBuilderError& error) {
  return DeployError(Code::ConfigError, error.display(), error.display(), error.cause_ptr());
}

DeployError DeployError::json(std::string text) {
  std::string display = text;
  return DeployError(Code::JsonError, std::move(display), std::move(text), nullptr);
}

// Takes the same error type as config_dir, but wraps its text in a sentence of its own. The cause
// therefore comes from as_link() instead of cause_ptr(), and the payload keeps the unwrapped text.
DeployError DeployError::failed_to_load_cache_directory(const config::DirectoryError& error) {
  return DeployError(Code::FailedToLoadKelvCacheDirectory,
                     fmt::format("Failed to load kelv cache-directory %HOME%/.kelv/cache: {}", error.display()),
                     error.display(), error.as_link());
}

// Returns only the sentence, not an error; the inner text is placed between the backticks without
// escaping.
std::string DeployError::fmt_auth(std::string_view inner) {
  return fmt::format("Failed to authorize user for build and deployment: `{}`", inner);
}

DeployError DeployError::failed_to_deploy_application_text(std::string application, std::string project,
                                                           std::string organization, std::string error) {
  // The three names are quoted by debug_text, while the error text goes in unescaped between
  // single quotes, so its line breaks stay readable.
  auto display =
      fmt::format("Failed to deploy application {}, for project {} and organization  {} with error '{}'",
                  debug_text(application), debug_text(project), debug_text(organization), error);
  DeployError e(Code::FailedToDeployApplication, std::move(display), application, nullptr);
  // All four values are quoted here, for example FailedToDeployApplication("shop", "p1", "acme",
  // "timeout"). The payload holds just the application.
  e.debug_ = fmt::format("FailedToDeployApplication({}, {}, {}, {})", debug_text(application), debug_text(project),
                         debug_text(organization), debug_text(error));
  return e;
}

}  // namespace kelv::deploy
