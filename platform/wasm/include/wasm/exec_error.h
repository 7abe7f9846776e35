// Failures of the execution side of the engine (instantiation, linking, artefacts, fibers).
// A guest trap is not an error of this kind: it is one of the outcomes of a call (wasm/trap.h).
#pragma once

#include <string_view>

#include "support/error.h"

namespace wasm {

enum class ExecErrorCode {
  ResourceExhausted,   // mmap failed, a store limit was reached
  LinkError,           // an import is missing or has the wrong type
  InstantiationTrap,   // a start function or segment initialisation trapped
  InvalidArgument,     // wrong number or types of arguments to a call
  ArtefactError,       // a precompiled artefact was refused
  Unsupported,         // a feature the engine does not execute yet
  InvalidModule,       // the bytes are not a valid module (the front's error is the cause)
};

std::string_view debug_name(ExecErrorCode code) noexcept;

using ExecError = support::Error<ExecErrorCode>;

}  // namespace wasm
