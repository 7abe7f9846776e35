// The native tier: machine code generated from the translated cells (see jit_x64.cpp and the
// README). Private to the execution tier.
#pragma once

#include "module.h"

namespace wasm::exec {

// Gives every function of `m` that the tier handles its machine code (`CompiledFunction::native`);
// the others stay interpreted. Does nothing on machines without the tier. Never fails: a module
// the tier cannot take runs interpreted.
void compile_native(CompiledModule& m);

}  // namespace wasm::exec
