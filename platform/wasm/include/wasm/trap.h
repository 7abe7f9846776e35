// How a guest call ends. A call into the guest never throws: it returns an `Outcome` that tells
// a normal return (with values) from a trap (with its kind, message and wasm backtrace), from
// running out of fuel, from an interruption requested by another thread and from an exit code
// the guest asked for (WASI `proc_exit`). Callers switch on `Outcome::kind` and never have to
// parse a message to know what happened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wasm {

enum class TrapKind : std::uint8_t {
  Unreachable,
  IntegerDivideByZero,
  IntegerOverflow,
  InvalidConversion,
  OutOfBoundsMemory,
  OutOfBoundsTable,
  UndefinedElement,
  UninitializedElement,
  IndirectCallTypeMismatch,
  CallStackExhausted,
  NullReference,
  NullFunctionReference,
  UncaughtException,
  Host,  // a host function failed; the message says why
  CastFailure,
  NullStructReference,
  NullArrayReference,
  NullI31Reference,
  OutOfBoundsArray,
  HeapExhausted,  // a GC allocation the store's limits refuse (or larger than the engine allows)
};

// The message of a trap kind, as test suites and people expect it ("integer divide by zero").
std::string_view trap_message(TrapKind kind) noexcept;

// One frame of a wasm backtrace, innermost first.
struct BacktraceFrame {
  std::uint32_t function_index = 0;
  std::string function_name;  // from the name section; empty when the module has none
  std::string module_name;    // from the name section
  // Where in the guest's source the frame stands (the trapping instruction, or the call in the
  // callers), from its DWARF line tables; `file` is empty when the module has none for it.
  std::string file;
  std::uint32_t line = 0;  // 0: the compiler recorded no line
  std::uint32_t column = 0;
};

enum class OutcomeKind : std::uint8_t { Value, Trap, OutOfFuel, Interrupted, Exit };

std::string_view outcome_name(OutcomeKind kind) noexcept;

struct Trap {
  TrapKind kind = TrapKind::Unreachable;
  std::string message;  // trap_message(kind), or the host's text for TrapKind::Host
  std::vector<BacktraceFrame> backtrace;

  // "message\n  at name (func N)\n..." for logs and reports; frames with a source location end
  // in " at file:line:column" (line and column left out when unknown).
  std::string describe() const;
};

}  // namespace wasm
