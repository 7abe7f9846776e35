// The interpreter core: one execution state per guest call chain and the dispatch function.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "module.h"
#include "wasm/instance.h"
#include "wasm/store.h"
#include "wasm/trap.h"

namespace wasm::exec {

enum class Op : std::uint16_t {
#define WASM_EXEC_OP_ENUM(name, family, opcode) name,
#include "ops.def"
  WASM_EXEC_OPS(WASM_EXEC_OP_ENUM)
#undef WASM_EXEC_OP_ENUM
      count_
};

// Handler addresses, indexed by Op (filled by the dispatch function on first use).
const void* const* op_labels();

struct ExecState {
  Store* store = nullptr;
  std::uint64_t* stack_base = nullptr;
  std::uint64_t* stack_end = nullptr;
  // End of the live frames for the GC's stack scan while control is outside the interpreter
  // (a host call, an allocation); nullptr: unknown, the whole stack is scanned.
  std::uint64_t* scan_top = nullptr;
  std::uint32_t depth = 0;
  std::uint32_t max_depth = 0;
  const char* native_limit = nullptr;  // below this native stack address calls trap
  // Machine code's view of the two bounds above, set where C++ enters it: a call from machine
  // code traps when the stack pointer is below `call_limit`, and a body's call depth is
  // (depth_origin - its stack pointer) / 16, since every machine-code frame takes 16 bytes.
  // So a call checks one bound and keeps no counter; `depth` is written only before machine code
  // calls into C++ (which may call again) and put back where the entry returns.
  const char* call_limit = nullptr;
  std::uintptr_t depth_origin = 0;
  // Fuel: `budget` counts down to the next event (fuel exhausted or a yield due).
  std::int64_t budget = 0;
  std::int64_t budget_start = 0;
  // While machine code runs, the part of the countdown it holds back so that the countdown runs
  // out at least every few thousand units, or at the next fuel region when an interrupt is
  // pending: machine code then need not read the interrupt flag at its check points. Moved
  // back into `budget` before any C++ runs (0 there), so fuel and its account are exact.
  std::int64_t withheld = 0;
  // Why the run stopped, when it did not return normally.
  OutcomeKind outcome = OutcomeKind::Value;
  TrapKind trap = TrapKind::Unreachable;
  std::string message;
  int exit_code = 0;
  struct Frame {
    const Instance* instance;
    std::uint32_t func;
    std::uint32_t module_offset;  // of the trapping instruction, or of the call in callers; 0: unknown
  };
  std::vector<Frame> trace;
  ExnInst* exception = nullptr;  // an uncaught wasm exception in flight
  Execution* execution = nullptr;

  bool throwing = false;  // a wasm exception (ex.exception) is unwinding
  // The store's interrupt flag, read directly by native code at its check points.
  const std::atomic<bool>* interrupt_flag = nullptr;
  // A C++ exception (the cancellation of a parked execution) caught where native code called
  // into C++: native frames have no unwind information, so it crosses them as a stopped run and
  // is thrown again where the native code was entered.
  std::exception_ptr pending;

  bool raise(ExnInst* exn) {
    exception = exn;
    throwing = true;
    outcome = OutcomeKind::Trap;
    trap = TrapKind::UncaughtException;
    message = std::string(trap_message(TrapKind::UncaughtException));
    return false;
  }
  bool fail(TrapKind kind) {
    outcome = OutcomeKind::Trap;
    trap = kind;
    message = std::string(trap_message(kind));
    return false;
  }
};

// Settles fuel after the countdown ran out or an interruption was requested; false to stop.
bool refuel(ExecState& ex);
// Folds the countdown back into the store's account (end of a run).
void settle_fuel(ExecState& ex);
void start_fuel(ExecState& ex);

// Calls `f` with its frame at `fp` (arguments in place); results land at fp[0...].
bool invoke(ExecState& ex, const FuncInst* f, std::uint64_t* fp, Instance* caller);

// Finds the handler of a thrown exception at cell `at` of `fn`, delivers its values into the
// frame and returns the cell to continue at; nullptr when the exception leaves the function.
const Cell* catch_exception(ExecState& ex, Instance* inst, const CompiledFunction* fn, std::size_t at,
                            std::uint64_t* fp);

// Runs one SIMD cell (interp_simd.cpp). False on a trap.
bool simd_exec(ExecState& ex, Instance* inst, std::uint64_t* fp, const Cell* pc);

// A readable listing of translated code (operation names and raw immediates), for debugging.
std::string disassemble(const CompiledFunction& fn);
// Runs one GC cell (interp_gc.cpp); `top` ends the current frame. False on a trap.
bool gc_exec(ExecState& ex, Instance* inst, std::uint64_t* fp, const Cell* pc, std::uint64_t* top);
// Whether reference `r` (of the hierarchy the validator guarantees) matches the cast target:
// a canonical type, or an abstract heap type code with `def` null.
bool ref_matches(std::uint64_t r, const FuncSig* def, std::uint64_t abs_and_null) noexcept;

// Runs a translated function body. False when the run stopped (see ex.outcome).
bool run(ExecState& ex, Instance* inst, const CompiledFunction* fn, std::uint64_t* fp);

}  // namespace wasm::exec
