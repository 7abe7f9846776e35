// The one error enumeration of the runtime's options library: an identifier that cannot be made
// or read (`AppId`), and a configuration file that is refused (`FileError`, file.h).
#pragma once

#include <string_view>

#include "support/error.h"

namespace kelv::runtime_conf {

enum class RuntimeConfErrorCode {
  InvalidVersion,           // "Failed to parse version for AppId: `<description>`."
  InvalidDeploymentNumber,  // "Invalid deployment number in `<part 6>` for parsing AppId `<text>`."
  InvalidConfigFile,        // the file reader's message (FileError carries where it stopped)
};
std::string_view debug_name(RuntimeConfErrorCode code) noexcept;
using RuntimeConfError = support::Error<RuntimeConfErrorCode>;

}  // namespace kelv::runtime_conf
