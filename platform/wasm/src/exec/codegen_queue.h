// The native tier's background generator: one thread for the process, started on first use, that
// generates the machine code of the functions their first calls left to it (calls in stores with
// `StoreConfig::background_code_generation`), in the order they were first called. Private to
// the execution tier.
#pragma once

#include <memory>

#include "module.h"

namespace wasm::exec {

// Queues the generation of `fn`'s code (the checked variant when `checked`), which its caller has
// marked `Compiling`: the thread generates it, publishes it and marks the function `Native` (or
// `Interpreted`, when the tier does not take it), unless `module` is gone by then. False when the
// queue cannot take it (its thread could not be started, or memory ran out): the caller then
// generates the code itself.
bool queue_generation(std::weak_ptr<const CompiledModule> module, const CompiledFunction& fn, bool checked) noexcept;

// For tests: blocks until the thread has done every function queued before the call (generated,
// or dropped with its module).
void wait_for_queued_generation();

// For tests: while paused the thread starts no new function (one under way is finished).
// Returns the previous state.
bool pause_queued_generation(bool paused);

}  // namespace wasm::exec
