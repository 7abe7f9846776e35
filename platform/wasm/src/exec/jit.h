// The native tier: machine code generated from the translated cells (see jit_x64.cpp and the
// README). Private to the execution tier.
#pragma once

#include "module.h"
#include "wasm/instance.h"

namespace wasm::exec {

struct ExecState;

// Prepares `m` for the native tier: its entry table and code arena, every function `Pending`.
// No machine code is generated here; each function gets its code on its first call
// (`compile_on_call`). Does nothing on machines without the tier. Never fails: a module the
// tier cannot take runs interpreted.
void compile_native(CompiledModule& m);

// Called by `run` for a `Pending` function: generates its machine code unless another thread is
// already doing so (or the native stack left is too short for the generator), and returns the
// code to enter, or nullptr to interpret this call. Thread-safe; never throws: a function the
// tier does not take stays interpreted for good. `checked`: the variant that checks every
// memory-0 access (`CompiledFunction::native_checked`), for instances whose memory 0 found no
// guarded slot; its calls within the module go to that variant too.
// In a store with `StoreConfig::background_code_generation` the code is generated on the
// background thread instead (codegen_queue.h): this call, and every call until the code is
// published, interprets.
NativeFn compile_on_call(const CompiledFunction& fn, const CompiledModulePtr& m, const ExecState& ex,
                         bool checked) noexcept;

// The background thread's part: generates `fn`'s code (marked `Compiling` by the call that
// queued it) and publishes it, or marks the function `Interpreted` when the tier does not take
// it. Never throws.
void generate_queued(const CompiledModule& m, const CompiledFunction& fn, bool checked) noexcept;

// Makes what the generator keeps for the process (its tables of operations, the processor's
// features) before the background thread exists, so that they outlive it at exit.
void prepare_generation() noexcept;

// The optimising tier's settings (`set_optimising_tier`, `set_perf_map`) are in wasm/instance.h.

}  // namespace wasm::exec
