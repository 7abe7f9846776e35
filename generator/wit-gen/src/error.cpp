#include "wit-gen/error.h"

#include "support/debug_text.h"

namespace kelv::wit {

std::string_view debug_name(WitGeneratorErrorCode code) noexcept {
  switch (code) {
    case WitGeneratorErrorCode::InvalidVersion: return "InvalidVersion";
    case WitGeneratorErrorCode::UnableToWriteFile: return "UnableToWriteFile";
    case WitGeneratorErrorCode::UnsupportedResultSet: return "UnsupportedResultSet";
    case WitGeneratorErrorCode::TooManyResults: return "TooManyResults";
    case WitGeneratorErrorCode::UnsupportedType: return "UnsupportedType";
    case WitGeneratorErrorCode::InvalidName: return "InvalidName";
    case WitGeneratorErrorCode::DuplicateName: return "DuplicateName";
    case WitGeneratorErrorCode::ReservedInterfaceName: return "ReservedInterfaceName";
  }
  return "Unknown";
}

WitGeneratorError WitGeneratorError::invalid_version(std::string_view version) {
  // The version comes from the document's `info.version`, which the package needs as a semantic
  // version; the place and the form are named, since "1.0" is a common and valid OpenAPI value.
  return {WitGeneratorErrorCode::InvalidVersion,
          "Invalid version provided: " + std::string(version) +
              " (at #/info/version, which must be a semantic version such as 1.0.0)",
          std::string(version)};
}

WitGeneratorError WitGeneratorError::unable_to_write_file(std::string_view path) {
  return {WitGeneratorErrorCode::UnableToWriteFile, "Failed to write the wit-file to the path: " + std::string(path),
          std::string(path)};
}

std::string WitGeneratorError::debug_text() const {
  return std::string(debug()) + "(" + support::debug_quoted(payload_) + ")";
}

}  // namespace kelv::wit
