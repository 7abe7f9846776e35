#include "kelv-command-deploy/deploy_error.h"

#include <fmt/format.h>

namespace kelv::deploy {

namespace {

// Lets a support::Error take an existing cause chain link as its own cause, so that a
// transparent variant passes on the wrapped error's cause without the wrapped error itself.
struct ExistingLink {
  std::shared_ptr<const support::Cause> link;
  std::shared_ptr<const support::Cause> as_link() const { return link; }
};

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
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

constexpr std::string_view kNotFoundTail =
    " that is required for Kelv-application. If you intended to deploy a workspace you need to add the '-w' or "
    "'--workspace' flag.";

}  // namespace

std::string_view debug_name(DeployErrorCode code) noexcept {
  using C = DeployErrorCode;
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
  return "Unknown";
}

DeployError::DeployError(Code code, std::string display, std::string payload,
                         std::shared_ptr<const support::Cause> cause)
    : Base(cause ? Base(code, std::move(display), ExistingLink{std::move(cause)}) : Base(code, std::move(display))),
      payload_(std::move(payload)) {}

DeployError DeployError::io(std::error_code ec) {
  std::string text = ec.message();
  return DeployError(Code::IoError, text, text, nullptr);
}

DeployError DeployError::io(const config::KelvConfigError& error) {
  return DeployError(Code::IoError, error.display(), error.display(), error.cause_ptr());
}

DeployError DeployError::config(const config::KelvConfigError& error) {
  return DeployError(Code::KelvConfigError, error.display(), error.display(), error.cause_ptr());
}

DeployError DeployError::config_dir(const config::DirectoryError& error) {
  return DeployError(Code::KelvConfigDirError, error.display(), error.display(), error.cause_ptr());
}

DeployError DeployError::component_toml(std::string reader_text) {
  auto display = fmt::format("We can't parse the component.toml. Reason: {}", reader_text);
  return DeployError(Code::KelvComponentTomlError, std::move(display), std::move(reader_text), nullptr);
}

DeployError DeployError::application_toml(std::string reader_text) {
  auto display = fmt::format("We can't parse the application.toml. Reason: {}", reader_text);
  return DeployError(Code::KelvApplicationTomlError, std::move(display), std::move(reader_text), nullptr);
}

DeployError DeployError::failed_to_locate_component() {
  DeployError e(Code::FailedToLocateComponent, fmt::format("Failed to locate a `component.toml`{}", kNotFoundTail), {},
                nullptr);
  e.carries_ = false;
  return e;
}

DeployError DeployError::failed_to_locate_application_toml() {
  DeployError e(Code::FailedToLocateApplicationToml, fmt::format("Failed to locate a `application.toml`{}", kNotFoundTail),
                {}, nullptr);
  e.carries_ = false;
  return e;
}

std::string DeployError::debug_string() const {
  if (!carries_) return std::string(debug());
  return fmt::format("{}({})", debug(), debug_text(payload_));
}

}  // namespace kelv::deploy
