// The one error enumeration of the scheduler: why a run of a cron job, a job or a long-running
// application ended without its outcome, and the failures of the scheduler's own parts.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"

namespace kelv::runtime::process_runtime {

enum class RunErrorCode : std::uint8_t {
  InvalidAppId,    // the row's application identifier does not parse
  ModuleLookup,    // no cache layer holds the module, or a layer failed
  Store,           // the store could not be created
  MissingCommand,  // a component without wasi:cli/run
  Instantiation,   // instantiation failed
  Fuel,            // the store's fuel could not be read
  Abandoned,       // the run was interrupted at shutdown and records nothing
  // Not of one run, but of the scheduler's own parts:
  QueuePoisoned,       // the job queue's lock was left by a failing holder (job_queue.h)
  InterfacesUnlisted,  // the host's network interfaces could not be listed
};
std::string_view debug_name(RunErrorCode code) noexcept;
using RunError = support::Error<RunErrorCode>;

}  // namespace kelv::runtime::process_runtime
