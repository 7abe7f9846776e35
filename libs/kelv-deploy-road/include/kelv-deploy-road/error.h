// The one error enumeration of the deploy road: an installed application's manifest entry that
// cannot be applied (installed_apps.h), a trigger beyond the organisation's bounds
// (trigger_limits.h) and a failure of one of the road's services (services.h). Refusals the
// endpoints answer are built from these texts.
#pragma once

#include <string_view>

#include "support/error.h"

namespace kelv::runtime {

enum class DeployRoadErrorCode {
  TypeMismatch,          // a manifest value of another kind than the package's
  EnvAlreadyExists,      // a manifest adds an environment value the package has
  TriggerAlreadyExists,  // a manifest adds a trigger the package has
  TriggerOutOfLimits,    // a trigger breaks a bound of the organisation (the refusal's text)
  ServiceFailed,         // a service the road calls failed (its sentence, quoted by the refusal)
  CompilerUnavailable,   // the engine that compiles binaries could not be made (its sentence)
  CompileFailed,         // a binary did not compile (the engine's sentence)
};
std::string_view debug_name(DeployRoadErrorCode code) noexcept;
using DeployRoadError = support::Error<DeployRoadErrorCode>;

}  // namespace kelv::runtime
